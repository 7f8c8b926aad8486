// The configuration load through the host peer: what the host's properties or a raw configuration block
// become in the live parameter block, the corrections the load makes with their events, and the
// configurations load resources refuses (the session stays loaded).
#include "encoder_session_fixture.h"

#include <cstring>

#include "quarn_venc_tuning.h"

namespace e2e {
namespace {

class EncoderConfig : public EncoderSessionTest {
protected:
    const VencSharedParam& P() { return Session()->param; }
    VencHostSettings& H() { return Session()->settings; }

    // The messages of a configuration load (a buffer-requirements request while loaded), the reply last.
    std::vector<Words> Load() { return SendWords(venc::GetProperty(kSession, {0x202001})); }
    void LoadQuietly() { ASSERT_EQ(Load().size(), 1u); }

    // Load resources refused with the event; the session stays loaded and nothing is registered.
    void ExpectRefused(uint32_t code, uint32_t detail) {
        RegisterScratch();
        EXPECT_EQ(Lifecycle(venc::CMD_LOAD_RESOURCES),
                  std::vector<Words>{SessionError(kSession, code, detail)});
        EXPECT_EQ(Session()->eState, QUARN_VENC_STATE_LOADED);
        EXPECT_EQ(Session()->pWorker, nullptr);
        EXPECT_FALSE(machine.halted());
    }
};

TEST_F(EncoderConfig, AGridImageWithABitRateModeEndsInConstantQuality) {
    OpenEncoder(QUARN_CODEC_HEIC);
    ASSERT_TRUE(
        SetProperties(
            {{0x1001, {1, 1024, 1024}}, {0x1001, {2, 512, 512}}, {0x2006015, {1}}, {0x2005004, {0x1000003}}})
            .empty());
    const auto messages = Load();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], SessionError(kSession, 0x1007, 0x2005004));
    EXPECT_EQ(P().constantQuality, 1);
    EXPECT_EQ(H().rcFrameMode, 0);
    EXPECT_EQ(H().rcType, 0);
    EXPECT_EQ(P().pq_enable, 1);
    EXPECT_EQ(QuarnVencDynPending(Session()) & 0x1000u, 0x1000u);
}

TEST_F(EncoderConfig, PipelineModeByWidthAndPerformanceClassBySize) {
    OpenEncoder();
    ASSERT_TRUE(SetProperties({{0x200600e, {1}}}).empty()); // not the large performance mode
    struct Case {
        uint32_t width, height;
        uint8_t pipelineMode;
        uint32_t budget;
    };
    const Case cases[] = {{960, 544, 2, 675}, {962, 544, 1, 675}, {1920, 1088, 1, 675}, {1920, 1090, 1, 320}};
    for (const Case& c : cases) {
        Configure(c.width, c.height);
        LoadQuietly();
        EXPECT_EQ(P().pipelineMode, c.pipelineMode) << c.width << "x" << c.height;
        EXPECT_EQ(P().hwCycleBudget, c.budget) << c.width << "x" << c.height;
        EXPECT_EQ(H().perfClassNormal, c.budget == 675 ? 1u : 0u) << c.width << "x" << c.height;
    }
    // Constant quality keeps 1920 x 1090 in the normal class.
    ASSERT_TRUE(SetProperties({{0x2005004, {0x1000008}}}).empty());
    LoadQuietly();
    EXPECT_EQ(P().hwCycleBudget, 675u);
}

TEST_F(EncoderConfig, QpLimitsAndTheNonZeroCoefficientRule) {
    OpenEncoder();
    Configure();
    ASSERT_TRUE(
        SetProperties({{0x2005009, {0x120000, 0, 0, 0, 0, 0, 0x3C3C3C, 0, 0, 0, 0, 0, 0, 0, 0, 0}}}).empty());
    LoadQuietly();
    EXPECT_EQ(P().maxQpI, 51);
    EXPECT_EQ(P().maxQpB, 51);
    EXPECT_EQ(P().nzForceAllowed, 1);
    EXPECT_EQ(P().nzMinQp, 16); // minQpP 0
    ASSERT_TRUE(
        SetProperties({{0x2005009, {0x001200, 0, 0, 0, 0, 0, 0x333333, 0, 0, 0, 0, 0, 0, 0, 0, 0}}}).empty());
    LoadQuietly();
    EXPECT_EQ(P().nzMinQp, 19); // minQpP 18 is raised once more
    ASSERT_TRUE(
        SetProperties({{0x2005009, {0x001900, 0, 0, 0, 0, 0, 0x333333, 0, 0, 0, 0, 0, 0, 0, 0, 0}}}).empty());
    LoadQuietly();
    EXPECT_EQ(P().nzForceAllowed, 0);
}

