// The VPPSG: the pre-processing and search stage. It takes the oldest frame task (with its pair partner
// when both cores code a pair), gets the output buffers the frame needs, replays the frame's lists into a
// core and starts it, waits for the completions, reads the results and hands the frame on. A frame whose
// stream does not fit is coded again with a QP five steps higher, up to the codec's largest QP; one that
// still does not fit is dropped like a frame lost to the watchdog.
#include <cstring>

#include "quarn_corectrl.h"
#include "quarn_corectrl_units.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_msg.h"
#include "quarn_venc_buffer_msgs.h"
#include "quarn_venc_commands.h"
#include "quarn_venc_components.h"
#include "quarn_venc_hal.h"
#include "quarn_venc_session.h"
#include "quarn_venc_step.h"
#include "quarn_venc_vppsg.h"
#include "quarn_venc_vppsg_handoff.h"
#include "vbuffer.h"

namespace {

constexpr const char* kSource = QUARN_VENC_VPPSG_SOURCE;
constexpr uint32_t kQpStep = 5;

void Signal(SignalRef* signal) {
    if (signal != nullptr) {
        (void)QuarnSignal_Set(signal);
    }
}

bool IsIntra(const VencFrameTask* t) {
    return t->head.lead.frameType == QUARN_VENC_FRAME_I;
}

// Takes an output buffer of the pool for the task: false when none is free.
bool TakeOutput(QuarnVencSession* s, VencFrameTask* t) {
    VbufHandle* handle = nullptr;
    uint32_t data = 0;
    uint32_t extradata = 0;
    VBUF_NewEx(s->hOutputPool, &handle, &data, &extradata);
    if (handle == nullptr || data == 0) {
        return false;
    }
    uint32_t tag = 0;
    VBUF_GetTag(handle, &tag);
    // A nonzero bitstreamAddr also marks the task as having its output, and
    // QuarnVencVppsgAcquireTask tests it so that a repeated acquisition does not take a second
    // buffer.
    t->bitstreamAddr = data;
    t->outExtradataAddr = extradata;
    t->head.outputTag = tag;
    return true;
}

// The synchronous parameter-set copy: the stored sets go back at once in an output buffer of their own.
// A buffer too small for the copy (rounded up to 32 bytes) is returned empty with an error status.
uint32_t CopyParamSets(QuarnVencSession* s, VencFrameTask* t) {
    VbufHandle* handle = nullptr;
    uint32_t data = 0;
    uint32_t extradata = 0;
    VBUF_NewEx(s->hOutputPool, &handle, &data, &extradata);
    if (handle == nullptr || data == 0) {
        // The request stays pending: param_set_copy is still set, the acquisition reports a wait,
        // and the next attempt comes back here.
        s->bVPPSGNeedOutput = 1;
        return 1;
    }
    s->bVPPSGNeedOutput = 0;
    uint32_t tag = 0;
    VBUF_GetTag(handle, &tag);
    uint32_t size = 0;
    uint32_t second = 0;
    VBUF_GetSizeAndPrivate(handle, &size, &second);
    const VencSharedParam& p = s->param;
    // The copy runs on whole 32-byte units, so the rounded length is what must fit: 45 bytes need
    // 64. The host is still told the unrounded length in filled.
    const uint32_t copyBytes = (t->param_set_copy_len + 31u) & ~31u;
    uint32_t status = QUARN_VENC_OK;
    uint32_t filled = 0;
    if (copyBytes > size || p.paramSetBuf == 0) {
        status = QUARN_VENC_ERR_TOO_SMALL;
    } else if (QuarnVencCCECopy(p.paramSetBuf, data, copyBytes, s->bSecure != 0 ? 2 : 4, s->nEncoderIndex, 0,
                                0, 0, 0, nullptr)) {
        filled = t->param_set_copy_len;
    } else {
        status = QUARN_VENC_ERR_BAD_PARAMETER;
    }
    VencFbdMessage fbd = QuarnVencMakeFbd(s->nSessionId);
    fbd.words[FBD_TIMESTAMP_HI] = t->head.nTimeStampHi;
    fbd.words[FBD_TIMESTAMP_LO] = t->head.nTimeStampLo;
    fbd.words[FBD_STATUS] = status;
    fbd.words[FBD_FLAGS] = 0x80;
    fbd.words[FBD_MARK_TARGET] = t->head.markTarget;
    fbd.words[FBD_MARK_DATA] = t->head.markData;
    fbd.words[FBD_ALLOC_LEN] = p.outputBufferSize;
    fbd.words[FBD_FILLED_LEN] = filled;
    fbd.words[FBD_INPUT_TAG] = t->head.inputTag;
    fbd.words[FBD_OUTPUT_TAG] = tag;
    fbd.words[FBD_BUFFER] = data;
    fbd.words[FBD_EXTRADATA] = extradata;
    (void)VBUF_ReleaseAndDetachByPtr(s->hOutputPool, data);
    // The test keeps the count from wrapping below zero.
    if (s->nOutputBufsHeld > 0) {
        --s->nOutputBufsHeld;
    }
    QuarnHostDriver_PostEventEx(s->pHostDriver, fbd.words, true);
    QuarnDiag_Printf(QUARN_DBG_PERF, "encVPPSGProcess OX Session %x, sequence header FBD Addr %x. size %d\n",
                     static_cast<unsigned>(s->nSessionId), static_cast<unsigned>(data),
                     static_cast<int>(filled));
    // Clearing the request stops the sets from being sent again when the same task is acquired
    // once more, for instance after waiting for its own output buffer or for a re-run at a higher
    // QP.
    t->param_set_copy = 0;
    return 0;
}

// The start flags of a task on its own (the pair bits are added by the caller).
uint32_t StartFlags(const VencSharedParam& p, const VencFrameTask* t) {
    const VencTuning* tuning = p.tuning;
    uint32_t flags = p.sliceDelivery != 0 ? 0x21u : 0x1u;
    const bool rotate = tuning != nullptr && (tuning->rotateCode & 1u) != 0;
    // When a frame takes two jobs, 0x100 goes with the second job only; the rotate code of the
    // tuning block counts only for frames done in one job.
    if ((rotate && p.vpssDsRotation == 0) || (p.vpssDsRotation != 0 && t->secondJob != 0)) {
        flags |= 0x100;
    }
    if (p.imageMode != 0) {
        uint32_t count = 0;
        const uint8_t* passes = QuarnVencHalGetPassTable(p.imageMode, t->head.lead.frameType, &count);
        // A missing pass table or an index past its end falls to 0x40, as does a pass code below
        // 3. encVPPSGProcess reads 0x40 again later to decide which completions to wait for.
        flags |= passes != nullptr && t->passIndex < count && passes[t->passIndex] >= 3 ? 0x80u : 0x40u;
    } else {
        flags |= p.pipelineMode == 1 ? 0x10u : p.pipelineMode == 2 ? 0x8u : 0u;
        const bool streamOnly = tuning != nullptr && tuning->streamOnlyFrame != 0;
        if (streamOnly || (p.vpssDsRotation != 0 && t->secondJob == 0)) {
            flags |= 0x40;
        }
    }
    return flags;
}

QuarnEncUnitConfig UnitConfig(const VencSharedParam& p) {
    QuarnEncUnitConfig c{};
    c.secureDebug = p.unitStart.secureDebug;
    c.bandwidth = p.unitStart.bandwidth;
    c.frameWidth = p.unitStart.width;
    c.frameHeight = p.unitStart.height;
    return c;
}

void PrintStart(const VencSharedParam& p, const VencFrameTask* t) {
    if (p.heicGridEnable != 0) {
        QuarnDiag_Printf(
            QUARN_DBG_PERF, "Venc_FW:Codec Type: HEIC VPPSG start VPPSG task for frame %d Partition %d:\n",
            static_cast<int>(t->head.lead.displayFrameNumber), static_cast<int>(t->partitionIndex));
    } else {
        QuarnDiag_Printf(QUARN_DBG_PERF, "Venc_FW:Codec Type: %d VPPSG start VPPSG task for frame %d \n",
                         static_cast<int>(p.codec), static_cast<int>(t->head.lead.displayFrameNumber));
    }
}

// The largest QP of the session's codec.
uint32_t MaxQp(const VencSharedParam& p) {
    // VP8 is tested first, so the bit depth matters only for the other codecs.
    return p.codec == QUARN_VENC_CODEC_VP8 ? 127 : p.bitDepth10 != 0 ? 63 : 51;
}

// An overflowing frame: coded again five QP steps higher while the codec allows a higher QP (not in a
// grid session, where the partition is reported dropped); one that cannot go higher is dropped, and a
// dropped reference drops the following frames up to the next intra frame. True when it is re-run.
bool RaiseQpOrDrop(QuarnVencSession* s, VencFrameTask* t, VencVppResult* r, uint32_t* dropUntilI) {
    // The new QP is stored in the task before the headers are rewritten and the frame QP is
    // programmed, because both calls work from the task. A frame at QP 48 with a limit of 51 goes
    // to 51, not 53; if it overflows again at 51 it is dropped.
    VencSharedParam& p = s->param;
    const uint32_t maxQp = MaxQp(p);
    if (p.heicGridEnable == 0 && t->head.lead.qp < maxQp) {
        const uint32_t raised = t->head.lead.qp + kQpStep;
        t->head.lead.qp = static_cast<uint8_t>(raised > maxQp ? maxQp : raised);
        const uint32_t end = QuarnVencHalWriteFrameHeaders(t, &p, t->hdrCmd.address);
        // The header length moves only when the rewritten headers end beyond the slice start;
        // otherwise the old count stays.
        if (end > t->sliceStartOffset) {
            t->hdrCmd.count = end;
        }
        QuarnVencHalProgramFrameQp(t, &p);
        QuarnDiag_Printf(QUARN_DBG_HIGH, "Venc frame No. %d, frame type: %d overflow, restart HW!\n",
                         static_cast<int>(t->head.lead.frameNumber),
                         static_cast<int>(t->head.lead.frameType));
        return true;
    }
    // The overflow becomes a plain drop. With restart at 0, WatchdogDrop leaves the result alone,
    // so the drop of the following frames has to be requested here.
    r->overflow = 0;
    r->drop = 1;
    r->restart = 0;
    if (t->head.lead.is_ref != 0) {
        *dropUntilI = 1;
    }
    QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Venc:frame display number: %d dropped by VPP due to overflow!",
                     "encVPPSGProcess", __LINE__, static_cast<int>(t->head.lead.displayFrameNumber));
    return false;
}

