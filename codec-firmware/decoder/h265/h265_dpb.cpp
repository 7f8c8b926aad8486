// The H.265 decoded-picture buffer: records, removal, bumping, flushes and forced eviction.
#include "h265_dpb.h"

#include <cstring>

#include "quarn_debuglog.h"

namespace {

// Takes a position in the list, not a record index, and the position must be below length.
H265FrameInfo& At(H265Dpb* dpb, uint32_t position) {
    return dpb->frames[dpb->list[position]];
}

// Closes the gap by moving later entries down, which keeps the decreasing POC order: removing
// position 1 of {5, 2, 9} leaves {5, 9}. The list must not be empty, as length is unsigned.
void RemoveAt(H265Dpb* dpb, uint32_t position) {
    for (uint32_t i = position; i + 1 < dpb->length; ++i) {
        dpb->list[i] = dpb->list[i + 1];
    }
    --dpb->length;
}

// With no list attached, or all 17 slots taken, nothing is recorded, yet the callers still change
// the marks of the record.
void AppendOutput(H265Dpb* dpb, uint32_t index, bool stillReference) {
    H265OutList* out = dpb->out;
    if (out != nullptr && out->outputCount < H265_DPB_LIST) {
        out->outputs[out->outputCount] = static_cast<uint8_t>(index);
        out->stillReference[out->outputCount] = stillReference ? 1 : 0;
        ++out->outputCount;
    }
}

void AppendRelease(H265Dpb* dpb, uint32_t index) {
    H265OutList* out = dpb->out;
    if (out != nullptr && out->releaseCount < H265_DPB_RECORDS) {
        out->releases[out->releaseCount++] = static_cast<uint8_t>(index);
    }
}

// Output of one waiting picture: to the output list, no longer waiting.
void Output(H265Dpb* dpb, uint32_t index) {
    // Only the mark changes. The record stays in the list until the caller or the next removal
    // takes it out.
    H265FrameInfo& frame = dpb->frames[index];
    AppendOutput(dpb, index, frame.referenceMark != 0);
    frame.outputState = H265_MARK_SET;
}

} // namespace

void h265DpbResetFrmInfo(H265FrameInfo* record) {
    std::memset(record, 0, sizeof *record);
    // Zero would mean waiting for output, and the allocation would then pass over the record for
    // good.
    record->outputState = H265_MARK_SET;
}

void h265DpbResetAll(H265Dpb* dpb) {
    for (H265FrameInfo& frame : dpb->frames) {
        h265DpbResetFrmInfo(&frame);
    }
    dpb->length = 0;
}

// The clearing also detaches the output list, so h265DpbAttachList has to follow before anything
// leaving the buffer is recorded. The current picture is set to 0xFF because 0 is a valid record
// index.
void h265DpbInit(H265Dpb* dpb, uint32_t sizeLimit) {
    std::memset(dpb, 0, sizeof *dpb);
    h265DpbResetAll(dpb);
    dpb->capacity = H265_DPB_RECORDS;
    dpb->sizeLimit = sizeLimit;
    dpb->current = H265_NO_PICTURE;
}

bool h265DpbAllocFrmInfo(H265Dpb* dpb, int32_t poc, uint8_t temporalId, uint8_t* index) {
    for (uint32_t i = 0; i < H265_DPB_RECORDS; ++i) {
        H265FrameInfo& frame = dpb->frames[i];
        // Both tests count: a record whose picture still waits for output must not be taken for a
        // new one.
        if (frame.inUse == 0 && frame.outputState == H265_MARK_SET) {
            frame.inUse = H265_MARK_SET;
            // The new picture counts as a reference from the start, so the removals made while it
            // is being stored leave it in the list.
            frame.referenceMark = H265_MARK_SET;
            frame.PicOrderCntVal = poc;
            frame.TemporalId = temporalId;
            frame.decoded = 0;
            frame.latency = 0;
            dpb->current = static_cast<uint8_t>(i);
            *index = static_cast<uint8_t>(i);
            return true;
        }
    }
    QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): No vacant frameInfo buffer.\n", __func__, __LINE__);
    return false;
}

// Attaching empties the list, so it must be done before the picture's first output or flush. Null
// turns the recording off.
void h265DpbAttachList(H265Dpb* dpb, H265OutList* list) {
    dpb->out = list;
    if (list != nullptr) {
        list->outputCount = 0;
        list->releaseCount = 0;
    }
}

