/*
 * Runs the forward step of a session as a state machine: it takes an input, gives each frame in it
 * a record, has the header engine parse the header and queues the record to the stream step. A
 * state either goes on to the next one at once or stops, and fwdState then tells where the next
 * run resumes. The record in work is kept by address in filling until it is queued. A sequence
 * change leads through states 4 and 5, which send a marker ahead of the frame and hold the frame
 * until the change is settled. Damage found on the way is gathered in inputCorrupt, which state 3
 * writes into the record.
 */
#include "vpx_fwd_path.h"

#include <cstring>

#include "hal_memory.h"
#include "quarn_cache.h"
#include "quarn_corectrl_units.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_hfi_packet.h"
#include "quarn_msg.h"
#include "vpx_cce.h"
#include "vpx_frame_info.h"
#include "vpx_prob_buffers.h"
#include "vpx_seq_decision.h"
#include "vpx_vp9_parse.h"
#include "vpx_vp9_slots.h"

namespace {

constexpr const char* kSource = "vpx_fwd_path";
constexpr uint32_t kGoOn = 0;
constexpr uint32_t kStop = 1;
// Lower bounds for the output count asked of the host when a sequence change needs new buffers.
constexpr uint32_t kVp8MinOutputs = 6;
constexpr uint32_t kVp9MinOutputs = 11;
// The event of an end of stream that came without a buffer but with a length.
constexpr uint32_t kInvalidInput = 0x1003;

// Null means that no record is in work. States 2 to 4 use the result unchecked, because state 1
// has set filling before they run.
VpxFrameInfo* Filling(const VpxDecoder* d) {
    return d->filling != 0 ? vpxDec_FrameAt(d->filling) : nullptr;
}

// A zero-filled record from the frame-info pool (its address in data), or nullptr when all are taken.
VpxFrameInfo* TakeRecord(VpxDecoder* d, uint32_t* data) {
    VbufHandle* handle = nullptr;
    VBUF_New(d->frameInfoPool, &handle, data);
    if (handle == nullptr) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "vpxDecoder: All Frame Info buffers taken ");
        return nullptr;
    }
    auto* f = static_cast<VpxFrameInfo*>(hal_fw_ptr(*data));
    // Zero is the neutral value of the fields: no end of stream, no marker, no buffers, no error.
    // The handle has to be stored after the fill, which would wipe it.
    std::memset(f, 0, sizeof *f);
    f->self = handle;
    return f;
}

bool ProtectedSession(const VpxDecoder* d) {
    return d->base->protectionMode == 1;
}

// The VP9 superframe index at the end of the input, copied by the header engine through the input window
// (whose reads the engine bounds), in a protected session and in an open one alike: the input's address
// and lengths are the host's word, and the firmware does not read memory by them. A damaged index marks
// the input corrupt.
void ReadSuperframeIndex(VpxDecoder* d) {
    QuarnVideoDecoder* base = d->base;
    const uint32_t length = d->taken.length;
    // Without a copy buffer the index is not read, and the input goes on as one frame.
    if (d->superframeCopy == 0) {
        return;
    }
    const uint32_t core = base->coreIndex;
    // Every start needs its matching done, which is why the done call comes before the result is
    // examined and the function can return.
    QuarnCoreCtrl_CceDecStart(core, core, base->codec);
    CceReader_Init(&d->reader, core, base->coreWorker);
    QuarnCache_CleanInvalidateRange(d->superframeCopy, VPX_SUPERFRAME_COPY_SIZE);
    std::memset(hal_fw_ptr(d->superframeCopy), 0, VPX_SUPERFRAME_COPY_SIZE);
    VpxCceInput input{};
    input.buffer = d->input.packetBuffer;
    input.allocLength = d->input.allocLength;
    input.dataStart = d->taken.dataStart;
    input.filledLength = length;
    input.protectedSession = ProtectedSession(d) ? 1u : 0u;
    input.vp9 = 1;
    const int32_t copied = vpxDec_GetSuperframeHeader(&d->reader, &input, d->superframeCopy);
    QuarnCoreCtrl_CceDecDone(core, base->codec);
    // A result of -1 condemns the input, while a failed, empty or oversized copy below leaves the
    // sub-frame state reset, and the input is then taken as one frame.
    if (copied == -1) {
        d->inputCorrupt = 1;
        return;
    }
    // The engine's result is the count of bytes it copied; a failed copy is not parsed.
    if ((static_cast<uint32_t>(copied) & VPX_CCE_RESULT_FAILED) != 0 || copied == 0 ||
        static_cast<uint32_t>(copied) > VPX_SUPERFRAME_MAX_INDEX) {
        return;
    }
    // The engine wrote to memory behind the cache, so stale lines must go before the processor
    // reads the copy.
    QuarnCache_InvalidateRange(d->superframeCopy, VPX_SUPERFRAME_COPY_SIZE);
    bool corrupt = false;
    (void)vpxDec_ParseForSuperFrame(static_cast<const uint8_t*>(hal_fw_ptr(d->superframeCopy)),
                                    static_cast<uint32_t>(copied), length, true, d->frameCounter,
                                    &d->subFrames, &corrupt);
    if (corrupt) {
        d->inputCorrupt = 1;
    }
}

