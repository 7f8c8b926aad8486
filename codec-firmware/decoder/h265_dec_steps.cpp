// The five pipeline steps of an H.265 session: each step clears its signal, looks at the session state and
// acknowledges the command in progress (the forward path does the command's work once every other step
// has acknowledged); otherwise the forward path turns the input into picture tasks on the driver queue.
#include "h265_dec_session.h"
#include "h26x_dec_framework.h"
#include "h26x_dec_parts.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_msg.h"
#include "quarn_rrtask.h"
#include "vbuffer.h"

namespace {

constexpr const char* kSource = "zrm_h265_steps";

H265DecSession* Session(void* object) {
    return static_cast<H265DecSession*>(object);
}

uint32_t DpbSize(const H265DecSession* s) {
    const H265Sps* sps = s->core.params.activeSps;
    return sps != nullptr ? sps->max_dec_pic_buffering[H265_SUB_LAYER_MAXIMUM] : 0;
}

void FlushAll(H265DecSession* s) {
    QuarnDiag_Printf(QUARN_DBG_HIGH, "Start flushing all ...\n ");
    const uint32_t state = s->control.forwardState;
    vDec_FlushPipeline(&s->control, &s->common, &s->pipeline);
    s->control.forwardState = state;
    h265DpbInit(s->dpb, DpbSize(s));
    h265DecInitParseState(&s->core);
    h265DecForwardReset(s);
    s->core.sequenceChanged = 0;
}

void Destroying(H265DecSession* s) {
    QuarnDiag_Printf(QUARN_DBG_HIGH, "Start destroying ...\n ");
    vDec_UnregisterStep(&s->control, kStepForward);
    QuarnRRTask_RemoveFromGroup(s->common.slot, s->common.priorityGroup);
    VBUF_DestroyPool(&s->pipeline.colocPool);
}

bool StepRuns(H265DecSession* s, H26xStep step) {
    (void)QuarnSignal_Clear(&s->control.signals[step]);
    return vDec_StepCheckState(&s->control, step);
}

void SignalPixel(H265DecSession* s) {
    H26xDecControl& c = s->control;
    if (s->common.activeCores == H26X_BOTH_CORES) {
        (void)QuarnSignal_Set(&c.signals[kStepPixel0]);
        (void)QuarnSignal_Set(&c.signals[kStepPixel1]);
    } else {
        (void)QuarnSignal_Set(&c.signals[s->common.activeCores == 1 ? kStepPixel1 : kStepPixel0]);
    }
}

// The stream engine's stage. Tasks that program no engine (skipped pictures, the end-of-stream and
// sequence-change tasks) pass; a picture task stops the stage, whose engine run is not built yet.
void StreamStage(H265DecSession* s) {
    TaskQ* queue = s->pipeline.driverQueue;
    uint32_t record = 0;
    while (TaskQPeekVsp(queue, &record) != 0) {
        if (h265DecTaskAt(record)->skip == 0) {
            return;
        }
        TaskQAdvanceVsp(queue);
        SignalPixel(s);
    }
    QuarnDiag_Printf(QUARN_DBG_LOW, "\t\t\tHW VSP task queue is empty.\n");
}

void PixelStage(H265DecSession* s, uint32_t k) {
    H26xDecControl& c = s->control;
    TaskQ* queue = s->pipeline.driverQueue;
    if (s->common.activeCores != H26X_BOTH_CORES) {
        TaskQVppShare(queue, k);
    }
    for (;;) {
        TaskQVppCatchUp(queue, k);
        uint32_t record = 0;
        if (TaskQVppIsEmpty(queue) || TaskQPeekVpp(queue, &record, k) == 0) {
            QuarnDiag_Printf(QUARN_DBG_LOW, "\t\t\tHW VPP %d task queue is empty.\n", static_cast<int>(k));
            return;
        }
        H265PicTask* task = h265DecTaskAt(record);
        if (task->progress != 0) {
            QuarnDiag_Printf(QUARN_DBG_PERF, "Core %d: Job taken, continue to next one\n",
                             static_cast<int>(k));
            TaskQAdvanceVpp(queue, k);
            continue;
        }
        if (task->skip == 0) {
            return;
        }
        task->progress = 2;
        QuarnDiag_Printf(QUARN_DBG_HIGH, "\t\t\tHW driver %d discard frame %d\n", static_cast<int>(k),
                         static_cast<int>(task->number));
        if (task->inputPending != 0) {
            auto* message = reinterpret_cast<VDecInputDoneMsg*>(s->pipeline.messageBuffer);
            vDec_BuildInputDone(message, s->common.sessionId, task->ebdCode, &task->input, true);
            QuarnHostDriver_SendSessionMsg(c.hostDriver, s->pipeline.messageBuffer);
            task->inputPending = 0;
        }
        if (TaskQPut(s->pipeline.backwardQueue[k], &record) == 0) {
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): \t\t\tReorder TaskQ is full \n", __func__, __LINE__);
            QUARN_ASSERT(false, kSource);
        }
        TaskQAdvanceVpp(queue, k);
        (void)QuarnSignal_Set(&c.signals[kStepBackward]);
    }
}

