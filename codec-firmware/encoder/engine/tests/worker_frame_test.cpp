// The Worker's preparation of a frame: the frame-type decision and the references feed the frame task it
// queues for the VPPSG; an end-of-stream input becomes a dropped task with its end-of-stream kind; pairs
// alternate; the extra-data records the host got wrong are counted and left out; a frame whose crop cannot
// be scaled is refused with 0x1002 and leaves no picture behind for later frames to refer to.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "frame_path_rig.h"
#include "hal_memory.h"
#include "pmx_test_machine.h"
#include "quarn_mem.h"
#include "quarn_venc_components.h"
#include "quarn_venc_extradata_in.h"
#include "quarn_venc_frame_type.h"
#include "quarn_venc_hal.h"
#include "quarn_venc_session.h"
#include "quarn_venc_worker_frame.h"

namespace {

// Wires a Worker context by hand to the session the rig opened, so the tests can call
// QuarnVencWorkerPrepareFrame directly and look at the ring, the decision and the HAL context
// after each call. Test bodies run through OnFirmware, which creates the ring that prepared tasks
// go into.
class WorkerFrame : public ::testing::Test {
protected:
    // Input, output and crop all start as 640 x 360, so nothing is scaled until a test changes one
    // of them.
    WorkerFrame() {
        rig_.Open(QUARN_VENC_CODEC_HEVC, 30, 1);
        VencSharedParam& p = s_->param;
        p.inputWidth = p.outputWidth = 640;
        p.inputHeight = p.outputHeight = 360;
        p.cropWidth = 640;
        p.cropHeight = 360;
        p.pipelineExtra = 1;
        s_->nKind = QUARN_VENC_KIND_COMMANDS;
        w_.param = &p;
        w_.me = &me_;
        w_.hal = &hal_;
        w_.inputDesc = &desc_;
        w_.frameType = &state_;
        // The decision and the Worker share one descriptor, which is why a test can check desc_ to
        // see whether the input has been handed over.
        w_.decision.inputDesc = &desc_;
        // The same value QuarnVencWorkerRestart sets: the first picture prepared starts a new
        // sequence, without a restart call in this fixture.
        w_.decision.frameNumber = -2;
        // Two distinct made-up addresses; the tests only compare them to see which buffer a task
        // was given.
        w_.pingPong[0] = 0x70000000;
        w_.pingPong[1] = 0x70100000;
        s_->pWorker = &w_;
    }

    // The test body on the booted firmware platform.
    void OnFirmware(const std::function<void()>& body) {
        // An ASSERT that fails inside body returns from that lambda only, so the ring is still
        // destroyed and the area still freed before the run ends.
        pmxtest::FirmwareRun run;
        ASSERT_EQ(run.Run([&] {
            // Four slots are enough because the tests take each task out again before they prepare
            // the next one.
            EXPECT_EQ(QuarnVencRingCreate(&w_.worker2Vpp, sizeof(VencFrameTask), 4, nullptr, 0, 0), 1u);
            body();
            QuarnVencRingDestroy(&w_.worker2Vpp);
            if (area_ != nullptr) {
                // The body allocates area_ from firmware memory, so it has to go back inside the
                // same run, after the last frame that could read it.
                QuarnMem_Free(area_);
            }
        }),
                  codecsim::RunResult::Idle);
    }

    // Queues the next input; an address base of 0 makes it an input without buffer.
    void Queue(uint32_t flags = 0, uint32_t extradata = 0, uint32_t addressBase = 0x50000000u) {
        // A failed assertion leaves this helper only; the test body carries on after it.
        ASSERT_TRUE(rig_.Queue(flags, 1000, addressBase, extradata));
    }
    // Prepares a frame; a queued task is committed and its copy returned.
    VencWorkerFrameOutcome Prepare(VencFrameTask* task = nullptr) {
        // Preparing fills a ring slot but does not commit it. This helper plays the part of
        // encWorkerAcquireBuffers by committing, and then that of the consumer by popping, so the
        // ring is empty again for the next frame. With any other outcome there is no slot to
        // commit, and *task keeps its old contents.
        const VencWorkerFrameOutcome out = QuarnVencWorkerPrepareFrame(s_.get());
        if (out.result == VencFramePrepared::Queued) {
            // The task is copied out before the pop, since the slot is free for reuse afterwards.
            auto* slot = static_cast<VencFrameTask*>(QuarnVencRingCommit(&w_.worker2Vpp));
            if (task != nullptr) {
                *task = *slot;
            }
            (void)QuarnVencRingPop(&w_.worker2Vpp);
        }
        return out;
    }

