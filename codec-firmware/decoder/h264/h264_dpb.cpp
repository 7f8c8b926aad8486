// The H.264 DPB: initialisation, stores for new pictures, storing in POC order, bumping, flushing and the
// release of unused stores.
#include "h264_dpb.h"

#include <algorithm>
#include <cstring>

#include "h264_param_sets.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"

namespace {

// Manages an array of frame stores and dpbList, which holds the completed ones by descending POC
// within each view. A picture first takes a store in h264DpbAllocFrmInfo, which leaves its index
// in currentPicture and the pairing result in secondFieldPaired; h264DpbStorePicture reads both,
// so the two must run in that order. A completed frame enters dpbList with outputMask 0 and waits
// there until bumping or flushing hands it out. Outputs and releases are recorded in the attached
// output list. A store leaves dpbList once it neither waits nor serves as a reference, and
// h264DpbFreeStore makes it available again.
constexpr const char* kSource = "h264_dpb";

H264FrameStore& Store(H264Dpb* dpb, uint32_t index) {
    QUARN_ASSERT(index < dpb->storeCount, kSource);
    return dpb->stores[index];
}

void MakeFree(H264FrameStore& store) {
    h264DpbFreeStore(&store);
}

// The per-view arrays of the DPB have two entries, so a view index of 2 or more falls back to
// entry 0 to stay in range.
uint32_t ViewIndexOf(const H264DpbPicture* picture) {
    return picture->slice.viewIndex < 2 ? picture->slice.viewIndex : 0;
}

bool IsField(const H264DpbPicture* picture) {
    return picture->slice.structure != H264_FRAME;
}

// Without an attached list the entry is dropped, but the mask and list changes made by the callers
// still take effect.
void AppendOutput(H264Dpb* dpb, uint32_t store, uint8_t stillReference) {
    H264OutputList* list = dpb->outputList;
    if (list == nullptr) {
        return;
    }
    QUARN_ASSERT(list->outputCount < H264_MAX_OUTPUT_LIST, kSource);
    list->output[list->outputCount] = static_cast<uint8_t>(store);
    list->stillReference[list->outputCount] = stillReference;
    ++list->outputCount;
}

void AppendRelease(H264Dpb* dpb, uint32_t store) {
    H264OutputList* list = dpb->outputList;
    if (list == nullptr) {
        return;
    }
    QUARN_ASSERT(list->releaseCount < H264_DPB_STORES, kSource);
    list->release[list->releaseCount++] = static_cast<uint8_t>(store);
}

// The position must be below dpbLength, or the unsigned size wraps to a huge value. Entries behind
// it move down by one, so positions a caller holds beyond it must be corrected.
void RemoveAt(H264Dpb* dpb, uint32_t position) {
    std::memmove(&dpb->dpbList[position], &dpb->dpbList[position + 1], dpb->dpbLength - position - 1);
    --dpb->dpbLength;
}

// Inserts before the first store of the same view with a smaller POC, or at the end if there is
// none. With POCs 8, 4 in the list, a 6 stops at the 4 and gives 8, 6, 4. Equal POCs keep their
// order of arrival, and stores of another view are skipped in the comparison.
void InsertByPoc(H264Dpb* dpb, uint32_t storeIndex) {
    // The shift below writes one entry past the current end, so a free place must exist
    // beforehand.
    QUARN_ASSERT(dpb->dpbLength < H264_DPB_STORES, kSource);
    const H264FrameStore& store = dpb->stores[storeIndex];
    uint32_t position = dpb->dpbLength;
    for (uint32_t i = 0; i < dpb->dpbLength; ++i) {
        const H264FrameStore& other = dpb->stores[dpb->dpbList[i]];
        if (other.view_id == store.view_id && other.poc < store.poc) {
            position = i;
            break;
        }
    }
    std::memmove(&dpb->dpbList[position + 1], &dpb->dpbList[position], dpb->dpbLength - position);
    dpb->dpbList[position] = static_cast<uint8_t>(storeIndex);
    ++dpb->dpbLength;
    if (store.interViewMask != 0 && dpb->interViewPendingCount < H264_DPB_STORES) {
        dpb->interViewPending[dpb->interViewPendingCount++] = static_cast<uint16_t>(storeIndex);
    }
}

uint32_t WaitingCount(const H264Dpb* dpb) {
    uint32_t waiting = 0;
    for (uint32_t i = 0; i < dpb->dpbLength; ++i) {
        if (dpb->stores[dpb->dpbList[i]].outputMask == 0) {
            ++waiting;
        }
    }
    return waiting;
}

// The length covers both views together and includes references that have already been output.
bool Full(const H264Dpb* dpb) {
    return dpb->dpbLength >= dpb->MaxDpbFrames;
}

// Outputs the store at a position of the DPB list: a non-reference store leaves the list.
void OutputAt(H264Dpb* dpb, uint32_t position) {
    const uint32_t index = dpb->dpbList[position];
    H264FrameStore& store = dpb->stores[index];
    const uint8_t stillReference = store.referenceMask != 0 ? 1 : 0;
    AppendOutput(dpb, index, stillReference);
    // A store still used as a reference stays in the list with mask 3, so it is not picked again;
    // h264DpbRemoveUnused takes it out once its reference marks are gone.
    store.outputMask = 3;
    if (stillReference == 0) {
        RemoveAt(dpb, position);
    }
}

// The waiting store of the view with the smallest POC at or before position `before` (exclusive), walking
// from the end of the list; -1 when none.
int32_t SmallestWaiting(const H264Dpb* dpb, uint16_t view_id, int32_t before) {
    // The list descends in POC within a view, so the first waiting store met from the end has the
    // smallest one. Passing an earlier result as `before` continues to the next higher POC.
    for (int32_t i = before - 1; i >= 0; --i) {
        const H264FrameStore& store = dpb->stores[dpb->dpbList[i]];
        if (store.view_id == view_id && store.outputMask == 0) {
            return i;
        }
    }
    return H264_NONE;
}

// The view index of the stores of a view.
uint16_t ViewIndexOfView(const H264Dpb* dpb, uint16_t view_id) {
    for (uint32_t i = 0; i < dpb->dpbLength; ++i) {
        if (dpb->stores[dpb->dpbList[i]].view_id == view_id) {
            return dpb->stores[dpb->dpbList[i]].viewIndex;
        }
    }
    return 0;
}

// The views that have stores in the DPB list (at most two), the base view first.
uint32_t Views(const H264Dpb* dpb, uint16_t (&views)[2]) {
    uint32_t count = 0;
    for (uint32_t i = 0; i < dpb->dpbLength; ++i) {
        const uint16_t view = dpb->stores[dpb->dpbList[i]].view_id;
        const bool known = (count > 0 && views[0] == view) || (count > 1 && views[1] == view);
        if (!known && count < 2) {
            views[count++] = view;
        }
    }
    // Stores of different views are not sorted against each other, so the view met first may be
    // the second one; the lower viewIndex has to come first for the output order.
    if (count == 2 && ViewIndexOfView(dpb, views[1]) < ViewIndexOfView(dpb, views[0])) {
        const uint16_t first = views[0];
        views[0] = views[1];
        views[1] = first;
    }
    return count;
}

// Hands out the held non-reference first field of a view, provided its release was requested as
// well. Clearing both entries prevents a second output of the same store.
void ReleasePendingNonRef(H264Dpb* dpb, uint32_t view) {
    if (dpb->pendingRelease[view] != 0 && dpb->pendingNonRefFirstField[view] != H264_NONE) {
        dpb->pendingRelease[view] = 0;
        const uint32_t store = static_cast<uint32_t>(dpb->pendingNonRefFirstField[view]) / 2;
        dpb->stores[store].outputMask = 3;
        AppendOutput(dpb, store, 0);
        dpb->pendingNonRefFirstField[view] = H264_NONE;
    }
}

} // namespace

