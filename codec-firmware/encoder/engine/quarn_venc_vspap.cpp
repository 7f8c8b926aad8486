// The VSPAP: the stream-processing stage of a session whose stream processing has a stage of its own. It
// takes the stream tasks the VPPSG wrote, gets an output buffer for each, runs the stream processor of
// one core (or both for a pair), checks that the stream fits and hands the result to the Reorder and the
// Worker. A stream that does not fit, or one lost to the watchdog, drops the frame; a dropped reference
// drops the following frames up to the next intra frame.
#include "quarn_venc_vspap.h"

#include <cstring>

#include "hal_memory.h"
#include "orx.h"
#include "quarn_cache.h"
#include "quarn_corectrl.h"
#include "quarn_corectrl_units.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_venc_commands.h"
#include "quarn_venc_components.h"
#include "quarn_venc_reorder_entry.h"
#include "quarn_venc_session.h"
#include "quarn_venc_step.h"
#include "vbuffer.h"

namespace {

constexpr const char* kSource = QUARN_VENC_VSPAP_SOURCE;
// The same rounding unit that the VPPSG handoff applies to its bit counts.
constexpr uint32_t kBitGranule = 128;

void Signal(SignalRef* signal) {
    if (signal != nullptr) {
        (void)QuarnSignal_Set(signal);
    }
}

// Start flags for a core working alone: 0x11, or 0x31 with slice delivery. encVSPAPProcess swaps
// the lowest bit when two cores share the work.
uint32_t StreamFlags(const VencSharedParam& p) {
    return (p.sliceDelivery != 0 ? 0x21u : 0x1u) | 0x10u;
}

// A dropped reference: the following non-intra frames are dropped up to the next intra frame.
void DropReference(VencVspapContext* v, const VencVspTask* t, VencVspResult* r) {
    // restart is set only by an overflow or a watchdog. A frame that arrived already dropped has
    // it at 0 and starts no new run of drops.
    if (r->restart == 0) {
        return;
    }
    // The drop of a non-reference frame does not spread, so restart is taken back and the Worker
    // sees a plain drop.
    if (t->head.lead.is_ref == 0) {
        r->restart = 0;
        return;
    }
    // Read at the start of the next encVSPAPProcess call and held until an intra frame comes first
    // there.
    v->dropUntilI = 1;
    QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Venc:frame display number: %d dropped by BSE due to overflow!",
                     "encVSPAPProcess", __LINE__, static_cast<int>(t->head.lead.displayFrameNumber));
}

// Accepts a null task, which is the case when there is no partner. The address is cleared after
// the release so that the same buffer cannot be released twice through this task.
void ReleaseSecondOutput(QuarnVencSession* s, VencVspTask* t) {
    if (t != nullptr && t->secondOutputAddr != 0 && s->hExtraPool != nullptr) {
        (void)VBUF_ReleaseByPtr(s->hExtraPool, t->secondOutputAddr);
        t->secondOutputAddr = 0;
    }
}

} // namespace

// Looks at the oldest task for index 0 and at the one behind it otherwise. The task stays in the
// ring until encVSPAPProcess pops it, so the returned pointer refers to the ring slot itself.
uint32_t QuarnVencVspapAcquireTask(QuarnVencSession* s, VencVspTask** out, uint32_t index) {
    VencVppsgContext* vpp = s->pVppsg;
    const VencSharedParam& p = s->param;
    auto* t = static_cast<VencVspTask*>(index == 0 ? QuarnVencRingPeek(&vpp->vpp2Vsp)
                                                   : QuarnVencRingPeekNext(&vpp->vpp2Vsp));
    if (t == nullptr) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "The Venc VSPAP is waiting for task buffers.\n");
        return 1;
    }
    *out = t;
    // The buffer is stored in the task, so if the stage has to wait and asks again, the non-zero
    // address prevents a second allocation. The task pointer is already written at this point even
    // if the buffer is refused, so the caller must go by the return value.
    if (t->producesBitstream != 0 && t->bitstreamAddr == 0) {
        VbufHandle* handle = nullptr;
        uint32_t data = 0;
        uint32_t extradata = 0;
        VBUF_NewEx(s->hOutputPool, &handle, &data, &extradata);
        if (handle == nullptr || data == 0) {
            if (p.heicGridEnable != 0) {
                QuarnDiag_Printf(QUARN_DBG_HIGH, "DEBUG_HEIC: VSP waiting for bitstream buffers\n");
            }
            return 1;
        }
        uint32_t tag = 0;
        VBUF_GetTag(handle, &tag);
        // Data address, extradata address and tag belong to one buffer and are stored together;
        // the tag goes into the head, which is passed on to the Reorder.
        t->bitstreamAddr = data;
        t->outExtradataAddr = extradata;
        t->head.outputTag = tag;
        if (p.heicGridEnable != 0) {
            QuarnDiag_Printf(QUARN_DBG_PERF,
                             "DEBUG_HEIC: VSP Acquired bitstream buffer %d for partition: %d\n",
                             static_cast<int>(data), static_cast<int>(t->partitionIndex));
        }
    }
    return 0;
}

