// H.264 reference picture lists (clause 8.2.4 of ITU-T H.264, inter-view additions of Annex H.8.2):
// candidates and picture numbers, initial lists by slice type, padding, and the modification.
#include <algorithm>

#include "h264_dpb.h"
#include "h264_param_sets.h"
#include "quarn_debuglog.h"

namespace {

// Builds the reference picture lists of a slice in three steps that share the state in H264Dpb.
// h264DpbSetRefPicNums picks the candidate stores and gives them picture numbers relative to the
// current picture, h264DpbInitRefLists sorts these candidates into the initial lists, and
// h264DpbModifyRefLists applies the slice's reordering commands to them. The steps must run in
// this order, since each reads what the one before left behind. A list entry is twice the store
// index, plus one for a bottom field, and H264_NONE ends a list. References that cannot be found
// are recorded in referenceLoss.
struct Entry {
    uint8_t store;
    int32_t key;
};

int32_t FieldIndex(uint32_t store, uint8_t parity) {
    return static_cast<int32_t>(store * 2 + (parity == H264_BOTTOM_FIELD ? 1 : 0));
}

// Bit 0 stands for the top field and bit 1 for the bottom field. A referenceMask of 3 with a
// longTermMask of 2 gives 1 here and 2 in LongTermFields, so one store can serve both kinds.
uint8_t ShortTermFields(const H264FrameStore& s) {
    return static_cast<uint8_t>(s.referenceMask & ~s.longTermMask & 3);
}
uint8_t LongTermFields(const H264FrameStore& s) {
    return static_cast<uint8_t>(s.referenceMask & s.longTermMask & 3);
}

// The POC of the reference fields of a store.
int32_t ReferencePoc(const H264FrameStore& s, uint8_t fields) {
    if (fields == 3) {
        // When both fields are references, the store sorts by the earlier of the two; otherwise
        // only the field still in use for reference counts.
        return std::min(s.topPoc, s.bottomPoc);
    }
    return fields == 1 ? s.topPoc : s.bottomPoc;
}

// A stable insertion sort: the lists are short and the firmware allocates nothing here.
void SortBy(Entry* entries, uint32_t count, bool descending) {
    for (uint32_t i = 1; i < count; ++i) {
        const Entry entry = entries[i];
        uint32_t j = i;
        // The strict comparisons leave equal keys in place, so ties keep the order in which the
        // candidates were collected.
        while (j > 0 && (descending ? entries[j - 1].key < entry.key : entries[j - 1].key > entry.key)) {
            entries[j] = entries[j - 1];
            --j;
        }
        entries[j] = entry;
    }
}

struct ListBuilder {
    int32_t* list;
    uint32_t length;
    uint32_t capacity;
    void Add(int32_t index) {
        // Entries past the capacity are dropped without notice, so length never exceeds capacity
        // and stays usable as the index of the end mark.
        if (length < capacity) {
            list[length++] = index;
        }
    }
};

// Frames as entries of a frame list.
void AddFrames(ListBuilder& builder, const Entry* entries, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        builder.Add(static_cast<int32_t>(entries[i].store) * 2);
    }
}

// 8.2.4.2.5: fields taken alternately from the frame list, starting with the current parity; when one
// parity runs out, the rest of the other follows.
void AlternateFields(const H264Dpb* dpb, ListBuilder& builder, const Entry* entries, uint32_t count,
                     bool longTerm, uint8_t currentParity) {
    // Each parity has its own cursor into the same entries, so a store that lacks one field is
    // skipped for that parity only.
    uint32_t next[3] = {0, 0, 0}; // by parity 1 and 2
    uint8_t parity = currentParity;
    auto Has = [&](uint32_t i, uint8_t p) {
        const H264FrameStore& s = dpb->stores[entries[i].store];
        return ((longTerm ? LongTermFields(s) : ShortTermFields(s)) & p) != 0;
    };
    auto Take = [&](uint8_t p) {
        while (next[p] < count && !Has(next[p], p)) {
            ++next[p];
        }
        if (next[p] == count) {
            return false;
        }
        builder.Add(FieldIndex(entries[next[p]].store, p));
        ++next[p];
        return true;
    };
    for (;;) {
        // With A and C holding both fields, B only its top field and a top field being decoded,
        // the order is A top, A bottom, B top, C bottom, C top.
        if (!Take(parity)) {
            const uint8_t other = static_cast<uint8_t>(3 ^ parity);
            while (Take(other)) {
            }
            return;
        }
        parity = static_cast<uint8_t>(3 ^ parity);
    }
}

