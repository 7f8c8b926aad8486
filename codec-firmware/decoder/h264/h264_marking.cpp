// H.264 decoded reference picture marking (clause 8.2.5 of ITU-T H.264): frame_num gaps, IDR marking, the
// sliding window and the memory management control operations, then the bump and the store.
#include <algorithm>
#include <cstring>

#include "h264_dpb.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"

namespace {

// Applies the reference marking of a decoded picture to the picture buffer, then stores the
// picture or sends it straight to output. h264DpbMarkAndStore sets the order: frame_num gaps, IDR
// marking or control operations, sliding window, bump, store. The marking helpers find their
// targets through ForEachReferenceStore and change a store's referenceMask and longTermMask, where
// value 1 is the top field and 2 the bottom field. Clearing these masks does not take a store out
// of dpbList; the IDR and gap removals do that separately and report the stores through the output
// list.
constexpr const char* kSource = "h264_dpb";

// The result indexes the per-view state. A view index of 2 or more falls back to 0, so the callers
// only ever use slots 0 and 1.
uint32_t ViewIndexOf(const H264DpbPicture* picture) {
    return picture->slice.viewIndex < 2 ? picture->slice.viewIndex : 0;
}

// The test is >= and not ==, so a list that is already longer than the limit also counts as full.
bool Full(const H264Dpb* dpb) {
    return dpb->dpbLength >= dpb->MaxDpbFrames;
}

// Two picture indices belong to one store: currentPicture 6 and 7 both give store 3.
uint32_t CurrentStore(const H264Dpb* dpb) {
    return dpb->currentPicture / 2;
}

// Visits every store of the view that may hold references for the current picture: the DPB list's, and
// the current store while it holds the first field of the current frame. Stops when visit returns true.
template <typename Visit> bool ForEachReferenceStore(H264Dpb* dpb, uint16_t view_id, Visit visit) {
    // Listed stores come first, filtered by view, so a match in the list ends the search before
    // the current store is looked at.
    for (uint32_t i = 0; i < dpb->dpbLength; ++i) {
        const uint32_t index = dpb->dpbList[i];
        if (dpb->stores[index].view_id == view_id && visit(index, dpb->stores[index])) {
            return true;
        }
    }
    // The second field of a frame may refer to its own first field, so the shared store is offered
    // too. It is taken without a view check.
    if (dpb->secondFieldPaired != 0) {
        const uint32_t index = CurrentStore(dpb);
        return visit(index, dpb->stores[index]);
    }
    return false;
}

// Operations 1 and 3 subtract their difference from this number. A field counts in half steps of a
// frame: frame_num 5 gives 5 for a frame and 11 for a field, so a difference of 1 in a field
// points to picture number 10.
int32_t CurrPicNum(const H264DpbPicture* picture) {
    const auto frameNum = static_cast<int32_t>(picture->slice.frame_num);
    return picture->slice.structure == H264_FRAME ? frameNum : 2 * frameNum + 1;
}

// Both masks go together, because a long-term bit without its reference bit would still match the
// searches that test longTermMask alone. The output state is left as it is, so the store can still
// wait for display.
void Unmark(H264FrameStore& store) {
    store.referenceMask = 0;
    store.longTermMask = 0;
}

// Operation 1: a short-term picture loses its reference marking.
void DpbUnmarkShortTermRefPic(H264Dpb* dpb, const H264DpbPicture* picture, int32_t picNumX) {
    const bool frame = picture->slice.structure == H264_FRAME;
    const bool found = ForEachReferenceStore(dpb, picture->slice.view_id, [&](uint32_t, H264FrameStore& s) {
        if (frame) {
            // A frame operation needs both fields to be short-term references. A store with one
            // field unmarked or long-term is passed over even when its PicNum matches.
            if (s.referenceMask == 3 && s.longTermMask == 0 && s.PicNum == picNumX) {
                s.referenceMask = 0;
                return true;
            }
            return false;
        }
        if ((s.referenceMask & 1) != 0 && (s.longTermMask & 1) == 0 && s.topPicNum == picNumX) {
            // Only the top bit is cleared; the bottom field stays a reference if it was one. The
            // bottom case below mirrors this.
            s.referenceMask &= 2;
            return true;
        }
        if ((s.referenceMask & 2) != 0 && (s.longTermMask & 2) == 0 && s.bottomPicNum == picNumX) {
            s.referenceMask &= 1;
            return true;
        }
        return false;
    });
    if (!found) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "Ref not found in DpbUnmarkShortTermRefPic\n");
    }
}

