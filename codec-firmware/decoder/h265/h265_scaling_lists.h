// Scaling lists of an H.265 SPS or PPS: the header engine reads scaling_list_data() by itself and writes
// the resolved lists into a 1,024-byte buffer of the session's scaling-matrix pool; the record keeps the
// buffer and the engine's three result words, which go to the pixel-engine programming unchanged.
#pragma once

#include <cstdint>

#include "vbuffer.h"

struct H265Decoder;

inline constexpr uint32_t H265_SCALING_COMMAND = 0x0D000000;

// Parses the lists into the record's buffer (reused when only the record holds it). False with the
// decoder's error code set: 56 watchdog, 255 reader error, 34 an all-ones result word, 45 no free
// buffer.
bool h265ParseScalingLists(H265Decoder* decoder, bool fromSps, VbufHandle** buffer, uint32_t* address,
                           uint32_t words[3]);
