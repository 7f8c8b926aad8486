// H.264 picture order count (clause 8.2.1 of ITU-T H.264): the state the three pic_order_cnt_type
// functions keep and the rebasing after memory_management_control_operation 5. Sums of bitstream values
// wrap in 32 bits, as the decoder's registers do.
#pragma once

#include <cstdint>

struct H264Decoder;

struct H264PocState {
    int32_t PicOrderCnt;
    int32_t TopFieldOrderCnt;
    int32_t BottomFieldOrderCnt;
    int32_t prevPicOrderCntMsb;
    int32_t prevPicOrderCntLsb;
    int32_t prevFrameNumOffset;
    uint32_t prevFrameNum;
    uint32_t frame_num;
    uint8_t mmco5;
    uint8_t prevMmco5;
    uint8_t bottomField;
    uint8_t prevBottomField;
    // The values before the MMCO 5 rebasing: what the picture's DPB store receives.
    int32_t unrebased[3]; // PicOrderCnt, TopFieldOrderCnt, BottomFieldOrderCnt
};

// The SPS record's POC functions.
void h264DecCalcPocType0(H264Decoder* decoder);
void h264DecCalcPocType1(H264Decoder* decoder);
void h264DecCalcPocType2(H264Decoder* decoder);
// Host-parsed sessions: the host gives the order counts.
void h264DecCalcPocNone(H264Decoder* decoder);
// MMCO 5 rebasing of the working values after the POC function (tempPicOrderCnt of clause 8.2.1).
void h264DecRebaseMmco5(H264Decoder* decoder);

// 32-bit wrapping arithmetic for order counts.
[[nodiscard]] inline int32_t H264WrapAdd(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
[[nodiscard]] inline int32_t H264WrapSub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
[[nodiscard]] inline int32_t H264WrapMul(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