// The delay is the number of waiting stores at which bumping starts. With 4 DPB frames, a reorder
// figure of 2 gives 3, while 3, 4, 7 or a missing figure all give 4.
uint8_t h264DpbOutputDelay(const H264Sps* sps, uint32_t maxDpbFrames) {
    // max_num_reorder_frames + 1 must fit the 8-bit delay: it is bounded by the DPB's size first.
    if (sps == nullptr || sps->max_num_reorder_frames == H264_REORDER_NOT_GIVEN) {
        return static_cast<uint8_t>(maxDpbFrames);
    }
    const uint32_t reorder = std::min<uint32_t>(sps->max_num_reorder_frames, maxDpbFrames);
    return static_cast<uint8_t>(reorder != maxDpbFrames ? reorder + 1 : maxDpbFrames);
}

void ox_h264DpbInit(H264Dpb* dpb, const H264Sps* sps, uint32_t maxDpbFrames) {
    // The caller's arrays are saved across the wipe below. The output list is not, so outputs go
    // unrecorded until h264DpbSetOutputList attaches one.
    H264FrameStore* stores = dpb->stores;
    H264DisplayRecord* display = dpb->displayRecords;
    H264StoreBufferRecord* buffers = dpb->bufferRecords;
    *dpb = H264Dpb{};
    dpb->stores = stores;
    dpb->isSecondFieldOfPair = ox_h264IsSecondFieldOfPair;
    dpb->displayRecords = display;
    dpb->bufferRecords = buffers;
    if (display != nullptr) {
        std::memset(display, 0, sizeof(H264DisplayRecord) * H264_DPB_STORES);
    }
    if (buffers != nullptr) {
        std::memset(buffers, 0, sizeof(H264StoreBufferRecord) * H264_DPB_STORES);
    }
    dpb->storeCount = H264_DPB_STORES;
    dpb->MaxDpbFrames = maxDpbFrames;
    dpb->outputDelay = h264DpbOutputDelay(sps, maxDpbFrames);
    if (sps != nullptr) {
        dpb->max_num_ref_frames = sps->max_num_ref_frames;
        dpb->MaxFrameNum = sps->MaxFrameNum;
        dpb->gaps_in_frame_num_value_allowed_flag = sps->gaps_in_frame_num_value_allowed_flag;
    }
    // Must come last: it walks storeCount entries, and it sets the "none" entries to -1, which the
    // wipe left at 0, a valid index.
    h264DpbInit(dpb);
}

