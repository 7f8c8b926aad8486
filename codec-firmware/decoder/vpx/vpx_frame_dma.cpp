/*
 * Builds the DMA setup of one frame: channel addresses and sizes, the stream configuration with
 * its register image, and the placement of line-buffer sections in on-chip memory. Sections first
 * get their memory channels; DMAConfigDec then returns the first free on-chip unit, and Place adds
 * groups from there while they fit.
 */
#include "vpx_frame_dma.h"

#include <cstring>

#include "quarn_debuglog.h"
#include "quarn_fatal.h"

namespace {

constexpr const char* kSource = "vpx_frame_dma";

// Rounds up to whole units, in 64 bits so that a size near the 32-bit limit cannot wrap. Zero
// bytes take no unit, and one byte over a unit takes two.
uint32_t Units(uint32_t bytes) {
    return static_cast<uint32_t>((uint64_t{bytes} + VPX_ONCHIP_UNIT_BYTES - 1) / VPX_ONCHIP_UNIT_BYTES);
}

void SetChannel(VpxFrameDma* dma, uint32_t channel, uint32_t address, uint32_t size) {
    // Each table gets the same entry, so they stay alike.
    for (auto& table : dma->channels) {
        table[channel] = {address, size};
    }
}

// Places the sections of a group (by their index from 0) at *offset when the group fits beside the
// reserve; each placed section's channel gets its start unit and units.
bool Place(VpxFrameDma* dma, const VpxDmaInputs& in, const uint32_t* sections, const uint32_t* channels,
           uint32_t count, uint32_t reserve, uint32_t* offset) {
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        total += Units(in.sectionSizes[sections[i]]);
    }
    // The whole group is measured before anything is written, so one that does not fit leaves the
    // channels and offset untouched. The sum has to stay below the limit; reaching it already
    // fails.
    if (*offset + total + reserve >= VPX_ONCHIP_LIMIT) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t units = Units(in.sectionSizes[sections[i]]);
        // The start unit is in the low 16 bits and the count above it: 5 units at 0x20 give
        // 0x00050020, and the next section starts at 0x25.
        SetChannel(dma, channels[i], *offset | units << 16, units * VPX_ONCHIP_UNIT_BYTES);
        *offset += units;
    }
    return true;
}

} // namespace

void vpxDec_ConfigFrameDma(const VpxDmaInputs& in, VpxFrameDma* dma, QuarnDmaRegisterImage* image) {
    // Channels that are not set below stay zero.
    std::memset(dma, 0, sizeof *dma);
    dma->streams = (in.secondOutput != 0 ? kVpxDmaSecondOutput : 0u) |
                   (in.outputMeta != 0 ? kVpxDmaOutputMeta : 0u) |
                   (in.output2Meta != 0 && in.secondOutput != 0 ? kVpxDmaOutput2Meta : 0u) |
                   (in.outputCompressed != 0 ? kVpxDmaOutputCompressed : 0u) |
                   (in.output2Compressed != 0 && in.secondOutput != 0 ? kVpxDmaOutput2Compressed : 0u);
    dma->configCounts[0] = in.vp9 ? 6 : 4;
    dma->configCounts[1] = in.vp9 ? 8 : 7;
    // VP9 sizes are rounded up to a multiple of 8, so 1366 becomes 1368; VP8 sizes are kept.
    dma->width = in.vp9 ? (in.width + 7) & ~7u : in.width;
    dma->height = in.vp9 ? (in.height + 7) & ~7u : in.height;
    // Sections 1 and 6 always go by DMA; 2, 3, 4, 5 and 7 by DMA on channels 12 to 16 and, when placed
    // on chip, on channels 1, 2, 7, 8 and 10 as well.
    SetChannel(dma, 0, in.sections[0], in.sectionSizes[0]);
    SetChannel(dma, 9, in.sections[5], in.sectionSizes[5]);
    static constexpr uint32_t kByDma[5] = {1, 2, 3, 4, 6}; // sections 2, 3, 4, 5, 7
    for (uint32_t i = 0; i < 5; ++i) {
        SetChannel(dma, 12 + i, in.sections[kByDma[i]], in.sectionSizes[kByDma[i]]);
    }
    if (in.secondOutput != 0 && in.lines != nullptr) {
        static constexpr uint32_t kLineChannels[VPX_DOWNSCALER_LINES] = {3, 4, 5, 6, 19, 20, 21, 22};
        for (uint32_t i = 0; i < VPX_DOWNSCALER_LINES; ++i) {
            SetChannel(dma, kLineChannels[i], in.lines[i], in.lineSizes[i]);
        }
    }
    QuarnDmaStreamConfig& stream = dma->stream;
    // Defaults come first, as they would overwrite the fields set below.
    QuarnKprs_SetDefaults(&stream);
    stream.lineWidth = dma->width;
    stream.pictureHeight = dma->height;
    stream.sizeValues[0] = 4;
    stream.sizeValues[1] = 4;
    stream.lcuSizeCode = in.vp9 ? 6 : 4;
    stream.tenBit = in.tenBit != 0 ? 1 : 0;
    stream.kprs.compressionEnable = in.outputCompressed != 0 ? 1 : 0;
    stream.secondaryOutput = in.secondOutput != 0 ? 1 : 0;
    uint32_t offset = DMAConfigDec(&stream, image);
    dma->modeWords[0] = in.vp9 ? 0 : 2;
    dma->modeWords[1] = in.vp9 ? 1 : 0;
    // A zero or too wide picture skips placement, so its sections stay on their memory channels
    // only.
    if (in.width >= 1 && in.width <= VPX_ONCHIP_MAX_WIDTH) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "nMemPoolAddr = %d", static_cast<int>(offset));
        // Direct mode keeps part of the on-chip memory free; two-stage mode can use it all.
        const uint32_t reserve = in.twoStage ? 0 : VPX_ONCHIP_DIRECT_RESERVE;
        static constexpr uint32_t kLineSections[3] = {1, 2, 3};
        static constexpr uint32_t kLineChannels[3] = {1, 2, 7};
        // The three line sections are placed together or not at all. The later groups are tried
        // even if this one fails, since a smaller one may still fit.
        if (Place(dma, in, kLineSections, kLineChannels, 3, reserve, &offset)) {
            QuarnDiag_Printf(QUARN_DBG_LOW, "Allocating 1st set of line buffers from MemPool");
            dma->onChipPlaced |= kVpxOnChipLines;
        }
        static constexpr uint32_t kSection7[1] = {6};
        static constexpr uint32_t kChannel10[1] = {10};
        if (Place(dma, in, kSection7, kChannel10, 1, reserve, &offset)) {
            dma->onChipPlaced |= kVpxOnChipSection7;
        }
        static constexpr uint32_t kSection5[1] = {4};
        static constexpr uint32_t kChannel8[1] = {8};
        if (Place(dma, in, kSection5, kChannel8, 1, reserve, &offset)) {
            dma->onChipPlaced |= kVpxOnChipSection5;
        }
    }
    dma->onChipUnits = offset;
    // Place keeps the offset below the limit, so this can fail only if DMAConfigDec already
    // returned too much.
    QUARN_ASSERT(offset < VPX_ONCHIP_LIMIT, kSource);
}