// Operation 2: a long-term picture loses its marking.
void DpbUnmarkLongTermRefPic(H264Dpb* dpb, const H264DpbPicture* picture, int32_t longTermPicNum) {
    const bool frame = picture->slice.structure == H264_FRAME;
    const bool found = ForEachReferenceStore(dpb, picture->slice.view_id, [&](uint32_t, H264FrameStore& s) {
        if (frame) {
            // Both masks must be complete: a frame with just one long-term field has no valid
            // long-term number as a frame.
            if (s.referenceMask == 3 && s.longTermMask == 3 && s.LongTermPicNum == longTermPicNum) {
                Unmark(s);
                return true;
            }
            return false;
        }
        // The loop values 1 and 2 are themselves the mask bits of the top and bottom field, so the
        // same value picks the number to compare and the bits to clear.
        for (uint8_t bit = 1; bit <= 2; ++bit) {
            const int32_t number = bit == 1 ? s.topLongTermPicNum : s.bottomLongTermPicNum;
            if ((s.longTermMask & bit) != 0 && (s.referenceMask & bit) != 0 && number == longTermPicNum) {
                s.referenceMask &= static_cast<uint8_t>(~bit);
                s.longTermMask &= static_cast<uint8_t>(~bit);
                return true;
            }
        }
        return false;
    });
    if (!found) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "Ref not found in DpbUnmarkLongTermRefPic\n");
    }
}

// The holder of a long-term frame index loses its marking (frames).
bool DpbUnmarkLongTermRefFrame(H264Dpb* dpb, uint16_t view_id, int32_t longTermFrameIdx) {
    const bool found = ForEachReferenceStore(dpb, view_id, [&](uint32_t, H264FrameStore& s) {
        if (s.longTermMask != 0 && s.LongTermFrameIdx == longTermFrameIdx) {
            Unmark(s);
            return true;
        }
        return false;
    });
    if (!found) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "Ref not found in DpbUnmarkLongTermRefFrame\n");
    }
    return found;
}

// The same for fields: a holder that is the other field of the store `keep` stays.
bool DpbUnmarkLongTermRefField(H264Dpb* dpb, uint16_t view_id, int32_t longTermFrameIdx, int32_t keep) {
    const bool found = ForEachReferenceStore(dpb, view_id, [&](uint32_t index, H264FrameStore& s) {
        if (s.longTermMask != 0 && s.LongTermFrameIdx == longTermFrameIdx && static_cast<int32_t>(index) != keep) {
            Unmark(s);
            return true;
        }
        return false;
    });
    if (!found) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "Ref not found in DpbUnmarkLongTermRefField\n");
    }
    return found;
}

