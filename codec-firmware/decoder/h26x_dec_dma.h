// The decoder DMA configuration of an H.26x picture: the frame values and the DMA clients (the carved
// per-core and shared regions) the pixel engine is given, the internal-memory partition of the DMA layer,
// and which line buffers are placed in the core's on-chip memory (units of 128 bytes).
#pragma once

#include <cstdint>

#include "h26x_dec.h"
#include "quarn_dma_config.h"

inline constexpr uint32_t VDEC_ONCHIP_UNIT_BYTES = 128;
inline constexpr uint32_t VDEC_ONCHIP_LIMIT = 1873;            // the units used stay below it
inline constexpr uint32_t VDEC_ONCHIP_ONE_STAGE_RESERVE = 200; // kept free in one-stage mode
inline constexpr uint32_t VDEC_LINE_CLIENTS = 6;               // a main group of four, then two on their own
inline constexpr uint32_t VDEC_CODEC_H265 = 0x2000;

struct VDecDmaClient {
    uint32_t address;
    uint32_t size;
};

struct VDecDmaConfig {
    uint32_t inputWidth;
    uint32_t inputHeight;
    uint32_t output2Width;
    uint32_t output2Height;
    uint32_t outputValues[2]; // the second output's display size
    uint32_t codec;
    uint32_t vppMode; // 0 for codec 2, else 9
    uint32_t twoStage;
    uint32_t postProcessing;  // 0 in one-stage mode
    uint32_t sessionFlags[4]; // secure, second output, compressed output, thumbnail
    VDecDmaClient clients[2][H26X_CORE_REGIONS];
    VDecDmaClient shared[2 * H26X_SHARED_REGION_SIZES];
    uint32_t onChip[2][VDEC_LINE_CLIENTS]; // per core: offset | units << 16, 0 when not on chip
    uint32_t onChipPlaced;                 // bit i: line buffer i is on chip
    uint32_t onChipEnabled;
    uint32_t onChipMode;  // 2, or 0 for H.265
    uint32_t onChipUnits; // the total used
    QuarnDmaStreamConfig stream;
    QuarnDmaRegisterImage image;
};

// Units of 128 bytes a client of size bytes needs.
[[nodiscard]] constexpr uint32_t VDecOnChipUnits(uint32_t bytes) {
    return static_cast<uint32_t>((uint64_t{bytes} + VDEC_ONCHIP_UNIT_BYTES - 1) / VDEC_ONCHIP_UNIT_BYTES);
}

// Fills config for a pixel-engine run of the session (nothing without a pipeline); line buffer i is core
// region i.
void vDec_ConfigDecDma(const H26xDecSession* session, const H26xDecPipeline* pipeline, uint32_t codec,
                       uint32_t twoStage, VDecDmaConfig* config);
