// Scaling lists of an H.264 SPS or PPS through the header engine: the engine parses the lists into a
// 512-byte buffer of the session's scaling-matrix pool (16 bytes per 4x4 list, then 64 per 8x8 list, in
// zig-zag order), and the parser completes the absent and default lists (Tables 7-2 to 7-4 of H.264).
#pragma once

#include <cstdint>

#include "vbuffer.h"

struct H264Decoder;

inline constexpr uint32_t H264_SCALING_COMMAND = 0x1D000000;

// The default lists of Tables 7-3 and 7-4, in zig-zag scan order.
extern const uint8_t kH264Default4x4Intra[16];
extern const uint8_t kH264Default4x4Inter[16];
extern const uint8_t kH264Default8x8Intra[64];
extern const uint8_t kH264Default8x8Inter[64];

struct H264ScalingRequest {
    bool fromSps;          // the SPS's lists, or a PPS's
    uint32_t lists;        // 6, 8 or 12
    uint32_t eightByEight; // e of the command
    uint32_t chromaFormatIdc;
    uint32_t spsAddress; // a PPS: the SPS's buffer for fall-back rule B (0: rule A)
};

// Parses the lists into the record's buffer (taken or reused from the pool). True on success; otherwise
// the decoder's error code says why (15 watchdog, 255 reader, 62 engine failure or no free buffer).
bool h264ParseScalingLists(H264Decoder* decoder, const H264ScalingRequest& request, VbufHandle** buffer,
                           uint32_t* address);
// A scaling-list buffer for a parameter-set record (H.264 and H.265): its own when nobody else holds it,
// else a new one of the pool. False when the pool has none free: nothing waits for one to come back.
bool h26xTakeScalingBuffer(VbufPool* pool, VbufHandle** buffer, uint32_t* address);
// Gives the record's buffer back.
void h264ReleaseScalingBuffer(VbufHandle** buffer, uint32_t* address);
