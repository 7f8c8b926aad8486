/*
 * Takes the reports of finished frames off two queues and steers the Worker by them. Without the
 * split, the VPPSG's record alone supplies the motion data, QP statistics and rate control; with
 * it, the VSPAP's record follows and adds its own results. A record is peeked, read in place and
 * popped with a clear last, so nothing may read it after the pop.
 */
#include "quarn_venc_worker_feedback.h"

#include "quarn_debuglog.h"
#include "quarn_venc_components.h"
#include "quarn_venc_me_statistics.h"
#include "quarn_venc_rate_control.h"
#include "quarn_venc_rc_qp_stats.h"
#include "quarn_venc_session.h"

namespace {

bool StatisticsOn(const VencSharedParam& p) {
    return p.plemxSeiEnable != 0 && p.yuvStatExtradata != 0;
}

// In end-of-stream mode the Worker only waits for the feedback of the frame that ends the stream.
bool EosMode(const VencWorkerContext* w) {
    return w->decision.eosFlag == 1;
}

// A frame lost to the watchdog: the next picture starts a new GOP.
void MarkRestart(VencWorkerContext* w, const VencTaskLead& lead) {
    if (lead.reserved != 0 && w->me != nullptr) {
        w->me->idrPending = 1;
    }
}

void FeedMotion(VencWorkerContext* w, const VencSharedParam& p, const VencVppFeedback* f) {
    if (w->me == nullptr) {
        return;
    }
    QuarnVencMeStoreStatistics(w->me, f);
    if (p.adaptiveB != 0) {
        QuarnVencAdaptiveBDecision(w->me, &p, f);
    }
}

} // namespace

uint32_t QuarnVencWorkerTakeVppFeedback(QuarnVencSession* s) {
    VencWorkerContext* w = s->pWorker;
    const VencSharedParam& p = s->param;
    VencVppsgContext* v = s->pVppsg;
    const bool eosMode = EosMode(w);
    // The gate: the pipeline first fills with P + 1 frames. In end-of-stream mode nothing more will be
    // committed, so the Worker takes what comes back.
    if (!eosMode && (w->decision.framesCommitted < p.pipelineExtra + 1u || w->feedbackEnd != 0)) {
        w->subState = QUARN_VENC_WORKER_ENCODE;
        return 0;
    }
    auto* f = static_cast<VencVppFeedback*>(QuarnVencRingPeek(&v->vpp2Worker));
    // The sub-state is left as it is, so the next step looks at this queue again.
    if (f == nullptr) {
        return 1;
    }
    if (eosMode) {
        // Records ahead of the end are thrown away without feeding any statistics. The next
        // sub-state is read from the record before the pop clears it.
        w->subState = f->lead.eosKind != 0 ? QUARN_VENC_WORKER_DRAIN : QUARN_VENC_WORKER_VPP_FEEDBACK;
        (void)QuarnVencRingPopClear(&v->vpp2Worker);
        return 0;
    }
    // This comes before the drop test, so a lost frame starts a new GOP even if its record is
    // marked as dropped.
    MarkRestart(w, f->lead);
    if (f->lead.drop == 0) {
        FeedMotion(w, p, f);
        if (StatisticsOn(p)) {
            QuarnRCStatsFromVppFeedback(w->stats, &p, f);
        }
        if (p.rcFrameMode != 0 && w->rc != nullptr) {
            QuarnRCFrameDone(w->rc, f);
        }
    }
    w->feedbackEnd = f->lead.eosKind;
    // A set pair flag means that the partner's record follows and is taken before the next frame.
    // encWorkerAcquireBuffers counts a pair as one committed frame, which keeps the gate in step.
    w->subState = f->pairFlag != 0 ? QUARN_VENC_WORKER_VPP_FEEDBACK : QUARN_VENC_WORKER_ENCODE;
    (void)QuarnVencRingPopClear(&v->vpp2Worker);
    return 0;
}