void Terminate(H264Dpb* dpb, uint32_t listIndex, uint32_t length) {
    // The end mark sits one past the last entry, so the list array needs room for length plus one
    // values.
    dpb->list[listIndex][length] = H264_NONE;
    dpb->listLength[listIndex] = length;
}

// Cut to the active count, or pad with the last entry (the current picture when the list is empty).
void CutAndPad(H264Dpb* dpb, uint32_t listIndex, uint32_t length, uint32_t active) {
    // The length before cutting and padding is kept because ModifyList compares it with the active
    // count to detect a list that was too short.
    dpb->initialLength[listIndex] = length;
    int32_t* list = dpb->list[listIndex];
    if (length > active) {
        length = active;
    }
    // Taken after the cut, so it is the last entry that stays. A list of 6, 2 with four active
    // entries becomes 6, 2, 2, 2.
    const int32_t fill = length > 0 ? list[length - 1] : static_cast<int32_t>(dpb->currentPicture);
    while (length < active) {
        list[length++] = fill;
    }
    Terminate(dpb, listIndex, length);
}

uint16_t InterViewRef(const H264Sps* sps, uint32_t viewIndex, bool anchor, uint32_t listIndex, uint32_t i) {
    // The caller must keep viewIndex below H264_MAX_VIEWS and i below the result of
    // InterViewCount; nothing is checked here.
    if (anchor) {
        return listIndex == 0 ? sps->anchor_ref_l0[viewIndex][i] : sps->anchor_ref_l1[viewIndex][i];
    }
    return listIndex == 0 ? sps->non_anchor_ref_l0[viewIndex][i] : sps->non_anchor_ref_l1[viewIndex][i];
}

uint32_t InterViewCount(const H264Sps* sps, uint32_t viewIndex, bool anchor, uint32_t listIndex) {
    const uint16_t count = anchor ? (listIndex == 0 ? sps->num_anchor_refs_l0[viewIndex] : sps->num_anchor_refs_l1[viewIndex])
                                  : (listIndex == 0 ? sps->num_non_anchor_refs_l0[viewIndex]
                                                    : sps->num_non_anchor_refs_l1[viewIndex]);
    // Counts above 2 are cut, so callers read at most the first two references of a view.
    return std::min<uint32_t>(count, 2);
}

// The inter-view candidate of a view, for the current structure: its picture index, or -1.
int32_t InterViewPicture(const H264Dpb* dpb, uint16_t view_id, uint8_t structure) {
    for (uint32_t i = 0; i < dpb->interViewCandidateCount; ++i) {
        const uint32_t index = dpb->interViewCandidates[i];
        const H264FrameStore& s = dpb->stores[index];
        if (s.view_id != view_id) {
            continue;
        }
        // A frame needs both fields present and marked for inter-view use. A field needs only its
        // own parity, and the entry returned is always of that same parity.
        if (structure == H264_FRAME && s.present == 3 && (s.interViewMask & 3) == 3) {
            return static_cast<int32_t>(index) * 2;
        }
        if (structure != H264_FRAME && (s.interViewMask & structure) != 0 && (s.present & structure) != 0) {
            return FieldIndex(index, structure);
        }
    }
    return H264_NONE;
}

