// The internal buffers of a VP8 or VP9 decode session and their sizes for a frame size: the bin buffer
// (header bins and residue bins of two-stage decoding, a small fixed area in direct mode), the internal
// scratch (eight line-buffer sections, and for VP8 the per-macroblock data), the internal persist buffer
// (the probability buffers, and for VP9 the per-block data and the superframe-index copy), and the
// input buffer. Frames of fewer than 942,081 pixels are decoded in direct mode (no bins).
#pragma once

#include <cstdint>

inline constexpr uint32_t VPX_DIRECT_MODE_PIXELS = 942081;
inline constexpr uint32_t VPX_DIRECT_BIN_SIZE = 4096;
inline constexpr uint32_t VPX_BUFFER_ALIGNMENT = 256;
inline constexpr uint32_t VPX_PROB_BUFFER_SIZE = 3840;
inline constexpr uint32_t VPX_VP8_PROB_BUFFERS = 6;
inline constexpr uint32_t VPX_VP9_PROB_BUFFERS = 23;
inline constexpr uint32_t VPX_VP9_BLOCK_DATA_SIZE = 8912896;
inline constexpr uint32_t VPX_SUPERFRAME_COPY_SIZE = 256;
// Scratch sections 1 to 8 and the VP8 per-macroblock data.
inline constexpr uint32_t VPX_SCRATCH_SECTIONS = 8;
inline constexpr uint32_t VPX_VP8_BLOCK_DATA = 8;

// 1 when a frame of w x h pixels is decoded in two stages (stream engine into bins, then pixel engine).
[[nodiscard]] bool vpxDec_IsTwoStage(uint32_t width, uint32_t height);

struct VpxBinSizes {
    uint32_t header;  // bin buffer 1 (0 in direct mode)
    uint32_t residue; // bin buffer 2 (0 in direct mode)
    uint32_t total;   // what the bin-buffer requirement asks
};
[[nodiscard]] VpxBinSizes vpxDec_CalcBinSizes(uint32_t width, uint32_t height, bool twoStage);

// Sizes of the scratch sections 1 to 8 and, for VP8, of the per-macroblock data (index 8; 0 for VP9),
// each rounded up to 256 bytes; returns their sum.
uint32_t vpxDec_CalcScratchSizes(bool vp9, uint32_t width, uint32_t height,
                                 uint32_t (&sizes)[VPX_SCRATCH_SECTIONS + 1]);
// The persist buffer: the probability buffers, and for VP9 the per-block data and the superframe-index copy.
[[nodiscard]] uint32_t vpxDec_PersistSize(bool vp9);
[[nodiscard]] uint32_t vpxDec_ProbBufferCount(bool vp9);
// One input buffer: the frame's 4:2:0 bytes rounded up to 256.
[[nodiscard]] uint32_t vpxDec_InputBufferSize(uint32_t width, uint32_t height);

// Places `count` sections one after another from `address`, each start rounded up to `alignment` (a power
// of two); the addresses go to `starts`. Returns the bytes used from `address`, or 0 when they do not fit in
// `available` bytes (nothing is placed then).
uint32_t vpxDec_CarveSections(uint32_t address, uint32_t alignment, const uint32_t* sizes, uint32_t count,
                              uint32_t available, uint32_t* starts);

// The two bin areas within the bin buffer at `address`: in two-stage mode bin 2 follows the header bins;
// in direct mode both are fixed small areas.
struct VpxBinAreas {
    uint32_t bin1;
    uint32_t bin2;
    uint32_t end; // the first byte after what the areas need
};
[[nodiscard]] VpxBinAreas vpxDec_PlaceBinAreas(uint32_t address, uint32_t alignment, const VpxBinSizes& sizes,
                                               bool twoStage);
