#include "quarn_venc_worker_frame.h"

#include <cstring>

#include "dx_quarn_venc_host_driver.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_venc_buffer_msgs.h"
#include "quarn_venc_commands.h"
#include "quarn_venc_components.h"
#include "quarn_venc_crop_scale.h"
#include "quarn_venc_extradata_in.h"
#include "quarn_venc_frame_type.h"
#include "quarn_venc_hal.h"
#include "quarn_venc_intra_refresh.h"
#include "quarn_venc_references.h"
#include "quarn_venc_session.h"
#include "quarn_venc_worker_dyncfg.h"
#include "quarn_venc_worker_restart.h"

namespace {

constexpr const char* kSource = QUARN_VENC_WORKER_SOURCE;

bool IsH26x(const VencSharedParam& p) {
    return p.codec == QUARN_VENC_CODEC_H264 || p.codec == QUARN_VENC_CODEC_HEVC;
}

// The end-of-stream kind of a task from the Worker's end-of-stream variant.
uint8_t EosKind(uint8_t variant) {
    switch (variant) {
    case 0:
        return 1;
    case 1:
        return 2;
    case 2:
        return 3;
    default:
        assert_loop(0, __LINE__, kSource, nullptr);
        return 0;
    }
}

VencCropSource CropSource(const QuarnVencSession* s, const VencInputFrame* input) {
    const VencSharedParam& p = s->param;
    if (s->nKind == QUARN_VENC_KIND_HOST_PARSED || p.heicGridEnable != 0) {
        return VencCropSource::Descriptor;
    }
    if ((input->nFlags & QUARN_VENC_FLAG_EXTRADATA) != 0 && p.extradataIndexA == 1) {
        return VencCropSource::Extradata;
    }
    return VencCropSource::Configured;
}

// End of stream and pairing (the pair flag alternates over the frames of a pair-processing session).
void SetEosAndPair(const VencSharedParam& p, VencWorkerContext* w) {
    VencFrameDecision* d = &w->decision;
    if (d->eosFlag != 0) {
        d->pairFlag = 0;
        d->eosKind = EosKind(w->eosVariant);
        return;
    }
    d->eosKind = 0;
    if (p.enable_pair_process != 0) {
        if (d->frame_type == QUARN_VENC_FRAME_I && p.gopCode != 12) {
            d->pairFlag = 0;
        } else {
            d->pairFlag ^= 1u;
        }
    }
    if (p.enable_pair_process == 0 || p.pairProcessActive == 0) {
        d->pairFlag = 0;
    }
}

void FillTask(const QuarnVencSession* s, VencWorkerContext* w, uint32_t frameCounter, VencFrameTask* t) {
    const VencSharedParam& p = s->param;
    const VencFrameDecision& d = w->decision;
    const VencInputFrame* in = d.inputDesc;
    std::memset(t, 0, sizeof(*t));
    VencTaskLead& lead = t->head.lead;
    lead.frameType = d.frame_type;
    lead.qp = d.slice_qp;
    lead.drop = d.frameDrop;
    lead.returnInput = 1;
    lead.is_ref = d.is_ref;
    lead.refControl = d.refControl;
    lead.idr = d.idr;
    lead.temporal_id = d.temporal_id;
    lead.eosKind = d.eosKind;
    lead.eosKind2 = d.eosKind;
    lead.frameNumber = frameCounter;
    lead.displayFrameNumber = static_cast<uint32_t>(d.frameNumber);
    lead.ltrInfo = d.ltrInfo;
    lead.reconAddr = d.reconAddr;
    lead.decisionWord = d.reconWord;
    t->head.nFlags = in->nFlags;
    t->head.markTarget = in->markTarget;
    t->head.markData = in->markData;
    t->head.inputTag = in->inputTag;
    t->head.nTimeStampLo = in->nTimeStampLo;
    t->head.nTimeStampHi = in->nTimeStampHi;
    t->head.sourceBase = in->inputAddr;
    t->head.inputOffset = in->offset;
    t->head.inputFilledLen = in->nFilledLen;
    t->inExtradataAddr = in->extradataAddr;
    static_assert(sizeof(t->vp8Block) == sizeof(d.vp8));
    std::memcpy(t->vp8Block, &d.vp8, sizeof(t->vp8Block));
    t->descriptorWord = d.descriptorWord;
    t->dxInputEntry[0] = d.dxInputEntry[0];
    t->dxInputEntry[1] = d.dxInputEntry[1];
    t->resolutionChange = d.resolutionChange;
    t->dynListA = d.dynListA;
    t->cachedList = d.cachedList;
    t->ppList = d.ppList;
    t->hdrCmd = d.hdrCmd;
    t->dynListB = d.dynListB;
    t->controlMap = d.controlMap;
    t->statsBufAddr = d.win_p2b8_addr;
    t->pingPongAddr = d.pingPongAddr;
    t->pairFlag = d.pairFlag;
    t->slice_sao_luma = d.slice_sao_luma;
    t->slice_sao_chroma = d.slice_sao_chroma;
    t->qpTable = d.qpTable;
    t->sliceStartOffset = d.sliceStartOffset;
    t->param_set_copy = d.param_set_copy;
    t->param_set_copy_len = d.param_set_copy_len;
    t->secondJob = d.framePass;
    t->sei_len = d.sei_len;
    t->prefix_len = d.prefix_len;
    t->aud_ps_len = d.aud_ps_len;
    t->partitionIndex =
        d.frameDrop != 0 && p.heicGridEnable != 0 && p.partitionCount != 0 ? p.partitionCount - 1 : 0;
    if (p.imageMode != 0) {
        t->secondInputAddr = d.refAddr0;
        t->passIndex = 0;
        t->passCount = d.passCount;
        std::memcpy(t->passEnd, d.passEnd, sizeof(t->passEnd));
    }
}

// A frame that cannot be coded after the decision took it: the picture's reconstruction entry is given
// up, so that no later picture refers to a picture that was never coded.
void ForgetPicture(VencMeContext* me) {
    if (me->currentEntry < QUARN_VENC_DPB_ENTRIES) {
        VencDpbEntry& e = me->dpb[me->currentEntry];
        e.marking = 0;
        e.poc = QUARN_VENC_POC_FREE;
    }
}

} // namespace

