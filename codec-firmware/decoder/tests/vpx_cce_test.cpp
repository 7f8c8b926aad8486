// The header engine's set-up for VP8 and VP9 frames on a booted core controller: the input window ends at
// the host buffer's end (rounded up to 256) whatever the data offset, the reader's count ends at the
// frame's end, the fields come back as the independent tool reads them, and a protected input's last
// bytes are copied for its superframe index.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cce_reader_fixture.h"
#include "core_register_block.h"
#include "ivf_file.h"
#include "stream_cache.h"
#include "trace_reader.h"
#include "vpx_cce.h"
#include "vpx_frame_header.h"
#include "vpx_stream.h"

namespace {

using ccetest::kStreamBase;
using ccetest::ReaderRig;
using codecsim::RunResult;
using codecsim::WindowGroupId;

// The data starts 64 bytes into the buffer, so values counted from the buffer's start and from the
// data's start can be told apart.
constexpr uint32_t kOffset = 0x40;
// Not a multiple of 256, so the rounding of the window's end is visible: 0x1F10 becomes 0x2000.
constexpr uint32_t kAllocLength = 0x1F10;
// Lies past the 0x1F10 bytes of the input buffer, so the copied bytes cannot overwrite the input
// they come from.
constexpr uint32_t kCopyAddress = kStreamBase + 0x8000;

// The filler's top two bits are 3, while a VP9 frame marker is 2, so a reader that starts at the
// buffer instead of at the data finds no VP9 header.
std::vector<uint8_t> Padded(const std::vector<uint8_t>& frame, uint32_t offset) {
    std::vector<uint8_t> bytes(offset, 0xEE);
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    return bytes;
}

// The members are filled by position, so this must follow their order in VpxCceInput. The
// sub-frame offset and size stay 0 here, and a test of a sub-frame sets them afterwards.
VpxCceInput InputOf(uint32_t filled, uint32_t vp9) {
    return VpxCceInput{kStreamBase, kAllocLength, kStreamBase + kOffset, filled, 0, 0, 0, vp9};
}

TEST(VpxCce, Vp9HeaderAtAnOffsetReadsTheTracedFieldsThroughAWindowEndingAtTheBuffer) {
    using namespace codecstreams;
    const auto path = CachedVpxClip(
        "vp9_altref_lag16", VpxClip{"vp9", 176, 144, 20, "--auto-alt-ref=1 --lag-in-frames=16", "yuv420p"});
    ASSERT_TRUE(path.has_value());
    const codecsim::IvfResult ivf = codecsim::ReadIvf(ReadBytes(*path));
    ASSERT_TRUE(ivf.file.has_value());
    const std::optional<Trace> trace = TraceHeaders(*path);
    ASSERT_TRUE(trace.has_value());
    const std::vector<uint8_t>& key = ivf.file->frames[0].bytes;
    // The frame has to end inside the buffer, because the window checked below covers the buffer
    // and not the frame.
    ASSERT_LT(key.size() + kOffset, kAllocLength);
    ReaderRig rig;
    Vp9FrameHeader header{};
    uint32_t bits = 0;
    bool ok = false;
    const VpxCceInput input = InputOf(static_cast<uint32_t>(key.size()), 1);
    ASSERT_EQ(rig.Run(Padded(key, kOffset),
                      [&](CceReader& reader) {
                          vpxSwiSetupCce(&reader, &input);
                          ok = vpxDec_ReadVp9Header(&reader, &header, &bits);
                          CceReader_Stop(&reader);
                      }),
              RunResult::Idle);
    ASSERT_TRUE(ok);
    const std::optional<codecsim::Window> window = rig.core0.windows(WindowGroupId::Reader).find(0x1030);
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->base, kStreamBase);
    EXPECT_EQ(window->size, 0x2000u); // 0x1F10 rounded up to 256, not 0x40 past it
    // The count covers the frame alone: neither the 0x40 bytes before it nor the unused rest of
    // the buffer is included.
    EXPECT_EQ(rig.core0.read(0x81C), key.size());
    const TraceUnit* frame = trace->titled("Frame", 0).front();
    EXPECT_EQ(header.width, *frame->value("frame_width_minus_1") + 1);
    EXPECT_EQ(header.height, *frame->value("frame_height_minus_1") + 1);
    EXPECT_EQ(header.nonKey, 0u);
    // A key frame replaces all eight reference slots without coding any flags, so the expected
    // value is a constant and not a traced element.
    EXPECT_EQ(header.refreshFrameFlags, 0xFFu);
    EXPECT_EQ(header.refreshFrameContext, *frame->value("refresh_frame_context"));
    for (const TraceElement& element : frame->elements) {
        // This element is the first of the loop filter parameters, so its position in the trace
        // equals the number of header bits read before them.
        if (element.name == "loop_filter_level") {
            EXPECT_EQ(bits, element.position);
        }
    }
    EXPECT_TRUE(rig.core0.violations().empty());
}