// State 0.
uint32_t GetInput(VpxDecoder* d) {
    QuarnVideoDecoder* base = d->base;
    // On an empty queue the state stays 0, and the next run tries again.
    if (base->inputQueue == nullptr || vsys_queue_Pop(base->inputQueue, &d->input) == 0) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "Forward Queue is empty.");
        return kStop;
    }
    ++d->inputsTaken;
    QuarnDiag_Printf(QUARN_DBG_HIGH, "proc input %d addr 0x%08x fLen %d nFlags %x\n",
                     static_cast<int>(d->inputsTaken), static_cast<unsigned>(d->input.packetBuffer),
                     static_cast<int>(d->input.filledLength), static_cast<unsigned>(d->input.flags));
    d->taken = vpxDec_TakeInput(d->input);
    // Cleared before the index is read, since that may set it for this input.
    d->inputCorrupt = 0;
    if (d->taken.invalidInput) {
        // The error is reported, yet the input still travels on as an end of stream without data,
        // so the later steps see the stream end.
        vDec_SessionError(base, kInvalidInput, HFI_CMD_SESSION_EMPTY_BUFFER);
    }
    // The reset must come before the index is read, because several exits there leave the
    // sub-frame state untouched.
    vpxDec_ResetSubFrames(&d->subFrames);
    if (vpxDec_IsVp9(d) && vpxDec_MayHoldSuperframeIndex(d->taken)) {
        ReadSuperframeIndex(d);
    }
    d->fwdState = 1;
    return kGoOn;
}

