// Raw frames as the host lays them into an input buffer: a packed frame (the planes one after another, no
// padding, as a rawvideo file holds it) spread over the strides and scanlines of the encoder's input
// layout, and read back into packed form.
#pragma once

#include <cstdint>
#include <vector>

#include "host_buffer_region.h"

namespace codecsim {

enum class RawFormat {
    Nv12,    // luma, then interleaved chroma at half height
    Yuv420p, // luma, then the two chroma planes at half width and half height
};

struct FrameLayout {
    uint32_t lumaOffset;
    uint32_t lumaStride;
    uint32_t lumaScanlines;
    uint32_t chromaOffset; // of the (first) chroma plane
    uint32_t chromaStride;
    uint32_t chromaScanlines;
};

// Bytes of a packed frame.
uint32_t PackedFrameSize(RawFormat format, uint32_t width, uint32_t height);
// Writes the packed frame into the buffer at address; returns the bytes the layout spans from address.
uint32_t LayFrame(HostBufferRegion& buffers, uint32_t address, const FrameLayout& layout, RawFormat format,
                  uint32_t width, uint32_t height, const std::vector<uint8_t>& packed);
std::vector<uint8_t> ReadFrame(HostBufferRegion& buffers, uint32_t address, const FrameLayout& layout,
                               RawFormat format, uint32_t width, uint32_t height);

} // namespace codecsim
