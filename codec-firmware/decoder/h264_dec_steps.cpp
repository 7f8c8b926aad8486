// The five pipeline steps of an H.264 session: each step clears its signal, looks at the session state and
// acknowledges the command in progress (the forward path does the command's work once every other step has
// acknowledged); otherwise the forward path parses the input into picture records, the stream engine and
// the pixel engine decode them, and the backward path returns them in picture-number order.
#include <cstring>

#include "h264_dec_session.h"
#include "h264_hw_prog.h"
#include "h264_nal_walk.h"
#include "h264_parse_mode.h"
#include "h264_pic_task.h"
#include "h264_slice_parser.h"
#include "h26x_dec_framework.h"
#include "h26x_dec_parts.h"
#include "hal_cpu.h"
#include "hal_memory.h"
#include "quarn_cache.h"
#include "quarn_corectrl.h"
#include "quarn_corectrl_units.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_msg.h"
#include "quarn_sys.h"

namespace {

H264DecSession* Session(void* object) {
    return static_cast<H264DecSession*>(object);
}

// Every entry point calls this before it looks at any state. A signal set while the step is
// running therefore stays pending and brings the step back; clearing it at the end of the run
// could lose work announced in the meantime.
void ClearOwnSignal(H264DecSession* s, H26xStep step) {
    (void)QuarnSignal_Clear(&s->control.signals[step]);
}

void ReturnOutputQueues(H264DecSession* s) {
    vDec_ReturnOutputQueues(&s->control, &s->common, &s->pipeline);
}

// The caller runs ReleaseAllBufs first, because h264DpbInit resets the stores that still name
// output and co-located buffers. The parsing state kept in the session itself (picture,
// sliceCommand, carried, pictureFlags, pixelTaken) is not touched here and is cleared by the flush
// case of h264Dec_ForwardPath.
void FlushAll(H264DecSession* s) {
    QuarnDiag_Printf(QUARN_DBG_HIGH, "Start flushing all ...\n ");
    vDec_FlushPipeline(&s->control, &s->common, &s->pipeline);
    h264DpbInit(s->core.dpb);
    // Decoding goes on without references: clean again at an IDR picture or a recovery point.
    s->idrSeen = 0;
    // A countdown still running belongs to pictures that were just flushed. With idrSeen at 0,
    // KeepRecovery accepts the next recovery point SEI even when its broken_link_flag is 0, and
    // that starts a fresh countdown.
    s->recoveryFrames = 0;
    s->panScanPictures = 0;
    // The recorded user data of pictures that are gone.
    h264DecReleaseUserData(&s->core);
    // The recorded T.35 payloads are read back from input buffers later, in CopyT35UserData, so
    // the records must not outlive the inputs that the flush gives up.
    for (VDecSeiBuffer& buffer : s->core.seiBuffers) {
        buffer.count = 0;
    }
    s->core.pictureInProgress = 0;
    s->core.params.newSequencePending = 0;
}

// Runs as part of a command, which the forward path carries out only after the other steps have
// acknowledged it, so the co-located pool is destroyed while those steps are idle.
void Destroying(H264DecSession* s) {
    QuarnDiag_Printf(QUARN_DBG_HIGH, "Start destroying ...\n ");
    vDec_UnregisterStep(&s->control, kStepForward);
    QuarnRRTask_RemoveFromGroup(s->common.slot, s->common.priorityGroup);
    VBUF_DestroyPool(&s->pipeline.colocPool);
}

constexpr const char* kSource = "zrm_h264_forward_path";
constexpr uint32_t kCodecH264 = 0x2;
// Fixed part of the stream-engine watchdog; StreamEngine adds 32 for each unit of the picture's
// watchdogFigure.
constexpr uint32_t kStreamWatchdogBase = 46000000;
constexpr uint32_t kSliceMark = 0x8000;
constexpr uint32_t kT35Extradata = 0x4000;
constexpr uint32_t kUntilNext = 0xFFFFFFFFu; // pan-scan rectangles kept until the next SEI

// Forward-path states.
enum : uint32_t {
    // The input is peeked, not removed. It stays at the head of the queue through all the parsing
    // states, until FinishInput or an end-of-stream branch advances the queue.
    kTakeInput = 0,
    // Central state: each parsed NAL leads to a slice, a new picture, a sequence change or the end
    // of the input.
    kParse = 1,
    // Entered with a slice already parsed. When the ring has no room the state is kept, so the
    // next run retries the same slice without parsing it again.
    kSlice = 2,
    // Reserves the start of the picture's pixel-ring area before any slice is parsed, and passes
    // straight through when a reservation is still held.
    kPixelRoom = 3,
    // Needs a free record from hwPicPool. Without one, Forward returns and tries again on its next
    // run; Backward gives records back and signals the forward step.
    kNewRecord = 4,
    // Separates an end of stream without data, which becomes a marker record, from an input that
    // has to be parsed.
    kDispatch = 5,
    // Holds until every numbered picture, the new-sequence marker included, has been through
    // Backward. Only then may the stores and their buffers be given up.
    kSequenceChange = 6,
    // The sequence change has been announced to the host; parsing resumes once the picture pool
    // hands out a record.
    kWaitContinue = 7,
    // Further picture within one input: it takes its own pixel-ring start, set apart from the
    // previous picture's, and does not go through kPixelRoom.
    kMultiPicture = 8,
    // Holds new input back until the pipeline has drained behind an end of stream, which also
    // leaves the single marker record free for use again.
    kAfterEos = 9,
};

// Queues hold picture records as firmware addresses.
H264PicTask* Picture(uint32_t record) {
    return static_cast<H264PicTask*>(hal_fw_ptr(record));
}
H264PicTask* Picture(void* record) {
    return static_cast<H264PicTask*>(record);
}

// Both fields of a frame share one record, because the index is that of the frame store. The index
// must be a real store: marker records carry store -1, so code that can meet them tests pic->store
// before calling.
H264StoreOutput& OutputOf(H264DecSession* s, uint32_t store) {
    return *reinterpret_cast<H264StoreOutput*>(&s->core.bufferRecords[store]);
}

// The sink of the DPB's output decisions: a picture leaves for the host, or its store's buffer is let go.
void OnReturn(void* context, uint32_t store, bool stillReference) {
    auto* s = static_cast<H264DecSession*>(context);
    // Sent first, because the fields cleared below are part of the store's output record that this
    // call is given to work from.
    h264DecSendFbd(s, store, stillReference);
    OutputOf(s, store).secondAssigned = 0; // the second output is the host's once sent
    // A picture that is still a reference keeps its buffer and address although the host now has
    // it, since later pictures may predict from it. The buffer's final release then comes through
    // OnRelease or ReleaseAllBufs.
    if (!stillReference) {
        OutputOf(s, store).assigned = 0;
        s->core.dpb->stores[store].yuvAddress = 0;
    }
}

void OnRelease(void* context, uint32_t store) {
    auto* s = static_cast<H264DecSession*>(context);
    H264StoreOutput& o = OutputOf(s, store);
    H264FrameStore& fs = s->core.dpb->stores[store];
    // A pending release event means the host already holds the buffer and waits to hear that the
    // decoder has stopped reading it. Putting such a buffer back in yuvQueue would let a new
    // picture overwrite what the host is showing.
    if (o.assigned != 0 && fs.releaseEventPending != 0) {
        const H26xOutputRecord record = {o.outputTag, o.buffer, o.extradata, o.allocLength, 0};
        QuarnSendReleaseBufferEvent(&s->common, &s->control, &record, s->pipeline.messageBuffer);
    } else if (o.assigned != 0) {
        // Never shown: the buffer goes back to the queue for another picture.
        const H26xOutputRecord record = {o.outputTag, o.buffer, o.extradata, o.allocLength, 0};
        VBUF_FreeDynBuf(&s->pipeline, s->pipeline.yuvQueue, &record);
    }
    // OnReturn clears secondAssigned once the second output is sent, so a flag still set here
    // means the host never received that buffer and it can be reused.
    if (o.secondAssigned != 0) {
        const H26xOutputRecord record = {o.secondTag, o.secondBuffer, o.secondExtradata, o.secondAllocLength,
                                         0};
        VBUF_FreeDynBuf(&s->pipeline, s->pipeline.yuv2Queue, &record);
    }
    h264DecReleaseOutputUserData(&o);
    o.assigned = 0;
    o.secondAssigned = 0;
    fs.yuvAddress = 0;
}

// Every buffer the DPB's stores hold goes back before the stores are cleared: a co-located buffer to its
// pool, an output buffer the host already has read-only with its release event, any other output buffer
// to the host unfilled.
void ReleaseAllBufs(H264DecSession* s) {
    H264Dpb* dpb = s->core.dpb;
    for (uint32_t i = 0; i < dpb->storeCount; ++i) {
        H264FrameStore& fs = dpb->stores[i];
        if (fs.colocHandle != nullptr) {
            (void)VBUF_Release(fs.colocHandle);
            // Clearing the handle keeps a later pass over the stores from releasing the same
            // buffer twice.
            fs.colocHandle = nullptr;
        }
        H264StoreOutput& o = OutputOf(s, i);
        if (o.assigned != 0) {
            const H26xOutputRecord record = {o.outputTag, o.buffer, o.extradata, o.allocLength, 0};
            if (fs.releaseEventPending != 0) {
                QuarnSendReleaseBufferEvent(&s->common, &s->control, &record, s->pipeline.messageBuffer);
            } else {
                auto* message = reinterpret_cast<VDecOutputDoneMsg*>(s->pipeline.messageBuffer);
                vDec_BuildOutputReturn(message, s->common.sessionId, 0, record.allocLength, record.outputTag,
                                       record.buffer, record.extradata);
                QuarnHostDriver_SendSessionMsg(s->control.hostDriver, s->pipeline.messageBuffer);
            }
        }
        h264DecReleaseOutputUserData(&o);
        o.assigned = 0;
        o.secondAssigned = 0;
        fs.yuvAddress = 0;
        // The event has been sent or was not due, so a picture that takes this store later must
        // not inherit it.
        fs.releaseEventPending = 0;
    }
}

void SignalPixel(H264DecSession* s, uint32_t first) {
    vDec_SignalPixelSteps(&s->control, &s->common, first);
}

// The start flag and the core are kept in the session because the engine is stopped elsewhere:
// h264Dec_ForwardPath tests cceStarted after Forward returns and ends the run on cceCore.
void StartCce(H264DecSession* s) {
    vDec_StartHeaderEngine(&s->cceStarted, &s->cceCore, s->common.threadIndex, kCodecH264);
}

// Co-located stage: every queued picture without a co-located buffer gets one. True when one advanced.
bool AllocColocBufs(H264DecSession* s) {
    H26xDecPipeline& p = s->pipeline;
    bool advanced = false;
    uint32_t record = 0;
    // The driver queue keeps a separate position for this stage. It moves strictly in order: the
    // first picture that gets no buffer ends the loop, and those behind it wait even if they need
    // nothing.
    while (TaskQPeekColStage(p.driverQueue, &record) != 0) {
        H264PicTask* pic = Picture(record);
        if (pic->store >= 0 && pic->skip == 0) {
            H264FrameStore& store = s->core.dpb->stores[pic->store];
            // The second field of a frame finds the buffer its first field attached to the shared
            // store, so one buffer serves the whole frame.
            if (!h264DpbHasFrmColocBuf(&store)) {
                VbufHandle* handle = nullptr;
                // A missing pool is treated like an empty one: the picture keeps its place and the
                // stage tries again on the next forward run.
                if (p.colocPool == nullptr || !vDec_GetColMvBuf(&p, &handle)) {
                    break;
                }
                QuarnDiag_Printf(QUARN_DBG_LOW, "\t\t\tAllocate Col buffer for pic %d\n",
                                 static_cast<int>(pic->number));
                h264DpbSetFrmColocBuf(&store, handle);
            }
        }
        TaskQAdvanceColStage(p.driverQueue);
        advanced = true;
    }
    return advanced;
}

// The T.35 payloads recorded for the picture go into its output's extradata ahead of the records of its
// output-done message, read back from the input buffer the firmware still holds; a picture without an
// output (or extradata) lets them go.
void CopyT35UserData(H264DecSession* s, H264PicTask* pic) {
    // The number is stored one higher than the index, so that 0 can mean no payloads: buffer 0 is
    // stored as 1 and found again below as 1 - 1 = 0.
    if (pic->seiBuffer == 0) {
        return;
    }
    VDecSeiBuffer& buffer = s->core.seiBuffers[pic->seiBuffer - 1];
    pic->seiBuffer = 0;
    if (pic->store < 0 || pic->skip != 0 || (s->common.extradataEnabled & kT35Extradata) == 0 ||
        OutputOf(s, static_cast<uint32_t>(pic->store)).assigned == 0 ||
        OutputOf(s, static_cast<uint32_t>(pic->store)).extradata == 0) {
        // Setting the count to 0 drops the payloads and empties the buffer for its next turn in
        // the rotation kept by KeepUserData.
        buffer.count = 0;
        return;
    }
    H264StoreOutput& o = OutputOf(s, static_cast<uint32_t>(pic->store));
    const VDecT35Target target = {static_cast<uint8_t*>(hal_fw_ptr(o.extradata)),
                                  o.extradataOffset,
                                  s->common.extradataSize,
                                  pic->structure,
                                  s->core.protectedSession,
                                  s->common.threadIndex,
                                  kCodecH264};
    s->cceCore = s->common.threadIndex;
    // The returned offset is where the next records may go. KeepUserData sets it to 0 only for a
    // first field, so the payloads of a second field are appended after those of the first.
    o.extradataOffset = vDec_ParseSeiUserDataT35(&buffer, &s->core.reader, &s->cceStarted, target);
}

// Output-buffer stage: every queued picture whose store has no output buffer gets one.
bool AllocYuvBufs(H264DecSession* s) {
    H26xDecPipeline& p = s->pipeline;
    bool advanced = false;
    uint32_t record = 0;
    while (TaskQPeekYuvStage(p.driverQueue, &record) != 0) {
        H264PicTask* pic = Picture(record);
        if (pic->store >= 0 && pic->skip == 0) {
            H264StoreOutput& o = OutputOf(s, static_cast<uint32_t>(pic->store));
            // A second field skips this block, since its first field already assigned the frame's
            // buffer.
            if (o.assigned == 0) {
                H26xOutputRecord buffer{};
                if (vDec_GetPhyYuvBuf(&p, p.yuvQueue, &buffer) == 0) {
                    break;
                }
                QuarnDiag_Printf(QUARN_DBG_LOW, "\t\t\tAllocate yuv buffer for pic %d\n",
                                 static_cast<int>(pic->number));
                o.outputTag = buffer.outputTag;
                o.buffer = buffer.buffer;
                o.extradata = buffer.extradata;
                o.allocLength = buffer.allocLength;
                o.assigned = 1;
                // The store needs the address as well as the output record: the record serves the
                // messages to the host, the store's copy stays while the picture is a reference.
                s->core.dpb->stores[pic->store].yuvAddress = buffer.buffer;
            }
            // When no second buffer is free the loop stops with the main one already assigned. The
            // next run finds assigned at 1, skips the main queue and asks only for the second, so
            // no buffer is taken twice.
            if (H26xSecondOutputActive(&s->common) && o.secondAssigned == 0) {
                H26xOutputRecord second{};
                if (vDec_GetPhyYuvBuf(&p, p.yuv2Queue, &second) == 0) {
                    break;
                }
                o.secondTag = second.outputTag;
                o.secondBuffer = second.buffer;
                o.secondExtradata = second.extradata;
                o.secondAllocLength = second.allocLength;
                o.secondAssigned = 1;
            }
        }
        // Has to follow the assignment above, because the payloads are written into the extradata
        // of the output buffer and are dropped when the store has none.
        CopyT35UserData(s, pic);
        s->control.picLastYuv = pic->number;
        TaskQAdvanceYuvStage(p.driverQueue);
        advanced = true;
    }
    return advanced;
}

// This is the only place where picNext grows. A record takes its number from picNext when it is
// built and is queued before another one is built, so the numbers on the queue have no gaps.
// Backward depends on that, as it waits for exactly picLastDone + 1.
void PutOnDriverQueue(H264DecSession* s, H264PicTask* pic) {
    const uint32_t record = hal_fw_addr(pic);
    if (TaskQPutStaged(s->pipeline.driverQueue, &record) == 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): \t\t\tHW/SP driver queue is full.\n", __func__, __LINE__);
        QUARN_ASSERT(false, kSource);
    }
    ++s->control.picNext;
}

