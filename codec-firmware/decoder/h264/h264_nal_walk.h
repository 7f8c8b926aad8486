// The H.264 NAL walk of firmware-parsed sessions: an input buffer (a ring) walked NAL unit by NAL unit
// through the header engine, parameter sets to their parsers, SEI and prefix NAL units to theirs, and a
// stop at every slice after its header, saying whether the slice begins a new picture. While it walks it
// measures the slices of the picture in progress for the stream engine.
#pragma once

#include <cstdint>

struct H264Decoder;

inline constexpr uint32_t H264_NAL_SLICE = 1;
inline constexpr uint32_t H264_NAL_IDR = 5;
inline constexpr uint32_t H264_NAL_SEI = 6;
inline constexpr uint32_t H264_NAL_SPS = 7;
inline constexpr uint32_t H264_NAL_PPS = 8;
inline constexpr uint32_t H264_NAL_END_OF_SEQUENCE = 10;
inline constexpr uint32_t H264_NAL_PREFIX = 14;
inline constexpr uint32_t H264_NAL_SUBSET_SPS = 15;
inline constexpr uint32_t H264_NAL_SLICE_EXTENSION = 20;

// Walks from the decoder's read position: 1 after a slice that begins a new picture, 0 after a slice of
// the picture in progress, and 0 when the data end or an error ends the walk.
uint32_t h264DecProcessNAL(H264Decoder* decoder, uint32_t bufferStart, uint32_t bufferSize);
// The start-code search: 1 on completion (*result holds the engine's answer), 0 after the watchdog.
uint32_t h264DecTriggerCCECmdScSearch(H264Decoder* decoder, uint32_t parameter, uint32_t* result);
// SEI NAL units and their payloads (clause 7.3.2.3, Annex D).
void h264VspParseSei(H264Decoder* decoder, uint32_t nalBytes);
void h264VspParseSeiPayload(H264Decoder* decoder, uint32_t payloadType, uint32_t payloadSize);
// Returns the access unit's unregistered user data to its pool (when the picture did not take it).
void h264DecReleaseUserData(H264Decoder* decoder);
// The MVC NAL unit header extension of a prefix NAL unit (14) or a type-20 slice; base-view values for
// types 1 and 5.
void h264VspParsePrefix(H264Decoder* decoder, uint32_t nalUnitType, uint32_t nalRefIdc);