TEST(VpxCce, ASubFrameIsReadOnlyToItsEnd) {
    // Two frames of a superframe: the count of the second is its own size, not the rest of the input.
    std::vector<uint8_t> input(40, 0x11);
    // The index byte 0xC1 stands for two frames with one-byte sizes, here 30 and 10. With the 4
    // index bytes the input is 44 bytes long, so a count running to the input's end would be 14
    // instead of 10.
    input.insert(input.end(), {0xC1, 30, 10, 0xC1});
    ReaderRig rig;
    VpxCceInput sub = InputOf(static_cast<uint32_t>(input.size()), 1);
    sub.subFrameOffset = 30;
    sub.subFrameSize = 10;
    // Only the set-up runs, since the 0x11 filler holds no header to read; the two registers below
    // are its result.
    ASSERT_EQ(rig.Run(Padded(input, kOffset), [&](CceReader& reader) { vpxSwiSetupCce(&reader, &sub); }),
              RunResult::Idle);
    EXPECT_EQ(rig.core0.read(0x818), kOffset + 30);
    EXPECT_EQ(rig.core0.read(0x81C), 10u);
}

TEST(VpxCce, AProtectedInputsLastBytesAreCopiedForItsIndex) {
    // A superframe index takes at most 34 bytes: 8 frames with 4-byte sizes, plus the marker byte
    // at both ends. Of 1,000 bytes the copy therefore starts at 966, an input of exactly 34 is
    // copied whole, and one of 2 is too short to be examined.
    struct Case {
        uint32_t length;
        int32_t result; // -1: not examined
        uint32_t firstCopied;
    };
    for (const Case c : {Case{1000, 34, 966}, Case{34, 34, 0}, Case{2, -1, 0}}) {
        std::vector<uint8_t> data(c.length);
        for (uint32_t i = 0; i < c.length; ++i) {
            // The step of 7 is odd, so the values repeat only after 256 bytes and a copy taken
            // from a slightly wrong offset does not match.
            data[i] = static_cast<uint8_t>(i * 7 + 3);
        }
        ReaderRig rig;
        // The destination starts as zeros, which the 34 expected bytes are not, so a copy that
        // never happened fails the comparison.
        rig.machine.preset(kCopyAddress, std::vector<uint8_t>(256, 0));
        int32_t result = 0;
        const VpxCceInput input = InputOf(c.length, 1);
        ASSERT_EQ(rig.Run(Padded(data, kOffset),
                          [&](CceReader& reader) {
                              result = vpxDec_GetSuperframeHeader(&reader, &input, kCopyAddress);
                          }),
                  RunResult::Idle);
        EXPECT_EQ(result, c.result) << c.length;
        if (c.result < 0) {
            continue;
        }
        const auto* copy = static_cast<const uint8_t*>(rig.machine.pointer(kCopyAddress));
        EXPECT_EQ(std::memcmp(copy, data.data() + c.firstCopied, c.length - c.firstCopied), 0) << c.length;
        EXPECT_TRUE(rig.core0.violations().empty()) << c.length;
    }
}