// The session's end-of-stream record carries an end of stream or a new sequence through the pipeline.
H264PicTask* MarkerRecord(H264DecSession* s, uint32_t identifier, uint32_t flags, uint32_t inputPending) {
    // There is a single marker record for each session, so only one marker may be under way. The
    // states kAfterEos and kSequenceChange guarantee this by waiting until the pipeline is empty
    // before parsing goes on.
    auto* pic = reinterpret_cast<H264PicTask*>(s->eosPicture);
    // Leaves handle null, which is how Backward tells a marker from a pooled record and avoids
    // releasing it or freeing ring space for it.
    std::memset(pic, 0, sizeof *pic);
    pic->number = s->control.picNext;
    // No frame store belongs to a marker; the allocation stages and PixelEngine check for a
    // negative store before they index the output records.
    pic->store = -1;
    pic->identifier = identifier;
    pic->flags = flags;
    pic->decodeMode = 2;
    pic->inputPending = inputPending;
    pic->input = s->input;
    pic->skip = 1;
    // The list is attached before the flush so that the pictures the flush gives out are recorded
    // with this marker. Backward then delivers them when the marker's turn comes, after all
    // earlier pictures.
    h264DpbSetOutputList(s->core.dpb, &pic->outputs, false);
    h264DpbFlush(s->core.dpb, nullptr);
    return pic;
}

// Closes the slice the walk measured into its command.
void CloseSlice(H264DecSession* s) {
    // A slice's command is written by TakeSlice before the extent of the slice data is known. The
    // NAL walk fills sliceEntry as it moves on, and the command is completed here when the next
    // slice starts or the picture ends. Setting sliceCommand to 0 makes a second call harmless.
    if (s->sliceCommand != 0 && s->picture != nullptr) {
        h264HWCloseSlice(Picture(s->picture), s->sliceCommand, &s->sliceEntry);
    }
    s->sliceCommand = 0;
}

// Removes the input from the queue, so everything that still needs it must have its own copy
// first; CompletePicture and MarkerRecord copy s->input into the record for this reason.
void FinishInput(H264DecSession* s) {
    H26xDecControl& c = s->control;
    TaskQAdvance(s->pipeline.inputQueue);
    c.forwardState =
        (s->pictureFlags & (H264_PIC_EOS_WITH_DATA | H264_PIC_EOS_CARRIED)) != 0 ? kAfterEos : kTakeInput;
    // Callers mostly leave Forward right after this, so the step signals itself to come back for
    // the next input.
    if (!TaskQIsEmpty(s->pipeline.inputQueue)) {
        (void)QuarnSignal_Set(&c.signals[kStepForward]);
    }
    s->carried = 0;
}

