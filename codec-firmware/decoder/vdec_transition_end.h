// What a codec's forward path does with the generic session at the end of a transition (flush, stop,
// suspend, abort): it gives back what the session holds, answers the flush and completes the transition.
#pragma once

#include <cstdint>

#include "video_decoder.h"

// Every input still queued goes back to the host, unread (input done with status 0).
void vDec_ReturnQueuedInputs(QuarnVideoDecoder* session);
// Every output buffer held goes back to the host, of the second output too when it has a pool.
void vDec_ReturnOutputs(QuarnVideoDecoder* session);
// The flush-done reply of a flush of the given type.
void vDec_SendFlushDone(QuarnVideoDecoder* session, uint32_t status, uint32_t flushType);
// The new state, then the completion that wakes the command waiting behind the transition. Called after
// the transition's reply, which the waiting command's own reply must not overtake.
void vDec_CompleteTransition(QuarnVideoDecoder* session, uint8_t state);
