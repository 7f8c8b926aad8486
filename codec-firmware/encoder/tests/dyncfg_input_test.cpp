// Dynamic configuration (stamps, queues, apply-now) and the input-frame bookkeeping (positions, numbering,
// the frame clock, QPs travelling with frames and the hybrid LTR pattern).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "pmx_test_machine.h"
#include "quarn_venc_dyncfg.h"
#include "quarn_venc_input.h"
#include "quarn_venc_motion_estimate.h"
#include "quarn_venc_session.h"

namespace {

using codecsim::RunResult;

// A session record with n input descriptors (no mutexes: every lock is a null one).
struct Bookkeeping {
    // make_unique value-initialises the record, so what the constructor below leaves alone does
    // not hold leftover memory.
    std::unique_ptr<QuarnVencSession> s = std::make_unique<QuarnVencSession>();
    // The descriptors live here and the session only gets the address of the pointer array.
    // Neither vector is resized after construction, which keeps both sets of addresses valid.
    std::vector<VencInputFrame> frames;
    std::vector<VencInputFrame*> pointers;
    explicit Bookkeeping(uint32_t n) : frames(n), pointers(n) {
        for (uint32_t i = 0; i < n; ++i) {
            // Zero is a real frame number, so zero-filled descriptors would look occupied. Each
            // one needs the free mark before the first Queue call.
            frames[i].inputFrameNumber = QUARN_VENC_INPUT_FREE;
            pointers[i] = &frames[i];
        }
        s->input.ppInputFrames = pointers.data();
        s->input.nInputFrames = n;
        s->input.nKindCopy = 1;
        s->param.codec = QUARN_VENC_CODEC_H264;
    }
    // Hands a hand-built packet to the firmware's own queueing code and returns the descriptor it
    // filled, or null when the list is full. The tag identifies a frame after positions have
    // shifted.
    VencInputFrame* Queue(uint32_t tag, uint64_t time = 0, uint32_t flags = 0) {
        // Fourteen of the sixteen words are given and the language zeroes the last two; together
        // they make the 64 bytes of the size word. The time goes in as two halves, the high one
        // first.
        const uint32_t packet[16] = {64,
                                     0x211004,
                                     1,
                                     0,
                                     static_cast<uint32_t>(time >> 32),
                                     static_cast<uint32_t>(time),
                                     flags,
                                     0,
                                     0,
                                     0,
                                     0,
                                     0,
                                     tag,
                                     0x50000000u + tag};
        return QuarnVencQueueInputFrame(s.get(), &s->input, packet);
    }
    // A position is an index into the pointer list, so the lookup goes through it and not through
    // frames, whose order need not match once a frame has been taken.
    uint32_t TagAt(uint32_t position) { return s->input.ppInputFrames[position]->inputTag; }
};

TEST(InputBookkeeping, TakingAPositionClosesTheGap) {
    Bookkeeping b(4);
    for (uint32_t tag = 0; tag < 3; ++tag) {
        ASSERT_NE(b.Queue(tag), nullptr);
    }
    VencInputFrame taken;
    // Position 1 of tags 0, 1, 2 is taken: tag 1 is copied out, tag 2 moves down to position 1,
    // and position 2 must become free again.
    ASSERT_EQ(QuarnVencTakeInputFrame(&b.s->input, 1, &taken), 1u);
    EXPECT_EQ(taken.inputTag, 1u);
    EXPECT_EQ(b.TagAt(0), 0u);
    EXPECT_EQ(b.TagAt(1), 2u);
    EXPECT_EQ(b.s->input.ppInputFrames[2]->inputFrameNumber, QUARN_VENC_INPUT_FREE);
    EXPECT_EQ(b.s->input.nUsedInputs, 2u);
    EXPECT_EQ(b.s->input.nPendingInputs, 2u);
    // Position 2 exists in the list of four but lies past the two frames left, so nothing is
    // taken.
    EXPECT_EQ(QuarnVencTakeInputFrame(&b.s->input, 2, &taken), 0u);
}

TEST(InputBookkeeping, NumberingRestartsAfterEndOfStreamAndAFullListRefuses) {
    Bookkeeping b(3);
    ASSERT_NE(b.Queue(0), nullptr);
    // The frames before and at the end of stream get numbers 0 and 1; the mark makes the next one
    // start from 0 again.
    ASSERT_NE(b.Queue(1, 0, QUARN_VENC_FLAG_EOS), nullptr);
    const VencInputFrame* after = b.Queue(2);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->inputFrameNumber, 0u);
    EXPECT_EQ(b.s->input.nPendingInputs, 2u); // the frame after the end of stream is not pending
    EXPECT_EQ(QuarnVencInputFrameNumber(&b.s->input, 0), 0u);
    // Position 5 lies outside the list of three, and the answer falls back to nFrameIndex. The
    // dynamic configuration relies on such a number when no input is waiting.
    EXPECT_EQ(QuarnVencInputFrameNumber(&b.s->input, 5), b.s->input.nFrameIndex);
    EXPECT_EQ(b.Queue(3), nullptr);
    EXPECT_EQ(b.TagAt(2), 2u); // nothing written over
}