VencWorkerFrameOutcome QuarnVencWorkerPrepareFrame(QuarnVencSession* s) {
    VencWorkerContext* w = s->pWorker;
    assert_loop(w != nullptr ? 1 : 0, __LINE__, kSource, nullptr);
    VencSharedParam& p = s->param;
    VencFrameDecision* d = &w->decision;
    VencWorkerFrameOutcome out{VencFramePrepared::Wait, 0, QUARN_VENC_OK};
    if (d->inputDesc == nullptr) {
        d->inputDesc = w->inputDesc;
    }
    // The VP8 and VP9 frame decision is not part of this path: their frames wait.
    const uint32_t frameCounter = w->me->frameCounter;
    const VencFrameTypeJob job{&p,
                               w->me,
                               &s->input,
                               d,
                               w->frameType,
                               &w->eosVariant,
                               s->nKind,
                               w->rc,
                               s,
                               w->frameListPool.costTables};
    if (!IsH26x(p) || QuarnVencDecideFrameType(job) != 1) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "Venc Worker is waiting for input frame.\n");
        return out;
    }
    VencInputFrame* in = d->inputDesc;
    d->descriptorWord = in->commandWord20;
    if (d->frameDrop == 0) {
        QuarnVencMeSetupReferences(&p, w->me, d, w->frameType);
        if ((in->nFlags & QUARN_VENC_FLAG_EXTRADATA) != 0) {
            out.refusedRecords = QuarnVencExtraDataParsing(in, &p, d);
        }
        // The control map: intra refresh (the test and region-QP maps are not built yet: a session
        // configured for them codes its frames with the map as it stands).
        if (p.irMapSize == 0) {
            d->controlMap = 0;
        } else if (p.rawConfigUsed == 0 && p.roiQpExtradata == 0) {
            workerProgramIR_OverRide(&p, w->irMaps, &w->irMapIndex, d, w->hal);
        }
        const uint32_t status = QuarnVencSetupCropScale(in, &p, w->hal, d, CropSource(s, in));
        if (status != QUARN_VENC_OK) {
            ForgetPicture(w->me);
            out.result = VencFramePrepared::Refused;
            out.status = status;
            return out;
        }
        const QuarnVencHalCtx* r = w->hal;
        d->resolutionChange = r->cropRect[2] > p.outputWidth || r->cropRect[3] > p.outputHeight ? 1 : 0;
        SetEosAndPair(p, w);
    } else if (d->eosFlag != 0) {
        // An end-of-stream marker travels as a dropped task.
        d->pairFlag = 0;
        d->eosKind = EosKind(w->eosVariant);
    }
    // The frame's ping-pong buffer: the two alternate unless the pipeline runs one frame at a time.
    d->pingPongAddr = w->pingPong[w->pingPongIndex & 1u];
    w->pingPongIndex ^= p.pipelineExtra;
    w->subState = QUARN_VENC_WORKER_ACQUIRE;
    auto* task = static_cast<VencFrameTask*>(QuarnVencRingWriteSlot(&w->worker2Vpp));
    assert_loop(task != nullptr ? 1 : 0, __LINE__, kSource, nullptr);
    if (task == nullptr) {
        return out;
    }
    FillTask(s, w, frameCounter, task);
    out.result = VencFramePrepared::Queued;
    return out;
}

