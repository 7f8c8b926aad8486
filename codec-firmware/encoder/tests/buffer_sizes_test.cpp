// Plane layouts, frame sizes, reconstruction buffer counts and working-buffer sizes, against the worked
// values of the encoder's buffer arithmetic.
#include <gtest/gtest.h>

#include <memory>

#include "machine.h"
#include "quarn_venc_buffer_sizes.h"
#include "quarn_venc_working_sizes.h"

namespace {

// Zeroed records on the host heap (they are large) with the live block pointing at the tuning block.
struct Records {
    std::unique_ptr<VencHostSettings> h = std::make_unique<VencHostSettings>();
    std::unique_ptr<VencSharedParam> p = std::make_unique<VencSharedParam>();
    // The pointer leads into the heap block owned by h, so it stays valid when a Records is moved.
    // Members are destroyed in reverse order, so p goes before the block it points to.
    Records() { p->tuning = &h->tuning; }
};

// One row of the layout table, filled by position, so the field order must match the rows below.
// The last four fields are the expected results; a chroma stride and height of 0 stand for a
// format without a second plane.
struct PlaneCase {
    const char* what;
    uint32_t format, width, height, kind;
    uint8_t kprsPlanes, tenBit, kprsInput, grid;
    uint32_t lumaStride, lumaScanlines, chromaStride, chromaScanlines;
};

class PlaneInfo : public ::testing::TestWithParam<PlaneCase> {
protected:
    codecsim::Machine machine; // the debug log's per-boot state
};

TEST_P(PlaneInfo, StridesAndScanlinesFollowTheConstraints) {
    const PlaneCase c = GetParam();
    Records r;
    VencHostSettings& h = *r.h;
    h.inputFormat = c.format;
    h.inputWidth = c.width;
    h.inputHeight = c.height;
    h.kprsConfig[2] = c.kprsPlanes;
    h.inputBitDepth10 = c.tenBit;
    h.inputKprs = c.kprsInput;
    h.heicGridEnable = c.grid;
    // Fills in the plane constraints that the next call applies to the format and size set above.
    QuarnVencDefaultPlaneConstraints(&h, c.kind);
    // Without a layout there is nothing to compare, so a refusal ends the case here.
    ASSERT_TRUE(encCalcActualPlaneInfo(&h));
    EXPECT_EQ(h.plane0Stride, c.lumaStride);
    EXPECT_EQ(h.plane0Height, c.lumaScanlines);
    EXPECT_EQ(h.plane1Stride, c.chromaStride);
    EXPECT_EQ(h.plane1Height, c.chromaScanlines);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, PlaneInfo,
    ::testing::Values(PlaneCase{"linear 1080p", 0, 1920, 1080, 1, 0, 0, 0, 0, 1920, 1088, 1920, 544},
                      PlaneCase{"metadata planes", 0, 1920, 1080, 1, 1, 0, 1, 0, 1920, 1088, 1920, 544},
                      PlaneCase{"host-parsed strides", 0, 1920, 1080, 2, 0, 0, 0, 0, 2048, 1088, 2048, 544},
                      PlaneCase{"grid strides", 0, 1920, 1080, 1, 1, 0, 1, 1, 2048, 1536, 2048, 768},
                      PlaneCase{"10-bit linear", 0, 1000, 720, 1, 0, 1, 0, 0, 2048, 736, 2048, 368},
                      PlaneCase{"10-bit compressed", 0, 1000, 720, 1, 1, 1, 1, 0, 1536, 720, 1536, 368},
                      PlaneCase{"one 4-byte plane", 21, 640, 480, 1, 0, 0, 0, 0, 2560, 480, 0, 0},
                      PlaneCase{"three planes", 25, 352, 288, 1, 0, 0, 0, 0, 384, 288, 256, 144}),
    [](const ::testing::TestParamInfo<PlaneCase>& info) {
        // GoogleTest accepts only letters, digits and underscores in these names, so "linear
        // 1080p" becomes linear_1080p. Two rows must not end up with the same name.
        std::string name = info.param.what;
        for (char& ch : name) {
            // The cast matters because isalnum is undefined for negative char values.
            ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        }
        return name;
    });

TEST(InputFrame, LinearAndCompressedSizesOf1080p) {
    codecsim::Machine machine;
    Records r;
    VencSharedParam& p = *r.p;
    p.inputFormat = 0;
    p.plane0Stride = 1920;
    p.plane0Height = 1088;
    p.plane1Stride = 1920;
    p.plane1Height = 544;
    // 1920 x 1088 = 2,088,960 for luma plus 1920 x 544 = 1,044,480 for chroma.
    EXPECT_EQ(encCalcInputYUVBufferSize(&p), 3133440u);
    // With metadata planes {64, 144} and {64, 80} every part is rounded to 4,096 and the chroma plane
    // follows the luma metadata, the luma plane and the chroma metadata.
    p.kprsConfig[2] = 1;
    // The luma metadata takes 64 x 144 = 9,216 bytes, rounded to 12,288, and the chroma metadata
    // 64 x 80 = 5,120, rounded to 8,192. Both planes are already multiples of 4,096 and keep the
    // strides set above.
    p.plane0MetaStride = 64;
    p.plane0MetaHeight = 144;
    p.plane1MetaStride = 64;
    p.plane1MetaHeight = 80;
    EXPECT_EQ(encCalcInputYUVBufferSize(&p), 12288u + 2088960 + 8192 + 1044480);
    // The offsets are results of the size call as well, so they can be read only after it.
    EXPECT_EQ(p.lumaOffset, 12288u);
    EXPECT_EQ(p.chromaMetaOffset, 12288u + 2088960);
    EXPECT_EQ(p.chromaOffset, 12288u + 2088960 + 8192);
}

TEST(InputFrame, LayoutsTheEncoderCannotTakeAreRefused) {
    codecsim::Machine machine;
    struct Case {
        const char* what;
        uint32_t format, width, height, maxStride;
    };
    // Each row has one thing wrong. For format 4, the width 1282 is even and the height 724 a
    // multiple of 4, yet both are refused, so that format needs coarser steps than format 0.
    const Case cases[] = {{"odd width", 0, 1279, 720, 16384},
                          {"odd height", 0, 1280, 721, 16384},
                          {"format 4 width", 4, 1282, 720, 16384},
                          {"format 4 height", 4, 1280, 724, 16384},
                          {"stride above the maximum", 0, 1280, 720, 1024},
                          {"unknown format", 7, 1280, 720, 16384}};
    for (const Case& c : cases) {
        Records r;
        r.h->inputFormat = c.format;
        r.h->inputWidth = c.width;
        r.h->inputHeight = c.height;
        QuarnVencDefaultPlaneConstraints(r.h.get(), 1);
        // Has to follow the default constraints, which would otherwise replace the row's maximum.
        r.h->planeConstraints[0].maxStride = c.maxStride;
        EXPECT_FALSE(encCalcActualPlaneInfo(r.h.get())) << c.what;
    }
}

TEST(BufferCounts, GopStructuresLayersAndPairProcessing) {
    Records r;
    VencSharedParam& p = *r.p;
    uint32_t inputs = 0;
    p.codec = QUARN_VENC_CODEC_H264;
    p.gopCode = 11;
    p.temporalLayers = 4;
    p.layerStructure = 1;
    p.ltrCount = 2;
    ASSERT_TRUE(QuarnVencCalcBufferCounts(&p, &inputs));
    EXPECT_EQ(p.maxNumRefFrames, 6);
    // One more than the six reference frames; pair processing then adds another, giving 8.
    EXPECT_EQ(p.reconCount, 7u);
    p.enable_pair_process = 1;
    ASSERT_TRUE(QuarnVencCalcBufferCounts(&p, &inputs));
    EXPECT_EQ(p.reconCount, 8u);
    // The same record serves all the steps, so pair processing must be switched off again before
    // the next counts. The layer and long-term settings remain but do not raise the two buffers
    // expected for GOP code 2.
    p.enable_pair_process = 0;
    p.pipelineExtra = 1;
    p.pipelineAux = 1;
    p.gopCode = 2;
    p.bFrames = 0;
    ASSERT_TRUE(QuarnVencCalcBufferCounts(&p, &inputs));
    EXPECT_EQ(p.reconCount, 2u);
    EXPECT_EQ(inputs, 3u); // pipeline 1 + 1, one frame held
    // One B-frame adds one reconstruction buffer and one input buffer to the counts just checked.
    p.bFrames = 1;
    ASSERT_TRUE(QuarnVencCalcBufferCounts(&p, &inputs));
    EXPECT_EQ(p.reconCount, 3u);
    EXPECT_EQ(inputs, 4u);
    for (uint8_t unknown : {5, 6, 7, 18}) {
        p.gopCode = unknown;
        // The marker value shows that a refused GOP code leaves the earlier count untouched.
        p.reconCount = 77;
        EXPECT_FALSE(QuarnVencCalcBufferCounts(&p, &inputs));
        EXPECT_EQ(p.reconCount, 77u);
    }
}

// The live block of a session of the given coded size, ready for the working-buffer sizes.
Records Session(uint32_t codec, uint32_t width, uint32_t height) {
    Records r;
    VencSharedParam& p = *r.p;
    p.codec = codec;
    p.outputWidth = width;
    p.outputHeight = height;
    // The coded size is rounded up to whole blocks, 32 x 32 for HEVC and 16 x 16 otherwise. For
    // 1920 x 1080 both give 1088 lines, but the block count is 60 x 34 = 2040 against 120 x 68 =
    // 8160.
    const uint32_t ctb = codec == QUARN_VENC_CODEC_HEVC ? 32 : 16;
    p.encWidth = QuarnVencAlign(width, ctb);
    p.encHeight = QuarnVencAlign(height, ctb);
    p.blockCount = (p.encWidth / ctb) * (p.encHeight / ctb);
    // Counted in units of 16 pixels for either codec, unlike blockCount above.
    p.mbWide = (width + 15) / 16;
    p.mbHigh = (height + 15) / 16;
    p.gopCode = 11;
    p.pipelineMode = 2;
    p.pipelineExtra = 1;
    p.pipelineAux = 1;
    p.sliceCount = 1;
    p.extradataAny = 0;
    p.mbi_dumping_extra_mode = 0x10;
    // Returning moves the two owning pointers and leaves the blocks in place, so the tuning
    // pointer set in the constructor still holds.
    return r;
}

TEST(WorkingSizes, BitstreamBuffersByPictureSize) {
    codecsim::Machine machine;
    struct Case {
        uint32_t width, height;
        uint8_t constantQuality;
        uint32_t bitstream;
    };
    // The bytes per pixel vary: 352 x 288 gets four, 640 x 480 one, and 1280 x 720 with constant
    // quality one and a half, 921,600 x 1.5 = 1,382,400.
    const Case cases[] = {{352, 288, 0, 405504}, {640, 480, 0, 307200}, {1280, 720, 1, 1382400}};
    for (const Case& c : cases) {
        Records r = Session(QUARN_VENC_CODEC_H264, c.width, c.height);
        r.p->constantQuality = c.constantQuality;
        ASSERT_TRUE(QuarnVencCalcWorkingSizes(r.p.get()));
        EXPECT_EQ(r.p->bitstreamBufSize, c.bitstream) << c.width;
        EXPECT_EQ(r.p->outputBufferSize, c.bitstream) << c.width;
    }
    Records sliced = Session(QUARN_VENC_CODEC_H264, 1920, 1088);
    sliced.p->sliceDelivery = 1;
    sliced.p->sliceCount = 4;
    ASSERT_TRUE(QuarnVencCalcWorkingSizes(sliced.p.get()));
    // With four slices each buffer still has one byte per pixel of the whole picture, 1920 x 1088,
    // not a quarter of that.
    EXPECT_EQ(sliced.p->bitstreamBufSize, 2088960u);
    EXPECT_EQ(sliced.p->outputCountActual, 8u);
}

TEST(WorkingSizes, SecondOutputReserveAndExtradataArea) {
    codecsim::Machine machine;
    // The padded height decides here: 1920 x 1080 = 2,073,600 would lie just below the limit of
    // 2,073,601, while the coded 1920 x 1088 = 2,088,960 lies above it.
    Records hd = Session(QUARN_VENC_CODEC_H264, 1920, 1080);
    hd.p->pipelineMode = 1;
    ASSERT_TRUE(QuarnVencCalcWorkingSizes(hd.p.get()));
    EXPECT_EQ(hd.p->secondOutputSize, hd.p->bitstreamBufSize); // 1920 x 1088 is not below 0x1FA401
    EXPECT_EQ(hd.p->secondOutputCount, 3u);
    // 1280 x 720 = 921,600 is below the limit, so the second output is four times the bitstream
    // buffer instead of equal to it.
    Records small = Session(QUARN_VENC_CODEC_H264, 1280, 720);
    small.p->pipelineMode = 1;
    ASSERT_TRUE(QuarnVencCalcWorkingSizes(small.p.get()));
    EXPECT_EQ(small.p->secondOutputSize, 4 * small.p->bitstreamBufSize);
    Records hevc = Session(QUARN_VENC_CODEC_HEVC, 1920, 1080);
    ASSERT_TRUE(QuarnVencCalcWorkingSizes(hevc.p.get()));
    EXPECT_EQ(hevc.p->secondOutputReserve, 136192u);
    Records sliceInfo = Session(QUARN_VENC_CODEC_H264, 640, 480);
    // Session clears this flag, so the test sets it together with the slice information flag.
    sliceInfo.p->extradataAny = 1;
    sliceInfo.p->extradataSliceInfo = 1;
    ASSERT_TRUE(QuarnVencCalcWorkingSizes(sliceInfo.p.get()));
    // The size is not rounded up to the alignment, which is reported separately: 188 rather than
    // 192.
    EXPECT_EQ(sliceInfo.p->extradataAreaSize, 188u);
    EXPECT_EQ(sliceInfo.p->extradataAreaAlign, 32u);
}

TEST(WorkingSizes, StillImagesKeepTheirMotionAreasInTheOutput) {
    codecsim::Machine machine;
    Records r = Session(QUARN_VENC_CODEC_HEVC, 512, 512);
    r.p->imageMode = 3;
    ASSERT_TRUE(QuarnVencCalcWorkingSizes(r.p.get()));
    // 512 x 512 has 16 x 16 blocks of 32 pixels, at 80 bytes each 20,480. Adding 0x10F, which is
    // 16 + 255, and clearing the low eight bits leaves room for 16 more bytes and rounds up to a
    // multiple of 256: 20,736.
    EXPECT_EQ(r.p->imageAreaOffset, ((16u * 16 * 80 + 0x10F) & ~255u));
    // The motion area lies inside the output buffer, so the buffer size is built from the area's
    // offset and size, then doubled.
    EXPECT_EQ(r.p->bitstreamBufSize, 2 * (r.p->imageAreaOffset + r.p->imageAreaSize));
    EXPECT_EQ(r.p->imageRegionSize, r.p->bitstreamBufSize);
    EXPECT_EQ(r.p->frameCmdListSize, 0x8000u);
    EXPECT_EQ(r.p->ppCmdListSize, 0u);
}

} // namespace
