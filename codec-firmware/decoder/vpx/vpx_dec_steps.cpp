// The four pipeline steps of a VP8/VP9 session and how a transition (flush, stop, suspend, abort) travels
// through them: the forward path starts it by the transition token, the stream-engine, pixel-engine and
// reverse steps each do their part and advance the token, and the forward path finishes it when the token
// comes back.
#include "vpx_dec_steps.h"

#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_msg.h"
#include "quarn_thread.h"
#include "vdec_transition_end.h"
#include "vpx_decoder.h"
#include "vpx_engine_steps.h"
#include "vpx_fwd_path.h"
#include "vpx_prob_buffers.h"
#include "vpx_reverse_path.h"
#include "vpx_vp9_slots.h"

namespace {

constexpr const char* kSource = "vpx_dec_steps";
// Codec tag indexes of the thread information.
constexpr uint32_t kVp8Index = 5;
constexpr uint32_t kVp9Index = 6;
// The tokens at which each transition starts and ends.
constexpr uint8_t kFlushStart = 1;
constexpr uint8_t kFlushEnd = 4;
constexpr uint8_t kSuspendStart = 5;
constexpr uint8_t kSuspendEnd = 8;
constexpr uint8_t kAbortStart = 9;
constexpr uint8_t kAbortEnd = 12;

VpxDecoder* Decoder(void* object) {
    QUARN_ASSERT(object != nullptr, kSource);
    return static_cast<VpxDecoder*>(object);
}

void Enter(VpxDecoder* d, SignalRef* signal) {
    QuarnThread_SetInfo(vpxDec_IsVp9(d) ? kVp9Index : kVp8Index, d->base->sessionId, d->base->taskSlot);
    (void)QuarnSignal_Clear(signal);
}

bool Flushing(const QuarnVideoDecoder* base) {
    return base->state == kVDecFlushPendingPaused || base->state == kVDecFlushPendingExecute ||
           base->state == kVDecStopPending;
}

// Whether the transition drops the frames in flight: a stop, or a flush of the inputs or of everything.
bool DropsFrames(const QuarnVideoDecoder* base) {
    return base->state == kVDecStopPending || (Flushing(base) && base->subState != 2);
}

// Advances the token from `from` to `from + 1` and wakes the next step; false when the token is elsewhere.
bool Pass(VpxDecoder* d, uint8_t from, VDecStep next) {
    if (d->transitionToken != from) {
        return false;
    }
    d->transitionToken = static_cast<uint8_t>(from + 1);
    vDec_Wake(d->base, next);
    return true;
}

// Everything the session held goes back: queued inputs, the frame being filled, references, outputs.
void DropEverything(VpxDecoder* d) {
    QuarnDiag_Printf(QUARN_DBG_HIGH, "vpxDec: FLUSH_ALL\n");
    QuarnDiag_Printf(QUARN_DBG_LOW, "vpxDec: Sending EBD in FWd path flush\n");
    vDec_ReturnQueuedInputs(d->base);
    vpxDec_ForwardPathDrop(d);
    vpxDec_ReleaseAllReferences(d);
    vpxDec_ReleaseContexts(d);
    vDec_ReturnOutputs(d->base);
    vpxDec_ResetSubFrames(&d->subFrames);
    QuarnDiag_Printf(QUARN_DBG_HIGH, "vpxDec:FLUSH_ALL_DONE\n");
    // Every input taken came back, and every record with it.
    QUARN_ASSERT(d->inputsTaken == d->inputsDone, kSource);
    QUARN_ASSERT(VBUF_GetNumBufferFree(d->frameInfoPool) == d->frameInfoPool->capacity, kSource);
    d->base->streamStart = 1;
}

// A VP9 sequence change that keeps the references (states 2 and 4) keeps them through a flush of the
// output too.
bool PreservesReferences(const VpxDecoder* d) {
    const uint8_t state = d->base->seqChangeState;
    return vpxDec_IsVp9(d) && (state == 2 || state == 4);
}

// After the transition's reply, which the command waiting behind the transition must not overtake.
void Complete(VpxDecoder* d, uint8_t state) {
    d->transitionToken = 0;
    vDec_CompleteTransition(d->base, state);
}

void FinishFlush(VpxDecoder* d) {
    QuarnVideoDecoder* base = d->base;
    QuarnDiag_Printf(QUARN_DBG_HIGH, "vpxDec: RP was FLUSHED\n");
    uint32_t type = 0;
    switch (base->subState) {
    case 1:
    case 4:
        DropEverything(d);
        type = base->subState == 1 ? 0x1000001 : 0x1000004;
        break;
    case 2:
        if (PreservesReferences(d)) {
            vpxDec_ForgetReferenceOutputs(d);
        } else {
            vpxDec_ReleaseAllReferences(d);
        }
        vDec_ReturnOutputs(d->base);
        type = 0x1000002;
        break;
    default:
        QuarnDiag_Printf(QUARN_DBG_FATAL, "%s(%d): vpxDecoder: Flush type is not supported!", __func__,
                         __LINE__);
        QUARN_ASSERT(false, kSource);
        break;
    }
    QuarnDiag_Printf(QUARN_DBG_HIGH, "VPxDec: Send Flush Done\n");
    vDec_SendFlushDone(base, 0, type);
    d->frameCounter = 0;
    if (base->state == kVDecFlushPendingExecute) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "vpxDec: EXECUTE_FLUSH -> EXECUTE\n");
    }
    Complete(d, base->state == kVDecFlushPendingPaused ? kVDecPaused : kVDecExecute);
}

