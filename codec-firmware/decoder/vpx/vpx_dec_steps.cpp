// The pipeline steps of a VP8/VP9 session. Frames are not taken from the input queue yet: inputs wait
// there, and the forward path serves the state transitions on its own, giving every queued input back and,
// where the transition asks, every output buffer.
#include "vpx_dec_steps.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_msg.h"
#include "quarn_thread.h"
#include "vpx_decoder.h"

namespace {

constexpr const char* kSource = "vpx_dec_steps";
// Codec tag indexes of the thread information.
constexpr uint32_t kVp8Index = 5;
constexpr uint32_t kVp9Index = 6;

VpxDecoder* Decoder(void* object) {
    QUARN_ASSERT(object != nullptr, kSource);
    return static_cast<VpxDecoder*>(object);
}

void ReturnQueuedInputs(VpxDecoder* d) {
    QuarnVideoDecoder* base = d->base;
    VDecEmptyBufferCmd command{};
    while (base->inputQueue != nullptr && vsys_queue_Pop(base->inputQueue, &command) != 0) {
        VDecInputDoneMsg message;
        vDec_BuildInputDone(&message, base->sessionId, 0, &command, true);
        QuarnHostDriver_SendSessionMsg(base->hostDriver, reinterpret_cast<const uint32_t*>(&message));
    }
}

void ReturnOutputs(VpxDecoder* d) {
    vDec_FlushOutput(d->base, 0);
    if (d->base->output2Pool != nullptr) {
        vDec_FlushOutput(d->base, 1);
    }
}

// After the transition's reply, which the command waiting behind the transition must not overtake.
void Complete(VpxDecoder* d, uint8_t state) {
    d->transitionToken = 0;
    vDec_SetState(d->base, state);
    (void)QuarnSignal_Set(d->base->transitionDone);
}

void Transition(VpxDecoder* d) {
    QuarnVideoDecoder* base = d->base;
    switch (base->state) {
    case kVDecFlushPendingPaused:
    case kVDecFlushPendingExecute: {
        uint32_t type = 0;
        switch (base->subState) {
        case 1:
            ReturnQueuedInputs(d);
            type = 0x1000001;
            break;
        case 2:
            ReturnOutputs(d);
            type = 0x1000002;
            break;
        case 4:
            ReturnQueuedInputs(d);
            ReturnOutputs(d);
            type = 0x1000004;
            break;
        default:
            QuarnDiag_Printf(QUARN_DBG_FATAL, "%s(%d): vpxDecoder: Flush type is not supported!", __func__,
                             __LINE__);
            QUARN_ASSERT(false, kSource);
            break;
        }
        const VDecFlushDoneMsg message = {sizeof(VDecFlushDoneMsg), HFI_MSG_SESSION_FLUSH_DONE,
                                          base->sessionId, 0, type};
        QuarnHostDriver_SendSessionMsg(base->hostDriver, reinterpret_cast<const uint32_t*>(&message));
        Complete(d, base->state == kVDecFlushPendingPaused ? kVDecPaused : kVDecExecute);
        break;
    }
    case kVDecStopPending:
        ReturnQueuedInputs(d);
        ReturnOutputs(d);
        vDec_SendReply(base, HFI_MSG_SESSION_STOP_DONE, 0);
        Complete(d, kVDecIdle);
        break;
    case kVDecSuspendPending:
        vDec_SendReply(base, HFI_MSG_SESSION_SUSPEND_DONE, 0);
        Complete(d, kVDecPaused);
        break;
    case kVDecAbortPending:
        ReturnQueuedInputs(d);
        Complete(d, kVDecAborted);
        break;
    default:
        break;
    }
}

void ForwardPath(void* object) {
    VpxDecoder* d = Decoder(object);
    QuarnVideoDecoder* base = d->base;
    QuarnThread_SetInfo(vpxDec_IsVp9(d) ? kVp9Index : kVp8Index, base->sessionId, base->taskSlot);
    (void)QuarnSignal_Clear(base->forwardSignal);
    if (base->state >= kVDecAbortPending) {
        Transition(d);
    }
}

// The later steps have no frames to work on yet; each only takes its wake-up, which would otherwise run it
// again at once.
void ReversePath(void* object) {
    (void)QuarnSignal_Clear(Decoder(object)->base->reverseSignal);
}
void PixelDriver(void* object) {
    (void)QuarnSignal_Clear(Decoder(object)->base->pixelSignal);
}
void StreamDriver(void* object) {
    (void)QuarnSignal_Clear(Decoder(object)->base->streamSignal);
}

} // namespace

const DecTaskFns kVpxSteps = {ForwardPath, ReversePath, PixelDriver, StreamDriver};
