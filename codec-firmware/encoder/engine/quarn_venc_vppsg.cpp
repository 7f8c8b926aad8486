// The VPPSG: the pre-processing and search stage.
#include <cstring>

#include "quarn_debuglog.h"
#include "quarn_venc_buffer_msgs.h"
#include "quarn_venc_components.h"
#include "quarn_venc_session.h"
#include "quarn_venc_step.h"
#include "vbuffer.h"

void QuarnVencVppsgTask(void* object) {
    QuarnVencSession* s = QuarnVencStepBegin(object, QUARN_VENC_VPPSG_SOURCE);
    if (s->pVppsg == nullptr) {
        return;
    }
    QuarnVencStepClear(s->pVppsg->ownSignal);
    if (QuarnVencInTransition(s)) {
        QuarnVencAcknowledge(s, &s->bVppsgAcked);
    }
    // Executing: the pre-processing jobs belong to the frame path; the step ends until it is signalled.
}

void QuarnVencVppsgFlushAll(QuarnVencSession* s) {
    VencVppsgContext* v = s->pVppsg;
    if (v == nullptr) {
        return;
    }
    if (s->param.imageMode != 0 && v->heldAddr != 0 && v->heldEosKind == 0) {
        const VencEbdMessage ebd =
            QuarnVencMakeEbd(s->nSessionId, 0, v->heldOffset, v->heldFilledLen, v->heldTag, v->heldAddr, 0);
        QuarnVencSendMsg(s, ebd.words);
        v->heldAddr = 0;
    }
    while (QuarnVencRingPopClear(&v->vpp2Worker) != nullptr) {
    }
    if (s->pVspap == nullptr) {
        return;
    }
    while (auto* task = static_cast<VencVspTask*>(QuarnVencRingPop(&v->vpp2Vsp))) {
        if (task->started == 0) {
            if (task->bitstreamAddr != 0 && s->hOutputPool != nullptr) {
                (void)VBUF_ReleaseByPtr(s->hOutputPool, task->bitstreamAddr);
            }
            if (task->secondOutputAddr != 0 && s->hExtraPool != nullptr) {
                (void)VBUF_ReleaseByPtr(s->hExtraPool, task->secondOutputAddr);
            }
        }
        std::memset(task, 0, sizeof(*task));
    }
}
