// The generic session's part in the end of a transition: the returns, the flush-done reply, the completion.
#include "vdec_transition_end.h"

#include "quarn_hfi_packet.h"
#include "quarn_msg.h"
#include "quarn_signal.h"
#include "vdec_messages.h"

// Stops when the pop returns 0, so an empty queue sends nothing, and so does a session whose queue
// was not yet made or is already destroyed.
void vDec_ReturnQueuedInputs(QuarnVideoDecoder* session) {
    VDecEmptyBufferCmd command{};
    while (session->inputQueue != nullptr && vsys_queue_Pop(session->inputQueue, &command) != 0) {
        VDecInputDoneMsg message;
        vDec_BuildInputDone(&message, session->sessionId, 0, &command, true);
        QuarnHostDriver_SendSessionMsg(session->hostDriver, reinterpret_cast<const uint32_t*>(&message));
    }
}

void vDec_ReturnOutputs(QuarnVideoDecoder* session) {
    // Index 0 is the first output and is flushed without a condition; index 1 is touched only if
    // its pool exists.
    vDec_FlushOutput(session, 0);
    if (session->output2Pool != nullptr) {
        vDec_FlushOutput(session, 1);
    }
}

void vDec_SendFlushDone(QuarnVideoDecoder* session, uint32_t status, uint32_t flushType) {
    const VDecFlushDoneMsg message = {sizeof(VDecFlushDoneMsg), HFI_MSG_SESSION_FLUSH_DONE,
                                      session->sessionId, status, flushType};
    QuarnHostDriver_SendSessionMsg(session->hostDriver, reinterpret_cast<const uint32_t*>(&message));
}

void vDec_CompleteTransition(QuarnVideoDecoder* session, uint8_t state) {
    // The state must be stored before the signal is set, because a command waiting in
    // QuarnDec_WaitHwDone reads session->state as soon as it wakes.
    vDec_SetState(session, state);
    (void)QuarnSignal_Set(session->transitionDone);
}
