// The Reorder: the last pipeline component of a session driven by command packets. It returns the
// bitstreams to the host in coding order; on a flush it returns every output buffer still queued.
#include <cstring>

#include "quarn_corectrl.h"
#include "quarn_debuglog.h"
#include "quarn_venc_buffer_msgs.h"
#include "quarn_venc_components.h"
#include "quarn_venc_session.h"
#include "quarn_venc_step.h"
#include "vbuffer.h"

void QuarnVencReorderTask(void* object) {
    QuarnVencSession* s = QuarnVencStepBegin(object, QUARN_VENC_REORDER_SOURCE);
    if (s->pReorder == nullptr) {
        return;
    }
    QuarnVencStepClear(s->pReorder->ownSignal);
    if (QuarnVencInTransition(s)) {
        QuarnVencAcknowledge(s, &s->bReorderAcked);
    }
    // Executing: no stage produces bitstreams before the frame path exists; the step ends at once.
}

void QuarnVencReorderFlushAll(QuarnVencSession* s) {
    VencReorderContext* r = s->pReorder;
    if (r == nullptr) {
        return;
    }
    while (auto* entry = static_cast<VencReorderEntry*>(QuarnVencRingPop(r->queue))) {
        VencFbdMessage fbd = QuarnVencMakeFbd(s->nSessionId);
        fbd.words[FBD_OUTPUT_TAG] = entry->head.outputTag;
        fbd.words[FBD_BUFFER] = entry->reportedAddr;
        fbd.words[FBD_EXTRADATA] = entry->extradataAddr;
        fbd.words[FBD_ALLOC_LEN] = entry->outputAddr != 0 ? s->param.outputBufferSize : 0;
        if (entry->outputAddr != 0) {
            (void)VBUF_ReleaseAndDetachByPtr(s->hOutputPool, entry->outputAddr);
            if (s->nOutputBufsHeld > 0) {
                --s->nOutputBufsHeld;
            }
        }
        QuarnVencSendMsg(s, fbd.words);
        QuarnDiag_Printf(QUARN_DBG_PERF,
                         "QuarnVencReorderFlushAll OX Session %x, FBD msg %x, Addr %x. size %d  flag: %x \n",
                         static_cast<unsigned>(s->nSessionId),
                         static_cast<unsigned>(QuarnCoreCtrl_ReadTimer()),
                         static_cast<unsigned>(entry->outputAddr), 0, 0u);
        // The slot's VP8 header area belongs to the slot, not to the entry.
        const uint32_t headerArea = entry->vp8HeaderArea;
        std::memset(entry, 0, sizeof(*entry));
        entry->vp8HeaderArea = headerArea;
    }
}
