// The forward path of an H.265 session: each input buffer through the NAL walk, a task for each picture
// with a slice command and weight-table space for each slice segment, the end-of-stream and
// sequence-change tasks, and the waits for the pipeline to drain.
#include "h265_dec_picture.h"
#include "h265_errors.h"
#include "h265_parse_mode.h"
#include "h26x_dec_framework.h"
#include "hal_memory.h"
#include "quarn_corectrl_units.h"
#include "quarn_debuglog.h"
#include "quarn_msg.h"

namespace {

constexpr uint32_t kCodecH265 = 0x2000;

// Forward-path states.
enum : uint32_t {
    // A slice segment normally runs through kWeightRing, kWalk and kSliceCommand and back to
    // kWeightRing; kNewPicture comes in before kSliceCommand when a picture starts. The input
    // stays the same until the walk has used it up.
    kNextInput = 0,
    kWalk = 1,
    kSliceCommand = 2,
    kWeightRing = 3,
    kNewPicture = 4,
    kNotExecuting = 5,
    kSequenceChange = 6,
    kWaitBuffers = 7,
    kEndOfStream = 9,
};

// The two kinds of end of stream that bring no data. H265_INPUT_EOS_WITH_DATA is left out because
// its data must be walked first.
constexpr uint32_t kEosMarker = H265_INPUT_EOS_NO_BUFFER | H265_INPUT_EOS_EMPTY_BUFFER;

// Answers an input directly, for the cases where no picture is open to carry the result code in
// its ebdCode.
void SendInputDone(H265DecSession* s, uint32_t code) {
    auto* message = reinterpret_cast<VDecInputDoneMsg*>(s->pipeline.messageBuffer);
    vDec_BuildInputDone(message, s->common.sessionId, code, &s->input, true);
    QuarnHostDriver_SendSessionMsg(s->control.hostDriver, s->pipeline.messageBuffer);
}

uint32_t DpbSize(const H265DecSession* s) {
    const H265Sps* sps = s->core.params.activeSps;
    return sps != nullptr ? h265SpsMaxDecPicBuffering(sps) : 0;
}

void StartCce(H265DecSession* s) {
    vDec_StartHeaderEngine(&s->cceStarted, &s->cceCore, s->common.threadIndex, kCodecH265);
}

// The input is done with: the next one, or the wait for the end of stream to come back.
void NextInput(H265DecSession* s) {
    // TakeInput only peeks at the queue, so this is where the entry is really consumed. An input
    // that carried data and the end of stream leads to the drain wait instead of the next input.
    TaskQAdvance(s->pipeline.inputQueue);
    h265DecResetSliceState(&s->core);
    s->control.forwardState = (s->inputFlags & H265_INPUT_EOS_WITH_DATA) != 0 ? kEndOfStream : kNextInput;
}

// The end of stream through the pipeline: every picture the DPB holds goes out with it.
void SendEndOfStream(H265DecSession* s, uint32_t inputFlags, bool inputPending) {
    QuarnDiag_Printf(QUARN_DBG_HIGH, "\t\t\tForward pic num is %d EOS.\n",
                     static_cast<int>(s->control.picNext));
    H265PicTask* task = h265DecMarkerTask(s, inputFlags);
    // True while the input is still unanswered; Walk passes false because it has already sent the
    // input-done message.
    task->inputPending = inputPending ? 1 : 0;
    h265DpbMarkAllUnused(s->dpb);
    h265DecQueueTask(s, task);
    TaskQAdvance(s->pipeline.inputQueue);
    s->control.forwardState = kEndOfStream;
}

// The first slice segment of a new sequence: the pictures before it leave with a sequence-change task.
void SendSequenceChange(H265DecSession* s) {
    H265Decoder& core = s->core;
    QuarnDiag_Printf(QUARN_DBG_LOW, "\t\t\tForward pic num is %d SPS.\n",
                     static_cast<int>(s->control.picNext));
    H265PicTask* task = h265DecMarkerTask(s, H265_INPUT_NEW_SEQUENCE);
    // The previous slice's information is saved first, as the flush below takes its flags and
    // reorder limits from core.prevPic.
    h265DecSavePrevSliceInfo(&core, true);
    const H265PrevPicInfo& p = core.prevPic;
    h265DpbFlushOnIrap(s->dpb, {p.idr, p.bla, static_cast<uint8_t>(core.slice.nal_unit_type == H265_NAL_CRA),
                                p.NoOutputOfPriorPicsFlag, p.pic_output_flag, p.maxReorder,
                                p.maxLatencyIncreasePlus1});
    h265DecQueueTask(s, task);
    // The slice segment that opened the new sequence is already parsed and its input is still at
    // the head of the queue. This flag makes kWaitBuffers go on with kNewPicture for that slice
    // rather than take an input afresh.
    s->resumeSlice = 1;
    s->control.forwardState = kSequenceChange;
}

// Restarts the session's counters for the new sequence. It runs once the old pictures are done, or
// from h265DecForwardReset, which does not wait for them.
void CompleteSequenceChange(H265DecSession* s) {
    H26xDecControl& c = s->control;
    h265DecParseModeHooks().DpbInit(s->dpb, DpbSize(s));
    (void)h265DecSendSeqChange(s);
    c.picNext = 0;
    // With picNext at 0, a last-done number of 0xFFFFFFFF reads as drained, since adding 1 wraps
    // to 0.
    c.picLastYuv = 0xFFFFFFFFu;
    c.picLastDone = 0xFFFFFFFFu;
    s->core.poc.prevPicOrderCntMsb = 0;
    s->core.poc.prevPicOrderCntLsb = 0;
    s->core.sequenceChanged = 0;
    s->weightReserved = 0;
    s->pendingWeightPad = 0;
    c.forwardState = kWaitBuffers;
}

// Returns false only for an empty queue. A true result means forwardState has been set, even when
// the input was refused and consumed.
bool TakeInput(H265DecSession* s) {
    H265Decoder& core = s->core;
    if (TaskQPeek(s->pipeline.inputQueue, &s->input) == 0) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "\t\t\tForward queue is empty.\n");
        return false;
    }
    const VDecEmptyBufferCmd& in = s->input;
    const H265Sps* sps = core.params.activeSps;
    QuarnDiag_Printf(QUARN_DBG_HIGH, "Process input width %d, height %d\n",
                     static_cast<int>(sps != nullptr ? sps->pic_width_in_luma_samples : 0),
                     static_cast<int>(sps != nullptr ? sps->pic_height_in_luma_samples : 0));
    QuarnDiag_Printf(QUARN_DBG_HIGH, "Proc input %d addr 0x%08x fLen %d nFlags %x\n",
                     static_cast<int>(in.inputTag), static_cast<unsigned>(in.packetBuffer),
                     static_cast<int>(in.filledLength), static_cast<unsigned>(in.flags));
    core.readPosition = in.packetBuffer + in.offset;
    core.remaining = in.filledLength;
    core.inputError = 0;
    s->ebdCode = 0;
    s->inputFlags = 0;
    if ((in.flags & HFI_BUFFERFLAG_EOS) != 0) {
        // The missing address is tested first, so an end of stream with neither buffer nor length
        // counts as H265_INPUT_EOS_NO_BUFFER.
        s->inputFlags = in.packetBuffer == 0   ? H265_INPUT_EOS_NO_BUFFER
                        : in.filledLength == 0 ? H265_INPUT_EOS_EMPTY_BUFFER
                                               : H265_INPUT_EOS_WITH_DATA;
    } else if (in.packetBuffer == 0 || in.filledLength == 0) {
        // An empty input without the end-of-stream flag is answered as corrupt and dropped, and
        // the loop goes on with the next one.
        SendInputDone(s, HFI_ERR_SESSION_STREAM_CORRUPT);
        NextInput(s);
        return true;
    }
    // Markers go through kNotExecuting even in an executing session, since that state is the one
    // that sends them; only inputs with data reach the walk.
    s->control.forwardState = s->control.state != H26X_STATE_EXECUTING || (s->inputFlags & kEosMarker) != 0
                                  ? kNotExecuting
                                  : kWeightRing;
    return true;
}

