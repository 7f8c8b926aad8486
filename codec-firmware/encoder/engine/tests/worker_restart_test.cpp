// The Worker's restart and its run-time configuration: a restart starts a new sequence (frame number -2,
// the next picture an IDR) and loads the per-QP cost tables; dynamic-configuration changes reach the
// reference layer at the frame they are stamped for; the dynamic downscale factor follows the requested
// size.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "frame_path_rig.h"
#include "hal_memory.h"
#include "pmx_test_machine.h"
#include "quarn_mem.h"
#include "quarn_venc_components.h"
#include "quarn_venc_dyncfg.h"
#include "quarn_venc_frame_type.h"
#include "quarn_venc_hal.h"
#include "quarn_venc_session.h"
#include "quarn_venc_tuning.h"
#include "quarn_venc_worker_dyncfg.h"
#include "quarn_venc_worker_frame.h"
#include "quarn_venc_worker_restart.h"

namespace {

// Builds a Worker on an H.264 session as the frame tests do, and adds what restart and run-time
// changes need: the tuning block, the dynamic configuration and the input mutex. OnFirmware
// creates these last two together with the ring.
class WorkerRestart : public ::testing::Test {
protected:
    WorkerRestart() {
        rig_.Open(QUARN_VENC_CODEC_H264, 30, 1);
        VencSharedParam& p = s_->param;
        p.inputWidth = p.outputWidth = 640;
        p.inputHeight = p.outputHeight = 360;
        p.cropWidth = 640;
        p.cropHeight = 360;
        p.pipelineExtra = 1;
        // The session points at tuning_, so a test can flip a switch between two table loads.
        p.tuning = &tuning_;
        s_->nKind = QUARN_VENC_KIND_COMMANDS;
        w_.param = &p;
        w_.me = &rig_.me;
        w_.hal = &hal_;
        w_.inputDesc = &desc_;
        w_.frameType = &state_;
        w_.decision.inputDesc = &desc_;
        s_->pWorker = &w_;
    }

    void OnFirmware(const std::function<void()>& body) {
        pmxtest::FirmwareRun run;
        ASSERT_EQ(run.Run([&] {
            QuarnVencDynCfgCreate(&s_->dynCfg);
            EXPECT_EQ(QuarnMutex_Create(&s_->input.hInputMutex), 0);
            EXPECT_EQ(QuarnVencRingCreate(&w_.worker2Vpp, sizeof(VencFrameTask), 4, nullptr, 0, 0), 1u);
            body();
            // Torn down in reverse order of creation, and inside the run, because the handles and
            // tables belong to the firmware platform of this run.
            QuarnVencRingDestroy(&w_.worker2Vpp);
            QuarnMutex_Destroy(s_->input.hInputMutex);
            QuarnVencDynCfgDestroy(&s_->dynCfg);
            for (void* table : tables_) {
                QuarnMem_Free(table);
            }
        }),
                  codecsim::RunResult::Idle);
    }

    // Cost-table buffers for every table of the pool.
    void GiveTables() {
        s_->param.listAuxBufCount = QUARN_VENC_COST_TABLES;
        for (uint32_t i = 0; i < QUARN_VENC_COST_TABLES; ++i) {
            void* table = QuarnMem_Alloc(QUARN_VENC_COST_TABLE_BYTES);
            // A non-zero fill, so that bytes the loader is expected to clear cannot pass by having
            // been zero already.
            std::memset(table, 0xA5, QUARN_VENC_COST_TABLE_BYTES);
            // tables_ keeps the ordinary pointer for reading and freeing; the Worker's pool gets
            // the same buffer as a firmware address.
            tables_.push_back(table);
            w_.frameListPool.costTables[i] = hal_fw_addr(table);
        }
    }
    std::vector<uint8_t> Table(uint32_t i, uint32_t bytes) const {
        const auto* t = static_cast<const uint8_t*>(tables_[i]);
        return {t, t + bytes};
    }

    // Prepares the next frame and commits it; its task.
    VencFrameTask Prepare() {
        // An EXPECT, because ASSERT can only be used in functions that return void.
        EXPECT_EQ(QuarnVencWorkerPrepareFrame(s_.get()).result, VencFramePrepared::Queued);
        auto* slot = static_cast<VencFrameTask*>(QuarnVencRingCommit(&w_.worker2Vpp));
        // Copied while the slot is still held, since the pop below frees it.
        const VencFrameTask task = *slot;
        (void)QuarnVencRingPop(&w_.worker2Vpp);
        return task;
    }

