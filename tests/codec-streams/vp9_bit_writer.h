// VP9 headers written bit by bit for the kinds of frames no encoder run here makes (intra-only first
// frames, inter frames without references, show-existing frames of empty slots).
#pragma once

#include <cstdint>
#include <vector>

namespace codecstreams {

// A header written bit by bit, most significant first, as VP9 bitstreams order them.
class Vp9BitWriter {
public:
    Vp9BitWriter& put(uint32_t value, uint32_t bits) {
        for (uint32_t i = bits; i-- > 0;) {
            if (used_ % 8 == 0) {
                bytes_.push_back(0);
            }
            bytes_.back() |= static_cast<uint8_t>(((value >> i) & 1u) << (7 - used_ % 8));
            ++used_;
        }
        return *this;
    }
    Vp9BitWriter& sync() { return put(0x49, 8).put(0x83, 8).put(0x42, 8); }
    uint32_t bits() const { return used_; }
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> padded = bytes_;
        padded.resize(padded.size() + 8, 0); // room past frame_context_idx
        return padded;
    }

private:
    std::vector<uint8_t> bytes_;
    uint32_t used_ = 0;
};

} // namespace codecstreams
