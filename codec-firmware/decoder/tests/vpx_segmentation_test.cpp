// The VP9 segmentation words: the reset state's deltas (1, 0, -1, -1 and 0, 0) and flags, and each
// segment's features in their bit fields.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vpx_segmentation.h"

namespace {

std::vector<uint32_t> Packed(const Vp9SegmentationState& state) {
    uint32_t words[8] = {};
    vpxDecVP9PackSegmentation(state, words);
    return {words, words + 8};
}

TEST(Vp9Segmentation, TheResetStatePacksTheDefaultDeltasAndNoFeatures) {
    Vp9SegmentationState state;
    state.featureValue[3][0] = 99; // whatever came before goes
    state.segmentationEnabled = 1;
    vpxDecVP9ResetSegmentation(&state);
    EXPECT_EQ(state.deltaEnabled, 1u);
    EXPECT_EQ(state.deltaUpdate, 1u);
    const std::vector<uint32_t> expected = {1u << 24, 1u << 31, 0x7Fu << 24, 0x7Fu << 24, 0, 0, 0, 0};
    EXPECT_EQ(Packed(state), expected);
}

TEST(Vp9Segmentation, EachSegmentsFeaturesFillTheirFields) {
    Vp9SegmentationState state;
    vpxDecVP9ResetSegmentation(&state);
    state.deltaEnabled = 0;
    state.segmentationEnabled = 1;
    state.modeDeltas[1] = -3;
    state.featureValue[5][0] = -255; // quantiser: 9 bits, 0x101
    state.featureValue[5][1] = 63;   // loop filter: 7 bits
    state.featureValue[5][2] = 2;    // reference
    state.featureValue[5][3] = 1;    // skip
    state.featureEnabled[5][0] = 1;
    state.featureEnabled[5][3] = 1;
    state.featureValue[7][1] = -1;
    state.featureEnabled[7][1] = 1;
    const std::vector<uint32_t> words = Packed(state);
    EXPECT_EQ(words[0], 1u << 31 | 1u << 24);
    EXPECT_EQ(words[1], 0u);
    EXPECT_EQ(words[5], (0x101u | 63u << 9 | 2u << 16 | 1u << 18 | 0x9u << 20) | 0x7Du << 24);
    EXPECT_EQ(words[7], 0x7Fu << 9 | 0x2u << 20); // no deltas in words 6 and 7
}

} // namespace