void AppendInterView(H264Dpb* dpb, ListBuilder& builder, const H264RefListInputs* inputs, uint32_t listIndex) {
    const H264DpbPicture* picture = inputs->picture;
    const uint32_t viewIndex = picture->slice.viewIndex;
    // View index 0 takes no inter-view references. The upper bound has to be tested before the
    // index reaches the per-view SPS arrays.
    if (inputs->sps == nullptr || viewIndex == 0 || viewIndex >= H264_MAX_VIEWS) {
        return;
    }
    const bool anchor = picture->slice.anchor_pic_flag != 0;
    for (uint32_t i = 0; i < InterViewCount(inputs->sps, viewIndex, anchor, listIndex); ++i) {
        const int32_t index =
            InterViewPicture(dpb, InterViewRef(inputs->sps, viewIndex, anchor, listIndex, i), picture->slice.structure);
        // A view without a matching picture is left out, so the references after it move up by
        // one.
        if (index != H264_NONE) {
            builder.Add(index);
        }
    }
}

int32_t CurrPicNum(const H264DpbPicture* picture) {
    const auto frameNum = static_cast<int32_t>(picture->slice.frame_num);
    // Fields count in steps of two, with the odd number for the parity being decoded. Frame number
    // 3 gives 3 for a frame and 7 for a field.
    return picture->slice.structure == H264_FRAME ? frameNum : 2 * frameNum + 1;
}

int32_t FindShortTerm(const H264Dpb* dpb, const H264DpbPicture* picture, int32_t picNum) {
    const bool frame = picture->slice.structure == H264_FRAME;
    for (uint32_t i = 0; i < dpb->candidateCount; ++i) {
        const uint32_t index = dpb->candidates[i];
        const H264FrameStore& s = dpb->stores[index];
        if (frame) {
            // A frame matches only when both of its fields are short-term references; a store with
            // one field released or turned long-term is passed over.
            if (s.referenceMask == 3 && s.longTermMask == 0 && s.PicNum == picNum) {
                return static_cast<int32_t>(index) * 2;
            }
            continue;
        }
        const uint8_t shortTerm = ShortTermFields(s);
        if ((shortTerm & 1) != 0 && s.topPicNum == picNum) {
            return FieldIndex(index, H264_TOP_FIELD);
        }
        // Both parities are tested, since a field may refer to either one. Their numbers differ by
        // one within a store, so at most one of them matches.
        if ((shortTerm & 2) != 0 && s.bottomPicNum == picNum) {
            return FieldIndex(index, H264_BOTTOM_FIELD);
        }
    }
    return H264_NONE;
}

int32_t FindLongTerm(const H264Dpb* dpb, const H264DpbPicture* picture, int32_t longTermPicNum) {
    const bool frame = picture->slice.structure == H264_FRAME;
    for (uint32_t i = 0; i < dpb->candidateCount; ++i) {
        const uint32_t index = dpb->candidates[i];
        const H264FrameStore& s = dpb->stores[index];
        if (frame) {
            // The mirror of the short-term search: both fields must be long-term here, while field
            // decoding accepts each long-term field by itself.
            if (s.referenceMask == 3 && s.longTermMask == 3 && s.LongTermPicNum == longTermPicNum) {
                return static_cast<int32_t>(index) * 2;
            }
            continue;
        }
        const uint8_t longTerm = LongTermFields(s);
        if ((longTerm & 1) != 0 && s.topLongTermPicNum == longTermPicNum) {
            return FieldIndex(index, H264_TOP_FIELD);
        }
        if ((longTerm & 2) != 0 && s.bottomLongTermPicNum == longTermPicNum) {
            return FieldIndex(index, H264_BOTTOM_FIELD);
        }
    }
    return H264_NONE;
}