uint32_t QuarnVencWorkerTakeVppFeedbackSplit(QuarnVencSession* s) {
    VencWorkerContext* w = s->pWorker;
    const VencSharedParam& p = s->param;
    VencVppsgContext* v = s->pVppsg;
    // While the pipeline fills, control passes to the VSP routine, which has a deeper gate of its
    // own, and not directly to ENCODE.
    if (!EosMode(w) && (w->decision.framesCommitted < p.pipelineExtra + 1u || w->feedbackEnd != 0)) {
        w->subState = QUARN_VENC_WORKER_VSP_FEEDBACK;
        return 0;
    }
    auto* f = static_cast<VencVppFeedback*>(QuarnVencRingPeek(&v->vpp2Worker));
    if (f == nullptr) {
        return 1;
    }
    // Unlike the non-split routine, this one treats records alike in end-of-stream mode; the VSP
    // record decides when to drain.
    w->feedbackEnd = f->lead.eosKind;
    MarkRestart(w, f->lead);
    if (f->lead.drop == 0) {
        if (StatisticsOn(p)) {
            QuarnRCStatsFromVppFeedbackSplit(w->stats, &p, f);
        }
        FeedMotion(w, p, f);
        if (p.rcFrameMode != 0 && w->rc != nullptr) {
            QuarnRCFrameDone(w->rc, f);
        }
    }
    if (p.heicGridEnable != 0) {
        QuarnDiag_Printf(QUARN_DBG_PERF,
                         "DEBUG_HEIC:Popped VPP2Worker and moved state to VSPAP feeback for encodeframe %d\n",
                         static_cast<int>(w->decision.tasksQueued));
    }
    w->subState = f->pairFlag != 0 ? QUARN_VENC_WORKER_VPP_FEEDBACK : QUARN_VENC_WORKER_VSP_FEEDBACK;
    (void)QuarnVencRingPopClear(&v->vpp2Worker);
    return 0;
}

uint32_t QuarnVencWorkerTakeVspFeedback(QuarnVencSession* s) {
    VencWorkerContext* w = s->pWorker;
    const VencSharedParam& p = s->param;
    VencVspapContext* v = s->pVspap;
    const bool eosMode = EosMode(w);
    // The split pipeline is deeper by pipelineAux: with pipelineExtra and pipelineAux both 1,
    // records are awaited from the third committed frame on.
    if (!eosMode && w->decision.framesCommitted < p.pipelineExtra + p.pipelineAux + 1u) {
        w->subState = QUARN_VENC_WORKER_ENCODE;
        return 0;
    }
    auto* f = static_cast<VencVspFeedback*>(QuarnVencRingPeek(&v->vsp2Worker));
    if (f == nullptr) {
        return 1;
    }
    if (eosMode) {
        // Until the end record arrives, the Worker goes back to the VPP queue after each frame or
        // pair, so both queues are emptied in turn.
        w->subState = f->lead.eosKind != 0  ? QUARN_VENC_WORKER_DRAIN
                      : f->partnerFlag != 0 ? QUARN_VENC_WORKER_VSP_FEEDBACK
                                            : QUARN_VENC_WORKER_VPP_FEEDBACK;
        (void)QuarnVencRingPopClear(&v->vsp2Worker);
        return 0;
    }
    MarkRestart(w, f->lead);
    if (f->lead.drop == 0) {
        if (p.rcFrameMode != 0 && w->rc != nullptr) {
            QuarnRCFrameDoneSplit(w->rc, f);
        }
        if (StatisticsOn(p)) {
            const uint32_t values[2] = {f->headerBits, f->textureBits};
            QuarnRCStatsFromVspFeedback(w->stats, values);
        }
    }
    w->subState = f->partnerFlag != 0 ? QUARN_VENC_WORKER_VSP_FEEDBACK : QUARN_VENC_WORKER_ENCODE;
    (void)QuarnVencRingPopClear(&v->vsp2Worker);
    return 0;
}