// State 1.
uint32_t GetFrameInfo(VpxDecoder* d) {
    QuarnVideoDecoder* base = d->base;
    uint32_t data = 0;
    VpxFrameInfo* f = TakeRecord(d, &data);
    // The record is taken before the sub-frame state advances, so a stop here loses nothing: the
    // next run finds the same input and the same sub-frame.
    if (f == nullptr) {
        return kStop;
    }
    f->coreIndex = base->coreIndex;
    f->sessionIndex = base->sessionId;
    // The record needs its own copy, because the session's is overwritten by the next input while
    // this frame is still in the queues.
    f->input = d->input;
    f->dataStart = d->taken.dataStart;
    f->filledLength = d->taken.length;
    f->flags = d->input.flags;
    // Every record of a superframe is marked as holding the input, but the input-done message goes
    // out only for the one that is also the last.
    f->inputHeld = 1;
    f->lastOfInput = 1;
    f->twoStage = d->twoStage;
    // A provisional number; parsing a VP8 tag replaces it with the counted one.
    f->frameNumber = d->frameCounter;
    // A frame that fills the whole input skips this and keeps sub-frame offset and size 0.
    if (d->subFrames.noSubFramePending == 0) {
        const VpxSubFrame sub = vpxDec_NextSubFrame(&d->subFrames);
        if (sub.corrupt) {
            // State 2 then runs no header command for this record and treats its header as failed.
            d->inputCorrupt = 1;
        }
        f->subFrameOffset = sub.offset;
        f->subFrameSize = sub.size;
        f->isSubFrame = 1;
        f->lastOfInput = sub.lastOfInput ? 1u : 0u;
    }
    // In a superframe only the last record carries the end of the stream, so the frames before it
    // do not end it early.
    if (d->taken.endOfStream && f->lastOfInput != 0) {
        f->eosType =
            d->taken.noData ? (d->input.packetBuffer == 0 ? kVpxEosNoBuffer : kVpxEosEmpty) : kVpxEosWithData;
    }
    d->filling = data;
    // Without data there is no header, so state 2 is passed over.
    d->fwdState = d->taken.noData ? 3 : 2;
    return kGoOn;
}

// Built from the record, not from the session's current input, so that it describes exactly the
// frame being parsed, sub-frame position included.
VpxCceInput CceInputOf(const VpxDecoder* d, const VpxFrameInfo* f) {
    VpxCceInput input{};
    input.buffer = f->input.packetBuffer;
    input.allocLength = f->input.allocLength;
    input.dataStart = f->dataStart;
    input.filledLength = f->filledLength;
    input.subFrameOffset = f->subFrameOffset;
    input.subFrameSize = f->subFrameSize;
    input.protectedSession = d->base->protectionMode == 1 ? 1u : 0u;
    input.vp9 = vpxDec_IsVp9(d) ? 1u : 0u;
    return input;
}

// The VP8 header: the frame tag, and on key frames the size and the sequence decision.
bool ParseVp8(VpxDecoder* d, VpxFrameInfo* f) {
    QuarnVideoDecoder* base = d->base;
    uint32_t bits = 0;
    if (!vpxDec_ReadVp8Tag(&d->reader, &f->vp8, &bits)) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): error in parsing CCE_RESULT", __func__, __LINE__);
        return false;
    }
    // Counted only once the tag command has succeeded; a frame whose command failed keeps the
    // number it got in state 1.
    ++d->frameCounter;
    f->frameNumber = d->frameCounter;
    base->profile = 1;
    base->level = vpxDec_Vp8Level(f->vp8.version);
    // The error code set here makes the input-done message report an unsupported stream instead of
    // a corrupt one.
    if (base->level == 0) {
        QuarnDiag_Printf(QUARN_DBG_FATAL, "%s(%d): HeaderParsing: Unknown Version code ", __func__, __LINE__);
        f->errorCode = VPX_ERROR_STREAM;
        return false;
    }
    // The engine counts bits: 24 give a header of 3 bytes, and the 80 of a key frame give 10.
    f->headerLength = bits / 8;
    // An odd count is logged but does not fail the frame.
    if (bits == 0 || bits % 8 != 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): VPxDec:BitCount is 0 or not a multiple of 8", __func__,
                         __LINE__);
    }
    f->keyFrame = f->vp8.nonKey == 0 ? 1u : 0u;
    f->showFrame = f->vp8.showFrame;
    f->bitDepthCode = 0;
    if (f->keyFrame == 0) {
        // A session that starts on an inter frame still has to pass through the sequence change,
        // though the tag brings no size to decide on.
        if (base->firstFrame != 0) {
            QuarnDiag_Printf(QUARN_DBG_HIGH, "VPx Decoder: Sequence changed,sufficient resources For Init\n");
            base->seqChangeState = 1;
        }
        base->firstFrame = 0;
        return true;
    }
    QuarnDiag_Printf(QUARN_DBG_HIGH, "VPxDecoder: KEY FRAME\n");
    // Rounded up to whole macroblocks, as the session's size is in the facts it is compared with:
    // 1080 becomes 1088, and 1920 stays.
    const uint32_t w16 = (f->vp8.width + 15) & ~15u;
    const uint32_t h16 = (f->vp8.height + 15) & ~15u;
    QuarnDiag_Printf(QUARN_DBG_HIGH, "VP8 Header :Width=%d Height=%d", static_cast<int>(w16),
                     static_cast<int>(h16));
    // The facts are gathered before the frame size is set and firstFrame is cleared below, as they
    // must describe the session as it was before this frame.
    const VpxSeqFacts facts = vpxDec_SessionSeqFacts(d, w16, h16, true);
    const VpxSeqDecision decision = vpxDec_SequenceDecision(facts);
    if (decision.state != 0) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, decision.state == 3
                                             ? "VPx Decoder: Sequence changed,insufficient resources\n"
                                             : "VPx Decoder: Sequence changed,sufficient resources\n");
        base->seqChangeState = static_cast<uint8_t>(decision.state);
    }
    // The session gets the exact size here, not the rounded one used for the decision.
    vDec_SetFrameSize(base, f->vp8.width, f->vp8.height);
    base->firstFrame = 0;
    return true;
}

