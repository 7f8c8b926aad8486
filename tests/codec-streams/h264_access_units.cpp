/*
 * Cuts a byte stream into access units in two passes: the first finds the NAL units by their start
 * codes, the second closes an access unit when a unit that can begin a new one follows a slice.
 * The results join up to the whole stream, with no byte lost or repeated. An empty stream gives no
 * access units.
 */
#include "h264_access_units.h"

#include <cstddef>

namespace codecstreams {

namespace {

// The unsigned Exp-Golomb value at the start of a NAL unit's payload, emulation prevention removed.
uint32_t FirstUe(const std::vector<uint8_t>& stream, size_t start, size_t end) {
    std::vector<uint8_t> rbsp;
    uint32_t zeros = 0;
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
        // Past the end every bit reads as 1, so the count of leading zeros stops even on an empty
        // payload.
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
    // The byte 0x40 has one leading zero and then the suffix bit 0, so the value is 2 - 1 + 0 = 1;
    // a first bit of 1 gives 0.
    return (1u << leading) - 1 + value;
}

} // namespace

std::vector<std::vector<uint8_t>> AccessUnits(const std::vector<uint8_t>& stream) {
    // NAL unit starts: the first byte of each start code (its zero_byte when it has one).
    struct Unit {
        size_t start;
        size_t header;
    };
    std::vector<Unit> units;
    for (size_t i = 0; i + 3 <= stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            units.push_back({i > 0 && stream[i - 1] == 0 ? i - 1 : i, i + 3});
            i += 2;
        }
    }
    std::vector<std::vector<uint8_t>> result;
    size_t unitStart = 0;
    bool vcl = false;
    for (size_t u = 0; u < units.size(); ++u) {
        const size_t header = units[u].header;
        if (header >= stream.size()) {
            break;
        }
        const uint32_t type = stream[header] & 0x1Fu;
        const size_t end = u + 1 < units.size() ? units[u + 1].start : stream.size();
        const bool slice = type == 1 || type == 5 || type == 20;
        bool starts = false;
        if (slice) {
            // A slice whose first macroblock is 0 begins a new picture, others continue it. In
            // type 20 three extension bytes follow the header byte.
            starts = vcl && FirstUe(stream, header + (type == 20 ? 4 : 1), end) == 0;
        } else {
            // Without the test of vcl, each parameter set before the first slice would be split
            // off. Types 7, 8, 5 and then 1 with first macroblock 0 give two access units, cut
            // before type 1.
            starts = vcl && (type == 6 || type == 7 || type == 8 || type == 9 || type == 14 || type == 15);
        }
        if (starts) {
            result.emplace_back(stream.begin() + static_cast<long>(unitStart),
                                stream.begin() + static_cast<long>(units[u].start));
            unitStart = units[u].start;
            vcl = false;
        }
        vcl = vcl || slice;
    }
    if (unitStart < stream.size()) {
        result.emplace_back(stream.begin() + static_cast<long>(unitStart), stream.end());
    }
    return result;
}

} // namespace codecstreams