// The frame-packing SEI of the access unit goes with its picture (and is not repeated for the next one);
// the MISRs of both fields start cleared.
void KeepFramePacking(H264SeiState& sei, H264StoreOutput& o) {
    std::memset(o.misr, 0, sizeof o.misr);
    o.framePacking = 0;
    if ((sei.flags & H264_SEI_FRAME_PACKING) == 0 || sei.framePacking == nullptr) {
        return;
    }
    const H264FramePacking& f = *sei.framePacking;
    o.framePacking = 1;
    o.framePackingWords[0] = f.id;
    // Packs the flags into one word with each value masked to its width. For example type 3 with
    // content_interpretation_type 1 and all flags 0 gives 3 << 1 | 1 << 9 = 0x206.
    o.framePackingWords[1] = (f.cancel & 1u) | (f.type & 0x7Fu) << 1 | (f.quincunx_sampling_flag & 1u) << 8 |
                             (f.content_interpretation_type & 0x3Fu) << 9 |
                             (f.spatial_flipping_flag & 1u) << 15 | (f.frame0_flipped_flag & 1u) << 16 |
                             (f.field_views_flag & 1u) << 17 | (f.current_frame_is_frame0_flag & 1u) << 18 |
                             (f.frame0_self_contained_flag & 1u) << 19 |
                             (f.frame1_self_contained_flag & 1u) << 20 | (f.extension_flag & 1u) << 21;
    o.framePackingWords[2] = (f.frame0_grid_position_x & 0xFu) | (f.frame0_grid_position_y & 0xFu) << 4 |
                             (f.frame1_grid_position_x & 0xFu) << 8 |
                             (f.frame1_grid_position_y & 0xFu) << 12 | (f.reserved_byte & 0xFFu) << 16;
    o.framePackingWords[3] = f.repetition_period;
    sei.flags &= ~H264_SEI_FRAME_PACKING;
}

// The SEI user data of the access unit goes with its picture: the unregistered payload to the store's
// output (one per output: a second field's own goes back), the SEI buffer holding its T.35 payloads to the
// picture record, the next picture recording into the next buffer.
void KeepUserData(H264Decoder& core, H264StoreOutput& o, H264PicTask* pic) {
    // A first field starts a new frame in the store, so user data left from the frame that used
    // the store before is let go and the extradata is written from the beginning again.
    if (pic->field == 0) {
        h264DecReleaseOutputUserData(&o);
        o.extradataOffset = 0;
    }
    // Ownership moves to the output record. Clearing the decoder's pointer keeps the release call
    // below from freeing the payload just handed over; that call then only drops one that was not
    // taken.
    if (core.sei.userData != nullptr && o.userData == 0) {
        o.userData = hal_fw_addr(core.sei.userData);
        core.sei.userData = nullptr;
    }
    h264DecReleaseUserData(&core);
    pic->seiBuffer = 0;
    if ((core.sei.flags & H264_SEI_USER_DATA_REGISTERED) != 0 &&
        core.seiBuffers[core.seiExtradataIndex].count != 0) {
        pic->seiBuffer = core.seiExtradataIndex + 1;
        // The index moves on only when the buffer holds payloads, and wraps at VDEC_SEI_BUFFERS.
        // The picture's buffer is thus left alone until CopyT35UserData has read it, while the
        // next picture records elsewhere.
        core.seiExtradataIndex = (core.seiExtradataIndex + 1) % VDEC_SEI_BUFFERS;
    }
    core.sei.flags &= ~H264_SEI_USER_DATA_REGISTERED;
}

// The pan-scan rectangles in force for the picture: those of its access unit's SEI, or of an earlier one
// while its repetition period lasts (0: that picture only, 1: until the next SEI, n: n pictures).
void KeepPanScan(H264DecSession* s, H264DisplayRecord* display) {
    H264SeiState& sei = s->core.sei;
    if ((sei.flags & H264_SEI_PAN_SCAN) != 0) {
        sei.flags &= ~H264_SEI_PAN_SCAN;
        // With a period of 3 the counter starts at 3 and falls to 2, 1 and 0 over this picture and
        // the two after it; the fourth gets no rectangles. Only first fields come here, so the
        // count is in frames.
        const uint32_t period = sei.panScan.repetition_period;
        s->panScanPictures = sei.panScan.cancel != 0 ? 0
                             : period == 0           ? 1
                             : period == 1           ? kUntilNext
                                                     : period;
    }
    display->panScanCount = 0;
    if (s->panScanPictures == 0) {
        return;
    }
    display->panScanCount = sei.panScan.count;
    std::memcpy(display->panScan, sei.panScan.offsets, sizeof display->panScan);
    // The open-ended value is left as it is; counting it down would turn it into an ordinary, very
    // large period.
    if (s->panScanPictures != kUntilNext) {
        --s->panScanPictures;
    }
}

// The recovery record of the picture. Decoding that began without an IDR picture (or met a broken link)
// reaches a clean picture only at the recovery point a recovery point SEI announces, recovery_frame_cnt
// frames on; until then the pictures are 0 and corrupt, from it on 1, or 2 while exact_match_flag is 0,
// until the next IDR picture.
void KeepRecovery(H264DecSession* s, H264DisplayRecord* display, bool idr) {
    H264SeiState& sei = s->core.sei;
    if (idr) {
        s->recoveryState = 1;
        s->recoveryFrames = 0;
        s->idrSeen = 1;
    } else if ((sei.flags & H264_SEI_RECOVERY_POINT) != 0 &&
               (s->idrSeen == 0 || sei.recovery.broken_link_flag != 0)) {
        // One is added because the picture carrying the SEI is counted down as well, just below. A
        // recovery_frame_cnt of 0 gives 1 and makes this very picture the recovery point; a count
        // of 2 gives 3, reached on the second picture after it.
        s->recoveryFrames = sei.recovery.recovery_frame_cnt + 1;
        s->recoveryExact = sei.recovery.exact_match_flag;
    }
    // Cleared even when the SEI was ignored, so that an old message cannot start a countdown at a
    // later picture.
    sei.flags &= ~H264_SEI_RECOVERY_POINT;
    if (s->recoveryFrames != 0 && --s->recoveryFrames == 0) {
        s->recoveryState = s->recoveryExact != 0 ? 1 : 2;
        // From here on decoding counts as properly started: later recovery point SEIs are ignored
        // unless they report a broken link.
        s->idrSeen = 1;
    }
    display->recovery = s->recoveryFrames != 0 ? 0 : s->recoveryState;
}

