// The frame QP: the model's windows and type rules, the CBR drop after a coarse I frame, the stability rule,
// the per-type steps, fixed-QP frames, segment QPs and the HEVC and VP8 hardware tables.
#include "quarn_venc_rc_tables.h"
#include "rc_harness.h"

namespace {

using namespace rctest;

// A P record with a coefficient table falling by a quarter per QP around QP 30, fed once.
void ModelledP(RCCtrl* rc) {
    RhoQPData& r = rc->qpRecord[kP];
    r.initialised = 1;
    r.lastQP = 30;
    r.qpLow = 20;
    r.qpHigh = 45;
    r.avgQpNNZ = 30;
    for (uint32_t q = 0; q < QUARN_RC_TABLE_QPS; ++q) {
        // The count is 1250 at QP 29, 1000 at QP 30 and 800 at QP 31, so a wanted count near 1000
        // picks QP 30 without a tie.
        r.table[q] = static_cast<uint32_t>(1000.0 * std::pow(1.25, 30.0 - q));
    }
    r.nnzHistory[0] = 1000;
    // In 1/256 bit per coefficient: a texture budget of 6238 bits gives 6238 x 256 / 1597 = 999
    // coefficients.
    r.bitsPerNNZ = 1597;
    RCFrameBits& f = rc->frameBits[kP];
    f.headerBits = 1000;
    f.modelTexture = 0; // keeps bitsPerNNZ
    f.totalBits = 8000;
    rc->rcFrameLevel.frameType = kP;
    rc->rcFrameLevel.prevFrameType = kP;
    rc->rcFrameLevel.frameQP = 30;
    rc->rcFrameLevel.prevFrameQP = 30;
    // 999 coefficients: QP 30 is nearest.
    rc->rcFrameLevel.targetBits = 1000 + 6238;
    // The window must be positive here, or the negative-window rule would answer instead of the
    // table.
    rc->windowBits = 100000;
}

// The cases share one record and run in order: each one changes a single input, and the window is
// restored before the header rule is tried, so that only one rule decides at a time.
TEST(RcFrameQp, WindowAndTypeRules) {
    Rig rig(Config{});
    OnInitialised(rig, [&] {
        RCCtrl* rc = rig.rc;
        RhoQPData* p = &rc->qpRecord[kP];
        ModelledP(rc);
        EXPECT_EQ(QuarnRCModelQp(rc, p, &rc->frameBits[kP]), 30u);
        // A negative window gives the top of the window.
        rc->windowBits = -1;
        EXPECT_EQ(QuarnRCModelQp(rc, p, &rc->frameBits[kP]), 45u);
        rc->windowBits = 100000;
        // No header bits known for the type: the current QP stays.
        rc->frameBits[kP].headerBits = 0;
        // 33 differs from the 30 that the table would give, so the result shows that the lookup
        // was passed over.
        rc->rcFrameLevel.frameQP = 33;
        EXPECT_EQ(QuarnRCModelQp(rc, p, &rc->frameBits[kP]), 33u);
        // A B frame is coded at the previous anchor's QP + 2.
        RhoQPData* b = &rc->qpRecord[kB];
        b->initialised = 1;
        // The window of 10 to 50 leaves room for 31 + 2 = 33, so no clamp takes part in the
        // result.
        b->qpLow = 10;
        b->qpHigh = 50;
        rc->frameBits[kB].headerBits = 500;
        rc->rcFrameLevel.frameType = kB;
        rc->rcFrameLevel.prevFrameQP = 31;
        EXPECT_EQ(QuarnRCModelQp(rc, b, &rc->frameBits[kB]), 33u);
    });
}

// The two calls belong together: the first raises the QP and sets qpDropFlag, the second finds the
// flag set and clears it. The record stays as ModelledP left it, so the plain model answer would
// be 30 both times.
TEST(RcFrameQp, ACbrPRightAfterAnICodedTenHigherClosesTwoThirdsOfTheGap) {
    Config config;
    config.pipelineExtra = 1;
    Rig rig(config);
    OnInitialised(rig, [&] {
        RCCtrl* rc = rig.rc;
        // The drop rule is one of CBR, so the test stops here if the default configuration gives
        // another type.
        ASSERT_EQ(rc->rcType, 1);
        RhoQPData* p = &rc->qpRecord[kP];
        ModelledP(rc);
        rc->rcFrameLevel.prevFrameType = kI;
        rc->rcFrameLevel.prevFrameQP = 40;
        EXPECT_EQ(QuarnRCModelQp(rc, p, &rc->frameBits[kP]), 36u); // 30 + 10 x 2 / 3
        EXPECT_EQ(rc->qpDropFlag, 1);
        // The next P frame with frames in flight: one below the previous QP, and the flag is done.
        rc->rcFrameLevel.prevFrameType = kP;
        rc->rcFrameLevel.prevFrameQP = 36;
        // 36 - 1 = 35 and not the model's 30: the QP comes down by a single step from the previous
        // frame.
        EXPECT_EQ(QuarnRCModelQp(rc, p, &rc->frameBits[kP]), 35u);
        EXPECT_EQ(rc->qpDropFlag, 0);
    });
}

// Every call of QuarnRCModelQp stands for one more P frame. The model inputs stay the same, so the
// lookup keeps answering 30 and only the error percentage and the hold counter can change the
// result.
TEST(RcFrameQp, TheStabilityRuleMovesAHeldQpAfterThreeFramesFarOffTarget) {
    Config config;
    config.segmentMode = 1;
    Rig rig(config);
    OnInitialised(rig, [&] {
        RCCtrl* rc = rig.rc;
        RhoQPData* p = &rc->qpRecord[kP];
        RCFrameBits* f = &rc->frameBits[kP];
        ModelledP(rc);
        f->targetAtCoding = rc->rcFrameLevel.targetBits;
        // 20 % under the target, frame after frame: held twice, moved down on the third.
        f->bitErrorPct = 20;
        EXPECT_EQ(QuarnRCModelQp(rc, p, f), 30u);
        EXPECT_EQ(f->holdCount, 1u);
        EXPECT_EQ(QuarnRCModelQp(rc, p, f), 30u);
        EXPECT_EQ(f->holdCount, 2u);
        EXPECT_EQ(QuarnRCModelQp(rc, p, f), 29u);
        // The move restarts the count, so the next move needs three held frames again; the call
        // below therefore gives 30, not 28 or 29.
        EXPECT_EQ(f->holdCount, 0u);
        // A frame within 10 % clears the counter; a sign change does too.
        EXPECT_EQ(QuarnRCModelQp(rc, p, f), 30u);
        f->bitErrorPct = 5;
        EXPECT_EQ(QuarnRCModelQp(rc, p, f), 30u);
        EXPECT_EQ(f->holdCount, 0u);
        f->bitErrorPct = -20;
        EXPECT_EQ(QuarnRCModelQp(rc, p, f), 30u);
        f->bitErrorPct = 20;
        EXPECT_EQ(QuarnRCModelQp(rc, p, f), 30u);
        EXPECT_EQ(f->holdCount, 0u);
        // Each call also shifts the error into the history, newest first: the last two calls had
        // -20 and then 20.
        EXPECT_EQ(f->bitErrorPrev1, 20);
        EXPECT_EQ(f->bitErrorPrev2, -20);
    });
}

// Runs the whole loop against the plant and checks the QP steps between neighbouring frames of the
// same type, for two rate-control types.
TEST(RcFrameQp, PerTypeStepsStayWithinTheLimitsInClosedLoop) {
    for (const uint8_t hostType : {uint8_t{1}, uint8_t{3}}) {
        Config config;
        config.rcType = hostType;
        config.bFrames = 1;
        config.pFrames = 14;
        Rig rig(config);
        OnInitialised(rig, [&] {
            Plant plant(rig);
            ClosedLoop loop(rig, plant);
            loop.scene = [](uint32_t n) {
                Scene s;
                // The inter share jumps tenfold every ten frames, which pushes the QP hard enough
                // for the step limits to matter.
                s.interShare = n % 20 < 10 ? 0.05 : 0.5;
                return s;
            };
            const auto records = loop.Run(120);
            uint32_t last[3] = {0, 0, 0};
            bool seen[3] = {false, false, false};
            for (size_t i = 0; i < records.size(); ++i) {
                const FrameRecord& r = records[i];
                if (r.type != kI && seen[r.type] && records[i - 1].type != kI) {
                    EXPECT_LE(static_cast<int>(r.qp) - static_cast<int>(last[r.type]), rig.rc->maxQpStepUp)
                        << i;
                    EXPECT_LE(static_cast<int>(last[r.type]) - static_cast<int>(r.qp), rig.rc->maxQpStepDown)
                        << i;
                }
                // Kept for the frames left out above too, so that the next comparison starts from
                // the QP really used.
                last[r.type] = r.qp;
                seen[r.type] = true;
            }
        });
    }
}

TEST(RcFrameQp, ConstantQpFramesTakeTheFixedQpAndTheirTargets) {
    Config config;
    config.qpTableEnable = 1;
    config.rcInitQpI = 30;
    Rig rig(config);
    OnInitialised(rig, [&] {
        const uint32_t first = rig.rc->rcFrameLevel.targetBits;
        VencRcDecision d = rig.Start(0, kI);
        EXPECT_EQ(d.forcedQp, 1);
        EXPECT_EQ(d.frameQp, 30);
        // The first frame keeps the target set at initialisation.
        EXPECT_EQ(d.targetBits, first);
        d = rig.Start(1, kP);
        EXPECT_EQ(d.frameQp, 32);
        // Half of one frame's share: 256000 / 60 = 4266 bits.
        EXPECT_EQ(d.targetBits, 256000u / (2 * 30));
        d = rig.Start(30, kI);
        EXPECT_EQ(d.frameQp, 30);
        EXPECT_EQ(d.targetBits, 4 * (256000u / 30));
    });
}

TEST(RcFrameQp, SegmentQpsOnlyWithSegmentModeForH264AndHevc) {
    for (const uint8_t segment : {uint8_t{0}, uint8_t{1}}) {
        Config config;
        config.segmentMode = segment;
        Rig rig(config);
        OnInitialised(rig, [&] {
            VencRcDecision d{};
            d.frameQp = 30;
            RhoQPData& i = rig.rc->qpRecord[kI];
            i.qpLow = 20;
            // With Q = 30 the last segment would get 35; the upper limit of 33 cuts it, while the
            // lowest, 26, stays clear of 20.
            i.qpHigh = 33;
            rig.rc->windowBits = 1000;
            QuarnRCSegmentQps(rig.rc, &d, &rig.param());
            const uint8_t want[4] = {26, 29, 32, 33}; // {Q - 4, Q - 1, Q + 2, Q + 5} within [20, 33]
            for (uint32_t s = 0; s < 4; ++s) {
                // The decision starts zeroed, so zeros without segment mode mean that no segment
                // QP was written.
                EXPECT_EQ(d.segQp[s], segment != 0 ? want[s] : 0) << s;
            }
        });
    }
}

TEST(RcFrameQp, TheHevcTableCountsTheThresholdsOfTheFrameClass) {
    Config config;
    config.codec = QUARN_VENC_CODEC_HEVC;
    Rig rig(config);
    OnInitialised(rig, [&] {
        for (const uint32_t type : {kI, kP}) {
            const VencRcDecision d = rig.Start(type == kI ? 0 : 1, type);
            ASSERT_NE(d.qpTableAddr, 0u);
            EXPECT_EQ(rig.param().rc.qpTableAddr, d.qpTableAddr);
            const auto* words = hal_fw_ptr_as<const uint32_t>(d.qpTableAddr);
            const uint16_t* thresholds =
                type == kI ? kQuarnRCHevcThresholdsI.data() : kQuarnRCHevcThresholdsOther.data();
            const size_t count =
                type == kI ? kQuarnRCHevcThresholdsI.size() : kQuarnRCHevcThresholdsOther.size();
            for (uint32_t e = 0; e < 512; ++e) {
                // Four 6-bit entries share a word, lowest index in the lowest bits: entry 5 is in
                // word 1, bits 6 to 11. The top eight bits of a word stay zero.
                const uint32_t field = (words[e / 4] >> (6 * (e % 4))) & 0x3F;
                uint32_t want = 0;
                for (size_t t = 0; t < count; ++t) {
                    // An entry is the number of thresholds at or below its index, so a threshold
                    // equal to the index counts.
                    want += thresholds[t] <= e ? 1 : 0;
                }
                ASSERT_EQ(field, want) << type << " " << e;
            }
            for (uint32_t w = 0; w < 128; ++w) {
                EXPECT_EQ(words[w] >> 24, 0u);
            }
            // Entry 511, the last one, sits at bit 18 of word 127 and holds the largest value of
            // its class.
            EXPECT_EQ((words[127] >> 18) & 0x3F, type == kI ? 31u : 29u);
        }
    });
}

// Each of the 160 positions packs row 0 as it is and rows 1, 2, 3 and 5 as differences to row 0.
// Negative differences are cut to their field in two's complement: -3 in six bits is 61.
TEST(RcFrameQp, TheVp8TableHoldsTheRowsFromTheRecordsLowerThresholds) {
    Config config;
    config.codec = QUARN_VENC_CODEC_VP8;
    Rig rig(config);
    OnInitialised(rig, [&] {
        const VencRcDecision d = rig.Start(0, kI);
        const RhoQPData& r = rig.rc->qpRecord[kI];
        const auto* words = hal_fw_ptr_as<const uint32_t>(d.qpTableAddr);
        const auto& set = kQuarnRCVp8Sets[r.vp8TableSel];
        const auto row = [&](uint32_t k, uint32_t i) {
            // Every row starts at its own lower threshold and stays on index 425 once the walk
            // reaches it. The signed type lets the differences go below zero.
            return static_cast<int32_t>(set[k][std::min<uint32_t>(r.thrLow[k] + i, 425)]);
        };
        for (uint32_t i = 0; i < 160; ++i) {
            const uint32_t w = words[i];
            const int32_t r0 = row(0, i);
            EXPECT_EQ(static_cast<int32_t>(w & 0x7F), r0) << i;
            EXPECT_EQ((w >> 7) & 0x3F, static_cast<uint32_t>(row(1, i) - r0) & 0x3F) << i;
            EXPECT_EQ((w >> 13) & 0x7F, static_cast<uint32_t>(row(2, i) - r0) & 0x7F) << i;
            EXPECT_EQ((w >> 20) & 0x3F, static_cast<uint32_t>(row(3, i) - r0) & 0x3F) << i;
            // The row 5 difference needs seven bits but only six are left in the word. The seventh
            // goes to a bit array from word 160 on: for position 37 it is bit 5 of word 161.
            const uint32_t e5 = static_cast<uint8_t>(static_cast<int8_t>(row(5, i) - r0));
            EXPECT_EQ(w >> 26, e5 & 0x3F) << i;
            EXPECT_EQ((words[160 + i / 32] >> (i % 32)) & 1, (e5 >> 6) & 1) << i;
        }
        // 160 spare bits fill words 160 to 164; the rest of the table must be zero.
        for (uint32_t w = 165; w < 320; ++w) {
            ASSERT_EQ(words[w], 0u) << w;
        }
    });
}

TEST(RcFrameQp, AVp8WindowAtTheTopReadsTheRowsLastIndexPastTheirEnd) {
    Config config;
    config.codec = QUARN_VENC_CODEC_VP8;
    Rig rig(config);
    OnInitialised(rig, [&] {
        RhoQPData& r = rig.rc->qpRecord[kI];
        r.vp8TableSel = 3;
        QuarnRCThresholdRows(&r, 110, 127); // row 2 starts past position 300: the walk runs off its end
        auto* table = static_cast<uint32_t*>(QuarnMem_Alloc(QUARN_RC_VP8_TABLE_WORDS * sizeof(uint32_t)));
        // The packing reads its rows through curQpRecord, so the record must be set before the
        // call.
        rig.rc->curQpRecord = &r;
        QuarnRCVp8PackQuantTable(rig.rc, table);
        for (uint32_t i = 0; i < 160; ++i) {
            const int32_t r0 = static_cast<int32_t>(table[i] & 0x7F);
            // Sign extension of a 7-bit field: shifted up by one, its sign lands in bit 7 of the
            // byte, and halving restores the value. 0x7D becomes 0xFA, which is -6, then -3.
            const int32_t e2 = static_cast<int8_t>(static_cast<uint8_t>(((table[i] >> 13) & 0x7F) << 1)) / 2;
            // If row 2 started at 301, positions from 124 on would be at or past the last index.
            if (r.thrLow[2] + i >= 425) {
                EXPECT_EQ(r0 + e2, 127) << i; // row 2 stays at its largest index
            }
        }
        QuarnMem_Free(table);
    });
}

} // namespace
