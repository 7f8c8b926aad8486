// The stream-engine (BSE) and pixel-engine (VPP) steps of a VP8/VP9 session. In two-stage mode the stream
// engine runs each frame on its own before the pixel engine; in direct mode the stream-engine step only
// forwards records and the pixel engine runs with the stream engine attached.
#pragma once

#include "vpx_decoder.h"

void vpxDec_RunStreamDriver(VpxDecoder* decoder);
void vpxDec_RunPixelDriver(VpxDecoder* decoder);
// Transition work of the two steps: the stream-engine step tunnels every queued record to the pixel-engine
// queue, giving inputs back; the pixel-engine step sends every queued record on to the reorder queue
// without decoding it.
void vpxDec_StreamFlush(VpxDecoder* decoder);
void vpxDec_PixelFlush(VpxDecoder* decoder);