// The picture in progress is complete: marking, its values for the output, and the driver queue.
void CompletePicture(H264DecSession* s, bool withInput) {
    // Needs a picture in progress. It closes the last slice, marks the picture in the DPB, fills
    // the output record that both fields share, lets the DPB give out pictures where required, and
    // finally hands the record to the driver queue. With withInput the input is answered along
    // with this picture.
    H264Decoder& core = s->core;
    H264PicTask* pic = Picture(s->picture);
    CloseSlice(s);
    if (pic->sliceCount != 0) {
        uint32_t* first = static_cast<uint32_t*>(hal_fw_ptr(pic->firstSlice));
        // The slice count goes into the first command's first word from bit 20 up, once it is
        // final: three slices add 0x300000. A picture whose slices never reached the ring has no
        // first command to patch.
        first[0] |= pic->sliceCount << 20;
    }
    if (s->common.pictureTypes == 1 && pic->display->pictureType[pic->field] != 1) {
        pic->ebdCode = 0x1001005;
        pic->skip = 1;
    }
    (void)h264DpbMarkAndStore(core.dpb, &core.picture);
    // Read after marking, and combined with OR, so that a reference lost in either field stays
    // recorded for the frame.
    pic->display->referenceLoss |= core.dpb->referenceLoss;
    H264StoreOutput& o = OutputOf(s, static_cast<uint32_t>(pic->store));
    const H264Sps* sps = core.params.activeSps;
    // Crop offsets of a sequence that may hold fields count in steps twice as high, so the
    // vertical terms below are doubled for it.
    const uint32_t m = sps->frame_mbs_only_flag != 0 ? 1 : 2;
    if (pic->field == 0) {
        // The first field decides the tag, time and mark data of the frame. A second field adds
        // its own tag only when it came in a different input, so the output can name both.
        o.inputTag = s->input.inputTag;
        o.field1Tag = 0;
        o.timestampHigh = s->input.timestampHigh;
        o.timestampLow = s->input.timestampLow;
        o.markTarget = s->input.markTarget;
        o.markData = s->input.markData;
        o.idr = pic->idr;
        o.corrupt = 0;
        o.qpSum = 0;
        o.sliceCount = 0;
    } else if (s->input.inputTag != o.inputTag) {
        o.field1Tag = s->input.inputTag;
    }
    o.idr |= pic->idr;
    o.interlaced = sps->frame_mbs_only_flag == 0 ? 1 : 0;
    o.fieldCoded = pic->structure >= 2 ? 1 : 0;
    if (pic->field == 0) {
        o.topFirst = pic->structure != 3 ? 1 : 0;
        // The interpolation works on a local copy of the running time base, and the updated values
        // are stored back into the session below. It runs once for each frame, on the first field.
        H264TimestampBase base = {s->timestampBase, s->timestampBaseDelay, s->timestampCount,
                                  s->timestampValid};
        uint64_t value = 0;
        const uint64_t timestamp = uint64_t{s->input.timestampHigh} << 32 | s->input.timestampLow;
        o.interpolated =
            h264DecInterpolateTimestamp(&base, sps, timestamp, pic->idr != 0, core.sei.picTimingPresent != 0,
                                        core.sei.cpb_removal_delay + core.sei.dpb_output_delay, &value)
                ? 1
                : 0;
        o.interpolatedHigh = static_cast<uint32_t>(value >> 32);
        o.interpolatedLow = static_cast<uint32_t>(value);
        s->timestampBase = base.base;
        s->timestampBaseDelay = base.baseDelay;
        s->timestampCount = base.count;
        s->timestampValid = base.valid;
    }
    // Added with OR because the record covers the whole frame: one dropped slice or error code in
    // either field marks the frame corrupt.
    o.corrupt |= pic->slicesDropped | (pic->ebdCode != 0 ? 1u : 0u);
    o.qpSum += core.qpSum;
    o.sliceCount += core.sliceCount;
    const uint32_t types = pic->display->pictureType[0] | pic->display->pictureType[1];
    o.pictureType = (types & 1) != 0 ? 1 : (types & 4) != 0 ? 4 : (types & 2) != 0 ? 2 : 1;
    // Crop offsets count in units of two luma samples. For 120 by 68 macroblocks and a bottom
    // offset of 4 in a frame-only sequence, the size is 1920 by 1088 - 8 = 1080; a sequence with
    // fields reaches 1080 with an offset of 2.
    o.crop[0] = 16u * sps->PicWidthInMbs - 2u * (sps->frame_crop_left_offset + sps->frame_crop_right_offset);
    o.crop[1] =
        16u * sps->FrameHeightInMbs - m * 2u * (sps->frame_crop_top_offset + sps->frame_crop_bottom_offset);
    o.crop[2] = 2u * sps->frame_crop_left_offset;
    o.crop[3] = m * 2u * sps->frame_crop_top_offset;
    o.filledLength = s->common.outputSize;
    // Skipped pictures are left out, because no engine runs for them and there is nothing to
    // conceal.
    if (pic->display->referenceLoss != 0 && pic->skip == 0) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "Change P/B to I pic %d and fill-in constant color\n",
                         static_cast<int>(pic->number));
        pic->intraConceal = 0x8000000;
    }
    // End of stream, or in thumbnail mode every frame and second field: the DPB gives out what it holds.
    const bool wholePicture = pic->field == 1 || pic->structure < 2;
    if ((s->pictureFlags & (H264_PIC_EOS_WITH_DATA | H264_PIC_EOS_CARRIED)) != 0 ||
        (s->common.thumbnail != 0 && wholePicture)) {
        // Has to come after the marking, so that the picture just finished is among those given
        // out. The decisions land in the output list NewRecord attached to this record and are
        // carried out when Backward reaches it.
        h264DpbFlush(core.dpb, nullptr);
    }
    // An input can yield several pictures, but only the last one carries its end-of-stream flags
    // and answers it. Earlier ones get 0 in both fields, so the input is returned to the host
    // once.
    pic->flags = withInput ? s->pictureFlags & (H264_PIC_EOS_WITH_DATA | H264_PIC_EOS_CARRIED) : 0;
    pic->inputPending = withInput ? 1 : 0;
    pic->input = s->input;
    QuarnDiag_Printf(
        QUARN_DBG_MED, "All NALs processed: pic %d hw_pic 0x%x is_input_done %d eos %d ref_loss %d\n",
        static_cast<int>(pic->number), static_cast<unsigned>(hal_fw_addr(pic)), withInput ? 1 : 0,
        static_cast<int>(pic->flags), static_cast<int>(pic->display->referenceLoss));
    // From here the record belongs to the other steps, hence the pointer is dropped below.
    // Clearing pixelTaken makes the next picture reserve a pixel-ring start of its own.
    PutOnDriverQueue(s, pic);
    core.pictureInProgress = 0;
    s->picture = nullptr;
    s->pixelTaken = 0;
}

// A new picture record: false when none is free.
bool NewRecord(H264DecSession* s) {
    // Called when the slice just parsed begins a new picture. It must not disturb that slice,
    // because kSlice follows directly and writes it into the ring.
    H264Decoder& core = s->core;
    VbufHandle* handle = nullptr;
    uint32_t data = 0;
    VBUF_New(s->pipeline.hwPicPool, &handle, &data);
    if (handle == nullptr) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "\t\t\tAll HW Frame Buffers taken \n");
        return false;
    }
    auto* pic = static_cast<H264PicTask*>(hal_fw_ptr(data));
    std::memset(pic, 0, sizeof *pic);
    pic->handle = handle;
    // Only borrowed at this point: picNext grows when the finished record is queued, so a marker
    // must not be built while a picture is still in progress.
    pic->number = s->control.picNext;
    std::memset(pic->markers, 0xFF, sizeof pic->markers);
    // The PPS named by the slice at hand is preferred, since the active one may still be that of
    // the previous picture.
    const H264Pps* pps = core.slicePps != nullptr ? core.slicePps : core.params.activePps;
    // Values 0 and 1 stand for CAVLC and CABAC with separate stream and pixel runs; single-pass
    // sessions add 2. Both engines therefore only test whether the mode is below 2.
    pic->decodeMode =
        (pps != nullptr ? pps->entropy_coding_mode_flag : 0) + (s->common.singlePass != 0 ? 2 : 0);
    pic->profile = core.params.activeSps->profile_idc;
    pic->pixelStart = s->pixelStart;
    QuarnDiag_Printf(QUARN_DBG_HIGH, "\t\t\tForward pic num is %d is_eos %d\n", static_cast<int>(pic->number),
                     static_cast<int>(s->pictureFlags));
    h264DecSavePrevSliceInfo(&core, 1);
    // Attached before the frame setup, so that pictures the DPB gives out while making room for
    // this one are recorded with this record.
    h264DpbSetOutputList(core.dpb, &pic->outputs, false);
    const uint32_t index = h264DecParseModeHooks().SetupNewPicFrmInfo(&core);
    // The setup returns an index that counts two per store: index 5 belongs to store 2. Which
    // field this is comes from the pairing state, not from the index.
    pic->store = static_cast<int32_t>(index / 2);
    pic->field = core.dpb->secondFieldPaired != 0 ? 1 : 0;
    pic->display = &core.displayRecords[pic->store];
    pic->ebdCode = s->ebdCode;
    // The slice commands give their data as offsets from the bitstream of the input being parsed.
    pic->input = s->input;
    // A picture with an error code, or one found in a codec-config input, passes through the
    // pipeline without being decoded.
    pic->skip = s->ebdCode != 0 || (s->input.flags & HFI_BUFFERFLAG_CODECCONFIG) != 0 ? 1 : 0;
    // The display record is shared by both fields. Counters are reset for the first field only, so
    // that the second adds to them, and the frame-level SEI handlers run once for each frame.
    if (pic->field == 0) {
        std::memset(pic->display->errorCounters, 0, sizeof pic->display->errorCounters);
        std::memset(pic->display->compressionStats, 0, sizeof pic->display->compressionStats);
        pic->display->referenceLoss = 0;
        KeepFramePacking(core.sei, OutputOf(s, static_cast<uint32_t>(pic->store)));
        KeepPanScan(s, pic->display);
        KeepRecovery(s, pic->display, core.slice.IdrPicFlag != 0);
    }
    KeepUserData(core, OutputOf(s, static_cast<uint32_t>(pic->store)), pic);
    // Starts as intra; TakeSlice raises it when it meets a P or B slice.
    pic->display->pictureType[pic->field] = 1;
    core.pictureInProgress = 1;
    core.sliceCount = 0;
    core.pictureInputBytes = 0;
    s->picture = pic;
    return true;
}

// The slice just parsed goes into the stream-engine ring: false to wait for room.
bool TakeSlice(H264DecSession* s) {
    // Needs a picture record and a parsed slice. The command is written without the slice's final
    // extent, which CloseSlice adds later.
    H264Decoder& core = s->core;
    H264PicTask* pic = Picture(s->picture);
    ChunkRingBuf* ring = s->pipeline.vspRing;
    if (ChunkRingBufFreeSpace(ring) < H264_SLICE_COMMAND_BYTES) {
        // With no slice of this picture in the ring, the space is held by earlier pictures and
        // Backward will free it, so waiting helps.
        if (pic->sliceCount == 0) {
            QuarnDiag_Printf(QUARN_DBG_HIGH, "\t\t\tAll HW Slice SDE Buffers taken \n");
            return false;
        }
        // The ring holds no more of this picture's slices: only this picture could free it, so the slice
        // is dropped (like one beyond the slice limit) and the picture flagged corrupt.
        CloseSlice(s);
        pic->slicesDropped = 1;
        // Without an entry to fill, the walk has nowhere to measure the dropped slice, and no
        // command is waiting for the result.
        core.sliceEntry = nullptr;
        return true;
    }
    if (pic->sliceCount == 0) {
        // The first command of a picture must lie a multiple of 256 from the ring's start. The
        // write position moves one command at a time and the function calls itself, checking the
        // free space anew each time. The padding counts into streamBytes, so Backward frees it
        // together with the slices.
        if (((ring->write - ring->start) & 0xFFu) != 0) {
            ChunkRingBufAdvanceWr(ring, H264_SLICE_COMMAND_BYTES);
            pic->streamBytes += H264_SLICE_COMMAND_BYTES;
            return TakeSlice(s);
        }
        pic->firstSlice = ring->write;
        h264HWFillPicParams(s, pic);
    }
    // The previous slice has to be closed before sliceEntry is overwritten below, or its measured
    // extent would be lost.
    CloseSlice(s);
    h264DecPreparePicture(&core, pic->display);
    if (pic->sliceCount == 0) {
        h264HWBufIdGen(s, pic);
    }
    ++pic->sliceCount;
    const uint32_t command = ring->write;
    h264HWFillSliceParams(s, pic, command);
    ChunkRingBufAdvanceWr(ring, H264_SLICE_COMMAND_BYTES);
    pic->streamBytes += H264_SLICE_COMMAND_BYTES;
    // Starts with the data address and no length; the walk updates this entry through
    // core.sliceEntry while it looks for the following NAL units.
    s->sliceEntry = H264SliceEntry{core.sliceDataAddress, 0, 0};
    core.sliceEntry = &s->sliceEntry;
    s->sliceCommand = command;
    core.prevSliceEndRecorded = 0;
    // Slice types 5 to 9 mean the same as 0 to 4, so type 6 becomes 1, a B slice. A B slice sets
    // the field to 4 for good; a P slice sets 2 only while no B slice has been seen.
    const uint8_t type = core.slice.slice_type % 5;
    uint32_t& field = pic->display->pictureType[pic->field];
    if (type == 1) {
        field = 4;
    } else if (type == 0 && field != 4) {
        field = 2;
    }
    return true;
}

