// Creation, start and destruction of the pipeline components, the queue capacities and the common step
// shape with its acknowledgement of the session's transitions.
#include "quarn_venc_components.h"

#include <cstring>

#include "dx_quarn_venc_host_driver.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_image_components.h"
#include "quarn_mem.h"
#include "quarn_thread.h"
#include "quarn_venc_frame_type.h"
#include "quarn_venc_hal.h"
#include "quarn_venc_rate_control.h"
#include "quarn_venc_rc_qp_stats.h"
#include "quarn_venc_rps.h"
#include "quarn_venc_session.h"
#include "quarn_venc_step.h"
#include "quarn_venc_worker_restart.h"

namespace {

// Allocates and zeroes a context; a failure is fatal.
template <typename T> T* NewContext(const char* source) {
    auto* context = static_cast<T*>(QuarnMem_Alloc(sizeof(T)));
    assert_loop(context != nullptr ? 1 : 0, __LINE__, source, nullptr);
    // Members keep no default initialisers here: all-zero bytes must be a valid start for T. The
    // creation functions rely on it, since a member they skip stays null and the destroy functions
    // test for that.
    std::memset(context, 0, sizeof(T));
    return context;
}

// Unlike the contexts, a signal starts from SignalRef's own default value, not from zeroed bytes.
SignalRef* NewSignal(const char* source) {
    auto* signal = static_cast<SignalRef*>(QuarnMem_Alloc(sizeof(SignalRef)));
    assert_loop(signal != nullptr ? 1 : 0, __LINE__, source, nullptr);
    *signal = SignalRef{};
    return signal;
}

// Takes the pointer by reference so that the owner's field becomes null with the release; a second
// call then does nothing.
void FreeSignal(SignalRef*& signal) {
    if (signal != nullptr) {
        QuarnMem_Free(signal);
        signal = nullptr;
    }
}

// Only a return of exactly 1 counts as created; any other value ends in the assertion.
void CreateQueue(QuarnVencRing* ring, uint32_t elementSize, uint32_t capacity, const char* source) {
    const uint32_t created = QuarnVencRingCreate(ring, elementSize, capacity, nullptr, 0, 1);
    assert_loop(created == 1 ? 1 : 0, __LINE__, source, nullptr);
}

// Pair processing doubles a queue: 3 frames give 3 entries with enable_pair_process 0 and 6 with
// 1, so both frames of a pair fit.
uint32_t Shifted(uint32_t frames, const VencSharedParam* p) {
    return frames << p->enable_pair_process;
}

const QuarnImageSignals* CoreSignals(uint32_t core, const char* source) {
    const QuarnImageSignals* signals = QuarnImage_Signals(core);
    assert_loop(signals != nullptr ? 1 : 0, __LINE__, source, nullptr);
    return signals;
}

} // namespace

// With pipelineExtra 2 this gives 4 entries, or 8 when frames are processed in pairs.
uint32_t QuarnVencWorkerQueueCapacity(const VencSharedParam* p) {
    return Shifted(p->pipelineExtra + 2u, p);
}
uint32_t QuarnVencVppQueueCapacity(const VencSharedParam* p) {
    return Shifted(p->pipelineExtra + 1u, p);
}
uint32_t QuarnVencVspQueueCapacity(const VencSharedParam* p) {
    return Shifted(p->pipelineExtra + p->pipelineAux + 1u, p);
}
// Works in 64 bits so that neither the + 1 nor the product wraps before the clamp. An
// outputCountActual of 4 gives 5 entries, and 15 with slice delivery and 3 slices. A sliceCount of
// 0 counts as one slice, so the result is the same before and after VppsgCreate raises it to 1.
uint32_t QuarnVencReorderQueueCapacity(const VencSharedParam* p) {
    uint64_t capacity = uint64_t{p->outputCountActual} + 1;
    if (p->sliceDelivery != 0 && p->sliceCount != 0) {
        capacity *= p->sliceCount;
    }
    return capacity > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(capacity);
}

// Null before the Worker is created and again after WorkerDestroy, so callers have to allow for
// it.
VencMeContext* QuarnVencSessionMe(QuarnVencSession* s) {
    return s->pWorker != nullptr ? s->pWorker->me : nullptr;
}