// A frame lost to the watchdog: a reference drops the following frames up to the next intra frame.
void WatchdogDrop(VencVppsgContext* v, VencFrameTask* t, VencVppResult* r) {
    // restart is set only when the watchdog fired, so frames dropped for other reasons pass
    // through unchanged. A reference keeps the flag and starts the drop run; for a non-reference
    // it is cleared, as no later frame depends on the lost picture.
    if (r->restart == 0) {
        return;
    }
    if (t->head.lead.is_ref != 0) {
        v->dropUntilI = 1;
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         "%s(%d): Venc:frame display number: %d dropped by VPP due to Watch dog!",
                         "encVPPSGProcess", __LINE__, static_cast<int>(t->head.lead.displayFrameNumber));
    } else {
        r->restart = 0;
    }
}

void ReleaseSecondOutput(QuarnVencSession* s, VencFrameTask* t) {
    // The task may be null, which lets the caller pass an absent partner. Zeroing the address
    // prevents a second release and makes the next acquisition take a new buffer if the frame is
    // run again.
    if (t != nullptr && t->secondOutputAddr != 0 && s->hExtraPool != nullptr) {
        (void)VBUF_ReleaseByPtr(s->hExtraPool, t->secondOutputAddr);
        t->secondOutputAddr = 0;
    }
}

