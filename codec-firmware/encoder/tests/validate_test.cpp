// The validator of host settings: search ranges, tiles and the rate-control rules, with the values the
// corrections must give.
#include <gtest/gtest.h>

#include <memory>

#include "machine.h"
#include "quarn_venc_defaults.h"

namespace {

// These tests check how the validator corrects a settings block in place. Settings() loads the
// codec's defaults first and then puts the codec and sizes over them, with input and output equal;
// a test changes a few more fields, validates once and reads the results from the same block. The
// machine belongs to the fixture, so every test gets a new one before its body runs.
class Validator : public ::testing::Test {
protected:
    // Host settings of a new session of the codec with the given output width.
    std::unique_ptr<VencHostSettings> Settings(uint32_t codec, uint32_t width, uint32_t height = 1088) {
        auto h = std::make_unique<VencHostSettings>();
        QuarnVencSetHostDefaults(h.get(), codec, 0, 0);
        h->codec = codec;
        h->outputWidth = width;
        h->outputHeight = height;
        h->inputWidth = width;
        h->inputHeight = height;
        return h;
    }
    codecsim::Machine machine;
};

TEST_F(Validator, SearchRangesSnapToTheirSteps) {
    struct Case {
        uint32_t px, py;
        uint8_t tenBit;
        uint32_t wantX, wantY;
    };
    // A range between steps goes up to the next one: 100 becomes 128 with 8-bit samples but 144
    // with 10-bit. Values past the largest step come down instead, 300 to 192 and 50 to 48.
    for (const Case c : {Case{100, 40, 0, 128, 48}, Case{100, 20, 1, 144, 32}, Case{300, 50, 0, 192, 48}}) {
        auto h = Settings(QUARN_VENC_CODEC_HEVC, 1280, 720);
        h->bitDepth10 = c.tenBit;
        h->inputBitDepth10 = c.tenBit;
        h->tuning.pSearchRangeX = c.px;
        h->tuning.pSearchRangeY = c.py;
        QuarnVencValidateHostSettings(h.get(), 0);
        EXPECT_EQ(h->tuning.pSearchRangeX, c.wantX) << c.px;
        EXPECT_EQ(h->tuning.pSearchRangeY, c.wantY) << c.py;
    }
}

TEST_F(Validator, TilesByWidthAndCodec) {
    struct Case {
        uint32_t codec, width;
        uint32_t lowLatency;
        uint32_t tile, columns;
    };
    // Four columns of 960 cover 3840 exactly. At 4096 three columns of 1152 reach 3456 and the
    // last has the remaining 640. A single column is as wide as the picture and leaves tiling off.
    for (const Case c :
         {Case{QUARN_VENC_CODEC_HEVC, 3840, 0, 960, 4}, Case{QUARN_VENC_CODEC_HEVC, 4096, 0, 1152, 4},
          Case{QUARN_VENC_CODEC_H264, 1920, 1, 960, 2}, Case{QUARN_VENC_CODEC_H264, 640, 0, 640, 1}}) {
        auto h = Settings(c.codec, c.width, 720);
        h->lowLatency = c.lowLatency;
        QuarnVencValidateHostSettings(h.get(), 0);
        EXPECT_EQ(h->tileWidth, c.tile) << c.width;
        EXPECT_EQ(h->tileColumns, c.columns) << c.width;
        EXPECT_EQ(h->tilesEnable, c.columns > 1 ? 1 : 0) << c.width;
    }
}

TEST_F(Validator, ConstantBitRateTurnsBFramesOff) {
    auto h = Settings(QUARN_VENC_CODEC_H264, 1280, 720);
    h->rcType = 1;
    // Starting from two B frames makes the 0 below a correction and not a default.
    h->bFrames = 2;
    QuarnVencValidateHostSettings(h.get(), 0);
    EXPECT_EQ(h->bFrames, 0u);
    EXPECT_EQ(h->pipelineMode, 2);
}

TEST_F(Validator, ACropNeverGivenIsTheWholeInput) {
    auto h = Settings(QUARN_VENC_CODEC_H264, 1280, 720);
    // Taken literally, a zero crop would leave an input of 0 x 0; the input size must come through
    // unchanged.
    h->cropWidth = 0;
    h->cropHeight = 0;
    QuarnVencValidateHostSettings(h.get(), 0);
    EXPECT_EQ(h->inputWidth, 1280u);
    EXPECT_EQ(h->inputHeight, 720u);
    EXPECT_EQ(h->maxNumRefFrames, 2);
}

TEST_F(Validator, TheSplitModeSearchEndsForEveryWidth) {
    // Width 0 is included on purpose. A search that never ended would hang the test here, before
    // the bound of 8 is checked.
    for (uint32_t width = 0; width <= 256; width += 16) {
        auto h = Settings(QUARN_VENC_CODEC_H264, width, 64);
        h->mode2D = 1;
        QuarnVencValidateHostSettings(h.get(), 0);
        EXPECT_LE(h->tuning.meSplitMode, 8) << width;
    }
}

} // namespace
