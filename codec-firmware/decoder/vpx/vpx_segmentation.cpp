/*
 * Fills the VP9 segmentation and loop-filter state with its defaults, and folds that state into
 * one 32-bit word per segment by masking and shifting, with no range check on the values.
 */
#include "vpx_segmentation.h"

#include <cstring>

void vpxDecVP9ResetSegmentation(Vp9SegmentationState* state) {
    std::memset(state, 0, sizeof *state);
    state->deltaEnabled = 1;
    state->deltaUpdate = 1;
    state->refDeltas[0] = 1;
    state->refDeltas[1] = 0;
    state->refDeltas[2] = -1;
    state->refDeltas[3] = -1;
}

void vpxDecVP9PackSegmentation(const Vp9SegmentationState& state, uint32_t (&words)[VPX_VP9_SEGMENTS]) {
    const int8_t deltas[6] = {state.refDeltas[0], state.refDeltas[1],  state.refDeltas[2],
                              state.refDeltas[3], state.modeDeltas[0], state.modeDeltas[1]};
    for (uint32_t s = 0; s < VPX_VP9_SEGMENTS; ++s) {
        const int16_t* value = state.featureValue[s];
        const uint8_t* enabled = state.featureEnabled[s];
        const uint32_t mask = (enabled[0] != 0 ? 1u : 0u) | (enabled[1] != 0 ? 2u : 0u) |
                              (enabled[2] != 0 ? 4u : 0u) | (enabled[3] != 0 ? 8u : 0u);
        // Masking after the widening cast keeps the low bits of a negative value: a quantiser of
        // -5 becomes 0x1FB in nine bits.
        uint32_t word = (static_cast<uint32_t>(value[0]) & 0x1FFu) |
                        (static_cast<uint32_t>(value[1]) & 0x7Fu) << 9 |
                        (static_cast<uint32_t>(value[2]) & 3u) << 16 |
                        (static_cast<uint32_t>(value[3]) & 3u) << 18 | mask << 20;
        // Six deltas exist, so words 6 and 7 keep bits 24-30 zero; a delta of -1 packs as 0x7F.
        if (s < 6) {
            word |= (static_cast<uint32_t>(deltas[s]) & 0x7Fu) << 24;
        }
        words[s] = word;
    }
    words[0] |= (state.segmentationEnabled != 0 ? 1u : 0u) << 31;
    words[1] |= (state.deltaEnabled != 0 ? 1u : 0u) << 31;
}