TEST(InputBookkeeping, FrameQpsTravelWithTheFrames) {
    Bookkeeping b(4);
    b.s->param.initQpI = 22;
    b.s->param.initQpP = 23;
    // Stored as 0xFFFF in 16 bits. The descriptor must read back as -1, so the value has to be
    // sign-extended; widening without the sign would give 65535.
    b.s->param.initQpB = static_cast<uint16_t>(-1);
    const VencInputFrame* plain = b.Queue(0);
    EXPECT_EQ(plain->frameQpI, 22u);
    EXPECT_EQ(static_cast<int32_t>(plain->frameQpB), -1);
    // The pending bit makes Queue use runFrameQp in place of the initial QPs. A value that fits in
    // one byte, such as 30, counts for every frame type checked here.
    QuarnVencDynPending(b.s.get()) |= QUARN_VENC_DYN_FRAME_QP;
    b.s->dynCfg.pending.runFrameQp = 30;
    const VencInputFrame* one = b.Queue(1);
    EXPECT_EQ(one->frameQpI, 30u);
    EXPECT_EQ(one->frameQpB, 30u);
    b.s->dynCfg.pending.runFrameQp = 26 + 28 * 256 + 30 * 65536;
    const VencInputFrame* packed = b.Queue(2);
    EXPECT_EQ(packed->frameQpI, 26u);
    EXPECT_EQ(packed->frameQpP, 28u);
    EXPECT_EQ(packed->frameQpB, 30u);
    EXPECT_NE(QuarnVencDynPending(b.s.get()) & QUARN_VENC_DYN_FRAME_QP, 0u); // it stays pending
}

TEST(InputBookkeeping, TheFrameClockSnapsToTheIntervalAndComparesIn64Bits) {
    Bookkeeping b(4);
    b.s->param.frameIntervalUs = 1000000;
    auto me = std::make_unique<VencMeContext>();
    // The clock stands at 2,000,000 and the frame is 2,100,000 later. The remainder of 100,000 is
    // taken off the frame's time, which leaves the clock on 4,000,000, a whole number of intervals
    // on.
    ASSERT_NE(b.Queue(0, 4100000), nullptr);
    me->frameClock = 2000000;
    EXPECT_EQ(QuarnVencAdvanceFrameClock(&b.s->param, me.get(), &b.s->input), 1u);
    EXPECT_EQ(me->frameClock, 4000000u);
    // One microsecond short of a full interval: 2,999,999 - 2,000,000 = 999,999, so no step is
    // due.
    b.s->input.ppInputFrames[0]->nTimeStampLo = 2999999;
    me->frameClock = 2000000;
    EXPECT_EQ(QuarnVencAdvanceFrameClock(&b.s->param, me.get(), &b.s->input), 0u);
    b.s->input.ppInputFrames[0]->nTimeStampHi = 1; // 2^32 + 2,999,999
    // The low word alone would still say 999,999 and give 0. The clock was not set again, so this
    // also relies on the refused step having left it at 2,000,000.
    EXPECT_EQ(QuarnVencAdvanceFrameClock(&b.s->param, me.get(), &b.s->input), 1u);
    // The distance is 4,295,967,295 with remainder 967,295, so the clock lands on 4,297,000,000.
    EXPECT_EQ(me->frameClock,
              (uint64_t{1} << 32) + 2999999 - ((uint64_t{1} << 32) + 2999999 - 2000000) % 1000000);
}