namespace {

void SignalComponent(SignalRef* signal) {
    if (signal != nullptr) {
        (void)QuarnSignal_Set(signal);
    }
}

// Programs the frame's hardware command lists and header commands (the frame lists and the
// pre-processing lists; the stream lists alone for stream-only frames) and copies the list slots into
// the prepared task. False when the frame's headers do not fit their buffer (the hardware layer has
// told the host): the frame cannot be coded.
bool ProgramFrame(QuarnVencSession* s, VencWorkerContext* w, VencFrameTask* task) {
    VencSharedParam& p = s->param;
    VencFrameDecision* d = &w->decision;
    const VencTuning* t = p.tuning;
    bool fits = true;
    if (t != nullptr && t->streamOnlyFrame != 0) {
        QuarnVencHalProgramStream(s, d);
    } else if (p.imageMode != 0) {
        p.hwCycleBudget = 540;
        QuarnVencHalProgramMultiPass(s, d, &p);
    } else {
        if (p.vpssDsRotation != 0) {
            d->framePass = 0;
            QuarnVencHalProgramStream(s, d);
            d->framePass = 1;
        } else if (p.enable_pair_process != 0) {
            QuarnVencSwapPairSet(&p);
        }
        QuarnVencHalProgramFrame(s, d, &p);
        fits = QuarnVencHalProgramPreproc(s, d, &p);
    }
    task->dynListA = d->dynListA;
    task->cachedList = d->cachedList;
    task->ppList = d->ppList;
    task->hdrCmd = d->hdrCmd;
    task->dynListB = d->dynListB;
    task->qpTable = d->qpTable;
    task->sliceStartOffset = d->sliceStartOffset;
    static_assert(sizeof(d->slice_hdr_snapshot) <= sizeof(task->sliceHeaderWriter));
    std::memcpy(task->sliceHeaderWriter, &d->slice_hdr_snapshot, sizeof(d->slice_hdr_snapshot));
    task->sei_len = d->sei_len;
    task->prefix_len = d->prefix_len;
    task->aud_ps_len = d->aud_ps_len;
    task->param_set_copy = d->param_set_copy;
    task->param_set_copy_len = d->param_set_copy_len;
    task->secondJob = d->framePass;
    task->controlMap = d->controlMap;
    if (p.imageMode != 0) {
        task->passCount = d->passCount;
        std::memcpy(task->passEnd, d->passEnd, sizeof(task->passEnd));
    }
    return fits;
}

void RefuseInput(QuarnVencSession* s, VencInputFrame* in, uint32_t status) {
    if (s->nKind == QUARN_VENC_KIND_HOST_PARSED) {
        dx_Venc_RefuseFrame(s, in, status); // a frame done carrying the status
        in->inputAddr = 0;
        return;
    }
    const VencEbdMessage ebd = QuarnVencMakeEbd(s->nSessionId, status, in->offset, in->nFilledLen,
                                                in->inputTag, in->inputAddr, in->extradataAddr);
    QuarnVencSendMsg(s, ebd.words);
    in->inputAddr = 0;
}

} // namespace