    venctest::FramePathRig rig_;
    std::unique_ptr<QuarnVencSession>& s_ = rig_.s;
    VencTuning tuning_{};
    QuarnVencHalCtx hal_{};
    VencInputFrame desc_{};
    VencFrameTypeState state_{};
    VencWorkerContext w_{};
    std::vector<void*> tables_;
};

// The second round matters most: by then frames have been committed and the sequence is running,
// and a restart has to undo all of it.
TEST_F(WorkerRestart, ANewSequenceStartsWithAnIdrAfterEveryRestart) {
    OnFirmware([&] {
        // Values a restart must overwrite; without them the checks on subState and feedbackEnd
        // would prove little in the first round.
        w_.subState = QUARN_VENC_WORKER_DRAIN;
        w_.feedbackEnd = 1;
        for (int round = 0; round < 2; ++round) {
            QuarnVencWorkerRestart(s_.get());
            EXPECT_EQ(w_.decision.frameNumber, -2);
            EXPECT_EQ(w_.decision.idr, 1);
            EXPECT_EQ(w_.subState, QUARN_VENC_WORKER_VPP_FEEDBACK);
            EXPECT_EQ(w_.feedbackEnd, 0);
            EXPECT_EQ(w_.decision.framesCommitted, 0u);
            rig_.Queue(0, 1000);
            rig_.Queue(0, 1000);
            // Separate statements fix the order, so first is the task of the earlier input.
            const VencFrameTask first = Prepare();
            const VencFrameTask second = Prepare();
            EXPECT_EQ(first.head.lead.frameType, QUARN_VENC_FRAME_I) << "round " << round;
            EXPECT_EQ(first.head.lead.idr, 1) << "round " << round;
            EXPECT_EQ(second.head.lead.frameType, QUARN_VENC_FRAME_P) << "round " << round;
        }
    });
}

// Queues a frame, an end of stream and another frame. The restart must count the first two as
// pending and leave the third for a later sequence.
TEST_F(WorkerRestart, FramesQueuedBehindAnEndOfStreamCountAgainOnlyUpToIt) {
    OnFirmware([&] {
        rig_.Queue(0, 1000);
        rig_.Queue(QUARN_VENC_FLAG_EOS, 1000);
        rig_.Queue(0, 1000);
        s_->input.nPendingInputs = 0; // as after the frames of the ended stream were taken
        QuarnVencWorkerRestart(s_.get());
        EXPECT_EQ(s_->input.nPendingInputs, 2u);
        EXPECT_EQ(s_->input.bEosQueued, 1u);
    });
}

// The row has one cost for each H.264 QP from 0 to 51. The first three tables must all hold it,
// and a change of codec must wipe it.
TEST_F(WorkerRestart, H264CostTablesAreTheBaseRowAndOtherCodecsAreCleared) {
    OnFirmware([&] {
        GiveTables();
        QuarnVencWorkerLoadQpTables(&w_);
        const std::vector<uint8_t> base = {
            1, 1, 1, 1, 1, 1, 1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  2,  2,  2,  2,  3,  3,  3,  4,  4,  4,
            5, 6, 6, 7, 8, 9, 10, 11, 13, 14, 16, 18, 20, 23, 25, 29, 32, 36, 40, 45, 51, 57, 64, 72, 81, 91};
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(Table(i, 52), base) << "table " << i;
            // Byte 52 is the first one behind the row and held 0xA5 before the load.
            EXPECT_EQ(Table(i, 128)[52], 0) << "the rest of the buffer is cleared";
        }
        // The buffers still hold the H.264 row here, so zeros show that the loader clears them and
        // does not just skip the codec.
        s_->param.codec = QUARN_VENC_CODEC_VP8;
        QuarnVencWorkerLoadQpTables(&w_);
        EXPECT_EQ(Table(0, 128), std::vector<uint8_t>(128, 0));
    });
}

