// The Reorder: the last pipeline component of a session driven by command packets. It returns the
// bitstreams to the host in coding order, finishing them where the hardware cannot (HEVC parameter sets
// in front of IDR pictures, NAL length prefixes) and appending the enabled extradata records; on a flush it
// returns every output buffer still queued.
#include <cstring>
#include <initializer_list>

#include "hal_memory.h"
#include "quarn_cache.h"
#include "quarn_corectrl.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_msg.h"
#include "quarn_venc_buffer_msgs.h"
#include "quarn_venc_codec_h265.h"
#include "quarn_venc_commands.h"
#include "quarn_venc_components.h"
#include "quarn_venc_reorder.h"
#include "quarn_venc_reorder_fixups.h"
#include "quarn_venc_session.h"
#include "quarn_venc_step.h"
#include "vbuffer.h"

namespace {

constexpr const char* kSource = QUARN_VENC_REORDER_SOURCE;
// The buffer the HEVC parameter sets are written into before they are put in front of an IDR picture.
constexpr uint32_t kParamSetBytes = 128;
// Type of the debug record. It replaces the type in a copy of the slice-info template, whose
// version and port the record keeps.
constexpr uint32_t kDebugInfoType = 0x7F100777;

// The bytes of an output buffer the stream may occupy: the bitstream part in front of the extradata area.
uint32_t StreamCapacity(const VencSharedParam& p) {
    // A stream size of 0, or one not smaller than the output buffer, falls back to the whole
    // buffer. With an output buffer of 1000 bytes, 800 gives 800, while 0 and 1200 both give 1000.
    const uint32_t stream = p.bitstreamBufSize;
    return stream != 0 && stream < p.outputBufferSize ? stream : p.outputBufferSize;
}

// Copies with memcpy, so the target needs no alignment. The pointer is taken by value: a caller
// that writes on must advance its own position.
void PutWords(uint8_t* at, std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) {
        std::memcpy(at, &w, sizeof(w));
        at += sizeof(w);
    }
}

// The record header {size, version, port, type, data size} of an extradata kind.
uint8_t* RecordHeader(uint8_t* at, uint32_t size, const VencExtradataTemplate& t, uint32_t dataSize) {
    // The size counts these 20 header bytes, the payload and any padding, while dataSize leaves
    // the padding out. The frame QP record, for example, has size 28 and data size 4: 20 + 4 + 4
    // bytes of padding.
    PutWords(at, {size, t.version, t.port, t.type, dataSize});
    return at + 20;
}

// Puts the HEVC parameter sets in front of an IDR picture: false when the frame and the sets do not fit
// the output buffer together (the frame goes back unchanged, with an error status).
bool InsertParamSets(QuarnVencSession* s, VencReorderEntry* e) {
    uint8_t sets[kParamSetBytes] = {};
    const uint32_t n = QuarnVencH265WriteParamSets(&s->param, sets, sizeof(sets));
    auto* buffer = hal_fw_ptr_as<uint8_t>(e->outputAddr);
    // With no sets to insert the frame can go out as it stands, which counts as success. A buffer
    // address that gives no pointer is a failure only when there are sets to place.
    if (buffer == nullptr || n == 0) {
        return n == 0;
    }
    // The limit is the stream part of the buffer, so moving the frame up cannot push it into an
    // extradata area behind that part.
    const uint32_t filled =
        QuarnVencInsertParamSets(buffer, e->nFilledLen, StreamCapacity(s->param), sets, n);
    if (filled == 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): parameter sets of %d bytes do not fit before frame %d\n",
                         "encReorderProcessBitstream", __LINE__, static_cast<int>(n),
                         static_cast<int>(e->head.lead.displayFrameNumber));
        return false;
    }
    // The new length must be stored here, since the cache clean after the length prefixes and the
    // fill-buffer-done message both read it.
    e->nFilledLen = filled;
    QuarnCache_CleanRange(e->outputAddr, filled);
    return true;
}

// Works from the entry's slice table, which QuarnVencCommitReorderEntry fills when nalLengthPrefix
// or extradataSliceInfo is set. A slice count of 0 leaves the stream unchanged.
void WriteLengthPrefixes(QuarnVencSession* s, const VencReorderEntry* e) {
    const uint32_t start = QuarnCoreCtrl_ReadTimer();
    const VencTuning* t = s->param.tuning;
    const uint32_t startCode = t != nullptr && t->specialMode == 4 ? 3 : 4;
    if (auto* buffer = hal_fw_ptr_as<uint8_t>(e->outputAddr)) {
        (void)QuarnVencWriteLengthPrefixes(buffer, StreamCapacity(s->param), e, startCode);
        QuarnCache_CleanRange(e->outputAddr, e->nFilledLen);
    }
    // Start minus now gives the elapsed ticks of a timer that counts down.
    QuarnDiag_Printf(QUARN_DBG_PERF, "Reorder Profile: %d \n",
                     static_cast<int>(start - QuarnCoreCtrl_ReadTimer()));
}