void PopTask(VencWorkerContext* w) {
    (void)QuarnVencRingPopClear(&w->worker2Vpp);
}

// The end of a multi-pass image: its output, its inputs (the main one is held until the flush unless it
// ends the stream) and the Worker's feedback.
void FinishImage(QuarnVencSession* s, VencFrameTask* t, VencVppResult* r) {
    VencVppsgContext* v = s->pVppsg;
    // The caller has put the image size into the result before this point. An intra task of the
    // image queues no output here but still passes through the input and feedback steps below.
    if (!IsIntra(t)) {
        QuarnVencVppsgQueueReorder(t, r, s, 1);
    }
    if (s->param.inputKprs != 0 && t->secondInputAddr != 0) {
        const VencEbdMessage ebd = QuarnVencMakeEbd(s->nSessionId, QUARN_VENC_OK, 0, t->head.inputFilledLen,
                                                    t->head.inputTag, t->secondInputAddr, 0);
        QuarnVencSendMsg(s, ebd.words);
        t->secondInputAddr = 0;
    }
    // An input that ends the stream goes back now, as no later flush should be needed for it.
    // Otherwise its details are copied into the held fields, from which QuarnVencVppsgFlushAll
    // builds the return message.
    if (t->head.lead.eosKind != 0) {
        QuarnVencVppsgReturnInput(t, r, s);
    } else if (t->head.sourceBase != 0) {
        v->heldFilledLen = t->head.inputFilledLen;
        v->heldOffset = t->head.inputOffset;
        v->heldTag = t->head.inputTag;
        v->heldAddr = t->head.sourceBase;
        v->heldWord = t->head.lead.decisionWord;
        v->heldEosKind = t->head.lead.eosKind;
    }
    QuarnVencVppsgQueueFeedback(t, r, s);
    // The address is cleared last, after the return or the copy into the held fields, so the task
    // no longer refers to an input that has been passed on.
    t->head.sourceBase = 0;
}

} // namespace

