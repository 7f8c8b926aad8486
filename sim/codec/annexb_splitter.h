// The host driver's cutting of an Annex B byte stream (ITU-T H.264 Annex B) into input buffers: NAL units
// as the start codes delimit them, and H.264 access units (clause 7.4.1.2.3): a new access unit begins at
// the first SEI, SPS, PPS, access unit delimiter, prefix or subset SPS unit after a slice, or at a slice
// whose first_mb_in_slice is 0 (so each field of a field pair is one unit).
#pragma once

#include <cstdint>
#include <vector>

namespace codecsim {

using ByteChunks = std::vector<std::vector<uint8_t>>;

// Every NAL unit with its start code (the zero_byte included when it has one); bytes before the first
// start code are dropped.
ByteChunks AnnexBNalUnits(const std::vector<uint8_t>& stream);
// The access units of an H.264 byte stream; bytes before the first start code go with the first unit.
ByteChunks H264AccessUnits(const std::vector<uint8_t>& stream);
// The leading parameter sets of an H.264 stream (every NAL unit before the first slice, SEI and
// delimiters left out), and the stream's access units without them.
struct H264ConfigSplit {
    std::vector<uint8_t> config;
    ByteChunks units;
};
H264ConfigSplit H264SplitConfig(const std::vector<uint8_t>& stream);

} // namespace codecsim