// Runs the forward path's states until it must wait.
void Forward(H264DecSession* s) {
    // The state lives in the control block, so a return means waiting: the next signal of the
    // forward step continues in the same state. A break from the switch goes on at once with the
    // state just set.
    H26xDecControl& c = s->control;
    H264Decoder& core = s->core;
    for (;;) {
        switch (c.forwardState) {
        case kTakeInput: {
            if (TaskQPeek(s->pipeline.inputQueue, &s->input) == 0) {
                QuarnDiag_Printf(QUARN_DBG_LOW, "\t\t\tForward queue is empty.\n");
                return;
            }
            const VDecEmptyBufferCmd& in = s->input;
            QuarnDiag_Printf(QUARN_DBG_HIGH, "Processing input %d addr 0x%x, len %d, flag 0x%x, offset %d \n",
                             static_cast<int>(in.inputTag), static_cast<unsigned>(in.packetBuffer),
                             static_cast<int>(in.filledLength), static_cast<unsigned>(in.flags),
                             static_cast<int>(in.offset));
            s->inputUsed = 0;
            s->ebdCode = 0;
            core.sliceCount = 0; // the first slice of each input may activate a new SPS
            core.readPosition = in.packetBuffer + in.offset;
            core.remaining = in.filledLength;
            if (s->carried != 0) {
                const uint32_t start = in.packetBuffer + in.offset;
                // The buffer is treated as circular. With packetBuffer 0x1000, offset 0x100 and
                // allocLength 0x1000, a resume address of 0x1300 means 0x200 bytes are consumed.
                // An address of 0x1080 lies before the start, has wrapped, and means 0x1000 +
                // 0x1080 - 0x1100 = 0xF80.
                const uint32_t consumed =
                    s->carried >= start ? s->carried - start : in.allocLength + s->carried - start;
                core.readPosition = s->carried;
                core.remaining = consumed < in.filledLength ? in.filledLength - consumed : 0;
                s->carried = 0;
            }
            // Flags of the previous input are dropped; only an end of stream carried over from it
            // survives.
            s->pictureFlags &= H264_PIC_EOS_CARRIED;
            if ((in.flags & HFI_BUFFERFLAG_EOS) != 0) {
                // The three kinds are handled differently later: without a buffer or without bytes
                // a marker is queued at once, with data the flag travels with the last picture of
                // the input.
                s->pictureFlags |= in.packetBuffer == 0   ? H264_PIC_EOS_NO_BUFFER
                                   : in.filledLength == 0 ? H264_PIC_EOS_EMPTY_BUFFER
                                                          : H264_PIC_EOS_WITH_DATA;
            } else if (in.packetBuffer == 0) {
                auto* message = reinterpret_cast<VDecInputDoneMsg*>(s->pipeline.messageBuffer);
                vDec_BuildInputDone(message, s->common.sessionId, HFI_ERR_SESSION_STREAM_CORRUPT, &in, true);
                QuarnHostDriver_SendSessionMsg(c.hostDriver, s->pipeline.messageBuffer);
                FinishInput(s);
                continue;
            }
            // An input without bytes has nothing to parse, so the header engine is left alone.
            if (core.remaining != 0) {
                StartCce(s);
            }
            c.forwardState = kDispatch;
            break;
        }
        case kDispatch:
            if (c.state == H26X_STATE_EXECUTING &&
                (s->pictureFlags & (H264_PIC_EOS_NO_BUFFER | H264_PIC_EOS_EMPTY_BUFFER)) != 0) {
                QuarnDiag_Printf(QUARN_DBG_HIGH, "\t\t\tForward pic num is %d EOS.\n",
                                 static_cast<int>(c.picNext));
                // The last argument marks the input as pending, so PixelEngine answers it when the
                // marker passes. The queue can therefore be advanced here without a message to the
                // host.
                H264PicTask* pic = MarkerRecord(
                    s, 1, s->pictureFlags & (H264_PIC_EOS_NO_BUFFER | H264_PIC_EOS_EMPTY_BUFFER), 1);
                s->eosDisplay->eos = 1;
                PutOnDriverQueue(s, pic);
                TaskQAdvance(s->pipeline.inputQueue);
                s->pictureFlags = 0;
                c.forwardState = kAfterEos;
                return;
            }
            // The input stays in this state, neither lost nor parsed, until the session is
            // executing again.
            if (c.state != H26X_STATE_EXECUTING) {
                QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Error in the vdec state for buffer empty.\n",
                                 __func__, __LINE__);
                return;
            }
            c.forwardState = kPixelRoom;
            break;
        case kPixelRoom: {
            ChunkRingBuf* ring = s->pipeline.vppRing;
            // A reservation outlives the input that made it: an input holding only parameter sets
            // leaves pixelTaken at 1, and the next input reuses the same start instead of taking
            // more of the ring.
            if (s->pixelTaken == 0) {
                if (ChunkRingBufFreeSpace(ring) < H264_PIXEL_RING_RESERVE) {
                    QuarnDiag_Printf(QUARN_DBG_HIGH, "\t\t\tAll HW Slice SE Buffers taken \n");
                    return;
                }
                // Moves the start up to a multiple of 256: an offset ending in 0x30 advances by
                // 0xD0.
                const uint32_t offset = (ring->write - ring->start) & 0xFFu;
                if (offset != 0) {
                    ChunkRingBufAdvanceWr(ring, 256 - offset);
                }
                s->pixelStart = ring->write;
                s->pixelTaken = 1;
            }
            c.forwardState = kParse;
            break;
        }
        case kParse: {
            const uint32_t newPicture = h264DecProcessNAL(&core, s->input.packetBuffer, s->input.allocLength);
            const uint32_t error = core.reader.errorCode;
            const bool consumed = core.remaining == 0;
            QuarnDiag_Printf(
                QUARN_DBG_HIGH,
                "Processing NAL result newpic %d, input_used %d, new_seq %d, length %d, hw_pic 0x%x\n",
                static_cast<int>(newPicture), static_cast<int>(s->inputUsed),
                static_cast<int>(core.params.newSequencePending & 1u), static_cast<int>(core.remaining),
                static_cast<unsigned>(hal_fw_addr(s->picture)));
            if (error == 0xF) {
                s->ebdCode = HFI_ERR_SESSION_STREAM_CORRUPT;
                c.forwardState = kNewRecord;
                return;
            }
            // A new sequence found at the very end of the input is excluded, because it has to
            // take the sequence-change branch below even though no bytes remain.
            if (consumed && !(newPicture == 1 && (core.params.newSequencePending & 1u) != 0)) {
                if (s->picture == nullptr) {
                    // The input ended without a picture (parameter sets, or nothing decodable).
                    s->inputUsed = 1;
                    uint32_t code = error == 0x13 ? HFI_ERR_SESSION_UNSUPPORTED_STREAM : s->ebdCode;
                    if (error == 0x13) {
                        QuarnDiag_Printf(QUARN_DBG_HIGH, "Slice error type H264_SPS_UNSUPPORTED_PROFILE\n");
                    }
                    auto* message = reinterpret_cast<VDecInputDoneMsg*>(s->pipeline.messageBuffer);
                    vDec_BuildInputDone(message, s->common.sessionId, code, &s->input, true);
                    QuarnHostDriver_SendSessionMsg(c.hostDriver, s->pipeline.messageBuffer);
                    if ((s->pictureFlags & H264_PIC_EOS_WITH_DATA) != 0) {
                        // End of stream with data but no picture in it: end of stream as a marker.
                        s->pictureFlags = H264_PIC_EOS_NO_BUFFER;
                        // Nothing is left pending for this marker, since the input was already
                        // answered just above; a second answer would return the same buffer twice.
                        H264PicTask* pic = MarkerRecord(s, 1, H264_PIC_EOS_NO_BUFFER, 0);
                        PutOnDriverQueue(s, pic);
                        TaskQAdvance(s->pipeline.inputQueue);
                        s->pictureFlags = 0;
                        c.forwardState = kAfterEos;
                        return;
                    }
                    FinishInput(s);
                    return;
                }
                // The finished picture must not answer the input, whose last slice belongs to the
                // picture starting now. That later picture is completed with the input and takes
                // its end-of-stream flags.
                if (newPicture == 1) {
                    // A new picture began at the input's last slice: the previous one is complete.
                    CompletePicture(s, false);
                    c.forwardState = kNewRecord;
                    s->inputUsed = 1;
                    break;
                }
                if (s->inputUsed == 0 && (s->pictureFlags & H264_PIC_EOS_WITH_DATA) == 0 && false) {
                    FinishInput(s);
                    return;
                }
                CompletePicture(s, true);
                FinishInput(s);
                return;
            }
            // A codec-config input may hold parameter sets only. Reaching this point means slice
            // data was found, so the rest is dropped and the input is returned with an error.
            if ((s->input.flags & HFI_BUFFERFLAG_CODECCONFIG) != 0) {
                core.remaining = 0;
                s->ebdCode = HFI_ERR_SESSION_STREAM_CORRUPT;
                QuarnDiag_Printf(QUARN_DBG_HIGH, "Slice error type H264_CONFIG_FLAG_WITH_SLICE\n");
                auto* message = reinterpret_cast<VDecInputDoneMsg*>(s->pipeline.messageBuffer);
                vDec_BuildInputDone(message, s->common.sessionId, s->ebdCode, &s->input, true);
                QuarnHostDriver_SendSessionMsg(c.hostDriver, s->pipeline.messageBuffer);
                FinishInput(s);
                return;
            }
            // The picture in progress is completed first, so its number comes before the marker's
            // and it leaves the pipeline under the old sequence. The input is not taken off the
            // queue: kTakeInput peeks it again later and uses carried to continue inside it.
            if ((core.params.newSequencePending & 1u) != 0 && newPicture == 1) {
                if (s->picture != nullptr) {
                    CompletePicture(s, false);
                }
                QuarnDiag_Printf(QUARN_DBG_HIGH, "Forward pic num is %d: new_seq.\n",
                                 static_cast<int>(c.picNext));
                H264PicTask* pic = MarkerRecord(s, 3, H264_PIC_NEW_SEQUENCE, 0);
                PutOnDriverQueue(s, pic);
                // Parsing resumes at the slice that began the sequence once the host has continued.
                s->carried = core.newSequenceResume != 0 ? core.newSequenceResume
                                                         : s->input.packetBuffer + s->input.offset;
                c.forwardState = kSequenceChange;
                break;
            }
            if (newPicture == 1) {
                if (s->picture != nullptr) {
                    QuarnDiag_Printf(QUARN_DBG_HIGH, "Input buffer contains more than one pic data.\n");
                    CompletePicture(s, false);
                    QuarnDiag_Printf(QUARN_DBG_HIGH, "FW state: FW_PROCESS_MULTIPICTURE");
                    c.forwardState = kMultiPicture;
                } else {
                    c.forwardState = kNewRecord;
                }
                s->inputUsed = 1;
                break;
            }
            if (s->picture == nullptr) {
                // A slice without its picture's first one: nothing to attach it to.
                h264DecSavePrevSliceInfo(&core, 0);
                break;
            }
            h264DecSavePrevSliceInfo(&core, 0);
            c.forwardState = kSlice;
            break;
        }
        case kNewRecord:
            if (!NewRecord(s)) {
                return;
            }
            c.forwardState = kSlice;
            break;
        case kSlice:
            if (!TakeSlice(s)) {
                return;
            }
            c.forwardState = kParse;
            break;
        case kMultiPicture: {
            // The start moves at least 0x190 past the current position and then sits on a multiple
            // of 256. At offset 0x100 the sum 0x38F is cut to 0x300, an advance of 0x200. The move
            // never exceeds 0x28F, which is why that much is added to the room asked for.
            ChunkRingBuf* ring = s->pipeline.vppRing;
            if (ChunkRingBufFreeSpace(ring) < H264_PIXEL_RING_RESERVE + 0x28F) {
                return;
            }
            const uint32_t offset = (ring->write - ring->start + 0x28F) & ~0xFFu;
            ChunkRingBufAdvanceWr(ring, offset - (ring->write - ring->start));
            s->pixelStart = ring->write;
            s->pixelTaken = 1;
            c.forwardState = kNewRecord;
            break;
        }
        case kSequenceChange:
            // True once nothing is left in the pipeline: a marker numbered 7 leaves picNext at 8,
            // and the test passes when Backward has set picLastDone to 7.
            if (c.picNext != c.picLastDone + 1) {
                return;
            }
            // Must come before the DPB is set up again, because the stores are the only record of
            // which buffers are still held.
            ReleaseAllBufs(s);
            h264DecInitDpb(&core);
            core.params.newSequencePending = 0;
            core.newSequenceResume = 0;
            core.pictureInProgress = 0;
            core.prevPicture = H264PrevPicture{1, 0, 0x80000000u, {0, 0}};
            (void)h264DecSendSeqChange(s);
            // Numbering starts over. The all-ones value means that no picture is done yet, and
            // adding 1 wraps it to 0, so Backward expects picture 0 first and the drained test
            // holds straight away.
            c.picNext = 0;
            c.picLastYuv = 0xFFFFFFFFu;
            c.picLastDone = 0xFFFFFFFFu;
            c.forwardState = kWaitContinue;
            return;
        case kWaitContinue: {
            // Takes a record only to see whether the pool can supply one and gives it back at
            // once. The same input is then peeked again and parsed from the carried address.
            VbufHandle* handle = nullptr;
            uint32_t data = 0;
            VBUF_New(s->pipeline.hwPicPool, &handle, &data);
            if (handle == nullptr) {
                QuarnDiag_Printf(QUARN_DBG_HIGH, "Waiting for session continue\n");
                return;
            }
            (void)VBUF_Release(handle);
            c.forwardState = kTakeInput;
            break;
        }
        case kAfterEos:
            if (c.picNext != c.picLastDone + 1) {
                return;
            }
            s->pictureFlags = 0;
            c.forwardState = kTakeInput;
            break;
        default:
            return;
        }
    }
}

