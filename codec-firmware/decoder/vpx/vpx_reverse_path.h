// The reverse path of a VP8/VP9 session: takes finished records from the reorder queue, gives up the
// references they replaced, returns pictures with output-done messages and sends the sequence-changed
// event of a marker record.
#pragma once

#include "vpx_decoder.h"
#include "vpx_frame_info.h"

void vpxDec_RunReversePath(VpxDecoder* decoder);
// The output-done message of a record that holds an output buffer (or an end of stream without one).
void vpxDec_deliverOutput(VpxDecoder* decoder, VpxFrameInfo* frame);
// Gives up every reference the session holds (a flush of everything, a stop).
void vpxDec_ReleaseAllReferences(VpxDecoder* decoder);