// State 2.
uint32_t ParseHeader(VpxDecoder* d) {
    QuarnVideoDecoder* base = d->base;
    VpxFrameInfo* f = Filling(d);
    uint32_t data = 0;
    if (d->probPool != nullptr) {
        VBUF_New(d->probPool, &f->prob, &data);
    }
    // State and record are kept on this stop, so the next run asks for a buffer again before the
    // engine is started.
    if (f->prob == nullptr) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "vpxDecoder:  All probability buffers taken\n");
        return kStop;
    }
    QUARN_ASSERT(data % 256 == 0, kSource);
    const uint32_t core = base->coreIndex;
    QuarnCoreCtrl_CceDecStart(core, core, base->codec);
    CceReader_Init(&d->reader, core, base->coreWorker);
    QuarnDiag_Printf(QUARN_DBG_LOW, "vpxDecoder: Parsing Header");
    const VpxCceInput input = CceInputOf(d, f);
    vpxSwiSetupCce(&d->reader, &input);
    if (vpxDec_IsVp9(d)) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "CCE programming: bitstream 0x%x  len %d  subframeoffset %d",
                         static_cast<unsigned>(input.dataStart), static_cast<int>(input.filledLength),
                         static_cast<int>(input.subFrameOffset));
    }
    // A corrupt input stops the evaluation before either parser runs. The reader is stopped and
    // the core given back below in both cases.
    const bool parsed =
        d->inputCorrupt == 0 && (vpxDec_IsVp9(d) ? vpxDec_ParseVp9FrameHeader(d, f) : ParseVp8(d, f));
    CceReader_Stop(&d->reader);
    QuarnCoreCtrl_CceDecDone(core, base->codec);
    if (!parsed) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "vpxDecoder: Error in Frame Header Parsing\n");
        // headerError selects the status of the input-done message, while inputCorrupt makes state
        // 3 flag the record's data as corrupt. The record itself is still queued, so that its
        // input can go back.
        f->headerError = 1;
        d->inputCorrupt = 1;
        vpxDec_ReleaseProbBuffers(f);
    }
    QuarnDiag_Printf(QUARN_DBG_LOW, "Vpx: Processed header for frame #%d", static_cast<int>(f->frameNumber));
    if (base->seqChangeState != 0) {
        QuarnDiag_Printf(QUARN_DBG_HIGH,
                         "vpxDecoder:SequenceChange detected in fw path. Tunneling the frame.\n");
        // A size the session cannot take still goes to state 4, where the error code makes it
        // refuse the change.
        if (!vpxDec_FrameSizeSupported(base->frameWidth, base->frameHeight, base->maxWidth, base->maxHeight,
                                       base->maxMbs)) {
            f->errorCode = VPX_ERROR_STREAM;
        }
        QuarnDiag_Printf(QUARN_DBG_HIGH, "Seq changed: tunneling W %d H %d",
                         static_cast<int>(base->frameWidth), static_cast<int>(base->frameHeight));
        vDec_CalcPlaneLayout(base, VDEC_PORT_OUTPUT);
        d->fwdState = 4;
        return kGoOn;
    }
    d->fwdState = 3;
    return kGoOn;
}