TEST(InputBookkeeping, HybridLtrPattern) {
    // The same record serves all four calls, so the function has to write flags back to 0 and not
    // merely set them.
    VencInputFrame f = {};
    QuarnVencGetLtrPattern(&f, 9, 4);
    EXPECT_EQ(f.markLtrFlag, 0u);
    EXPECT_EQ(f.useLtrFlag, 1u);
    EXPECT_EQ(f.useLtrMask, 1u);
    QuarnVencGetLtrPattern(&f, 8, 4); // position 0 of a four-layer pattern
    EXPECT_EQ(f.markLtrFlag, 1u);
    EXPECT_EQ(f.markLtrSlot, 0u);
    QuarnVencGetLtrPattern(&f, 24, 6);
    EXPECT_EQ(f.markLtrSlot, 1u);
    EXPECT_EQ(f.useLtrMask, 2u);
    // The same frame 24 that marks slot 1 with six layers neither marks nor uses a long-term
    // reference with two.
    QuarnVencGetLtrPattern(&f, 24, 2);
    EXPECT_EQ(f.markLtrFlag, 0u);
    EXPECT_EQ(f.useLtrFlag, 0u);
}

class DynamicConfig : public ::testing::Test {
protected:
    // Builds the record and its configuration queues inside the simulated processor, around the
    // body. A failed ASSERT in the body returns from the body alone, so the queues are still
    // destroyed. Any end other than Idle fails the test.
    void Run(std::function<void(Bookkeeping&)> body) {
        ASSERT_EQ(run.Run([&] {
            Bookkeeping b(16);
            QuarnVencDynCfgCreate(&b.s->dynCfg);
            body(b);
            QuarnVencDynCfgDestroy(&b.s->dynCfg);
        }),
                  RunResult::Idle);
    }
    // GoogleTest makes a new fixture object for each test, so no machine state passes from one to
    // the next.
    pmxtest::FirmwareRun run;
};

TEST_F(DynamicConfig, QueuedChangesCollapseByFrameAndDropTheOldestWhenFull) {
    Run([](Bookkeeping& b) {
        VencDynConfig& d = b.s->dynCfg;
        (void)QuarnVenc_Queue_DynCfg(&d.syncFrameQueue, 0, 5);
        (void)QuarnVenc_Queue_DynCfg(&d.syncFrameQueue, 0, 5);
        // Both requests name frame 5, so they share one entry.
        EXPECT_EQ(QuarnVencRingCount(&d.syncFrameQueue), 1);
        // Frames 100 to 108 are nine entries for a ring of eight. The ninth call still succeeds,
        // and the price is the oldest entry, frame 100, which leaves 101 at the head.
        for (uint32_t frame = 0; frame < 9; ++frame) {
            ASSERT_NE(QuarnVenc_Queue_DynCfg(&d.hierPLayerQueue, frame + 1, 100 + frame), nullptr);
        }
        EXPECT_EQ(QuarnVencRingCount(&d.hierPLayerQueue), 8);
        EXPECT_EQ(static_cast<VencDynCfgEntry*>(QuarnVencRingPeek(&d.hierPLayerQueue))->frameNumber, 101u);
    });
}