// Before the session runs, an input's parameter sets are taken (the walk stops at its first slice) so
// that the active sets are known; the input itself waits for the session to start.
void ParseHeadersOnly(H265DecSession* s) {
    H265Decoder& core = s->core;
    core.sliceEntry = nullptr;
    StartCce(s);
    // Ends when the data is used up, at the first slice or on a watchdog error. Testing remaining
    // first keeps an empty input away from the walk.
    while (core.remaining != 0 &&
           h265DecProcessNAL(&core, s->input.packetBuffer, s->input.allocLength) == 0 &&
           core.reader.errorCode != H265_ERR_WATCHDOG) {
    }
    h265DecSelectActiveParamSets(&core);
    h265DecParseModeHooks().DpbInit(s->dpb, DpbSize(s));
    // Clears what the partial walk left behind. The input is not advanced, so TakeInput later sets
    // its read position back to the start and the whole of it is walked again.
    h265DecResetSliceState(&core);
}

// One call of the walk and what its result asks for.
void Walk(H265DecSession* s) {
    H26xDecControl& c = s->control;
    H265Decoder& core = s->core;
    StartCce(s);
    core.sliceEntry = &s->sliceEntry;
    const uint32_t newPicture = h265DecProcessNAL(&core, s->input.packetBuffer, s->input.allocLength);
    const uint32_t error = core.reader.errorCode;
    QuarnDiag_Printf(QUARN_DBG_HIGH,
                     "ProcessNAL result: newpic %d, input_used %d, new_seq %d, length %d, hw_pic 0x%x\n",
                     static_cast<int>(newPicture), core.remaining == 0 ? 1 : 0,
                     static_cast<int>(core.sequenceChanged), static_cast<int>(core.remaining),
                     static_cast<unsigned>(s->picture != nullptr ? hal_fw_addr(s->picture) : 0));
    // The rest of the input is given up. An open picture is marked to be skipped and carries the
    // code; without one the input is answered here, so it gets one answer either way. A code in
    // inputError is preferred to the general one.
    if (error == H265_ERR_WATCHDOG || core.inputError != 0) {
        const uint32_t code = core.inputError != 0 ? core.inputError : HFI_ERR_SESSION_STREAM_CORRUPT;
        core.remaining = 0;
        if (s->picture != nullptr) {
            s->picture->skip = 1;
            s->picture->ebdCode = code;
            h265DecFinishPicture(s, true);
        } else {
            SendInputDone(s, code);
        }
        NextInput(s);
        return;
    }
    if (core.remaining != 0) { // the walk stopped at a slice segment
        // A buffer flagged as codec configuration may hold parameter sets only, so a slice in it
        // rejects the input.
        if ((s->input.flags & HFI_BUFFERFLAG_CODECCONFIG) != 0) {
            QuarnDiag_Printf(QUARN_DBG_HIGH, "Slice error type H265_CONFIG_FLAG_WITH_SLICE\n");
            core.remaining = 0;
            SendInputDone(s, HFI_ERR_SESSION_STREAM_CORRUPT);
            NextInput(s);
            return;
        }
        // A further segment of the open picture. If no picture is open, even a segment not
        // reported as new falls through and starts one.
        if (newPicture == 0 && s->picture != nullptr) {
            c.forwardState = kSliceCommand;
            return;
        }
        if (core.sequenceChanged != 0) {
            if (s->picture != nullptr) {
                h265DecFinishPicture(s, false);
            }
            SendSequenceChange(s);
            return;
        }
        if (s->picture != nullptr) {
            QuarnDiag_Printf(QUARN_DBG_HIGH, "Input buffer contains more than one pic data.\n");
            // False because this input still has data for the next picture; true is passed where
            // the input ends with the picture.
            h265DecFinishPicture(s, false);
        }
        c.forwardState = kNewPicture;
        return;
    }
    // The data is used up.
    if (s->picture != nullptr) {
        h265DecFinishPicture(s, true);
        NextInput(s);
        return;
    }
    // No picture came of this input. An unsupported stream overrides an earlier code, while a
    // missing configuration flag sets one only if none is there; a plain configuration input keeps
    // its code.
    uint32_t code = s->ebdCode;
    if (error == H265_ERR_UNSUPPORTED) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "Slice error type H265_SPS_UNSUPPORTED_PROFILE\n");
        code = H265_UNSUPPORTED_STREAM;
    } else if ((s->input.flags & HFI_BUFFERFLAG_CODECCONFIG) == 0) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "Slice error type H265_CONFIG_FLAG_MISSING\n");
        code = code != 0 ? code : HFI_ERR_SESSION_STREAM_CORRUPT;
    }
    SendInputDone(s, code);
    if ((s->inputFlags & H265_INPUT_EOS_WITH_DATA) != 0) {
        // An end of stream whose data held no picture still carries the end of stream.
        h265DecResetSliceState(&core);
        // Sent as an end of stream without a buffer because the input was answered just above. The
        // slice state is reset by hand, as NextInput does not run on this path.
        SendEndOfStream(s, H265_INPUT_EOS_NO_BUFFER, false);
        return;
    }
    NextInput(s);
}

} // namespace