void HandleTransition(VpxDecoder* d) {
    QuarnVideoDecoder* base = d->base;
    switch (base->state) {
    case kVDecFlushPendingPaused:
    case kVDecFlushPendingExecute:
    case kVDecStopPending:
        if (d->transitionToken == 0) {
            QuarnDiag_Printf(QUARN_DBG_HIGH, base->state == kVDecStopPending ? "vpxDec: FW STOP Flush Init\n"
                                                                             : "vpxDec: FW Flush Init\n");
            d->transitionToken = kFlushStart;
            vDec_Wake(base, kVDecStepStream);
        } else if (d->transitionToken == kFlushEnd) {
            if (base->state != kVDecStopPending) {
                FinishFlush(d);
                break;
            }
            DropEverything(d);
            d->frameCounter = 0;
            vDec_SendReply(base, HFI_MSG_SESSION_STOP_DONE, 0);
            Complete(d, kVDecIdle);
        }
        break;
    case kVDecSuspendPending:
        if (d->transitionToken == 0) {
            d->transitionToken = kSuspendStart;
            vDec_Wake(base, kVDecStepStream);
        } else if (d->transitionToken == kSuspendEnd) {
            vDec_SendReply(base, HFI_MSG_SESSION_SUSPEND_DONE, 0);
            Complete(d, kVDecPaused);
        }
        break;
    case kVDecAbortPending:
        if (d->transitionToken == 0) {
            d->transitionToken = kAbortStart;
            vDec_Wake(base, kVDecStepStream);
        } else if (d->transitionToken == kAbortEnd) {
            vDec_ReturnQueuedInputs(d->base);
            (void)QuarnSignal_Clear(base->forwardSignal);
            Complete(d, kVDecAborted);
        }
        break;
    default:
        if (base->state < kVDecExecute) {
            QuarnDiag_Printf(QUARN_DBG_LOW, "vpxDecoder: State = PAUSED/IDLE/LOADED/ERROR\n");
        }
        break;
    }
}

void ForwardPath(void* object) {
    VpxDecoder* d = Decoder(object);
    QuarnVideoDecoder* base = d->base;
    Enter(d, base->forwardSignal);
    HandleTransition(d);
    if (base->state != kVDecExecute || d->transitionToken != 0) {
        return;
    }
    if (base->seqChangeState != 0 && d->fwdState == 0) {
        return;
    }
    vpxDec_RunForwardPath(d);
}

void StreamDriver(void* object) {
    VpxDecoder* d = Decoder(object);
    QuarnVideoDecoder* base = d->base;
    Enter(d, base->streamSignal);
    if (base->state < kVDecExecute) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "vpxDec:SDE SessionState = %d \n", static_cast<int>(base->state));
        return;
    }
    if (d->transitionToken == kFlushStart && DropsFrames(base)) {
        vpxDec_StreamFlush(d);
    }
    if (Pass(d, kFlushStart, kVDecStepPixel) || Pass(d, kSuspendStart, kVDecStepPixel) ||
        Pass(d, kAbortStart, kVDecStepPixel)) {
        return;
    }
    if (base->state == kVDecExecute) {
        vpxDec_RunStreamDriver(d);
    }
}

void PixelDriver(void* object) {
    VpxDecoder* d = Decoder(object);
    QuarnVideoDecoder* base = d->base;
    Enter(d, base->pixelSignal);
    if (base->state < kVDecExecute) {
        return;
    }
    if (d->transitionToken == kFlushStart + 1 && DropsFrames(base)) {
        vpxDec_PixelFlush(d);
    }
    if (Pass(d, kFlushStart + 1, kVDecStepReverse) || Pass(d, kSuspendStart + 1, kVDecStepReverse) ||
        Pass(d, kAbortStart + 1, kVDecStepReverse)) {
        return;
    }
    if (base->state == kVDecExecute) {
        vpxDec_RunPixelDriver(d);
    }
}

void ReversePath(void* object) {
    VpxDecoder* d = Decoder(object);
    QuarnVideoDecoder* base = d->base;
    Enter(d, base->reverseSignal);
    if (base->state < kVDecExecute) {
        return;
    }
    if (Pass(d, kSuspendStart + 2, kVDecStepForward) || Pass(d, kAbortStart + 2, kVDecStepForward)) {
        return;
    }
    vpxDec_RunReversePath(d);
    if (d->transitionToken == kFlushStart + 2) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "vpxDecoder: RP_FLUSHED\n");
        (void)Pass(d, kFlushStart + 2, kVDecStepForward);
    }
}

} // namespace

const DecTaskFns kVpxSteps = {ForwardPath, ReversePath, PixelDriver, StreamDriver};
