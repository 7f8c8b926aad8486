// The probability buffers of a VP8/VP9 session: 3,840-byte buffers the stream engine reads its
// probabilities from and writes a frame's adapted probabilities into. The session keeps VP8's saved
// context and VP9's four frame contexts as counted buffers, resets them on key, intra-only and
// error-resilient frames, starts a stream (or a stream after a flush of everything) from a default
// buffer, and carries the segmentation and loop-filter bytes the engine leaves in a buffer over to the
// buffer the next frame reads.
#pragma once

#include <cstdint>

#include "vpx_decoder.h"
#include "vpx_frame_info.h"

inline constexpr uint32_t VPX_PROB_FILLED_BYTES = 3616;
inline constexpr uint32_t VPX_PROB_WINDOW_SIZE = 0xF00;

// Clears the used part of a buffer and writes the defaults this image holds: VP8's intra mode
// probabilities. The coefficient, motion-vector and (VP9) mode tables are not part of the image yet.
void vpxDec_SetDefaultProbs(bool vp9, uint32_t data);

// Whether the frame needs a default buffer when it is queued: VP9 at stream start on an inter frame, and
// every key, intra-only, error-resilient or reset_frame_context 3 frame; VP8 at stream start.
[[nodiscard]] bool vpxDec_NeedsDefaultProbs(const VpxDecoder* decoder, const VpxFrameInfo* frame,
                                            bool streamStart);
// The probabilities of a frame being queued: its own buffer from the defaults when it starts afresh, its
// default buffer filled; both cleaned to memory.
void QuarnVPxStoreContextInfo(VpxDecoder* decoder, VpxFrameInfo* frame);

// Before the stream engine runs: the VP9 context resets, the stream-start contexts, an empty context
// filled from the frame's default buffer, and the carried bytes written into the buffer the engine reads.
// Returns that buffer's address.
uint32_t vpxDec_WriteProbBuffer(VpxDecoder* decoder, VpxFrameInfo* frame);
// After a run that did not hang: the carried bytes back from the frame's buffer, then VP8's saved context
// (by refresh_entropy_probs) or VP9's frame context (by refresh_frame_context).
void vpxDec_ReadProbBuffer(VpxDecoder* decoder, VpxFrameInfo* frame, bool refreshEntropyProbs);
// Gives up the saved and frame contexts (a flush of everything, a stop, the end of the session).
void vpxDec_ReleaseContexts(VpxDecoder* decoder);