// Operation 3: a short-term picture becomes long-term with the given index.
void DpbAssignLongTerm2ShortTerm(H264Dpb* dpb, const H264DpbPicture* picture, int32_t picNumX,
                                 int32_t longTermFrameIdx) {
    const bool frame = picture->slice.structure == H264_FRAME;
    const bool currentBottom = picture->slice.structure == H264_BOTTOM_FIELD;
    int32_t target = H264_NONE;
    uint8_t field = 0;
    (void)ForEachReferenceStore(dpb, picture->slice.view_id, [&](uint32_t index, H264FrameStore& s) {
        if (frame) {
            // The test is != 3 and not == 0, so a frame with one field already long-term can still
            // be completed.
            if (s.referenceMask == 3 && s.longTermMask != 3 && s.PicNum == picNumX) {
                target = static_cast<int32_t>(index);
                return true;
            }
            return false;
        }
        for (uint8_t bit = 1; bit <= 2; ++bit) {
            const int32_t number = bit == 1 ? s.topPicNum : s.bottomPicNum;
            if ((s.referenceMask & bit) != 0 && (s.longTermMask & bit) == 0 && number == picNumX) {
                target = static_cast<int32_t>(index);
                field = bit;
                return true;
            }
        }
        return false;
    });
    const bool unmarked = frame ? DpbUnmarkLongTermRefFrame(dpb, picture->slice.view_id, longTermFrameIdx)
                                : DpbUnmarkLongTermRefField(dpb, picture->slice.view_id, longTermFrameIdx, target);
    // The message also appears when the index simply had no holder. The assignment still goes
    // ahead then; only a missing target stops it.
    if (target == H264_NONE || !unmarked) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "Ref not found in DpbAssignLongTerm2ShortTerm\n");
    }
    if (target == H264_NONE) {
        return;
    }
    H264FrameStore& s = dpb->stores[target];
    s.LongTermFrameIdx = longTermFrameIdx;
    if (frame) {
        s.longTermMask = 3;
        s.LongTermPicNum = longTermFrameIdx;
    } else if (field == 1) {
        // A field of the same parity as the current one gets 2 * index + 1, the opposite parity 2
        // * index. With index 3 and a current bottom field, a top target gets 6 and a bottom
        // target 7.
        s.longTermMask |= 1;
        s.topLongTermPicNum = 2 * longTermFrameIdx + (currentBottom ? 0 : 1);
    } else {
        s.longTermMask |= 2;
        s.bottomLongTermPicNum = 2 * longTermFrameIdx + (currentBottom ? 1 : 0);
    }
}

// Operation 4: long-term pictures above the new maximum index lose their marking.
void DpbUpdateMaxLongTermIdx(H264Dpb* dpb, uint16_t view_id, int32_t maxLongTermFrameIdx) {
    bool found = false;
    (void)ForEachReferenceStore(dpb, view_id, [&](uint32_t, H264FrameStore& s) {
        if (s.longTermMask != 0 && s.LongTermFrameIdx > maxLongTermFrameIdx) {
            Unmark(s);
            found = true;
        }
        return false;
    });
    if (!found) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "Ref not found in DpbUpdateMaxLongTermIdx\n");
    }
}

// outputMask 3 means nothing is left to show, either because both fields went out or because the
// store is a gap frame.
bool WaitsForOutput(const H264FrameStore& store) {
    return store.outputMask != 3;
}

} // namespace

// Makes room for one new reference by unmarking at most one short-term store of the view, the one
// with the smallest FrameNumWrap. Long-term stores count towards the limit but are not candidates,
// so nothing happens when they alone fill it.
void h264DpbSlidingWindow(H264Dpb* dpb, const H264DpbPicture* picture) {
    const auto current = static_cast<int32_t>(picture->slice.frame_num);
    uint32_t references = 0;
    int32_t oldest = H264_NONE;
    int32_t oldestWrap = 0;
    for (uint32_t i = 0; i < dpb->dpbLength; ++i) {
        H264FrameStore& s = dpb->stores[dpb->dpbList[i]];
        if (s.view_id != picture->slice.view_id || s.referenceMask == 0) {
            continue;
        }
        ++references;
        if (s.longTermMask == 0) {
            // A frame_num above the current one dates from before the counter wrapped. With
            // MaxFrameNum 16 and current 2, a store with 14 becomes -2 and is older than a store
            // with 1.
            s.FrameNumWrap = s.frame_num > current ? s.frame_num - static_cast<int32_t>(dpb->MaxFrameNum) : s.frame_num;
            if (oldest == H264_NONE || s.FrameNumWrap < oldestWrap) {
                oldest = dpb->dpbList[i];
                oldestWrap = s.FrameNumWrap;
            }
        }
    }
    // The test for a non-zero count matters when max_num_ref_frames is 0. The limit is reached at
    // equality, since the current picture still has to fit in.
    if (references != 0 && references >= dpb->max_num_ref_frames && oldest != H264_NONE) {
        dpb->stores[oldest].referenceMask = 0;
    }
}

