// The VP9 segmentation and loop-filter state carried from frame to frame, and the eight segmentation
// words the stream engine reads (one per segment) packed from it. Key, intra-only and error-resilient
// frames reset it to the VP9 defaults: loop-filter deltas enabled and updated, reference deltas 1, 0, -1,
// -1, mode deltas 0, 0, no segment features.
#pragma once

#include <cstdint>

inline constexpr uint32_t VPX_VP9_SEGMENTS = 8;
inline constexpr uint32_t VPX_VP9_SEGMENT_FEATURES = 4; // quantiser, loop filter, reference, skip

struct Vp9SegmentationState {
    int16_t featureValue[VPX_VP9_SEGMENTS][VPX_VP9_SEGMENT_FEATURES];
    uint8_t featureEnabled[VPX_VP9_SEGMENTS][VPX_VP9_SEGMENT_FEATURES];
    uint32_t segmentationEnabled; // packed into bit 31 of word 0
    uint32_t deltaEnabled;        // loop_filter_delta_enabled, packed into bit 31 of word 1
    uint32_t deltaUpdate;         // loop_filter_delta_update
    int8_t refDeltas[4];
    int8_t modeDeltas[2];
};

void vpxDecVP9ResetSegmentation(Vp9SegmentationState* state);
// Per segment: bits 0-8 the quantiser value, 9-15 the loop-filter value, 16-17 the reference, 18-19 the
// skip value, 20-23 the feature-enable mask; bits 24-30 of words 0 to 5 the four reference deltas and the
// two mode deltas (7-bit two's complement); bit 31 of words 0 and 1 the two flags.
void vpxDecVP9PackSegmentation(const Vp9SegmentationState& state, uint32_t (&words)[VPX_VP9_SEGMENTS]);
