// What the pre-processing/search unit of a core hands its stream processor for one frame: the coded
// decisions (the H.264 or H.265 slice-data coder with its reconstruction) and how the picture is cut into
// slices.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "h264_slice_coder.h"
#include "h265_slice_coder.h"

namespace codecsim {

struct EncoderJob {
    uint32_t codec = 0; // the 0x3800 codec code: 0 H.264, 9 H.265
    SliceKind kind = SliceKind::I;
    int qp = 0; // the frame QP the search unit coded at
    std::vector<uint32_t> sliceFirsts; // the first macroblock of each slice
    // The samples a coder rebuilt from the intermediate record reads (held here, so they outlive it).
    std::unique_ptr<Picture420> samples;
    std::unique_ptr<H264SliceCoder> coder;
    std::unique_ptr<H265SliceCoder> hevc;

    // The blocks of the picture (macroblocks or coding tree blocks).
    uint32_t blocks() const { return coder ? coder->mb_count() : hevc ? hevc->ctb_count() : 1; }
};

} // namespace codecsim