// Runs the operations in the order in which they were sent, as later ones can depend on earlier
// ones. It changes the picture it is given: operation 5 rewrites its frame_num and POC values, and
// the caller stores that changed picture.
void h264DpbAdaptiveMarking(H264Dpb* dpb, H264DpbPicture* picture) {
    const H264Marking& marking = picture->slice.marking;
    const int32_t currPicNum = CurrPicNum(picture);
    const uint16_t view = picture->slice.view_id;
    H264FrameStore& current = dpb->stores[CurrentStore(dpb)];
    const uint8_t structure = picture->slice.structure;
    bool mmco5 = false;
    // The count is capped at the array size, so a larger count cannot read past the operation
    // arrays.
    const uint32_t count = std::min<uint32_t>(marking.operationCount, H264_MAX_MARKING_OPERATIONS);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t operation = marking.memory_management_control_operation[i];
        switch (operation) {
        case 1:
            DpbUnmarkShortTermRefPic(dpb, picture, currPicNum - static_cast<int32_t>(marking.difference_of_pic_nums[i]));
            break;
        case 2:
            DpbUnmarkLongTermRefPic(dpb, picture, static_cast<int32_t>(marking.long_term_pic_num[i]));
            break;
        case 3:
            DpbAssignLongTerm2ShortTerm(dpb, picture,
                                        currPicNum - static_cast<int32_t>(marking.difference_of_pic_nums[i]),
                                        static_cast<int32_t>(marking.long_term_frame_idx[i]));
            break;
        case 4:
            DpbUpdateMaxLongTermIdx(dpb, view, marking.MaxLongTermFrameIdx);
            break;
        case 5:
            // Only listed stores are unmarked here. The effects on the current picture wait until
            // the loop is over, so the remaining operations still work with its original numbers.
            for (uint32_t k = 0; k < dpb->dpbLength; ++k) {
                H264FrameStore& s = dpb->stores[dpb->dpbList[k]];
                if (s.view_id == view) {
                    Unmark(s);
                }
            }
            mmco5 = true;
            break;
        case 6: {
            const auto index = static_cast<int32_t>(marking.long_term_frame_idx[i]);
            // The old holder of the index is unmarked first. In the frame case this must come
            // before the current store takes the index, or the search could find and unmark the
            // current store itself.
            if (structure == H264_FRAME) {
                (void)DpbUnmarkLongTermRefFrame(dpb, view, index);
                current.LongTermFrameIdx = index;
                current.referenceMask = 3;
                current.longTermMask = 3;
                current.LongTermPicNum = index;
            } else {
                (void)DpbUnmarkLongTermRefField(dpb, view, index, static_cast<int32_t>(CurrentStore(dpb)));
                current.LongTermFrameIdx = index;
                // The structure value is used as the field mask, so the marks of an earlier first
                // field are kept.
                current.referenceMask |= structure;
                current.longTermMask |= structure;
            }
            break;
        }
        default:
            break; // reported by the slice header
        }
    }
    if (!mmco5) {
        return;
    }
    // After operation 5 the picture counts as having frame_num 0, as after an IDR picture.
    picture->slice.frame_num = 0;
    current.frame_num = 0;
    if (structure == H264_FRAME) {
        // Both differences are taken before picture->poc is overwritten. Top 20, bottom 21 and poc
        // 20 become 0, 1 and 0, which keeps the distance between the fields.
        const int32_t top = picture->topPoc - picture->poc;
        const int32_t bottom = picture->bottomPoc - picture->poc;
        picture->topPoc = current.topPoc = top;
        picture->bottomPoc = current.bottomPoc = bottom;
        picture->poc = current.poc = std::min(top, bottom);
    } else if (structure == H264_TOP_FIELD) {
        picture->topPoc = current.topPoc = 0;
        picture->poc = current.poc = 0;
    } else {
        picture->bottomPoc = current.bottomPoc = 0;
        picture->poc = current.poc = 0;
    }
    // With the pairing cleared, h264DpbMarkAndStore handles the picture as the start of a new
    // store and takes it through the bump and the check for a full list.
    dpb->secondFieldPaired = 0;
    // The next gap check now counts from 0, so a following frame_num of 0 or 1 is no gap.
    dpb->PrevRefFrameNum[ViewIndexOf(picture)] = 0;
    h264DpbFlush(dpb, picture);
}