// Tasks come back in sending order, from whichever pixel core decoded them.
void BackwardStage(H265DecSession* s) {
    H26xDecControl& c = s->control;
    H26xDecPipeline& p = s->pipeline;
    for (;;) {
        uint32_t record = 0;
        uint32_t queue = 2;
        for (uint32_t k = 0; k < 2 && queue == 2; ++k) {
            if (TaskQPeek(p.backwardQueue[k], &record) != 0 &&
                h265DecTaskAt(record)->number == c.picLastDone + 1) {
                queue = k;
            }
        }
        if (queue == 2) {
            QuarnDiag_Printf(QUARN_DBG_LOW, "\t\t\tBackward queue is empty.\n");
            return;
        }
        TaskQAdvance(p.backwardQueue[queue]);
        H265PicTask* task = h265DecTaskAt(record);
        QuarnDiag_Printf(QUARN_DBG_HIGH, "\t\t\tBackward is handling pic %d.\n",
                         static_cast<int>(task->number));
        ChunkRingBufAdvanceRd(p.vspRing, task->sliceBytes);
        ChunkRingBufAdvanceRd(p.vppRing, task->weightBytes);
        c.picLastDone = task->number;
        if (task->handle != nullptr) {
            (void)VBUF_Release(task->handle);
        }
        (void)QuarnSignal_Set(&c.signals[kStepForward]);
    }
}

} // namespace

void h265Dec_ForwardPath(void* object) {
    H265DecSession* s = Session(object);
    H26xDecControl& c = s->control;
    (void)QuarnSignal_Clear(&c.signals[kStepForward]);
    const H26xForwardAction action = vDec_ForwardCheckState(&c);
    if (action == H26xForwardAction::Return) {
        return;
    }
    if (action == H26xForwardAction::Work) {
        if (s->pipeline.vspRing == nullptr || s->pipeline.vspRing->start == 0) {
            return; // no internal buffers yet
        }
        s->core.reader.core = s->common.threadIndex;
        s->core.reader.doneSignal = c.cceDone;
        s->core.reader.watchdogEnabled = s->common.watchdogEnable;
        h265DecForward(s);
        h265DecStopCce(s);
        if (h265DecAllocColocBuf(s)) {
            (void)QuarnSignal_Set(&c.signals[kStepStream]);
        }
        if (h265DecAllocYuvBuf(s)) {
            SignalPixel(s);
        }
        return;
    }
    switch (c.state) {
    case H26X_STATE_FLUSH_DRAIN:
    case H26X_STATE_FLUSH_OUTPUT:
        QuarnDiag_Printf(QUARN_DBG_HIGH, "Start output flushing ...\n ");
        vDec_ReturnOutputQueues(&c, &s->common, &s->pipeline);
        h265DpbInit(s->dpb, DpbSize(s));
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

void h265Dec_BackwardPath(void* object) {
    H265DecSession* s = Session(object);
    if (StepRuns(s, kStepBackward)) {
        BackwardStage(s);
    }
}

void h265Dec_VppDriverCore0(void* object) {
    H265DecSession* s = Session(object);
    if (StepRuns(s, kStepPixel0)) {
        PixelStage(s, 0);
    }
}

void h265Dec_VppDriverCore1(void* object) {
    H265DecSession* s = Session(object);
    if (StepRuns(s, kStepPixel1)) {
        PixelStage(s, 1);
    }
}

void h265Dec_VspDriver(void* object) {
    H265DecSession* s = Session(object);
    if (StepRuns(s, kStepStream)) {
        StreamStage(s);
    }
}
