// The H.264 decoder's new-picture set-up and the per-slice preparation of the reference lists.
#include <cstring>

#include "h264_decoder.h"

namespace {

// Sets up each new picture, prepares its slices and gives frame stores back. ox_h264DecSetupNewPic
// moves the order-count state on, fills decoder->picture and clears the per-picture totals.
// h264DecPreparePicture then works slice by slice, building the reference lists and adding to
// those totals, including the stores marked by the helper here. h264DecMarkPic carries out an
// output list, telling the sink about stores and freeing them. A list entry halved gives its
// store, so 6 and 7 both mark store 3, and negative entries are skipped.
void AddReferencedStores(H264Decoder* decoder, const H264Dpb* dpb) {
    for (uint32_t list = 0; list < 2; ++list) {
        for (uint32_t i = 0; i < dpb->listLength[list]; ++i) {
            const int32_t index = dpb->list[list][i];
            if (index >= 0 && static_cast<uint32_t>(index) / 2 < H264_DPB_STORES) {
                decoder->referencedStores[index / 2] = 1;
            }
        }
    }
}

} // namespace

uint32_t ox_h264DecSetupNewPic(H264Decoder* decoder) {
    H264PocState& poc = decoder->poc;
    const H264SliceHeader& s = decoder->slice;
    poc.frame_num = s.frame_num;
    // The last picture's values are saved before the new slice header overwrites them; in the
    // other order both copies would be equal.
    poc.prevMmco5 = poc.mmco5;
    poc.prevBottomField = poc.bottomField;
    poc.bottomField = s.bottom_field_flag;
    poc.mmco5 = s.mmco5;
    const H264Sps* sps = decoder->params.activeSps;
    // The second view of an MVC access unit keeps the order counts of its base view.
    if (sps != nullptr && sps->profile_idc < 118 && sps->pocFunction != nullptr) {
        sps->pocFunction(decoder);
    }
    // Must follow the order-count function and precede the copies below, which read poc.unrebased.
    h264DecRebaseMmco5(decoder);
    H264DpbPicture& picture = decoder->picture;
    picture.slice = decoder->prevSlice;
    picture.poc = poc.unrebased[0];
    picture.topPoc = poc.unrebased[1];
    picture.bottomPoc = poc.unrebased[2];
    picture.mmco5 = poc.mmco5;
    std::memset(decoder->referencedStores, 0, sizeof decoder->referencedStores);
    decoder->qpSum = 0;
    decoder->dpb->referenceLoss = 0;
    return h264DpbAllocFrmInfoForPic(decoder->dpb, &picture);
}

void h264DecPreparePicture(H264Decoder* decoder, H264DisplayRecord* record) {
    H264Dpb* dpb = decoder->dpb;
    const H264SliceHeader& s = decoder->slice;
    H264DpbPicture& picture = decoder->picture;
    // Set-up filled picture.slice from prevSlice, so the type and active counts are replaced by
    // this slice's own.
    picture.slice.slice_type = s.slice_type;
    picture.slice.num_ref_idx_l0_active = s.num_ref_idx_l0_active;
    picture.slice.num_ref_idx_l1_active = s.num_ref_idx_l1_active;
    // Reference numbering is done once per picture. A modificationPending raised by one slice
    // stays up for the picture's later slices, because only the first slice clears it.
    if (decoder->sliceCount == 0) {
        h264DpbSetRefPicNums(dpb, &picture);
        dpb->modificationPending = 0;
    }
    const H264RefListInputs inputs = {&picture,
                                      s.slice_type,
                                      {s.num_ref_idx_l0_active, s.num_ref_idx_l1_active},
                                      s.modification,
                                      decoder->params.activeSps};
    if (decoder->prevSlice.listsChanged != 0) {
        h264DpbInitRefLists(dpb, &inputs);
    }
    h264DpbModifyRefLists(dpb, &inputs);
    AddReferencedStores(decoder, dpb);
    if (decoder->reader.errorCode == 42) {
        dpb->modificationPending = 1;
        decoder->sliceBitOffset = 0;
    }
    if (record != nullptr) {
        record->referenceLoss |= dpb->referenceLoss;
    }
    ++decoder->sliceCount;
    // A negative QP wraps in the unsigned sum but still adds up: -2 followed by 30 leaves 28.
    decoder->qpSum += static_cast<uint32_t>(s.SliceQPY);
}

void h264DecMarkPic(H264Decoder* decoder, const H264OutputList* list, int32_t pictureStore) {
    H264Dpb* dpb = decoder->dpb;
    const H264OutputSink& sink = decoder->sink;
    // A negative or too large pictureStore skips only this step; both lists below are still
    // carried out.
    if (pictureStore >= 0 && static_cast<uint32_t>(pictureStore) < dpb->storeCount) {
        H264FrameStore& current = dpb->stores[pictureStore];
        const int32_t abandoned = current.abandonedField;
        if (abandoned != H264_NONE) {
            // An unpaired first field leaves alone; its store is in no list, so it is freed here.
            current.abandonedField = H264_NONE;
            if (sink.returnPicture != nullptr) {
                sink.returnPicture(sink.context, static_cast<uint32_t>(abandoned), false);
            }
            H264FrameStore& field = dpb->stores[abandoned];
            field.outputMask = 3;
            field.referenceMask = 0;
            field.longTermMask = 0;
            h264DpbReleaseFrm(&field);
            field.present = 0;
        }
    }
    for (uint32_t i = 0; i < list->outputCount; ++i) {
        const uint32_t index = list->output[i];
        H264FrameStore& store = dpb->stores[index];
        const bool stillReference = list->stillReference[i] != 0;
        if (sink.returnPicture != nullptr) {
            sink.returnPicture(sink.context, index, stillReference);
        }
        // A picture still needed for reference goes to the sink now but keeps its store until a
        // release list names it.
        if (stillReference) {
            store.releaseEventPending = 1;
            continue;
        }
        h264DpbReleaseFrm(&store);
        store.present = 0;
    }
    // Runs after the output loop because a store may be in both lists: its releaseEventPending is
    // set there and cleared here, and the reverse order would leave it set on a freed store.
    for (uint32_t i = 0; i < list->releaseCount; ++i) {
        H264FrameStore& store = dpb->stores[list->release[i]];
        if (sink.releasePicture != nullptr) {
            sink.releasePicture(sink.context, list->release[i]);
        }
        store.releaseEventPending = 0;
        h264DpbReleaseFrm(&store);
        store.present = 0;
    }
}
