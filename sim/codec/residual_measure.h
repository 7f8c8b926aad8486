// How the encoder units judge a residual, for every codec they code: the 4x4 integer transform of a
// residual block and the largest QP at which each coefficient keeps a non-zero level. A block whose
// coefficients all vanish at the frame QP is left to the prediction; the statistics the units report
// (the per-QP histogram, the level sum, the non-zero count) come from the same measure.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "encoder_picture.h"

namespace codecsim {

// What a slice-data coder measured: per-QP coefficient histogram (hist[q] counts the coefficients whose
// largest QP with a non-zero level is q), block counts and the distortion of the reconstruction.
struct FrameStatistics {
    std::array<uint32_t, 52> histogram{};
    uint32_t coefficients = 0;       // coefficients examined
    uint32_t levelSum = 0;           // sum of the absolute levels at the frame QP
    uint32_t nonZero = 0;            // coefficients non-zero at the frame QP
    uint32_t pcmMbs = 0;             // blocks coded intra
    uint32_t skipMbs = 0;            // blocks left to the prediction
    uint64_t qpSum = 0;              // sum of the blocks' QPs (a PCM block's is the slice's)
    uint64_t sse = 0;                // input against reconstruction over the visible area
    std::vector<uint16_t> pcmPerRow; // intra blocks of each block row
};

// Measures one 4x4 residual block (row-major; chroma measured at the chroma QP of qp) into the
// statistics; returns the largest QP at which one of its coefficients stays non-zero, or -1.
int MeasureResidualBlock(const int32_t residual[16], bool chroma, int qp, FrameStatistics& stats);

// The sum of squared differences of two pictures of one size over their top-left visible area (the
// chroma planes over half of it).
uint64_t VisibleSse(const Picture420& a, const Picture420& b, uint32_t visibleWidth, uint32_t visibleHeight);

} // namespace codecsim
