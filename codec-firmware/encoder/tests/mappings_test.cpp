// Configuration mappings and the automatic level choice against their tables.
#include <gtest/gtest.h>

#include <memory>

#include "machine.h"
#include "quarn_venc_defaults.h"
#include "quarn_venc_mappings.h"

namespace {

// Each test fills in the few fields a mapping needs in value-initialised blocks on the heap, calls
// the mapping and compares the fields it wrote. Blocks are reused from call to call within a test,
// so later expectations also rest on what earlier calls left, and the order of the calls matters.
// Several refused inputs are followed by a check that the earlier value is still there.
TEST(ProfileLevel, H264AndHevcCodes) {
    auto p = std::make_unique<VencSharedParam>();
    p->codec = QUARN_VENC_CODEC_H264;
    ASSERT_TRUE(QuarnVencMapProfileLevel(p.get(), 8, 0x800, 1));
    EXPECT_EQ(p->profile, 118u);
    EXPECT_EQ(p->forceHighProfile, 1u);
    EXPECT_EQ(p->level, 40u);
    ASSERT_TRUE(QuarnVencMapProfileLevel(p.get(), 1, 3, 1)); // not a single bit: the top level
    EXPECT_EQ(p->level, 52u);
    EXPECT_EQ(p->forceHighProfile, 0u);
    ASSERT_TRUE(QuarnVencMapProfileLevel(p.get(), 2, 2, 1)); // level 1b outside High
    EXPECT_EQ(p->level, 11u);
    EXPECT_EQ(p->constraintSet3Flag, 1);
    // Level bit 2 gives 11 plus constraintSet3Flag under profile code 2 but 9 here, so the level
    // can only be settled together with the profile.
    ASSERT_TRUE(QuarnVencMapProfileLevel(p.get(), 4, 2, 1));
    EXPECT_EQ(p->level, 9u);
    p->profile = 77;
    EXPECT_FALSE(QuarnVencMapProfileLevel(p.get(), 3, 1, 1)); // an unknown profile changes nothing
    EXPECT_EQ(p->profile, 77u);
    p->codec = QUARN_VENC_CODEC_HEVC;
    // H.265 level numbers are thirty times the level, so 153 is level 5.1; the H.264 ones above
    // are ten times, 40 being level 4.
    ASSERT_TRUE(QuarnVencMapProfileLevel(p.get(), 4, 0x100, 2));
    EXPECT_EQ(p->profile, 3u);
    EXPECT_EQ(p->level, 153u);
    EXPECT_EQ(p->tier, 2u);
    // Profile code 4 gave 3 with 8-bit samples and gives 2, Main 10, once this is set, so the
    // depth must be known before the mapping runs.
    p->bitDepth10 = 1;
    ASSERT_TRUE(QuarnVencMapProfileLevel(p.get(), 4, 0x100, 1));
    EXPECT_EQ(p->profile, 2u);
    p->codec = QUARN_VENC_CODEC_VP9;
    EXPECT_FALSE(QuarnVencMapProfileLevel(p.get(), 1, 1, 1));
}

TEST(RateControl, CodesOfTheSessionKindOnly) {
    codecsim::Machine machine;
    auto h = std::make_unique<VencHostSettings>();
    // 0xFF is neither of the two results, so reading 0 afterwards proves that the mapping wrote
    // the field.
    h->layer_wise_rc_enable = 0xFF;
    ASSERT_TRUE(encMappingRCType(h.get(), 1, 0x1000002));
    EXPECT_EQ(h->rcFrameMode, 2);
    EXPECT_EQ(h->rcType, 3);
    EXPECT_EQ(h->layer_wise_rc_enable, 0);
    h->layer_wise_rc_enable = 0xFF;
    ASSERT_TRUE(encMappingRCType(h.get(), 1, 0x1000004));
    EXPECT_EQ(h->layer_wise_rc_enable, 1);
    ASSERT_TRUE(encMappingRCType(h.get(), 1, 0x1000008));
    EXPECT_EQ(h->constantQuality, 1);
    EXPECT_EQ(h->rcFrameMode, 0);
    EXPECT_FALSE(encMappingRCType(h.get(), 1, 0x2000001)); // the host-parsed family
    EXPECT_EQ(h->constantQuality, 1);
    // A 0x2000000 code is taken once the second argument is 2: the session kind and the code's
    // family have to agree.
    ASSERT_TRUE(encMappingRCType(h.get(), 2, 0x2000004));
    EXPECT_EQ(h->rcType, 0); // unchanged
}

TEST(RotationAndQuality, TablesAtTheirEdges) {
    auto h = std::make_unique<VencHostSettings>();
    ASSERT_TRUE(QuarnVencMapRotationFlip(h.get(), 1, 3));
    EXPECT_EQ(h->tuning.rotateCode, 6);
    ASSERT_TRUE(QuarnVencMapRotationFlip(h.get(), 2, 0));
    EXPECT_EQ(h->tuning.rotateCode, 1);
    EXPECT_FALSE(QuarnVencMapRotationFlip(h.get(), 5, 0));
    // The refused rotation 5 leaves the 2 stored by the call before it.
    EXPECT_EQ(h->tuning.rotationSetting, 2);
    struct Case {
        uint32_t quality, width, height, qp;
    };
    // Two more rows on 1920 x 1088 raise the QP from 2 to 3 at the same quality. Quality 250 lies
    // past 100 and still gives 2.
    for (const Case c : {Case{100, 1920, 1088, 2}, Case{100, 1920, 1090, 3}, Case{0, 1280, 720, 28},
                         Case{0, 4096, 4096, 34}, Case{250, 640, 480, 2}}) {
        h->heicQuality = c.quality;
        h->inputWidth = c.width;
        h->inputHeight = c.height;
        EXPECT_EQ(QuarnVencHeicQualityToQp(h.get()), c.qp) << c.quality << " " << c.width;
    }
}

TEST(RawFrameMode, UnpacksThePackedByteOnlyForARawBlock) {
    auto h = std::make_unique<VencHostSettings>();
    auto p = std::make_unique<VencSharedParam>();
    h->rcFrameMode = 0xB3; // frame mode 3, pq flags A and B, forced non-zero coefficients
    // rawConfigUsed is still 0 here, so the byte has to stay packed.
    QuarnVencUnpackRawFrameMode(p.get(), h.get());
    EXPECT_EQ(h->rcFrameMode, 0xB3);
    p->rawConfigUsed = 1;
    p->codec = QUARN_VENC_CODEC_HEVC;
    p->outputWidth = 640;
    QuarnVencUnpackRawFrameMode(p.get(), h.get());
    EXPECT_EQ(p->rcFrameMode, 2);
    // The unpacked mode replaces the packed byte in the host settings, so the flags can no longer
    // be read from there afterwards.
    EXPECT_EQ(h->rcFrameMode, 2);
    EXPECT_EQ(p->pqFlagA, 1);
    EXPECT_EQ(p->pq_enable, 1);
    EXPECT_EQ(p->pqFlagB, 0);
    EXPECT_EQ(p->nzForceAllowed, 1);
    EXPECT_EQ(p->pqSmallFrame, 1);
}

TEST(LevelChoice, TheLowestLevelThatHoldsTheSession) {
    auto h = std::make_unique<VencHostSettings>();
    auto p = std::make_unique<VencSharedParam>();
    h->codec = QUARN_VENC_CODEC_H264;
    p->encWidth = 1920;
    p->encHeight = 1088;
    p->maxNumRefFrames = 2;
    h->frameRateInt = 30;
    h->rcFrameMode = 1;
    h->targetBitrate = 8000000;
    // 1920 x 1088 is 8,160 macroblocks, or 244,800 a second at 30 frames, just inside H.264 level
    // 4's limits of 8,192 and 245,760. 0x800 is the bit the first test maps to 40.
    QuarnVencChooseLevel(h.get(), p.get());
    EXPECT_EQ(h->level, 0x800u);
    // Without rate control the sample rate is held against the bit-rate column.
    h->rcFrameMode = 0;
    QuarnVencChooseLevel(h.get(), p.get());
    EXPECT_EQ(h->level, 0x4000u); // level 5: the first with 62,668,800 within its bit-rate column
    h->codec = QUARN_VENC_CODEC_HEVC;
    // With rate control back on, the 8,000,000 target counts again instead of the sample rate of
    // 1920 x 1088 x 30.
    h->rcFrameMode = 1;
    h->tier = 1;
    QuarnVencChooseLevel(h.get(), p.get());
    EXPECT_EQ(h->level, 0x20u); // level 4
    // The level still holds 0x20 from the call above, so 0 shows that it is cleared for this
    // codec.
    h->codec = QUARN_VENC_CODEC_VP8;
    QuarnVencChooseLevel(h.get(), p.get());
    EXPECT_EQ(h->level, 0u);
}

} // namespace