// State 3.
// The frame's DMA set-up and on-chip line-buffer placement, from the session's output layout and the
// scratch sections.
void ConfigFrameDma(VpxDecoder* d, VpxFrameInfo* f) {
    const QuarnVideoDecoder* base = d->base;
    const PlaneConstraints& constraints = base->constraints[0];
    VpxDmaInputs inputs = {};
    inputs.vp9 = vpxDec_IsVp9(d);
    inputs.twoStage = f->twoStage != 0;
    inputs.width = base->frameWidth;
    inputs.height = base->frameHeight;
    inputs.tenBit = constraints.bitDepthCode != 0 ? 1 : 0;
    // A luma metadata plane with a size stands for metadata in the whole layout.
    inputs.outputMeta = base->layouts[0].planeSize[kPlaneLumaMeta] != 0 ? 1 : 0;
    inputs.outputCompressed = constraints.compressed;
    inputs.sections = d->scratchSections;
    inputs.sectionSizes = d->scratchSizes;
    // Without a second output the zeroed fields stand, and the line-buffer pointers stay null.
    if (f->secondOutput != 0) {
        inputs.secondOutput = 1;
        inputs.output2Meta = base->layouts[1].planeSize[kPlaneLumaMeta] != 0 ? 1 : 0;
        inputs.output2Compressed = base->constraints[1].compressed;
        inputs.lines = d->lineBuffers;
        inputs.lineSizes = d->lineSizes;
    }
    vpxDec_ConfigFrameDma(inputs, &f->dma, &d->dmaImage);
}