// Runs the state machine until it has to wait. A return leaves forwardState as it is in the
// waiting states, so the next call tries the same step again; a break moves straight on to the new
// state.
void h265DecForward(H265DecSession* s) {
    H26xDecControl& c = s->control;
    for (;;) {
        switch (c.forwardState) {
        case kNextInput:
            if (!TakeInput(s)) {
                return;
            }
            break;
        case kNotExecuting:
            if (c.state == H26X_STATE_EXECUTING && (s->inputFlags & kEosMarker) != 0) {
                SendEndOfStream(s, s->inputFlags, true);
                break;
            }
            if (c.state == H26X_STATE_LOADED) {
                ParseHeadersOnly(s);
            }
            // Returns instead of looping: the input is still at the head of the queue, and going
            // on would peek at it again without end.
            c.forwardState = kNextInput;
            return;
        case kWeightRing:
            // Space is reserved before each walk, so a full ring holds the session back before the
            // next slice is parsed.
            if (!h265DecReserveWeightTables(s)) {
                return;
            }
            c.forwardState = kWalk;
            break;
        case kWalk:
            Walk(s);
            break;
        case kNewPicture:
            if (!h265DecNewTask(s)) {
                return;
            }
            c.forwardState = kSliceCommand;
            break;
        case kSliceCommand:
            // Only Wait holds the state; after the other results the walk goes on, by way of a new
            // weight-table reservation.
            if (h265DecTakeSliceCommand(s) == H265SliceRoom::Wait) {
                return;
            }
            c.forwardState = kWeightRing;
            break;
        case kSequenceChange:
            // The pipeline has drained when the last picture done is the one before picNext, as
            // with 5 and 4. Until then the old sequence still has pictures under way.
            if (c.picNext != c.picLastDone + 1) {
                return;
            }
            CompleteSequenceChange(s);
            return;
        case kWaitBuffers: {
            VbufHandle* handle = nullptr;
            uint32_t data = 0;
            // Only a probe: the handle is released at once, and getting one shows that the picture
            // pool can serve the new sequence.
            VBUF_New(s->pipeline.hwPicPool, &handle, &data);
            if (handle == nullptr) {
                QuarnDiag_Printf(QUARN_DBG_HIGH, "Waiting for session continue\n");
                return;
            }
            (void)VBUF_Release(handle);
            c.forwardState = s->resumeSlice != 0 ? kNewPicture : kNextInput;
            s->resumeSlice = 0;
            break;
        }
        case kEndOfStream:
            if (c.picNext != c.picLastDone + 1) {
                return;
            }
            // Numbering restarts here as after a sequence change, but the DPB and the active sets
            // stay, so decoding goes on with the next input.
            c.picNext = 0;
            c.picLastYuv = 0xFFFFFFFFu;
            c.picLastDone = 0xFFFFFFFFu;
            s->inputFlags = 0;
            c.forwardState = kNextInput;
            break;
        default:
            return;
        }
    }
}