// Puts picture at refIdx, shifting the rest down, and removes its later duplicates (n active entries).
void InsertAt(int32_t* list, uint32_t active, uint32_t refIdx, int32_t picture, bool removeDuplicates) {
    // The shift uses the slot at index active for a moment, so the list must have room for active
    // plus one entries.
    for (uint32_t c = active; c > refIdx; --c) {
        list[c] = list[c - 1];
    }
    list[refIdx] = picture;
    if (!removeDuplicates) {
        return;
    }
    uint32_t kept = refIdx + 1;
    // Moving 8 to the front of 4, 6, 8 gives 8, 4, 6, 8 after the shift and 8, 4, 6 after this
    // pass. The slot past the active entries may keep a stale value until Terminate overwrites it.
    for (uint32_t c = refIdx + 1; c <= active; ++c) {
        if (list[c] != picture) {
            list[kept++] = list[c];
        }
    }
}

void ModifyList(H264Dpb* dpb, const H264RefListInputs* inputs, uint32_t listIndex) {
    const H264ListModification& m = inputs->modification[listIndex];
    const uint32_t active = inputs->num_ref_idx_active[listIndex];
    if (m.ref_pic_list_modification_flag == 0) {
        // Without commands the initial list stands, already cut or padded. If it had to be padded,
        // the slice may use entries that no real candidate filled, so a loss is recorded.
        if (dpb->initialLength[listIndex] < active) {
            dpb->referenceLoss |= H264_LOSS_MODIFICATION;
        }
        return;
    }
    const H264DpbPicture* picture = inputs->picture;
    const int32_t currPicNum = CurrPicNum(picture);
    const int64_t maxPicNum = int64_t{dpb->MaxFrameNum} * (picture->slice.structure == H264_FRAME ? 1 : 2);
    // The prediction starts at the current picture number and carries over between commands, in
    // its wrapped form from 0 to maxPicNum minus 1.
    int64_t picNumPred = currPicNum;
    int32_t viewIdxPred = -1;
    uint32_t refIdx = 0;
    int32_t* list = dpb->list[listIndex];
    for (uint32_t i = 0; i < H264_MAX_LIST_OPERATIONS && m.modification_of_pic_nums_idc[i] != 3; ++i) {
        if (refIdx >= active) {
            // Every active entry has been placed: further operations would write past the list.
            dpb->referenceLoss |= H264_LOSS_MODIFICATION;
            break;
        }
        const uint32_t idc = m.modification_of_pic_nums_idc[i];
        int32_t found = H264_NONE;
        if (idc == 0 || idc == 1) {
            const int64_t absDiff = int64_t{m.abs_diff_pic_num_minus1[i]} + 1;
            int64_t noWrap = idc == 0 ? picNumPred - absDiff : picNumPred + absDiff;
            if (maxPicNum > 0) {
                // The remainder of a negative number is negative or zero in C++, so maxPicNum is
                // added before the second remainder. The test above avoids a division by zero.
                noWrap = ((noWrap % maxPicNum) + maxPicNum) % maxPicNum;
            }
            picNumPred = noWrap;
            // Numbers above the current one belong to the cycle before. With maxPicNum 16, current
            // 2 and a difference of 4, the result wraps to 14 and is searched as -2, which is the
            // PicNum of frame number 14.
            const int64_t picNum = noWrap > currPicNum ? noWrap - maxPicNum : noWrap;
            found = FindShortTerm(dpb, picture, static_cast<int32_t>(picNum));
        } else if (idc == 2) {
            found = FindLongTerm(dpb, picture, static_cast<int32_t>(m.long_term_pic_num[i]));
        } else if (idc == 4 || idc == 5) {
            const uint32_t viewIndex = picture->slice.viewIndex;
            const bool anchor = picture->slice.anchor_pic_flag != 0;
            const uint32_t references =
                inputs->sps != nullptr && viewIndex < H264_MAX_VIEWS ? InterViewCount(inputs->sps, viewIndex, anchor, listIndex) : 0;
            // The remainder limits the step to the range 1 to 65536, so the sums with viewIdxPred
            // stay within 32 bits.
            const int32_t step = static_cast<int32_t>(m.abs_diff_view_idx_minus1[i] % 0x10000) + 1;
            int32_t viewIdx = idc == 4 ? viewIdxPred - step : viewIdxPred + step;
            if (references > 0) {
                // The prediction starts at -1, so a first forward step of 1 selects reference 0.
                // With two references, a first backward step of 1 gives -2, which also wraps to 0.
                viewIdx = ((viewIdx % static_cast<int32_t>(references)) + static_cast<int32_t>(references)) %
                          static_cast<int32_t>(references);
            } else {
                viewIdx = 0;
            }
            viewIdxPred = viewIdx;
            if (references > 0) {
                found = InterViewPicture(dpb, InterViewRef(inputs->sps, viewIndex, anchor, listIndex,
                                                           static_cast<uint32_t>(viewIdx)),
                                         picture->slice.structure);
            }
            if (found == H264_NONE) {
                QuarnDiag_Printf(QUARN_DBG_HIGH, "Slice error type H264_SLICE_REF_PIC_REORDER.\n");
                // A missing inter-view picture still takes its position, so the commands after it
                // land at the right index. Unlike the short-term and long-term case below, it does
                // not set referenceLoss.
                InsertAt(list, active, refIdx, H264_NONE, false);
                ++refIdx;
                continue;
            }
        }
        if (found != H264_NONE) {
            InsertAt(list, active, refIdx, found, true);
        } else {
            QuarnDiag_Printf(QUARN_DBG_HIGH, "Slice error type H264_SLICE_REF_PIC_REORDER.\n");
            dpb->referenceLoss |= H264_LOSS_MODIFICATION;
            // The previous entry is repeated in place of the missing one. At index 0 there is
            // none, so the initial entry stays. An unknown command value also ends up here.
            if (refIdx > 0) {
                InsertAt(list, active, refIdx, list[refIdx - 1], false);
            }
        }
        ++refIdx;
    }
    // Overwrites the entry that the insertions pushed past the active count.
    Terminate(dpb, listIndex, active);
}

} // namespace

