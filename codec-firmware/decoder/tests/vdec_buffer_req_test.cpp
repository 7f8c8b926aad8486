// Plane layouts, frame sizes, extradata sizes and records, output pools and the sequence-changed event of
// a generic decoder session, against the documented figures.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "decoder_test_rig.h"
#include "hal_memory.h"
#include "memheap.h"
#include "quarn_hfi_packet.h"
#include "quarn_hwver.h"
#include "vdec_buffer_req.h"
#include "vdec_messages.h"
#include "video_decoder.h"

namespace {

using codecsim::RunResult;
using dectest::DecoderRig;
using dectest::Words;

// Builds the session record by hand, without any host command. Width, height and the format's
// constraints are filled in first because the layout call at the end works from them, so a test
// that changes them later still has the old layout in layouts[0].
QuarnVideoDecoder MakeSession(uint32_t format, uint32_t width, uint32_t height) {
    QuarnVideoDecoder d{};
    d.sessionId = 0x61;
    d.hostDriver = DecoderRig::Driver();
    d.primaryOutputEnabled = 1;
    d.width = width;
    d.height = height;
    vDec_SetColorFormatConstraints(&d.constraints[0], format);
    vDec_CalcPlaneLayout(&d, VDEC_PORT_OUTPUT);
    return d;
}

void OnTask(DecoderRig& rig, const std::function<void()>& body) {
    // The lambda given to the rig captures nothing, so the body reaches it through a static
    // pointer. The pointed-to function object outlives its use, since the rig's result is checked
    // before this helper returns.
    static const std::function<void()>* g_body;
    g_body = &body;
    ASSERT_EQ(rig.Run([] { (*g_body)(); }, QUARN_DBG_ERROR | QUARN_DBG_LOW), RunResult::Idle) << rig.Fatal();
}

TEST(VDecPlaneLayout, CompressedFormatAt1080pHasItsMetadataPlanes) {
    DecoderRig rig;
    OnTask(rig, [] {
        QuarnVideoDecoder d = MakeSession(HFI_COLOR_FORMAT_NV12_KPRS, 1920, 1080);
        const PlaneLayout& l = d.layouts[0];
        // 1920 needs no stride padding, while 1080 lines grow to 1088 and the 540 chroma lines to
        // 544.
        EXPECT_EQ(l.lumaStride, 1920u);
        EXPECT_EQ(l.lumaScanlines, 1088u);
        EXPECT_EQ(l.chromaScanlines, 544u);
        EXPECT_EQ(l.lumaMetaStride, 64u);
        EXPECT_EQ(l.lumaMetaScanlines, 144u);
        EXPECT_EQ(l.chromaMetaStride, 64u);
        EXPECT_EQ(l.chromaMetaScanlines, 80u);
        uint32_t size = 0, alignment = 0;
        // Luma is 1920 x 1088 = 2088960 bytes, exactly 510 pages of 4096, and chroma is 255 pages,
        // so only the metadata planes gain padding: 64 x 144 = 9216 becomes 12288 and 64 x 80 =
        // 5120 becomes 8192.
        vDec_CalcFrameSize(&d.constraints[0], &d.layouts[0], &size, &alignment);
        // Each plane rounded up to 4096: 2088960 + 1044480 + 12288 (9216) + 8192 (5120).
        EXPECT_EQ(size, 2088960u + 1044480u + 12288u + 8192u);
        EXPECT_EQ(alignment, 4096u);
        VDecPlaneInfo info{};
        // Two pixel planes and two metadata planes make the four.
        ASSERT_TRUE(vDec_GetPlaneLayout(&d, &info, VDEC_PORT_OUTPUT));
        EXPECT_EQ(info.planes, 4u);
        EXPECT_FALSE(vDec_GetPlaneLayout(&d, &info, VDEC_PORT_OUTPUT2)); // no second output
    });
    EXPECT_TRUE(rig.Logged(" Format Select HFI_COLOR_FORMAT_NV12_KPRS"));
}

// One picture size in a format without metadata planes, with the layout and the total size
// expected for it; size is the luma plane plus the chroma plane, both at the luma stride.
struct LinearCase {
    uint32_t format;
    uint32_t width;
    uint32_t height;
    uint32_t lumaStride;
    uint32_t lumaScanlines;
    uint32_t chromaScanlines;
    uint32_t size;
    uint32_t alignment;
};

class VDecLinearLayout : public testing::TestWithParam<LinearCase> {};

TEST_P(VDecLinearLayout, StridesScanlinesAndSize) {
    static LinearCase c;
    // Assigned apart from the declaration on purpose: a static's initializer runs only once, so
    // with the value there every later parameter would be tested with the first case's numbers.
    c = GetParam();
    DecoderRig rig;
    OnTask(rig, [] {
        QuarnVideoDecoder d = MakeSession(c.format, c.width, c.height);
        EXPECT_EQ(d.layouts[0].lumaStride, c.lumaStride);
        EXPECT_EQ(d.layouts[0].lumaScanlines, c.lumaScanlines);
        EXPECT_EQ(d.layouts[0].chromaScanlines, c.chromaScanlines);
        uint32_t size = 0, alignment = 0;
        vDec_CalcFrameSize(&d.constraints[0], &d.layouts[0], &size, &alignment);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(alignment, c.alignment);
    });
}

// The small pictures show the rounding best. 350 x 198 in NV12 becomes a stride of 384 with 224
// and 112 lines, 129024 bytes in all. In P010 a sample takes two bytes, so 176 pixels are 352
// bytes and the stride is again 384.
INSTANTIATE_TEST_SUITE_P(
    Formats, VDecLinearLayout,
    testing::Values(LinearCase{HFI_COLOR_FORMAT_NV12, 1920, 1080, 1920, 1088, 544, 1920 * 1088 + 1920 * 544, 256},
                    LinearCase{HFI_COLOR_FORMAT_NV12, 350, 198, 384, 224, 112, 384 * 224 + 384 * 112, 256},
                    LinearCase{HFI_COLOR_FORMAT_P010, 176, 144, 384, 160, 80, 384 * 160 + 384 * 80, 256},
                    // ceil(1920 / 192) x 256 = 2560
                    LinearCase{HFI_COLOR_FORMAT_YUV420_TP10, 1920, 1080, 2560, 1088, 544,
                               2560 * 1088 + 2560 * 544, 4096}));

TEST(VDecExtradata, SizesByMaskBit) {
    DecoderRig rig;
    OnTask(rig, [] {
        // An empty mask costs nothing, not even the end record. As soon as a bit is set, the
        // closing 24 bytes are added once, however many records there are: two bits give 24 + 28 +
        // 24 = 76.
        EXPECT_EQ(vDec_CalcExtradataSize(0), 0u);
        EXPECT_EQ(vDec_CalcExtradataSize(0x4), 52u);
        EXPECT_EQ(vDec_CalcExtradataSize(0x400 | 0x10000), 24u + 28u + 24u);
        EXPECT_EQ(vDec_CalcExtradataSize(0x200000), 20u + 84u + 24u);
    });
}

TEST(VDecExtradata, RecordsThatFitThenTheEndRecordTakesTheRest) {
    DecoderRig rig;
    OnTask(rig, [] {
        QuarnVideoDecoder d = MakeSession(HFI_COLOR_FORMAT_NV12, 176, 144);
        // Three records are enabled, but the third must find too little room: 60 - 24 - 28 leaves
        // 8 bytes, less than a record's five header words.
        d.extradataMask = 0x400 | 0x10000 | 0x800000;
        VDecExtradataPicture picture{};
        picture.word7F100001 = 0xAB;
        picture.words10[0] = 1;
        picture.words10[1] = 2;
        auto* area = static_cast<uint32_t*>(QuarnHeap_Malloc(256));
        // The fill pattern makes a word that was never written differ from every value expected
        // below.
        std::memset(area, 0xEE, 256);
        uint32_t cursor = hal_fw_addr(area);
        uint32_t remaining = 60; // room for the first two records only
        // The return value is the number of bytes written, 24 + 28 = 52, and remaining is lowered
        // by the same amount. The record that does not fit is left out whole.
        EXPECT_EQ(vDec_WriteOptionalExtradata(&d, &picture, &cursor, &remaining, VDEC_PORT_OUTPUT), 52u);
        EXPECT_EQ(remaining, 8u);
        const Words first(area, area + 6);
        EXPECT_EQ(first, (Words{24, VDEC_EXTRADATA_VERSION, 2, 0x7F100001, 4, 0xAB}));
        const Words second(area + 6, area + 13);
        EXPECT_EQ(second, (Words{28, VDEC_EXTRADATA_VERSION, 2, 0x10, 8, 1, 2}));
        // The end record starts at byte 52, which is word 13, and covers the rest of the 256
        // bytes: 256 - 52 = 204, of which 20 are header and 184 payload.
        vDec_WriteExtradataEnd(hal_fw_addr(area), 256, 52, VDEC_PORT_OUTPUT);
        const Words end(area + 13, area + 18);
        EXPECT_EQ(end, (Words{204, VDEC_EXTRADATA_VERSION, 2, VDEC_EXTRADATA_END, 184}));
        QuarnHeap_Free(area);
    });
}

TEST(VDecBufferPools, AnOutputPoolThatIsBigEnoughSurvivesARecreation) {
    DecoderRig rig;
    OnTask(rig, [] {
        QuarnVideoDecoder d = MakeSession(HFI_COLOR_FORMAT_NV12, 176, 144);
        d.hostOutputCount = 6;
        ASSERT_EQ(vDec_CreateBufferPools(&d), 1);
        VbufPool* first = d.outputPool;
        // Five buffers fit in the pool made for six, so the same pool object has to come back.
        d.hostOutputCount = 5;
        ASSERT_EQ(vDec_CreateBufferPools(&d), 1);
        EXPECT_EQ(d.outputPool, first);
        // Eight is more than the pool holds, so it would have to be replaced. The call fails while
        // the sequence change is in progress and succeeds with the same count once the state is
        // back to 0.
        d.hostOutputCount = 8;
        d.seqChangeState = 2; // a VP8/VP9 sequence change in progress: no re-creation
        EXPECT_EQ(vDec_CreateBufferPools(&d), 0);
        d.seqChangeState = 0;
        ASSERT_EQ(vDec_CreateBufferPools(&d), 1);
        EXPECT_EQ(d.outputPool->expectedCount, 8u);
        vDec_CalcBufReq(&d);
        // 176 x 144 in NV12 gives a stride of 256 with 160 luma and 80 chroma lines, 61440 bytes.
        EXPECT_EQ(vDec_Req(&d, VDecBufferKind::Output).size, 256u * 160u + 256u * 80u);
        EXPECT_EQ(vDec_Req(&d, VDecBufferKind::Output).actualCount, 8u);
        VBUF_DestroyPool(&d.outputPool);
    });
    EXPECT_TRUE(rig.Logged("Existing YUV buffer pool is big enough. Not destroying the pool."));
}

TEST(VDecSequenceChanged, Vp9FrameSizeRoundsToEightAndTheFormatRecordFollowsTheOutput) {
    DecoderRig rig;
    static uint32_t messageBuffer[VDEC_MESSAGE_BUFFER_SIZE / 4];
    OnTask(rig, [] {
        // The limit is met exactly by the first picture: 1918 x 1078 covers 120 x 68 = 8160
        // macroblocks and is still accepted.
        QuarnHwSetFrameSizeLimit(8160); // 1920x1088 in macroblocks
        QuarnVideoDecoder d = MakeSession(HFI_COLOR_FORMAT_NV12, 1918, 1078);
        d.codec = 0x4000;
        d.profile = 1;
        d.level = 0x20;
        d.messageBuffer = messageBuffer;
        const VDecSeqChangeValues values = {0x11, 0x22, 5, 0, 0, 1918, 1078, {2, 2, 2, 2}};
        vDec_SendSequenceChangedMsg(&d, 3, 1, HFI_COLOR_FORMAT_NV12, &values, 1, 9);
        // With the primary output off, the message loses its last record, 0x1003 with six words:
        // 49 - 7 = 42 words, and the record count in word 5 drops from 9 to 8.
        d.primaryOutputEnabled = 0;
        vDec_SendSequenceChangedMsg(&d, 1, 1, HFI_COLOR_FORMAT_NV12, &values, 1, 9);
        // 4096 x 2304 is 256 x 144 = 36864 macroblocks, far over the limit, so a short 28-byte
        // event with code 0x100d goes out in place of the sequence data.
        d.width = 4096;
        d.height = 2304;
        vDec_SendSequenceChangedMsg(&d, 1, 0, 0, &values, 1, 9);
    });
    const std::vector<Words> messages = rig.Messages();
    ASSERT_EQ(messages.size(), 3u);
    // The size 1918 x 1078 appears rounded up to multiples of eight as 1920 x 1080 in the 0x1001
    // record, but unrounded in the 0x700000e record. The total of 196 bytes is 49 words.
    const Words expected = {196,        0x21001, 0x61, 0x1000003, 0x1000002, 9,  0x1001,    2,          1920,
                            1080,       0x1005,  1,    0x20,      0x1003007, 2,  0x220011,  0x1003009,  5,
                            0x1204004,  1,       0x202001, 0,     0,         0,  9,         0,          0,
                            0,          0,       0x700000e, 28,   0,         0,  0,         0,          1918,
                            1078,       0x100300b, 2,  2,         2,         2,  0x1003,    2,          2,
                            0,          0,       0,    0};
    EXPECT_EQ(messages[0], expected);
    EXPECT_EQ(messages[1].size(), 42u);
    EXPECT_EQ(messages[1][4], 0x1000001u);
    EXPECT_EQ(messages[1][5], 8u);
    EXPECT_EQ(messages[2], (Words{28, 0x21001, 0x61, 2, 0x100d, 0, 0}));
}

} // namespace
