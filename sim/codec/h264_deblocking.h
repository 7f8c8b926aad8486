// The H.264 deblocking filter (H.264 clause 8.7) over a picture of frame macroblocks coded as I_PCM or
// as skipped with zero motion from one set of references: the edges that can be filtered are the
// macroblock edges between a PCM and another macroblock (bS 4). Edges inside a PCM macroblock have bS 3
// but qP 0, so the filter leaves them; edges between two skipped macroblocks have bS 0.
#pragma once

#include <cstdint>
#include <vector>

#include "encoder_picture.h"

namespace codecsim {

struct H264MbFilterInfo {
    bool intra = false; // I_PCM
    int qp = 0;         // QPY (0 for I_PCM)
    int slice = 0;      // slice index: edges to another slice follow the slice's disable mode
    int disableIdc = 0; // disable_deblocking_filter_idc of the macroblock's slice
    int offsetA = 0;    // FilterOffsetA, FilterOffsetB (twice the slice-header values)
    int offsetB = 0;
};

void DeblockH264(Picture420& picture, const std::vector<H264MbFilterInfo>& mbs, uint32_t mbWidth);

// QPc of H.264 Table 8-15 (chroma_qp_index_offset 0).
int H264ChromaQp(int qp);

} // namespace codecsim