    // Declared first because s_ and me_ bind to its members, and members are initialised in
    // declaration order.
    venctest::FramePathRig rig_;
    std::unique_ptr<QuarnVencSession>& s_ = rig_.s;
    VencMeContext& me_ = rig_.me;
    QuarnVencHalCtx hal_{};
    VencInputFrame desc_{};
    VencFrameTypeState state_{};
    VencWorkerContext w_{};
    uint32_t* area_ = nullptr; // extra data or a control map in firmware memory
};

// Checks the empty queue first, then prepares two inputs queued together: the first must become
// the IDR with QP 30, the second a P frame with QP 32 and the next frame number.
TEST_F(WorkerFrame, WaitsWithoutInputAndQueuesAnIdrThenPFrames) {
    OnFirmware([&] {
        EXPECT_EQ(Prepare().result, VencFramePrepared::Wait);
        // Waiting must leave no half-prepared task behind for the consumer.
        EXPECT_EQ(QuarnVencRingCount(&w_.worker2Vpp), 0);
        Queue();
        Queue();
        VencFrameTask first{};
        VencFrameTask second{};
        ASSERT_EQ(Prepare(&first).result, VencFramePrepared::Queued);
        EXPECT_EQ(w_.subState, QUARN_VENC_WORKER_ACQUIRE);
        ASSERT_EQ(Prepare(&second).result, VencFramePrepared::Queued);
        EXPECT_EQ(first.head.lead.frameType, QUARN_VENC_FRAME_I);
        EXPECT_EQ(first.head.lead.idr, 1);
        EXPECT_EQ(first.head.lead.qp, 30);
        EXPECT_EQ(second.head.lead.frameType, QUARN_VENC_FRAME_P);
        EXPECT_EQ(second.head.lead.qp, 32);
        EXPECT_EQ(second.head.lead.frameNumber, first.head.lead.frameNumber + 1);
        EXPECT_EQ(second.head.lead.displayFrameNumber, 1u);
        EXPECT_EQ(first.head.sourceBase, 0x50000000u) << "the task carries its input";
        EXPECT_EQ(second.head.inputTag, 1u);
        EXPECT_EQ(first.head.lead.returnInput, 1);
        EXPECT_NE(first.head.lead.reconAddr, second.head.lead.reconAddr)
            << "the P frame keeps the I as reference";
        EXPECT_EQ(first.pingPongAddr, 0x70000000u);
        EXPECT_EQ(second.pingPongAddr, 0x70100000u) << "the ping-pong buffers alternate";
        EXPECT_EQ(first.pairFlag, 0u);
    });
}

// Queues and prepares one frame at a time and records the pair flag of each task: 0 for the first
// frame of a pair, 1 for the second.
TEST_F(WorkerFrame, PairsAlternateAndRestartAtAnIFrame) {
    OnFirmware([&] {
        // Two separate switches: the end of the test clears only pairProcessActive and leaves this
        // one set.
        s_->param.enable_pair_process = 1;
        s_->param.pairProcessActive = 1;
        s_->param.gopLength = 4;
        rig_.Restart();
        std::vector<uint32_t> flags;
        for (int i = 0; i < 6; ++i) {
            Queue();
            VencFrameTask t{};
            ASSERT_EQ(Prepare(&t).result, VencFramePrepared::Queued);
            flags.push_back(t.pairFlag);
        }
        EXPECT_EQ(flags, (std::vector<uint32_t>{0, 1, 0, 1, 0, 1}));
        s_->param.pairProcessActive = 0;
        Queue();
        VencFrameTask t{};
        ASSERT_EQ(Prepare(&t).result, VencFramePrepared::Queued);
        EXPECT_EQ(t.pairFlag, 0u) << "pairing is off while the session does not run pairs";
    });
}

// An ordinary frame goes first, so the end of stream arrives in a running sequence. The outcome is
// still Queued: the end of stream travels through the ring like a frame, marked by drop and
// eosKind.
TEST_F(WorkerFrame, AnEndOfStreamInputWithoutBufferBecomesADroppedTask) {
    OnFirmware([&] {
        Queue();
        ASSERT_EQ(Prepare().result, VencFramePrepared::Queued);
        // The address base of 0 is what makes this an input without buffer; the flag alone would
        // leave it a picture to code.
        Queue(QUARN_VENC_FLAG_EOS, 0, 0);
        VencFrameTask t{};
        ASSERT_EQ(Prepare(&t).result, VencFramePrepared::Queued);
        EXPECT_EQ(t.head.lead.drop, 1);
        EXPECT_EQ(t.head.lead.eosKind, 3) << "an input without buffer: variant 2, kind 3";
        EXPECT_EQ(t.pairFlag, 0u);
    });
}

// Uses the real commit step instead of the Prepare helper, and checks the ring before and after
// encWorkerAcquireBuffers for each of three frames.
TEST_F(WorkerFrame, TheCommittedTaskOwnsTheInputAndPairsKeepTheWorkerEncoding) {
    OnFirmware([&] {
        s_->param.enable_pair_process = 1;
        s_->param.pairProcessActive = 1;
        s_->param.lowLatency = 1;
        // (pair flag after the frame, sub-state after the commit, frames committed)
        struct Step {
            uint32_t pairFlag;
            uint8_t subState;
            // A running total, not a count for the single step.
            uint32_t committed;
        };
        // The second frame of a pair leaves framesCommitted alone and moves the Worker to ENCODE,
        // so the total runs 1, 1, 2 while tasksQueued runs 1, 2, 3.
        const Step steps[] = {{0, QUARN_VENC_WORKER_VPP_FEEDBACK, 1},
                              {1, QUARN_VENC_WORKER_ENCODE, 1},
                              {0, QUARN_VENC_WORKER_VPP_FEEDBACK, 2}};
        uint32_t n = 0;
        for (const Step& step : steps) {
            Queue();
            // Called directly because the Prepare helper would commit and pop the task before
            // encWorkerAcquireBuffers could be tested.
            ASSERT_EQ(QuarnVencWorkerPrepareFrame(s_.get()).result, VencFramePrepared::Queued);
            EXPECT_EQ(QuarnVencRingCount(&w_.worker2Vpp), 0) << "prepared, not yet committed";
            EXPECT_EQ(encWorkerAcquireBuffers(s_.get()), 1u);
            ++n;
            ASSERT_EQ(QuarnVencRingCount(&w_.worker2Vpp), 1);
            // The pointer looks into the ring slot and is good only until the pop at the end of
            // the step.
            const auto* t = static_cast<const VencFrameTask*>(QuarnVencRingPeek(&w_.worker2Vpp));
            EXPECT_EQ(t->pairFlag, step.pairFlag);
            EXPECT_EQ(t->secondOutputUsed, 1u);
            EXPECT_NE(t->head.sourceBase, 0u);
            EXPECT_EQ(desc_.inputAddr, 0u) << "the input belongs to the task now";
            EXPECT_EQ(w_.subState, step.subState);
            EXPECT_EQ(w_.decision.framesCommitted, step.committed);
            EXPECT_EQ(w_.decision.tasksQueued, n);
            (void)QuarnVencRingPop(&w_.worker2Vpp);
        }
    });
}

TEST_F(WorkerFrame, APFrameCarriesItsIntraRefreshMap) {
    VencSharedParam& p = s_->param;
    p.blockCount = 10;
    p.blocksWide = 10;
    p.blocksHigh = 1;
    p.irMode = 2;
    p.irUnitsPerFrame = 2;
    p.irMapCount = 1;
    // Map entries are 16 bits wide, so ten blocks take 20 bytes.
    p.irMapSize = 20;
    // hal_ keeps a pointer to this local array, so it must outlive the whole OnFirmware call.
    uint16_t refreshed[2] = {0xFFFF, 0xFFFF};
    hal_.irUnitLists[0] = refreshed;
    hal_.irPosition = -1;
    OnFirmware([&] {
        area_ = static_cast<uint32_t*>(QuarnMem_Alloc(20));
        // Cleared first, so that a 1024 found later can only have been written while a frame was
        // prepared.
        std::memset(area_, 0, 20);
        w_.irMaps[0].words[0] = hal_fw_addr(area_);
        const auto* map = reinterpret_cast<const uint16_t*>(area_);
        Queue();
        Queue();
        VencFrameTask i{};
        VencFrameTask p1{};
        ASSERT_EQ(Prepare(&i).result, VencFramePrepared::Queued);
        EXPECT_EQ(map[0], 0) << "no refresh in an I frame";
        ASSERT_EQ(Prepare(&p1).result, VencFramePrepared::Queued);
        EXPECT_EQ(p1.controlMap, hal_fw_addr(area_));
        EXPECT_EQ(map[0], 1024);
        EXPECT_EQ(map[1], 1024);
        EXPECT_EQ(map[2], 0);
    });
}

// The crop of the frame's index extra data, with one record the host got wrong behind it.
class WorkerFrameExtradata : public WorkerFrame {
protected:
    // Runs after the WorkerFrame constructor, so the session parameters are already in place. The
    // walk over the records is bounded by inputExtradataSize, here 64 words or 256 bytes.
    WorkerFrameExtradata() {
        VencSharedParam& p = s_->param;
        QuarnVencInitExtradataHeaders(&p);
        p.extradataIndexA = 1;
        p.inputExtradataSize = kAreaWords * 4;
    }

