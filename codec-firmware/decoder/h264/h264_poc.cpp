// H.264 picture order count: clause 8.2.1.1 (type 0), 8.2.1.2 (type 1) and 8.2.1.3 (type 2).
#include "h264_poc.h"

#include "h264_decoder.h"

namespace {

// Derives the top field, bottom field and picture order counts of the current picture from its
// slice header and the active SPS, with one function per order count type. The three type
// functions hand their results to SetCounts, and the values that predict later pictures are kept
// beside them in the decoder's H264PocState, so pictures must pass through in decoding order.
// h264DecRebaseMmco5 has to run after the type function, because it saves and then rewrites the
// counts and the prediction state that function has just produced.
int32_t Min(int32_t a, int32_t b) {
    return a < b ? a : b;
}

// The frame number offset of types 1 and 2; the comparison of frame numbers is unsigned.
int32_t FrameNumOffset(const H264Decoder* decoder, const H264Sps* sps) {
    if (decoder->slice.IdrPicFlag != 0) {
        return 0;
    }
    const H264PocState& poc = decoder->poc;
    // A frame number below the previous one means the counter wrapped. With MaxFrameNum 16,
    // previous frame number 15, current 1 and offset 0, the new offset is 16.
    return poc.prevFrameNum > poc.frame_num ? H264WrapAdd(poc.prevFrameNumOffset, static_cast<int32_t>(sps->MaxFrameNum))
                                            : poc.prevFrameNumOffset;
}

// Sets the order counts of the current picture from the value of its top and its bottom field.
void SetCounts(H264Decoder* decoder, int32_t top, int32_t bottom) {
    H264PocState& poc = decoder->poc;
    const H264SliceHeader& s = decoder->slice;
    if (s.field_pic_flag == 0) {
        poc.TopFieldOrderCnt = top;
        poc.BottomFieldOrderCnt = bottom;
        poc.PicOrderCnt = Min(top, bottom);
    } else if (s.bottom_field_flag == 0) {
        // A field writes its own parity only, so the count of the first field survives while the
        // second field is decoded.
        poc.TopFieldOrderCnt = top;
        poc.PicOrderCnt = top;
    } else {
        poc.BottomFieldOrderCnt = bottom;
        poc.PicOrderCnt = bottom;
    }
}

} // namespace

void h264DecCalcPocType0(H264Decoder* decoder) {
    const H264Sps* sps = decoder->params.activeSps;
    const H264SliceHeader& s = decoder->slice;
    H264PocState& poc = decoder->poc;
    if (s.IdrPicFlag != 0) {
        poc.prevPicOrderCntMsb = 0;
        poc.prevPicOrderCntLsb = 0;
    }
    const int32_t maxLsb = 1 << sps->log2_max_pic_order_cnt_lsb;
    const int32_t lsb = s.pic_order_cnt_lsb;
    const int32_t prevLsb = poc.prevPicOrderCntLsb;
    int32_t msb = poc.prevPicOrderCntMsb;
    // The lsb is taken to have wrapped when it jumps by half its range. With maxLsb 16, previous
    // lsb 14 and msb 0, an lsb of 2 gives msb 16 and a count of 18; going back from lsb 2 to 14
    // subtracts 16 again.
    if (lsb < prevLsb && prevLsb - lsb >= maxLsb / 2) {
        msb = H264WrapAdd(msb, maxLsb);
    } else if (lsb > prevLsb && lsb - prevLsb > maxLsb / 2) {
        msb = H264WrapSub(msb, maxLsb);
    }
    const int32_t value = H264WrapAdd(msb, lsb);
    const int32_t bottom = s.field_pic_flag == 0 ? H264WrapAdd(value, s.delta_pic_order_cnt_bottom) : value;
    SetCounts(decoder, value, bottom);
    // Only reference pictures become the prediction base, so a non-reference picture leaves no
    // trace in later counts.
    if (s.nal_ref_idc != 0) {
        poc.prevPicOrderCntMsb = msb;
        poc.prevPicOrderCntLsb = lsb;
    }
}