void QuarnVencVspapKick(QuarnVencSession* s, VencVspTask* t, uint32_t core) {
    (void)QuarnSignal_Clear(s->pVspap->spSignal);
    // The core is locked and interrupts are held off while the hardware is programmed, so the
    // start sequence is not interleaved with other work; both are undone in reverse order. The
    // signal is cleared before the start so that an old completion does not end the coming wait.
    QuarnCoreCtrl_LockHw(core);
    orx_int_lock();
    QuarnVencHalStartVsp(&s->param, t, core);
    (void)orx_int_free();
    QuarnCoreCtrl_UnlockHw(core);
}

// Reads the hardware counters first, since the bits and the size tested below come from them. It
// overwrites drop and restart, so it is called only for a task that actually ran.
void QuarnVencVspapCheckStream(VencVspResult* r, VencSharedParam* p, uint32_t core, const VencVspTask* t) {
    QuarnVencHalReadBitstreamSize(r, p, core, t);
    bool fits;
    if (p->codec == QUARN_VENC_CODEC_VP8) {
        // VP8 has two separate limits, as the buffer is divided at firstPartitionSize. With a
        // split at 1000 in a buffer of 5000 bytes, 9600 leading bits are 1200 bytes and fail, even
        // if the tokens use little of their 4000.
        const uint32_t first = (r->bits[0] + r->bits[1]) / 8;
        const uint32_t tokens = r->bits[2] / 8;
        fits = first <= p->firstPartitionSize && tokens <= p->bitstreamBufSize - p->firstPartitionSize;
    } else {
        // Compares the size rounded up to the alignment. With a mask of 0xFF and its inverse, 1000
        // bytes count as 1024, so a buffer of 1000 bytes would be refused.
        fits = ((r->size + p->bufAlignMask) & p->bufAlignInvMask) <= p->bitstreamBufSize;
    }
    // Both flags are set together here; DropReference clears restart again for a frame that is no
    // reference.
    r->drop = fits ? 0 : 1;
    r->restart = fits ? 0 : 1;
}

// Must run while the task is still in the ring, since the entry is built from the task's head and
// addresses. A dropped frame is entered with size 0 so that its output buffer still moves on.
void QuarnVencVspapQueueReorder(VencVspTask* t, const VencVspResult* r, QuarnVencSession* s) {
    if (t->producesBitstream == 0 || t->head.lead.returnInput == 0) {
        return;
    }
    QuarnVencCommitReorderEntry(s, {&t->head,
                                    1,
                                    r->drop != 0 ? 0 : r->size,
                                    {r->bits[0], r->bits[1], r->bits[2]},
                                    t->bitstreamAddr,
                                    t->outExtradataAddr,
                                    t->inExtradataAddr,
                                    QUARN_VENC_OK,
                                    t->partitionIndex,
                                    t->frameQpWord,
                                    t->sliceSizeTable,
                                    r->sliceCount,
                                    t->sei_len,
                                    t->prefix_len,
                                    t->aud_ps_len,
                                    reinterpret_cast<const VencVp8Block*>(t->vp8Block)->headerBuf,
                                    true});
    Signal(s->pReorder->ownSignal);
}

void QuarnVencVspapQueueFeedback(VencVspTask* t, const VencVspResult* r, QuarnVencSession* s) {
    auto* f = static_cast<VencVspFeedback*>(QuarnVencRingWriteSlot(&s->pVspap->vsp2Worker));
    assert_loop(f != nullptr ? 1 : 0, __LINE__, kSource, nullptr);
    if (f == nullptr) {
        return;
    }
    std::memset(f, 0, sizeof(*f));
    f->lead = t->head.lead;
    // Replaces the drop state copied with the lead by the final one, and passes restart in the
    // reserved byte, as the VPPSG's feedback does.
    f->lead.drop = static_cast<uint8_t>(r->drop);
    f->lead.reserved = static_cast<uint8_t>(r->restart);
    f->partnerFlag = t->partnerFlag;
    f->headerBits = r->bits[0] + r->bits[1];
    f->textureBits = r->bits[2];
    const uint32_t sum = f->headerBits + f->textureBits;
    // Pads the texture part: 1000 header and 500 texture bits make 1500, 1500 % 128 is 92, so 36
    // is added and the total is 1536. A sum of 0, as for a task that never ran, stays 0.
    f->textureBits += (kBitGranule - sum % kBitGranule) % kBitGranule;
    // Taken from the byte size and left unrounded, unlike the two counts above.
    f->streamBits = r->size * 8;
    std::memcpy(f->segmentBits, r->segmentBits, sizeof(f->segmentBits));
    (void)QuarnVencRingCommit(&s->pVspap->vsp2Worker);
}