// The slice header's filter offsets are twice the host's; offsets far out of range wrap and never overflow.
TEST_F(EncoderConfig, DeblockingOffsetsAreDoubledInThirtyTwoBits) {
    OpenEncoder();
    Configure();
    ASSERT_TRUE(SetProperties({{0x2005003, {1, 0xFFFFFFFA, 3}}}).empty());
    LoadQuietly();
    EXPECT_EQ(P().sliceAlphaOffset, -12);
    EXPECT_EQ(P().sliceBetaOffset, 6);
    ASSERT_TRUE(SetProperties({{0x2005003, {1, 0x64534000, 0x80000001}}}).empty());
    LoadQuietly();
    EXPECT_EQ(static_cast<uint32_t>(P().sliceAlphaOffset), 0xC8A68000u);
    EXPECT_EQ(static_cast<uint32_t>(P().sliceBetaOffset), 2u);
    EXPECT_FALSE(machine.halted());
}

TEST_F(EncoderConfig, Vp8QpLimitsStopAt127) {
    OpenEncoder(QUARN_CODEC_VP8);
    Configure();
    ASSERT_TRUE(
        SetProperties({{0x2005009, {0, 0, 0, 0, 0, 0, 0x80807F, 0, 0, 0, 0, 0, 0, 0, 0, 0}}}).empty());
    LoadQuietly();
    EXPECT_EQ(P().maxQpI, 127);
    EXPECT_EQ(P().maxQpP, 127);
    EXPECT_EQ(P().maxQpB, 127);
}

TEST_F(EncoderConfig, AHostPlaneLayoutThatDoesNotHoldThePictureIsNotUsed) {
    OpenEncoder();
    Configure(1280, 720);
    ASSERT_TRUE(SetProperties({{0x1002, {1, 2, 1280, 720, 1280, 360}}}).empty());
    EXPECT_EQ(Load().size(), 1u);
    EXPECT_EQ(P().plane1Height, 360u);
    ASSERT_TRUE(SetProperties({{0x1002, {1, 2, 1280, 720, 1280, 359}}}).empty());
    const auto messages = Load();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], SessionError(kSession, 0x1007, 0x1002));
    // The computed layout is in force, not the host's.
    EXPECT_EQ(P().plane1Height, 368u);
    EXPECT_EQ(P().inputYuvSize, 1280u * 736 + 1280u * 368);
}

// Plane 1 holds a chroma row of the input's format: a host layout of the three-plane format with chroma
// planes of half the width (each Cb and Cr row 640 bytes of a 1280-wide frame) holds the picture, one of
// 639 bytes does not.
TEST_F(EncoderConfig, AThreePlaneHostLayoutWithHalfWidthChromaIsTaken) {
    OpenEncoder();
    Configure(1280, 720);
    ASSERT_TRUE(SetProperties({{0x1003, {1, 15}}, {0x1002, {1, 3, 1280, 720, 640, 360, 640, 360}}}).empty());
    EXPECT_EQ(Load().size(), 1u);
    EXPECT_EQ(P().plane1Stride, 640u);
    EXPECT_EQ(P().inputYuvSize, 1280u * 720 + 2u * 640 * 360);
    ASSERT_TRUE(SetProperties({{0x1002, {1, 3, 1280, 720, 639, 360, 639, 360}}}).empty());
    const auto messages = Load();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], SessionError(kSession, 0x1007, 0x1002));
}

TEST_F(EncoderConfig, LevelChoiceAndPriorityGroups) {
    OpenEncoder();
    Configure(1920, 1080);
    ASSERT_TRUE(SetProperties({{0x2001, {1, 30u << 16}}, {0x2005004, {0x1000005}}, {0x2006001, {8000000, 0}}})
                    .empty());
    LoadQuietly();
    EXPECT_EQ(P().level, 40u); // host code 0x800: level 4
    EXPECT_EQ(H().level, 0u);  // left automatic
    EXPECT_EQ(Session()->nPriorityGroup, 1u);
    ASSERT_TRUE(SetProperties({{0x202003, {10}}}).empty());
    LoadQuietly();
    EXPECT_EQ(Session()->nPriorityGroup, 2u);
    ASSERT_TRUE(SetProperties({{0x202003, {30}}, {0x202002, {0}}}).empty());
    LoadQuietly();
    EXPECT_EQ(Session()->nPriorityGroup, 3u);
}