void h265DecStopCce(H265DecSession* s) {
    // The flag makes repeated calls harmless and ensures that only a core taken by StartCce is
    // given back.
    if (s->cceStarted != 0) {
        QuarnCoreCtrl_CceDecDone(s->cceCore, kCodecH265);
        s->cceStarted = 0;
    }
}

void h265DecForwardReset(H265DecSession* s) {
    // Read before anything changes, because it decides at the end whether a sequence change is
    // still owed.
    const uint32_t state = s->control.forwardState;
    s->picture = nullptr;
    s->sliceCommand = 0;
    s->weightReserved = 0;
    s->pendingWeightPad = 0;
    s->inputFlags = 0;
    // Cleared before CompleteSequenceChange runs, so that kWaitBuffers then goes on to a new input
    // and not to a slice that was dropped by the reset.
    s->resumeSlice = 0;
    s->core.sliceCount = 0;
    s->core.irap.firstIrapPoc = H265_NO_IRAP_YET;
    // In both states the new sequence is known but its set-up may not have finished. Going
    // straight to kNextInput would skip the DPB set-up, the message to the host and the wait for
    // buffers.
    if (state == kSequenceChange || state == kWaitBuffers) {
        // A pending sequence change is completed now.
        CompleteSequenceChange(s);
    } else {
        s->control.forwardState = kNextInput;
    }
}