// Keeps the sizes, the output delay and the attached output list, so the DPB can be used again at
// once with the same parameters.
void h264DpbInit(H264Dpb* dpb) {
    for (uint32_t i = 0; i < dpb->storeCount; ++i) {
        MakeFree(dpb->stores[i]);
    }
    dpb->dpbLength = 0;
    dpb->candidateCount = 0;
    dpb->interViewCandidateCount = 0;
    dpb->interViewPendingCount = 0;
    dpb->listLength[0] = dpb->listLength[1] = 0;
    dpb->list[0][0] = dpb->list[1][0] = H264_NONE;
    dpb->storedSinceReset = 0;
    dpb->secondFieldPaired = 0;
    for (uint32_t view = 0; view < 2; ++view) {
        dpb->pendingRelease[view] = 0;
        dpb->pendingFirstField[view] = H264_NONE;
        dpb->pendingNonRefFirstField[view] = H264_NONE;
        dpb->PrevRefFrameNum[view] = 0;
    }
    dpb->baseViewWaiting = H264_NONE;
}

// The two masks prove that exactly the opposite field was decoded and stored. For a bottom field
// (2), present must be 1, and outputMask must be 2, which is what storing a top field leaves (3 ^
// 1). An IDR picture is never accepted as a second field.
bool ox_h264IsSecondFieldOfPair(const H264FrameStore* store, const H264DpbPicture* picture) {
    const uint8_t field = picture->slice.structure;
    return store->view_id == picture->slice.view_id &&
           store->frame_num == static_cast<int32_t>(picture->slice.frame_num) && store->present == (3 ^ field) &&
           store->outputMask == field && picture->slice.IdrPicFlag == 0;
}