// The task is only peeked at and stays in the queue until encVPPSGProcess pops it. A result of 1
// means wait, and the next signal runs this function from the top, so each step has to check
// whether an earlier attempt already did its work. Index 1 looks at the entry behind the head, the
// partner of a pair.
uint32_t QuarnVencVppsgAcquireTask(QuarnVencSession* s, VencFrameTask** out, uint32_t index) {
    VencWorkerContext* w = s->pWorker;
    VencVppsgContext* v = s->pVppsg;
    const VencSharedParam& p = s->param;
    auto* t = static_cast<VencFrameTask*>(index == 0 ? QuarnVencRingPeek(&w->worker2Vpp)
                                                     : QuarnVencRingPeekNext(&w->worker2Vpp));
    if (t == nullptr) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "The Venc VPPSG is waiting for task buffers.\n");
        return 1;
    }
    // In this mode each partition is passed on through vpp2Vsp, so a free slot is made sure of
    // before any hardware work starts.
    if (p.heicGridEnable != 0 && p.pipelineMode == 1 && QuarnVencRingWriteSlot(&v->vpp2Vsp) == nullptr) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "The Venc VPPSG is waiting for VSPAP to complete.\n");
        return 1;
    }
    t->producesBitstream = QuarnVencProducesBitstream(s, t);
    if (t->param_set_copy != 0 && CopyParamSets(s, t) != 0) {
        return 1;
    }
    uint32_t result = 0;
    const bool dropped = t->head.lead.drop != 0;
    if (p.pipelineMode == 1 || t->secondOutputUsed != 0) {
        // A dropped frame is not coded and needs no second buffer. The zero test keeps the buffer
        // from an earlier attempt that had to wait.
        if (!dropped && t->secondOutputAddr == 0) {
            VbufHandle* handle = nullptr;
            VBUF_New(s->hExtraPool, &handle, &t->secondOutputAddr);
            assert_loop(t->secondOutputAddr != 0 ? 1 : 0, __LINE__, kSource, nullptr);
        }
        if (p.mbi_dumping_extra_mode != 0x10 && t->producesBitstream != 0 && t->bitstreamAddr == 0 &&
            !TakeOutput(s, t)) {
            // The wait is recorded rather than returned at once, so the task pointer is still
            // handed to the caller; the next attempt finds bitstreamAddr at 0 and asks the pool
            // again.
            result = 1;
        }
    }
    const bool streamOnly = p.tuning != nullptr && p.tuning->streamOnlyFrame != 0;
    // Sessions with pipelineMode 1 take no output at this point unless they are stream-only. The
    // bitstreamAddr test also covers a buffer that was taken just above.
    if (s->nKind == QUARN_VENC_KIND_COMMANDS && !(p.pipelineMode == 1 && !streamOnly) &&
        t->producesBitstream != 0 && t->bitstreamAddr == 0 && !TakeOutput(s, t)) {
        result = 1;
    }
    *out = t;
    return result;
}