QuarnStepFunction QuarnVencWorkerCreate(VencSharedParam* p, VencWorkerContext** out, uint32_t sessionKind) {
    auto* w = NewContext<VencWorkerContext>(QUARN_VENC_WORKER_SOURCE);
    w->param = p;
    w->inputDesc = NewContext<VencInputFrame>(QUARN_VENC_WORKER_SOURCE);
    w->decision.inputDesc = w->inputDesc; // the frame-type decision takes each input into it
    w->frameType = NewContext<VencFrameTypeState>(QUARN_VENC_WORKER_SOURCE);
    // The motion-estimation context is given the address of the decision inside this context, as
    // the hardware layer is given those of the pools and maps below. The Worker context must
    // therefore stay where it was allocated until both are destroyed.
    w->me = QuarnVencMECreate(p, &w->decision);
    w->hal = QuarnVencHalCreate(p, &w->frameListPool, &w->ppListPool, w->irMaps);
    assert_loop(w->hal != nullptr ? 1 : 0, __LINE__, QUARN_VENC_WORKER_SOURCE, nullptr);
    // Without a frame mode rc stays null from the zeroing, and WorkerDestroy skips it.
    if (p->rcFrameMode != 0) {
        w->rc = QuarnRCCreate();
    }
    w->stats = QuarnRCStatsCreate();
    CreateQueue(&w->worker2Vpp, sizeof(VencFrameTask), QuarnVencWorkerQueueCapacity(p),
                QUARN_VENC_WORKER_SOURCE);
    // For other session kinds ownSignal stays null here; StepClear and Acknowledge both accept
    // that.
    if (sessionKind == QUARN_VENC_KIND_COMMANDS) {
        w->ownSignal = NewSignal(QUARN_VENC_WORKER_SOURCE);
    }
    *out = w;
    return QuarnVencWorkerTask;
}

QuarnStepFunction QuarnVencVppsgCreate(VencSharedParam* p, VencVppsgContext** out, uint32_t sessionKind,
                                       uint32_t encoderIndex) {
    auto* v = NewContext<VencVppsgContext>(QUARN_VENC_VPPSG_SOURCE);
    v->param = p;
    v->encoderIndex = encoderIndex;
    CreateQueue(&v->vpp2Worker, sizeof(VencVppFeedback), QuarnVencVppQueueCapacity(p),
                QUARN_VENC_VPPSG_SOURCE);
    // In the other pipeline modes vpp2Vsp remains the zeroed ring, which VppsgDestroy still passes
    // to QuarnVencRingDestroy.
    if (p->pipelineMode == 1) {
        CreateQueue(&v->vpp2Vsp, sizeof(VencVspTask), QuarnVencVspQueueCapacity(p), QUARN_VENC_VPPSG_SOURCE);
    }
    if (sessionKind == QUARN_VENC_KIND_COMMANDS) {
        v->ownSignal = NewSignal(QUARN_VENC_VPPSG_SOURCE);
    }
    if (p->sliceDelivery != 0) {
        // The count is corrected in the shared parameter block, not in a local copy, so the array
        // below has at least one word and later readers of sliceCount see the same 1.
        if (p->sliceCount == 0) {
            p->sliceCount = 1;
        }
        v->sliceAddrs = static_cast<uint32_t*>(QuarnMem_Alloc(p->sliceCount * sizeof(uint32_t)));
        std::memset(v->sliceAddrs, 0, p->sliceCount * sizeof(uint32_t));
    }
    *out = v;
    return QuarnVencVppsgTask;
}

QuarnStepFunction QuarnVencVspapCreate(VencSharedParam* p, VencVspapContext** out, uint32_t encoderIndex) {
    // The stage works only in pipeline mode 1, the mode in which VppsgCreate makes the vpp2Vsp
    // queue. The check comes before anything is allocated.
    assert_loop(p->pipelineMode == 1 ? 1 : 0, __LINE__, QUARN_VENC_VSPAP_SOURCE, nullptr);
    auto* v = NewContext<VencVspapContext>(QUARN_VENC_VSPAP_SOURCE);
    v->param = p;
    v->encoderIndex = encoderIndex;
    CreateQueue(&v->vsp2Worker, sizeof(VencVspFeedback), QuarnVencVspQueueCapacity(p),
                QUARN_VENC_VSPAP_SOURCE);
    // The kind comes from the parameter block here, while VspapDestroy tests the session's nKind;
    // the two must agree for the signal to be released.
    if (p->sessionKind == QUARN_VENC_KIND_COMMANDS) {
        v->ownSignal = NewSignal(QUARN_VENC_VSPAP_SOURCE);
    }
    *out = v;
    return QuarnVencVspapTask;
}