uint32_t QuarnVencWorkerEncodeFrame(QuarnVencSession* s) {
    VencWorkerContext* w = s->pWorker;
    VencFrameDecision* d = &w->decision;
    // A full queue to the VPPSG (stream-only frames are committed without waiting for feedback): the
    // Worker waits until the VPPSG takes a task.
    if (QuarnVencRingWriteSlot(&w->worker2Vpp) == nullptr) {
        return 1;
    }
    if (d->dynCfgGate != 0 && QuarnVencDynPending(s) != 0) {
        workerProcessDynamicCfg(s, w);
    }
    // The sequence-header setting: every IDR picture repeats the parameter sets.
    w->frameType->repeatHeaders = d->paramCopyByte != 0 ? 1 : 0;
    const VencWorkerFrameOutcome out = QuarnVencWorkerPrepareFrame(s);
    if (out.refusedRecords != 0) {
        // The frame is coded without the records the host got wrong; the host learns of them.
        QuarnVencPostError(s, QUARN_VENC_ERR_BAD_PARAMETER, out.refusedRecords);
    }
    if (out.result == VencFramePrepared::Refused) {
        RefuseInput(s, d->inputDesc, out.status);
        SignalComponent(w->ownSignal); // the frames behind it are still to be coded
        return 1;
    }
    if (out.result != VencFramePrepared::Queued) {
        return 1;
    }
    auto* task = static_cast<VencFrameTask*>(QuarnVencRingWriteSlot(&w->worker2Vpp));
    if (task != nullptr && task->head.lead.drop == 0 && !ProgramFrame(s, w, task)) {
        ForgetPicture(w->me);
        RefuseInput(s, d->inputDesc, QUARN_VENC_ERR_TOO_SMALL);
        w->subState = QUARN_VENC_WORKER_ENCODE;
        SignalComponent(w->ownSignal);
        return 1;
    }
    return 0;
}

uint32_t encWorkerAcquireBuffers(QuarnVencSession* s) {
    VencWorkerContext* w = s->pWorker;
    const VencSharedParam& p = s->param;
    VencFrameDecision* d = &w->decision;
    auto* task = static_cast<VencFrameTask*>(QuarnVencRingWriteSlot(&w->worker2Vpp));
    assert_loop(task != nullptr ? 1 : 0, __LINE__, kSource, nullptr);
    if (task == nullptr) {
        return 1;
    }
    task->bitstreamAddr = 0;
    task->secondOutputAddr = 0;
    if (s->nKind != QUARN_VENC_KIND_COMMANDS) {
        // Host-parsed sessions take their output buffers from the host-parsed layer's lists; until that
        // layer hands them over the task waits here, uncommitted.
        return 1;
    }
    QuarnDiag_Printf(QUARN_DBG_MED,
                     "Venc frame No. %d FrameType=%d, FrameQP=%d, IDRFrame=%d, FrameDrop=%d.\n",
                     static_cast<int>(task->head.lead.displayFrameNumber), static_cast<int>(d->frame_type),
                     static_cast<int>(d->slice_qp), static_cast<int>(d->idr), static_cast<int>(d->frameDrop));
    task->pairFlag = d->pairFlag;
    task->head.lead.reconAddr = d->reconAddr;
    task->head.lead.decisionWord = d->reconWord;
    task->secondOutputUsed = p.lowLatency;
    (void)QuarnVencRingCommit(&w->worker2Vpp);
    // The descriptor's buffer now belongs to the task.
    d->inputDesc->inputAddr = 0;
    SignalComponent(s->pVppsg != nullptr ? s->pVppsg->ownSignal : nullptr);
    ++d->tasksQueued;
    if (d->pairFlag != 0) {
        w->subState = QUARN_VENC_WORKER_ENCODE; // the second frame of the pair follows at once
    } else {
        ++d->framesCommitted;
        const bool streamOnly = p.tuning != nullptr && p.tuning->streamOnlyFrame != 0;
        w->subState = streamOnly ? QUARN_VENC_WORKER_ENCODE : QUARN_VENC_WORKER_VPP_FEEDBACK;
    }
    w->profileFlag = p.forceHighProfile != 0 ? 1 : 0;
    SignalComponent(w->ownSignal);
    return 1;
}