TEST_F(EncoderConfig, ARawBlockWithBothCoresTurnsPairProcessingOnAndEncodesOnCoreZero) {
    OpenEncoder();
    Configure();
    UseRawBlock([](VencRawConfig& b) { b.prefix.coreSelect = 3; });
    LoadQuietly();
    EXPECT_EQ(P().rawConfigUsed, 1u);
    EXPECT_EQ(P().enable_pair_process, 1);
    EXPECT_EQ(P().pairProcessActive, 1);
    EXPECT_EQ(Session()->nEncoderIndex, 0u);
    RegisterScratch();
    EXPECT_EQ(Lifecycle(venc::CMD_LOAD_RESOURCES), std::vector<Words>{Status(venc::MSG_LOAD, 0)});
}

TEST_F(EncoderConfig, ARawBlockOutsideHostMemoryIsNeverRead) {
    OpenEncoder();
    Configure();
    ASSERT_TRUE(SetProperties({{0x2005012, {0x00100000}}}).empty()); // the firmware's own data
    ExpectRefused(0x1007, 0x2005012);
    ASSERT_TRUE(SetProperties({{0x2005012, {0xDFFFFF00}}}).empty()); // runs into the registers
    ExpectRefused(0x1007, 0x2005012);
}

TEST_F(EncoderConfig, RawBlocksBreakingTheEncodersRulesAreRefused) {
    struct Case {
        const char* what;
        void (*edit)(VencRawConfig&);
    };
    const Case cases[] = {
        {"a filter index outside 0-7", [](VencRawConfig& b) { b.tuning.ppFilterSel0 = 8; }},
        {"a test map of no blocks",
         [](VencRawConfig& b) {
             b.tuning.irModeCode = 1;
             b.tuning.testMapSkip = 0;
             b.tuning.testMapMark = 4;
         }},
        {"a test mode above 7",
         [](VencRawConfig& b) {
             b.tuning.irModeCode = 8;
             b.tuning.testMapSkip = 1;
             b.tuning.testMapMark = 1;
         }},
        {"B frames of -1", [](VencRawConfig& b) { b.prefix.bFrames = 0xFFFFFFFF; }},
        {"a GOP length of 0", [](VencRawConfig& b) { b.prefix.gopLength = 0; }},
        {"pipelines beyond the list pools", [](VencRawConfig& b) { b.prefix.pipelineExtra = 20; }},
        {"a format past the format tables", [](VencRawConfig& b) { b.prefix.inputFormat = 40; }},
        {"another codec", [](VencRawConfig& b) { b.prefix.codec = QUARN_CODEC_VP8; }},
        {"an H.264 intra shape with bit 1", [](VencRawConfig& b) { b.tuning.intraShape8x8 = 2; }},
        {"slices of no size",
         [](VencRawConfig& b) {
             b.prefix.multiSliceMode = 1;
             b.prefix.sliceSize = 0;
         }},
        {"a scaling matrix outside High",
         [](VencRawConfig& b) {
             b.prefix.scalingMatrixPresent = 1;
             b.prefix.profile = 1;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OpenEncoder();
        Configure();
        UseRawBlock(c.edit);
        ExpectRefused(0x1007, 0x2005012);
        TearDownSession();
    }
}

// A raw block may name any tile grid; one larger than the command lists is refused as soon as a list
// runs out of room, without walking the rest of the grid.
TEST_F(EncoderConfig, ARawTileGridLargerThanTheCommandListsIsRefused) {
    OpenEncoder(QUARN_CODEC_HEVC);
    Configure();
    UseRawBlock([](VencRawConfig& b) {
        b.prefix.tilesEnable = 1;
        b.prefix.tileColumns = 0x7FFF;
        b.prefix.tileRows = 0xFFFFFFFF;
    });
    ExpectRefused(0x1007, 0x2005012);
}

// A grid of one coding block a tile (40 x 23 at 1280 x 720) adds two pairs a tile to the cached
// session-level list: more than its buffer holds, so the grid is refused at load; grids of two and of a
// hundred tiles load.
TEST_F(EncoderConfig, ATileGridWhoseListsCannotFitIsRefusedAndASmallOneLoads) {
    struct Case {
        uint32_t columns, rows, width, height;
        bool loads;
    };
    const Case cases[] = {{2, 1, 640, 720, true}, {10, 10, 128, 64, true}, {40, 23, 32, 32, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.columns << " x " << c.rows << " tiles");
        OpenEncoder(QUARN_CODEC_HEVC);
        Configure();
        UseRawBlock([c](VencRawConfig& b) {
            b.prefix.tilesEnable = 1;
            b.prefix.tilesEnableCopy = 1;
            b.prefix.tileColumns = c.columns;
            b.prefix.tileRows = c.rows;
            b.prefix.tileWidth = c.width;
            b.prefix.tileWidthCopy = c.width;
            b.prefix.tileHeight = c.height;
        });
        if (c.loads) {
            RegisterScratch();
            EXPECT_EQ(Lifecycle(venc::CMD_LOAD_RESOURCES), std::vector<Words>{Status(venc::MSG_LOAD, 0)});
            EXPECT_EQ(Lifecycle(venc::CMD_RELEASE_RESOURCES),
                      std::vector<Words>{Status(venc::MSG_RELEASE_RESOURCES, 0)});
        } else {
            ExpectRefused(0x1007, 0x2005012);
        }
        TearDownSession();
    }
}

TEST_F(EncoderConfig, OutputsAndLayoutsTheEncoderCannotTakeAreRefusedAtLoad) {
    struct Case {
        const char* what;
        std::vector<venc::Property> properties;
        uint32_t code, detail;
    };
    const Case cases[] = {
        {"fewer than three block columns", {{0x1001, {2, 32, 64}}}, 0x1008, 0x1001},
        {"an output of 0 x 0", {{0x1001, {2, 0, 0}}}, 0x1008, 0x1001},
        {"an odd input width", {{0x1001, {1, 1279, 720}}}, 0x1007, 0x1002},
        {"a stride above the plane's maximum", {{0x201002, {1, 1, 128, 1024, 32, 256}}}, 0x1007, 0x1002},
        {"format 4 with a width not a multiple of 4",
         {{0x1001, {1, 1282, 720}}, {0x1003, {1, 5}}},
         0x1007,
         0x1002},
        {"ten hier-P layers", {{0x2005026, {9}}}, 0x1007, 0x2005026},
        {"more reference pictures than the core keeps",
         {{0x2005026, {8}}, {0x200501c, {1, 4, 0}}},
         0x1008,
         0},
        {"CABAC with the Baseline profile", {{0x1005, {1, 0}}}, 0x1007, 0x2005002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OpenEncoder();
        Configure();
        ASSERT_TRUE(SetProperties(c.properties).empty());
        ExpectRefused(c.code, c.detail);
        TearDownSession();
    }
}

// What the hardware layer cannot program is refused at load, before any frame could stop the firmware on
// it: a still image scaled from its input or rotated by a quarter turn (its passes work on the input's own
// grid), and PCM samples of a bit depth H.265 cannot code (1 to 8 only). A half turn and the edges of the
// depth range load.
TEST_F(EncoderConfig, WhatTheHardwareLayerCannotProgramIsRefusedAtLoad) {
    struct Case {
        const char* what;
        uint32_t codec;
        std::vector<venc::Property> properties;
        void (*edit)(VencRawConfig&); // a raw block made from the properties, when set
        uint32_t code, detail;        // 0: loads
    };
    const std::vector<venc::Property> image = {{0x1001, {1, 1024, 1024}}, {0x1001, {2, 1024, 1024}}};
    std::vector<venc::Property> scaled = image;
    scaled[1] = {0x1001, {2, 512, 512}};
    const auto with = [&image](venc::Property extra) {
        std::vector<venc::Property> all = image;
        all.push_back(std::move(extra));
        return all;
    };
    const Case cases[] = {
        {"an image of its input's size", QUARN_CODEC_HEIC, image, nullptr, 0, 0},
        {"an image scaled from its input", QUARN_CODEC_HEIC, scaled, nullptr, 0x1007, 0x1001},
        {"an image turned by 90 degrees", QUARN_CODEC_HEIC, with({0x3007001, {2, 0}}), nullptr, 0x1007,
         0x1001},
        {"an image turned by 180 degrees", QUARN_CODEC_HEIC, with({0x3007001, {3, 0}}), nullptr, 0, 0},
        {"an image turned by 270 degrees", QUARN_CODEC_HEIC, with({0x3007001, {4, 0}}), nullptr, 0x1007,
         0x1001},
        {"PCM of 8 and 1 bits",
         QUARN_CODEC_HEVC,
         {},
         [](VencRawConfig& b) {
             b.tuning.pcmEnabled = 1;
             b.tuning.pcmBitDepthLuma = 8;
             b.tuning.pcmBitDepthChroma = 1;
         },
         0,
         0},
        {"PCM luma of 0 bits",
         QUARN_CODEC_HEVC,
         {},
         [](VencRawConfig& b) {
             b.tuning.pcmEnabled = 1;
             b.tuning.pcmBitDepthLuma = 0;
             b.tuning.pcmBitDepthChroma = 8;
         },
         0x1007,
         0x2005012},
        {"PCM chroma of 9 bits",
         QUARN_CODEC_HEVC,
         {},
         [](VencRawConfig& b) {
             b.tuning.pcmEnabled = 1;
             b.tuning.pcmBitDepthLuma = 8;
             b.tuning.pcmBitDepthChroma = 9;
         },
         0x1007,
         0x2005012},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OpenEncoder(c.codec);
        if (c.codec != QUARN_CODEC_HEIC) {
            Configure();
        }
        if (!c.properties.empty()) {
            ASSERT_EQ(SetProperties(c.properties), std::vector<Words>{});
        }
        if (c.edit != nullptr) {
            UseRawBlock(c.edit);
        }
        if (c.code == 0) {
            RegisterScratch();
            EXPECT_EQ(Lifecycle(venc::CMD_LOAD_RESOURCES), std::vector<Words>{Status(venc::MSG_LOAD, 0)});
            EXPECT_EQ(Lifecycle(venc::CMD_RELEASE_RESOURCES),
                      std::vector<Words>{Status(venc::MSG_RELEASE_RESOURCES, 0)});
        } else {
            ExpectRefused(c.code, c.detail);
        }
        TearDownSession();
    }
}

// Every input format a raw block may name loads with its stream job's lists built at the load check, and
// so does any second format word (never range-checked): the layer reads no table past its end on them.
TEST_F(EncoderConfig, EveryAcceptedInputFormatAndAnySecondFormatWordLoad) {
    struct Case {
        uint32_t format, aux;
    };
    const Case cases[] = {{0, 0},  {1, 0},  {2, 0},  {3, 0},  {4, 0},          {21, 0},
                          {24, 0}, {25, 0}, {0, 25}, {0, 27}, {0, 0xFFFFFFFF}, {25, 0x80000000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "format " << c.format << ", second word " << c.aux);
        OpenEncoder();
        Configure();
        const uint32_t format = c.format, aux = c.aux;
        UseRawBlock([format, aux](VencRawConfig& b) {
            b.prefix.inputFormat = format;
            b.prefix.inputFormatAux = aux;
            b.tuning.streamOnlyFrame = 1;
        });
        RegisterScratch();
        EXPECT_EQ(Lifecycle(venc::CMD_LOAD_RESOURCES), std::vector<Words>{Status(venc::MSG_LOAD, 0)});
        EXPECT_EQ(Lifecycle(venc::CMD_RELEASE_RESOURCES),
                  std::vector<Words>{Status(venc::MSG_RELEASE_RESOURCES, 0)});
        TearDownSession();
    }
}

TEST_F(EncoderConfig, TenBitStillImagesAndUnknownDumpingModesAreRefused) {
    OpenEncoder(QUARN_CODEC_HEIC);
    ASSERT_TRUE(
        SetProperties({{0x1001, {1, 1024, 1024}}, {0x1001, {2, 1024, 1024}}, {0x1003, {1, 0xC002}}}).empty());
    ExpectRefused(0x1007, 0x1003);
    TearDownSession();
    OpenEncoder(QUARN_CODEC_HEVC);
    Configure();
    ASSERT_TRUE(SetProperties({{0x2205005, {0x11}}}).empty());
    // The load reports the mode, then load resources refuses it.
    EXPECT_EQ(Lifecycle(venc::CMD_LOAD_RESOURCES),
              (std::vector<Words>{SessionError(kSession, 0x1007, 0x2205005),
                                  SessionError(kSession, 0x1007, 0x2205005)}));
    EXPECT_EQ(Session()->eState, QUARN_VENC_STATE_LOADED);
}

} // namespace
} // namespace e2e
