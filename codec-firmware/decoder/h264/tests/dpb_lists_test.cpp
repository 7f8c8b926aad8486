// H.264 reference lists on hand-made pictures: P lists padded with their last entry or the current
// picture, the B list 1 swap, field lists by alternating parity, modifications that name a missing frame or
// more entries than are active, and the inter-view reference of a second view.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "dpb_harness.h"
#include "task_log_rig.h"

namespace {

using codecsim::RunResult;
using dpbtest::DpbHarness;
using tasklogtest::TaskLogRig;
using List = std::vector<int32_t>;

// Builds small decoded picture buffers picture by picture and compares the reference lists with
// ones worked out by hand. Every test body runs inside a task of the log rig. There Begin
// allocates a store and sets the candidates, Lists builds the lists of one slice, and End marks
// and stores the picture so that later ones can refer to it. Lists hold picture indexes: twice the
// store number for a frame or top field, one more for a bottom field.
void OnTask(TaskLogRig& rig, const std::function<void()>& body) {
    // The lambda given to the rig captures nothing and reaches the body through this static
    // pointer, which is set anew for each run.
    static const std::function<void()>* g_body;
    g_body = &body;
    ASSERT_EQ(rig.Run([] { (*g_body)(); }, QUARN_DBG_ERROR | QUARN_DBG_LOW | QUARN_DBG_HIGH), RunResult::Idle)
        << rig.Fatal();
}

// Decodes reference frames with frame_num 0..count-1 (POC 2 x frame_num); returns their picture indexes.
List ReferenceFrames(DpbHarness& h, uint32_t count) {
    List indexes;
    for (uint32_t n = 0; n < count; ++n) {
        // Only frame 0 is an IDR picture. End must follow before the next Begin, or the frame
        // would not yet be stored as a reference.
        indexes.push_back(static_cast<int32_t>(h.Begin(DpbHarness::Picture(n, static_cast<int32_t>(2 * n), true, n == 0))));
        h.End();
    }
    return indexes;
}

// P frames are ordered by falling picture number, so frame 1 comes before frame 0. Two references
// for four active entries leave two places, both filled with frame 0.
TEST(DpbLists, PFrameListIsPaddedWithItsLastEntry) {
    TaskLogRig rig;
    OnTask(rig, [] {
        DpbHarness h;
        h.Init(6, 4);
        const List refs = ReferenceFrames(h, 2);
        h.Begin(DpbHarness::Picture(2, 4, true));
        h.Lists(H264_SLICE_P, 4);
        EXPECT_EQ(h.List(0), (List{refs[1], refs[0], refs[0], refs[0]}));
        EXPECT_NE(h.dpb.referenceLoss & H264_LOSS_MODIFICATION, 0); // shorter than its active count
    });
}

TEST(DpbLists, APSliceWithoutReferencesRepeatsTheCurrentPicture) {
    TaskLogRig rig;
    OnTask(rig, [] {
        DpbHarness h;
        h.Init(6, 4);
        // The first picture of an empty buffer has no candidates at all, so its own index is the
        // only one left to fill the list.
        const int32_t current = static_cast<int32_t>(h.Begin(DpbHarness::Picture(0, 0, false)));
        h.Lists(H264_SLICE_P, 2);
        EXPECT_EQ(h.List(0), (List{current, current}));
        EXPECT_NE(h.dpb.referenceLoss & H264_LOSS_NO_CANDIDATES, 0);
    });
}

// No reference follows POC 6, so both lists would start out as POC 4, 2, 0. List 1 has more than
// one entry and equals list 0, so its first two change places.
TEST(DpbLists, BList1ThatEqualsList0HasItsFirstTwoEntriesSwapped) {
    TaskLogRig rig;
    OnTask(rig, [] {
        DpbHarness h;
        h.Init(6, 4);
        const List refs = ReferenceFrames(h, 3); // POC 0, 2, 4: all before the current picture
        h.Begin(DpbHarness::Picture(3, 6, false));
        h.Lists(H264_SLICE_B, 3, 3);
        EXPECT_EQ(h.List(0), (List{refs[2], refs[1], refs[0]}));
        EXPECT_EQ(h.List(1), (List{refs[1], refs[2], refs[0]}));
    });
}

TEST(DpbLists, BListsSplitAtTheCurrentPoc) {
    TaskLogRig rig;
    OnTask(rig, [] {
        DpbHarness h;
        h.Init(6, 4);
        const List refs = ReferenceFrames(h, 3); // POC 0, 2, 4
        h.Begin(DpbHarness::Picture(3, 3, false));
        h.Lists(H264_SLICE_B, 3, 3);
        // List 0 takes the earlier pictures first, nearest first (POC 2, 0), and then the later
        // one (POC 4). List 1 begins with POC 4 and goes on with 2 and 0, so the lists differ and
        // nothing is swapped.
        EXPECT_EQ(h.List(0), (List{refs[1], refs[0], refs[2]}));
        EXPECT_EQ(h.List(1), (List{refs[2], refs[1], refs[0]}));
    });
}

TEST(DpbLists, FieldListsAlternateParityStartingWithTheCurrentOne) {
    TaskLogRig rig;
    OnTask(rig, [] {
        DpbHarness h;
        h.Init(6, 4);
        uint32_t stores[2] = {};
        for (uint32_t n = 0; n < 2; ++n) {
            // Halving the picture index drops the parity and leaves the store number, which both
            // fields of a frame share.
            stores[n] = h.Begin(DpbHarness::Picture(n, static_cast<int32_t>(4 * n), true, n == 0, H264_TOP_FIELD)) / 2;
            h.End();
            h.Begin(DpbHarness::Picture(n, static_cast<int32_t>(4 * n + 1), true, false, H264_BOTTOM_FIELD));
            h.End();
        }
        const auto top = [](uint32_t s) { return static_cast<int32_t>(2 * s); };
        const auto bottom = [](uint32_t s) { return static_cast<int32_t>(2 * s + 1); };
        const uint32_t current = h.Begin(DpbHarness::Picture(2, 8, true, false, H264_TOP_FIELD)) / 2;
        h.Lists(H264_SLICE_P, 4);
        // Frames go by falling frame_num, and each parity is walked separately: top of frame 1,
        // bottom of frame 1, then the same for frame 0.
        EXPECT_EQ(h.List(0), (List{top(stores[1]), bottom(stores[1]), top(stores[0]), bottom(stores[0])}));
        h.End();
        // The second field refers to the first field of its own frame as well.
        h.Begin(DpbHarness::Picture(2, 9, true, false, H264_BOTTOM_FIELD));
        h.Lists(H264_SLICE_P, 5);
        // Bottom fields exist for frames 1 and 0, top fields for 2, 1 and 0. Taking turns from the
        // bottom gives b1, t2, b0, t1; the bottoms are then used up and t0 follows.
        EXPECT_EQ(h.List(0), (List{bottom(stores[1]), top(current), bottom(stores[0]), top(stores[1]), top(stores[0])}));
    });
}

TEST(DpbLists, AModificationNamingAMissingFrameRepeatsThePreviousEntry) {
    TaskLogRig rig;
    OnTask(rig, [] {
        DpbHarness h;
        h.Init(6, 4);
        const List refs = ReferenceFrames(h, 2);
        h.Begin(DpbHarness::Picture(2, 4, true));
        H264ListModification mod[2] = {};
        mod[0].ref_pic_list_modification_flag = 1;
        mod[0].modification_of_pic_nums_idc[0] = 0; // picNum 2 - 2 = 0: frame 0 first
        mod[0].abs_diff_pic_num_minus1[0] = 1;
        mod[0].modification_of_pic_nums_idc[1] = 0; // picNum 0 - 6 wraps to 10 - 16 = -6: no such frame
        mod[0].abs_diff_pic_num_minus1[1] = 5;
        // The value 3 ends the list of operations.
        mod[0].modification_of_pic_nums_idc[2] = 3;
        h.Lists(H264_SLICE_P, 2, 0, mod);
        // The first operation puts frame 0 in front; the second finds nothing, so its place
        // repeats frame 0 and not frame 1 of the initial order.
        EXPECT_EQ(h.List(0), (List{refs[0], refs[0]}));
        EXPECT_NE(h.dpb.referenceLoss & H264_LOSS_MODIFICATION, 0);
    });
    EXPECT_TRUE(rig.Logged("Slice error type H264_SLICE_REF_PIC_REORDER."));
}

TEST(DpbLists, OperationsBeyondTheActiveEntriesAreIgnored) {
    TaskLogRig rig;
    OnTask(rig, [] {
        DpbHarness h;
        h.Init(6, 4);
        const List refs = ReferenceFrames(h, 3);
        h.Begin(DpbHarness::Picture(3, 6, true));
        H264ListModification mod[2] = {};
        mod[0].ref_pic_list_modification_flag = 1;
        // Fills every operation the array allows, although one entry is active. The first goes
        // from picture number 3 down to 2, which is frame 2; the others have no place left to
        // fill.
        for (uint32_t i = 0; i < H264_MAX_LIST_OPERATIONS; ++i) {
            mod[0].modification_of_pic_nums_idc[i] = i % 2; // down one, up one, down one, ...
            mod[0].abs_diff_pic_num_minus1[i] = 0;
        }
        mod[0].modification_of_pic_nums_idc[H264_MAX_LIST_OPERATIONS] = 3;
        h.Lists(H264_SLICE_P, 1, 0, mod);
        EXPECT_EQ(h.List(0), (List{refs[2]}));
        // The entry behind the active one must stay empty, which shows that the surplus operations
        // wrote nothing past the list's end.
        EXPECT_EQ(h.dpb.list[0][1], H264_NONE);
        EXPECT_EQ(h.dpb.listLength[0], 1u);
        EXPECT_NE(h.dpb.referenceLoss & H264_LOSS_MODIFICATION, 0);
    });
}

TEST(DpbLists, TheSecondViewOfAnAnchorPictureEndsList0WithItsBaseView) {
    TaskLogRig rig;
    OnTask(rig, [] {
        DpbHarness h;
        h.Init(8, 4);
        // The view set-up has to come after Init, which resets the whole sps.
        h.sps.NumViews = 2;
        h.sps.view_id[1] = 1;
        // For anchor pictures, view 1 names one list 0 reference, the view with identifier 0.
        h.sps.num_anchor_refs_l0[1] = 1;
        h.sps.anchor_ref_l0[1][0] = 0;
        H264DpbPicture base = DpbHarness::Picture(0, 0, true, true);
        // Marks the base picture as usable by the other view; the second picture has the same
        // frame_num and POC and differs by its view.
        base.slice.inter_view_flag = 1;
        base.slice.anchor_pic_flag = 1;
        base.slice.sps = &h.sps;
        const int32_t baseIndex = static_cast<int32_t>(h.Begin(base));
        h.End();
        H264DpbPicture second = DpbHarness::Picture(0, 0, true);
        second.slice.view_id = 1;
        second.slice.viewIndex = 1;
        second.slice.anchor_pic_flag = 1;
        second.slice.sps = &h.sps;
        const uint32_t store = h.Begin(second) / 2;
        h.Lists(H264_SLICE_P, 1);
        // View 1 has no earlier pictures of its own, so the base view's picture is the only
        // possible entry.
        EXPECT_EQ(h.List(0), (List{baseIndex}));
        // Partners are store numbers and not picture indexes, hence the halving, and the link has
        // to be set in both directions.
        EXPECT_EQ(h.stores[store].partner, baseIndex / 2);
        EXPECT_EQ(h.stores[baseIndex / 2].partner, static_cast<int32_t>(store));
    });
}

} // namespace