// Runs one task, or a pair on two cores, from start to handoff. The current task must be set, as
// it is used without a check. The partner counts only when the current task's partnerFlag asks for
// it.
uint32_t encVSPAPProcess(QuarnVencSession* s) {
    VencVspapContext* v = s->pVspap;
    VencSharedParam& p = s->param;
    VencVspTask* a = v->current;
    VencVspTask* b = a->partnerFlag != 0 ? v->partner : nullptr;
    // Results start at zero, so a task dropped before its start reports no bits, no size and no
    // restart.
    VencVspResult ra{};
    VencVspResult rb{};
    // Step 1.
    if (v->dropUntilI != 0) {
        // The first task decides for the pair: if it is intra the run of drops ends, otherwise
        // both tasks are dropped.
        if (a->head.lead.frameType == QUARN_VENC_FRAME_I) {
            v->dropUntilI = 0;
        } else {
            a->head.lead.drop = 1;
            if (b != nullptr) {
                b->head.lead.drop = 1;
            }
        }
    }
    // Step 2.
    const uint32_t coreA = v->encoderIndex;
    // The partner runs on the other core of the two: 0 gives 1 and 1 gives 0.
    const uint32_t coreB = coreA ^ 1u;
    uint32_t flagsA = StreamFlags(p);
    uint32_t flagsB = flagsA;
    // Only when both tasks really run do the cores get the pair flags: 0x11 becomes 0x12 for the
    // first and 0x14 for the second. If one is dropped, the other starts as a single task.
    if (b != nullptr && a->head.lead.drop == 0 && b->head.lead.drop == 0) {
        flagsA = (flagsA & ~1u) | 2u;
        flagsB = (flagsB & ~1u) | 4u;
    }
    // Steps 3 to 5.
    a->started = 1;
    // A task that is already dropped is not started, waited for or checked below; it only passes
    // through the handoff so that its records still go out.
    ra.drop = a->head.lead.drop;
    if (b != nullptr) {
        b->started = 1;
        rb.drop = b->head.lead.drop;
        if (rb.drop == 0) {
            QuarnCoreCtrl_SdeEncStart(coreB, s->nEncoderIndex, flagsB, s->bSecure);
            QuarnDiag_Printf(QUARN_DBG_PERF, "Venc_FW:Codec Type: %d VSPAP start VSPAP task for frame %d:\n",
                             static_cast<int>(p.codec), static_cast<int>(b->head.lead.displayFrameNumber));
            QuarnVencVspapKick(s, b, coreB);
        }
    }
    uint32_t startTime = 0;
    if (ra.drop == 0) {
        QuarnCoreCtrl_SdeEncStart(coreA, s->nEncoderIndex, flagsA, s->bSecure);
        if (p.heicGridEnable != 0) {
            QuarnDiag_Printf(
                QUARN_DBG_PERF,
                "Venc_FW:Codec Type: HEIC VSPAP start VSPAP task for frame %d partition_index %d:\n",
                static_cast<int>(a->head.lead.displayFrameNumber), static_cast<int>(a->partitionIndex));
        } else {
            QuarnDiag_Printf(QUARN_DBG_PERF, "Venc_FW:Codec Type: %d VSPAP start VSPAP task for frame %d \n",
                             static_cast<int>(p.codec), static_cast<int>(a->head.lead.displayFrameNumber));
        }
        QuarnVencVspapKick(s, a, coreA);
        startTime = QuarnCoreCtrl_ReadTimer();
    }
    // Steps 6 to 8.
    if (ra.drop == 0 || (b != nullptr && rb.drop == 0)) {
        (void)QuarnSignal_Wait(v->spSignal);
    }
    QuarnDiag_Printf(QUARN_DBG_PERF, "Venc_FW:Codec Type: %d AP end AP task for frame %d, Cycle used: %d:\n",
                     static_cast<int>(p.codec), static_cast<int>(a->head.lead.displayFrameNumber),
                     static_cast<int>(startTime - QuarnCoreCtrl_ReadTimer()));
    const uint32_t cores[2] = {coreA, coreB};
    // This pass only logs. The frame is dropped in the check below, which asks for the watchdog
    // state again.
    for (uint32_t i = 0; i < (b != nullptr ? 2u : 1u); ++i) {
        if (QuarnCoreCtrl_SdeWatchdogFired(cores[i]) != 0) {
            QuarnDiag_Printf(QUARN_DBG_FATAL, "%s(%d): Encoder: BSE wd fired for core: %d, frame_num: %d!\n",
                             "encVSPAPProcess", __LINE__, static_cast<int>(cores[i]),
                             static_cast<int>(a->head.lead.displayFrameNumber));
        }
    }
    // Steps 9 and 10.
    const auto check = [&](VencVspTask* t, VencVspResult* r, uint32_t core) {
        // After a watchdog the counters are not read and the stream is treated like one that
        // overflowed.
        if (QuarnCoreCtrl_SdeWatchdogFired(core) != 0) {
            r->drop = 1;
            r->restart = 1;
        } else {
            QuarnVencVspapCheckStream(r, &p, core, t);
        }
        // Closes the SdeEncStart of this core on both paths, so each started core is also ended.
        QuarnCoreCtrl_SdeEncDone(core);
    };
    if (ra.drop == 0) {
        check(a, &ra, coreA);
    }
    if (b != nullptr && rb.drop == 0) {
        assert_loop(a->bitstreamAddr != 0 ? 1 : 0, __LINE__, kSource, nullptr);
        check(b, &rb, coreB);
    }
    // Step 11.
    DropReference(v, a, &ra);
    if (b != nullptr && rb.drop != 0) {
        DropReference(v, b, &rb);
    }
    // Step 12.
    ReleaseSecondOutput(s, a);
    ReleaseSecondOutput(s, b);
    // Steps 13 and 14.
    QuarnVencRing* queue = &s->pVppsg->vpp2Vsp;
    // The handoff comes before the pop because the task lives in the ring slot that the pop
    // clears. The first task goes before its partner, which keeps the ring's order.
    QuarnVencVspapQueueReorder(a, &ra, s);
    // Each grid partition may reach the Reorder, but the Worker gets one record per image, with
    // the last partition. The VPPSG's genTasks uses the same test, so both feedback records come
    // at the same partition.
    if (p.heicGridEnable == 0 || a->partitionIndex + 1 >= p.partitionCount) {
        QuarnVencVspapQueueFeedback(a, &ra, s);
        Signal(s->pWorker->ownSignal);
    }
    const bool aDropped = ra.drop != 0;
    (void)QuarnVencRingPopClear(queue);
    if (b != nullptr) {
        QuarnVencVspapQueueReorder(b, &rb, s);
        QuarnVencVspapQueueFeedback(b, &rb, s);
        (void)QuarnVencRingPopClear(queue);
    }
    // The slots behind these pointers have been popped, so they must not be used in the next step.
    v->current = nullptr;
    v->partner = nullptr;
    // Step 15.
    Signal(s->pVppsg->ownSignal);
    // Besides the Worker, the VPPSG is woken because ring slots are free again, and this stage
    // signals itself so that tasks already queued are picked up without a new event.
    Signal(s->pWorker->ownSignal);
    Signal(v->ownSignal);
    v->subState = QUARN_VENC_STAGE_ACQUIRE;
    return aDropped ? 0 : 1;
}