TEST(VpxCce, Vp8TagsOfAKeyAndAnInterFrame) {
    using namespace codecstreams;
    const auto path = CachedVpxClip("ivf_vp8", VpxClip{"vp8", 176, 144, 8, "--good", "yuv420p"});
    ASSERT_TRUE(path.has_value());
    const codecsim::IvfResult ivf = codecsim::ReadIvf(ReadBytes(*path));
    ASSERT_TRUE(ivf.file.has_value());
    for (uint32_t i : {0u, 1u}) {
        const std::vector<uint8_t>& bytes = ivf.file->frames[i].bytes;
        ReaderRig rig;
        Vp8FrameTag tag{};
        uint32_t bits = 0;
        bool ok = false;
        const VpxCceInput input = InputOf(static_cast<uint32_t>(bytes.size()), 0);
        ASSERT_EQ(rig.Run(Padded(bytes, kOffset),
                          [&](CceReader& reader) {
                              vpxSwiSetupCce(&reader, &input);
                              ok = vpxDec_ReadVp8Tag(&reader, &tag, &bits);
                          }),
                  RunResult::Idle);
        ASSERT_TRUE(ok);
        // The frame tag is 3 bytes, lowest byte first. Shifting out its low 5 bits leaves the 19
        // bits of the first partition's size, so no mask is needed.
        const uint32_t raw = bytes[0] | bytes[1] << 8 | bytes[2] << 16;
        EXPECT_EQ(tag.nonKey, raw & 1u);
        EXPECT_EQ(tag.firstPartSize, raw >> 5);
        // A key frame adds a 3-byte start code and 4 bytes of size to the 3-byte tag: 10 bytes, or
        // 80 bits.
        EXPECT_EQ(bits, i == 0 ? 80u : 24u);
        if (i == 0) {
            EXPECT_EQ(tag.width, 176u);
            EXPECT_EQ(tag.height, 144u);
        }
    }
}

TEST(VpxFrameHeader, ScaleFactorsAndFilters) {
    int32_t x = 0;
    int32_t y = 0;
    // The factors are the reference size over the frame size in units of 1/16384: 1280 / 640 gives
    // 2 x 16384 = 32768. A reference may be at most twice as large as the frame and at least a
    // sixteenth of its size; outside that range the factor is -1.
    vpxDecVP9ScaleFactors(&x, &y, 1280, 720, 640, 360); // twice as wide and high
    EXPECT_EQ(x, 32768);
    EXPECT_EQ(y, 32768);
    vpxDecVP9ScaleFactors(&x, &y, 1281, 720, 640, 360); // one pixel wider
    EXPECT_EQ(x, -1);
    EXPECT_FALSE(vpxDecVP9ValidScale(x, y));
    vpxDecVP9ScaleFactors(&x, &y, 320, 240, 640, 480);
    EXPECT_EQ(x, 8192);
    EXPECT_TRUE(vpxDecVP9ValidScale(x, y));
    vpxDecVP9ScaleFactors(&x, &y, 40, 30, 640, 480); // exactly a sixteenth
    EXPECT_EQ(x, 1024);
    // 39 x 16 = 624 is less than 640, so the width falls just below the limit that 40 x 16 = 640
    // still met.
    vpxDecVP9ScaleFactors(&x, &y, 39, 30, 640, 480);
    EXPECT_EQ(x, -1);
    // The coded values 0 and 1 trade places, 2 and 3 stay, and a switchable filter gives 4
    // although the raw value passed is 2.
    const uint32_t filters[] = {vpxDec_Vp9InterpolationFilter(0, 0), vpxDec_Vp9InterpolationFilter(0, 1),
                                vpxDec_Vp9InterpolationFilter(0, 2), vpxDec_Vp9InterpolationFilter(0, 3),
                                vpxDec_Vp9InterpolationFilter(1, 2)};
    EXPECT_EQ(std::vector<uint32_t>(std::begin(filters), std::end(filters)),
              (std::vector<uint32_t>{1, 0, 2, 3, 4}));
    EXPECT_EQ(vpxDec_Vp8Level(0), 1u);
    EXPECT_EQ(vpxDec_Vp8Level(3), 8u);
    EXPECT_EQ(vpxDec_Vp8Level(4), 0u);
}

} // namespace
