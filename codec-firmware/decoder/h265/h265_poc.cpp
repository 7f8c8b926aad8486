// Picture order count (clause 8.3.1 of ITU-T H.265), the first-slice test, the record of the picture in
// progress and the skipping of leading pictures and of pictures before the first IRAP picture.
#include "h265_decoder.h"

// Derives each picture's order count from its slice header and decides from it whether the picture
// is decoded or skipped. h265DecDecideSkip first runs the active SPS's pocFunction, then compares
// PicOrderCntVal with the random-access state in irap. The values of the previous slice live in
// prevPic: h265DecIsNewPicture compares against them, so it has to run before
// h265DecSavePrevSliceInfo overwrites them. h265DecInitParseState and h265DecEndOfSequence restore
// the "no IRAP yet" state, after which pictures are skipped until an IDR, BLA or CRA picture
// arrives.
void h265DecCalcPoc(H265Decoder* decoder) {
    const H265SliceHeader& s = decoder->slice;
    H265PocState& poc = decoder->poc;
    const H265Sps* sps = decoder->params.activeSps;
    const int32_t maxLsb = 1 << sps->log2_max_pic_order_cnt_lsb;
    const int32_t lsb = static_cast<int32_t>(s.slice_pic_order_cnt_lsb);
    int32_t prevMsb = poc.prevPicOrderCntMsb;
    int32_t prevLsb = poc.prevPicOrderCntLsb;
    if (s.idr != 0) {
        prevMsb = prevLsb = 0;
    }
    int32_t msb = prevMsb;
    // A jump of half the LSB range or more means the LSBs wrapped. With maxLsb 16, prevMsb 0 and
    // prevLsb 14, an lsb of 2 gives msb 16 and POC 18; with prevMsb 16 and prevLsb 2, an lsb of 14
    // gives msb 0 and POC 14.
    if (lsb < prevLsb && prevLsb - lsb >= maxLsb / 2) {
        msb = prevMsb + maxLsb;
    } else if (lsb > prevLsb && lsb - prevLsb > maxLsb / 2) {
        msb = prevMsb - maxLsb;
    }
    // A BLA picture, or a CRA that opens the sequence, has no earlier picture to count from, so
    // its POC is the LSBs alone.
    if (s.bla != 0 || (s.nal_unit_type == H265_NAL_CRA && poc.newSequence != 0)) {
        msb = 0;
    }
    poc.PicOrderCntVal = msb + lsb;
    const uint32_t type = s.nal_unit_type;
    const bool subLayerNonReference = type < 16 && (type % 2) == 0;
    // Only these pictures become the base for the next count. The excluded kinds may be dropped
    // from a stream, and a base that one decoder saw and another did not would make their counts
    // differ.
    if (s.TemporalId == 0 && !subLayerNonReference && type != H265_NAL_RADL_R && type != H265_NAL_RASL_R) {
        poc.prevPicOrderCntMsb = msb;
        poc.prevPicOrderCntLsb = lsb;
    }
    poc.newSequence = 0;
}

bool h265DecIsNewPicture(const H265Decoder* decoder) {
    const H265SliceHeader& s = decoder->slice;
    const H265PrevPicInfo& p = decoder->prevPic;
    // The flag alone marks a new picture; the other comparisons still detect one when its first
    // slice segment was lost.
    return s.first_slice_segment_in_pic_flag != 0 ||
           s.short_term_ref_pic_set_idx != p.short_term_ref_pic_set_idx || s.irap != p.irap ||
           s.idr != p.idr || s.TemporalId != p.TemporalId ||
           s.slice_pic_parameter_set_id != p.slice_pic_parameter_set_id ||
           s.pic_output_flag != p.pic_output_flag || s.slice_pic_order_cnt_lsb != p.slice_pic_order_cnt_lsb ||
           s.slice_temporal_mvp_enabled_flag != p.slice_temporal_mvp_enabled_flag;
}

