// The macroblock-level block: its QP range, gain and targets, the row count from the statistics map, the
// VP8 region map with its sweeping region, and the QP statistics object's delta-QP index.
#include "quarn_venc_rc_qp_stats.h"
#include "rc_harness.h"

namespace {

using namespace rctest;

// With the QP at 30 and a window of 20 to 44, CBR hands the macroblock level all of 20 to 44. Host
// type 3 runs as VBR, whose steps of 2 down and 4 up narrow it to 28 to 34. The decision's qpLow
// and qpHigh carry the full window in both cases.
TEST(RcMacroblock, CbrTakesTheWholeWindowOfTheTypeOthersTheStepsAroundTheQp) {
    for (const uint8_t hostType : {uint8_t{1}, uint8_t{3}}) {
        Config config;
        config.rcType = hostType;
        Rig rig(config);
        OnInitialised(rig, [&] {
            RCCtrl* rc = rig.rc;
            // No frame start has run, so the window, the frame type and the QP are set by hand to
            // give the setup known inputs.
            RhoQPData& p = rc->qpRecord[kP];
            p.qpLow = 20;
            p.qpHigh = 44;
            rc->rcFrameLevel.frameType = kP;
            rc->rcFrameLevel.frameQP = 30;
            VencRcDecision d{};
            QuarnRCSetupMbControl(rc, &d, &rig.param());
            if (hostType == 1) {
                EXPECT_EQ(d.minMbQp, 20);
                EXPECT_EQ(d.maxMbQp, 44);
            } else {
                EXPECT_EQ(d.minMbQp, 30 - rc->maxQpStepDown);
                EXPECT_EQ(d.maxMbQp, 30 + rc->maxQpStepUp);
            }
            EXPECT_EQ(d.qpLow, 20);
            EXPECT_EQ(d.qpHigh, 44);
            EXPECT_EQ(d.frameQp, 30);
            EXPECT_EQ(d.mbBitShare, rc->mbRcPct * rc->rcFrameLevel.targetBits / 100);
        });
    }
}

// A ratio of 0 means that nothing usable is stored for the type, and 78643, which is 1.2 in Q16,
// stands in. The target is then 10000 x 78643 / 65536 = 11999 after truncation. A non-zero ratio
// is taken as it is: 0.75 gives 7500.
TEST(RcMacroblock, AZeroRatioGivesTheGainOfOnePointTwo) {
    Rig rig(Config{});
    OnInitialised(rig, [&] {
        RCCtrl* rc = rig.rc;
        rc->rcFrameLevel.frameType = kP;
        rc->rcFrameLevel.frameQP = 30;
        rc->rcFrameLevel.targetBits = 10000;
        rc->frameBits[kP].ratioQ16 = 0;
        VencRcDecision d{};
        QuarnRCSetupMbControl(rc, &d, &rig.param());
        EXPECT_EQ(d.gainQ16, 78643u);
        EXPECT_EQ(d.mbTargetBits, 10000u * 78643 / 65536);
        EXPECT_EQ(d.mbHeaderBits, 10);
        rc->frameBits[kP].ratioQ16 = 3 * 65536 / 4;
        QuarnRCSetupMbControl(rc, &d, &rig.param());
        EXPECT_EQ(d.gainQ16, 3u * 65536 / 4);
        EXPECT_EQ(d.mbTargetBits, 7500u);
    });
}

// Feeds a frame whose row map (two tile columns) holds the given sums, split over the columns.
void FeedRows(Rig& rig, const std::vector<uint32_t>& sums) {
    std::memset(rig.stats, 0, Rig::kStatsBytes);
    // The map follows the 52 histogram words of H.264, one per QP, and three words of totals and
    // coefficient count. It holds 16-bit entries, hence the cast.
    auto* map = reinterpret_cast<uint16_t*>(rig.stats + 52 + 3);
    // Each tile column takes a number of rows rounded up to a multiple of 8, so with nine
    // macroblock rows the second column starts at entry 16.
    const uint32_t rows = (rig.param().mbHigh + 7) / 8 * 8;
    for (size_t r = 0; r < sums.size(); ++r) {
        map[r] = static_cast<uint16_t>(0xFE00 | (sums[r] / 2)); // high bits do not count
        // The second column takes the remainder, so odd sums survive the split: 99 becomes 49 and
        // 50.
        map[rows + r] = static_cast<uint16_t>(sums[r] - sums[r] / 2);
    }
    VencRcDecision d{};
    d.frameType = kP;
    d.frameQp = 30;
    Coded c;
    c.headerBits = 100;
    c.textureBits = 900;
    const VencVppFeedback f = VppFeedback(rig, d, 1, c, hal_fw_addr(rig.stats));
    QuarnRCFrameDone(rig.rc, &f);
}

// The result is the index of the chosen row. In the first case the run starting at row 5 passes
// the limit of 3 at row 8, which gives 8. In the second the run of rows 1 and 2 is the longest and
// was so from row 2 on; the later single rows do not replace it. In the last case the largest sum
// is in row 0, and the index 0 is raised to 1.
TEST(RcMacroblock, TheRowCountFollowsTheStatisticsMap) {
    struct Case {
        const char* name;
        std::vector<uint32_t> sums; // nine rows, threshold 100, run limit 3
        uint32_t rows;
    };
    for (const Case& c : {
             Case{"a run beyond the limit stops the scan", {0, 0, 0, 0, 0, 150, 150, 150, 150}, 8},
             Case{"the row where the longest run became the longest", {0, 150, 150, 0, 0, 150, 0, 120, 0}, 2},
             Case{"no row above the threshold: the largest, the later on ties",
                  {5, 90, 3, 90, 7, 0, 0, 0, 0},
                  3},
             Case{"at least one row", {99, 1, 0, 0, 0, 0, 0, 0, 0}, 1},
         }) {
        Rig rig(Config{});
        rig.param().tileColumns = 2;
        // Init derives the working values from these fields, here 200 to 100 and 30 to 20, so they
        // have to be set before it runs.
        rig.param().rc.rowThresholdField = 200;
        rig.param().rc.rowLimitField = 30;
        OnInitialised(rig, [&] {
            ASSERT_EQ(rig.rc->mbrc.rowThreshold, 100);
            ASSERT_EQ(rig.rc->mbrc.rowLimit, 20);
            FeedRows(rig, c.sums);
            for (size_t r = 0; r < c.sums.size(); ++r) {
                // Only the low nine bits of an entry count, so the 0xFE00 added to the first
                // column must not appear in the sums.
                ASSERT_EQ(rig.rc->mbrc.rowSums[r], (c.sums[r] / 2 & 0x1FF) + c.sums[r] - c.sums[r] / 2) << r;
            }
            QuarnRCSelectMbRows(rig.rc, 0);
            EXPECT_EQ(rig.rc->mbrc.rowCount, c.rows) << c.name;
        });
    }
}

TEST(RcMacroblock, TheVp8RegionIsSizedOncePerSessionAndSweepsThePicture) {
    Config config;
    config.codec = QUARN_VENC_CODEC_VP8;
    Rig first(config);
    Rig second(config);
    for (Rig* rig : {&first, &second}) {
        // The switch has to be on before Init, and in both sessions, so that each sizes a region
        // of its own.
        rig->param().rc.vp8RegionEnable = 1;
    }
    OnFirmware([&] {
        first.Create();
        first.Init();
        second.Create();
        second.Init();
        // 11 x 9 blocks: an area of 3 blocks, a 3-column, 1-row step.
        const uint8_t sweep[6][4] = {{0, 3, 0, 1},  {3, 6, 0, 1}, {6, 9, 0, 1},
                                     {9, 11, 0, 1}, {0, 3, 1, 2}, {3, 6, 1, 2}};
        // The entries are first column, end column, first row and end row, with the ends
        // exclusive. The fourth step is clipped at column 11 and is two columns wide; the fifth
        // returns to column 0 one row down.
        for (uint32_t n = 0; n < 6; ++n) {
            const VencRcDecision d = first.Start(n + 1, kP);
            for (uint32_t k = 0; k < 4; ++k) {
                EXPECT_EQ(d.vp8Region[k], sweep[n][k]) << n << " " << k;
            }
            // Region 4 is coded at half the frame's QP, but not below the session's minimum.
            // Region 0 keeps the frame's QP.
            EXPECT_EQ(d.regionQp[4], std::max<uint32_t>(d.frameQp / 2, first.rc->minQP));
            EXPECT_EQ(d.regionQp[0], d.frameQp);
            EXPECT_EQ(d.regionType[4], 3);
            EXPECT_EQ(d.regionType[1], 1);
            EXPECT_EQ(d.regionType[3], 2);
            if (n == 2) {
                // Another session sizes its own region; the first one's sweep goes on undisturbed.
                const VencRcDecision other = second.Start(1, kP);
                EXPECT_EQ(other.vp8Region[1], 3);
                EXPECT_EQ(other.vp8Region[3], 1);
            }
        }
        // I frames cover the whole picture.
        const VencRcDecision i = first.Start(30, kI);
        EXPECT_EQ(i.vp8Region[1], 11);
        EXPECT_EQ(i.vp8Region[3], 9);
        // With the region covering the whole picture, the QP is not halved.
        EXPECT_EQ(i.regionQp[4], i.frameQp);
        first.Destroy();
        second.Destroy();
    });
}

TEST(RcMacroblock, TheStatisticsObjectPicksTheNearestComplexityColumn) {
    Rig rig(Config{});
    OnFirmware([&] {
        RCQpStats* stats = QuarnRCStatsCreate();
        QuarnRCResetTables(&rig.param(), stats);
        // The defaults: P = 26 x 55 x 18251 x 63 / 65536 = 25088; row QP 22, nearest 24165 in column 3.
        const RCQpMeasurements m = {18251, 55, 63};
        QuarnRCStatsRecordFrame(stats, 22, &m);
        EXPECT_EQ(QuarnRCStatsDeltaQpIndex(stats), 3u);
        // The second argument switches the adjustment: 0 returns the recorded QP even though a
        // column was found.
        EXPECT_EQ(QuarnRCStatsApplyDeltaQp(stats, 0, &rig.param()), 22u); // without adjustment: the QP
        const RCQpMeasurements zero = {0, 0, 0};                          // every zero takes its default
        QuarnRCStatsRecordFrame(stats, 21, &zero);
        EXPECT_EQ(stats->entries[1].texture, 55u);
        // QP 21 lies between rows 20 and 22: the first, row 20, whose nearest value 25990 is column 6.
        EXPECT_EQ(QuarnRCStatsApplyDeltaQp(stats, 1, &rig.param()), 27u);
        // The result is 6 above the recorded QP of 21 and is also kept in that frame's entry, the
        // second one.
        EXPECT_EQ(stats->entries[1].qpOut, 27);
        // The pre-processing measurement: 10 of the frame's blocks have mode bits 0.
        auto* blocks = static_cast<uint8_t*>(QuarnMem_Alloc(99 * 64));
        std::memset(blocks, 1, 99 * 64);
        for (uint32_t b = 0; b < 10; ++b) {
            // The value 4 has its two lowest bits clear and a higher bit set, so these blocks
            // count only if the mode bits are masked out; a test for a zero byte would miss them.
            blocks[b * 64] = 4;
        }
        rig.param().blockCount = 99;
        VencVppFeedback f{};
        f.pingPongAddr = hal_fw_addr(blocks);
        f.headerBits = 1000;
        f.textureBits = 9000;
        QuarnRCStatsFromVppFeedback(stats, &rig.param(), &f);
        // V = 22 x 10000 x 1 x 11: 7 digits; 6 x 150903 / 65536 + 1 = 14.
        EXPECT_EQ(stats->entries[0].logComplexity, 14u);
        // Both objects come from the firmware heap and are released while the firmware run is
        // still active.
        QuarnMem_Free(blocks);
        QuarnRCStatsDestroy(stats);
    });
}

// The tables are filled first, so the absent frame is what stops the adjustment, not an empty
// table.
TEST(RcMacroblock, TheStatisticsObjectStopsWithoutARecordedFrame) {
    Rig rig(Config{});
    ExpectRateControlStop([&] {
        RCQpStats* stats = QuarnRCStatsCreate();
        QuarnRCResetTables(&rig.param(), stats);
        (void)QuarnRCStatsApplyDeltaQp(stats, 1, &rig.param());
    });
}

} // namespace
