// The access units of an H.265 byte stream (clause 7.4.2.4.4 of ITU-T H.265), as a host driver gives
// them one per input buffer: an access unit starts at the first access unit delimiter, VPS, SPS, PPS or
// prefix SEI unit before a VCL unit with first_slice_segment_in_pic_flag 1, or at that VCL unit itself.
#pragma once

#include <cstdint>
#include <vector>

#include "annexb_splitter.h"

namespace codecsim {

std::vector<std::vector<uint8_t>> H265AccessUnits(const std::vector<uint8_t>& stream);

// The leading parameter sets of an H.265 stream (the VPS, SPS and PPS units before the first VCL unit)
// as one codec-config input, and the stream's access units without them (the other units before the
// first picture stay with it).
H264ConfigSplit H265SplitConfig(const std::vector<uint8_t>& stream);

} // namespace codecsim
