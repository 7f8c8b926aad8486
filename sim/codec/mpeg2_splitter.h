// The host driver's cutting of an MPEG-1/MPEG-2 video elementary stream into input buffers, one picture
// each: the stream is cut before every picture, sequence-header or group-of-pictures start code that
// follows a picture's slices, so that the headers in front of a picture travel with it.
#pragma once

#include <cstdint>
#include <vector>

namespace codecsim {

std::vector<std::vector<uint8_t>> Mpeg2Pictures(const std::vector<uint8_t>& stream);

} // namespace codecsim
