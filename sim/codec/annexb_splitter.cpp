/*
 * Cuts a byte stream at its start codes and groups the pieces. Units finds the positions in one
 * pass, and the public functions copy byte ranges between those positions, so the results do not
 * refer to the input. H264SplitConfig takes the parameter sets off the front, joins what remains
 * and hands it to H264AccessUnits, which decides the picture boundaries.
 */
#include "annexb_splitter.h"

#include <cstddef>

namespace codecsim {

namespace {

// A NAL unit: its first byte (the zero_byte when it has one) and its header byte.
struct Unit {
    size_t start;
    size_t header;
};

std::vector<Unit> Units(const std::vector<uint8_t>& stream) {
    std::vector<Unit> units;
    for (size_t i = 0; i + 3 <= stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            // In 00 00 00 01 67 the match is at i = 1, giving start 0 and header 4. A start code
            // that ends the stream gives a header equal to the stream size, so callers must check
            // it before reading the byte.
            units.push_back({i > 0 && stream[i - 1] == 0 ? i - 1 : i, i + 3});
            i += 2;
        }
    }
    return units;
}

size_t UnitEnd(const std::vector<Unit>& units, size_t u, size_t streamSize) {
    return u + 1 < units.size() ? units[u + 1].start : streamSize;
}

// The unsigned Exp-Golomb value at the start of a NAL unit's payload, emulation prevention removed.
uint32_t FirstUe(const std::vector<uint8_t>& stream, size_t start, size_t end) {
    std::vector<uint8_t> rbsp;
    uint32_t zeros = 0;
    // Eight bytes without the emulation prevention bytes are enough for a code with 31 leading
    // zeros, which takes 31 + 1 + 31 = 63 bits.
    for (size_t i = start; i < end && rbsp.size() < 8; ++i) {
        if (zeros >= 2 && stream[i] == 3) {
            zeros = 0;
            continue;
        }
        rbsp.push_back(stream[i]);
        zeros = stream[i] == 0 ? zeros + 1 : 0;
    }
    uint32_t bit = 0;
    auto next = [&]() -> uint32_t {
        // Bits past the end read as 1, which ends the zero prefix; an empty payload therefore
        // decodes as 0.
        const uint32_t value = bit / 8 < rbsp.size() ? (rbsp[bit / 8] >> (7 - bit % 8)) & 1u : 1u;
        ++bit;
        return value;
    };
    uint32_t leading = 0;
    while (next() == 0 && leading < 32) {
        ++leading;
    }
    uint32_t value = 0;
    for (uint32_t i = 0; i < leading; ++i) {
        value = value << 1 | next();
    }
    // Bits 1 give 0; bits 010 have one leading zero and value 0, giving 1; bits 011 give 1 + 1 =
    // 2.
    return (1u << leading) - 1 + value;
}

bool IsSlice(uint32_t type) {
    return type == 1 || type == 5 || type == 20;
}

std::vector<uint8_t> Bytes(const std::vector<uint8_t>& stream, size_t from, size_t to) {
    return {stream.begin() + static_cast<std::ptrdiff_t>(from),
            stream.begin() + static_cast<std::ptrdiff_t>(to)};
}

} // namespace

ByteChunks AnnexBNalUnits(const std::vector<uint8_t>& stream) {
    const std::vector<Unit> units = Units(stream);
    ByteChunks result;
    for (size_t u = 0; u < units.size(); ++u) {
        result.push_back(Bytes(stream, units[u].start, UnitEnd(units, u, stream.size())));
    }
    return result;
}

ByteChunks H264AccessUnits(const std::vector<uint8_t>& stream) {
    const std::vector<Unit> units = Units(stream);
    ByteChunks result;
    size_t unitStart = 0;
    // True once the access unit being gathered holds a slice. Until then parameter sets, SEI and a
    // first slice join it instead of starting another.
    bool vcl = false;
    for (size_t u = 0; u < units.size(); ++u) {
        const size_t header = units[u].header;
        if (header >= stream.size()) {
            break;
        }
        const uint32_t type = stream[header] & 0x1Fu;
        const bool slice = IsSlice(type);
        bool starts = false;
        if (slice) {
            // A type 20 unit has three extension bytes after its header byte, so its slice header
            // begins at offset 4 rather than 1.
            starts =
                vcl && FirstUe(stream, header + (type == 20 ? 4 : 1), UnitEnd(units, u, stream.size())) == 0;
        } else {
            starts = vcl && (type == 6 || type == 7 || type == 8 || type == 9 || type == 14 || type == 15);
        }
        if (starts) {
            result.push_back(Bytes(stream, unitStart, units[u].start));
            unitStart = units[u].start;
            vcl = false;
        }
        vcl = vcl || slice;
    }
    if (unitStart < stream.size()) {
        result.push_back(Bytes(stream, unitStart, stream.size()));
    }
    return result;
}

H264ConfigSplit H264SplitConfig(const std::vector<uint8_t>& stream) {
    const std::vector<Unit> units = Units(stream);
    H264ConfigSplit split;
    // Position of the first slice, or the stream's end when there is none; in that case the second
    // loop covers all the units and the tail appended after it is empty.
    size_t rest = stream.size();
    for (size_t u = 0; u < units.size(); ++u) {
        const size_t header = units[u].header;
        const uint32_t type = header < stream.size() ? stream[header] & 0x1Fu : 0;
        if (IsSlice(type)) {
            rest = units[u].start;
            break;
        }
        if (type == 7 || type == 8 || type == 15) {
            const std::vector<uint8_t> unit = Bytes(stream, units[u].start, UnitEnd(units, u, stream.size()));
            split.config.insert(split.config.end(), unit.begin(), unit.end());
        }
    }
    // The units before the first slice that are not parameter sets stay with the first picture.
    std::vector<uint8_t> pictures;
    for (size_t u = 0; u < units.size() && units[u].start < rest; ++u) {
        const uint32_t type = units[u].header < stream.size() ? stream[units[u].header] & 0x1Fu : 0;
        if (type != 7 && type != 8 && type != 15) {
            const std::vector<uint8_t> unit = Bytes(stream, units[u].start, UnitEnd(units, u, stream.size()));
            pictures.insert(pictures.end(), unit.begin(), unit.end());
        }
    }
    // From the first slice on the bytes are copied unchanged, so parameter sets that occur later
    // stay in the stream.
    pictures.insert(pictures.end(), stream.begin() + static_cast<std::ptrdiff_t>(rest), stream.end());
    split.units = H264AccessUnits(pictures);
    return split;
}

} // namespace codecsim
