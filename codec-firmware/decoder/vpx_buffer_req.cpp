/*
 * Derives the buffer sizes of a VP8 or VP9 session from its frame size and cuts given addresses
 * into sections, without keeping state or touching the memory behind them. The choice between
 * two-stage and direct mode comes first, because both the bin sizes and the placement of the bin
 * areas depend on it. The sizes announced to the host and the later carving rest on the same
 * functions, so a change to a size moves the sections too.
 */
#include "vpx_buffer_req.h"

namespace {

constexpr uint32_t kMinHeaderBins = 1048576;
constexpr uint32_t kMinResidueBins = 4194304;
// Up to this many aligned pixels the header bins take 6/5 of the frame's bytes, above it 101/100.
constexpr uint32_t kLargeBinPixels = 2088960;

// An exact multiple stays as it is and 0 stays 0, so an empty section takes no space.
constexpr uint64_t RoundUp(uint64_t value, uint64_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}
constexpr uint32_t Ceil(uint32_t value, uint32_t divisor) {
    return (value + divisor - 1) / divisor;
}
uint32_t Round256(uint64_t value) {
    return static_cast<uint32_t>(RoundUp(value, VPX_BUFFER_ALIGNMENT));
}

} // namespace

bool vpxDec_IsTwoStage(uint32_t width, uint32_t height) {
    return uint64_t{width} * height >= VPX_DIRECT_MODE_PIXELS;
}

VpxBinSizes vpxDec_CalcBinSizes(uint32_t width, uint32_t height, bool twoStage) {
    if (!twoStage) {
        return VpxBinSizes{0, 0, VPX_DIRECT_BIN_SIZE};
    }
    // Bins are sized for whole 16 x 16 blocks: 1920 x 1080 counts as 1920 x 1088, which is
    // 2,088,960 pixels and 3,133,440 bytes. That just meets the limit for 6/5, giving 3,760,128
    // header and 12,533,760 residue bytes.
    const uint64_t pixels = RoundUp(width, 16) * RoundUp(height, 16);
    const uint64_t frameBytes = RoundUp(pixels * 3 / 2, VPX_BUFFER_ALIGNMENT);
    const uint64_t y = frameBytes < kMinHeaderBins ? kMinHeaderBins : frameBytes;
    const uint64_t header = pixels <= kLargeBinPixels ? y * 6 / 5 : y * 101 / 100;
    const uint64_t residue = 4 * frameBytes < kMinResidueBins ? kMinResidueBins : 4 * frameBytes;
    return VpxBinSizes{static_cast<uint32_t>(header), static_cast<uint32_t>(residue),
                       static_cast<uint32_t>(header + residue)};
}

uint32_t vpxDec_CalcScratchSizes(bool vp9, uint32_t width, uint32_t height,
                                 uint32_t (&sizes)[VPX_SCRATCH_SECTIONS + 1]) {
    const uint32_t superblock = vp9 ? 64 : 32;
    const auto alignedWidth = static_cast<uint32_t>(RoundUp(width, superblock));
    const uint32_t superblocks = alignedWidth / superblock;
    const uint32_t mbColumns = Ceil(width, 16);
    const uint64_t raw[VPX_SCRATCH_SECTIONS + 1] = {
        64ull * Ceil(height, 16),
        10ull * alignedWidth,
        5ull * alignedWidth,
        5ull * alignedWidth,
        mbColumns,
        4ull * Ceil(height, 64),
        uint64_t{vp9 ? 176u : 96u} * superblocks,
        vp9 ? 512ull * Ceil(width, 64) + 256 : 32ull * mbColumns + 256,
        vp9 ? 0 : 16ull * mbColumns * Ceil(height, 16),
    };
    uint32_t total = 0;
    for (uint32_t i = 0; i <= VPX_SCRATCH_SECTIONS; ++i) {
        sizes[i] = Round256(raw[i]);
        total += sizes[i];
    }
    return total;
}

uint32_t vpxDec_ProbBufferCount(bool vp9) {
    return vp9 ? VPX_VP9_PROB_BUFFERS : VPX_VP8_PROB_BUFFERS;
}

uint32_t vpxDec_PersistSize(bool vp9) {
    // Gives 23,040 bytes for VP8 and 9,001,472 for VP9. Each part is a multiple of 256, so carving
    // from an aligned address adds no padding.
    const uint32_t probabilities = vpxDec_ProbBufferCount(vp9) * VPX_PROB_BUFFER_SIZE;
    return vp9 ? probabilities + VPX_VP9_BLOCK_DATA_SIZE + VPX_SUPERFRAME_COPY_SIZE : probabilities;
}

uint32_t vpxDec_InputBufferSize(uint32_t width, uint32_t height) {
    return Round256(uint64_t{width} * height * 3 / 2);
}

uint32_t vpxDec_CarveSections(uint32_t address, uint32_t alignment, const uint32_t* sizes, uint32_t count,
                              uint32_t available, uint32_t* starts) {
    // This pass only measures. Sizes 100 and 300 at 0x1000 with alignment 256 start at 0x1000 and
    // 0x1100 and use 556 bytes, padding included.
    uint64_t cursor = address;
    for (uint32_t i = 0; i < count; ++i) {
        cursor = RoundUp(cursor, alignment);
        cursor += sizes[i];
    }
    const uint64_t used = cursor - address;
    if (used > available || used == 0) {
        return 0;
    }
    cursor = address;
    for (uint32_t i = 0; i < count; ++i) {
        cursor = RoundUp(cursor, alignment);
        starts[i] = static_cast<uint32_t>(cursor);
        cursor += sizes[i];
    }
    return static_cast<uint32_t>(used);
}

VpxBinAreas vpxDec_PlaceBinAreas(uint32_t address, uint32_t alignment, const VpxBinSizes& sizes,
                                 bool twoStage) {
    const auto bin1 = static_cast<uint32_t>(RoundUp(address, alignment));
    if (twoStage) {
        const auto bin2 = static_cast<uint32_t>(RoundUp(uint64_t{bin1} + sizes.header, alignment));
        return VpxBinAreas{bin1, bin2, bin2 + sizes.residue};
    }
    // With alignment 256 and bin1 at 0x1000 this gives 0x1800, so the end is 0x2000: the 4096
    // bytes of direct mode.
    const uint32_t bin2 = (bin1 + alignment + 2047) & ~(alignment - 1);
    return VpxBinAreas{bin1, bin2, bin2 + 2048};
}
