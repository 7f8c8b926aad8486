// Framing for fuzz targets whose input is a chain of records that carries no overall size (device paths,
// HOB lists): each record starts with a header whose bytes 2 and 3 hold the record's length, header
// included. The input is framed the way a caller that knows its buffer hands such a chain on: a record whose
// length runs past the input is cut to what is left, bytes too few for a header are dropped, and the end
// record follows. Lengths below the header stay as given: they are the malformed records under test.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzzframing {

// A length is 16 bits: longer inputs are cut.
inline constexpr std::size_t kMaxInput = 0xFFFF;

inline std::vector<std::uint8_t> FrameRecords(const std::uint8_t* data, std::size_t size,
                                              std::size_t header_bytes,
                                              const std::vector<std::uint8_t>& end_record) {
    std::vector<std::uint8_t> chain(data, data + std::min(size, kMaxInput));
    std::size_t at = 0;
    for (;;) {
        if (chain.size() - at < header_bytes) {
            chain.resize(at);
            break;
        }
        const std::size_t length = chain[at + 2] | (chain[at + 3] << 8);
        if (length < header_bytes) {
            break;
        }
        if (length > chain.size() - at) {
            chain[at + 2] = static_cast<std::uint8_t>(chain.size() - at);
            chain[at + 3] = static_cast<std::uint8_t>((chain.size() - at) >> 8);
            break;
        }
        at += length;
    }
    chain.insert(chain.end(), end_record.begin(), end_record.end());
    return chain;
}

} // namespace fuzzframing