// Returns the picture index, store x 2 plus 1 for a bottom field: the bottom field in store 5 is
// 11. A second field joins the store of its first field; any other picture takes the first free
// store.
uint32_t h264DpbAllocFrmInfo(H264Dpb* dpb, const H264DpbPicture* picture) {
    const uint32_t view = ViewIndexOf(picture);
    const uint8_t structure = picture->slice.structure;
    const bool bottom = structure == H264_BOTTOM_FIELD;
    const bool reference = picture->slice.nal_ref_idc != 0;
    const bool idr = picture->slice.IdrPicFlag != 0;
    dpb->secondFieldPaired = 0;
    const int16_t pending = dpb->pendingFirstField[view];
    if (pending != H264_NONE && IsField(picture)) {
        const uint32_t index = static_cast<uint32_t>(pending) / 2;
        H264FrameStore& first = Store(dpb, index);
        const H264SecondFieldTest secondField =
            dpb->isSecondFieldOfPair != nullptr ? dpb->isSecondFieldOfPair : ox_h264IsSecondFieldOfPair;
        // Both fields must also agree on being a reference or not; otherwise the new field gets a
        // store of its own and the pending one is abandoned below.
        if (secondField(&first, picture) && (first.referenceMask != 0) == reference) {
            first.present |= structure;
            if (!idr) {
                (bottom ? first.bottomPoc : first.topPoc) = bottom ? picture->bottomPoc : picture->topPoc;
            }
            dpb->secondFieldPaired = 1;
            dpb->currentPicture = index * 2 + (bottom ? 1 : 0);
            return dpb->currentPicture;
        }
    }
    uint32_t index = dpb->storeCount;
    // Both conditions are needed: a store that was output and left dpbList has mask 3 too, but its
    // present bits stay set until it is freed.
    for (uint32_t i = 0; i < dpb->storeCount; ++i) {
        if (dpb->stores[i].present == 0 && dpb->stores[i].outputMask == 3) {
            index = i;
            break;
        }
    }
    if (index == dpb->storeCount) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): No vacant frameInfo buffer.\n", __func__, __LINE__);
        QUARN_ASSERT(false, kSource);
    }
    H264FrameStore& store = dpb->stores[index];
    MakeFree(store);
    store.present = structure;
    // For an IDR picture the order counts stay at the zeros that MakeFree has just written.
    if (!idr) {
        store.poc = picture->poc;
        store.topPoc = picture->topPoc;
        store.bottomPoc = picture->bottomPoc;
    }
    store.structure = structure;
    store.frame_num = static_cast<int32_t>(picture->slice.frame_num);
    store.MbaffFrameFlag = picture->slice.MbaffFrameFlag;
    store.view_id = picture->slice.view_id;
    store.viewIndex = static_cast<uint16_t>(view);
    // The pending first field did not find its pair. It was never put into dpbList, so bumping
    // cannot reach it; the new store's abandonedField carries its number instead.
    if (pending != H264_NONE) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "Non-paired field is found.\n");
        const uint32_t abandoned = static_cast<uint32_t>(pending) / 2;
        H264FrameStore& first = dpb->stores[abandoned];
        store.abandonedField = static_cast<int32_t>(abandoned);
        // h264DpbStorePicture updates this value only for frames and second fields, so an
        // abandoned first field has to do it here.
        dpb->PrevRefFrameNum[view] = static_cast<uint16_t>(first.frame_num);
        if (first.outputMask != 3) {
            first.outputMask = 0; // output as it is
        }
        dpb->pendingFirstField[view] = H264_NONE;
    }
    ReleasePendingNonRef(dpb, view);
    // Links the two views of an access unit: the base view's store is remembered, and the next
    // store of the second view sets the partner fields in both directions and clears the memory.
    if (picture->slice.sps != nullptr && picture->slice.sps->NumViews > 1) {
        if (view == 0 && dpb->baseViewWaiting == H264_NONE) {
            dpb->baseViewWaiting = static_cast<int32_t>(index);
        } else if (view == 1 && dpb->baseViewWaiting != H264_NONE) {
            store.partner = dpb->baseViewWaiting;
            dpb->stores[dpb->baseViewWaiting].partner = static_cast<int32_t>(index);
            dpb->baseViewWaiting = H264_NONE;
        }
    }
    dpb->currentPicture = index * 2 + (bottom ? 1 : 0);
    return dpb->currentPicture;
}

// Takes the store and brings its hardware record up to date. The record array is indexed by store,
// so both fields of a pair share one record.
uint32_t h264DpbAllocFrmInfoForPic(H264Dpb* dpb, const H264DpbPicture* picture) {
    const uint32_t pictureIndex = h264DpbAllocFrmInfo(dpb, picture);
    if (dpb->displayRecords != nullptr) {
        H264DisplayRecord& record = dpb->displayRecords[pictureIndex / 2];
        // Cleared for the first field or frame only, so that a second field keeps what was
        // recorded for the first, including which field came first.
        if (dpb->secondFieldPaired == 0) {
            record = H264DisplayRecord{};
            record.fieldOrder = picture->slice.structure == H264_FRAME ? 0 : picture->slice.structure;
        }
        record.pictureIndex = pictureIndex;
        record.view_id = picture->slice.view_id;
        record.structure = dpb->stores[pictureIndex / 2].present;
    }
    // Counts pictures, not frames: a field pair adds 2.
    ++dpb->storedSinceReset;
    return pictureIndex;
}

