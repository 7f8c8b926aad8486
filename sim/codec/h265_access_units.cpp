/*
 * Cuts an H.265 Annex B byte stream into access units of one picture each. UnitStarts locates the
 * start codes, and H265AccessUnits ends a unit when a slice opens another picture. H265SplitConfig
 * first sets the leading parameter sets apart and has the remaining bytes cut the same way.
 */
#include "h265_access_units.h"

#include <cstddef>

namespace codecsim {

namespace {

// Where each start code's zero bytes begin (a four-byte start code counts from its first zero).
std::vector<size_t> UnitStarts(const std::vector<uint8_t>& stream) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 < stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            starts.push_back(i > 0 && stream[i - 1] == 0 ? i - 1 : i);
            // With the loop's own increment this moves past the 01 byte.
            i += 2;
        }
    }
    return starts;
}

bool StartsAccessUnit(uint32_t type) {
    return (type >= 32 && type <= 35) || type == 39; // VPS, SPS, PPS, AUD, prefix SEI
}

// Skips the zeros, so header stands on the 01 byte and the type is in the byte after it: 0x40
// gives 32, a VPS.
uint32_t UnitType(const std::vector<uint8_t>& unit) {
    size_t header = 0;
    while (header < unit.size() && unit[header] == 0) {
        ++header;
    }
    return header + 1 < unit.size() ? (unit[header + 1] >> 1) & 0x3Fu : 0;
}

} // namespace

H264ConfigSplit H265SplitConfig(const std::vector<uint8_t>& stream) {
    H264ConfigSplit split;
    std::vector<uint8_t> rest;
    bool pictureSeen = false;
    for (const std::vector<uint8_t>& unit : AnnexBNalUnits(stream)) {
        const uint32_t type = UnitType(unit);
        pictureSeen = pictureSeen || type < 32;
        // Parameter sets after the first picture stay in the stream, in their place between
        // pictures.
        std::vector<uint8_t>& into = !pictureSeen && type >= 32 && type <= 34 ? split.config : rest;
        into.insert(into.end(), unit.begin(), unit.end());
    }
    split.units = H265AccessUnits(rest);
    return split;
}

std::vector<std::vector<uint8_t>> H265AccessUnits(const std::vector<uint8_t>& stream) {
    const std::vector<size_t> starts = UnitStarts(stream);
    std::vector<std::vector<uint8_t>> units;
    // Bytes ahead of the first start code are dropped; without any start code the result is empty.
    size_t begin = starts.empty() ? stream.size() : starts.front();
    bool vclSeen = false;   // the current access unit holds a picture's slice already
    size_t pending = begin; // the first non-VCL unit after that picture, where the next unit may begin
    bool pendingSet = false;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t header = starts[k] + 3;
        if (stream[starts[k]] == 0 && stream[starts[k] + 2] == 0) {
            ++header; // four-byte start code
        }
        // The slice flag is read after the two-byte NAL header. A shorter last unit stays with the
        // final access unit.
        if (header + 2 >= stream.size()) {
            break;
        }
        const uint32_t type = (stream[header] >> 1) & 0x3Fu;
        const bool vcl = type < 32;
        if (vcl) {
            const bool first = (stream[header + 2] & 0x80u) != 0;
            if (first && vclSeen) {
                // For slice, suffix SEI, PPS, prefix SEI, slice, the cut falls before the PPS; the
                // suffix SEI stays with the earlier picture.
                const size_t cut = pendingSet ? pending : starts[k];
                units.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(begin),
                                   stream.begin() + static_cast<std::ptrdiff_t>(cut));
                begin = cut;
            }
            vclSeen = true;
            pendingSet = false;
        } else if (vclSeen && !pendingSet && StartsAccessUnit(type)) {
            pending = starts[k];
            pendingSet = true;
        }
    }
    if (begin < stream.size()) {
        units.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(begin), stream.end());
    }
    return units;
}

} // namespace codecsim
