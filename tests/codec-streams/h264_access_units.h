// The access units of an H.264 byte stream, as a host driver gives them one per input buffer: the host
// peer's splitter (clause 7.4.1.2.3 of ITU-T H.264).
#pragma once

#include <cstdint>
#include <vector>

#include "annexb_splitter.h"

namespace codecstreams {

inline std::vector<std::vector<uint8_t>> AccessUnits(const std::vector<uint8_t>& stream) {
    return codecsim::H264AccessUnits(stream);
}

} // namespace codecstreams
