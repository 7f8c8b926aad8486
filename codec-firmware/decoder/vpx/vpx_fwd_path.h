// The forward path of a VP8/VP9 session: takes each input from the input queue, fills a frame record for
// it (one per sub-frame of a superframe), has the header engine read its header, tunnels a sequence
// change to the reverse path as a marker record and waits for the host's buffers, and queues the record
// to the stream-engine step.
#pragma once

#include "vpx_decoder.h"
#include "vpx_seq_decision.h"

// Runs the forward states until one leaves the step.
void vpxDec_RunForwardPath(VpxDecoder* decoder);
// The forward path's record and input during a flush of everything or a stop: the record back to its pool
// and the input (when still held) back to the host.
void vpxDec_ForwardPathDrop(VpxDecoder* decoder);
// What the sequence decision weighs for a new frame of width x height against the session's buffers.
[[nodiscard]] VpxSeqFacts vpxDec_SessionSeqFacts(const VpxDecoder* decoder, uint32_t width, uint32_t height,
                                                 bool keyFrame);