// Attach a list before the calls whose decisions it should collect; it is emptied here, so earlier
// entries must have been consumed.
void h264DpbSetOutputList(H264Dpb* dpb, H264OutputList* list, bool keepOutputRequests) {
    dpb->outputList = list;
    if (list != nullptr) {
        list->outputCount = 0;
        list->releaseCount = 0;
    }
    // h264DpbReleaseFrm asserts that no output request is set, so requests left on stores waiting
    // for inter-view use are dropped unless the caller keeps them.
    if (!keepOutputRequests) {
        for (uint32_t i = 0; i < dpb->interViewPendingCount; ++i) {
            dpb->stores[dpb->interViewPending[i]].outputRequested = 0;
        }
    }
}

// Works on the store chosen by the last h264DpbAllocFrmInfo call. A frame or a completed pair
// enters dpbList; a first field only becomes pending.
void h264DpbStorePicture(H264Dpb* dpb, const H264DpbPicture* picture) {
    const uint32_t view = ViewIndexOf(picture);
    const uint32_t index = dpb->currentPicture / 2;
    H264FrameStore& store = Store(dpb, index);
    const uint8_t structure = picture->slice.structure;
    const bool reference = picture->slice.nal_ref_idc != 0;
    const bool interView = picture->slice.inter_view_flag != 0;
    if (structure == H264_FRAME) {
        store.outputMask = 0;
        store.referenceMask = reference ? 3 : 0;
        store.interViewMask = interView ? 3 : 0;
        dpb->PrevRefFrameNum[view] = static_cast<uint16_t>(picture->slice.frame_num);
        dpb->pendingFirstField[view] = H264_NONE;
        InsertByPoc(dpb, index);
        return;
    }
    if (dpb->secondFieldPaired == 0) {
        // A fresh store has mask 3, so a top field gives 3 ^ 1 = 2: the top field waits, the
        // bottom one does not. The second field then gives 2 ^ 2 = 0, and the whole frame waits.
        store.outputMask ^= structure;
        if (reference) {
            store.referenceMask |= structure;
        }
        store.interViewMask = interView ? structure : 0;
        dpb->pendingFirstField[view] = static_cast<int16_t>(dpb->currentPicture);
        return;
    }
    if (store.outputMask == 3) {
        store.outputMask = 0;
    }
    store.outputMask ^= structure;
    // The frame's POC is the smaller of its fields' counts, for example 8 for 8 and 9. It must be
    // set before InsertByPoc, which sorts by it.
    store.poc = std::min(store.topPoc, store.bottomPoc);
    if (reference) {
        store.referenceMask |= structure;
    }
    if (interView) {
        store.interViewMask |= structure;
    }
    dpb->PrevRefFrameNum[view] = static_cast<uint16_t>(picture->slice.frame_num);
    dpb->pendingFirstField[view] = H264_NONE;
    InsertByPoc(dpb, index);
}

// Drops the view's stores that are neither referenced nor waiting. The index does not advance
// after a removal, because the next entry has moved into its place.
void h264DpbRemoveUnused(H264Dpb* dpb, uint16_t view_id) {
    for (uint32_t i = 0; i < dpb->dpbLength;) {
        const uint32_t index = dpb->dpbList[i];
        H264FrameStore& store = dpb->stores[index];
        if (store.view_id == view_id && store.referenceMask == 0 && store.outputMask == 3) {
            RemoveAt(dpb, i);
            // A frame inserted for a frame_num gap is freed on the spot. A real one goes to the
            // release list and keeps its contents until it is freed later.
            if (store.nonExisting != 0) {
                MakeFree(store);
            } else {
                AppendRelease(dpb, index);
            }
            continue;
        }
        ++i;
    }
}