// This picture never enters the list, so no later removal would clear its marks; they are cleared
// here.
void h265DpbInsertCurPic(H265Dpb* dpb) {
    if (dpb->current == H265_NO_PICTURE) {
        return;
    }
    AppendOutput(dpb, dpb->current, false);
    H265FrameInfo& frame = dpb->frames[dpb->current];
    frame.outputState = H265_MARK_SET;
    frame.referenceMark = 0;
    frame.longTerm = 0;
    frame.deferredFree = 0;
    frame.bufferAttached = 0;
}

void h265DpbRemoveUnneeded(H265Dpb* dpb) {
    for (uint32_t i = 0; i < dpb->length;) {
        const uint32_t index = dpb->list[i];
        H265FrameInfo& frame = dpb->frames[index];
        // An entry stays while either reason holds: it is a reference, or it still waits for
        // output.
        if (frame.referenceMark != 0 || frame.outputState != H265_MARK_SET) {
            ++i;
            continue;
        }
        if (frame.deferredFree == 0) {
            // A picture decoded with pic_output_flag 0 never waited and so never reached the
            // output list. It is entered there now, so that its buffer goes back.
            if (frame.noOutput != 0) {
                AppendOutput(dpb, index, false);
            }
            AppendRelease(dpb, index);
        } else {
            h265DpbResetFrmInfo(&frame);
        }
        // The next entry moves into position i, so i must not advance after a removal.
        RemoveAt(dpb, i);
    }
}

void h265DpbMarkAllUnused(H265Dpb* dpb) {
    for (uint32_t i = 0; i < dpb->length; ++i) {
        At(dpb, i).referenceMark = 0;
        At(dpb, i).longTerm = 0;
    }
    // With the reference marks gone, this takes out the pictures no longer waiting. What is left
    // all waits for output, so the loop below needs no test.
    h265DpbRemoveUnneeded(dpb);
    while (dpb->length > 0) { // the smallest POC is last
        // Going from the end outputs in rising POC order: a list of POCs 8, 4, 0 gives 0, 4, 8.
        const uint32_t index = dpb->list[dpb->length - 1];
        Output(dpb, index);
        AppendRelease(dpb, index);
        --dpb->length;
    }
}

// With NoOutputOfPriorPicsFlag 0 the waiting pictures are all output. Otherwise they are marked as
// discarded but still enter the output list, because the host must get their buffers back.
void h265DpbFlushOnIrap(H265Dpb* dpb, const H265DpbPicture& picture) {
    if (picture.NoOutputOfPriorPicsFlag == 0) {
        h265DpbMarkAllUnused(dpb);
        return;
    }
    for (uint32_t i = dpb->length; i-- > 0;) {
        const uint32_t index = dpb->list[i];
        H265FrameInfo& frame = dpb->frames[index];
        // Read before the mark changes, as the test further down needs the old state.
        const bool waiting = frame.outputState == 0;
        if (waiting) {
            frame.outputState = H265_MARK_SET;
            frame.discard = 1;
        }
        if (waiting || frame.noOutput != 0) {
            AppendOutput(dpb, index, false);
        }
        frame.referenceMark = 0;
        frame.longTerm = 0;
        frame.PicOrderCntVal = 0;
        AppendRelease(dpb, index);
    }
    dpb->length = 0;
}

void h265DpbPopOnePic(H265Dpb* dpb, const H265DpbPicture& picture) {
    const uint32_t reorder = picture.maxReorder;
    const uint32_t latencyPlus1 = picture.maxLatencyIncreasePlus1;
    // The number of pictures that may pass a waiting one before it is late: reorder 2 and
    // latencyPlus1 3 give 4. A latencyPlus1 of 0 switches the latency rule off.
    const uint32_t latencyLimit = latencyPlus1 > 0 ? reorder + latencyPlus1 - 1 : 0;
    h265DpbRemoveUnneeded(dpb);
    uint32_t waiting = 0;
    uint32_t late = 0;
    for (uint32_t i = 0; i < dpb->length; ++i) {
        const H265FrameInfo& frame = At(dpb, i);
        if (frame.outputState == 0) {
            ++waiting;
            late += latencyPlus1 > 0 && frame.latency >= latencyLimit ? 1 : 0;
        }
    }
    // Entries are removed only after the loop, so the fullness is counted apart from the length.
    uint32_t fullness = dpb->length;
    // With nothing waiting no output can make room (every picture is a reference): the forced eviction
    // below does.
    while ((waiting > reorder || fullness > dpb->sizeLimit || late > 0) && waiting > 0) {
        // Finds the waiting picture of smallest POC. The loop condition guarantees that one
        // exists, so position ends on a valid entry.
        uint32_t position = dpb->length;
        while (position-- > 0 && At(dpb, position).outputState != 0) {
        }
        const uint32_t index = dpb->list[position];
        H265FrameInfo& frame = dpb->frames[index];
        const bool wasLate = latencyPlus1 > 0 && frame.latency >= latencyLimit;
        Output(dpb, index);
        --waiting;
        // Output frees room only if the picture is no reference. With a limit of 4 and 5 held, a
        // referenced picture leaves the count at 5 and the loop goes on; an unreferenced one
        // brings it to 4.
        fullness -= frame.referenceMark == 0 ? 1 : 0;
        late -= wasLate ? 1 : 0;
    }
    h265DpbRemoveUnneeded(dpb);
}