void SendFbd(QuarnVencSession* s, const VencFbdMessage& fbd, bool raise) {
    QuarnHostDriver_PostEventEx(s->pHostDriver, fbd.words, raise);
}

// Gives the buffer back to the output pool and lowers the held count, which stops at zero instead
// of wrapping.
void ReleaseOutput(QuarnVencSession* s, uint32_t address) {
    (void)VBUF_ReleaseAndDetachByPtr(s->hOutputPool, address);
    if (s->nOutputBufsHeld > 0) {
        --s->nOutputBufsHeld;
    }
}

} // namespace

// Packs the enabled records one behind the other, so a disabled kind leaves no gap and a record's
// position depends on those before it. The entry is only peeked at and must still be the oldest in
// the queue, which holds because encReorderProcessBitstream pops it last.
void QuarnVencReorderWriteExtradata(QuarnVencSession* s) {
    auto* e = static_cast<VencReorderEntry*>(QuarnVencRingPeek(s->pReorder->queue));
    assert_loop(e != nullptr ? 1 : 0, __LINE__, kSource, nullptr);
    // An empty frame gets no records, and returning before the next assert lets it come without an
    // extradata area.
    if (e->nFilledLen == 0) {
        return;
    }
    assert_loop(e->extradataAddr != 0 ? 1 : 0, __LINE__, kSource, nullptr);
    const VencSharedParam& p = s->param;
    auto* at = hal_fw_ptr_as<uint8_t>(e->extradataAddr);
    const auto& templates = p.extradataTemplates;
    if (p.extradataLtrInfo == 1) {
        at = RecordHeader(at, 24, templates[static_cast<uint32_t>(VencExtradataKind::LtrInfo)], 4);
        PutWords(at, {e->head.lead.ltrInfo});
        at += 4;
    }
    if (p.extradataFrameQp == 1) {
        at = RecordHeader(at, 28, templates[static_cast<uint32_t>(VencExtradataKind::FrameQp)], 4);
        PutWords(at, {p.codec == QUARN_VENC_CODEC_VP8 ? e->head.lead.qp : e->frameQpWord, 0});
        at += 8;
    }
    if (p.extradataSliceInfo != 0) {
        // The payload is a fixed 140 bytes: a count word and room for (140 - 4) / 8 = 17 pairs of
        // offset and size. A larger count would write past it, so QUARN_VENC_REORDER_SLICES must
        // not go above 17 unless the sizes here grow too.
        assert_loop(e->sliceCount <= QUARN_VENC_REORDER_SLICES ? 1 : 0, __LINE__, kSource, nullptr);
        at = RecordHeader(at, 160, templates[static_cast<uint32_t>(VencExtradataKind::SliceInfo)], 140);
        // Pairs beyond sliceCount then read as zero rather than as leftovers in the buffer.
        std::memset(at, 0, 140);
        PutWords(at, {e->sliceCount});
        for (uint32_t i = 0; i < e->sliceCount; ++i) {
            PutWords(at + 4 + 8 * i, {e->sliceOffsets[i], e->sliceSizes[i]});
        }
        at += 140;
    }
    if (p.extradataDebugInfo == 1) {
        // Only a copy is changed, so the shared slice-info template stays intact. The payload is
        // 12 words, which gives data size 48 and record size 68.
        VencExtradataTemplate debug = templates[static_cast<uint32_t>(VencExtradataKind::SliceInfo)];
        debug.type = kDebugInfoType;
        at = RecordHeader(at, 68, debug, 48);
        PutWords(at, {e->head.lead.frameType, e->head.lead.qp, e->head.lead.temporal_id,
                      e->head.lead.decisionWord, p.plane0Stride, p.plane0Height, p.plane1Stride,
                      p.plane1Height, p.reconStride, p.reconSize, p.lumaOffset, p.chromaOffset});
    }
    QuarnCache_CleanRange(e->extradataAddr, p.extradataAreaSize);
}

