/*
 * Converts frames between packed form and the strided layout of a host buffer. PackedFrameSize
 * gives the byte count of the packed form, which LayFrame demands of its input. LayFrame and
 * ReadFrame both walk the plane list that Planes builds, row by row in the same order, so reading
 * back with the same layout and size returns the packed bytes that were laid.
 */
#include "raw_frames.h"

#include <cstdlib>
#include <span>

namespace codecsim {

namespace {

// One plane: rows of rowBytes at a stride in the buffer, packed in the frame.
struct Plane {
    uint32_t bufferOffset;
    uint32_t stride;
    uint32_t rowBytes;
    uint32_t rows;
};

std::vector<Plane> Planes(const FrameLayout& l, RawFormat format, uint32_t width, uint32_t height) {
    // Chroma sizes round up, so an odd width of 5 has 3 chroma samples per row.
    const uint32_t halfWidth = (width + 1) / 2;
    const uint32_t halfHeight = (height + 1) / 2;
    std::vector<Plane> planes = {{l.lumaOffset, l.lumaStride, width, height}};
    if (format == RawFormat::Nv12) {
        // Each interleaved row holds a pair of bytes per chroma sample position, hence twice the
        // half width.
        planes.push_back({l.chromaOffset, l.chromaStride, 2 * halfWidth, halfHeight});
    } else {
        // The second chroma plane starts after chromaScanlines full strides, not after halfHeight
        // rows, so padding rows below the first plane are skipped.
        planes.push_back({l.chromaOffset, l.chromaStride, halfWidth, halfHeight});
        planes.push_back(
            {l.chromaOffset + l.chromaStride * l.chromaScanlines, l.chromaStride, halfWidth, halfHeight});
    }
    return planes;
}

} // namespace

uint32_t PackedFrameSize(RawFormat format, uint32_t width, uint32_t height) {
    const uint32_t chroma = ((width + 1) / 2) * ((height + 1) / 2);
    (void)format; // both formats carry two chroma samples per 2 x 2 block
    // A 5 x 3 frame takes 15 + 2 * (3 * 2) = 27 bytes.
    return width * height + 2 * chroma;
}

uint32_t LayFrame(HostBufferRegion& buffers, uint32_t address, const FrameLayout& layout, RawFormat format,
                  uint32_t width, uint32_t height, const std::vector<uint8_t>& packed) {
    // The row loop below takes its bytes from packed without further bounds checks, so a wrong
    // size has to stop here.
    if (packed.size() != PackedFrameSize(format, width, height)) {
        std::abort();
    }
    uint32_t at = 0;
    uint32_t span = 0;
    for (const Plane& plane : Planes(layout, format, width, height)) {
        for (uint32_t row = 0; row < plane.rows; ++row) {
            const uint32_t offset = plane.bufferOffset + row * plane.stride;
            buffers.write(address + offset, std::span<const uint8_t>(packed.data() + at, plane.rowBytes));
            at += plane.rowBytes;
            // Keeps the furthest row end over all planes, whatever their order in the buffer;
            // padding after the last row is not counted.
            span = offset + plane.rowBytes > span ? offset + plane.rowBytes : span;
        }
    }
    return span;
}

std::vector<uint8_t> ReadFrame(HostBufferRegion& buffers, uint32_t address, const FrameLayout& layout,
                               RawFormat format, uint32_t width, uint32_t height) {
    std::vector<uint8_t> packed;
    for (const Plane& plane : Planes(layout, format, width, height)) {
        for (uint32_t row = 0; row < plane.rows; ++row) {
            const std::vector<uint8_t> bytes =
                buffers.read(address + plane.bufferOffset + row * plane.stride, plane.rowBytes);
            packed.insert(packed.end(), bytes.begin(), bytes.end());
        }
    }
    return packed;
}

} // namespace codecsim