// Both completion signals are cleared before the start, since one left over from an earlier frame
// would end the wait in encVPPSGProcess too early. For a pair this runs for the partner first,
// which is only programmed, so the second clearing loses no completion.
void QuarnVencVppsgKick(QuarnVencSession* s, VencFrameTask* t, uint32_t core, uint32_t flags) {
    VencVppsgContext* v = s->pVppsg;
    VencSharedParam& p = s->param;
    (void)QuarnSignal_Clear(v->seSignal);
    (void)QuarnSignal_Clear(v->feSignal);
    // The first of two jobs writes no stream, so the command list and the stream state are set up
    // for the second job only.
    const bool firstJob = p.vpssDsRotation != 0 && t->secondJob == 0;
    if (p.pipelineMode == 2 && !firstJob) {
        QuarnCoreCtrl_LockHw(core);
        QuarnVencHalWriteCmdList(&p, t, core);
        QuarnCoreCtrl_UnlockHw(core);
    }
    if (p.tuning != nullptr && p.tuning->streamingOff == 0 && !firstJob) {
        p.streamState.core = core;
        p.streamState.headerBuffer = t->hdrCmd.address;
        p.streamState.headerOffset = t->hdrCmd.count;
        p.streamState.limit = p.bitstreamBufSize;
        // The counters restart at zero on each start, so a frame coded again writes from the
        // beginning of its buffer.
        p.streamState.bufferOffset = p.streamState.total = p.streamState.position = 0;
    }
    // A pair: the second task is only programmed on its core; the first one's start starts both.
    const uint32_t halFlags = (flags & 0x4u) != 0   ? QUARN_VENC_START_PROGRAM_ONLY
                              : (flags & 0x2u) != 0 ? QUARN_VENC_START_PAIR
                                                    : 0u;
    QuarnCoreCtrl_LockHw(core);
    QuarnVencHalStartVpp(&p, t, v, core, halFlags);
    QuarnCoreCtrl_UnlockHw(core);
}

void QuarnVencVppsgReadResults(VencVppResult* r, VencSharedParam* p, uint32_t core, const VencFrameTask* t) {
    // After a watchdog the result is left as the caller made it, because the statistics of a
    // stopped core mean nothing.
    if (QuarnCoreCtrl_VppWatchdogFired(core) != 0) {
        return;
    }
    QuarnVencHalReadSearchStats(r, p, core, t);
    if (p->sliceDelivery != 0) {
        r->sliceOverflow = r->sliceSize > p->bitstreamBufSize ? 0x100Cu : 0u;
    }
    // The second buffer is shared with the header commands, so only the remainder counts: with
    // 1000 bytes and 200 for headers, 801 bytes overflow and 800 still fit.
    if (p->pipelineMode == 1) {
        r->overflow = p->secondOutputSize - p->headerCmdBufSize < r->size ? 1 : 0;
    } else if (p->codec == QUARN_VENC_CODEC_VP8) {
        // The counts are in bits and the two parts are checked against separate shares of the
        // buffer. With a first partition of 1000 bytes, 4000 + 4800 bits make 1100 bytes and
        // overflow, however few token bytes there are.
        const uint32_t first = (r->vp8PartitionBits[0] + r->vp8PartitionBits[1]) / 8;
        const uint32_t tokens = r->vp8PartitionBits[2] / 8;
        r->overflow =
            first > p->firstPartitionSize || tokens > p->bitstreamBufSize - p->firstPartitionSize ? 1 : 0;
    } else {
        r->overflow = r->size > p->bitstreamBufSize ? 1 : 0;
    }
}

