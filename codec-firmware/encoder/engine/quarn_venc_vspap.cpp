// The VSPAP: the stream-processing stage of a session whose stream processing has a stage of its own.
#include "quarn_venc_components.h"
#include "quarn_venc_session.h"
#include "quarn_venc_step.h"

void QuarnVencVspapTask(void* object) {
    QuarnVencSession* s = QuarnVencStepBegin(object, QUARN_VENC_VSPAP_SOURCE);
    if (s->pVspap == nullptr) {
        return;
    }
    QuarnVencStepClear(s->pVspap->ownSignal);
    if (QuarnVencInTransition(s)) {
        QuarnVencAcknowledge(s, &s->bVspapAcked);
    }
    // Executing: the stream jobs belong to the frame path; the step ends until it is signalled again.
}

void QuarnVencVspapFlushAll(QuarnVencSession* s) {
    VencVspapContext* v = s->pVspap;
    if (v == nullptr) {
        return;
    }
    while (QuarnVencRingPopClear(&v->vsp2Worker) != nullptr) {
    }
}
