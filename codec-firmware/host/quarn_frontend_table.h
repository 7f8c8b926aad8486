// The codec front ends that session creation reaches: one entry per front end, each with its creation
// function behind one calling convention. A front end plugs in by filling its entry here; the host
// driver itself never names a front end.
#pragma once

#include <cstdint>

#include "quarn_session.h"

// Creation of a front end's session: fills the binding through QuarnSession_Bind. 1 on success.
using QuarnFrontEndCreate = uint32_t (*)(SessionBinding* binding, uint32_t sessionId, uint32_t slot,
                                         uint32_t codec);

enum class QuarnFrontEnd : uint32_t {
    H264Decoder = 0, // h264Dec_Initialize
    Mpeg2Decoder,    // mpeg2Dec_Initialize
    VpxDecoder,      // vpxDec_Initialize
    HevcDecoder,     // h265Dec_Initialize
    VideoEncoder,    // QuarnVencSessionCreate
    Count,
};

// What session creation does for one codec word of one domain.
struct QuarnFrontEndEntry {
    QuarnFrontEnd frontEnd;
    uint32_t domain; // QUARN_SESSION_DOMAIN_DECODER or QUARN_SESSION_DOMAIN_ENCODER
    uint32_t codec;
    uint8_t codecIndex;     // index into the codec tag table
    const char* createdLog; // level H
    const char* failedLog;  // error level, then the fatal path
};

// The creation functions of the front ends that are part of the image.
uint32_t h264Dec_FrontEndCreate(SessionBinding* binding, uint32_t sessionId, uint32_t slot, uint32_t codec);
uint32_t mpeg2Dec_FrontEndCreate(SessionBinding* binding, uint32_t sessionId, uint32_t slot, uint32_t codec);
uint32_t vpxDec_Initialize(SessionBinding* binding, uint32_t sessionId, uint32_t slot, uint32_t codec);
uint32_t h265Dec_FrontEndCreate(SessionBinding* binding, uint32_t sessionId, uint32_t slot, uint32_t codec);

// The entry for codec in domain, or null when that domain does not support the codec.
[[nodiscard]] const QuarnFrontEndEntry* QuarnFrontEnd_Find(uint32_t domain, uint32_t codec);
// The creation function of a front end, or null while the front end is not part of the image: its codecs
// are then answered as unsupported.
[[nodiscard]] QuarnFrontEndCreate QuarnFrontEnd_GetCreate(QuarnFrontEnd frontEnd);
// Installs a front end's creation (null removes it). The image's front ends are installed at build time;
// this lets a test put a recording front end in their place.
void QuarnFrontEnd_SetCreate(QuarnFrontEnd frontEnd, QuarnFrontEndCreate create);
// Back to the front ends the image is built with.
void QuarnFrontEnd_ResetCreates();