// --- engines --------------------------------------------------------------------------------------

uint32_t FieldMacroblocks(const H264DecSession* s, const H264PicTask* pic) {
    // A field covers half the macroblocks of the frame. The engines use this as the error count
    // when the watchdog fires, so the whole picture counts as damaged.
    return pic->structure >= 2 ? s->core.PicSizeInMbs / 2 : s->core.PicSizeInMbs;
}

// streamState survives a return: 0 fetches the next picture, 1 waits for room in the bin rings, 2
// runs the engine and 3 passes a picture on without a run. A step that had to wait thus resumes
// with the same picture.
void StreamEngine(H264DecSession* s) {
    H26xDecControl& c = s->control;
    H26xDecPipeline& p = s->pipeline;
    const uint32_t core = s->common.threadIndex;
    for (;;) {
        if (c.streamState == 0) {
            uint32_t record = 0;
            if (TaskQPeekVsp(p.driverQueue, &record) == 0) {
                QuarnDiag_Printf(QUARN_DBG_LOW, "\t\t\tHW VSP task queue is empty.\n");
                return;
            }
            H264PicTask* pic = Picture(record);
            c.streamPicture = pic;
            if (pic->decodeMode >= 2 || pic->skip != 0) {
                c.streamState = 3; // nothing to run
            } else {
                const uint32_t B = s->common.binHeaderSize;
                // The share of the session's header size one picture may need, rounded to 256:
                // 9/20 up to 0x2FD000 and 15/40 above. A size of 1000000 gives 450000, plus 255 is
                // 450255, cut to 450048.
                pic->binHeaderNeed = B <= 0x2FD000 ? (9 * B / 20 + 255) & ~255u : (15 * B / 40 + 255) & ~255u;
                pic->binResidueNeed = s->common.binResidueSize;
                pic->binResidueNeed = B <= 0x2FD000 ? (9 * B / 10 + 255) & ~255u : (8 * B / 10 + 255) & ~255u;
                // A need larger than the ring can ever have free would never be met and the step
                // would wait for good, so it is limited to a multiple of 256 below the ring's
                // size.
                if (pic->binHeaderNeed > p.binHeader->size - 1) {
                    pic->binHeaderNeed = (p.binHeader->size - 1) & ~255u;
                }
                if (pic->binResidueNeed > p.binResidue->size - 1) {
                    pic->binResidueNeed = (p.binResidue->size - 1) & ~255u;
                }
                c.streamState = 1;
            }
        }
        H264PicTask* pic = Picture(c.streamPicture);
        if (c.streamState == 1) {
            if (ChunkRingBufFreeSpace(p.binHeader) < pic->binHeaderNeed ||
                ChunkRingBufFreeSpace(p.binResidue) < pic->binResidueNeed) {
                // Only the pixel engine frees bin space, and it holds picture 0 back until
                // streamStart is set. Without this early release the two engines would wait for
                // each other.
                if (c.streamStart == 0) {
                    c.streamStart = 1;
                    SignalPixel(s, 0);
                }
                return;
            }
            c.streamState = 2;
        }
        if (c.streamState == 2) {
            if (QuarnCoreCtrl_SdeWatchdogFired(core) != 0) {
                (void)QuarnSignal_Set(&c.signals[kStepStream]);
                return;
            }
            QuarnCoreCtrl_SdeDecStart(core, core, kCodecH264, s->common.secure);
            QuarnDiag_Printf(QUARN_DBG_HIGH, "\t\t\tVSP driver processing frame %d\n",
                             static_cast<int>(pic->number));
            const uint32_t watchdog = pic->watchdogFigure * 32 + kStreamWatchdogBase;
            // Noted before the run, while the write pointers still show where this picture's bins
            // begin.
            pic->binHeaderPosition = p.binHeader->write;
            pic->binResiduePosition = p.binResidue->write;
            const uint32_t value = h264HWProgVsp(s, pic, 1, core);
            const H26xStreamRun run =
                vDec_RunStreamEngine(&c, &s->common, core, value, watchdog,
                                     {&pic->streamMark, p.vspRing, pic->firstSlice, pic->sliceCount,
                                      H264_SLICE_COMMAND_BYTES, kSliceMark, __func__});
            // streamState is still 2 and the queue has not moved, so the next run of the step
            // decodes the same picture again.
            if (run == H26xStreamRun::Redo) {
                return;
            }
            if (run == H26xStreamRun::Fired) {
                pic->errorCount = FieldMacroblocks(s, pic);
            } else {
                pic->errorCount = QuarnCoreCtrl_ReadErrorLcuCount(core);
                uint32_t headerBytes = 0;
                uint32_t residueBytes = 0;
                vDec_UpdateBinSize(core, &p, &pic->binHeaderUsed, &pic->binResidueUsed, pic->number,
                                   pic->binHeaderNeed, pic->binResidueNeed, &headerBytes, &residueBytes);
            }
            pic->display->errorCounters[pic->field] += pic->errorCount;
            QuarnCoreCtrl_SdeDecDone(core);
        }
        c.streamState = 0;
        TaskQAdvanceVsp(p.driverQueue);
        // The pixel engine is held back until the stream engine has done pictures 0, 1 and 2,
        // which gives it a lead. A picture that ends the stream, is skipped or needs no separate
        // stream run lifts the hold sooner, since a third picture may not come.
        if (pic->number >= 2 || (pic->flags & (H264_PIC_EOS_WITH_DATA | H264_PIC_EOS_CARRIED)) != 0 ||
            pic->skip != 0 || pic->decodeMode >= 2) {
            c.streamStart = 1;
        }
        SignalPixel(s, pic->number);
    }
}