// Codes the current task, and its partner when there is one, from start to hand-off. A result of 0
// lets QuarnVencRunStage carry on at once, either with a new acquisition or, if the sub-state is
// unchanged, with the same task; 1 ends the loop until the next signal.
uint32_t encVPPSGProcess(QuarnVencSession* s) {
    VencVppsgContext* v = s->pVppsg;
    VencWorkerContext* w = s->pWorker;
    VencSharedParam& p = s->param;
    VencFrameTask* a = v->current;
    // v->partner is refreshed only for a paired task and may still point to an earlier one, so
    // pairFlag decides whether it is looked at.
    VencFrameTask* b = a->pairFlag != 0 ? v->partner : nullptr;
    VencVppResult ra{};
    VencVppResult rb{};
    // Step 1: after a dropped reference every frame up to the next intra frame is dropped.
    if (v->dropUntilI != 0) {
        if (IsIntra(a)) {
            v->dropUntilI = 0;
        } else {
            a->head.lead.drop = 1;
            if (b != nullptr) {
                b->head.lead.drop = 1;
            }
        }
    }
    // Steps 2 and 3: cores and start flags.
    const uint32_t coreA = v->encoderIndex;
    const uint32_t coreB = coreA ^ 1u;
    const uint32_t split = p.pipelineMode == 1 || p.imageMode != 0 ? 1 : 0;
    uint32_t flagsA = StartFlags(p, a);
    uint32_t flagsB = b != nullptr ? StartFlags(p, b) : 0;
    // The pair bits apply only if both frames are really coded. When one is dropped the other
    // keeps bit 0x1 and starts by itself.
    if (b != nullptr && a->head.lead.drop == 0 && b->head.lead.drop == 0) {
        // Frames count as apart when their types differ or their temporal layers are more than one
        // step from each other: layers 0 and 2 are apart, 1 and 2 are not.
        const bool apart = a->head.lead.frameType != b->head.lead.frameType ||
                           (a->head.lead.temporal_id > b->head.lead.temporal_id + 1) ||
                           (b->head.lead.temporal_id > a->head.lead.temporal_id + 1);
        flagsA = (flagsA & ~1u) | 2u | (apart ? 0x200u : 0u);
        flagsB = (flagsB & ~1u) | 4u | (apart ? 0x200u : 0u);
    }
    const QuarnEncUnitConfig config = UnitConfig(p);
    // Step 4: the partner first, on the other core.
    a->started = 1;
    ra.drop = a->head.lead.drop;
    if (b != nullptr) {
        b->started = 1;
        rb.drop = b->head.lead.drop;
        // The partner has to be programmed before the first task is started, because that start
        // sets both cores going.
        if (rb.drop == 0) {
            QuarnCoreCtrl_VppEncStart(coreB, s->nEncoderIndex, split, flagsB, s->bSecure, &config);
            PrintStart(p, b);
            QuarnVencVppsgKick(s, b, coreB, flagsB);
        }
    }
    // Step 5. An image task without a pass (an intra task of a single-pass image) starts nothing.
    const bool noPass = p.imageMode != 0 && a->passIndex >= a->passCount;
    uint32_t startTime = 0;
    if (ra.drop == 0 && !noPass) {
        QuarnCoreCtrl_VppEncStart(coreA, s->nEncoderIndex, split, flagsA, s->bSecure, &config);
        PrintStart(p, a);
        // An image pass does not go through QuarnVencVppsgKick, so the completion signals are
        // cleared here.
        if (p.imageMode != 0) {
            (void)QuarnSignal_Clear(v->seSignal);
            (void)QuarnSignal_Clear(v->feSignal);
            QuarnVencHalStartMePass(&p, a, v, coreA);
        } else {
            QuarnVencVppsgKick(s, a, coreA, flagsA);
        }
        // The elapsed time is later formed as this value minus a new reading, which suits a timer
        // that counts down.
        startTime = QuarnCoreCtrl_ReadTimer();
    }
    // Step 6: the completions.
    const bool started = (ra.drop == 0 && !noPass) || (b != nullptr && rb.drop == 0);
    // Without a started core no completion would arrive and the wait would not end, so a task that
    // is wholly dropped or has no pass skips it.
    if (started) {
        const bool streamOnly = p.tuning != nullptr && p.tuning->streamOnlyFrame != 0;
        // A start with flag 0x40 waits for feSignal alone. Otherwise an image pass waits for
        // seSignal alone and a normal frame for feSignal and then seSignal, except that slice
        // delivery in mode 2 leaves out seSignal.
        if (streamOnly || (flagsA & 0x40u) != 0) {
            (void)QuarnSignal_Wait(v->feSignal);
        } else {
            if (p.imageMode == 0) {
                (void)QuarnSignal_Wait(v->feSignal);
                QuarnDiag_Printf(QUARN_DBG_HIGH, "Venc VPPSG: VPSS done\n");
            }
            if (!(p.sliceDelivery != 0 && p.sliceModeLive == 2)) {
                (void)QuarnSignal_Wait(v->seSignal);
                QuarnDiag_Printf(QUARN_DBG_HIGH, "Venc VPPSG: SE done\n");
            }
        }
        if (p.imageMode != 0 && a->passIndex + 1u >= a->passCount) {
            QuarnVencWriteReg(coreA, 0x0008, 0);
        }
    }
    // Steps 7 and 8.
    if (ra.drop == 0) {
        QuarnDiag_Printf(QUARN_DBG_PERF,
                         "Venc_FW:Codec Type: %d VPPSG end VPPSG task for frame %d, Cycle used: %d:\n",
                         static_cast<int>(p.codec), static_cast<int>(a->head.lead.displayFrameNumber),
                         static_cast<int>(startTime - QuarnCoreCtrl_ReadTimer()));
    }
    const bool firedA = QuarnCoreCtrl_VppWatchdogFired(coreA) != 0;
    const bool firedB = b != nullptr && QuarnCoreCtrl_VppWatchdogFired(coreB) != 0;
    if (firedA) {
        QuarnDiag_Printf(QUARN_DBG_FATAL, "%s(%d): Encoder: VPP wd fired for core: %d, frame num: %d!\n",
                         "encVPPSGProcess", __LINE__, static_cast<int>(coreA),
                         static_cast<int>(a->head.lead.displayFrameNumber));
    }
    if (firedB) {
        QuarnDiag_Printf(QUARN_DBG_FATAL, "%s(%d): Encoder: VPP wd fired for core: %d, frame_num: %d!\n",
                         "encVPPSGProcess", __LINE__, static_cast<int>(coreB),
                         static_cast<int>(b->head.lead.displayFrameNumber));
    }
    // Step 9: results; an overflow raises the QP (or drops the frame at the codec's largest QP).
    bool rerun = false;
    const auto results = [&](VencFrameTask* t, VencVppResult* r, uint32_t core, bool fired, uint32_t flags) {
        // No results are read after a watchdog. The drop and restart flags set here are what
        // WatchdogDrop later acts on.
        if (fired) {
            r->drop = 1;
            r->restart = 1;
        } else if (p.imageMode == 0) {
            if (p.vpssDsRotation != 0 && t->secondJob == 0) {
                r->size = 0; // the first job writes the intermediate picture, no stream
            } else {
                QuarnVencVppsgReadResults(r, &p, core, t);
            }
        }
        // Each VppEncStart is matched by one VppEncDone with the same split and flags, also after
        // a watchdog, and only once the results have been read from the core.
        QuarnCoreCtrl_VppEncDone(core, s->nEncoderIndex, split, flags);
        // With slice delivery an overflow never leads to a re-run. Otherwise one overflowing frame
        // of a pair is enough to set rerun for both.
        if (r->overflow != 0 && p.sliceDelivery == 0 && RaiseQpOrDrop(s, t, r, &v->dropUntilI)) {
            rerun = true;
        }
    };
    // These conditions repeat those of the starts above, so a core that was not started is neither
    // read nor marked done.
    if (ra.drop == 0 && !noPass) {
        results(a, &ra, coreA, firedA, flagsA);
    }
    if (b != nullptr && rb.drop == 0) {
        results(b, &rb, coreB, firedB, flagsB);
    }
    // Step 10.
    if (a->secondOutputUsed != 0) {
        ReleaseSecondOutput(s, a);
        ReleaseSecondOutput(s, b);
    }
    // Step 11: the hand-off.
    SignalRef* next =
        p.pipelineMode == 1 && s->pVspap != nullptr ? s->pVspap->ownSignal : s->pReorder->ownSignal;
    const bool streamOnly = p.tuning != nullptr && p.tuning->streamOnlyFrame != 0;
    if (streamOnly) {
        // Every stream-only task leaves the queue, a dropped one (an end of stream too) with its input
        // returned and its output, when it holds one, as an empty frame.
        if (a->producesBitstream != 0) {
            QuarnVencVppsgQueueReorder(a, &ra, s, 1);
        }
        QuarnVencVppsgReturnInput(a, &ra, s);
        PopTask(w);
        Signal(next);
    } else if (p.heicGridEnable != 0) {
        genTasks(a, &ra, s);
        Signal(next);
        // The task stays at the head of the queue until its last partition. With four partitions,
        // indexes 0 to 2 go round again and index 3 pops the task.
        if (a->partitionIndex + 1 >= p.partitionCount) {
            PopTask(w);
        } else {
            ++a->partitionIndex;
            a->started = 0;
            // The buffer just used has gone on with this partition, so its address is cleared and
            // the next acquisition takes a fresh one.
            if (p.pipelineMode == 1) {
                a->secondOutputAddr = 0;
            } else {
                a->bitstreamAddr = 0;
            }
            v->subState = QUARN_VENC_STAGE_ACQUIRE;
            return 0;
        }
    } else if (p.imageMode != 0) {
        // The sub-state is left alone, so QuarnVencRunStage calls this function again without a
        // new acquisition. With three passes the index goes to 1 and 2 and returns here, then
        // reaches 3 and the image is finished.
        if (!noPass && ++a->passIndex < a->passCount) {
            a->started = 0;
            return 0; // the next pass of the same task
        }
        ra.size = p.imageAreaSize;
        FinishImage(s, a, &ra);
        PopTask(w);
        Signal(s->pReorder->ownSignal);
    } else if (p.vpssDsRotation != 0 && a->secondJob == 0 && !rerun) {
        // The same task is acquired again for its second job and keeps the output buffer it
        // already holds.
        a->secondJob = 1;
        a->started = 0;
        v->subState = QUARN_VENC_STAGE_ACQUIRE;
        return 0;
    } else if (rerun) {
        // Both stay at the head of the queue and run again with the raised QP.
        a->started = 0;
        if (b != nullptr) {
            b->started = 0;
        }
    } else {
        // The job marker is reset for a finished frame only; a re-run leaves it set and so repeats
        // just the second job.
        if (p.vpssDsRotation != 0) {
            a->secondJob = 0;
        }
        // The watchdog handling comes before genTasks so that the result is handed on with its
        // final restart flag.
        WatchdogDrop(v, a, &ra);
        if (b != nullptr && rb.drop != 0) {
            WatchdogDrop(v, b, &rb);
        }
        // Each task is handed on before it is popped, and the current one goes before its partner,
        // because a pop takes whatever is at the head of the queue.
        genTasks(a, &ra, s);
        PopTask(w);
        if (b != nullptr) {
            genTasks(b, &rb, s);
            PopTask(w);
        }
        Signal(next);
    }
    // Step 12.
    Signal(w->ownSignal);
    // A coded frame ends the work loop by returning 1, so the stage signals itself to come back
    // for the next task. After a dropped frame the loop simply goes on.
    Signal(v->ownSignal);
    v->subState = QUARN_VENC_STAGE_ACQUIRE;
    return ra.drop == 0 ? 1 : 0;
}

