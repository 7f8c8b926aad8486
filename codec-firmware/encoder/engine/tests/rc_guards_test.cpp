// Where the rate-control arithmetic would divide by zero, loop without end or write past a table, it keeps
// going soundly: a zero bit rate, a layer without frames in a short GOP, a zero estimate ratio, a model QP
// outside the window of the I-frame target correction, the long-term mode before any P frame, and
// pictures taller than the 256 rows of the row sums.
#include "rc_harness.h"

namespace {

using namespace rctest;

TEST(RcGuards, AZeroBitRateRunsWithoutDividingByZero) {
    for (const uint32_t codec : {QUARN_VENC_CODEC_H264, QUARN_VENC_CODEC_HEVC, QUARN_VENC_CODEC_VP8}) {
        Config config;
        config.codec = codec;
        config.bitrate = 0;
        Rig rig(config);
        OnInitialised(rig, [&] {
            EXPECT_EQ(rig.rc->bitsPerFrame, 0u);
            Plant plant(rig);
            ClosedLoop loop(rig, plant);
            const auto records = loop.Run(40);
            for (const FrameRecord& r : records) {
                EXPECT_LE(r.qp, plant.MaxQp());
            }
            // The complexity QP of a zero target is the coarsest step.
            rig.rc->rcFrameLevel.targetBits = 0;
            const uint32_t q = QuarnRCComplexityQp(rig.rc, &rig.rc->frameBits[kP], 30);
            if (codec == QUARN_VENC_CODEC_VP8) {
                EXPECT_LE(q, 127u);
            } else {
                EXPECT_EQ(q, 51u);
            }
        });
    }
}

TEST(RcGuards, ALayerWithoutFramesInAShortGopCountsOneFrame) {
    Config config;
    config.layerStructure = 1;
    config.layerWiseRc = 1;
    config.layerBitrateGiven = 1;
    config.pFrames = 2; // GOP 3 over 4 layers: layers 0 and 1 get 3 >> 3 = 0 frames
    config.layerRates[1] = 100000;
    config.layerRates[2] = 100000;
    config.layerRates[3] = 100000;
    Rig rig(config);
    rig.run.runHierPLayers = 3;
    OnInitialised(rig, [&] {
        const RCLayerBlock* lb = rig.rc->layerBlock;
        EXPECT_EQ(lb->framesPerGop[1], 0u);
        EXPECT_EQ(lb->layerBitsPerFrame[1], 3u * 100000 * 4 / 120); // as one frame per GOP
    });
}

TEST(RcGuards, AZeroEstimateRatioGivesTheSmallestRatio) {
    Rig rig(Config{});
    OnInitialised(rig, [&] {
        RCFrameBits& f = rig.rc->frameBits[kP];
        f.ratioQ16 = 0;
        f.estTexture = 3;
        f.sgFrame = 5;
        f.apFrame = 4;
        rig.rc->rcFrameLevel.frameType = kP;
        QuarnRCUpdateTextureEstimate(rig.rc);
        EXPECT_EQ(f.modelTexture, 3u * 65536);
    });
}

TEST(RcGuards, TheITargetCorrectionEndsWhenTheModelQpLiesOutsideTheWindow) {
    Rig rig(Config{});
    OnInitialised(rig, [&] {
        RCCtrl* rc = rig.rc;
        RhoQPData& i = rc->qpRecord[kI];
        for (uint32_t q = 0; q < QUARN_RC_TABLE_QPS; ++q) {
            i.table[q] = static_cast<uint32_t>(100000.0 * std::pow(0.8, q));
        }
        i.nnzHistory[0] = i.nnzHistory[1] = 2000;
        RCFrameBits& f = rc->frameBits[kI];
        f.headerBits = 500;
        f.modelTexture = f.modelTexturePrev = 10000;
        // The window is 20..40 around the P frames' QP 30. A target of 8000 bits asks for 1500
        // coefficients, more than QP 20 keeps: the lookup gives 20. The model line of the two I frames
        // (40 dB at QP 30, 30 dB at QP 36) puts the P frames' 48 dB at QP 16, four below the window: the
        // target moves up, which cannot lower the QP past the window's edge, and the walk ends there.
        rc->qpRecord[kP].lastQP = 30;
        rc->complexity.psnr[QUARN_RC_POINT_I] = 40.0f;
        rc->complexity.qp[QUARN_RC_POINT_I] = 30;
        rc->complexity.psnr[QUARN_RC_POINT_I_PREV] = 30.0f;
        rc->complexity.qp[QUARN_RC_POINT_I_PREV] = 36;
        rc->complexity.psnr[QUARN_RC_POINT_P] = 48.0f;
        ASSERT_EQ(QuarnRCLookupQpForBits(rc, &i, &f, 8000, 20, 40), 20);
        uint32_t target = 8000;
        QuarnRCAdjustTargetByModel(rc, &target);
        EXPECT_EQ(target, 8000u);
        // Without a model line the walk heads for the previous QP, below the window too.
        rc->complexity.psnr[QUARN_RC_POINT_I_PREV] = 40.0f;
        rc->rcFrameLevel.prevFrameQP = 5;
        QuarnRCAdjustTargetByModel(rc, &target);
        EXPECT_EQ(target, 8000u);
    });
}

TEST(RcGuards, TheLongTermModeWaitsForAPFramesPsnr) {
    Config config;
    config.longTermMode = 1;
    Rig rig(config);
    OnInitialised(rig, [&] {
        const int64_t window = rig.rc->windowBits;
        QuarnRCLongTermRate(rig.rc, kP, rig.rc->bitsPerFrame, 4);
        EXPECT_EQ(rig.rc->windowBits, window + rig.rc->bitsPerFrame);
        EXPECT_EQ(rig.rc->sessionBlock->longTermRate, 0u);
        // With a PSNR of 40 dB the rate becomes 36 / 40 of the configured one.
        rig.rc->complexity.psnr[QUARN_RC_POINT_P] = 40.0f;
        QuarnRCLongTermRate(rig.rc, kP, rig.rc->bitsPerFrame, 4);
        EXPECT_EQ(rig.rc->sessionBlock->longTermRate, 256000u * 36 / 40);
        EXPECT_EQ(rig.rc->bitsPerFrame, (230400u + 15) / 30);
    });
}

TEST(RcGuards, PicturesTallerThan256RowsSumTheirFirst256) {
    Config config;
    config.width = 1920;
    config.height = 4608; // 288 block rows
    Rig rig(config);
    rig.param().rc.rowThresholdField = 20; // every row below the threshold of 10
    rig.param().rc.rowLimitField = 600;
    OnInitialised(rig, [&] {
        RCCtrl* rc = rig.rc;
        auto* map = reinterpret_cast<uint16_t*>(rig.stats + 52 + 3);
        for (uint32_t r = 0; r < 288; ++r) {
            map[r] = 7;
        }
        RhoQPData* current = rc->curQpRecord;
        rc->lastFrameX = 0x12345678;
        VencRcDecision d{};
        d.frameType = kP;
        d.frameQp = 30;
        Coded c;
        c.headerBits = 100;
        c.textureBits = 900;
        const VencVppFeedback f = VppFeedback(rig, d, 1, c, hal_fw_addr(rig.stats));
        QuarnRCFrameDone(rc, &f);
        EXPECT_EQ(rc->mbrc.rowSums[255], 7);
        EXPECT_EQ(rc->lastFrameX, 0x12345678u);
        EXPECT_EQ(rc->curQpRecord, current);
        // The scan ends with the last summed row: the largest sum, the later on ties.
        QuarnRCSelectMbRows(rc, 0);
        EXPECT_EQ(rc->mbrc.rowCount, 255u);
    });
}

} // namespace
