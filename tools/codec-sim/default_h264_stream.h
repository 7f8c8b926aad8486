// The stream `codec-sim decode` decodes when it is given no file: a small H.264 stream written here at run
// time, the same bytes in every run. It shows the main road of a decode session: a size other than the
// session's default (so a sequence change with new buffers), cropping, and B pictures that come out in
// another order than they went in.
#pragma once

#include <cstdint>
#include <vector>

namespace codecsimtool {

// Main profile, level 1.1, 320x192 (20x12 macroblocks) cropped to 320x180, seven frames coded I P B P B P B
// (display order 0 2 1 4 3 6 5): the I picture of I_PCM macroblocks, P and B pictures of skipped ones,
// CAVLC, with a VUI that bounds the reordering to one picture and the DPB to two frames.
std::vector<uint8_t> DefaultH264Stream();

} // namespace codecsimtool