void QuarnVencVspapTask(void* object) {
    QuarnVencSession* s = QuarnVencStepBegin(object, kSource);
    VencVspapContext* v = s->pVspap;
    if (v == nullptr) {
        return;
    }
    // Cleared before any work is done, so a signal that arrives during the step remains set and
    // leads to another one.
    QuarnVencStepClear(v->ownSignal);
    // During a transition the stage takes no new task and only confirms that it has stopped.
    if (QuarnVencInTransition(s)) {
        QuarnVencAcknowledge(s, &s->bVspapAcked);
        return;
    }
    // The code below uses the VPPSG's ring and the Reorder's signal without a check, so both
    // contexts must exist.
    if (s->eState != QUARN_VENC_STATE_EXECUTING || s->pVppsg == nullptr || s->pReorder == nullptr) {
        return;
    }
    // The stage runner gets the acquire and process routines as callbacks. The last one tells from
    // partnerFlag whether a second task belongs to the current one.
    QuarnVencRunStage(
        &v->subState, &v->current, &v->partner,
        [s](VencVspTask** task, uint32_t index) { return QuarnVencVspapAcquireTask(s, task, index); },
        [s] { return encVSPAPProcess(s); }, [](const VencVspTask* task) { return task->partnerFlag != 0; });
}

void QuarnVencVspapFlushAll(QuarnVencSession* s) {
    VencVspapContext* v = s->pVspap;
    if (v == nullptr) {
        return;
    }
    // Empties only the feedback ring that this stage writes. The ring of incoming stream tasks is
    // not touched here.
    while (QuarnVencRingPopClear(&v->vsp2Worker) != nullptr) {
    }
}
