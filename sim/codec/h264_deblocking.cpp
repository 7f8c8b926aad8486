/*
 * Smooths macroblock edges of a 4:2:0 picture in place. DeblockH264 walks the macroblocks in
 * raster order, derives thresholds for the left and then the top edge from the QPs of both sides,
 * and hands each line across the edge to FilterStrong. Later edges read samples that earlier ones
 * have changed, so the order of macroblocks and edges is part of the result.
 */
#include "h264_deblocking.h"

#include <algorithm>
#include <cstdlib>

namespace codecsim {

namespace {

// alpha' and beta' of H.264 Table 8-16, by indexA and indexB.
constexpr uint8_t kAlpha[52] = {0,  0,  0,  0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
                                0,  0,  0,  4,   4,   5,   6,   7,   8,   9,   10,  12,  13,
                                15, 17, 20, 22,  25,  28,  32,  36,  40,  45,  50,  56,  63,
                                71, 80, 90, 101, 113, 127, 144, 162, 182, 203, 226, 255, 255};
constexpr uint8_t kBeta[52] = {0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0, 2,  2,
                               2,  3,  3,  3,  3,  4,  4,  4,  6,  6,  7,  7,  8,  8,  9,  9, 10, 10,
                               11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 18, 18};

struct EdgeParams {
    int alpha;
    int beta;
};

// Clamping keeps both indices inside the 52-entry tables. Entries below 16 are 0, which switches
// the filter off, as FilterStrong compares with a strict less-than. With zero offsets, a PCM
// macroblock beside one of QP 26 averages 13 and stays unfiltered; beside QP 40 it averages 20,
// giving alpha 7 and beta 3.
EdgeParams Params(int qpAverage, const H264MbFilterInfo& q) {
    const int indexA = std::clamp(qpAverage + q.offsetA, 0, 51);
    const int indexB = std::clamp(qpAverage + q.offsetB, 0, 51);
    return {kAlpha[indexA], kBeta[indexB]};
}

// Filters one line across an edge with bS 4; s points at q0, step is the distance between samples
// across the edge.
void FilterStrong(uint8_t* s, std::ptrdiff_t step, EdgeParams e, bool chroma) {
    // Samples go into locals before the first write, so both sides are computed from unfiltered
    // values.
    const int p0 = s[-step], p1 = s[-2 * step], q0 = s[0], q1 = s[step];
    if (!(std::abs(p0 - q0) < e.alpha && std::abs(p1 - p0) < e.beta && std::abs(q1 - q0) < e.beta)) {
        return;
    }
    if (chroma) {
        s[-step] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
        s[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
        return;
    }
    const int p2 = s[-3 * step], p3 = s[-4 * step], q2 = s[2 * step], q3 = s[3 * step];
    // With alpha 15 the step must be below 5 for the longer filter. At beta 6, a flat 100 beside a
    // flat 104 then becomes 101, 101, 102 and 103, 103, 104.
    const bool small = std::abs(p0 - q0) < ((e.alpha >> 2) + 2);
    if (std::abs(p2 - p0) < e.beta && small) {
        s[-step] = static_cast<uint8_t>((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
        s[-2 * step] = static_cast<uint8_t>((p2 + p1 + p0 + q0 + 2) >> 2);
        s[-3 * step] = static_cast<uint8_t>((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
    } else {
        s[-step] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
    }
    if (std::abs(q2 - q0) < e.beta && small) {
        s[0] = static_cast<uint8_t>((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
        s[step] = static_cast<uint8_t>((p0 + q0 + q1 + q2 + 2) >> 2);
        s[2 * step] = static_cast<uint8_t>((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
    } else {
        s[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
    }
}

} // namespace

int H264ChromaQp(int qp) {
    static constexpr uint8_t kTable[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36,
                                           36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};
    qp = std::clamp(qp, 0, 51);
    // QP 40 reads entry 10 and gives 36.
    return qp < 30 ? qp : kTable[qp - 30];
}

void DeblockH264(Picture420& picture, const std::vector<H264MbFilterInfo>& mbs, uint32_t mbWidth) {
    // A zero width gives no rows, which also avoids the division; an incomplete last row is
    // ignored.
    const uint32_t mbHeight = mbWidth != 0 ? static_cast<uint32_t>(mbs.size()) / mbWidth : 0;
    const std::ptrdiff_t lumaStride = picture.width;
    const std::ptrdiff_t chromaStride = picture.width / 2;
    for (uint32_t my = 0; my < mbHeight; ++my) {
        for (uint32_t mx = 0; mx < mbWidth; ++mx) {
            const H264MbFilterInfo& q = mbs[my * mbWidth + mx];
            // Only the macroblock that owns the edge decides: its right or lower neighbour may
            // still filter the edge they share.
            if (q.disableIdc == 1) {
                continue;
            }
            // Only the left and top macroblock edges can be filtered (see the file comment); the left
            // edge goes first, as vertical edges precede horizontal ones.
            for (int direction = 0; direction < 2; ++direction) {
                const bool vertical = direction == 0;
                if ((vertical ? mx : my) == 0) {
                    continue;
                }
                const H264MbFilterInfo& p =
                    vertical ? mbs[my * mbWidth + mx - 1] : mbs[(my - 1) * mbWidth + mx];
                if ((q.disableIdc == 2 && p.slice != q.slice) || !(p.intra || q.intra)) {
                    continue;
                }
                const EdgeParams luma = Params((p.qp + q.qp + 1) >> 1, q);
                uint8_t* origin = picture.y.data() + my * 16 * lumaStride + mx * 16;
                for (int i = 0; i < 16; ++i) {
                    uint8_t* s = vertical ? origin + i * lumaStride : origin + i;
                    FilterStrong(s, vertical ? 1 : lumaStride, luma, false);
                }
                // Each QP is mapped to chroma before averaging: 0 and 40 give (0 + 36 + 1) >> 1 =
                // 18, where luma gets 20.
                const EdgeParams chroma = Params((H264ChromaQp(p.qp) + H264ChromaQp(q.qp) + 1) >> 1, q);
                for (int plane = 0; plane < 2; ++plane) {
                    uint8_t* c = picture.chroma(plane).data() + my * 8 * chromaStride + mx * 8;
                    for (int i = 0; i < 8; ++i) {
                        uint8_t* s = vertical ? c + i * chromaStride : c + i;
                        FilterStrong(s, vertical ? 1 : chromaStride, chroma, true);
                    }
                }
            }
        }
    }
}

} // namespace codecsim
