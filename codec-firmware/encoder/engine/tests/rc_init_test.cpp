// Rate-control initialisation: frame rate in quarter frames, RC type from the delay, QP ranges, the level
// check against the standards' level limits, GOP, initial QPs, layer weights, the VP8 threshold tables and
// the fatal checks.
#include "quarn_venc_rc_tables.h"
#include "rc_harness.h"

namespace {

using namespace rctest;

// The expected values are the Q16 rate divided by 16384 and rounded down, with a floor of 4. Half
// a frame per second, 0x8000, would give 2 and is raised to 4; 0x1DF853, about 29.97 frames per
// second, is 119.88 quarters and becomes 119.
TEST(RcInit, QuarterFramesPerSecondAreAtLeastFour) {
    struct Case {
        uint32_t q16;
        uint32_t fpsQ2;
    };
    for (const Case c :
         {Case{0x8000, 4}, Case{0x10000, 4}, Case{0x18000, 6}, Case{30u << 16, 120}, Case{0x1DF853, 119}}) {
        Config config;
        config.fpsQ16 = c.q16;
        Rig rig(config);
        OnInitialised(rig, [&] { EXPECT_EQ(rig.rc->fpsQ2, c.fpsQ2) << std::hex << c.q16; });
    }
}

// The product of delay and frame rate tells low-delay from plain CBR for host type 1 only. Host
// types 2 and 3 run here with a delay of 0, a product far below 6000, and still come out as type
// 3. The window length and the QP steps follow the resulting type, so they are checked with it.
TEST(RcInit, RcTypeFollowsTheHostModeAndTheDelay) {
    struct Case {
        uint8_t hostType;
        uint32_t delayMs;
        uint32_t fps;
        uint8_t rcType;
        uint32_t window;
        // The limits depend on the direction: low-delay CBR may raise the QP by 15 but lower it by
        // 10, VBR by 4 and 2.
        uint8_t up, down;
    };
    // 200 ms at 30 fps is 6000: low-delay CBR; one more millisecond-frame gives CBR. MBR runs as VBR.
    for (const Case c :
         {Case{1, 200, 30, 0, 8, 15, 10}, Case{1, 6001, 1, 1, 32, 10, 10}, Case{1, 2000, 30, 1, 32, 10, 10},
          Case{2, 0, 30, 3, 128, 4, 2}, Case{3, 0, 30, 3, 128, 4, 2}}) {
        Config config;
        config.rcType = c.hostType;
        config.delayMs = c.delayMs;
        config.fpsQ16 = c.fps << 16;
        Rig rig(config);
        OnInitialised(rig, [&] {
            EXPECT_EQ(rig.rc->rcType, c.rcType) << c.delayMs;
            EXPECT_EQ(rig.rc->windowLength, c.window);
            EXPECT_EQ(rig.rc->maxQpStepUp, c.up);
            EXPECT_EQ(rig.rc->maxQpStepDown, c.down);
        });
    }
}

// Frame mode 2, the variable frame rate, takes the fixed range 1 to 63. Frame mode 1 takes a range
// chosen from the bits per pixel, whose upper end has to stay within 51 although the codec allows
// 63, so only that bound is checked.
TEST(RcInit, TenBitHevcRangeReaches63WhileTheAdaptiveRangeEndsAt51) {
    for (const uint8_t frameMode : {uint8_t{2}, uint8_t{1}}) {
        Config config;
        config.codec = QUARN_VENC_CODEC_HEVC;
        config.bitDepth10 = 1;
        config.rcFrameMode = frameMode;
        Rig rig(config);
        OnInitialised(rig, [&] {
            if (frameMode == 2) {
                EXPECT_EQ(rig.rc->minQP, 1);
                EXPECT_EQ(rig.rc->maxQP, 63);
                EXPECT_EQ(rig.param().maxQpP, 63);
            } else {
                EXPECT_LE(rig.rc->maxQP, 51);
                EXPECT_LE(rig.param().maxQpI, 51);
            }
        });
    }
}

TEST(RcInit, AdaptiveRangeByBitsPerPixel) {
    // 176 x 144 at 30 fps: bpp100 = bits per frame x 100 / 25344.
    struct Case {
        uint32_t bitrate;
        uint8_t minQp, maxQp;
    };
    // Rounded down, 30000 bit/s is 1000 bits per frame and a bpp100 of 3; 130000 gives 17, 190000
    // gives 24, 256000 gives 33 and 500000 gives 65. Neither end of the range rises as the rate
    // grows.
    for (const Case c : {Case{30000, 22, 51}, Case{130000, 18, 51}, Case{190000, 18, 45},
                         Case{256000, 16, 44}, Case{500000, 1, 40}}) {
        Config config;
        config.bitrate = c.bitrate;
        Rig rig(config);
        OnInitialised(rig, [&] {
            EXPECT_EQ(rig.rc->minQP, c.minQp) << c.bitrate;
            EXPECT_EQ(rig.rc->maxQP, c.maxQp) << c.bitrate;
        });
    }
}

// Maximum bit rates and coded picture buffer sizes (1000 bits) of ITU-T H.264 Table A-1 (VCL, the
// factor 1000 of the Baseline, Extended and Main profiles) and of ITU-T H.265 Table A.8 (Main tier).
struct StandardLevel {
    // Ten times the level number, except 111 in the H.264 table, which is level 1b and stands
    // between 10 and 11. The rows run in order of capacity, not of this number.
    uint32_t level;
    uint32_t maxBr;
    uint32_t maxCpb;
};
constexpr StandardLevel kH264TableA1[] = {
    {10, 64, 175},        {111, 128, 350},      {11, 192, 500},     {12, 384, 1000},    {13, 768, 2000},
    {20, 2000, 2000},     {21, 4000, 4000},     {22, 4000, 4000},   {30, 10000, 10000}, {31, 14000, 14000},
    {32, 20000, 20000},   {40, 20000, 25000},   {41, 50000, 62500}, {42, 50000, 62500}, {50, 135000, 135000},
    {51, 240000, 240000}, {52, 240000, 240000},
};
constexpr StandardLevel kH265TableA8[] = {
    {10, 128, 350},     {20, 1500, 1500},     {21, 3000, 3000},     {30, 6000, 6000},   {31, 10000, 10000},
    {40, 12000, 12000}, {41, 20000, 20000},   {50, 25000, 25000},   {51, 40000, 40000}, {52, 60000, 60000},
    {60, 60000, 60000}, {61, 120000, 120000}, {62, 240000, 240000},
};

// Each size is asserted before its loop because one index serves both arrays, and a longer
// firmware table would read past the reference. Row order counts as well: a correct row in another
// place fails.
TEST(RcInit, LevelTablesAreTheStandardsLimits) {
    ASSERT_EQ(kQuarnRCH264Levels.size(), std::size(kH264TableA1));
    for (size_t i = 0; i < kQuarnRCH264Levels.size(); ++i) {
        EXPECT_EQ(kQuarnRCH264Levels[i].level, kH264TableA1[i].level);
        EXPECT_EQ(kQuarnRCH264Levels[i].maxBrKbit, kH264TableA1[i].maxBr) << kH264TableA1[i].level;
        EXPECT_EQ(kQuarnRCH264Levels[i].maxCpbKbit, kH264TableA1[i].maxCpb) << kH264TableA1[i].level;
    }
    ASSERT_EQ(kQuarnRCHevcLevels.size(), std::size(kH265TableA8));
    for (size_t i = 0; i < kQuarnRCHevcLevels.size(); ++i) {
        EXPECT_EQ(kQuarnRCHevcLevels[i].level, kH265TableA8[i].level);
        EXPECT_EQ(kQuarnRCHevcLevels[i].maxBrKbit, kH265TableA8[i].maxBr) << kH265TableA8[i].level;
        EXPECT_EQ(kQuarnRCHevcLevels[i].maxCpbKbit, kH265TableA8[i].maxCpb) << kH265TableA8[i].level;
    }
}

// A level is kept if its maximum rate covers the bitrate; otherwise the next one up that does is
// taken. 12 Mbit/s exceeds the 10000 kbit/s of level 30, so 31 is chosen and the requested
// 40000000 bits shrink to its 14000 kbit. At 300 Mbit/s no level suffices and the choice ends at
// the last row, 52.
TEST(RcInit, ALevelThatCannotCarryTheRateIsRaisedAndTheBufferCut) {
    struct Case {
        // The requested buffer is in bits. With 0 the size in these cases is half a second of the
        // bitrate, as 300000000 gives 150000000.
        uint32_t codec, level, bitrate, vbv;
        uint32_t wantLevel;
        int64_t wantSize;
    };
    for (const Case c : {
             Case{QUARN_VENC_CODEC_H264, 30, 12000000, 40000000, 31, 14000000}, // raised, buffer cut
             Case{QUARN_VENC_CODEC_H264, 30, 8000000, 4000000, 30, 4000000},    // carries: kept
             Case{QUARN_VENC_CODEC_H264, 40, 300000000, 0, 52, 150000000},      // none can: 5.2
             Case{QUARN_VENC_CODEC_HEVC, 41, 50000000, 0, 52, 25000000},        // 5.2 carries 50 Mbit/s
             Case{QUARN_VENC_CODEC_HEVC, 61, 100000000, 0, 61, 50000000},       // 6.1 carries 100 Mbit/s
             Case{QUARN_VENC_CODEC_VP8, 0, 3000000, 0, 21, 1500000},
         }) {
        Config config;
        config.codec = c.codec;
        config.level = c.level;
        config.bitrate = c.bitrate;
        config.vbv = c.vbv;
        config.width = 1920;
        config.height = 1080;
        Rig rig(config);
        OnInitialised(rig, [&] {
            EXPECT_EQ(rig.rc->level, c.wantLevel) << c.codec << " " << c.bitrate;
            EXPECT_EQ(rig.rc->buffer.size, c.wantSize) << c.codec << " " << c.bitrate;
            // The buffer starts three quarters full, measured on the size after the cut: 14000000
            // gives 10500000.
            EXPECT_EQ(rig.rc->buffer.fullness, c.wantSize * 3 / 4);
        });
    }
}

TEST(RcInit, AllIntraHevcHasAGopOfOneAndAFirstTargetOfOneFrame) {
    OnFirmware([] {
        Config config;
        config.codec = QUARN_VENC_CODEC_HEVC;
        config.gopCode = 12;
        // Chosen larger than the fitting level's buffer so that the cut shows. Level 1 carries 128
        // kbit/s, too little for 256, so level 2 with its 1500 kbit applies.
        config.vbv = 4000000;
        Rig rig(config);
        rig.Create();
        rig.Init();
        EXPECT_EQ(rig.rc->gopLength, 1u);
        EXPECT_EQ(rig.rc->numP, 0u);
        EXPECT_EQ(rig.rc->rcFrameLevel.targetBits, rig.rc->bitsPerFrame);
        EXPECT_EQ(rig.rc->bitsPerFrame, 256000u * 4 / 120);
        EXPECT_EQ(rig.rc->buffer.size, 1500000); // cut to level 2's buffer
        rig.Destroy();
    });
}

TEST(RcInit, HostQpsOutsideTheRangeFallBack) {
    OnFirmware([] {
        Config config;
        config.hostQp[1] = 60; // outside 1..51
        config.hostQp[2] = 30;
        // Bits 1 and 2 mark the P and B entries of hostQp as given, so the I QP stays rate
        // control's own choice. The P value of 60 is refused and replaced by the I QP plus 2,
        // while the 30 for B is kept.
        config.qpMask = 0x6;
        Rig rig(config);
        rig.Create();
        rig.Init();
        EXPECT_EQ(rig.rc->initQpP, rig.rc->initQpI + 2);
        EXPECT_EQ(rig.rc->initQpB, 30);
        // The P history has to start from the fallback too, or the refused 60 would live on as the
        // previous QP.
        EXPECT_EQ(rig.rc->qpRecord[kP].lastQP, rig.rc->initQpI + 2);
        rig.Destroy();
    });
}

TEST(RcInit, ThreeLayersOfOneOneAndTwoFramesWeigh884) {
    OnFirmware([] {
        Config config;
        config.layerStructure = 1;
        config.layerWiseRc = 1; // every layer held to its own window: the weights share the rate out
        config.pFrames = 3;     // GOP 4: frames per layer {1, 1, 2}
        config.bitrate = 884000;
        Rig rig(config);
        // The rig's constructor sets this to 0 and Config has no field for it, so it is set here,
        // before Init reads the run configuration. The value 2 gives three layers.
        rig.run.runHierPLayers = 2;
        rig.Create();
        rig.Init();
        const RCLayerBlock* lb = rig.rc->layerBlock;
        EXPECT_EQ(rig.rc->nLayers, 3u);
        EXPECT_EQ(lb->framesPerGop[0], 1u);
        EXPECT_EQ(lb->framesPerGop[1], 1u);
        EXPECT_EQ(lb->framesPerGop[2], 2u);
        // unit = 884000 x 100 / 884 = 100000, then x 1.2 per layer going down.
        EXPECT_EQ(lb->layerBitrate[2], 200000u);
        EXPECT_EQ(lb->layerBitrate[1], 120000u);
        // The lowest layer takes what the others leave, 564000, not a further product of 144000,
        // so the three rates add up to exactly 884000.
        EXPECT_EQ(lb->layerBitrate[0], 884000u - 320000u);
        EXPECT_EQ(rig.rc->bitrate, 884000u);
        EXPECT_EQ(lb->layerBitsPerFrame[2], rig.rc->bitsPerFrame);
        EXPECT_EQ(lb->layerQp[0], rig.rc->initQpI);
        EXPECT_EQ(lb->layerQp[1], rig.rc->initQpI + 2);
        EXPECT_EQ(lb->layerQp[2], rig.rc->initQpI + 3);
        rig.Destroy();
    });
}

// Thresholds are kept as four sets of six rows with 128 values, and the packed form inverts each
// row into an index for each of 426 positions. The last values are pinned for sets 0 and 3 only;
// the first value, the order and the packing are checked in all four.
TEST(RcInit, Vp8ThresholdTablesKeepTheirTellingValuesAndPack) {
    constexpr uint16_t start[6] = {3, 3, 5, 5, 3, 3};
    constexpr uint16_t end0[6] = {179, 100, 278, 199, 179, 84};
    constexpr uint16_t end3[6] = {272, 157, 423, 313, 272, 132};
    for (uint32_t t = 0; t < 4; ++t) {
        for (uint32_t row = 0; row < 6; ++row) {
            const auto& values = kQuarnRCVp8Thresholds[t][row];
            EXPECT_EQ(values[0], start[row]);
            if (t == 0) {
                EXPECT_EQ(values[127], end0[row]);
            }
            if (t == 3) {
                EXPECT_EQ(values[127], end3[row]);
            }
            EXPECT_TRUE(std::is_sorted(values.begin(), values.end())) << t << " " << row;
            // The packed row: the largest index whose threshold is at most the position.
            const auto& packed = kQuarnRCVp8Sets[t][row];
            EXPECT_EQ(packed[0], 0);
            EXPECT_EQ(packed[425], 127);
            for (uint32_t p = 0; p < 426; ++p) {
                const uint32_t q = packed[p];
                // Thresholds begin at 3 or 5, so position 0 has no index at or below it and packs
                // as 0, which the second half of the condition admits.
                ASSERT_TRUE(values[q] <= p || q == 0) << t << " " << row << " " << p;
                // The next threshold must lie beyond the position, which picks the last index
                // among equal thresholds. Index 127 has no successor and is ruled out before
                // values[q + 1] is read.
                ASSERT_TRUE(q == 127 || values[q + 1] > p) << t << " " << row << " " << p;
            }
        }
        EXPECT_EQ(kQuarnRCVp8Thresholds[t][4], kQuarnRCVp8Thresholds[t][0]);
    }
    // Every VP8 initialisation's window packs: the spread of its two rows stays below 160.
    for (const uint8_t hostType : {uint8_t{1}, uint8_t{3}}) {
        for (const uint32_t bitrate : {20000u, 200000u, 2000000u}) {
            Config config;
            config.codec = QUARN_VENC_CODEC_VP8;
            config.rcType = hostType;
            config.bitrate = bitrate;
            Rig rig(config);
            OnInitialised(rig, [&] {
                const RhoQPData& i = rig.rc->qpRecord[kI];
                for (uint32_t row = 0; row < 6; ++row) {
                    EXPECT_LT(i.thrHigh[row] - i.thrLow[row], 160);
                    // Initialisation reads the thresholds from set 0, at the window's lower index.
                    EXPECT_EQ(i.thrLow[row], kQuarnRCVp8Thresholds[0][row][i.qpLow]);
                }
            });
        }
    }
}

// Steps are stored times 100000: QP 0 is 0.625, and QP 29, four doublings above QP 5, is 1800000.
// The inverse answers 1 even for a step of 1000, so the round trip starts at QP 1. Its second
// argument lifts the ceiling of 51: with 12 it reaches 63, with 0 the step of QP 60 comes back as
// 51.
TEST(RcInit, QuantiserStepsDoublePerSixQp) {
    EXPECT_EQ(QuarnRCQpToQstep(0), 62500u);
    EXPECT_EQ(QuarnRCQpToQstep(6), 125000u);
    EXPECT_EQ(QuarnRCQpToQstep(29), 112500u << 4);
    for (uint32_t qp = 1; qp <= 51; ++qp) {
        EXPECT_EQ(QuarnRCQstepToQp(QuarnRCQpToQstep(qp), 0), qp);
    }
    EXPECT_EQ(QuarnRCQstepToQp(QuarnRCQpToQstep(63), 12), 63u);
    EXPECT_EQ(QuarnRCQstepToQp(1000, 0), 1u);
    EXPECT_EQ(QuarnRCQstepToQp(QuarnRCQpToQstep(60), 0), 51u);
    EXPECT_EQ(QuarnRCQstepToQp(65625 << 2, 0), 12u); // a midpoint rounds down
    // QP 12 has the step 250000 and QP 13 the step 275000, with 262500 midway. Adding 4, one unit
    // before the shift by two, already tips the answer to 13.
    EXPECT_EQ(QuarnRCQstepToQp((65625 << 2) + 4, 0), 13u);
    EXPECT_EQ(QuarnRCLog10Floor(0), -1);
    EXPECT_EQ(QuarnRCLog10Floor(9), 0);
    EXPECT_EQ(QuarnRCLog10Floor(10), 1);
    // The largest 64-bit value is about 1.8 x 10^19. The next power, 10^20, does not fit in 64
    // bits, so the search has to end without computing it.
    EXPECT_EQ(QuarnRCLog10Floor(18446744073709551615ull), 19);
}

// The count is written after the rig's constructor has filled the run configuration. Create takes
// no configuration, so the stop belongs to Init, and no Destroy follows because the body is not
// expected to get past it.
TEST(RcInit, GopOfZeroFramesStops) {
    Rig rig(Config{});
    rig.run.runPeriodP = 0xFFFFFFFF; // P + B + 1 wraps to 0
    ExpectRateControlStop([&] {
        rig.Create();
        rig.Init();
    });
}

TEST(RcInit, MoreThanSixLayersStops) {
    Config config;
    config.hierP = 1;
    // One more than the limit of six; it reaches Init as temporalLayers in the parameter block.
    config.layers = 7;
    Rig rig(config);
    ExpectRateControlStop([&] {
        rig.Create();
        rig.Init();
    });
}

} // namespace