void h265DpbForcePopOnePic(H265Dpb* dpb) {
    if (dpb->length == 0) {
        return;
    }
    // A choice equal to length means none yet. The first pass wants an unreferenced picture, the
    // second any that is not long-term, both from the smallest POC up.
    uint32_t chosen = dpb->length;
    for (uint32_t i = dpb->length; i-- > 0 && chosen == dpb->length;) {
        const H265FrameInfo& frame = At(dpb, i);
        if (frame.referenceMark == 0 &&
            (frame.inUse == 0 || frame.deferredFree != 0 || frame.longTerm == 0)) {
            chosen = i;
        }
    }
    for (uint32_t i = dpb->length; i-- > 0 && chosen == dpb->length;) {
        if (At(dpb, i).longTerm == 0) {
            chosen = i;
        }
    }
    if (chosen == dpb->length) {
        chosen = dpb->length - 1; // only long-term pictures: the smallest POC goes
    }
    const uint32_t index = dpb->list[chosen];
    H265FrameInfo& frame = dpb->frames[index];
    QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): ForcePopOnePic frm_info 0x%x poc %d \n", __func__, __LINE__,
                     static_cast<unsigned>(index), static_cast<int>(frame.PicOrderCntVal));
    if (frame.outputState == 0) {
        Output(dpb, index);
    }
    if (frame.referenceMark != 0) {
        // Cleared only after the output, so a waiting picture's entry still says it is a
        // reference, and the release entry follows.
        frame.referenceMark = 0;
        frame.longTerm = 0;
        AppendRelease(dpb, index);
    }
    RemoveAt(dpb, chosen);
}

void h265DpbStoreAndBump(H265Dpb* dpb, const H265DpbPicture& picture) {
    // The flush comes before the insertion, since the POCs of the new sequence cannot be ordered
    // against the old ones. The current record must have been allocated before this call.
    if (picture.idr != 0 || picture.bla != 0 || (picture.cra != 0 && picture.NoOutputOfPriorPicsFlag != 0)) {
        h265DpbFlushOnIrap(dpb, picture);
    }
    const uint32_t current = dpb->current;
    H265FrameInfo& frame = dpb->frames[current];
    frame.outputState = picture.pic_output_flag != 0 ? 0 : H265_MARK_SET;
    frame.noOutput = picture.pic_output_flag == 0 ? 1 : 0;
    uint32_t position = 0;
    // Finds the place in the decreasing order and ages the waiting pictures that follow the
    // current one in output order. With POCs 8, 4, 2 held and 6 arriving, only 8 ages and the
    // position is 1.
    for (; position < dpb->length && At(dpb, position).PicOrderCntVal > frame.PicOrderCntVal; ++position) {
        if (At(dpb, position).outputState == 0) {
            ++At(dpb, position).latency;
        }
    }
    if (dpb->length == H265_DPB_LIST) {
        h265DpbForcePopOnePic(dpb); // the list never holds more than its 17 entries
        position = position > dpb->length ? dpb->length : position;
    }
    for (uint32_t i = dpb->length; i > position; --i) {
        dpb->list[i] = dpb->list[i - 1];
    }
    dpb->list[position] = current;
    ++dpb->length;
    h265DpbPopOnePic(dpb, picture);
    // Bumping cannot make room when the pictures left are still references. One eviction is enough
    // if the limit held before this picture was added.
    if (dpb->length > dpb->sizeLimit) {
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         "%s(%d): Dpb_len becomes larger than dpb list size, force pop out one pic\n",
                         __func__, __LINE__);
        h265DpbForcePopOnePic(dpb);
    }
}

void h265DpbReleaseFrmInfo(H265Dpb* dpb, uint32_t index) {
    if (index >= H265_DPB_RECORDS) {
        return;
    }
    H265FrameInfo& frame = dpb->frames[index];
    // Only the buffer mark is dropped. The record stays in use, so this alone does not make it
    // free for allocation.
    if (frame.outputState == H265_MARK_SET && frame.referenceMark == 0) {
        frame.bufferAttached = 0;
    }
}
