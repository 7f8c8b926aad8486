// The access units of an H.264 byte stream (clause 7.4.1.2.3 of ITU-T H.264), as a host driver gives
// them one per input buffer: a new access unit begins at the first SEI, SPS, PPS, access unit delimiter,
// prefix or subset SPS unit after a slice, or at a slice whose first_mb_in_slice is 0.
#pragma once

#include <cstdint>
#include <vector>

namespace codecstreams {

std::vector<std::vector<uint8_t>> AccessUnits(const std::vector<uint8_t>& stream);

} // namespace codecstreams