// Starts when the DPB is full or the number of waiting stores equals outputDelay. Unused stores
// are removed first, since that alone may end the need for output.
void h264DpbBumpOutput(H264Dpb* dpb, const H264DpbPicture* picture) {
    if (!Full(dpb) && WaitingCount(dpb) != dpb->outputDelay) {
        return;
    }
    h264DpbRemoveUnused(dpb, picture->slice.view_id);
    if (!Full(dpb) && WaitingCount(dpb) != dpb->outputDelay) {
        return;
    }
    // Per view, the position of the waiting store with the smallest POC; as many rounds as stores wait.
    uint16_t views[2] = {};
    const uint32_t viewCount = Views(dpb, views);
    int32_t candidate[2] = {H264_NONE, H264_NONE};
    for (uint32_t v = 0; v < viewCount; ++v) {
        candidate[v] = SmallestWaiting(dpb, views[v], static_cast<int32_t>(dpb->dpbLength));
    }
    const uint32_t rounds = WaitingCount(dpb);
    for (uint32_t round = 0; round < rounds; ++round) {
        bool any = false;
        int32_t smallest = 0;
        for (uint32_t v = 0; v < viewCount; ++v) {
            if (candidate[v] != H264_NONE) {
                const int32_t poc = dpb->stores[dpb->dpbList[candidate[v]]].poc;
                smallest = any ? std::min(smallest, poc) : poc;
                any = true;
            }
        }
        // A waiting store that follows the current picture in output order must not go out ahead
        // of it, even if the DPB stays full.
        if (!any || smallest > picture->poc) {
            return;
        }
        // One picture per view, the base view first; an output that leaves the list moves the positions
        // behind it.
        for (uint32_t v = 0; v < viewCount; ++v) {
            if (candidate[v] == H264_NONE || dpb->stores[dpb->dpbList[candidate[v]]].poc != smallest) {
                continue;
            }
            const int32_t position = candidate[v];
            const uint32_t before = dpb->dpbLength;
            OutputAt(dpb, static_cast<uint32_t>(position));
            const bool removed = dpb->dpbLength != before;
            if (removed) {
                // A removal shifts the entries behind it, so the other view's remembered position
                // has to follow or it would name the wrong store.
                for (uint32_t w = 0; w < viewCount; ++w) {
                    if (w != v && candidate[w] > position) {
                        --candidate[w];
                    }
                }
            }
            // Entries ahead of the removed position did not move, so the search for the view's
            // next higher POC can go on from there.
            candidate[v] = SmallestWaiting(dpb, views[v], position);
        }
        // An output still used as a reference frees no place. With POCs 8, 6, 4 in a full DPB and
        // 4 a reference, 4 goes out but stays listed, so another round tries 6. If the DPB was not
        // full to begin with, one round is enough.
        if (!Full(dpb)) {
            return;
        }
    }
}

// Pending fields come first, then the reference marks, then the stores already output, and last
// the waiting ones in ascending POC within each view.
void h264DpbFlush(H264Dpb* dpb, const H264DpbPicture* picture) {
    const uint32_t first = picture != nullptr ? ViewIndexOf(picture) : 0;
    const uint32_t last = picture != nullptr ? first : 1;
    for (uint32_t view = first; view <= last; ++view) {
        const int16_t pending = dpb->pendingFirstField[view];
        if (pending != H264_NONE) {
            const uint32_t index = static_cast<uint32_t>(pending) / 2;
            H264FrameStore& field = dpb->stores[index];
            // As in h264DpbAllocFrmInfo, the unpaired field is passed on through the current
            // picture's store, unless it is the current picture itself.
            if (dpb->currentPicture / 2 != index) {
                dpb->stores[dpb->currentPicture / 2].abandonedField = static_cast<int32_t>(index);
            }
            if (field.outputMask != 3) {
                field.outputMask = 0;
            }
            dpb->pendingFirstField[view] = H264_NONE;
        }
    }
    // The marks must go before the outputs: without them OutputAt removes each store from the list
    // at once, and stores output earlier become removable.
    for (uint32_t i = 0; i < dpb->dpbLength; ++i) {
        H264FrameStore& store = dpb->stores[dpb->dpbList[i]];
        if (picture == nullptr || store.view_id == picture->slice.view_id) {
            store.referenceMask = 0;
            store.longTermMask = 0;
        }
    }
    uint16_t views[2] = {};
    const uint32_t viewCount = Views(dpb, views);
    for (uint32_t v = 0; v < viewCount; ++v) {
        if (picture == nullptr || views[v] == picture->slice.view_id) {
            h264DpbRemoveUnused(dpb, views[v]);
        }
    }
    for (uint32_t view = first; view <= last; ++view) {
        ReleasePendingNonRef(dpb, view);
    }
    // Every waiting store, ascending POC, one per view per round.
    for (;;) {
        // The views are collected anew in each round, since outputs shorten the list and a view
        // may vanish from it. Each output sets mask 3, so the loop ends when no store of the
        // chosen views waits.
        bool any = false;
        uint16_t flushViews[2] = {};
        const uint32_t count = Views(dpb, flushViews);
        for (uint32_t v = 0; v < count; ++v) {
            if (picture != nullptr && flushViews[v] != picture->slice.view_id) {
                continue;
            }
            const int32_t position = SmallestWaiting(dpb, flushViews[v], static_cast<int32_t>(dpb->dpbLength));
            if (position != H264_NONE) {
                OutputAt(dpb, static_cast<uint32_t>(position));
                any = true;
            }
        }
        if (!any) {
            break;
        }
    }
}

