// The rate-control bytes of the live parameter block: the switches and fields that rate control reads
// and that have no field of their own elsewhere in the block, and the two hardware QP-table addresses.
// Every field is 0 (the feature off) unless a configuration path sets it.
#pragma once

#include <cstdint>

struct VencRcParam {
    uint8_t explicitLayerCount; // the layer count below holds instead of the highest layer index + 1
    uint8_t layerCount;
    uint8_t mbrcStartMode;     // 1: the first frame's macroblock control starts with two rows
    uint8_t vp8RegionEnable;   // the sweeping VP8 region of the macroblock control
    uint8_t longTermMode;      // the long-term rate mode (the rate follows the P-frame PSNR)
    uint8_t segmentMode;       // segment-bit mode
    uint8_t segmentComplexity; // segment bits set the complexity
    uint8_t mbQpMode;          // 2: macroblock QPs vary inside a frame
    uint8_t mbQpModeB;         // the second macroblock mode
    uint8_t frameOffsetEnable; // the per-frame offset below is handed to every frame
    uint8_t frameOffsetValue;
    uint8_t forcedIntraBias;    // set by rate control when it forces the intra biases (H.264 without CABAC)
    uint32_t rowThresholdField; // bits 1..16: twice the macroblock-row threshold
    uint32_t rowLimitField;
    // The hardware QP table the frame lists point at: rate control selects it per frame (its own HEVC or
    // VP8 table, or the hardware layer's static table, whose address the hardware layer puts here).
    uint32_t qpTableAddr;
    uint32_t staticQpTableAddr;
};