// Clears the view's earlier pictures ahead of an IDR picture. Without no_output_of_prior_pics_flag
// this is an ordinary flush; with it, the stores are removed here and those not yet output are
// marked as not shown.
void h264DpbIdrMemoryManagement(H264Dpb* dpb, const H264DpbPicture* picture) {
    if (picture->slice.marking.no_output_of_prior_pics_flag == 0) {
        h264DpbFlush(dpb, picture);
        return;
    }
    // The index has no increment in the loop header: removing an entry moves the next one to the
    // same position, so i advances only past stores of another view.
    for (uint32_t i = 0; i < dpb->dpbLength;) {
        const uint32_t index = dpb->dpbList[i];
        H264FrameStore& s = dpb->stores[index];
        if (s.view_id != picture->slice.view_id) {
            ++i;
            continue;
        }
        H264OutputList* list = dpb->outputList;
        // A waiting store still goes through the output list, but with notShown set in its display
        // record. One already output goes to the release list instead.
        if (WaitsForOutput(s) && list != nullptr) {
            QUARN_ASSERT(list->outputCount < H264_MAX_OUTPUT_LIST, kSource);
            list->output[list->outputCount] = static_cast<uint8_t>(index);
            list->stillReference[list->outputCount++] = 0;
            if (dpb->displayRecords != nullptr) {
                dpb->displayRecords[index].notShown = 1;
            }
        } else if (list != nullptr) {
            list->release[list->releaseCount++] = static_cast<uint8_t>(index);
        }
        s.outputMask = 3;
        Unmark(s);
        // No decoded frame_num is negative, so -1 cannot be taken for a real one.
        s.frame_num = -1;
        s.poc = s.topPoc = s.bottomPoc = 0;
        s.outputRequested = 0;
        // memmove counts bytes, so passing the number of entries relies on dpbList entries being
        // one byte each. The last entry moves zero bytes.
        std::memmove(&dpb->dpbList[i], &dpb->dpbList[i + 1], dpb->dpbLength - i - 1);
        --dpb->dpbLength;
    }
}

// Used when the list is full and the picture is not a reference: nothing will predict from it, so
// it can leave without taking a place in dpbList.
void h264DpbOutputNonRef(H264Dpb* dpb, const H264DpbPicture* picture) {
    const uint32_t view = ViewIndexOf(picture);
    H264FrameStore& s = dpb->stores[CurrentStore(dpb)];
    if (picture->slice.structure == H264_FRAME) {
        H264OutputList* list = dpb->outputList;
        if (list != nullptr) {
            QUARN_ASSERT(list->outputCount < H264_MAX_OUTPUT_LIST, kSource);
            list->output[list->outputCount] = static_cast<uint8_t>(CurrentStore(dpb));
            list->stillReference[list->outputCount++] = 0;
        }
        s.outputMask = 3;
        return;
    }
    s.outputMask ^= picture->slice.structure;
    // A first field cannot go out alone as a frame. Its picture index is remembered here so that
    // h264DpbMarkAndStore recognises the second field and does not store it either.
    dpb->pendingNonRefFirstField[view] = static_cast<int16_t>(dpb->currentPicture);
    dpb->pendingFirstField[view] = static_cast<int16_t>(dpb->currentPicture);
    dpb->pendingRelease[view] = 1;
}

