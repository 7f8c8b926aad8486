// A picture of the encoder units: 8-bit 4:2:0 in three planes, its size a whole number of blocks.
#pragma once

#include <cstdint>
#include <vector>

namespace codecsim {

struct Picture420 {
    uint32_t width = 0; // luma samples; chroma planes are half as wide and high
    uint32_t height = 0;
    std::vector<uint8_t> y, cb, cr;

    Picture420() = default;
    Picture420(uint32_t w, uint32_t h) : width(w), height(h), y(w * h), cb(w * h / 4), cr(w * h / 4) {}

    uint8_t& luma(uint32_t x, uint32_t row) { return y[row * width + x]; }
    uint8_t luma(uint32_t x, uint32_t row) const { return y[row * width + x]; }
    std::vector<uint8_t>& chroma(int plane) { return plane == 0 ? cb : cr; }
    const std::vector<uint8_t>& chroma(int plane) const { return plane == 0 ? cb : cr; }
    bool operator==(const Picture420&) const = default;
};

} // namespace codecsim