void h264DpbSetRefPicNums(H264Dpb* dpb, const H264DpbPicture* picture) {
    const uint16_t view = picture->slice.view_id;
    const auto current = static_cast<int32_t>(picture->slice.frame_num);
    const uint8_t structure = picture->slice.structure;
    // Stores of other views are compared by the count that fits the current structure: a field
    // matches on its own parity, a frame on the picture count.
    const int32_t currentPoc = structure == H264_FRAME ? picture->poc
                                                        : (structure == H264_TOP_FIELD ? picture->topPoc : picture->bottomPoc);
    dpb->candidateCount = 0;
    dpb->interViewCandidateCount = 0;
    // Runs from the end of the list to its start; this order decides between equal keys in the
    // later stable sorts.
    for (uint32_t i = dpb->dpbLength; i-- > 0;) {
        const uint8_t index = dpb->dpbList[i];
        const H264FrameStore& s = dpb->stores[index];
        if (s.view_id == view) {
            if (s.referenceMask != 0) {
                dpb->candidates[dpb->candidateCount++] = index;
            }
            continue;
        }
        const int32_t poc = structure == H264_FRAME ? s.poc : (structure == H264_TOP_FIELD ? s.topPoc : s.bottomPoc);
        // An inter-view candidate must belong to the same moment in time, so only stores with an
        // equal order count qualify.
        if (s.interViewMask != 0 && poc == currentPoc) {
            dpb->interViewCandidates[dpb->interViewCandidateCount++] = index;
        }
    }
    // The first field of the current frame is a reference of its second field.
    if (dpb->secondFieldPaired != 0 && dpb->stores[dpb->currentPicture / 2].referenceMask != 0) {
        dpb->candidates[dpb->candidateCount++] = static_cast<uint8_t>(dpb->currentPicture / 2);
    }
    const int32_t top = structure == H264_TOP_FIELD ? 1 : 0;
    const int32_t bottom = structure == H264_BOTTOM_FIELD ? 1 : 0;
    for (uint32_t i = 0; i < dpb->candidateCount; ++i) {
        H264FrameStore& s = dpb->stores[dpb->candidates[i]];
        // A frame number above the current one was assigned before the counter wrapped. With
        // MaxFrameNum 16 and current 2, frame number 14 becomes -2 and sorts as older than 0 to 2.
        s.FrameNumWrap = s.frame_num > current ? s.frame_num - static_cast<int32_t>(dpb->MaxFrameNum) : s.frame_num;
        if (structure == H264_FRAME) {
            s.PicNum = s.FrameNumWrap;
            s.LongTermPicNum = s.LongTermFrameIdx;
        } else {
            // The parity being decoded gets the odd number. For FrameNumWrap 3 and a current top
            // field, the top field is 7 and the bottom field 6. Long-term numbers follow the same
            // rule.
            s.topPicNum = 2 * s.FrameNumWrap + top;
            s.bottomPicNum = 2 * s.FrameNumWrap + bottom;
            s.topLongTermPicNum = 2 * s.LongTermFrameIdx + top;
            s.bottomLongTermPicNum = 2 * s.LongTermFrameIdx + bottom;
        }
    }
}