// Finishes a record and hands it to the stream step. Ordinary frames, damaged ones, ends of stream
// without data and frames held back by a sequence change all leave through here.
uint32_t QueueToDriver(VpxDecoder* d) {
    QuarnVideoDecoder* base = d->base;
    VpxFrameInfo* f = Filling(d);
    const bool corrupt = d->inputCorrupt != 0 || f->errorCode != 0;
    const bool picture = !d->taken.noData && !corrupt;
    // This is the one place where the state can stop for want of a buffer, and it comes before any
    // session flag is changed, so the state can simply be run again.
    if (picture && f->defaultProb == nullptr && vpxDec_NeedsDefaultProbs(d, f, base->streamStart != 0)) {
        uint32_t data = 0;
        VBUF_New(d->probPool, &f->defaultProb, &data);
        if (f->defaultProb == nullptr) {
            QuarnDiag_Printf(QUARN_DBG_LOW, "vpxDecoder:  All probability buffers taken\n");
            return kStop;
        }
        QuarnDiag_Printf(QUARN_DBG_LOW, "Acquired Default Prob Table  0x%x", static_cast<unsigned>(data));
    }
    // The record takes the flag before it is cleared. A corrupt frame leaves it set, so the next
    // sound one still counts as the start of the stream.
    f->streamStart = base->streamStart;
    if (!corrupt) {
        base->streamStart = 0;
    }
    if (corrupt) {
        f->flags |= HFI_BUFFERFLAG_DATACORRUPT;
    }
    // The damage is now noted in the record. Clearing it here lets the next frame of the same
    // superframe be judged on its own.
    d->inputCorrupt = 0;
    f->decodable = picture ? 1u : 0u;
    // Such a frame is queued all the same, so that its input goes back in order, but with
    // decodable at 0 it has no picture to reconstruct.
    if (picture && f->keyFrame == 0 && f->vp9.intraOnly == 0 && (base->pictureTypes & 2u) == 0) {
        // Predicted pictures are not asked for.
        f->decodable = 0;
        vpxDec_ReleaseProbBuffers(f);
    }
    if (!picture) {
        vpxDec_ReleaseProbBuffers(f);
    }
    // A VP8 inter frame carries no size, so the record takes the session's current one.
    if (!vpxDec_IsVp9(d)) {
        f->width = base->frameWidth;
        f->height = base->frameHeight;
    }
    f->codedWidth = base->width;
    f->codedHeight = base->height;
    QuarnVPxStoreContextInfo(d, f);
    if (vpxDec_IsVp9(d)) {
        vpxDecVP9RefreshRefs(d, f);
    }
    f->markerState = 0;
    QuarnDiag_Printf(QUARN_DBG_LOW, "QuarnDecoder: FW->SDE - pPacketPtr =0x%x \n",
                     static_cast<unsigned>(f->input.packetBuffer));
    if (d->second.valid != 0 && f->secondOutput == 0) {
        // The second output's downscaler image and size as the session has them now.
        f->secondOutput = 1;
        f->output2Width = d->second.displayWidth;
        f->output2Height = d->second.displayHeight;
        std::memcpy(f->downscalerImage, d->second.image, sizeof f->downscalerImage);
    }
    // Has to follow the block above, because the set-up includes the second output's streams and
    // line buffers only when the record asks for them.
    ConfigFrameDma(d, f);
    vpxDec_Push(&d->bseQueue, f, "%s(%d): VPx Decoder: Error writing to SDE queue\n");
    vDec_Wake(base, kVDecStepStream);
    // The stream step now has the record. With filling cleared, a later drop cannot release it a
    // second time.
    d->filling = 0;
    // While a superframe has frames left, the next run starts at state 1 with the same input;
    // otherwise it fetches a new one.
    d->fwdState = d->subFrames.noSubFramePending == 0 ? 1 : 0;
    // The step wakes itself instead of going on, so one run queues at most one frame.
    if (d->fwdState == 1 || (base->inputQueue != nullptr && vsys_queue_IsEmpty(base->inputQueue) == 0)) {
        vDec_Wake(base, kVDecStepForward);
    }
    return kStop;
}

bool ResourcesSuffice(VpxDecoder* d) {
    QuarnVideoDecoder* base = d->base;
    const BufferRequirement& output = vDec_Req(base, VDecBufferKind::Output);
    // Both count and size must do: with 10 outputs required, 8 large enough ones still fail.
    if (base->hostOutputCount < output.actualCount || base->hostBufferSize[0] < output.size) {
        return false;
    }
    const VDecInternalKind kinds[] = {kVDecScratch1, kVDecPersist, kVDecScratch};
    const VDecBufferKind reqs[] = {VDecBufferKind::Scratch1, VDecBufferKind::Persist,
                                   VDecBufferKind::Scratch};
    // The two lists run in parallel, the same index naming the same buffer. A kind that is not
    // required passes whether it is set or not.
    for (uint32_t i = 0; i < 3; ++i) {
        if (base->internalRequired[kinds[i]] != 0 &&
            (base->internalSet[kinds[i]] == 0 ||
             base->internalSize[kinds[i]] < vDec_Req(base, reqs[i]).size)) {
            return false;
        }
    }
    return true;
}