// Finishes the oldest entry in place, reports it and only then pops it. The pop has to stay last
// because the extradata step peeks at the same entry again and the messages, including the sync
// done, read its fields.
uint32_t encReorderProcessBitstream(QuarnVencSession* s) {
    VencReorderContext* r = s->pReorder;
    auto* e = static_cast<VencReorderEntry*>(QuarnVencRingPeek(r->queue));
    if (e == nullptr) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "Venc Reorder component is waiting for task.\n");
        return 1;
    }
    const VencSharedParam& p = s->param;
    // Starts from the status the producing stage recorded. A failed parameter-set insertion
    // replaces it, and the frame is still returned to the host.
    uint32_t status = e->status;
    // VP8 frames are finished by the VP8 path (the copy engine moves the token partition); not here.
    if (p.codec == QUARN_VENC_CODEC_HEVC && e->head.lead.idr != 0 && e->nFilledLen != 0 &&
        (p.hevcParamSetMode == 1 || p.hevcParamSetMode == 4) && !InsertParamSets(s, e)) {
        status = QUARN_VENC_ERR_TOO_SMALL;
    }
    if (p.nalLengthPrefix != 0 && e->nFilledLen != 0) {
        WriteLengthPrefixes(s, e);
    }
    if (p.extradataAny != 0) {
        QuarnVencReorderWriteExtradata(s);
    }
    // Pipeline mode 1 with a VSPAP present signals that stage; otherwise the VPPSG is signalled if
    // the session has one.
    if (p.pipelineMode == 1 && s->pVspap != nullptr) {
        (void)QuarnSignal_Set(s->pVspap->ownSignal);
    } else if (s->pVppsg != nullptr) {
        (void)QuarnSignal_Set(s->pVppsg->ownSignal);
    }
    // In this mode the input is reported ahead of its output. Passing false as the last argument
    // leaves the raise to a later message.
    if (p.sync_based_interrupt != 0) {
        const VencEbdMessage ebd =
            QuarnVencMakeEbd(s->nSessionId, 0, e->head.inputOffset, e->head.inputFilledLen, e->head.inputTag,
                             e->head.sourceBase, e->inExtradataAddr);
        QuarnHostDriver_PostEventEx(s->pHostDriver, ebd.words, false);
        QuarnDiag_Printf(QUARN_DBG_PERF,
                         "encReorderProcessBitstream OX Session %x, EBD msg  Addr %x. size %d  flag: %x \n",
                         static_cast<unsigned>(s->nSessionId), static_cast<unsigned>(e->head.sourceBase),
                         static_cast<int>(e->head.inputFilledLen), 0u);
    }
    VencFbdMessage fbd = QuarnVencMakeFbd(s->nSessionId);
    const VencFbdKind kind =
        QuarnVencFbdKind(e, {p.codec, p.extradataAny, p.heicGridEnable, p.partitionCount});
    fbd.words[FBD_TIMESTAMP_HI] = e->head.nTimeStampHi;
    fbd.words[FBD_TIMESTAMP_LO] = e->head.nTimeStampLo;
    fbd.words[FBD_STATUS] = status;
    fbd.words[FBD_FLAGS] = kind.flags;
    fbd.words[FBD_MARK_TARGET] = e->head.markTarget;
    fbd.words[FBD_MARK_DATA] = e->head.markData;
    fbd.words[FBD_OFFSET] = e->outputOffset;
    // An entry without an output buffer reports an allocation length of 0, as it does in the
    // flush.
    fbd.words[FBD_ALLOC_LEN] = e->outputAddr != 0 ? p.outputBufferSize : 0;
    fbd.words[FBD_FILLED_LEN] = e->nFilledLen;
    fbd.words[FBD_INPUT_TAG] = e->head.inputTag;
    fbd.words[FBD_OUTPUT_TAG] = e->head.outputTag;
    fbd.words[FBD_PICTURE_TYPE] = kind.pictureType;
    fbd.words[FBD_BUFFER] = e->reportedAddr;
    fbd.words[FBD_EXTRADATA] = e->extradataAddr;
    if (p.heicGridEnable != 0) {
        QuarnDiag_Printf(QUARN_DBG_PERF,
                         "DEBUG_HEIC:Reorder proccessing partition_index %d Eos %d nFilledLen %d\n",
                         static_cast<int>(e->partition_index), static_cast<int>(kind.flags),
                         static_cast<int>(e->nFilledLen));
    }
    const bool eos = (kind.flags & QUARN_VENC_FBD_EOS) != 0;
    QuarnDiag_Printf(QUARN_DBG_LOW, eos ? "********Reorder delivered all bitstreams to Host.********\n"
                                        : "Bitstream is returned to Host.\n");
    if (eos && e->outputAddr != 0 && e->head.lead.eosKind == QUARN_VENC_EOS_SEPARATE_FBD) {
        // The end of stream travels in an empty FBD of its own, behind the frame's.
        fbd.words[FBD_FLAGS] &= ~QUARN_VENC_FBD_EOS;
        // The frame's own message goes out first, with its buffer released. The message is then
        // rebuilt from the session id alone, so the steps below no longer see this frame's buffer
        // and do not release it a second time.
        ReleaseOutput(s, e->outputAddr);
        QuarnVencSendMsg(s, fbd.words);
        fbd = QuarnVencMakeFbd(s->nSessionId);
        fbd.words[FBD_FLAGS] = QUARN_VENC_FBD_EOS;
    }
    if (p.extradataAny != 0 && fbd.words[FBD_BUFFER] != 0) {
        QuarnCache_CleanRange(fbd.words[FBD_BUFFER], fbd.words[FBD_ALLOC_LEN]);
    }
    // False only under sync-based interrupts for a frame whose input flags lack EOS; there the
    // sync-done message, which passes true, does the raising. Without that mode, or at EOS, this
    // message raises by itself.
    const bool raise = !(p.sync_based_interrupt != 0 && (e->head.nFlags & QUARN_VENC_FLAG_EOS) == 0);
    // The pool lets go of the buffer before the host is told, so the buffer is no longer held here
    // when the host learns it is back.
    if (fbd.words[FBD_BUFFER] != 0) {
        ReleaseOutput(s, fbd.words[FBD_BUFFER]);
    }
    SendFbd(s, fbd, raise);
    QuarnDiag_Printf(QUARN_DBG_PERF, "FW %s: OX Session %x, FBD msg %x, Addr %x. size %d  flag: %x \n",
                     p.codec == QUARN_VENC_CODEC_HEVC  ? "H265e"
                     : p.codec == QUARN_VENC_CODEC_VP8 ? "VP8e"
                                                       : "H264e",
                     static_cast<unsigned>(s->nSessionId), static_cast<unsigned>(QuarnCoreCtrl_ReadTimer()),
                     static_cast<unsigned>(fbd.words[FBD_BUFFER]),
                     static_cast<int>(fbd.words[FBD_FILLED_LEN]),
                     static_cast<unsigned>(fbd.words[FBD_FLAGS]));
    // Posted after the fill-buffer done, so the frame's own messages come before the sync done
    // that covers them. The leading 20 is the message size in bytes: five words of 4.
    if (p.sync_based_interrupt != 0 && (e->head.nFlags & QUARN_VENC_FLAG_SYNC) != 0) {
        const uint32_t done[5] = {20, QUARN_VENC_MSG_SYNC_DONE, s->nSessionId, e->head.SyncId, 0};
        QuarnHostDriver_PostEventEx(s->pHostDriver, done, true);
        QuarnDiag_Printf(QUARN_DBG_LOW, "Sync Done MSG Sent:OX Session %x, SyncId %x.\n",
                         static_cast<unsigned>(s->nSessionId), static_cast<unsigned>(e->head.SyncId));
    }
    // The pop clears the slot, so the header area address is carried across it. The next frame
    // written to this slot relies on finding it there.
    const uint32_t headerArea = e->vp8HeaderArea;
    (void)QuarnVencRingPopClear(r->queue);
    e->vp8HeaderArea = headerArea;
    return 0;
}

