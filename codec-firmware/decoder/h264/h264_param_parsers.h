// The H.264 parameter-set parsers of firmware-parsed sessions (clause 7.3.2 of ITU-T H.264, Annex H for the
// subset SPS), reading through the session's header engine. Each leaves its error code in the decoder's
// reader (0: the record was kept) and stores a kept record in its slot.
#pragma once

#include <cstdint>

struct H264Decoder;
struct H264Sps;

// SPS (NAL unit type 7), subset SPS (15) and PPS (8): non-zero when the caller may go on.
uint32_t ox_h264VspParseSps(H264Decoder* decoder);
uint32_t ox_h264VspParseSubsetSps(H264Decoder* decoder);
uint32_t ox_h264VspParsePps(H264Decoder* decoder);
// The parsers proper, into a record.
void h264VspSpsParser(H264Decoder* decoder, H264Sps* sps, bool subset);
void h264VspSubsetSpsParser(H264Decoder* decoder, H264Sps* sps);