TEST_F(DynamicConfig, StampedChangesWaitForTheirFrameUnlessAppliedNow) {
    Run([](Bookkeeping& b) {
        VencDynConfig& d = b.s->dynCfg;
        VencRunConfig applied = {};
        // Frames 0 to 4 are waiting, which puts the head of the list at 0 and nFrameIndex at 5.
        for (uint32_t tag = 0; tag < 5; ++tag) {
            ASSERT_NE(b.Queue(tag), nullptr);
        }
        d.pending.runLayerBitrate[0] = 4000000;
        QuarnVencDynStamp(&d.pending, QUARN_VENC_DYN_BITRATE, b.s->input.nFrameIndex); // due at frame 5
        (void)QuarnVenc_Queue_DynCfg(&d.syncFrameQueue, 0, 5);
        // The mask bit goes with the queue entry: it has to stay pending for as long as the entry
        // is not yet due.
        d.pending.runChangeMask |= QUARN_VENC_DYN_SYNC_FRAME;
        QuarnVencApplyDynamicConfig(&d, &applied, &b.s->param, &b.s->input, 0);
        EXPECT_EQ(applied.runChangeMask & QUARN_VENC_DYN_BITRATE, 0u);
        // Apply-now takes the stamped change; the queued sync request waits for its frame.
        QuarnVencApplyDynamicConfig(&d, &applied, &b.s->param, &b.s->input, 1);
        EXPECT_EQ(applied.runLayerBitrate[0], 4000000u);
        EXPECT_EQ(applied.runChangeMask & QUARN_VENC_DYN_SYNC_FRAME, 0u);
        EXPECT_NE(d.pending.runChangeMask & QUARN_VENC_DYN_SYNC_FRAME, 0u);
        VencInputFrame taken;
        // Taking position 0 five times empties the list, since the rest move down each time. The
        // current number is then nFrameIndex, 5, and the queued request falls due.
        for (uint32_t i = 0; i < 5; ++i) {
            ASSERT_EQ(QuarnVencTakeInputFrame(&b.s->input, 0, &taken), 1u);
        }
        QuarnVencApplyDynamicConfig(&d, &applied, &b.s->param, &b.s->input, 0);
        EXPECT_NE(applied.runChangeMask & QUARN_VENC_DYN_SYNC_FRAME, 0u);
        EXPECT_EQ(d.pending.runChangeMask & QUARN_VENC_DYN_SYNC_FRAME, 0u);
    });
}

TEST_F(DynamicConfig, IntraPeriodFoldsIntoPFramesAndSetsTheGopLength) {
    Run([](Bookkeeping& b) {
        VencDynConfig& d = b.s->dynCfg;
        VencSharedParam& p = b.s->param;
        struct Case {
            uint8_t imageMode;
            uint32_t raw;
            uint32_t gopLength;
        };
        for (const Case c : {Case{0, 0, 32}, Case{2, 0, 0xFFFFFFFF}, Case{0, 1, 77}}) {
            VencRunConfig applied = {};
            // With H.264 picture order count type 2 the output order is the decoding order, so B
            // frames that need reordering have no place.
            p.picOrderCntType = 2;
            p.imageMode = c.imageMode;
            p.rawConfigUsed = c.raw;
            // Set again for each case, so that 77 afterwards means the length was left alone.
            p.gopLength = 77;
            d.pending.runPeriodP = 29;
            d.pending.runPeriodB = 2;
            QuarnVencDynStamp(&d.pending, QUARN_VENC_DYN_PERIOD, 0);
            QuarnVencApplyDynamicConfig(&d, &applied, &p, &b.s->input, 0);
            EXPECT_EQ(applied.runPeriodP, 31u);
            EXPECT_EQ(applied.runPeriodB, 0u);
            EXPECT_EQ(p.gopLength, c.gopLength);
        }
        // A core-usage change applies at once and stays out of the Worker's mask.
        VencRunConfig applied = {};
        d.pending.runDualCore = 1;
        d.pending.runChangeMask |= QUARN_VENC_DYN_DUAL_CORE;
        QuarnVencApplyDynamicConfig(&d, &applied, &p, &b.s->input, 0);
        EXPECT_EQ(p.pairProcessActive, 1);
        // The whole mask is zero, so the period changes from the loop were used up as well.
        EXPECT_EQ(applied.runChangeMask, 0u);
        EXPECT_EQ(d.pending.runChangeMask & QUARN_VENC_DYN_DUAL_CORE, 0u);
    });
}

} // namespace
