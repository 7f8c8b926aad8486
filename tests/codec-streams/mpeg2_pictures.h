// The pictures of an MPEG-1/MPEG-2 video elementary stream, one per input buffer as a host gives them:
// the stream is cut before every picture, sequence-header or group-of-pictures start code that follows a
// picture's slices, so that the headers in front of a picture travel with it.
#pragma once

#include <cstdint>
#include <vector>

namespace codecstreams {

std::vector<std::vector<uint8_t>> SplitMpeg2Pictures(const std::vector<uint8_t>& stream);
// Groups of n consecutive pictures, each as one input.
std::vector<std::vector<uint8_t>> GroupPictures(const std::vector<std::vector<uint8_t>>& pictures,
                                                uint32_t n);

} // namespace codecstreams
