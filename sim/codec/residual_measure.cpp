/*
 * Measures residual blocks by transforming them and finding, for each coefficient, the highest QP
 * that still leaves a non-zero level. MeasureResidualBlock runs Transform4x4, asks
 * LargestSurvivingQp for each coefficient and adds the outcome to statistics that the caller
 * accumulates over many blocks. VisibleSse is separate and compares two pictures sample by sample.
 */
#include "residual_measure.h"

#include <algorithm>
#include <cstdlib>

#include "h264_deblocking.h"

namespace codecsim {

namespace {

// Quantisation multipliers of the 4x4 transform by QP % 6: positions with both indices even, both odd,
// and the others.
constexpr int32_t kQuant[6][3] = {{13107, 5243, 8066}, {11916, 4660, 7490}, {10082, 4194, 6554},
                                  {9362, 3647, 5825},  {8192, 3355, 5243},  {7282, 2893, 4559}};

// The result is the column of kQuant: 0 for both indices even, 1 for both odd, 2 for mixed.
int PositionClass(int i, int j) {
    if (i % 2 == 0 && j % 2 == 0) {
        return 0;
    }
    return i % 2 == 1 && j % 2 == 1 ? 1 : 2;
}

// Magnitude 3 in class 0 at QP 0 gives (3 * 13107 + 5461) >> 15 = 1, while magnitude 2 gives 31675
// >> 15 = 0. The product is formed in 64 bits so that large magnitudes do not overflow.
int32_t Level(int32_t magnitude, int qp, int cls) {
    const int shift = 15 + qp / 6;
    const int64_t rounding = (int64_t{1} << shift) / 6; // inter rounding
    return static_cast<int32_t>((int64_t{magnitude} * kQuant[qp % 6][cls] + rounding) >> shift);
}

// The largest QP at which the coefficient's level is non-zero, or -1.
int LargestSurvivingQp(int32_t magnitude, int cls) {
    if (magnitude == 0) {
        return -1;
    }
    // Searching down from the top makes the first hit the largest. Magnitude 3 in class 0 yields
    // 3: at QP 3 the sum is 33547, just over 32768, and at QP 4 it is 30037.
    for (int qp = 51; qp >= 0; --qp) {
        if (Level(magnitude, qp, cls) != 0) {
            return qp;
        }
    }
    return -1;
}

// The largest QPY whose chroma QP is at most qpc (-1 when none).
int LumaQpForChroma(int qpc) {
    // Several luma QPs can share a chroma QP, so the scan goes through the whole range and keeps
    // the last match.
    int best = -1;
    for (int qp = 0; qp <= 51; ++qp) {
        if (H264ChromaQp(qp) <= qpc) {
            best = qp;
        }
    }
    return best;
}

// Forward 4x4 core transform of the residual block r (row-major).
void Transform4x4(const int32_t r[16], int32_t out[16]) {
    int32_t t[16];
    for (int i = 0; i < 4; ++i) {
        const int32_t* x = r + 4 * i;
        // Rows are transformed first, then columns. A block of sixteen ones gives 4 at the start
        // of each row and then a single coefficient of 16 at out[0].
        const int32_t s03 = x[0] + x[3], d03 = x[0] - x[3], s12 = x[1] + x[2], d12 = x[1] - x[2];
        t[4 * i + 0] = s03 + s12;
        t[4 * i + 1] = 2 * d03 + d12;
        t[4 * i + 2] = s03 - s12;
        t[4 * i + 3] = d03 - 2 * d12;
    }
    for (int j = 0; j < 4; ++j) {
        const int32_t s03 = t[j] + t[12 + j], d03 = t[j] - t[12 + j], s12 = t[4 + j] + t[8 + j],
                      d12 = t[4 + j] - t[8 + j];
        out[j] = s03 + s12;
        out[4 + j] = 2 * d03 + d12;
        out[8 + j] = s03 - s12;
        out[12 + j] = d03 - 2 * d12;
    }
}

} // namespace

int MeasureResidualBlock(const int32_t residual[16], bool chroma, int qp, FrameStatistics& stats) {
    int32_t coefficients[16];
    Transform4x4(residual, coefficients);
    // Levels of chroma blocks are taken at the chroma QP, but thresholds are compared with the
    // frame's own qp, which is why they are mapped back to the luma scale below.
    const int levelQp = chroma ? H264ChromaQp(qp) : qp;
    int threshold = -1;
    for (int k = 0; k < 16; ++k) {
        const int cls = PositionClass(k / 4, k % 4);
        const int32_t magnitude = std::abs(coefficients[k]);
        int largest = LargestSurvivingQp(magnitude, cls);
        if (chroma && largest >= 0) {
            largest = LumaQpForChroma(largest);
        }
        ++stats.coefficients;
        // A coefficient that vanishes at every QP is counted as examined but has no histogram
        // entry; the others index 0 to 51.
        if (largest >= 0) {
            ++stats.histogram[static_cast<std::size_t>(largest)];
        }
        if (largest >= qp) {
            ++stats.nonZero;
        }
        stats.levelSum += static_cast<uint32_t>(Level(magnitude, levelQp, cls));
        // The block keeps a non-zero coefficient as long as qp is at most this maximum.
        threshold = std::max(threshold, largest);
    }
    return threshold;
}

uint64_t VisibleSse(const Picture420& a, const Picture420& b, uint32_t visibleWidth, uint32_t visibleHeight) {
    uint64_t sse = 0;
    // Plane -1 is luma, 0 and 1 are the chroma planes.
    for (int plane = -1; plane < 2; ++plane) {
        const uint32_t shift = plane < 0 ? 0 : 1;
        // The stride comes from picture a and is used for both, so b must have the same width.
        const uint32_t stride = a.width >> shift;
        const uint8_t* pa = plane < 0 ? a.y.data() : a.chroma(plane).data();
        const uint8_t* pb = plane < 0 ? b.y.data() : b.chroma(plane).data();
        // Halving rounds down, so with an odd visible size the last chroma row or column is left
        // out.
        for (uint32_t y = 0; y < visibleHeight >> shift; ++y) {
            for (uint32_t x = 0; x < visibleWidth >> shift; ++x) {
                const int d = pa[y * stride + x] - pb[y * stride + x];
                sse += static_cast<uint64_t>(d * d);
            }
        }
    }
    return sse;
}

} // namespace codecsim
