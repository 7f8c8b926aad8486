// The DMA set-up of one VP8/VP9 frame: which streams the pixel engine writes, the channel descriptors of
// the internal scratch sections (and the second output's line buffers), the internal-memory partition of
// the DMA layer, and which line-buffer sections are placed in the core's on-chip memory (units of 128
// bytes) for frames up to 4,096 pixels wide.
#pragma once

#include <cstdint>

#include "quarn_dma_config.h"

inline constexpr uint32_t VPX_DMA_CHANNELS = 24;
inline constexpr uint32_t VPX_DOWNSCALER_LINES = 8;
inline constexpr uint32_t VPX_ONCHIP_MAX_WIDTH = 4096;
inline constexpr uint32_t VPX_ONCHIP_LIMIT = 1873;         // the units used stay below it
inline constexpr uint32_t VPX_ONCHIP_DIRECT_RESERVE = 200; // kept free in direct mode
inline constexpr uint32_t VPX_ONCHIP_UNIT_BYTES = 128;

// Streams present: bit 0 the second output, bits 1 and 2 metadata planes of the output and of the second
// output, bits 3 and 4 compressed layouts of the output and of the second output.
enum VpxDmaStream : uint32_t {
    kVpxDmaSecondOutput = 1u << 0,
    kVpxDmaOutputMeta = 1u << 1,
    kVpxDmaOutput2Meta = 1u << 2,
    kVpxDmaOutputCompressed = 1u << 3,
    kVpxDmaOutput2Compressed = 1u << 4,
};

// On-chip groups: sections 2, 3 and 4 together, section 7, section 5.
enum VpxOnChipGroup : uint32_t {
    kVpxOnChipLines = 1u << 0,
    kVpxOnChipSection7 = 1u << 1,
    kVpxOnChipSection5 = 1u << 2,
};

struct VpxDmaChannel {
    uint32_t address; // for an on-chip placement: the start unit, and the units in bits 16-31
    uint32_t size;
};

struct VpxFrameDma {
    uint32_t streams;
    uint32_t configCounts[2]; // VP9: 6 and 8; VP8: 4 and 7
    uint32_t width;           // VP9: rounded up to 8
    uint32_t height;
    VpxDmaChannel channels[2][VPX_DMA_CHANNELS];
    uint32_t onChipPlaced; // VpxOnChipGroup bits
    uint32_t modeWords[2]; // VP9: 0 and 1; VP8: 2 and 0
    uint32_t onChipUnits;  // the units used, the DMA layer's partition included
    QuarnDmaStreamConfig stream;
};

// What the set-up reads of the session.
struct VpxDmaInputs {
    bool vp9;
    bool twoStage;
    uint32_t width; // exact frame size
    uint32_t height;
    uint32_t tenBit;
    uint32_t secondOutput;
    uint32_t outputMeta; // the output's layout has metadata planes
    uint32_t outputCompressed;
    uint32_t output2Meta;
    uint32_t output2Compressed;
    const uint32_t* sections;     // scratch sections 1 to 8
    const uint32_t* sectionSizes; // their sizes
    const uint32_t* lines;        // the second output's eight line buffers (null without one)
    const uint32_t* lineSizes;
};

// Fills the frame's DMA block; image is the session's register image that the DMA layer's partition
// writes. A placement beyond the on-chip memory stops the firmware.
void vpxDec_ConfigFrameDma(const VpxDmaInputs& inputs, VpxFrameDma* dma, QuarnDmaRegisterImage* image);
