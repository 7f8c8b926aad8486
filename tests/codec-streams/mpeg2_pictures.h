// The pictures of an MPEG-1/MPEG-2 video elementary stream, one per input buffer as a host gives them: the
// host peer's splitter.
#pragma once

#include <cstdint>
#include <vector>

#include "mpeg2_splitter.h"

namespace codecstreams {

inline std::vector<std::vector<uint8_t>> SplitMpeg2Pictures(const std::vector<uint8_t>& stream) {
    return codecsim::Mpeg2Pictures(stream);
}

} // namespace codecstreams
