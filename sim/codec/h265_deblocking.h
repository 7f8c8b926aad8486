// The H.265 deblocking filter (H.265 clause 8.7.2) over a picture coded in coding tree blocks of 32 that
// are each one coding unit, intra (planar or PCM) or skipped with zero motion from one set of
// references: the edges that can be filtered are the block edges next to an intra block (bS 2; between
// two skipped blocks bS is 0). Every block has the slice QP.
#pragma once

#include <cstdint>
#include <vector>

#include "encoder_picture.h"

namespace codecsim {

struct H265BlockFilterInfo {
    bool intra = false;
    bool pcm = false;   // its samples stay when pcm_loop_filter_disabled_flag is set
    uint32_t slice = 0; // the slice's first block
    uint32_t tile = 0;  // the tile's index
};

struct H265FilterSetup {
    uint32_t blockSize = 32;
    int qp = 26;
    int betaOffsetDiv2 = 0;
    int tcOffsetDiv2 = 0;
    bool acrossSlices = true;
    bool acrossTiles = true; // loop_filter_across_tiles_enabled_flag
    bool pcmLoopFilterDisabled = false;
};

void DeblockH265(Picture420& picture, const std::vector<H265BlockFilterInfo>& blocks, uint32_t blocksWide,
                 const H265FilterSetup& setup);

// QpC of H.265 Table 8-10 (4:2:0).
int H265ChromaQp(int qpi);

} // namespace codecsim
