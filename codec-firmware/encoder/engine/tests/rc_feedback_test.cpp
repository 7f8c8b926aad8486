// The feedback: distortion in whole tens of dB, the coefficient table (VP8 windows), the walk to the QP of
// the frame's coefficient count, the charge of the first MBR/VBR frames, the error percentages, the pairing
// of the split stage's results through the rings, the bumped anchor's scratch records and the run-time
// configuration's entry points.
#include "rc_harness.h"

namespace {

using namespace rctest;

// A fed frame: the statistics buffer holds the given histogram, coefficient count and nothing else.
VencVppFeedback Fed(Rig& rig, uint32_t type, uint32_t qp, uint32_t frameNumber, uint32_t header,
                    uint32_t texture) {
    VencRcDecision d{};
    d.frameType = static_cast<uint8_t>(type);
    d.frameQp = static_cast<uint8_t>(qp);
    Coded c;
    c.headerBits = header;
    c.textureBits = texture;
    c.estHeaderBits = header;
    c.estTextureBits = texture;
    c.blocks8x8 = 4 * 99;
    c.qpSum = qp * c.blocks8x8;
    return VppFeedback(rig, d, frameNumber, c, hal_fw_addr(rig.stats));
}

TEST(RcFeedback, PsnrIsAWholeMultipleOfTenDecibels) {
    Rig rig(Config{});
    OnInitialised(rig, [&] {
        struct Case {
            uint64_t sse;
            float psnr;
        };
        // 255^2 x 25344 = 1,647,993,600 over the SSE.
        for (const Case c : {Case{0, 99.99f}, Case{1, 90.0f}, Case{1647993600, 0.0f}, Case{164799, 40.0f},
                             Case{1647993, 30.0f}, Case{16479936, 20.0f}}) {
            VencVppFeedback f = Fed(rig, kI, 30, 0, 1000, 5000);
            f.distortionHi = static_cast<uint32_t>(c.sse >> 32);
            f.distortionLo = static_cast<uint32_t>(c.sse);
            const uint32_t entry = rig.rc->resultWrite;
            QuarnRCFrameDone(rig.rc, &f);
            EXPECT_FLOAT_EQ(rig.rc->resultRing[entry].psnr, c.psnr) << c.sse;
            EXPECT_FLOAT_EQ(rig.rc->complexity.psnr[QUARN_RC_POINT_I], c.psnr) << c.sse;
        }
    });
}

TEST(RcFeedback, Vp8CountsFillTheSixtyFourIndicesEndingAtTheWindowTop) {
    struct Case {
        uint8_t qpHigh;
        uint32_t first;
    };
    for (const Case c : {Case{40, 0}, Case{100, 37}}) {
        Config config;
        config.codec = QUARN_VENC_CODEC_VP8;
        Rig rig(config);
        OnInitialised(rig, [&] {
            RhoQPData& r = rig.rc->qpRecord[kP];
            r.qpHigh = c.qpHigh;
            r.lastQP = c.qpHigh;
            for (uint32_t i = 0; i < 64; ++i) {
                rig.stats[i] = 1;
            }
            rig.stats[66] = 10; // the frame's coefficients
            const VencVppFeedback f = Fed(rig, kP, c.qpHigh, 1, 500, 2000);
            QuarnRCFrameDone(rig.rc, &f);
            // Cumulated downwards: table[q] = the counts from q to the window top.
            for (uint32_t q = 0; q < 128; ++q) {
                const uint32_t want = q > c.first + 63 ? 0 : c.first + 64 - std::max(q, c.first);
                ASSERT_EQ(r.table[q], want) << q;
            }
            EXPECT_EQ(r.nnzHistory[0], 10u);
            // The QP whose count is nearest the frame's 10: 10 counts remain from the index 9 below the top.
            EXPECT_EQ(r.avgQpNNZ, c.first + 54);
        });
    }
}

TEST(RcFeedback, TheFirstThreeMbrFramesChargeAtMostOneFrame) {
    Config config;
    config.rcType = 2;
    config.peak = 512000;
    Rig rig(config);
    OnInitialised(rig, [&] {
        const uint32_t bpf = rig.rc->bitsPerFrame;
        for (uint32_t n = 0; n < 4; ++n) {
            const int64_t window = rig.rc->windowBits;
            const int64_t fullness = rig.rc->buffer.fullness;
            const VencVppFeedback f = Fed(rig, n == 0 ? kI : kP, 30, n, 1000, 5 * bpf);
            QuarnRCFrameDone(rig.rc, &f);
            const int64_t charged = n < 3 ? bpf : f.headerBits + f.textureBits;
            EXPECT_EQ(window - rig.rc->windowBits, charged) << n;
            EXPECT_EQ(fullness - rig.rc->buffer.fullness, charged) << n;
        }
    });
}

TEST(RcFeedback, ErrorsAreTruncatedTowardZeroAndKeepTheirSign) {
    Rig rig(Config{});
    OnInitialised(rig, [&] {
        struct Case {
            uint32_t target, total;
            int16_t error;
        };
        // (target - total) x 100 / (target + 1).
        for (const Case c : {Case{1000, 1013, -1}, Case{1000, 987, 1}, Case{999, 0, 99},
                             Case{100, 2000, -1881}, Case{10, 1000000, INT16_MIN}}) {
            rig.rc->rcFrameLevel.targetBits = c.target;
            VencVppFeedback f = Fed(rig, kP, 30, 5, 0, 0);
            f.headerBits = std::min(c.total, 13u);
            f.textureBits = c.total - f.headerBits;
            QuarnRCFrameDone(rig.rc, &f);
            EXPECT_EQ(rig.rc->frameBits[kP].bitErrorPct, c.error) << c.target << " " << c.total;
        }
    });
}

TEST(RcFeedback, SplitStageResultsPairWithTheirStreamReportsThroughTheRings) {
    Config config;
    config.pipelineMode = 1;
    config.pipelineExtra = 1;
    Rig rig(config);
    rig.param().pipelineAux = 1; // the rings wrap after three entries
    OnInitialised(rig, [&] {
        RCCtrl* rc = rig.rc;
        // Two frames' pre-processing reports before the first stream report.
        for (uint32_t n = 0; n < 2; ++n) {
            rc->rcFrameLevel.targetBits = 9000 + n;
            VencVppFeedback f = Fed(rig, kP, 30 + n, n, 100 + n, 1000 + n); // the unit's estimates
            QuarnRCFrameDone(rc, &f);
        }
        EXPECT_EQ(rc->resultWrite, 2u);
        EXPECT_EQ(rc->resultRing[1].headerBits, 101u);
        const int64_t window = rc->windowBits;
        // The stream report of frame 0 takes result 0: its estimates give the ratio, its target the error.
        VencRcDecision d{};
        d.frameType = kP;
        d.frameQp = 30;
        Coded c;
        c.headerBits = 200;
        c.textureBits = 1848; // 2048 in all
        VencVspFeedback s = VspFeedback(d, 0, c);
        rc->rcFrameLevel.targetBits = 9001;
        QuarnRCFrameDoneSplit(rc, &s);
        const RCFrameBits& f = rc->frameBits[kP];
        EXPECT_EQ(rc->resultRead, 1u);
        EXPECT_EQ(rc->bitsRingWrite, 1u);
        EXPECT_EQ(f.totalBits, 2048u);
        EXPECT_EQ(window - rc->windowBits, 2048);
        EXPECT_EQ(f.scaledHeaderBits, 100u);
        EXPECT_EQ(f.ratioQ16, (1000u * 65536 + 1848 / 2) / 1849);
        EXPECT_EQ(f.bitErrorPct, (9000 - 2048) * 100 / 9002);
        // Frames 1 and 2 wrap both rings to 0.
        d.frameQp = 31;
        s = VspFeedback(d, 1, c);
        QuarnRCFrameDoneSplit(rc, &s);
        EXPECT_EQ(f.scaledHeaderBits, 101u);
        VencVppFeedback third = Fed(rig, kP, 32, 2, 102, 1002);
        QuarnRCFrameDone(rc, &third);
        s = VspFeedback(d, 2, c);
        QuarnRCFrameDoneSplit(rc, &s);
        EXPECT_EQ(rc->resultWrite, 0u);
        EXPECT_EQ(rc->resultRead, 0u);
        EXPECT_EQ(rc->bitsRingWrite, 0u);
        EXPECT_EQ(f.scaledHeaderBits, 102u);
    });
}

TEST(RcFeedback, ABumpedAnchorLeavesTheModelUntouched) {
    Config config;
    config.adaptiveGop = 1;
    Rig rig(config);
    OnInitialised(rig, [&] {
        RCCtrl* rc = rig.rc;
        rc->adapB.lastBumpFrame = 7;
        rig.stats[54] = 321; // the coefficient count
        const RhoQPData before = rc->qpRecord[kP];
        const uint64_t complexity = rc->complexity.xP;
        const VencVppFeedback f = Fed(rig, kP, 27, 7, 1000, 9000);
        QuarnRCFrameDone(rc, &f);
        EXPECT_EQ(std::memcmp(&before, &rc->qpRecord[kP], sizeof(before)), 0);
        EXPECT_EQ(rc->complexity.xP, complexity);
        EXPECT_EQ(rc->adapB.bumpQpValid, 1u);
        EXPECT_EQ(rc->adapB.bumpQp, 27u);
        EXPECT_EQ(rc->adapB.bumpQpLast, 321);
        // Any other P frame is taken into the model.
        const VencVppFeedback g = Fed(rig, kP, 28, 8, 1000, 9000);
        QuarnRCFrameDone(rc, &g);
        EXPECT_EQ(rc->qpRecord[kP].lastQP, 28);
        EXPECT_EQ(rc->complexity.xP, 28u * (1000 + 9000 + (10000 + 127) / 128 * 128 - 10000));
    });
}

TEST(RcFeedback, RunTimeChangesAreRecordedOnlyWhenTheyDiffer) {
    RCPendingChange change{};
    change.fpsQ2 = 4;
    QuarnRCSetFrameRate(65535, &change);
    EXPECT_EQ(change.flags, 0u); // 65535 is recorded as 4, which it already was
    QuarnRCSetFrameRate(30u << 16, &change);
    EXPECT_EQ(change.fpsQ2, 120u);
    EXPECT_EQ(change.flags, QUARN_RC_CHANGE_FPS);
    change.flags = 0;
    const uint32_t same[QUARN_RC_LAYERS] = {};
    QuarnRCSetLayerBitrates(same, &change);
    EXPECT_EQ(change.flags, 0u);
    const uint32_t rates[QUARN_RC_LAYERS] = {0, 0, 70000};
    QuarnRCSetLayerBitrates(rates, &change);
    EXPECT_EQ(change.flags, QUARN_RC_CHANGE_RATE);
    EXPECT_EQ(change.layerBitrate[2], 70000u);
    QuarnRCSetIntraPeriod(0, 0, &change);
    EXPECT_EQ(change.flags, QUARN_RC_CHANGE_RATE);
    QuarnRCSetIntraPeriod(29, 0, &change);
    EXPECT_EQ(change.flags, QUARN_RC_CHANGE_RATE | QUARN_RC_CHANGE_PERIOD);
    EXPECT_EQ(change.numP, 29u);
}

} // namespace