    // Index record with a crop, then an unknown type, then the end of the list.
    uint32_t Area(uint32_t cropW, uint32_t cropH, bool withBadRecord) {
        // Size 52 is a header of five words (20 bytes) plus eight data words (32 bytes). The
        // crop's x and y stay 0; only its width and height vary.
        std::vector<uint32_t> words = {52, 1, 1, 2, 32, QUARN_VENC_INDEX_CROP, 0, 0, 0, 0, 0, cropW, cropH};
        if (withBadRecord) {
            // Well formed apart from its type: 20 + 4 = 24 bytes. The walk can therefore step over
            // it and reach the end record.
            const std::vector<uint32_t> bad = {24, 1, 1, 0x55, 4, 1};
            words.insert(words.end(), bad.begin(), bad.end());
        }
        const std::vector<uint32_t> end = {24, 1, 1, 0, 4, 0};
        words.insert(words.end(), end.begin(), end.end());
        // Allocated on first use and then reused, so Area may only be called inside OnFirmware,
        // which frees the memory.
        if (area_ == nullptr) {
            area_ = static_cast<uint32_t*>(QuarnMem_Alloc(kAreaWords * 4));
        }
        // Clears what an earlier call left behind. The longest list is 13 + 6 + 6 = 25 words, well
        // within the 64.
        std::memset(area_, 0, kAreaWords * 4);
        std::memcpy(area_, words.data(), words.size() * 4);
        return hal_fw_addr(area_);
    }
    static constexpr uint32_t kAreaWords = 64;
};

// The unknown record sits between the index record and the end. It must raise refusedRecords
// without costing the frame its crop.
TEST_F(WorkerFrameExtradata, BadRecordsAreCountedAndTheFrameIsCodedWithTheRest) {
    OnFirmware([&] {
        Queue(QUARN_VENC_FLAG_EXTRADATA, Area(320, 180, true));
        VencFrameTask t{};
        const VencWorkerFrameOutcome out = Prepare(&t);
        ASSERT_EQ(out.result, VencFramePrepared::Queued);
        EXPECT_EQ(out.refusedRecords, 1u);
        EXPECT_EQ(hal_.cropRect[2], 320u) << "the good record's crop is used";
        EXPECT_EQ(hal_.cropRect[3], 180u);
        // Both axes need scaling here, 320 to 640 and 180 to 360; a crop equal to the output gives
        // 0.
        EXPECT_EQ(hal_.scaleFlags, 3u);
    });
}

// The order of the three frames matters: an IDR to refer to, then the refused frame, then one
// without extra data that must be coded as usual.
TEST_F(WorkerFrameExtradata, ACropTheScalerCannotReachIsRefusedAndForgotten) {
    OnFirmware([&] {
        // An input twenty-one times smaller than the output cannot be scaled up to it.
        s_->param.inputWidth = 30;
        // 30 x 20 = 600 and 17 x 20 = 340, so even the whole input falls short of 640 x 360.
        // Replacing the 8 x 8 crop with a larger one cannot help.
        s_->param.inputHeight = 17;
        Queue();
        VencFrameTask idr{};
        ASSERT_EQ(Prepare(&idr).result, VencFramePrepared::Queued);
        Queue(QUARN_VENC_FLAG_EXTRADATA, Area(8, 8, false));
        const VencWorkerFrameOutcome out = Prepare();
        ASSERT_EQ(out.result, VencFramePrepared::Refused);
        EXPECT_EQ(out.status, 0x1002u);
        EXPECT_EQ(QuarnVencRingCount(&w_.worker2Vpp), 0) << "no task for a refused frame";
        // currentEntry still names the entry the refused frame had taken, so its POC shows whether
        // that entry was given back.
        EXPECT_EQ(me_.dpb[me_.currentEntry].poc, QUARN_VENC_POC_FREE)
            << "the refused picture is not left in the buffer as a reference";
        Queue();
        VencFrameTask next{};
        ASSERT_EQ(Prepare(&next).result, VencFramePrepared::Queued);
        EXPECT_EQ(next.head.lead.drop, 0);
    });
}

} // namespace