// Table 0 gets the intra costs and table 5 the inter costs. The same buffers are loaded three
// times, so each load must also replace the layout of the one before.
TEST_F(WorkerRestart, HevcCostTablesFollowTheDepthAndTheTableSwitch) {
    const std::vector<uint8_t> intra = {0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  1,  1,  1,  1,  1, 1, 1,
                                        1,  1,  2,  2,  2,  2,  2,  3,  3,  3,  4,  4,  5,  5,  6,  7, 8, 9,
                                        10, 11, 12, 14, 15, 17, 19, 22, 25, 28, 31, 35, 39, 44, 49, 55};
    const std::vector<uint8_t> inter = {0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  1,  1,  1,  1,  1,  1, 1, 1,
                                        1,  1,  2,  2,  2,  2,  3,  3,  3,  4,  4,  5,  5,  6,  7,  8, 8, 9,
                                        11, 12, 13, 15, 17, 19, 21, 24, 27, 30, 34, 38, 43, 48, 54, 60};
    OnFirmware([&] {
        GiveTables();
        VencSharedParam& p = s_->param;
        p.codec = QUARN_VENC_CODEC_HEVC;
        QuarnVencWorkerLoadQpTables(&w_);
        EXPECT_EQ(Table(0, 52), intra);
        EXPECT_EQ(Table(5, 52), inter);
        EXPECT_EQ(Table(5, 53).back(), 0) << "8-bit input: 52 bytes";
        // Ten-bit input widens the HEVC QP range by 6 for each extra bit, so 12 more entries bring
        // the row from 52 to 64.
        p.bitDepth10 = 1;
        tuning_.qpTableEnable = 1;
        QuarnVencWorkerLoadQpTables(&w_);
        std::vector<uint8_t> padded = inter;
        // With the switch on, the added entries come at the end and repeat the last inter cost,
        // 60.
        padded.insert(padded.end(), 12, 60);
        EXPECT_EQ(Table(5, 64), padded) << "values first, then twelve copies of the last";
        tuning_.qpTableEnable = 0;
        QuarnVencWorkerLoadQpTables(&w_);
        // With the switch off, the added entries come in front, so every value moves up by 12
        // places.
        std::vector<uint8_t> leading(12, 0);
        leading.insert(leading.end(), intra.begin(), intra.end());
        EXPECT_EQ(Table(0, 64), leading) << "twelve zeros, then the values";
    });
}

// The larger of the two ratios decides: 800 x 500 counts as 0.8 and gives 1, and 600 x 300 counts
// as 0.6 and gives 2. The border between 3 and 4 lies between 0.39 and 0.4, and a width of 0 gives
// no downscaling.
TEST(WorkerDynamicDownscale, TheFactorFollowsTheLargerRatioOfTheRequestedSize) {
    struct Case {
        uint32_t width, height, factor;
    };
    // Of a 1000 x 1000 output.
    for (const Case& c : {Case{1000, 1000, 0}, Case{800, 500, 1}, Case{700, 700, 2}, Case{600, 300, 2},
                          Case{400, 100, 3}, Case{390, 390, 4}, Case{0, 500, 0}}) {
        EXPECT_EQ(QuarnVencDynamicDownscaleFactor(c.width, c.height, 1000, 1000), c.factor)
            << c.width << "x" << c.height;
    }
}

// Three inputs are queued before the request and one after it. The request must pass over the
// earlier ones, although it is already pending when they are prepared.
TEST_F(WorkerRestart, AnIdrRequestTakesEffectAtTheFrameItIsStampedFor) {
    OnFirmware([&] {
        QuarnVencWorkerRestart(s_.get());
        for (int i = 0; i < 3; ++i) {
            rig_.Queue(0, 1000);
        }
        // The request is stamped for the frame the next input gets: frame 3.
        QuarnMutex_Lock(s_->dynCfg.hDynCfgMutex);
        s_->dynCfg.pending.runIdrPeriod = 0;
        QuarnVencDynStamp(&s_->dynCfg.pending, QUARN_VENC_DYN_IDR, s_->input.nFrameIndex);
        QuarnMutex_Unlock(s_->dynCfg.hDynCfgMutex);
        rig_.Queue(0, 1000);
        std::vector<uint8_t> idr;
        for (int i = 0; i < 4; ++i) {
            // Has to come before the frame is prepared, because the frame type is decided there
            // and a change applied later would miss its frame.
            workerProcessDynamicCfg(s_.get(), &w_);
            idr.push_back(Prepare().head.lead.idr);
        }
        // The first IDR comes from the restart, the last from the request; frames 1 and 2 stay P
        // frames.
        EXPECT_EQ(idr, (std::vector<uint8_t>{1, 0, 0, 1}));
    });
}

} // namespace