void QuarnVencReorderTask(void* object) {
    QuarnVencSession* s = QuarnVencStepBegin(object, QUARN_VENC_REORDER_SOURCE);
    if (s->pReorder == nullptr) {
        return;
    }
    // The signal is cleared before the queue is read, so one set while the loop runs stays
    // pending. Clearing it after the loop could lose the wake-up for an entry committed in
    // between.
    QuarnVencStepClear(s->pReorder->ownSignal);
    // During a transition the task only acknowledges; queued entries are left untouched.
    if (QuarnVencInTransition(s)) {
        QuarnVencAcknowledge(s, &s->bReorderAcked);
        return;
    }
    if (s->eState == QUARN_VENC_STATE_EXECUTING) {
        // One signal may stand for several entries, so the step is repeated until it reports an
        // empty queue.
        while (encReorderProcessBitstream(s) == 0) {
        }
    }
}

// Empties the queue without finishing any bitstream: the messages carry the output tag and the
// buffers, but no filled length is copied from the entry.
void QuarnVencReorderFlushAll(QuarnVencSession* s) {
    VencReorderContext* r = s->pReorder;
    if (r == nullptr) {
        return;
    }
    // The popped slot is still read and then cleared below, so no stage may commit into it before
    // the loop body ends.
    while (auto* entry = static_cast<VencReorderEntry*>(QuarnVencRingPop(r->queue))) {
        VencFbdMessage fbd = QuarnVencMakeFbd(s->nSessionId);
        fbd.words[FBD_OUTPUT_TAG] = entry->head.outputTag;
        fbd.words[FBD_BUFFER] = entry->reportedAddr;
        fbd.words[FBD_EXTRADATA] = entry->extradataAddr;
        fbd.words[FBD_ALLOC_LEN] = entry->outputAddr != 0 ? s->param.outputBufferSize : 0;
        // An entry without an output buffer has nothing to release but still gets its message.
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
