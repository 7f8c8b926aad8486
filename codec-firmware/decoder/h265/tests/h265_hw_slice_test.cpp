// Hardware DPB slots and slice commands of H.265 pictures: slots from the dependency list (nine references
// still programmed), the start position and flags of a slice command, reference lists as slot numbers, the
// collocated picture from list 1 for a B slice with collocated_from_l0_flag 0, and the collocated slot map.
#include <gtest/gtest.h>

#include <vector>

#include "h265_hw_slice.h"

namespace {

// A DPB whose dependency list holds frame-info records 0..n-1 with the given POCs.
H265Dpb& DpbWith(const std::vector<int32_t>& pocs) {
    static H265Dpb dpb;
    dpb = H265Dpb{};
    for (uint32_t i = 0; i < pocs.size(); ++i) {
        dpb.frames[i].inUse = 3;
        dpb.frames[i].PicOrderCntVal = pocs[i];
        dpb.dependency[i] = static_cast<uint8_t>(i);
    }
    dpb.dependencyCount = static_cast<uint8_t>(pocs.size());
    return dpb;
}

H265Sps Sps1080p() {
    H265Sps sps{};
    sps.CtbSizeY = 64;
    sps.CtbLog2SizeY = 6;
    sps.PicWidthInCtbsY = 30;
    sps.PicHeightInCtbsY = 17;
    return sps;
}

TEST(H265HwSlice, SlotsFollowTheDependencyListAndNineReferencesAreStillProgrammed) {
    H265Dpb& dpb = DpbWith({16, 12, 8, 4, 0, -4, -8, -12, -16});
    dpb.frames[4].longTerm = 1;
    dpb.dependency[2] = H265_NO_PICTURE; // a lost reference keeps its slot empty
    H265HwSlots slots;
    h265HWGenBufId(&dpb, &slots);
    EXPECT_EQ(slots.count, 9u);
    EXPECT_EQ(slots.slotOf[8], 8u);
    EXPECT_EQ(slots.poc[8], -16);
    EXPECT_EQ(slots.slotOf[2], H265_NO_SLOT);
    EXPECT_EQ(slots.frame[2], H265_NO_PICTURE);
    EXPECT_EQ(h265HWLongTermWord(slots), 1u << 4);
}

TEST(H265HwSlice, ASliceCommandCarriesItsPositionFlagsAndListsAsSlots) {
    H265Dpb& dpb = DpbWith({8, 4, 0});
    H265HwSlots slots;
    h265HWGenBufId(&dpb, &slots);
    dpb.RefPicList0[0] = 1; // POC 4 in slot 1
    dpb.RefPicList0[1] = 2;
    dpb.RefPicList1[0] = 0;
    H265SliceHeader slice{};
    slice.slice_segment_address = 31; // second CTB row, second column: 64, 64
    slice.slice_type = H265_SLICE_B;
    slice.num_ref_idx_l0_active = 2;
    slice.num_ref_idx_l1_active = 1;
    slice.SliceQpY = 30;
    slice.slice_cb_qp_offset = -2;
    slice.MaxNumMergeCand = 5;
    slice.slice_temporal_mvp_enabled_flag = 1;
    slice.weightSizes[0] = 3;
    slice.weightSizes[1] = 5;
    const H265Sps sps = Sps1080p();
    uint32_t command[H265_SLICE_COMMAND_WORDS];
    h265HWFillSlice({&slice, &sps, &dpb, &slots, 0x1234, 1}, command);
    EXPECT_EQ(command[0], 1u << 20 | 8u << 10 | 8u);
    EXPECT_EQ(command[1], 0x1234u);
    EXPECT_EQ(command[3], 0u | 1u << 12 | 1u << 15) << "B, temporal prediction, header error";
    EXPECT_EQ(command[4], 3u | 5u << 3 | 1u << 11 | 0u << 16 | 30u << 22);
    EXPECT_EQ(command[5], (0x1Eu << 4) | 5u << 18);
    EXPECT_EQ(command[8], 1u | 2u << 4);
    EXPECT_EQ(command[10], 0u);
    slice.dependent_slice_segment_flag = 1;
    h265HWFillSlice({&slice, &sps, &dpb, &slots, 0, 0}, command);
    EXPECT_EQ(command[4] & 0x3F, 0u) << "a dependent slice segment has no weight tables of its own";
    slice.slice_type = H265_SLICE_P;
    h265HWFillSlice({&slice, &sps, &dpb, &slots, 0, 0}, command);
    EXPECT_EQ((command[5] >> 23) & 1, 1u) << "P slices take the collocated picture from list 0";
}

TEST(H265HwSlice, ABSliceWithCollocatedFromL0ZeroTakesItsCollocatedPictureFromList1) {
    H265Dpb& dpb = DpbWith({8, 4, 0});
    dpb.RefPicList0[1] = 1;
    dpb.RefPicList1[1] = 2;
    H265SliceHeader slice{};
    slice.slice_type = H265_SLICE_B;
    slice.slice_temporal_mvp_enabled_flag = 1;
    slice.collocated_ref_idx = 1;
    EXPECT_EQ(h265HWCollocatedFrame(&slice, &dpb), 2u);
    slice.collocated_from_l0_flag = 1;
    EXPECT_EQ(h265HWCollocatedFrame(&slice, &dpb), 1u);
    slice.slice_temporal_mvp_enabled_flag = 0;
    EXPECT_EQ(h265HWCollocatedFrame(&slice, &dpb), H265_NO_PICTURE);
}

TEST(H265HwSlice, TheCollocatedMapFindsItsPicturesAmongTheCurrentSlotsOrAddsThemFromTheTop) {
    H265HwSlots current;
    h265HWGenBufId(&DpbWith({8, 4}), &current);
    H265HwSlots collocated;
    H265Dpb& colDpb = DpbWith({4, 0});
    colDpb.dependency[0] = 1; // the collocated picture's records: POC 4 is its record 1
    colDpb.dependency[1] = 2;
    colDpb.frames[1].PicOrderCntVal = 4;
    colDpb.frames[2].inUse = 3;
    colDpb.frames[2].PicOrderCntVal = 0;
    h265HWGenBufId(&colDpb, &collocated);
    uint32_t words[3];
    h265HWCollocatedMap(&current, collocated, words);
    // Its slot 0 (POC 4) is current slot 1; its slot 1 (POC 0) is new, in slot 15; the rest repeat 15.
    EXPECT_EQ(words[0], 1u | 15u << 5 | 15u << 10 | 15u << 15 | 15u << 20 | 15u << 25);
    EXPECT_EQ(words[2], 15u | 15u << 5 | 15u << 10 | 15u << 15);
    EXPECT_EQ(current.poc[15], 0);
}

} // namespace
