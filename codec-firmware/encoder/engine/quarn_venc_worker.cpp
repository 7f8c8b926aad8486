// The Worker: the first pipeline component. This file holds its step, its completion of the session's
// transitions once every other component has acknowledged, and its flush-all.
#include <cstring>

#include "dx_quarn_venc_host_driver.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_venc_buffer_msgs.h"
#include "quarn_venc_commands.h"
#include "quarn_venc_components.h"
#include "quarn_venc_session.h"
#include "quarn_venc_step.h"
#include "quarn_venc_worker_feedback.h"
#include "quarn_venc_worker_frame.h"
#include "quarn_venc_worker_restart.h"
#include "vbuffer.h"

namespace {

constexpr const char* kSource = QUARN_VENC_WORKER_SOURCE;

void SignalSession(QuarnVencSession* s) {
    (void)QuarnSignal_Set(s->pSessionSignal);
}

// CompleteFlush calls this before it looks at the session state, so a stop also needs nFlushType
// to hold one of the three known types, although the code itself is sent only for a flush. The 0
// after the assertion merely gives the function a return value.
uint32_t FlushCode(uint8_t flushType) {
    switch (flushType) {
    case QUARN_VENC_FLUSH_INPUT:
        return QUARN_VENC_FLUSH_CODE_INPUT;
    case QUARN_VENC_FLUSH_OUTPUT:
        return QUARN_VENC_FLUSH_CODE_OUTPUT;
    case QUARN_VENC_FLUSH_ALL:
        return QUARN_VENC_FLUSH_CODE_ALL;
    default:
        assert_loop(0, __LINE__, kSource, nullptr);
        return 0;
    }
}

// The end of a flush or stop: every queued frame and held buffer goes back to the host, and the run-time
// settings are applied again from the next frame on.
void CompleteFlush(QuarnVencSession* s) {
    const uint32_t code = FlushCode(s->nFlushType);
    // Every type except an output-only flush empties the whole pipeline, from the reorder stage
    // back to the Worker, then gives back the held YUV and bitstream buffers and starts the
    // components again. An output-only flush touches just the reorder stage and the bitstream
    // buffers.
    if (s->nFlushType != QUARN_VENC_FLUSH_OUTPUT) {
        QuarnVencReorderFlushAll(s);
        if (s->param.pipelineMode == 1) {
            QuarnVencVspapFlushAll(s);
        }
        QuarnVencVppsgFlushAll(s);
        QuarnVencWorkerFlushAll(s);
        (void)QuarnVencFWFlushYUVBufferList(s);
        (void)QuarnVencFWFlushBitstreamBuffers(s);
        QuarnVencStartComponents(s);
    } else {
        QuarnVencReorderFlushAll(s);
        (void)QuarnVencFWFlushBitstreamBuffers(s);
    }
    s->bEosSeen = 1;
    QuarnMutex_Lock(s->dynCfg.hDynCfgMutex);
    // QuarnVencWorkerEncodeFrame tests this mask before it calls workerProcessDynamicCfg, so
    // refilling it is what brings the settings back. VP8 has an initial set of its own.
    QuarnVencDynPending(s) =
        s->param.codec == QUARN_VENC_CODEC_VP8 ? QUARN_VENC_DYN_INITIAL_VP8 : QUARN_VENC_DYN_INITIAL;
    QuarnMutex_Unlock(s->dynCfg.hDynCfgMutex);
    // A stop ends in IDLE without a message. A flush reports its code to the host and then returns
    // to the state it interrupted: FLUSHING_EXECUTING goes back to EXECUTING, otherwise the
    // session ends up PAUSED.
    if (s->eState == QUARN_VENC_STATE_STOPPING) {
        s->eState = QUARN_VENC_STATE_IDLE;
    } else {
        // The first word is the message size in bytes: five 32-bit words make 20. The suspend
        // answer in CompleteTransition has four words and so carries 16.
        const uint32_t done[5] = {20, QUARN_VENC_MSG_FLUSH, s->nSessionId, QUARN_VENC_OK, code};
        QuarnVencSendMsg(s, done);
        s->eState = s->eState == QUARN_VENC_STATE_FLUSHING_EXECUTING ? QUARN_VENC_STATE_EXECUTING
                                                                     : QUARN_VENC_STATE_PAUSED;
    }
    SignalSession(s);
}

// A Worker step taken during a transition comes here instead of coding frames. Until the last
// component has acknowledged, nothing changes, and a later step has to try again.
void CompleteTransition(QuarnVencSession* s) {
    if (QuarnVencAllComponentsAcked(s) == 0) {
        return;
    }
    switch (s->eState) {
    case QUARN_VENC_STATE_ABORTING:
        s->eState = QUARN_VENC_STATE_ABORTED;
        SignalSession(s);
        return;
    case QUARN_VENC_STATE_FLUSHING_PAUSED:
    case QUARN_VENC_STATE_STOPPING:
    case QUARN_VENC_STATE_FLUSHING_EXECUTING:
        if (s->nKind == QUARN_VENC_KIND_HOST_PARSED) {
            dx_venc_SessionFlush(s); // answered through the host-parsed layer
        } else {
            CompleteFlush(s);
        }
        return;
    case QUARN_VENC_STATE_SUSPENDING: {
        const uint32_t done[4] = {16, QUARN_VENC_MSG_SUSPEND, s->nSessionId, QUARN_VENC_OK};
        QuarnVencSendMsg(s, done);
        s->eState = QUARN_VENC_STATE_PAUSED;
        SignalSession(s);
        return;
    }
    default:
        return;
    }
}

// Tells the host that an input buffer is free, with status 0, for a frame that was not coded. The
// caller must then clear its own record of the address, or a second flush would return the same
// buffer twice.
void ReturnInput(QuarnVencSession* s, uint32_t offset, uint32_t filledLen, uint32_t tag, uint32_t address,
                 uint32_t extradata) {
    const VencEbdMessage ebd = QuarnVencMakeEbd(s->nSessionId, 0, offset, filledLen, tag, address, extradata);
    QuarnVencSendMsg(s, ebd.words);
    QuarnDiag_Printf(QUARN_DBG_PERF,
                     "QuarnVencWorkerFlushAll OX Session %x, EBD msg  Addr %x. size %d  flag: %x \n",
                     static_cast<unsigned>(s->nSessionId), static_cast<unsigned>(address),
                     static_cast<int>(filledLen), 0u);
}

// Sub-state 4: the stream has ended; every feedback still queued belongs to it. The Worker starts a new
// sequence and looks at once for frames queued behind the end of stream.
void DrainAndRestart(QuarnVencSession* s) {
    VencWorkerContext* w = s->pWorker;
    if (s->pVspap != nullptr) {
        while (QuarnVencRingPopClear(&s->pVspap->vsp2Worker) != nullptr) {
        }
    }
    while (QuarnVencRingPopClear(&s->pVppsg->vpp2Worker) != nullptr) {
    }
    QuarnVencWorkerRestart(s);
    // RunWorkLoop ends the step after a drain, so the Worker sets its own signal to be run again;
    // otherwise frames already waiting would depend on some other wake-up.
    if (w->ownSignal != nullptr) {
        (void)QuarnSignal_Set(w->ownSignal);
    }
}

// The Worker's sub-state machine: each routine returns 0 to go round again, nonzero to end the step.
void RunWorkLoop(QuarnVencSession* s) {
    VencWorkerContext* w = s->pWorker;
    // From the VPP feedback state only the split routine leads on to VSP_FEEDBACK, whose handler
    // reads pVspap without a null test; hence the pointer is checked together with the mode.
    const bool split = s->param.pipelineMode == 1 && s->pVspap != nullptr;
    // While the pipeline fills in the non-split mode, one step runs VPP_FEEDBACK, ENCODE and
    // ACQUIRE. encWorkerAcquireBuffers returns 1 on every path, so a step commits at most one
    // task, and the Worker's own signal brings on the next.
    for (;;) {
        uint32_t done = 1;
        switch (w->subState) {
        case QUARN_VENC_WORKER_VPP_FEEDBACK:
            done = split ? QuarnVencWorkerTakeVppFeedbackSplit(s) : QuarnVencWorkerTakeVppFeedback(s);
            break;
        case QUARN_VENC_WORKER_VSP_FEEDBACK:
            done = QuarnVencWorkerTakeVspFeedback(s);
            break;
        case QUARN_VENC_WORKER_ENCODE:
            done = QuarnVencWorkerEncodeFrame(s);
            break;
        case QUARN_VENC_WORKER_ACQUIRE:
            done = encWorkerAcquireBuffers(s);
            break;
        case QUARN_VENC_WORKER_DRAIN:
            DrainAndRestart(s);
            return;
        default:
            return;
        }
        if (done != 0) {
            return;
        }
    }
}

} // namespace