void h264DpbInitRefLists(H264Dpb* dpb, const H264RefListInputs* inputs) {
    const H264DpbPicture* picture = inputs->picture;
    const uint32_t kind = H264SliceKind(inputs->sliceType);
    const uint8_t structure = picture->slice.structure;
    const bool frame = structure == H264_FRAME;
    // Both lists are emptied first, so an intra slice leaves both empty, a P slice leaves the
    // second one empty, and nothing remains from the previous slice.
    Terminate(dpb, 0, 0);
    Terminate(dpb, 1, 0);
    dpb->initialLength[0] = dpb->initialLength[1] = 0;
    if (kind == H264_SLICE_I || kind == H264_SLICE_SI) {
        return;
    }
    Entry shortTerm[H264_DPB_STORES];
    Entry longTerm[H264_DPB_STORES];
    uint32_t shortCount = 0;
    uint32_t longCount = 0;
    const int32_t currentPoc =
        frame ? picture->poc : (structure == H264_TOP_FIELD ? picture->topPoc : picture->bottomPoc);
    for (uint32_t i = 0; i < dpb->candidateCount; ++i) {
        const uint8_t index = dpb->candidates[i];
        const H264FrameStore& s = dpb->stores[index];
        const uint8_t st = ShortTermFields(s);
        const uint8_t lt = LongTermFields(s);
        // Frame decoding takes a store only if both fields are of the same kind. Field decoding
        // takes it for either field, so a mixed store can enter both arrays.
        if (frame ? (s.referenceMask == 3 && s.longTermMask == 0) : st != 0) {
            // B slices order by display position, the others by decoding order. Fields sort by
            // FrameNumWrap because the two fields of a store are still one entry at this point.
            const int32_t key = kind == H264_SLICE_B ? ReferencePoc(s, frame ? 3 : st)
                                                     : (frame ? s.PicNum : s.FrameNumWrap);
            shortTerm[shortCount++] = Entry{index, key};
        }
        if (frame ? (s.referenceMask == 3 && s.longTermMask == 3) : lt != 0) {
            longTerm[longCount++] = Entry{index, frame ? s.LongTermPicNum : s.LongTermFrameIdx};
        }
    }
    // Sorted once in ascending order, as both lists append the long-term entries in the same way.
    SortBy(longTerm, longCount, false);
    for (uint32_t listIndex = 0; listIndex < (kind == H264_SLICE_B ? 2u : 1u); ++listIndex) {
        Entry ordered[H264_DPB_STORES];
        uint32_t count = 0;
        if (kind == H264_SLICE_B) {
            Entry before[H264_DPB_STORES];
            Entry after[H264_DPB_STORES];
            uint32_t beforeCount = 0;
            uint32_t afterCount = 0;
            for (uint32_t i = 0; i < shortCount; ++i) {
                // Equality belongs to the first group, because the first field of the same frame
                // can have the same order count as the second field being decoded.
                if (shortTerm[i].key <= currentPoc) {
                    before[beforeCount++] = shortTerm[i];
                } else {
                    after[afterCount++] = shortTerm[i];
                }
            }
            SortBy(before, beforeCount, true);
            SortBy(after, afterCount, false);
            // With current count 8 and references 4, 12, 6 and 16, list 0 is ordered 6, 4, 12, 16
            // and list 1 is ordered 12, 16, 6, 4.
            const Entry* firstPart = listIndex == 0 ? before : after;
            const Entry* secondPart = listIndex == 0 ? after : before;
            const uint32_t firstCount = listIndex == 0 ? beforeCount : afterCount;
            const uint32_t secondCount = listIndex == 0 ? afterCount : beforeCount;
            for (uint32_t i = 0; i < firstCount; ++i) {
                ordered[count++] = firstPart[i];
            }
            for (uint32_t i = 0; i < secondCount; ++i) {
                ordered[count++] = secondPart[i];
            }
        } else {
            for (uint32_t i = 0; i < shortCount; ++i) {
                ordered[count++] = shortTerm[i];
            }
            // Descending order puts the most recently decoded picture first.
            SortBy(ordered, count, true);
        }
        ListBuilder builder{dpb->list[listIndex], 0, H264_MAX_REF_LIST};
        if (frame) {
            AddFrames(builder, ordered, count);
            AddFrames(builder, longTerm, longCount);
        } else {
            // Short-term and long-term entries alternate separately, each run starting again with
            // the current parity, so no long-term field comes before a short-term one.
            AlternateFields(dpb, builder, ordered, count, false, structure);
            AlternateFields(dpb, builder, longTerm, longCount, true, structure);
        }
        AppendInterView(dpb, builder, inputs, listIndex);
        dpb->listLength[listIndex] = builder.length;
        // Recorded before padding, which would hide the empty list behind copies of the current
        // picture.
        if (builder.length == 0) {
            dpb->referenceLoss |= H264_LOSS_NO_CANDIDATES;
        }
    }
    int32_t* list0 = dpb->list[0];
    int32_t* list1 = dpb->list[1];
    // When all references lie on one side of the current picture, both lists come out equal, and
    // the swap gives list 1 a different first entry: 6, 4 becomes 4, 6. The test must see the full
    // lists, because CutAndPad changes their lengths and contents.
    if (kind == H264_SLICE_B && dpb->listLength[1] > 1 && dpb->listLength[0] == dpb->listLength[1] &&
        std::equal(list0, list0 + dpb->listLength[0], list1)) {
        std::swap(list1[0], list1[1]);
    }
    CutAndPad(dpb, 0, dpb->listLength[0], inputs->num_ref_idx_active[0]);
    if (kind == H264_SLICE_B) {
        CutAndPad(dpb, 1, dpb->listLength[1], inputs->num_ref_idx_active[1]);
    }
}

void h264DpbModifyRefLists(H264Dpb* dpb, const H264RefListInputs* inputs) {
    const uint32_t kind = H264SliceKind(inputs->sliceType);
    // Intra slices have empty lists, and ModifyList would otherwise extend them to the active
    // count.
    if (kind == H264_SLICE_I || kind == H264_SLICE_SI) {
        return;
    }
    ModifyList(dpb, inputs, 0);
    // List 1 is touched for B slices only, so for P slices it keeps the end mark that
    // h264DpbInitRefLists put at its start.
    if (kind == H264_SLICE_B) {
        ModifyList(dpb, inputs, 1);
    }
}
