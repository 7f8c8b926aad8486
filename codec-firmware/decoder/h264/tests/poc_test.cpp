// H.264 picture order counts of the three pic_order_cnt_type functions against clause 8.2.1 figures, the
// MMCO 5 rebasing, and sums of extreme bitstream values that wrap instead of overflowing.
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "h264_decoder.h"
#include "task_log_rig.h"

namespace {

using codecsim::RunResult;
using tasklogtest::TaskLogRig;

struct PocRig {
    H264Sps sps{};
    H264Decoder decoder{};
    // The caller passes the type and its function as a matching pair; nothing here checks that
    // they belong together.
    PocRig(uint8_t type, H264PocFunction function) {
        sps.pic_order_cnt_type = type;
        // The lsb wraps at 2^4 = 16 and frame_num at 16 as well, so a few pictures are enough to
        // reach either wrap.
        sps.log2_max_pic_order_cnt_lsb = 4;
        sps.MaxFrameNum = 16;
        sps.pocFunction = function;
        // The decoder points into this same object. A copied PocRig would keep pointing at the
        // original's SPS, so the tests build it in place.
        decoder.params.activeSps = &sps;
    }
    // A frame (or field: 1 top, 2 bottom) with the given header values; returns PicOrderCnt.
    int32_t Picture(uint32_t frameNum, int32_t lsb, bool reference, bool idr = false, uint8_t field = 0) {
        // Just the fields below are written for each picture. The delta counts and the mmco5 flag
        // keep their values from one call to the next until a test changes them.
        H264SliceHeader& s = decoder.slice;
        s.frame_num = frameNum;
        s.pic_order_cnt_lsb = lsb;
        s.nal_ref_idc = reference ? 1 : 0;
        s.IdrPicFlag = idr ? 1 : 0;
        s.field_pic_flag = field != 0 ? 1 : 0;
        s.bottom_field_flag = field == 2 ? 1 : 0;
        decoder.poc.frame_num = frameNum;
        sps.pocFunction(&decoder);
        // Called for every picture and after the count is computed, since rebasing works on the
        // finished field counts.
        h264DecRebaseMmco5(&decoder);
        return decoder.poc.PicOrderCnt;
    }
};

void OnTask(const std::function<void()>& body) {
    TaskLogRig rig;
    // The lambda given to Run captures nothing, so it reaches the body through a static pointer.
    // The referenced body outlives the run, which ends before this function returns.
    static const std::function<void()>* g_body;
    g_body = &body;
    ASSERT_EQ(rig.Run([] { (*g_body)(); }), RunResult::Idle) << rig.Fatal();
}

TEST(PocType0, LsbWrapMovesTheMsbBySixteenEitherWay) {
    OnTask([] {
        PocRig r(0, h264DecCalcPocType0);
        EXPECT_EQ(r.Picture(0, 0, true, true), 0);
        EXPECT_EQ(r.Picture(1, 14, true), -2); // 14 after 0 is more than half back: Msb -16
        EXPECT_EQ(r.Picture(2, 1, true), 1);   // 1 after 14: Msb back to 0
        // The bottom count becomes 3 + 1 = 4, and the frame's count is the smaller of the two, 3.
        r.decoder.slice.delta_pic_order_cnt_bottom = 1;
        EXPECT_EQ(r.Picture(3, 3, true), 3);
        EXPECT_EQ(r.decoder.poc.BottomFieldOrderCnt, 4);
    });
}

TEST(PocType0, AfterABottomFieldWithMmco5CountingRestartsFromZero) {
    OnTask([] {
        PocRig r(0, h264DecCalcPocType0);
        r.Picture(0, 0, true, true);
        r.Picture(1, 8, true, false, 1);
        // Set before the bottom field is computed, which makes that field's own count 0 after
        // rebasing, though its lsb is 9.
        r.decoder.poc.mmco5 = 1;
        EXPECT_EQ(r.Picture(1, 9, true, false, 2), 0);
        // The flag would otherwise stay set and rebase the next picture too.
        r.decoder.poc.mmco5 = 0;
        EXPECT_EQ(r.decoder.poc.prevPicOrderCntMsb, 0);
        EXPECT_EQ(r.decoder.poc.prevPicOrderCntLsb, 0);
        EXPECT_EQ(r.Picture(0, 2, true), 2);
    });
}

TEST(PocType0, Mmco5OnTop8Bottom9KeepsTheUnrebasedValuesAndWorksWith0And1) {
    OnTask([] {
        PocRig r(0, h264DecCalcPocType0);
        r.Picture(0, 0, true, true);
        r.decoder.slice.delta_pic_order_cnt_bottom = 1;
        r.decoder.poc.mmco5 = 1;
        // The smaller count, 8, is taken off both fields: top 8 - 8 = 0 and bottom 9 - 8 = 1.
        EXPECT_EQ(r.Picture(1, 8, true), 0);
        EXPECT_EQ(r.decoder.poc.TopFieldOrderCnt, 0);
        EXPECT_EQ(r.decoder.poc.BottomFieldOrderCnt, 1);
        // The indices match the field codes of Picture, 1 for top and 2 for bottom; the counts
        // from before rebasing are kept there.
        EXPECT_EQ(r.decoder.poc.unrebased[1], 8);
        EXPECT_EQ(r.decoder.poc.unrebased[2], 9);
        EXPECT_EQ(r.decoder.poc.prevPicOrderCntLsb, 0); // Top after rebasing
    });
}

TEST(PocType1, WithoutACycleEveryExpectedCountIsZero) {
    OnTask([] {
        PocRig r(1, h264DecCalcPocType1);
        // With no cycle the frame number adds nothing, so this offset is all that a non-reference
        // picture shows: 0 - 3 = -3.
        r.sps.offset_for_non_ref_pic = -3;
        EXPECT_EQ(r.Picture(0, 0, true, true), 0);
        EXPECT_EQ(r.Picture(1, 0, true), 0);
        EXPECT_EQ(r.Picture(2, 0, false), -3);
    });
}

TEST(PocType1, CycleOffsetsAndTheTopToBottomOffset) {
    OnTask([] {
        PocRig r(1, h264DecCalcPocType1);
        r.sps.num_ref_frames_in_pic_order_cnt_cycle = 2;
        r.sps.offset_for_ref_frame[0] = 4;
        r.sps.offset_for_ref_frame[1] = 2;
        r.sps.offset_for_top_to_bottom_field = 1;
        r.sps.offset_for_non_ref_pic = -2;
        EXPECT_EQ(r.Picture(0, 0, true, true), 0);
        EXPECT_EQ(r.Picture(1, 0, true), 4);   // absFrameNum 1: offset[0]
        EXPECT_EQ(r.Picture(2, 0, true), 6);   // 2: offset[0] + offset[1]
        EXPECT_EQ(r.Picture(3, 0, false), 4);  // absFrameNum 3 - 1 = 2: 4 + 2, and -2 for a non-reference frame
        // The top count 4 plus the top-to-bottom offset 1.
        EXPECT_EQ(r.decoder.poc.BottomFieldOrderCnt, 5);
    });
}

TEST(PocType1, ExtremeOffsetsWrapInsteadOfOverflowing) {
    OnTask([] {
        PocRig r(1, h264DecCalcPocType1);
        r.sps.num_ref_frames_in_pic_order_cnt_cycle = 3;
        r.sps.offset_for_ref_frame[0] = INT32_MAX;
        r.sps.offset_for_ref_frame[1] = INT32_MAX;
        r.sps.offset_for_ref_frame[2] = INT32_MAX;
        r.sps.offset_for_non_ref_pic = INT32_MIN;
        r.sps.offset_for_top_to_bottom_field = INT32_MAX;
        r.decoder.slice.delta_pic_order_cnt[0] = INT32_MAX;
        r.decoder.slice.delta_pic_order_cnt[1] = INT32_MAX;
        r.Picture(0, 0, true, true);
        // These results are not compared; the loop drives the extreme sums through two frame_num
        // wraps, at n = 16 and n = 32, with every third picture a non-reference one.
        for (uint32_t n = 1; n < 40; ++n) {
            r.Picture(n % 16, 0, (n % 3) != 0);
        }
        // Three offsets of INT32_MAX per cycle: (3 x 0x7FFFFFFF) mod 2^32 = 0x7FFFFFFD.
        r.decoder.slice.delta_pic_order_cnt[0] = 0;
        r.decoder.slice.delta_pic_order_cnt[1] = 0;
        r.sps.offset_for_top_to_bottom_field = 0;
        // The IDR picture clears the frame number offset. The loop ended at frame_num 7, so
        // without it the 3 below would count as a further wrap and absFrameNum would not be 3.
        r.Picture(0, 0, true, true);
        EXPECT_EQ(r.Picture(3, 0, true), static_cast<int32_t>(0x7FFFFFFDu));
    });
}

TEST(PocType2, NonReferenceFrameAfterReferenceFrame3AndTheFrameNumWrap) {
    OnTask([] {
        PocRig r(2, h264DecCalcPocType2);
        EXPECT_EQ(r.Picture(0, 0, true, true), 0);
        // Type 2 counts twice the frame number, 2 x 3 = 6, whatever the gap since the last
        // picture.
        EXPECT_EQ(r.Picture(3, 0, true), 6);
        // A non-reference picture lies one below its doubled number: 2 x 4 - 1 = 7.
        EXPECT_EQ(r.Picture(4, 0, false), 7);
        EXPECT_EQ(r.Picture(15, 0, true), 30);
        // 2 x (16 + 0) = 32, so the count keeps rising across the wrap.
        EXPECT_EQ(r.Picture(0, 0, true), 32); // frame_num 15 -> 0: FrameNumOffset + 16
        EXPECT_EQ(r.decoder.poc.prevFrameNumOffset, 16);
    });
}

} // namespace
