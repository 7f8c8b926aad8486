// H.264 reference marking on hand-made pictures: the sliding window, the memory management control
// operations, frame_num gaps and the removal for a gap in a list that holds none of the view.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dpb_harness.h"
#include "task_log_rig.h"

namespace {

using codecsim::RunResult;
using dpbtest::DpbHarness;
using tasklogtest::TaskLogRig;
using Marks = std::vector<std::string>;
using Pocs = std::vector<int32_t>;

// The lambda passed to Run captures nothing, so the body reaches it through a static pointer. A
// nested OnTask would redirect that pointer, so calls must not overlap. A failed ASSERT_EQ returns
// from this helper alone; the calling test goes on after it.
void OnTask(TaskLogRig& rig, const std::function<void()>& body) {
    static const std::function<void()>* g_body;
    g_body = &body;
    ASSERT_EQ(rig.Run([] { (*g_body)(); }, QUARN_DBG_ERROR | QUARN_DBG_LOW | QUARN_DBG_HIGH), RunResult::Idle)
        << rig.Fatal();
}

// The picture is taken by value, so the caller's copy stays as it was. Each inner list is the
// operation number followed by the operands its case reads: {3, 1, 0} stores operation 3 with
// difference_of_pic_nums 1 and long_term_frame_idx 0 in the same entry i.
H264DpbPicture WithOperations(H264DpbPicture picture, std::initializer_list<std::vector<uint32_t>> operations) {
    H264Marking& m = picture.slice.marking;
    m.adaptive_ref_pic_marking_mode_flag = 1;
    for (const std::vector<uint32_t>& op : operations) {
        const uint32_t i = m.operationCount++;
        m.memory_management_control_operation[i] = op[0];
        switch (op[0]) {
        case 1:
            m.difference_of_pic_nums[i] = op[1];
            break;
        case 2:
            m.long_term_pic_num[i] = op[1];
            break;
        case 3:
            m.difference_of_pic_nums[i] = op[1];
            m.long_term_frame_idx[i] = op[2];
            break;
        case 4:
            // The operand is one more than the highest index allowed, so {4, 0} gives -1, which
            // leaves no long-term index. This is one field for the whole picture, not one per
            // operation, so a later operation 4 would overwrite it.
            m.MaxLongTermFrameIdx = static_cast<int32_t>(op[1]) - 1;
            break;
        case 6:
            m.long_term_frame_idx[i] = op[1];
            break;
        // Operation 5 carries no operand and ends here; its number alone is stored.
        default:
            break;
        }
    }
    // The list is closed by a 0 entry that operationCount does not include, so the array needs
    // room for one entry more than the operations given.
    m.memory_management_control_operation[m.operationCount] = 0;
    return picture;
}

// The expected strings give the POC, then the mask of fields marked as reference and the mask of
// those that are long-term: 3 stands for both fields, so "2:3/0" is a short-term frame with POC 2.
TEST(DpbMarking, OneReferenceFrameMeansEachNewOneUnmarksThePrevious) {
    TaskLogRig rig;
    OnTask(rig, [] {
        DpbHarness h;
        h.Init(4, 1, 0);
        h.Decode(DpbHarness::Picture(0, 0, true, true));
        h.Decode(DpbHarness::Picture(1, 2, true));
        // Frame 0 is missing altogether because it has lost its marks and, with a reorder depth of
        // 0, has been output as well. A frame that still waited for output would be listed as
        // "0:0/0".
        EXPECT_EQ(h.Marks(), (Marks{"2:3/0"}));
        h.Decode(DpbHarness::Picture(2, 4, true));
        EXPECT_EQ(h.Marks(), (Marks{"4:3/0"}));
    });
}

// One store sequence runs through all the steps, so each expectation depends on the operations
// before it. The reorder depth is left at its default, which keeps unmarked frames listed while
// they wait for output: six frames are decoded and the last list still shows six.
TEST(DpbMarking, ShortTermUnmarkAndLongTermAssignmentTakeTheIndexFromItsHolder) {
    TaskLogRig rig;
    OnTask(rig, [] {
        DpbHarness h;
        h.Init(6, 4);
        h.Decode(DpbHarness::Picture(0, 0, true, true));
        // Frame 1 makes frame 0 long-term index 0 (picNumX = 1 - 1).
        h.Begin(WithOperations(DpbHarness::Picture(1, 2, true), {{3, 1, 0}}));
        h.End();
        EXPECT_EQ(h.Marks(), (Marks{"2:3/0", "0:3/3"}));
        // Frame 2 gives index 0 to frame 1: frame 0 loses its marks (it still waits for output).
        h.Begin(WithOperations(DpbHarness::Picture(2, 4, true), {{3, 1, 0}}));
        h.End();
        EXPECT_EQ(h.Marks(), (Marks{"4:3/0", "2:3/3", "0:0/0"}));
        // Frame 3 unmarks the long-term frame (LongTermPicNum 0), then frame 2 is marked long-term by
        // operation 6 of frame 4 after operation 1 dropped frame 3 (picNumX = 4 - 1).
        h.Begin(WithOperations(DpbHarness::Picture(3, 6, true), {{2, 0}}));
        h.End();
        EXPECT_EQ(h.Marks(), (Marks{"6:3/0", "4:3/0", "2:0/0", "0:0/0"}));
        h.Begin(WithOperations(DpbHarness::Picture(4, 8, true), {{1, 1}, {6, 1}}));
        h.End();
        // Operation 6 acts on the picture being decoded, so frame 4 (POC 8) itself becomes
        // long-term with index 1. Frame 2 (POC 4) remains short-term.
        EXPECT_EQ(h.Marks(), (Marks{"8:3/3", "6:0/0", "4:3/0", "2:0/0", "0:0/0"}));
        // Operation 4 with no long-term index left unmarks it.
        h.Begin(WithOperations(DpbHarness::Picture(5, 10, true), {{4, 0}}));
        h.End();
        // Only the long-term frame with POC 8 is affected by operation 4; the short-term frame
        // with POC 4 keeps its marks.
        EXPECT_EQ(h.Marks(), (Marks{"10:3/0", "8:0/0", "6:0/0", "4:3/0", "2:0/0", "0:0/0"}));
    });
}

// After operation 5 the picture counts as if it had frame_num 0 and its POCs are taken relative to
// the smaller of the two: min(8, 9) = 8, so top 8 becomes 0 and bottom 9 becomes 1.
TEST(DpbMarking, Mmco5RebasesTheStoreAndOutputsEveryEarlierPicture) {
    TaskLogRig rig;
    OnTask(rig, [] {
        DpbHarness h;
        h.Init(6, 4);
        h.Decode(DpbHarness::Picture(0, 0, true, true));
        h.Decode(DpbHarness::Picture(1, 4, true));
        H264DpbPicture picture = WithOperations(DpbHarness::Picture(2, 8, true), {{5}});
        picture.topPoc = 8;
        picture.bottomPoc = 9;
        // Begin returns a number that counts two per store, so half of it indexes h.stores.
        const uint32_t store = h.Begin(picture) / 2;
        // The current picture is not among the outputs. The earlier ones must leave first, since
        // its new POC 0 can no longer be ordered against their 0 and 4.
        EXPECT_EQ(DpbHarness::Pocs(h.End()), (Pocs{0, 4}));
        EXPECT_EQ(h.stores[store].topPoc, 0);
        EXPECT_EQ(h.stores[store].bottomPoc, 1);
        EXPECT_EQ(h.stores[store].poc, 0);
        EXPECT_EQ(h.stores[store].frame_num, 0);
        // The next picture's gap check starts from this value, so it has to follow the rebased
        // frame_num and not the 2 that was coded.
        EXPECT_EQ(h.dpb.PrevRefFrameNum[0], 0);
    });
}

// Both fields ask for index 0. When the second one does, the holder of the index is its own frame,
// so taking the index from its holder here would unmark the first field. Mask 3 in both fields of
// the store shows that top and bottom kept their marks.
TEST(DpbMarking, LongTermFieldOfTheCurrentFrameIsKeptByTheSecondFieldsOperation6) {
    TaskLogRig rig;
    OnTask(rig, [] {
        DpbHarness h;
        h.Init(4, 4);
        h.Decode(DpbHarness::Picture(0, 0, true, true));
        const uint32_t store = h.Begin(WithOperations(DpbHarness::Picture(1, 4, true, false, H264_TOP_FIELD), {{6, 0}})) / 2;
        h.End();
        h.Begin(WithOperations(DpbHarness::Picture(1, 5, true, false, H264_BOTTOM_FIELD), {{6, 0}}));
        h.End();
        EXPECT_EQ(h.stores[store].referenceMask, 3);
        EXPECT_EQ(h.stores[store].longTermMask, 3);
        EXPECT_EQ(h.stores[store].LongTermFrameIdx, 0);
    });
}

// With the two decoded frames the list needs five entries, which fit the sizes given to Init, so
// no inserted frame is pushed out before the count.
TEST(DpbMarking, AGapOfThreeFrameNumsInsertsThreeFramesThatAreNeverOutput) {
    TaskLogRig rig;
    OnTask(rig, [] {
        DpbHarness h;
        h.Init(8, 6, H264_REORDER_NOT_GIVEN, 1);
        h.Decode(DpbHarness::Picture(0, 0, true, true));
        h.Decode(DpbHarness::Picture(4, 8, true)); // frame_num 1, 2 and 3 are missing
        uint32_t nonExisting = 0;
        for (uint32_t i = 0; i < h.dpb.dpbLength; ++i) {
            // The flags are summed, which counts frames as long as each flag is 0 or 1.
            nonExisting += h.stores[h.dpb.dpbList[i]].nonExisting;
        }
        EXPECT_EQ(nonExisting, 3u);
        EXPECT_EQ(DpbHarness::Pocs(h.Flush()), (Pocs{0, 8}));
    });
}

// The pictures are those of the test above, but Init is called without its last argument, so the
// gap is reported in the log and the list holds just the two decoded frames.
TEST(DpbMarking, AGapWithoutTheFlagInsertsNothing) {
    TaskLogRig rig;
    OnTask(rig, [] {
        DpbHarness h;
        h.Init(8, 6);
        h.Decode(DpbHarness::Picture(0, 0, true, true));
        h.Decode(DpbHarness::Picture(4, 8, true));
        EXPECT_EQ(h.dpb.dpbLength, 2u);
    });
    EXPECT_TRUE(rig.Logged("Frame num gap is not allowed."));
}

TEST(DpbMarking, AFullListOfTheOtherViewTakesNoGapFrameInsteadOfStopping) {
    TaskLogRig rig;
    OnTask(rig, [] {
        DpbHarness h;
        h.Init(2, 2, H264_REORDER_NOT_GIVEN, 1);
        // Two reference frames of view 0 fill the list.
        h.Decode(DpbHarness::Picture(0, 0, true, true));
        h.Decode(DpbHarness::Picture(1, 2, true));
        // A picture of view 1 with a frame_num gap: the list holds none of its view.
        H264DpbPicture other = DpbHarness::Picture(3, 0, true);
        other.slice.view_id = 1;
        other.slice.viewIndex = 1;
        // The previous frame_num is kept per view. With 0 here and 3 in the picture, frame_nums 1
        // and 2 are missing for view 1.
        h.dpb.PrevRefFrameNum[1] = 0;
        EXPECT_FALSE(h264DpbRemoveOneForGap(&h.dpb, 1));
        h.Begin(other);
        h.dpb.MaxDpbFrames = 2;
        // The gap filling is called directly on a list with no room and nothing of view 1 to
        // remove. It has to return without inserting a frame; OnTask's check for Idle covers the
        // return and the loop below covers the list.
        h264DpbFillFrameNumGap(&h.dpb, &h.current);
        for (uint32_t i = 0; i < h.dpb.dpbLength; ++i) {
            EXPECT_EQ(h.stores[h.dpb.dpbList[i]].nonExisting, 0u);
        }
    });
}

} // namespace
