// The H.264 DPB on hand-made pictures: the output delay, output in POC order, flushing, the unpaired
// first field, IDR without output of prior pictures, and the stores left free.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "dpb_harness.h"
#include "task_log_rig.h"

namespace {

using codecsim::RunResult;
using dpbtest::DpbHarness;
using dpbtest::Output;
using tasklogtest::TaskLogRig;

void OnTask(TaskLogRig& rig, const std::function<void()>& body) {
    static const std::function<void()>* g_body;
    g_body = &body;
    ASSERT_EQ(rig.Run([] { (*g_body)(); }, QUARN_DBG_ERROR | QUARN_DBG_LOW | QUARN_DBG_HIGH), RunResult::Idle)
        << rig.Fatal();
}

using Pocs = std::vector<int32_t>;

TEST(DpbOutputDelay, ReorderZeroGivesADelayOfOneAndTheUnsetValueTheWholeDpb) {
    TaskLogRig rig;
    OnTask(rig, [] {
        H264Sps sps{};
        sps.max_num_reorder_frames = 0;
        EXPECT_EQ(h264DpbOutputDelay(&sps, 4), 1);
        sps.max_num_reorder_frames = H264_REORDER_NOT_GIVEN;
        EXPECT_EQ(h264DpbOutputDelay(&sps, 4), 4);
        // A value above MaxDpbFrames is bounded by it before 1 is added, never wrapped.
        sps.max_num_reorder_frames = 254;
        EXPECT_EQ(h264DpbOutputDelay(&sps, 16), 16);
        sps.max_num_reorder_frames = 2;
        EXPECT_EQ(h264DpbOutputDelay(&sps, 16), 3);
    });
}

TEST(DpbOutput, WithDelayOneEveryFrameLeavesWhenTheNextArrives) {
    TaskLogRig rig;
    OnTask(rig, [] {
        DpbHarness h;
        h.Init(4, 2, 0);
        EXPECT_EQ(DpbHarness::Pocs(h.Decode(DpbHarness::Picture(0, 0, true, true))), Pocs{});
        EXPECT_EQ(DpbHarness::Pocs(h.Decode(DpbHarness::Picture(1, 2, true))), Pocs{0});
        EXPECT_EQ(DpbHarness::Pocs(h.Decode(DpbHarness::Picture(2, 4, true))), Pocs{2});
        EXPECT_EQ(DpbHarness::Pocs(h.Flush()), Pocs{4});
    });
}

TEST(DpbOutput, BFramesLeaveInPocOrder) {
    TaskLogRig rig;
    OnTask(rig, [] {
        DpbHarness h;
        h.Init(5, 3, 2);
        // Decode order I0 P8 B4 b2 b6 P16 B12 b10 b14 (POCs), B4 a reference.
        struct Step {
            uint32_t frameNum;
            int32_t poc;
            bool reference;
        };
        const Step steps[] = {{0, 0, true},  {1, 8, true},   {2, 4, true},   {3, 2, false}, {3, 6, false},
                              {3, 16, true}, {4, 12, true},  {5, 10, false}, {5, 14, false}};
        Pocs order;
        for (const Step& s : steps) {
            for (int32_t poc : DpbHarness::Pocs(h.Decode(DpbHarness::Picture(s.frameNum, s.poc, s.reference,
                                                                             s.poc == 0)))) {
                order.push_back(poc);
            }
        }
        for (int32_t poc : DpbHarness::Pocs(h.Flush())) {
            order.push_back(poc);
        }
        EXPECT_EQ(order, (Pocs{0, 2, 4, 6, 8, 10, 12, 14, 16}));
        // Every store went back: a new sequence could take all of them.
        for (uint32_t i = 0; i < H264_DPB_STORES; ++i) {
            EXPECT_EQ(h.stores[i].present, 0) << i;
        }
    });
}

TEST(DpbOutput, AnUnpairedFirstFieldLeavesAloneAndItsStoreIsFreed) {
    TaskLogRig rig;
    OnTask(rig, [] {
        DpbHarness h;
        h.Init(4, 2);
        h.Decode(DpbHarness::Picture(0, 0, true, true, H264_TOP_FIELD));
        h.Decode(DpbHarness::Picture(0, 1, true, false, H264_BOTTOM_FIELD));
        const uint32_t lonely = h.Begin(DpbHarness::Picture(1, 4, true, false, H264_TOP_FIELD)) / 2;
        h.End();
        // A top field of another frame_num: the first field is given up and output as it is.
        h.Begin(DpbHarness::Picture(2, 8, true, false, H264_TOP_FIELD));
        const std::vector<Output> outputs = h.End();
        ASSERT_EQ(outputs.size(), 1u);
        EXPECT_EQ(outputs[0].store, lonely);
        EXPECT_EQ(outputs[0].poc, 4);
        EXPECT_EQ(h.stores[lonely].present, 0);
    });
    EXPECT_TRUE(rig.Logged("Non-paired field is found."));
}

TEST(DpbOutput, IdrWithoutOutputOfPriorPicturesDropsWhatWaits) {
    TaskLogRig rig;
    OnTask(rig, [] {
        DpbHarness h;
        h.Init(4, 4);
        h.Decode(DpbHarness::Picture(0, 0, true, true));
        h.Decode(DpbHarness::Picture(1, 4, true));
        h.Decode(DpbHarness::Picture(2, 8, true));
        H264DpbPicture idr = DpbHarness::Picture(0, 0, true, true);
        idr.slice.marking.no_output_of_prior_pics_flag = 1;
        const std::vector<Output> outputs = h.Decode(idr);
        ASSERT_EQ(outputs.size(), 3u);
        for (const Output& o : outputs) {
            EXPECT_TRUE(o.notShown);
            EXPECT_FALSE(o.stillReference);
        }
        EXPECT_EQ(h.dpb.dpbLength, 1u); // the new IDR picture alone
    });
}

TEST(DpbOutput, AnIdrFlushesEarlierPicturesInPocOrder) {
    TaskLogRig rig;
    OnTask(rig, [] {
        DpbHarness h;
        h.Init(4, 4);
        h.Decode(DpbHarness::Picture(0, 0, true, true));
        h.Decode(DpbHarness::Picture(1, 8, true));
        h.Decode(DpbHarness::Picture(2, 4, true));
        EXPECT_EQ(DpbHarness::Pocs(h.Decode(DpbHarness::Picture(0, 0, true, true))), (Pocs{0, 4, 8}));
    });
}

} // namespace