void PixelEngine(H264DecSession* s, uint32_t k) {
    H26xDecControl& c = s->control;
    H26xDecPipeline& p = s->pipeline;
    // With fewer than both cores active, the queue is told which core takes the pictures.
    if (s->common.activeCores != H26X_BOTH_CORES) {
        TaskQVppShare(p.driverQueue, k);
    }
    for (;;) {
        if (c.pixelState[k] == 0) {
            TaskQVppCatchUp(p.driverQueue, k);
            uint32_t record = 0;
            for (;;) {
                if (TaskQVppIsEmpty(p.driverQueue) || TaskQPeekVpp(p.driverQueue, &record, k) == 0) {
                    QuarnDiag_Printf(QUARN_DBG_LOW, "\t\t\tHW VPP %d task queue is empty.\n",
                                     static_cast<int>(k));
                    return;
                }
                // Progress 1 means the other core is already decoding this picture. This core
                // moves its own position past it and looks at the next one.
                if (Picture(record)->progress != 1) {
                    break;
                }
                QuarnDiag_Printf(QUARN_DBG_PERF, "Core %d: Job taken, continue to next one\n",
                                 static_cast<int>(k));
                TaskQAdvanceVpp(p.driverQueue, k);
            }
            c.pixelPicture[k] = Picture(record);
            H264PicTask* pic = Picture(record);
            // Only picture 0 waits for the stream engine's lead, and only when it is really
            // decoded in two runs; all others go straight to state 2.
            c.pixelState[k] = pic->number == 0 && pic->decodeMode < 2 && pic->skip == 0 ? 1 : 2;
        }
        H264PicTask* pic = Picture(c.pixelPicture[k]);
        if (c.pixelState[k] == 1) {
            if (c.streamStart == 0) {
                return;
            }
            c.pixelState[k] = 2;
        }
        QuarnDiag_Printf(QUARN_DBG_LOW, "\t\t\tHW driver %d processing frame %d\n", static_cast<int>(k),
                         static_cast<int>(pic->number));
        if (pic->skip != 0) {
            if (pic->store >= 0) {
                pic->display->notShown = pic->ebdCode != 0 ? pic->display->notShown : pic->display->notShown;
            }
            QuarnDiag_Printf(QUARN_DBG_HIGH, "\t\t\tHW driver %d discard frame %d\n", static_cast<int>(k),
                             static_cast<int>(pic->number));
        } else if (pic->streamMark != 0 && pic->decodeMode < 2) {
            // The bins of a picture whose stream run hung cannot be used, so the pixel run is left
            // out. The record still goes on to the backward queue, because its number would
            // otherwise block all later pictures.
            QuarnDiag_Printf(QUARN_DBG_HIGH, "\t\t\tBSE hung, skip VPP, HW driver %d frame %d\n",
                             static_cast<int>(k), static_cast<int>(pic->number));
        } else {
            // Set before the core is started, so that the other core passes over this picture.
            pic->progress = 1;
            const H264Sps* sps = s->core.params.activeSps;
            QuarnFrameInfo frame = {16u * sps->PicWidthInMbs, 16u * sps->FrameHeightInMbs, {}};
            // 1 when the stream engine has already produced the bins; 0 when this core does both
            // stages in one run and also has to report the stream errors.
            const uint32_t pixelOnly = pic->decodeMode < 2 ? 1 : 0;
            // The DMA clients, the internal-memory partition (the session's words of the shared DMA
            // table) and the line buffers placed on chip.
            vDec_ConfigDecDma(&s->common, &s->pipeline, kCodecH264, pixelOnly, &s->dma);
            static_assert(QUARN_DMA_PARTITION_ENTRIES + 2 == QUARN_DMA_SESSION_WORDS);
            std::memcpy(frame.dmaWords, s->dma.stream.partition, sizeof s->dma.stream.partition);
            frame.dmaWords[QUARN_DMA_PARTITION_ENTRIES] =
                s->dma.onChipPlaced | s->dma.onChipMode << 8 | s->dma.onChipEnabled << 16;
            frame.dmaWords[QUARN_DMA_PARTITION_ENTRIES + 1] = s->dma.onChipUnits;
            QuarnCoreCtrl_VppDecStart(k, k, pixelOnly, kCodecH264, &frame, s->common.secure);
            (void)QuarnSignal_Clear(c.pixelDone[k]);
            // The size is in macroblocks and sets the time allowed. For 1920 by 1088 it is 8160,
            // giving 23000000 + 8 * 8160 = 23065280; above 0x6300 macroblocks the fixed part
            // doubles.
            const uint32_t size = frame.width * frame.height / 256;
            const uint32_t watchdog = (size <= 0x6300 ? 23000000u : 46000000u) + 8 * size;
            const H26xStreamRedo redo = {
                &pic->pixelMark,          p.vspRing,  pic->firstSlice, pic->sliceCount,
                H264_SLICE_COMMAND_BYTES, kSliceMark, __func__};
            if (pixelOnly != 0) {
                h264HWProgVpp(s, pic, 1, k);
                (void)vDec_RunPixelEngine(&c, &s->common, {k, 1, 0, watchdog, kCodecH264, pic->misr, false},
                                          redo);
                // Both bin areas are freed only after the pixel run has read them. The stream step
                // is signalled next, as it may be waiting in state 1 for this space.
                ChunkRingBufAdvanceRd(p.binHeader, pic->binHeaderUsed);
                ChunkRingBufAdvanceRd(p.binResidue, pic->binResidueUsed);
                (void)QuarnSignal_Set(&c.signals[kStepStream]);
            } else {
                const uint32_t value = h264HWProgVsp(s, pic, 0, k);
                h264HWProgVpp(s, pic, 0, k);
                const H26xStreamRun run = vDec_RunPixelEngine(
                    &c, &s->common, {k, 0, value, watchdog, kCodecH264, pic->misr, true}, redo);
                // pixelState stays at 2 with the same picture, so the repeat skips the search
                // above, where progress 1 would make the picture look taken.
                if (run == H26xStreamRun::Redo) {
                    (void)QuarnSignal_Set(&c.signals[kStepPixel0 + k]);
                    return;
                }
                pic->errorCount = run == H26xStreamRun::Fired ? FieldMacroblocks(s, pic)
                                                              : QuarnCoreCtrl_ReadErrorLcuCount(k);
                pic->display->errorCounters[pic->field] += pic->errorCount;
            }
            // The run's frame-compression counters: the field's 28-byte statistics record.
            uint32_t stats[QUARN_KPRS_STATS_WORDS] = {};
            // Read before the core is handed back by the call that ends the run.
            QuarnCoreCtrl_ReadKprsStats(k, 0, 0, stats);
            std::memcpy(pic->display->compressionStats[pic->field & 1u], stats,
                        sizeof pic->display->compressionStats[0]);
            QuarnCoreCtrl_VppDecDone(k, pixelOnly, kCodecH264, pic->misr);
            if (pic->store >= 0) {
                H264StoreOutput& o = OutputOf(s, static_cast<uint32_t>(pic->store));
                // The output is corrupt if macroblocks were in error or either engine left its
                // mark on the picture; OR keeps a finding from the other field.
                o.corrupt |= pic->errorCount != 0 || pic->pixelMark != 0 || pic->streamMark != 0 ? 1u : 0u;
                // Each field has its own four words, the second field's following the first's.
                std::memcpy(o.misr + 4 * (pic->field & 1u), pic->misr, sizeof pic->misr);
            }
        }
        // The scaling-list buffer is held until the runs that may read it are over; skipped
        // pictures give theirs back here too.
        if (pic->scaling != nullptr) {
            (void)VBUF_Release(pic->scaling);
            pic->scaling = nullptr;
        }
        // The input is answered only now, because the engines read the slice data from its buffer.
        // Clearing the flag keeps it from being answered again.
        if (pic->inputPending != 0) {
            h264DecSendEbd(s, pic, pic->ebdCode);
            pic->inputPending = 0;
        }
        const uint32_t record = hal_fw_addr(pic);
        // Each core has a queue of its own, as the two may finish pictures out of order; Backward
        // merges them by number.
        if (TaskQPut(p.backwardQueue[k], &record) == 0) {
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): \t\t\tReorder TaskQ is full \n", __func__, __LINE__);
            QUARN_ASSERT(false, kSource);
        }
        c.pixelState[k] = 0;
        pic->progress = 2;
        TaskQAdvanceVpp(p.driverQueue, k);
        (void)QuarnSignal_Set(&c.signals[kStepBackward]);
    }
}

