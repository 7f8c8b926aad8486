// The five pipeline steps of an H.264 session as far as the session commands carry them: each step
// clears its signal, looks at the session state and acknowledges the command in progress; the forward
// path does the command's work once every other step has acknowledged.
#include "h26x_dec_framework.h"
#include "h264_dec_session.h"
#include "h264_parse_mode.h"
#include "quarn_debuglog.h"
#include "quarn_msg.h"

namespace {

H264DecSession* Session(void* object) {
    return static_cast<H264DecSession*>(object);
}

void ClearOwnSignal(H264DecSession* s, H26xStep step) {
    (void)QuarnSignal_Clear(&s->control.signals[step]);
}

void SendInputDone(H264DecSession* s, const VDecEmptyBufferCmd* input) {
    auto* message = reinterpret_cast<VDecInputDoneMsg*>(s->pipeline.messageBuffer);
    vDec_BuildInputDone(message, s->common.sessionId, 0, input, true);
    QuarnHostDriver_SendSessionMsg(s->control.hostDriver, s->pipeline.messageBuffer);
}

// Every output-buffer record of a queue goes back to the host without a picture.
void ReturnOutputQueue(H264DecSession* s, TaskQ* queue, uint32_t stream) {
    H26xOutputRecord record{};
    while (vDec_GetPhyYuvBuf(&s->pipeline, queue, &record) != 0) {
        auto* message = reinterpret_cast<VDecOutputDoneMsg*>(s->pipeline.messageBuffer);
        vDec_BuildOutputReturn(message, s->common.sessionId, stream, record.allocLength, record.outputTag,
                               record.buffer, record.extradata);
        QuarnHostDriver_SendSessionMsg(s->control.hostDriver, s->pipeline.messageBuffer);
    }
}

void ReturnOutputQueues(H264DecSession* s) {
    ReturnOutputQueue(s, s->pipeline.yuvQueue, 0);
    if (s->common.outputMode != 1 && s->common.outputMode != 5) {
        ReturnOutputQueue(s, s->pipeline.yuv2Queue, 1);
    }
}

void RewindRing(ChunkRingBuf* ring) {
    if (ring != nullptr && ring->start != 0) {
        ChunkRingBufRewind(ring);
    }
}

void FlushAll(H264DecSession* s) {
    H26xDecPipeline& p = s->pipeline;
    H26xDecControl& c = s->control;
    QuarnDiag_Printf(QUARN_DBG_HIGH, "Start flushing all ...\n ");
    RewindRing(p.binHeader);
    RewindRing(p.binResidue);
    RewindRing(p.vspRing);
    RewindRing(p.vppRing);
    TaskQResetCursors(p.backwardQueue[0]);
    TaskQResetCursors(p.backwardQueue[1]);
    VBUF_ResetPoolUnlocked(p.hwPicPool);
    uint32_t picture = 0;
    while (TaskQGetVppLead(p.driverQueue, &picture) != 0) {
    }
    TaskQResetCursors(p.driverQueue);
    VDecEmptyBufferCmd input{};
    while (TaskQPeek(p.inputQueue, &input) != 0) {
        SendInputDone(s, &input);
        TaskQAdvance(p.inputQueue);
    }
    TaskQResetCursors(p.inputQueue);
    ReturnOutputQueues(s);
    h264DpbInit(s->core.dpb);
    c.picNext = 0;
    c.picLastYuv = 0xFFFFFFFFu;
    c.picLastDone = 0xFFFFFFFFu;
    s->core.pictureInProgress = 0;
    s->core.params.newSequencePending = 0;
    c.forwardState = 0;
    c.backwardState = 0;
    c.streamState = 0;
    c.pixelState[0] = 0;
    c.pixelState[1] = 0;
}

void Destroying(H264DecSession* s) {
    QuarnDiag_Printf(QUARN_DBG_HIGH, "Start destroying ...\n ");
    vDec_UnregisterStep(&s->control, kStepForward);
    QuarnRRTask_RemoveFromGroup(s->common.slot, s->common.priorityGroup);
    VBUF_DestroyPool(&s->pipeline.colocPool);
}

void Engine(void* object, H26xStep step) {
    H264DecSession* s = Session(object);
    ClearOwnSignal(s, step);
    if (!vDec_StepCheckState(&s->control, step)) {
        return;
    }
    // Picture work of the engines and the backward path comes with their drivers.
}

} // namespace

void h264Dec_ForwardPath(void* object) {
    H264DecSession* s = Session(object);
    H26xDecControl& c = s->control;
    ClearOwnSignal(s, kStepForward);
    if (vDec_ForwardCheckState(&c) != H26xForwardAction::Command) {
        return;
    }
    switch (c.state) {
    case H26X_STATE_FLUSH_DRAIN:
    case H26X_STATE_FLUSH_OUTPUT:
        QuarnDiag_Printf(QUARN_DBG_HIGH, "Start output flushing ...\n ");
        ReturnOutputQueues(s);
        h264DpbInit(s->core.dpb);
        break;
    case H26X_STATE_FLUSH_ALL:
        FlushAll(s);
        break;
    case H26X_STATE_PAUSED:
        QuarnDiag_Printf(QUARN_DBG_HIGH, "Start suspending ...\n ");
        break;
    default: // destroying, aborting
        Destroying(s);
        break;
    }
    vDec_ForwardAcknowledge(&c);
}

void h264Dec_BackwardPath(void* object) {
    Engine(object, kStepBackward);
}

void h264Dec_VppDriverCore0(void* object) {
    Engine(object, kStepPixel0);
}

void h264Dec_VppDriverCore1(void* object) {
    Engine(object, kStepPixel1);
}

void h264Dec_VspDriver(void* object) {
    Engine(object, kStepStream);
}
