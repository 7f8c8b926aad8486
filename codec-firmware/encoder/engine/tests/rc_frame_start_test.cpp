// The frame start: the first frame, the variable-frame-rate skip decision, run-time changes of the buffer,
// peak and window with their transitions, and the target's scaling and clamps.
#include "rc_harness.h"

namespace {

using namespace rctest;

// A rig whose rate control has seen one frame's feedback (the refills run from the next frame on).
void Started(Rig& rig) {
    rig.Create();
    rig.Init();
    (void)rig.Start(0, kI);
    rig.rc->rcFrameLevel.feedbackSeen = 1;
}

TEST(RcFrameStart, TheFirstFrameDoesNoBudgetWork) {
    Rig rig(Config{});
    OnInitialised(rig, [&] {
        const uint32_t target = rig.rc->rcFrameLevel.targetBits;
        const int64_t window = rig.rc->windowBits;
        const int64_t fullness = rig.rc->buffer.fullness;
        const VencRcDecision d = rig.Start(0, kI);
        EXPECT_EQ(d.targetBits, target);
        EXPECT_EQ(d.frameQp, rig.rc->initQpI);
        EXPECT_EQ(rig.rc->windowBits, window);
        EXPECT_EQ(rig.rc->buffer.fullness, fullness);
        EXPECT_EQ(rig.rc->curQpRecord, &rig.rc->qpRecord[kI]);
    });
}

TEST(RcFrameStart, AVariableRateFrameThatWouldOverdrawIsSkippedButNeverTwiceByTheWindow) {
    Config config;
    config.rcFrameMode = 2;
    config.vbv = 1000000;
    Rig rig(config);
    OnFirmware([&] {
        Started(rig);
        RCCtrl* rc = rig.rc;
        rc->buffer.fullness = rc->buffer.size;
        rc->windowBits = -100000; // far below one frame's worth
        EXPECT_EQ(rig.Start(1, kP).skip, 1);
        EXPECT_EQ(rc->skipCount, 1u);
        rc->windowBits = -100000;
        EXPECT_EQ(rig.Start(2, kP).skip, 0); // the frame after a skip
        rc->windowBits = -100000;
        EXPECT_EQ(rig.Start(3, kP).skip, 1);
        // The buffer check of the frame after a skip still skips.
        rc->windowBits = -100000;
        rc->buffer.fullness = 0;
        EXPECT_EQ(rig.Start(4, kP).skip, 1);
        EXPECT_EQ(rc->skipCount, 3u);
        rig.Destroy();
    });
}

TEST(RcFrameStart, TransitionsBelowTwoFramesPerSecondTakeOneFrame) {
    // 1.5 frames per second: fpsQ2 6, a sixth of which is 0 frames; the decrease lands in one frame.
    Config config;
    config.fpsQ16 = 0x18000;
    config.bitrate = 64000;
    Rig rig(config);
    OnFirmware([&] {
        Started(rig);
        RCCtrl* rc = rig.rc;
        ASSERT_EQ(rc->fpsQ2, 6u);
        ASSERT_EQ(rc->buffer.size, 32000);
        const uint32_t rates[QUARN_RC_LAYERS] = {32000};
        QuarnRCSetLayerBitrates(rates, &rc->pending);
        (void)rig.Start(1, kP);
        EXPECT_EQ(rc->bitrate, 32000u);
        EXPECT_EQ(rc->buffer.size, 16000); // half the new rate, at once
        EXPECT_EQ(rc->pending.bufferTransition.active, 0u);
        EXPECT_EQ(rc->pending.windowTransition.active, 0u);
        rig.Destroy();
    });
}

TEST(RcFrameStart, ACbrBufferBelowATenthOfTheNewRateIsNotTakenButTheRateIs) {
    Config config;
    config.vbv = 256000;
    Rig rig(config);
    OnFirmware([&] {
        Started(rig);
        RCCtrl* rc = rig.rc;
        const int64_t size = rc->buffer.size;
        rc->pending.layerBitrate[0] = 512000;
        rc->pending.bufferSize = 40000; // below 51200
        rc->pending.flags = QUARN_RC_CHANGE_RATE | QUARN_RC_CHANGE_BUFFER;
        (void)rig.Start(1, kP);
        EXPECT_EQ(rc->bitrate, 512000u);
        EXPECT_EQ(rc->bufferSizeCfg, 256000u);
        EXPECT_EQ(rc->pending.bufferSize, 256000u);
        EXPECT_EQ(rc->pending.layerBitrate[0], 256000u); // the previous rate: a repeat of 512000 is a change
        EXPECT_EQ(rc->buffer.size, size);
        rig.Destroy();
    });
}

TEST(RcFrameStart, AnMbrPeakBelowOneAndAHalfTimesTheRateIsNotTaken) {
    Config config;
    config.rcType = 2;
    config.peak = 400000;
    Rig rig(config);
    OnFirmware([&] {
        Started(rig);
        RCCtrl* rc = rig.rc;
        const int64_t size = rc->buffer.size;
        rc->pending.peakBitrate = 300000; // below 1.5 x 256000
        rc->pending.flags = QUARN_RC_CHANGE_PEAK;
        (void)rig.Start(1, kP);
        EXPECT_EQ(rc->peakBitrate, 400000u);
        EXPECT_EQ(rc->pending.peakBitrate, 400000u);
        EXPECT_EQ(rc->buffer.size, size);
        // A peak that is taken shrinks the buffer over a second of frames.
        rc->pending.peakBitrate = 384000;
        rc->pending.flags = QUARN_RC_CHANGE_PEAK;
        (void)rig.Start(2, kP);
        EXPECT_EQ(rc->peakBitrate, 384000u);
        EXPECT_EQ(rc->pending.peakTransition.framesLeft, 29u);
        EXPECT_EQ(rc->buffer.size, size - (size - 128000) / 30);
        rig.Destroy();
    });
}

TEST(RcFrameStart, AfterARateDecreaseTheWindowRestartsAtTheNewBudgetLessOneFrame) {
    struct Case {
        uint8_t hostType;
        uint32_t frames; // the deficit is paid off over them
    };
    for (const Case c : {Case{1, 15}, Case{3, 30}}) {
        Config config;
        config.rcType = c.hostType;
        config.peak = c.hostType == 3 ? 512000 : 0;
        Rig rig(config);
        OnFirmware([&] {
            Started(rig);
            RCCtrl* rc = rig.rc;
            rc->windowBits = rc->windowBitsInit - 60000;
            const uint32_t rates[QUARN_RC_LAYERS] = {128000};
            QuarnRCSetLayerBitrates(rates, &rc->pending);
            // The refill of this frame start adds the new rate's frame first; keep it out of the figures.
            rc->rcFrameLevel.feedbackSeen = 0;
            (void)rig.Start(1, kP);
            const uint32_t perFrame = 128000 * 4 / 120;
            const int64_t budget = static_cast<int64_t>(perFrame) * rc->framesInWindow / 64;
            const int32_t step = 60000 / static_cast<int32_t>(c.frames);
            EXPECT_EQ(rc->bitsPerFrame, perFrame);
            EXPECT_EQ(rc->windowBitsInit, budget);
            EXPECT_EQ(rc->pending.windowTransition.step, step);
            EXPECT_EQ(rc->pending.windowTransition.framesLeft, c.frames - 1);
            EXPECT_EQ(rc->windowBits, budget - perFrame - step);
            rig.Destroy();
        });
    }
}

TEST(RcFrameStart, AllIntraVbrTargetsStayBetweenSevenAndElevenTenthsOfAFrame) {
    Config config;
    config.rcType = 3;
    config.pFrames = 0;
    config.vbv = 2000000;
    Rig rig(config);
    OnInitialised(rig, [&] {
        Plant plant(rig);
        ClosedLoop loop(rig, plant);
        loop.scene = [](uint32_t n) {
            Scene s;
            s.intraBitsPerPixel = n % 10 < 5 ? 10.0 : 80.0;
            return s;
        };
        const auto records = loop.Run(40);
        const uint32_t bpf = rig.rc->bitsPerFrame;
        for (size_t i = 1; i < records.size(); ++i) {
            EXPECT_GE(records[i].target, bpf * 7 / 10) << i;
            EXPECT_LE(records[i].target, bpf * 11 / 10) << i;
        }
    });
}

TEST(RcFrameStart, ITargetsGrowBy21SixteenthsThenMeetTheTypeClamps) {
    // Window share 50000 (100000 x 500 / 1000), x 21/16 = 65625; bits per frame 8533 at 30 fps.
    struct Case {
        uint8_t rcType;
        uint32_t want;
    };
    for (const Case c : {Case{2, 65625}, Case{1, 3 * 8533}, Case{0, 8533 * 3 / 2}, Case{3, 65625}}) {
        Rig rig(Config{});
        OnInitialised(rig, [&] {
            RCCtrl* rc = rig.rc;
            rc->rcType = c.rcType;
            rc->rcFrameLevel.frameType = kI;
            rc->frameNumber = 30;
            rc->windowBits = 100000;
            rc->iInWindow = 64;
            rc->pInWindow = rc->bInWindow = 0;
            rc->complexity.xIAvg = 1000;
            rc->complexity.xCur = 500;
            rc->buffer.size = rc->buffer.fullness = 10000000;
            QuarnRCFrameTargetBits(rc);
            EXPECT_EQ(rc->rcFrameLevel.targetBits, c.want) << int{c.rcType};
        });
    }
}

TEST(RcFrameStart, TargetsAreAtMostSevenEighthsOfTheBufferAndAnEmptyWindowGivesAnEighthFrame) {
    Rig rig(Config{});
    OnInitialised(rig, [&] {
        RCCtrl* rc = rig.rc;
        rc->rcFrameLevel.frameType = kP;
        rc->rcFrameLevel.frameDurationUs = 1000000 / 30;
        rc->windowBits = 0;
        QuarnRCFrameTargetBits(rc);
        EXPECT_EQ(rc->rcFrameLevel.targetBits, rc->bitsPerFrame / 8);
        rc->windowBits = 100000000;
        rc->buffer.fullness = 8000;
        QuarnRCFrameTargetBits(rc);
        EXPECT_EQ(rc->rcFrameLevel.targetBits, 7000u);
    });
}

} // namespace