void h264DpbGetPicInfo(const H264Dpb* dpb, uint32_t pictureIndex, H264PicInfo* info) {
    const H264FrameStore& store = dpb->stores[pictureIndex / 2];
    // With both fields present the answer is a frame, whichever field the index names; otherwise
    // the low bit tells bottom (2) from top (1).
    info->structure = store.present == 3 ? 3u : ((pictureIndex & 1) != 0 ? 2u : 1u);
    info->poc = store.poc;
    info->fieldPoc = (pictureIndex & 1) != 0 ? store.bottomPoc : store.topPoc;
    info->longTermMask = store.longTermMask;
    info->MbaffFrameFlag = store.MbaffFrameFlag;
    info->view_id = store.view_id;
}

// A store takes a picture buffer once; h264DpbReleaseFrm must clear the assignment before another
// can be set.
void h264DpbSetFrmYuvBuf(H264FrameStore* store, VbufHandle* handle, uint32_t address) {
    QUARN_ASSERT(store->yuvAssigned == 0, kSource);
    store->yuvAssigned = 1;
    store->yuvHandle = handle;
    store->yuvAddress = address;
}

// Sets the flag alone and leaves the handle and address as they are.
void h264DpbMarkFrmYuvBuf(H264FrameStore* store) {
    store->yuvAssigned = 1;
}

// The store takes over the handle: h264DpbReleaseFrm gives it back. A handle already present is
// replaced without being released.
void h264DpbSetFrmColocBuf(H264FrameStore* store, VbufHandle* handle) {
    store->colocHandle = handle;
}

// Goes by the flag, because h264DpbReleaseFrm leaves the old handle and address in place.
bool h264DpbHasFrmYuvBuf(const H264FrameStore* store) {
    return store->yuvAssigned != 0;
}

bool h264DpbHasFrmColocBuf(const H264FrameStore* store) {
    return store->colocHandle != nullptr;
}

// 0 means that the store has no co-located buffer.
uint32_t h264DpbGetColocAddr(const H264FrameStore* store) {
    return store->colocHandle != nullptr ? store->colocHandle->data : 0;
}

// Allowed only when no field waits for output, serves as a reference or has an output request. The
// co-located buffer is released here, the picture buffer is merely unassigned, and the store stays
// taken until h264DpbFreeStore.
void h264DpbReleaseFrm(H264FrameStore* store) {
    QUARN_ASSERT(store->outputMask == 3 && store->referenceMask == 0 && store->outputRequested == 0, kSource);
    store->yuvAssigned = 0;
    if (store->colocHandle != nullptr) {
        (void)VBUF_Release(store->colocHandle);
        store->colocHandle = nullptr;
    }
}

// Overwrites the whole record, handles included, without releasing them, so h264DpbReleaseFrm has
// to come first for a store that owns a co-located buffer.
void h264DpbFreeStore(H264FrameStore* store) {
    *store = H264FrameStore{};
    // Zero would be wrong for these fields: mask 0 means a waiting frame, and 0 is a valid
    // frame_num, view and store number.
    store->outputMask = 3;
    store->frame_num = -1;
    store->view_id = 0xFFFF;
    store->partner = H264_NONE;
    store->abandonedField = H264_NONE;
}

uint32_t h264DpbGetMaxDpbFrames(const H264Dpb* dpb) {
    return dpb->MaxDpbFrames;
}