// The new sequence against the buffers set: sufficient (state 1, or 2 keeping the VP9 references of an
// inter frame), or the host must give new ones (the recorded sizes are cleared so that it must).
void AnswerSequenceChange(VpxDecoder* d, const VpxFrameInfo* f) {
    QuarnVideoDecoder* base = d->base;
    // The requirements must be renewed for the new size first, because the check below compares
    // the buffers against them.
    vpxDec_CalcBufferRequirements(base);
    if (ResourcesSuffice(d)) {
        // An inter frame may predict from frames decoded before the change, so those must survive
        // it.
        const bool keepReferences = vpxDec_IsVp9(d) && f->keyFrame == 0;
        QuarnDiag_Printf(QUARN_DBG_HIGH,
                         keepReferences ? "Seq changed - SEQ_CHANGED_SUFFICIENT_RESOURCES_PRESERVE_REFS\n"
                                        : "Seq changed - SEQ_CHANGED_SUFFICIENT_RESOURCES\n");
        // This replaces whatever state the parsing chose, even one that asked for new buffers.
        base->seqChangeState = keepReferences ? 2 : 1;
    } else {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "Seq changed - %d\n", static_cast<int>(base->seqChangeState));
        QUARN_ASSERT(base->seqChangeState != 0, kSource);
        // States 1 and 2 would claim that the buffers suffice, so they are raised to 3; a higher
        // state is kept.
        if (base->seqChangeState < 3) {
            base->seqChangeState = 3;
        }
        BufferRequirement& output = vDec_Req(base, VDecBufferKind::Output);
        const uint32_t minimum = vpxDec_IsVp9(d) ? kVp9MinOutputs : kVp8MinOutputs;
        // The larger value wins: for VP9 a calculated minimum of 8 becomes 11, while 13 stays.
        output.minCount = output.minCount > minimum ? output.minCount : minimum;
        base->hostBufferSize[0] = 0;
        base->hostBufferSize[1] = 0;
        base->internalSet[kVDecScratch1] = 0;
        base->internalSet[kVDecScratch] = 0;
    }
}

// State 4.
uint32_t SequenceChange(VpxDecoder* d) {
    QuarnVideoDecoder* base = d->base;
    uint32_t data = 0;
    // The marker is a record of its own, apart from the frame that caused it. It is taken first,
    // so that an empty pool stops the state before anything has changed.
    VpxFrameInfo* marker = TakeRecord(d, &data);
    if (marker == nullptr) {
        return kStop;
    }
    marker->twoStage = d->twoStage;
    // A VP9 frame's size is counted in 8x8 blocks.
    marker->width = vpxDec_IsVp9(d) ? base->width : base->frameWidth;
    marker->height = vpxDec_IsVp9(d) ? base->height : base->frameHeight;
    VpxFrameInfo* f = Filling(d);
    // A frame the engines cannot take changes nothing: it goes back with its error, and the session goes
    // on with its buffers and references (left waiting for a continue no event asked for, it would stall).
    const bool refused = f->errorCode == VPX_ERROR_STREAM;
    if (refused) {
        marker->markerState = base->seqChangeState;
    } else {
        // Tested against the state chosen by the parsing, so it has to come before the answer
        // below, which may overwrite that state.
        if (vpxDec_IsVp9(d) && base->seqChangeState != 2 && base->seqChangeState != 4) {
            vpxDecTakeRefSlots(d, marker);
        }
        AnswerSequenceChange(d, f);
        // Read after the answer, so that the marker carries the final state to the later steps.
        marker->markerState = base->seqChangeState;
    }
    marker->bitDepthCode = f->bitDepthCode;
    // The input moves to the marker, which also carries the error. Clearing the frame's hold
    // leaves one record to answer for the input.
    if (refused) {
        marker->errorCode = VPX_ERROR_STREAM;
        marker->input = f->input;
        marker->inputHeld = f->inputHeld;
        marker->lastOfInput = f->lastOfInput;
        f->inputHeld = 0;
    }
    if (vsys_queue_Push(&d->bseQueue, &data) == 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "VPx Decoder: SDE queue is Full\n");
        (void)VBUF_Release(marker->self);
        return kStop;
    }
    vDec_Wake(base, kVDecStepStream);
    if (refused) {
        // With the change state back at 0, later frames are not drawn into a change that was
        // refused.
        base->seqChangeState = 0;
        // Its input has gone to the marker, so the frame's record is released without a message.
        vpxDec_ReleaseFrame(f);
        d->filling = 0;
        d->fwdState = 0;
        return kStop;
    }
    // filling is left set, so the frame that caused the change is the first one queued after it.
    d->fwdState = 5;
    return kGoOn;
}