QuarnStepFunction QuarnVencReorderCreate(VencSharedParam* p, VencReorderContext** out,
                                         uint32_t encoderIndex) {
    assert_loop(p != nullptr ? 1 : 0, __LINE__, QUARN_VENC_REORDER_SOURCE, nullptr);
    auto* r = NewContext<VencReorderContext>(QUARN_VENC_REORDER_SOURCE);
    r->param = p;
    // The ring is a separate allocation, unlike those embedded in the other contexts, so it has to
    // be destroyed and freed before the pointer to it is lost with the context.
    r->queue = NewContext<QuarnVencRing>(QUARN_VENC_REORDER_SOURCE);
    CreateQueue(r->queue, sizeof(VencReorderEntry), QuarnVencReorderQueueCapacity(p),
                QUARN_VENC_REORDER_SOURCE);
    r->ownSignal = NewSignal(QUARN_VENC_REORDER_SOURCE);
    r->encoderIndex = encoderIndex;
    // Keeps a pointer into the core's signal record, not a copy, so that record has to outlive
    // this context.
    r->cceSignal = &CoreSignals(encoderIndex, QUARN_VENC_REORDER_SOURCE)->backward;
    *out = r;
    return QuarnVencReorderTask;
}

// Puts the stage back to acquiring with no task in hand. The queues are left alone, so entries
// still in them survive a start.
void QuarnVencVppsgStart(VencVppsgContext* v) {
    const QuarnImageSignals* signals = CoreSignals(v->encoderIndex, QUARN_VENC_VPPSG_SOURCE);
    const VencSharedParam* p = v->param;
    v->subState = QUARN_VENC_STAGE_ACQUIRE;
    v->current = nullptr;
    v->partner = nullptr;
    v->feSignal = &signals->pixel20;
    // The condition groups as (mode <= 1 or image mode) ? pixel10 : pixel8. Mode 2 thus waits on
    // pixel8 for video but on pixel10 for still images.
    v->seSignal = p->pipelineMode <= 1 || p->imageMode != 0 ? &signals->pixel10 : &signals->pixel8;
}

void QuarnVencVspapStart(VencVspapContext* v) {
    v->subState = QUARN_VENC_STAGE_ACQUIRE;
    v->current = nullptr;
    v->partner = nullptr;
    v->spSignal = &CoreSignals(v->encoderIndex, QUARN_VENC_VSPAP_SOURCE)->stream;
}

// The Worker and the VSPAP may be absent, but the VPPSG is started without a test and must already
// exist.
void QuarnVencStartComponents(QuarnVencSession* s) {
    QuarnVencMEInit(s);
    if (s->pWorker != nullptr) {
        QuarnVencWorkerRestart(s);
    }
    QuarnVencVppsgStart(s->pVppsg);
    if (s->pVspap != nullptr) {
        QuarnVencVspapStart(s->pVspap);
    }
}

void QuarnVencWorkerDestroy(QuarnVencSession* s) {
    VencWorkerContext* w = s->pWorker;
    if (w == nullptr) {
        return;
    }
    // Only reports an input buffer still held by the descriptor; it is not returned here, and
    // destruction goes on.
    if (w->inputDesc != nullptr && w->inputDesc->inputAddr != 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d):  WorkerDestroy: YUV buffer packet Address in not NULL \n",
                         __func__, __LINE__);
    }
    // Mirrors WorkerCreate, which allocates the signal for this kind alone.
    if (s->nKind == QUARN_VENC_KIND_COMMANDS) {
        FreeSignal(w->ownSignal);
    }
    QuarnVencRingDestroy(&w->worker2Vpp);
    if (w->rc != nullptr) {
        QuarnRCDestroy(w->rc);
    }
    // The motion-estimation and hardware contexts were created with addresses inside the Worker
    // context, so they go first and the context itself last.
    if (w->me != nullptr) {
        QuarnVencMEDestroy(w->me);
    }
    QuarnRCStatsDestroy(w->stats);
    if (w->hal != nullptr) {
        QuarnVencHalDestroy(w->hal);
    }
    QuarnMem_Free(w->frameType);
    QuarnMem_Free(w->inputDesc);
    QuarnMem_Free(w);
    // From here QuarnVencSessionMe returns null, Acknowledge finds no Worker to signal, and a
    // second destroy returns at once.
    s->pWorker = nullptr;
    QuarnDiag_Printf(QUARN_DBG_HIGH, "Venc Worker Component is destroyed.\n");
}