void QuarnVencWorkerTask(void* object) {
    QuarnVencSession* s = QuarnVencStepBegin(object, kSource);
    if (s->pWorker == nullptr) {
        return;
    }
    // Cleared before any work: the sub-states set this same signal to ask for another step, and
    // clearing it afterwards would lose that request.
    QuarnVencStepClear(s->pWorker->ownSignal);
    if (QuarnVencInTransition(s)) {
        CompleteTransition(s);
        return;
    }
    // The feedback routines read the VPPSG's queue directly, so frames are worked on only when
    // that component exists.
    if (s->eState == QUARN_VENC_STATE_EXECUTING && s->pVppsg != nullptr) {
        RunWorkLoop(s);
    }
}

void QuarnVencWorkerFlushAll(QuarnVencSession* s) {
    VencWorkerContext* w = s->pWorker;
    if (w == nullptr) {
        return;
    }
    VencInputFrame* current = w->inputDesc;
    // A zero address means that the buffer has already passed to a queued task:
    // encWorkerAcquireBuffers clears it on commit. The loop below returns that one, so no buffer
    // goes back twice.
    if (current != nullptr && current->inputAddr != 0) {
        ReturnInput(s, current->offset, current->nFilledLen, current->inputTag, current->inputAddr,
                    current->extradataAddr);
        current->inputAddr = 0;
    }
    while (auto* task = static_cast<VencFrameTask*>(QuarnVencRingPop(&w->worker2Vpp))) {
        // Only tasks not yet started have their input returned and their output buffer released
        // here; a started one is just removed and cleared.
        if (task->started == 0) {
            ReturnInput(s, task->head.inputOffset, task->head.inputFilledLen, task->head.inputTag,
                        task->head.sourceBase, task->inExtradataAddr);
            if (task->bitstreamAddr != 0 && s->hOutputPool != nullptr) {
                (void)VBUF_ReleaseByPtr(s->hOutputPool, task->bitstreamAddr);
            }
        }
        std::memset(task, 0, sizeof(*task));
    }
}