void h264DecCalcPocType1(H264Decoder* decoder) {
    const H264Sps* sps = decoder->params.activeSps;
    const H264SliceHeader& s = decoder->slice;
    H264PocState& poc = decoder->poc;
    const int32_t offset = FrameNumOffset(decoder, sps);
    const uint32_t cycle = sps->num_ref_frames_in_pic_order_cnt_cycle;
    // An empty cycle forces zero here, which also keeps the divisions by cycle below from being
    // reached.
    uint32_t absFrameNum = cycle != 0 ? static_cast<uint32_t>(offset) + poc.frame_num : 0;
    if (s.nal_ref_idc == 0 && absFrameNum > 0) {
        --absFrameNum;
    }
    int32_t expected = 0;
    if (absFrameNum > 0) {
        int32_t deltaPerCycle = 0;
        for (uint32_t i = 0; i < cycle; ++i) {
            deltaPerCycle = H264WrapAdd(deltaPerCycle, sps->offset_for_ref_frame[i]);
        }
        // With a cycle of 2, offsets 2 and 4 and absFrameNum 4, one full cycle gives 6 and entries
        // 0 to 1 add 6 more, so expected is 12.
        const uint32_t cycleCount = (absFrameNum - 1) / cycle;
        const uint32_t inCycle = (absFrameNum - 1) % cycle;
        expected = H264WrapMul(static_cast<int32_t>(cycleCount), deltaPerCycle);
        for (uint32_t i = 0; i <= inCycle; ++i) {
            expected = H264WrapAdd(expected, sps->offset_for_ref_frame[i]);
        }
    }
    if (s.nal_ref_idc == 0) {
        expected = H264WrapAdd(expected, sps->offset_for_non_ref_pic);
    }
    const int32_t top = H264WrapAdd(expected, s.delta_pic_order_cnt[0]);
    const int32_t bottom =
        s.field_pic_flag == 0
            ? H264WrapAdd(H264WrapAdd(top, sps->offset_for_top_to_bottom_field), s.delta_pic_order_cnt[1])
            : H264WrapAdd(H264WrapAdd(expected, sps->offset_for_top_to_bottom_field), s.delta_pic_order_cnt[0]);
    SetCounts(decoder, top, bottom);
    poc.prevFrameNumOffset = offset;
    poc.prevFrameNum = poc.frame_num;
}

void h264DecCalcPocType2(H264Decoder* decoder) {
    const H264Sps* sps = decoder->params.activeSps;
    const H264SliceHeader& s = decoder->slice;
    H264PocState& poc = decoder->poc;
    const int32_t offset = FrameNumOffset(decoder, sps);
    int32_t value = 0;
    if (s.IdrPicFlag == 0) {
        // Frame number 5 with offset 16 gives 42 for a reference picture and 41 for a
        // non-reference one.
        value = H264WrapMul(2, H264WrapAdd(offset, static_cast<int32_t>(poc.frame_num)));
        if (s.nal_ref_idc == 0) {
            value = H264WrapSub(value, 1);
        }
    }
    SetCounts(decoder, value, value);
    poc.prevFrameNumOffset = offset;
    poc.prevFrameNum = poc.frame_num;
}

void h264DecCalcPocNone(H264Decoder*) {}

void h264DecRebaseMmco5(H264Decoder* decoder) {
    H264PocState& poc = decoder->poc;
    // Saved before the early return, so these values are valid for pictures without MMCO 5 too.
    poc.unrebased[0] = poc.PicOrderCnt;
    poc.unrebased[1] = poc.TopFieldOrderCnt;
    poc.unrebased[2] = poc.BottomFieldOrderCnt;
    if (poc.mmco5 == 0) {
        return;
    }
    const H264SliceHeader& s = decoder->slice;
    if (s.field_pic_flag == 0) {
        // Both fields lose the same amount, which keeps their distance: top 20 and bottom 21
        // become 0 and 1.
        poc.TopFieldOrderCnt = H264WrapSub(poc.TopFieldOrderCnt, poc.PicOrderCnt);
        poc.BottomFieldOrderCnt = H264WrapSub(poc.BottomFieldOrderCnt, poc.PicOrderCnt);
        poc.PicOrderCnt = Min(poc.TopFieldOrderCnt, poc.BottomFieldOrderCnt);
    } else if (s.bottom_field_flag == 0) {
        poc.TopFieldOrderCnt = 0;
        poc.PicOrderCnt = 0;
    } else {
        poc.BottomFieldOrderCnt = 0;
        poc.PicOrderCnt = 0;
    }
    // The next picture counts from this one as if it followed an IDR picture (clause 8.2.1).
    poc.prevPicOrderCntMsb = 0;
    // This reads the count already rebased above, so it must stay below that step. A frame with
    // top 21 and bottom 20 leaves 1 here.
    poc.prevPicOrderCntLsb = s.field_pic_flag != 0 && s.bottom_field_flag != 0 ? 0 : poc.TopFieldOrderCnt;
    poc.prevFrameNumOffset = 0;
    poc.prevFrameNum = 0;
}
