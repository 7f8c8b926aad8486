// Adaptive sub-GOP end detection: the gap and GOP limits by frame rate, the detection rules, the bump
// check and the bump target, and a closed-loop run in which motion ends sub-GOPs and bumped anchors get
// their larger targets.
#include "rc_harness.h"

namespace {

using namespace rctest;

Config Adaptive(uint32_t fps = 30) {
    Config config;
    config.adaptiveGop = 1;
    config.rcType = 2;
    config.fpsQ16 = fps << 16;
    config.pFrames = 59;
    return config;
}

TEST(RcAdaptiveB, TheGapAndTheLongestSubGopFollowTheFrameRate) {
    struct Case {
        uint32_t fps, gap, longest;
    };
    for (const Case c : {Case{30, 5, 16}, Case{60, 7, 31}, Case{15, 5, 16}}) {
        Rig rig(Adaptive(c.fps));
        OnInitialised(rig, [&] {
            EXPECT_EQ(rig.rc->adapB.minGapFrames, c.gap) << c.fps;
            EXPECT_EQ(rig.rc->adapB.MaxGOPSize, c.longest) << c.fps;
            EXPECT_EQ(rig.rc->adapB.bumpQp, 55u);
            EXPECT_EQ(rig.rc->adapB.lastBumpFrame, -1);
        });
    }
}

TEST(RcAdaptiveB, NothingIsDetectedBelowTheGapWhateverTheMotion) {
    Rig rig(Adaptive());
    OnInitialised(rig, [&] {
        RCCtrl* rc = rig.rc;
        rig.me->interBlocks = 0; // maximal ratios
        rig.me->mvHorSum = rig.me->mvVerSum = 100000;
        for (uint32_t since = 0; since < 5; ++since) {
            rc->adapB.nFramesSinceAnchor = since;
            EXPECT_EQ(QuarnRCAdapDetectGopEnd(176, 144, nullptr, rig.me.get(), rc), 0u) << since;
        }
        rc->adapB.nFramesSinceAnchor = 5;
        EXPECT_EQ(QuarnRCAdapDetectGopEnd(176, 144, nullptr, rig.me.get(), rc), 1u);
        // The longest sub-GOP ends one whatever the motion.
        QuarnRCAdapResetAccumulators(&rc->adapB);
        rig.me->interBlocks = 396;
        rig.me->mvHorSum = rig.me->mvVerSum = 0;
        rc->adapB.nFramesSinceAnchor = 15;
        EXPECT_EQ(QuarnRCAdapDetectGopEnd(176, 144, nullptr, rig.me.get(), rc), 0u);
        rc->adapB.nFramesSinceAnchor = 16;
        EXPECT_EQ(QuarnRCAdapDetectGopEnd(176, 144, nullptr, rig.me.get(), rc), 1u);
    });
}

TEST(RcAdaptiveB, ZeroInterBlocksGiveTheMaximalRatios) {
    Rig rig(Adaptive());
    OnInitialised(rig, [&] {
        rig.me->interBlocks = 0;
        rig.rc->adapB.nFramesSinceAnchor = 6;
        (void)QuarnRCAdapDetectGopEnd(176, 144, nullptr, rig.me.get(), rig.rc);
        EXPECT_EQ(rig.rc->adapB.CurMVr, 64ll * 0x7FFFFFFF);
        EXPECT_EQ(rig.rc->adapB.CurMVc, 64ll * 0x7FFFFFFF);
    });
}

TEST(RcAdaptiveB, TheBumpCheckRulesOverrideInOrder) {
    // 176 x 144: inter counts of 237 or fewer are below 60 % (rule 2), of 79 or fewer below 20 % (rule 3).
    struct Case {
        const char* name;
        int64_t mvr;
        uint32_t inter;
        uint32_t counter; // frames since the I frame (intra period 60, longest sub-GOP 16)
        uint32_t result;  // 1: not bumped
    };
    for (const Case& c : {
             Case{"quiet and mostly inter: bumped", 100, 300, 10, 0},
             Case{"large vertical motion", 7681, 300, 10, 1},
             Case{"few inter blocks", 100, 200, 10, 1},
             Case{"under 20 % inter: bumped after all", 7681, 50, 10, 0},
             Case{"under 20 % inter, but the I frame is near", 100, 50, 50, 1},
         }) {
        Rig rig(Adaptive());
        OnInitialised(rig, [&] {
            rig.rc->adapB.CurMVr = c.mvr;
            rig.me->interBlocks = c.inter;
            VencRcDecision d{};
            d.frameCounter = c.counter;
            EXPECT_EQ(QuarnRCAdapCheckBump(&d, rig.rc, &rig.param(), rig.me.get()), c.result) << c.name;
        });
    }
}

TEST(RcAdaptiveB, BumpTargetsGrowWithTheSubGopAndHoldAtSixteen) {
    Rig rig(Adaptive());
    OnInitialised(rig, [&] {
        RCCtrl* rc = rig.rc;
        rc->anchorTargetBits = 1000;
        rc->rcFrameLevel.frameType = kP;
        struct Case {
            uint32_t frames, bits;
        };
        for (const Case c : {Case{2, 1000}, Case{4, 2000}, Case{8, 3000}, Case{16, 7000}, Case{40, 7000}}) {
            rc->adapB.framesAtLastAnchor = c.frames;
            EXPECT_EQ(QuarnRCAdapBumpTargetBits(rc), c.bits) << c.frames;
        }
        rc->anchorTargetBits = 10000;
        EXPECT_EQ(QuarnRCAdapBumpTargetBits(rc), 5 * rc->bitsPerFrame); // at most five frames
        rc->rcFrameLevel.frameType = kI;
        EXPECT_EQ(QuarnRCAdapBumpTargetBits(rc), 12000u);
    });
}

TEST(RcAdaptiveB, InClosedLoopAMotionJumpEndsTheSubGopAndTheBumpedAnchorGetsMoreBits) {
    Rig rig(Adaptive());
    OnInitialised(rig, [&] {
        Plant plant(rig);
        ClosedLoop loop(rig, plant);
        loop.type = [](uint32_t n) { return GopType(n, 60, 0); };
        // The ME statistics: steady motion of two pixels per inter block, five times that from frame 21.
        const uint32_t jump = 21;
        loop.beforeFrame = [&](uint32_t n) {
            rig.me->interBlocks = 380;
            rig.me->mvHorSum = 380 * (n >= jump && n < jump + 5 ? 40 : 8);
            rig.me->mvVerSum = 380;
        };
        const auto records = loop.Run(60);
        // The longest sub-GOP ended at 16; the jump ends the next one five frames later.
        EXPECT_TRUE(records[16].bumped);
        EXPECT_TRUE(records[jump].bumped);
        for (uint32_t n = 17; n < jump; ++n) {
            EXPECT_FALSE(records[n].bumped) << n;
        }
        EXPECT_GT(records[jump].target, 2 * records[jump - 1].target);
        EXPECT_LT(records[jump].qp, records[jump - 1].qp);
        EXPECT_GT(records[jump + 1].qp, records[jump].qp); // the model keeps the bumped frame out
        // Near the next I frame nothing is bumped any more.
        for (uint32_t n = 45; n < 60; ++n) {
            EXPECT_FALSE(records[n].bumped) << n;
        }
    });
}

} // namespace
