// The five pipeline steps of an H.265 session as far as the session commands carry them: each step clears
// its signal, looks at the session state and acknowledges the command in progress; the forward path does
// the command's work once every other step has acknowledged.
#include "h265_dec_session.h"
#include "h26x_dec_framework.h"
#include "h26x_dec_parts.h"
#include "quarn_debuglog.h"
#include "quarn_msg.h"
#include "quarn_rrtask.h"

namespace {

H265DecSession* Session(void* object) {
    return static_cast<H265DecSession*>(object);
}

uint32_t DpbSize(const H265DecSession* s) {
    const H265Sps* sps = s->core.params.activeSps;
    return sps != nullptr ? sps->max_dec_pic_buffering[H265_SUB_LAYER_MAXIMUM] : 0;
}

void FlushAll(H265DecSession* s) {
    QuarnDiag_Printf(QUARN_DBG_HIGH, "Start flushing all ...\n ");
    vDec_FlushPipeline(&s->control, &s->common, &s->pipeline);
    h265DpbInit(s->dpb, DpbSize(s));
    h265DecInitParseState(&s->core);
    s->core.sequenceChanged = 0;
}

void Destroying(H265DecSession* s) {
    QuarnDiag_Printf(QUARN_DBG_HIGH, "Start destroying ...\n ");
    vDec_UnregisterStep(&s->control, kStepForward);
    QuarnRRTask_RemoveFromGroup(s->common.slot, s->common.priorityGroup);
    VBUF_DestroyPool(&s->pipeline.colocPool);
}

void Engine(void* object, H26xStep step) {
    H265DecSession* s = Session(object);
    (void)QuarnSignal_Clear(&s->control.signals[step]);
    (void)vDec_StepCheckState(&s->control, step);
}

} // namespace

void h265Dec_ForwardPath(void* object) {
    H265DecSession* s = Session(object);
    H26xDecControl& c = s->control;
    (void)QuarnSignal_Clear(&c.signals[kStepForward]);
    if (vDec_ForwardCheckState(&c) != H26xForwardAction::Command) {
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
    Engine(object, kStepBackward);
}

void h265Dec_VppDriverCore0(void* object) {
    Engine(object, kStepPixel0);
}

void h265Dec_VppDriverCore1(void* object) {
    Engine(object, kStepPixel1);
}

void h265Dec_VspDriver(void* object) {
    Engine(object, kStepStream);
}