void QuarnVencVppsgDestroy(QuarnVencSession* s) {
    VencVppsgContext* v = s->pVppsg;
    if (v == nullptr) {
        return;
    }
    if (s->nKind == QUARN_VENC_KIND_COMMANDS) {
        FreeSignal(v->ownSignal);
    }
    QuarnVencRingDestroy(&v->vpp2Worker);
    QuarnVencRingDestroy(&v->vpp2Vsp);
    if (v->sliceAddrs != nullptr) {
        QuarnMem_Free(v->sliceAddrs);
    }
    QuarnMem_Free(v);
    s->pVppsg = nullptr;
    QuarnDiag_Printf(QUARN_DBG_HIGH, "Venc VPPSG Component is destroyed.\n");
}

void QuarnVencVspapDestroy(QuarnVencSession* s) {
    VencVspapContext* v = s->pVspap;
    if (v == nullptr) {
        return;
    }
    if (s->nKind == QUARN_VENC_KIND_COMMANDS) {
        FreeSignal(v->ownSignal);
    }
    QuarnVencRingDestroy(&v->vsp2Worker);
    QuarnMem_Free(v);
    s->pVspap = nullptr;
    QuarnDiag_Printf(QUARN_DBG_HIGH, "Venc VSPAP Component is destroyed.\n");
}

void QuarnVencReorderDestroy(QuarnVencSession* s) {
    assert_loop(s != nullptr ? 1 : 0, __LINE__, QUARN_VENC_REORDER_SOURCE, nullptr);
    VencReorderContext* r = s->pReorder;
    if (r == nullptr) {
        return;
    }
    if (s->nKind == QUARN_VENC_KIND_COMMANDS) {
        FreeSignal(r->ownSignal);
        QuarnVencRingDestroy(r->queue);
        QuarnMem_Free(r->queue);
    }
    QuarnMem_Free(r);
    s->pReorder = nullptr;
    QuarnDiag_Printf(QUARN_DBG_HIGH, "Venc Reorder Component is destroyed.\n");
}

// The flags are combined bitwise, so each must be exactly 0 or 1. The Worker has no flag in this
// test. A session without a VSPAP still needs bVspapAcked set, or the result never becomes 1.
uint8_t QuarnVencAllComponentsAcked(const QuarnVencSession* s) {
    return static_cast<uint8_t>(s->bVppsgAcked & s->bVspapAcked & s->bReorderAcked);
}

// The thread information is set again at every step, so that it names the session now being
// served.
QuarnVencSession* QuarnVencStepBegin(void* object, const char* source) {
    assert_loop(object != nullptr ? 1 : 0, __LINE__, source, nullptr);
    auto* s = static_cast<QuarnVencSession*>(object);
    QuarnThread_SetInfo(QuarnVencCodecTag(s), s->nSessionId, s->nSlot);
    return s;
}

// Null is accepted because some session kinds have no signal of their own.
void QuarnVencStepClear(SignalRef* own) {
    if (own != nullptr) {
        (void)QuarnSignal_Clear(own);
    }
}

// A range test: it depends on the transition states lying together in the enumeration, with
// ABORTING first and SUSPENDING last.
bool QuarnVencInTransition(const QuarnVencSession* s) {
    return s->eState >= QUARN_VENC_STATE_ABORTING && s->eState <= QUARN_VENC_STATE_SUSPENDING;
}

// Acknowledges once per transition: a flag already set returns without waking the Worker again.
// The flag is set before the wake-up so that the Worker finds it when it runs. It must be cleared
// before the next transition, or that one would be acknowledged without a wake-up.
void QuarnVencAcknowledge(QuarnVencSession* s, uint8_t* flag) {
    if (*flag != 0) {
        return;
    }
    *flag = 1;
    if (s->nKind == QUARN_VENC_KIND_HOST_PARSED) {
        dx_Venc_WakeWorker(s); // the Worker of a host-parsed session runs from the context's forward task
    } else if (s->pWorker != nullptr && s->pWorker->ownSignal != nullptr) {
        (void)QuarnSignal_Set(s->pWorker->ownSignal);
    }
}