// From the largest POC down: a non-reference store, then a short-term one, then any.
bool h264DpbRemoveOneForGap(H264Dpb* dpb, uint16_t view_id) {
    int32_t found = H264_NONE;
    for (uint32_t pass = 0; pass < 3 && found == H264_NONE; ++pass) {
        for (uint32_t i = 0; i < dpb->dpbLength; ++i) {
            const H264FrameStore& s = dpb->stores[dpb->dpbList[i]];
            if (s.view_id != view_id) {
                continue;
            }
            // Pass 1 can test longTermMask alone, because pass 0 has already shown that every
            // store of this view is a reference.
            if ((pass == 0 && s.referenceMask == 0) || (pass == 1 && s.longTermMask == 0) || pass == 2) {
                found = static_cast<int32_t>(i);
                break;
            }
        }
    }
    if (found == H264_NONE) {
        return false;
    }
    // `found` is a position in dpbList; the store index has to be read before the entry is
    // overwritten by the move.
    const uint32_t index = dpb->dpbList[found];
    H264FrameStore& s = dpb->stores[index];
    H264OutputList* list = dpb->outputList;
    if (WaitsForOutput(s) && list != nullptr) {
        QUARN_ASSERT(list->outputCount < H264_MAX_OUTPUT_LIST, kSource);
        list->output[list->outputCount] = static_cast<uint8_t>(index);
        list->stillReference[list->outputCount++] = s.referenceMask != 0 ? 1 : 0;
    }
    s.outputMask = 3;
    // This is saved before Unmark clears the mask, as it decides below whether the store is put on
    // the release list.
    const bool wasReference = s.referenceMask != 0;
    Unmark(s);
    std::memmove(&dpb->dpbList[found], &dpb->dpbList[found + 1], dpb->dpbLength - static_cast<uint32_t>(found) - 1);
    --dpb->dpbLength;
    // A gap frame has no decoded content to hand back, so its store is freed directly.
    if (s.nonExisting != 0) {
        h264DpbFreeStore(&s);
    } else if (wasReference && list != nullptr) {
        list->release[list->releaseCount++] = static_cast<uint8_t>(index);
    }
    return true;
}

void h264DpbFillFrameNumGap(H264Dpb* dpb, const H264DpbPicture* picture) {
    if (picture->slice.IdrPicFlag != 0 || dpb->MaxFrameNum == 0) {
        return;
    }
    const uint32_t view = ViewIndexOf(picture);
    const uint32_t frameNum = picture->slice.frame_num % dpb->MaxFrameNum;
    const uint32_t previous = dpb->PrevRefFrameNum[view];
    // An equal number or the next one is no gap. The modulo covers the wrap: with MaxFrameNum 16,
    // 0 follows 15.
    if (frameNum == previous || frameNum == (previous + 1) % dpb->MaxFrameNum) {
        return;
    }
    if (dpb->gaps_in_frame_num_value_allowed_flag == 0) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "Frame num gap is not allowed.\n");
        return;
    }
    // Allocating and storing gap frames works on the same current-picture state, so it is saved
    // here and put back after the loop for the real picture.
    const uint32_t currentPicture = dpb->currentPicture;
    const uint8_t paired = dpb->secondFieldPaired;
    H264DpbPicture gap = *picture;
    gap.slice.nal_ref_idc = 1;
    gap.slice.structure = H264_FRAME;
    gap.slice.field_pic_flag = 0;
    gap.slice.bottom_field_flag = 0;
    gap.slice.inter_view_flag = 0;
    // Empty marking means no control operations, so a gap frame is handled by the sliding window
    // alone.
    gap.slice.marking = H264Marking{};
    // With MaxFrameNum 16, a previous number of 14 and a current one of 2, the loop fills 15, 0
    // and 1. It ends because both n and frameNum stay below MaxFrameNum.
    for (uint32_t n = (previous + 1) % dpb->MaxFrameNum; n != frameNum; n = (n + 1) % dpb->MaxFrameNum) {
        gap.slice.frame_num = n;
        // The steps go from mild to forced: unmark the oldest reference, drop unused stores, bump,
        // and only then push a store out.
        h264DpbSlidingWindow(dpb, &gap);
        if (Full(dpb)) {
            h264DpbRemoveUnused(dpb, gap.slice.view_id);
        }
        h264DpbBumpOutput(dpb, &gap);
        // A full list of two views may hold none of this view: then no gap frame goes in.
        if (Full(dpb) && !h264DpbRemoveOneForGap(dpb, gap.slice.view_id)) {
            continue;
        }
        const uint32_t index = h264DpbAllocFrmInfo(dpb, &gap) / 2;
        h264DpbStorePicture(dpb, &gap);
        H264FrameStore& s = dpb->stores[index];
        s.longTermMask = 0;
        s.nonExisting = 1;
        // Marking the frame as already output keeps it off the display.
        s.outputMask = 3;
        // Numbers from before the wrap become negative: in the example 15 gives -1, while 0 and 1
        // stay.
        s.FrameNumWrap = static_cast<int32_t>(n) - (n > frameNum ? static_cast<int32_t>(dpb->MaxFrameNum) : 0);
        s.PicNum = s.FrameNumWrap;
    }
    dpb->currentPicture = currentPicture;
    dpb->secondFieldPaired = paired;
}

