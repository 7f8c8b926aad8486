// What the pre-processing/search unit of a core hands its stream processor for one frame: the coded
// decisions (the slice-data coder with its reconstruction) and how the picture is cut into slices.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "h264_slice_coder.h"

namespace codecsim {

struct EncoderJob {
    uint32_t codec = 0; // the 0x3800 codec code: 0 H.264
    SliceKind kind = SliceKind::I;
    std::vector<uint32_t> sliceFirsts; // the first macroblock of each slice
    // The samples a coder rebuilt from the intermediate record reads (held here, so they outlive it).
    std::unique_ptr<Picture420> samples;
    std::unique_ptr<H264SliceCoder> coder;
};

} // namespace codecsim
