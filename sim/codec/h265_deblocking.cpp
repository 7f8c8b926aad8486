/*
 * Smooths the block edges of a reconstructed picture in place. DeblockH265 derives beta and the
 * two tC values once from the set-up, then walks the blocks twice, first for their left edges and
 * then for their top edges. For each edge that may be filtered it hands groups of four luma lines
 * to FilterLuma and single chroma lines to FilterChroma. Both reach the samples through Line,
 * whose step is 1 across a vertical edge and the plane's width across a horizontal one, so one
 * filter serves both directions.
 */
#include "h265_deblocking.h"

#include <algorithm>
#include <cstdlib>

namespace codecsim {

namespace {

// beta' and tC' of H.265 Table 8-12.
constexpr uint8_t kBeta[52] = {0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  6,  7,
                               8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 20, 22, 24, 26, 28, 30, 32,
                               34, 36, 38, 40, 42, 44, 46, 48, 50, 52, 54, 56, 58, 60, 62, 64};
// Two entries longer than kBeta, because the index is the QP plus 2 for bS 2 and so reaches 53.
constexpr uint8_t kTc[54] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  0,  0,  0,
                             1, 1, 1, 1, 1, 1, 1, 1, 1, 2,  2,  2,  2,  3,  3,  3,  3,  4,
                             4, 4, 5, 5, 6, 6, 7, 8, 9, 10, 11, 13, 14, 16, 18, 20, 22, 24};

uint8_t Clip1(int v) {
    return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

// One line across an edge: p[i] and q[i] step away from it.
struct Line {
    // Points at q0, the first sample on the q side; p(0) is one step before it. The luma filter
    // reads p(3) to q(3), so four samples must exist on either side.
    uint8_t* base;
    int step; // from q0 towards q1
    uint8_t& p(int i) const { return base[-(i + 1) * step]; }
    uint8_t& q(int i) const { return base[i * step]; }
};

// The luma filter of four lines across an edge (clause 8.7.2.5.3 and 8.7.2.5.7).
void FilterLuma(const Line lines[4], int beta, int tc, bool keepP, bool keepQ) {
    auto dp = [&](int k) { return std::abs(lines[k].p(2) - 2 * lines[k].p(1) + lines[k].p(0)); };
    auto dq = [&](int k) { return std::abs(lines[k].q(2) - 2 * lines[k].q(1) + lines[k].q(0)); };
    const int dp0 = dp(0), dp3 = dp(3), dq0 = dq(0), dq3 = dq(3);
    const int dpq0 = dp0 + dq0, dpq3 = dp3 + dq3;
    // A beta of 0, which the table gives below index 16, always returns here, as the sum is never
    // negative.
    if (dpq0 + dpq3 >= beta) {
        return;
    }
    auto strong = [&](int k, int dpq) {
        const Line& l = lines[k];
        return 2 * dpq < (beta >> 2) && std::abs(l.p(3) - l.p(0)) + std::abs(l.q(0) - l.q(3)) < (beta >> 3) &&
               std::abs(l.p(0) - l.q(0)) < ((5 * tc + 1) >> 1);
    };
    const bool strongFilter = strong(0, dpq0) && strong(3, dpq3);
    const bool dEp = dp0 + dp3 < ((beta + (beta >> 1)) >> 3);
    const bool dEq = dq0 + dq3 < ((beta + (beta >> 1)) >> 3);
    for (int k = 0; k < 4; ++k) {
        const Line& l = lines[k];
        // All eight samples are copied before any is written, so both sides are computed from
        // unfiltered values.
        const int p0 = l.p(0), p1 = l.p(1), p2 = l.p(2), p3 = l.p(3);
        const int q0 = l.q(0), q1 = l.q(1), q2 = l.q(2), q3 = l.q(3);
        if (strongFilter) {
            // No clip to 0..255 is needed in this branch: the result lies between a weighted mean
            // of samples and the old sample.
            const int t = 2 * tc;
            if (!keepP) {
                l.p(0) = static_cast<uint8_t>(
                    std::clamp((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3, p0 - t, p0 + t));
                l.p(1) = static_cast<uint8_t>(std::clamp((p2 + p1 + p0 + q0 + 2) >> 2, p1 - t, p1 + t));
                l.p(2) = static_cast<uint8_t>(
                    std::clamp((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3, p2 - t, p2 + t));
            }
            if (!keepQ) {
                l.q(0) = static_cast<uint8_t>(
                    std::clamp((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3, q0 - t, q0 + t));
                l.q(1) = static_cast<uint8_t>(std::clamp((p0 + q0 + q1 + q2 + 2) >> 2, q1 - t, q1 + t));
                l.q(2) = static_cast<uint8_t>(
                    std::clamp((p0 + q0 + q1 + 3 * q2 + 2 * q3 + 4) >> 3, q2 - t, q2 + t));
            }
            continue;
        }
        // With p at 100, q at 110 and tc 2, delta is (90 - 30 + 8) >> 4 = 4. It is below 20, is
        // clamped to 2, and gives p0 102 and q0 108.
        int delta = (9 * (q0 - p0) - 3 * (q1 - p1) + 8) >> 4;
        // A step of ten tc or more counts as picture content and stays. With tc 0 this holds for
        // every line, so nothing changes.
        if (std::abs(delta) >= tc * 10) {
            continue;
        }
        delta = std::clamp(delta, -tc, tc);
        if (!keepP) {
            l.p(0) = Clip1(p0 + delta);
            if (dEp) {
                l.p(1) =
                    Clip1(p1 + std::clamp((((p2 + p0 + 1) >> 1) - p1 + delta) >> 1, -(tc >> 1), tc >> 1));
            }
        }
        if (!keepQ) {
            l.q(0) = Clip1(q0 - delta);
            if (dEq) {
                l.q(1) =
                    Clip1(q1 + std::clamp((((q2 + q0 + 1) >> 1) - q1 - delta) >> 1, -(tc >> 1), tc >> 1));
            }
        }
    }
}

// Changes one sample on each side and takes no decision from the activity; tc alone bounds the
// change.
void FilterChroma(const Line& l, int tc, bool keepP, bool keepQ) {
    const int p0 = l.p(0), p1 = l.p(1), q0 = l.q(0), q1 = l.q(1);
    const int delta = std::clamp((((q0 - p0) * 4) + p1 - q1 + 4) >> 3, -tc, tc);
    if (!keepP) {
        l.p(0) = Clip1(p0 + delta);
    }
    if (!keepQ) {
        l.q(0) = Clip1(q0 - delta);
    }
}

} // namespace

// Values below 30 pass through, 30..43 come from the table and higher ones lose 6, which continues
// the table: 43 gives 37 and 44 gives 38.
int H265ChromaQp(int qpi) {
    static constexpr int kTable[14] = {29, 30, 31, 32, 33, 33, 34, 34, 35, 35, 36, 36, 37, 37};
    if (qpi < 30) {
        return qpi;
    }
    return qpi > 43 ? qpi - 6 : kTable[qpi - 30];
}

void DeblockH265(Picture420& picture, const std::vector<H265BlockFilterInfo>& blocks, uint32_t blocksWide,
                 const H265FilterSetup& setup) {
    const uint32_t size = setup.blockSize;
    // A width of 0 gives no rows and so no filtering, instead of a division by zero.
    const uint32_t blocksHigh = blocksWide == 0 ? 0 : static_cast<uint32_t>(blocks.size()) / blocksWide;
    const int beta = kBeta[std::clamp(setup.qp + 2 * setup.betaOffsetDiv2, 0, 51)];
    // bS 2 everywhere a filtered edge is.
    const int tc = kTc[std::clamp(setup.qp + 2 + 2 * setup.tcOffsetDiv2, 0, 53)];
    // Chroma takes its tC from the mapped chroma QP but shares the tC offset with luma.
    const int chromaTc = kTc[std::clamp(H265ChromaQp(setup.qp) + 2 + 2 * setup.tcOffsetDiv2, 0, 53)];
    // The edge between block a (p side) and b (q side): filtered when either is intra and the slices and
    // tiles allow.
    auto filtered = [&](const H265BlockFilterInfo& a, const H265BlockFilterInfo& b) {
        return (a.intra || b.intra) && (a.slice == b.slice || setup.acrossSlices) &&
               (a.tile == b.tile || setup.acrossTiles);
    };
    auto keep = [&](const H265BlockFilterInfo& b) { return b.pcm && setup.pcmLoopFilterDisabled; };
    const uint32_t w = picture.width, cw = w / 2;
    // Vertical edges of the whole picture first, then horizontal ones on their result.
    for (int direction = 0; direction < 2; ++direction) {
        for (uint32_t by = 0; by < blocksHigh; ++by) {
            for (uint32_t bx = 0; bx < blocksWide; ++bx) {
                // The picture's left and top borders have no block on the p side.
                if ((direction == 0 && bx == 0) || (direction == 1 && by == 0)) {
                    continue;
                }
                // The current block is the q side; its left or upper neighbour is the p side.
                const H265BlockFilterInfo& q = blocks[by * blocksWide + bx];
                const H265BlockFilterInfo& p =
                    direction == 0 ? blocks[by * blocksWide + bx - 1] : blocks[(by - 1) * blocksWide + bx];
                if (!filtered(p, q)) {
                    continue;
                }
                const bool keepP = keep(p), keepQ = keep(q);
                for (uint32_t segment = 0; segment < size; segment += 4) {
                    Line lines[4];
                    for (uint32_t k = 0; k < 4; ++k) {
                        // For block column 1 of row 0, segment 4 and k 2, a vertical edge gives x
                        // = 32 and y = 6; the line then runs horizontally through that point.
                        const uint32_t x = direction == 0 ? bx * size : bx * size + segment + k;
                        const uint32_t y = direction == 0 ? by * size + segment + k : by * size;
                        lines[k] = Line{&picture.y[y * w + x], direction == 0 ? 1 : static_cast<int>(w)};
                    }
                    FilterLuma(lines, beta, tc, keepP, keepQ);
                }
                for (int plane = 0; plane < 2; ++plane) {
                    uint8_t* samples = picture.chroma(plane).data();
                    for (uint32_t k = 0; k < size / 2; ++k) {
                        const uint32_t x = direction == 0 ? bx * size / 2 : bx * size / 2 + k;
                        const uint32_t y = direction == 0 ? by * size / 2 + k : by * size / 2;
                        FilterChroma(Line{samples + y * cw + x, direction == 0 ? 1 : static_cast<int>(cw)},
                                     chromaTc, keepP, keepQ);
                    }
                }
            }
        }
    }
}

} // namespace codecsim