// State 5.
uint32_t WaitForBuffers(VpxDecoder* d) {
    if (d->base->seqChangeState != 0) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "VPx Decoder:Waiting for buffers to be set\n");
        return kStop;
    }
    QuarnDiag_Printf(QUARN_DBG_HIGH, "VPx Decoder:Buffers Set\n");
    // The header was parsed before the change, so the frame goes straight to queuing and not back
    // to state 2.
    d->fwdState = 3;
    return kGoOn;
}

} // namespace

VpxSeqFacts vpxDec_SessionSeqFacts(const VpxDecoder* d, uint32_t width, uint32_t height, bool keyFrame) {
    const QuarnVideoDecoder* base = d->base;
    VpxSeqFacts facts{};
    facts.width = width;
    facts.height = height;
    // VP8 sizes are rebuilt from macroblocks to match the rounding in the tag parsing: 68 rows
    // give 1088 for a height of 1080.
    facts.codedWidth = vpxDec_IsVp9(d) ? base->width : base->widthMbs * 16;
    facts.codedHeight = vpxDec_IsVp9(d) ? base->height : base->heightMbs * 16;
    facts.outputsSet = base->hostOutputCount;
    facts.outputsRequired = base->bufReq[static_cast<uint32_t>(VDecBufferKind::Output)].actualCount;
    facts.twoStage = d->twoStage != 0;
    // A scratch kind that the session does not need counts as in place.
    facts.buffersInPlace =
        (base->internalRequired[kVDecScratch1] == 0 || base->internalSet[kVDecScratch1] != 0) &&
        (base->internalRequired[kVDecScratch] == 0 || base->internalSet[kVDecScratch] != 0);
    facts.firstFrame = base->firstFrame != 0;
    facts.keyFrame = keyFrame;
    facts.smallerFrameReport = base->smallerFrameReport != 0;
    return facts;
}

// Runs states until one stops. Each state sets fwdState before it goes on, so every pass of the
// loop makes progress.
void vpxDec_RunForwardPath(VpxDecoder* d) {
    for (;;) {
        // The initial value ends the loop after the switch's default case, where no state function
        // sets a result.
        uint32_t result = kStop;
        switch (d->fwdState) {
        case 0:
            result = GetInput(d);
            break;
        case 1:
            result = GetFrameInfo(d);
            break;
        case 2:
            result = ParseHeader(d);
            break;
        case 3:
            result = QueueToDriver(d);
            break;
        case 4:
            result = SequenceChange(d);
            break;
        case 5:
            result = WaitForBuffers(d);
            break;
        default:
            QUARN_ASSERT(false, kSource);
            break;
        }
        if (result != kGoOn) {
            return;
        }
    }
}

// Abandons the work in hand, whichever state it was in, and returns the machine to its start.
void vpxDec_ForwardPathDrop(VpxDecoder* d) {
    if (VpxFrameInfo* f = Filling(d)) {
        // The message is built from the record, so it must go out before the record is released.
        vpxDec_SendInputDone(d, f);
        vpxDec_ReleaseFrame(f);
        d->filling = 0;
    } else if (d->fwdState == 1) {
        // An input taken whose record was never filled.
        VpxFrameInfo stand{};
        // A temporary record is enough, since the message is built from the input, the error
        // fields and the frame number. Its errors are 0, so the input goes back with status 0.
        stand.input = d->input;
        stand.inputHeld = 1;
        stand.lastOfInput = 1;
        vpxDec_SendInputDone(d, &stand);
    }
    // Sub-frames left over need no clearing here, as state 0 resets them with the next input.
    d->fwdState = 0;
}