// Sends an empty buffer flagged as end of stream on each active output. Modes 2 and 6 leave out
// the main output, modes 1 and 5 the second; any other mode sends both. An output with no buffer
// available sends nothing.
void SendEosOutputs(H264DecSession* s, const H264PicTask* pic) {
    const uint32_t mode = s->common.outputMode;
    const bool main = !(mode == 2 || mode == 6);
    const bool second = !(mode == 1 || mode == 5);
    auto send = [&](TaskQ* queue, uint32_t stream) {
        H26xOutputRecord record{};
        if (vDec_GetPhyYuvBuf(&s->pipeline, queue, &record) == 0) {
            return;
        }
        uint32_t m[26] = {};
        // The message size in bytes, matching the 26 words of the array.
        m[0] = 104;
        m[1] = HFI_MSG_SESSION_OUTPUT_DONE;
        m[2] = s->common.sessionId;
        m[3] = stream;
        m[6] = pic->input.timestampHigh;
        m[7] = pic->input.timestampLow;
        m[8] = HFI_BUFFERFLAG_EOS;
        m[9] = pic->input.markTarget;
        m[10] = pic->input.markData;
        m[12] = record.allocLength;
        m[21] = record.outputTag;
        m[23] = record.buffer;
        m[24] = record.extradata;
        QuarnHostDriver_SendSessionMsg(s->control.hostDriver, m);
    };
    if (main) {
        send(s->pipeline.yuvQueue, 0);
    }
    if (second) {
        send(s->pipeline.yuv2Queue, 1);
    }
}

void Backward(H264DecSession* s) {
    H26xDecControl& c = s->control;
    H26xDecPipeline& p = s->pipeline;
    for (;;) {
        uint32_t record = 0;
        uint32_t queue = 2;
        for (uint32_t k = 0; k < 2 && queue == 2; ++k) {
            // Looking at the two heads is enough, because each core queues its pictures in rising
            // order. With picture 4 done and heads 6 and 5, the second queue is served first and 6
            // follows on the next turn; with heads 6 and 7 the step waits for 5.
            if (TaskQPeek(p.backwardQueue[k], &record) != 0 && Picture(record)->number == c.picLastDone + 1) {
                queue = k;
            }
        }
        if (queue == 2) {
            QuarnDiag_Printf(QUARN_DBG_LOW, "\t\t\tBackward queue is empty.\n");
            return;
        }
        TaskQAdvance(p.backwardQueue[queue]);
        H264PicTask* pic = Picture(record);
        QuarnDiag_Printf(QUARN_DBG_MED, "Backward is handling pic %d hw_pic 0x%x dpb_id %d\n",
                         static_cast<int>(pic->number), static_cast<unsigned>(hal_fw_addr(pic)),
                         static_cast<int>(pic->store));
        c.backwardState = 1;
        // Carries out the output decisions recorded while this picture was parsed. They reach the
        // host through OnReturn and OnRelease, in order, because pictures pass here by number.
        h264DecMarkPic(&s->core, &pic->outputs, pic->store);
        if (pic->handle != nullptr) {
            c.backwardState = 2;
            // Ring space is freed in the order it was taken, which is only right because pictures
            // are handled by number. streamBytes includes the padding TakeSlice put before the
            // first slice.
            ChunkRingBufAdvanceRd(p.vspRing, pic->streamBytes);
            (void)VBUF_Release(pic->handle);
        } else if ((pic->flags & (H264_PIC_EOS_NO_BUFFER | H264_PIC_EOS_EMPTY_BUFFER)) != 0) {
            SendEosOutputs(s, pic);
        }
        QuarnDiag_Printf(QUARN_DBG_HIGH, "\t\t\tBackward is handling pic %d.\n",
                         static_cast<int>(pic->number));
        c.picLastDone = pic->number;
        c.backwardState = 0;
        (void)QuarnSignal_Set(&c.signals[kStepForward]);
    }
}

// Called at the start of both the forward and the backward path, since either can make the DPB
// give out or release a picture and so needs the sink in place.
void PrepareDecoder(H264DecSession* s) {
    H264Decoder& core = s->core;
    core.reader.core = s->common.threadIndex;
    core.reader.doneSignal = s->control.cceDone;
    core.sink = H264OutputSink{s, OnReturn, OnRelease};
    // The weight ring uses the pixel ring's memory. It is set once, on the first run that finds
    // the ring allocated.
    if (core.weightRing == 0 && s->pipeline.vppRing != nullptr) {
        core.weightRing = s->pipeline.vppRing->start;
        core.weightRingSize = s->pipeline.vppRing->size;
    }
}

} // namespace

// Handles a pending command first and parses only when there is none. After parsing, it gives
// buffers to the queued pictures and wakes the engine each stage has made work for.
void h264Dec_ForwardPath(void* object) {
    H264DecSession* s = Session(object);
    H26xDecControl& c = s->control;
    ClearOwnSignal(s, kStepForward);
    const H26xForwardAction action = vDec_ForwardCheckState(&c);
    if (action == H26xForwardAction::Return) {
        return;
    }
    if (action == H26xForwardAction::Command) {
        switch (c.state) {
        case H26X_STATE_FLUSH_DRAIN:
        case H26X_STATE_FLUSH_OUTPUT:
            QuarnDiag_Printf(QUARN_DBG_HIGH, "Start output flushing ...\n ");
            // Has to run before h264DpbInit clears the stores, which are what says which buffers
            // the session still holds.
            ReleaseAllBufs(s);
            ReturnOutputQueues(s);
            h264DpbInit(s->core.dpb);
            break;
        case H26X_STATE_FLUSH_ALL: {
            // Remembered before flushing, because the pipeline flush is given the control block
            // that holds this state.
            const uint32_t state = c.forwardState;
            ReleaseAllBufs(s);
            FlushAll(s);
            s->picture = nullptr;
            s->sliceCommand = 0;
            s->carried = 0;
            s->pictureFlags = 0;
            s->pixelTaken = 0;
            // A flush must not swallow a sequence change the host has yet to act on. The change is
            // announced with a newly prepared DPB, and the session goes back to waiting for the
            // host to continue.
            if (state == kSequenceChange || state == kWaitContinue) {
                h264DecInitDpb(&s->core);
                (void)h264DecSendSeqChange(s);
                c.forwardState = kWaitContinue;
            }
            break;
        }
        case H26X_STATE_PAUSED:
            QuarnDiag_Printf(QUARN_DBG_HIGH, "Start suspending ...\n ");
            break;
        default: // destroying, aborting
            Destroying(s);
            break;
        }
        vDec_ForwardAcknowledge(&c);
        return;
    }
    // Inputs stay in their queue meanwhile and are taken on a later run.
    if (s->pipeline.vspRing == nullptr || s->pipeline.vspRing->start == 0) {
        return; // no internal buffers yet
    }
    PrepareDecoder(s);
    Forward(s);
    // Forward returns whenever it has to wait, so the header engine is stopped here for every way
    // out of it.
    if (s->cceStarted != 0) {
        QuarnCoreCtrl_CceDecDone(s->cceCore, kCodecH264);
        s->cceStarted = 0;
    }
    // The stream step is woken only if a picture got past the co-located stage, and the pixel
    // steps below only if one got past the output-buffer stage; otherwise they would find nothing
    // new.
    if (AllocColocBufs(s)) {
        (void)QuarnSignal_Set(&c.signals[kStepStream]);
    }
    if (AllocYuvBufs(s)) {
        SignalPixel(s, c.picNext);
    }
}

void h264Dec_BackwardPath(void* object) {
    H264DecSession* s = Session(object);
    ClearOwnSignal(s, kStepBackward);
    // False means the step must do nothing this time, for example while a command is in progress.
    if (!vDec_StepCheckState(&s->control, kStepBackward)) {
        return;
    }
    PrepareDecoder(s);
    Backward(s);
}

void h264Dec_VppDriverCore0(void* object) {
    H264DecSession* s = Session(object);
    ClearOwnSignal(s, kStepPixel0);
    if (!vDec_StepCheckState(&s->control, kStepPixel0)) {
        return;
    }
    PixelEngine(s, 0);
}

void h264Dec_VppDriverCore1(void* object) {
    H264DecSession* s = Session(object);
    ClearOwnSignal(s, kStepPixel1);
    if (!vDec_StepCheckState(&s->control, kStepPixel1)) {
        return;
    }
    // Same routine as core 0; the index selects this core's state, current picture, queue position
    // and backward queue.
    PixelEngine(s, 1);
}

void h264Dec_VspDriver(void* object) {
    H264DecSession* s = Session(object);
    ClearOwnSignal(s, kStepStream);
    if (!vDec_StepCheckState(&s->control, kStepStream)) {
        return;
    }
    StreamEngine(s);
}