void QuarnVencVppsgTask(void* object) {
    QuarnVencSession* s = QuarnVencStepBegin(object, kSource);
    VencVppsgContext* v = s->pVppsg;
    if (v == nullptr) {
        return;
    }
    // The signal is cleared before the queue is looked at, so one that arrives during the work is
    // kept and causes another run.
    QuarnVencStepClear(v->ownSignal);
    if (QuarnVencInTransition(s)) {
        QuarnVencAcknowledge(s, &s->bVppsgAcked);
        return;
    }
    // encVPPSGProcess uses the Worker and the reorder stage without testing them, so both must
    // exist before the loop starts.
    if (s->eState != QUARN_VENC_STATE_EXECUTING || s->pWorker == nullptr || s->pReorder == nullptr) {
        return;
    }
    QuarnVencRunStage(
        &v->subState, &v->current, &v->partner,
        [s](VencFrameTask** task, uint32_t index) { return QuarnVencVppsgAcquireTask(s, task, index); },
        [s] { return encVPPSGProcess(s); }, [](const VencFrameTask* task) { return task->pairFlag != 0; });
}

void QuarnVencVppsgFlushAll(QuarnVencSession* s) {
    VencVppsgContext* v = s->pVppsg;
    if (v == nullptr) {
        return;
    }
    // This returns the input that FinishImage kept back. Zeroing the address afterwards makes a
    // second flush harmless for it.
    if (s->param.imageMode != 0 && v->heldAddr != 0 && v->heldEosKind == 0) {
        const VencEbdMessage ebd =
            QuarnVencMakeEbd(s->nSessionId, 0, v->heldOffset, v->heldFilledLen, v->heldTag, v->heldAddr, 0);
        QuarnVencSendMsg(s, ebd.words);
        v->heldAddr = 0;
    }
    // Pending feedback for the Worker is thrown away entry by entry until the ring is empty.
    while (QuarnVencRingPopClear(&v->vpp2Worker) != nullptr) {
    }
    if (s->pVspap == nullptr) {
        return;
    }
    while (auto* task = static_cast<VencVspTask*>(QuarnVencRingPop(&v->vpp2Vsp))) {
        // Only a task that has not been started gives its buffers back here. One that has been
        // started is just cleared, and its buffers are left alone.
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