void h265DecSavePrevSliceInfo(H265Decoder* decoder, bool newPicture) {
    const H265SliceHeader& s = decoder->slice;
    H265PrevPicInfo& p = decoder->prevPic;
    const H265Sps* sps = decoder->params.activeSps;
    const H265Pps* pps = decoder->params.activePps;
    // Chosen once per picture, so later slices keep the value. The CRA case reads firstIrapPoc,
    // which h265DecDecideSkip sets, so the result depends on which of the two runs first.
    if (newPicture) {
        if (s.idr != 0 || s.bla != 0) {
            p.NoOutputOfPriorPicsFlag = s.no_output_of_prior_pics_flag;
        } else if (s.nal_unit_type == H265_NAL_CRA) {
            p.NoOutputOfPriorPicsFlag = decoder->irap.firstIrapPoc == H265_NO_IRAP_YET ? 1 : 0;
        } else {
            p.NoOutputOfPriorPicsFlag = 0;
        }
    }
    p.PicWidthInCtbsY = sps->PicWidthInCtbsY;
    p.PicHeightInCtbsY = sps->PicHeightInCtbsY;
    p.CtbSizeY = sps->CtbSizeY;
    p.tiles_enabled_flag = pps->tiles_enabled_flag;
    p.irap = s.irap;
    p.bla = s.bla;
    p.idr = s.idr;
    p.TemporalId = s.TemporalId;
    p.slice_pic_parameter_set_id = s.slice_pic_parameter_set_id;
    p.slice_type = s.slice_type;
    p.pic_output_flag = s.pic_output_flag;
    p.slice_pic_order_cnt_lsb = s.slice_pic_order_cnt_lsb;
    p.short_term_ref_pic_set_idx = s.short_term_ref_pic_set_idx;
    p.slice_temporal_mvp_enabled_flag = s.slice_temporal_mvp_enabled_flag;
    p.num_ref_idx_l0_active = s.num_ref_idx_l0_active;
    p.num_ref_idx_l1_active = s.num_ref_idx_l1_active;
    // This is a pointer into decoder->slice, not a copy: it shows whatever header is parsed next,
    // not the slice saved here.
    p.modificationFlags = &decoder->slice.ref_pic_list_modification_flag_l0;
    p.listEntries[0] = decoder->slice.list_entry_l0;
    p.listEntries[1] = decoder->slice.list_entry_l1;
    p.PocLsbLt = decoder->slice.PocLsbLt;
    p.PicOrderCntVal = decoder->poc.PicOrderCntVal;
    p.maxReorder = sps->num_reorder_pics[H265_SUB_LAYER_MAXIMUM];
    p.maxLatencyIncreasePlus1 = sps->max_latency_increase_plus1[H265_SUB_LAYER_MAXIMUM];
    p.sps = sps;
}

void h265DecResetSliceState(H265Decoder* decoder) {
    H265SliceHeader& s = decoder->slice;
    s.slice_type = H265_SLICE_I;
    s.irap = s.idr = s.bla = s.rasl = 0;
    s.nal_unit_type = 0;
    s.TemporalId = 0;
    s.no_output_of_prior_pics_flag = 0;
    s.slice_pic_parameter_set_id = 0;
    s.num_ref_idx_l0_active = s.num_ref_idx_l1_active = 0;
    s.pic_output_flag = decoder->prevPic.pic_output_flag;
    s.slice_pic_order_cnt_lsb = decoder->prevPic.slice_pic_order_cnt_lsb;
    s.short_term_ref_pic_set_idx = decoder->prevPic.short_term_ref_pic_set_idx;
    s.slice_temporal_mvp_enabled_flag = decoder->prevPic.slice_temporal_mvp_enabled_flag;
    h265DecSavePrevSliceInfo(decoder, true);
}

bool h265DecDecideSkip(H265Decoder* decoder) {
    const H265SliceHeader& s = decoder->slice;
    H265IrapState& irap = decoder->irap;
    const H265Sps* sps = decoder->params.activeSps;
    sps->pocFunction(decoder);
    const int32_t poc = decoder->poc.PicOrderCntVal;
    bool skip = false;
    if (s.irap != 0) {
        irap.associatedIrapPoc = poc;
        irap.associatedIrapIsBla = s.bla;
    } else if (s.rasl != 0 && irap.associatedIrapIsBla != 0 && poc < irap.associatedIrapPoc) {
        skip = true;
    }
    const bool cra = s.nal_unit_type == H265_NAL_CRA;
    // Nothing can be decoded before the first IRAP picture. If that is a CRA with POC 8,
    // firstIrapPoc becomes 8: a RASL picture with POC 6 is skipped, one with POC 10 is not. A
    // later CRA leaves the value alone, while an IDR or BLA replaces it.
    if (irap.firstIrapPoc == H265_NO_IRAP_YET) {
        if (s.idr != 0) {
            irap.firstIrapPoc = H265_AFTER_IDR;
        } else if (cra || s.bla != 0) {
            irap.firstIrapPoc = poc;
        } else {
            skip = true;
        }
    } else if (s.idr != 0) {
        irap.firstIrapPoc = H265_AFTER_IDR;
    } else if (s.bla != 0) {
        irap.firstIrapPoc = poc;
    } else if (s.rasl != 0 && poc < irap.firstIrapPoc) {
        skip = true;
    }
    return skip;
}

void h265DecInitParseState(H265Decoder* decoder) {
    decoder->poc = H265PocState{};
    // Makes h265DecCalcPoc drop the MSBs if the stream opens with a CRA picture.
    decoder->poc.newSequence = 1;
    decoder->irap = H265IrapState{};
    decoder->irap.firstIrapPoc = H265_NO_IRAP_YET;
    decoder->sliceCount = 0;
    decoder->prevSliceAddress = 0;
}

void h265DecEndOfSequence(H265Decoder* decoder) {
    decoder->inputFlags |= H265_INPUT_END_OF_SEQUENCE;
    decoder->irap.firstIrapPoc = H265_NO_IRAP_YET;
}