// Works on a copy, because operation 5 rewrites the picture's numbers and the caller's input is
// const. Returns -1 when a reference picture found the list full and forced a flush; the picture
// is stored even then.
int32_t h264DpbMarkAndStore(H264Dpb* dpb, const H264DpbPicture* input) {
    H264DpbPicture picture = *input;
    const uint32_t view = ViewIndexOf(&picture);
    const bool reference = picture.slice.nal_ref_idc != 0;
    const bool adaptive = picture.slice.marking.adaptive_ref_pic_marking_mode_flag != 0;
    int32_t result = 0;
    // Gap frames go in first, so that the marking of this picture already sees them.
    h264DpbFillFrameNumGap(dpb, &picture);
    H264FrameStore& current = dpb->stores[CurrentStore(dpb)];
    if (picture.slice.IdrPicFlag != 0) {
        h264DpbIdrMemoryManagement(dpb, &picture);
        dpb->secondFieldPaired = 0;
        current.poc = picture.poc;
        current.topPoc = picture.topPoc;
        current.bottomPoc = picture.bottomPoc;
        if (picture.slice.marking.long_term_reference_flag != 0) {
            // Only the structure just decoded becomes long-term, with index 0.
            current.longTermMask = picture.slice.structure;
            current.LongTermFrameIdx = 0;
            current.LongTermPicNum = 0;
        } else {
            current.longTermMask = 0;
        }
        dpb->PrevRefFrameNum[view] = static_cast<uint16_t>(picture.slice.frame_num);
    } else if (reference && adaptive) {
        h264DpbAdaptiveMarking(dpb, &picture);
    }
    if (dpb->secondFieldPaired == 0) {
        // The window slides only for a frame or a first field. A second field shares the store of
        // its first, so it needs no further room.
        if (reference && !adaptive) {
            h264DpbSlidingWindow(dpb, &picture);
        }
        h264DpbBumpOutput(dpb, &picture);
        if (Full(dpb)) {
            // The bump did not free a place. A non-reference picture can skip the list, but a
            // reference picture must be kept, so the buffer is flushed for it.
            if (!reference) {
                h264DpbOutputNonRef(dpb, &picture);
                return 0;
            }
            h264DpbFlush(dpb, nullptr);
            result = -1;
        }
        dpb->pendingRelease[view] = 0;
        dpb->pendingNonRefFirstField[view] = H264_NONE;
    } else if (dpb->pendingNonRefFirstField[view] != H264_NONE &&
               static_cast<uint32_t>(dpb->pendingNonRefFirstField[view]) / 2 == CurrentStore(dpb)) {
        // The pair of a first field output without being stored: it leaves with the next picture.
        dpb->PrevRefFrameNum[view] = static_cast<uint16_t>(picture.slice.frame_num);
        dpb->pendingFirstField[view] = H264_NONE;
        return 0;
    }
    h264DpbStorePicture(dpb, &picture);
    return result;
}
