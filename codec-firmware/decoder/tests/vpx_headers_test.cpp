// The header engine's VP8 and VP9 commands against the independent tools, on streams made by vpxenc in
// the test set-up: every VP9 frame (sub-frames of superframes split by the firmware's index reader) gives
// in 0x850-0x85C the fields that ffmpeg's trace_headers prints, with the bit counters at
// loop_filter_level; every VP8 frame gives in 0x848/0x84C the frame tag and key-frame size that the
// tests' own IVF walker reads, with the key frames and sizes that ffprobe reports.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core_register_block.h"
#include "engine_driver.h"
#include "ivf_file.h"
#include "machine.h"
#include "stream_cache.h"
#include "trace_reader.h"
#include "vp9_bit_writer.h"
#include "vpx_header_commands.h"
#include "vpx_stream.h"
#include "vpx_superframe.h"

namespace {

using namespace codecstreams;

// What one header command leaves behind: the driver's result, in which bit 31 marks a failure,
// four consecutive registers, and the number of header bits read. The VP8 tests use just the first
// two of the four words.
struct EngineWords {
    uint32_t result = 0;
    uint32_t words[4] = {};
    uint32_t bits = 0;
};

// Runs one header command on the bytes of a frame, loaded from their first byte.
EngineWords RunHeaderCommand(const std::vector<uint8_t>& frame, uint32_t command, uint32_t doneBit,
                             uint32_t firstWord) {
    // A new machine for each frame, so that no register or counter value of an earlier frame can
    // pass for a result of this one.
    codecsim::Machine machine;
    codecsim::CoreRegisterBlock core{machine, 0};
    EngineDriver driver(machine, core, frame);
    driver.load(0, 0);
    EngineWords out;
    out.result = driver.long_command(command, doneBit);
    for (uint32_t i = 0; i < 4; ++i) {
        out.words[i] = driver.read_register(firstWord + 4 * i);
    }
    // The bits read are spread over two counters; their sum is what can be compared with a
    // position in the header.
    out.bits = driver.read_register(0x830) + driver.read_register(0x834);
    return out;
}

// The sub-frames of one IVF frame as the firmware splits it.
std::vector<std::vector<uint8_t>> SubFrames(const std::vector<uint8_t>& bytes) {
    VpxSuperframeIndex index{};
    const auto length = static_cast<uint32_t>(bytes.size());
    // The whole packet is in memory, so both lengths handed to the index reader are the same.
    if (vpxDec_ParseSuperframeIndex(bytes.data(), length, length, &index) !=
        VpxSuperframeStatus::Superframe) {
        // Whatever the reader does not report as a superframe counts as one frame, with its bytes
        // unchanged.
        return {bytes};
    }
    std::vector<std::vector<uint8_t>> frames;
    // The frames lie back to back from the packet's first byte, so each offset is the sum of the
    // sizes before it: sizes 30 and 10 give the bytes 0 to 29 and 30 to 39. The index at the end
    // belongs to no frame and is dropped. The sizes must not add up to more than the packet, or
    // the iterators would pass its end.
    uint32_t offset = 0;
    for (uint32_t i = 0; i < index.frames; ++i) {
        frames.emplace_back(bytes.begin() + offset, bytes.begin() + offset + index.sizes[i]);
        offset += index.sizes[i];
    }
    return frames;
}

// Pairs an element name, spelled as the trace prints it, with the way to get the same value out of
// the engine's registers. A misspelled name would never be found in the trace, so its field would
// go unchecked without an error.
struct Field {
    const char* name;
    std::function<uint32_t(const EngineWords&)> value;
};

// The width must stay below 32, as a shift by the full word is undefined; the widest field taken
// here is the 19-bit partition size of VP8.
uint32_t Bits(uint32_t word, uint32_t shift, uint32_t width) {
    return (word >> shift) & ((1u << width) - 1);
}

const std::vector<Field>& Vp9Fields() {
    // Builds a getter for a field of the first register word. Shift and width are captured by
    // value because the getters outlive this call inside the static table.
    auto flag = [](uint32_t shift, uint32_t width = 1) {
        return [shift, width](const EngineWords& w) { return Bits(w.words[0], shift, width); };
    };
    // The same for the second word, which holds the reference, motion vector and filter fields of
    // inter frames.
    auto ref = [](uint32_t shift, uint32_t width = 1) {
        return [shift, width](const EngineWords& w) { return Bits(w.words[1], shift, width); };
    };
    // Built on the first call and shared afterwards, since the test goes through it once per
    // frame. The positions are the register's, not the bitstream's: the two profile bits follow
    // each other in the header but sit at bits 0 and 19 here.
    static const std::vector<Field> fields = {
        {"profile_low_bit", flag(0)},
        {"profile_high_bit", flag(19)},
        {"show_existing_frame", flag(1)},
        {"frame_to_show_map_idx", flag(10, 3)},
        {"frame_type", flag(2)},
        {"show_frame", flag(3)},
        {"error_resilient_mode", flag(4)},
        {"color_space", flag(5, 3)},
        {"render_and_frame_size_different", flag(8)},
        {"intra_only", flag(9)},
        {"color_range", flag(13)},
        {"subsampling_x", flag(14)},
        {"subsampling_y", flag(15)},
        {"reset_frame_context", flag(17, 2)},
        {"refresh_frame_flags", flag(20, 8)},
        {"refresh_frame_context", flag(28)},
        {"frame_parallel_decoding_mode", flag(29)},
        {"frame_context_idx", flag(30, 2)},
        {"ref_frame_idx[0]", ref(0, 3)},
        {"ref_frame_sign_bias[1]", ref(3)},
        {"ref_frame_idx[1]", ref(4, 3)},
        {"ref_frame_sign_bias[2]", ref(7)},
        {"ref_frame_idx[2]", ref(8, 3)},
        {"ref_frame_sign_bias[3]", ref(11)},
        {"found_ref[0]", ref(12)},
        {"found_ref[1]", ref(13)},
        {"found_ref[2]", ref(14)},
        {"allow_high_precision_mv", ref(15)},
        {"is_filter_switchable", ref(16)},
        {"raw_interpolation_filter_type", ref(17, 2)},
        {"frame_width_minus_1", [](const EngineWords& w) { return w.words[2] & 0xFFFFu; }},
        {"frame_height_minus_1", [](const EngineWords& w) { return w.words[2] >> 16; }},
        {"render_width_minus_1", [](const EngineWords& w) { return w.words[3] & 0xFFFFu; }},
        {"render_height_minus_1", [](const EngineWords& w) { return w.words[3] >> 16; }},
    };
    return fields;
}

// The name serves as the clip's cache name, the printed parameter and the test's suffix, so it
// must be unique and made of letters, digits and underscores.
struct Vp9Case {
    const char* name;
    VpxClip clip;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the case
// type; without it a failing parameter is printed as raw bytes.
void PrintTo(const Vp9Case& c, std::ostream* os) {
    *os << c.name;
}

class Vp9Headers : public ::testing::TestWithParam<Vp9Case> {};

TEST_P(Vp9Headers, AgreeWithTheTraceOfTheIndependentTool) {
    const Vp9Case& c = GetParam();
    const auto path = CachedVpxClip(c.name, c.clip);
    ASSERT_TRUE(path.has_value());
    const codecsim::IvfResult ivf = codecsim::ReadIvf(ReadBytes(*path));
    ASSERT_TRUE(ivf.file.has_value()) << ivf.error;
    const std::optional<Trace> trace = TraceHeaders(*path);
    ASSERT_TRUE(trace.has_value());
    uint32_t compared = 0;
    uint32_t frames = 0;
    for (uint32_t packet = 0; packet < ivf.file->frames.size(); ++packet) {
        const std::vector<std::vector<uint8_t>> subFrames = SubFrames(ivf.file->frames[packet].bytes);
        const std::vector<const TraceUnit*> traced = trace->titled("Frame", packet);
        // A packet with a hidden frame and a shown one must give two frames on both sides. The
        // check has to stop the test, because the loop below uses one index for both lists.
        ASSERT_EQ(subFrames.size(), traced.size()) << "packet " << packet;
        for (std::size_t f = 0; f < subFrames.size(); ++f) {
            const std::string where = "packet " + std::to_string(packet) + " frame " + std::to_string(f);
            const EngineWords words = RunHeaderCommand(
                subFrames[f], 0x14000000, codecsim::CCE_STATUS_VP9_DONE, codecsim::CCE_VP9_FLAGS);
            // After a failed command the registers hold no header worth comparing, so the test
            // ends here.
            ASSERT_EQ(words.result & 0x80000000u, 0u) << where;
            ++frames;
            for (const Field& field : Vp9Fields()) {
                // Which elements a header codes depends on its kind: a key frame has no
                // ref_frame_idx, for example. Fields that the trace does not list are skipped, and
                // the count of the compared ones is checked at the end.
                if (const std::optional<int64_t> expected = traced[f]->value(field.name)) {
                    EXPECT_EQ(field.value(words), static_cast<uint32_t>(*expected))
                        << where << ": " << field.name;
                    ++compared;
                }
            }
            // A frame that just shows an existing slot has no frame_type; the empty optional is
            // unequal to 0, so such a frame is not taken for a key frame. The trace has no flags
            // to compare on key frames, so the engine's own 0xFF is checked here.
            if (traced[f]->value("frame_type") == 0) {
                EXPECT_EQ(Bits(words.words[0], 20, 8), 0xFFu)
                    << where << ": a key frame refreshes every slot";
            }
            for (const TraceElement& element : traced[f]->elements) {
                if (element.name == "loop_filter_level") {
                    EXPECT_EQ(words.bits, element.position) << where << ": bits before loop_filter_params";
                }
            }
        }
    }
    // A lower bound and not an equality, because hidden reference frames come on top of the frames
    // that were encoded.
    EXPECT_GT(frames, c.clip.frames - 1);
    // Guards against a comparison that passes by finding next to nothing: on average, more than
    // ten fields per frame must have been present in the trace.
    EXPECT_GT(compared, 10u * frames);
}

// The lagged clips are there for superframes with hidden frames, and the others for header
// branches: profile 2 sets the high profile bit, and profile 1 sets the low one and codes its
// chroma subsampling, which profiles 0 and 2 leave implied.
INSTANTIATE_TEST_SUITE_P(
    Vpxenc, Vp9Headers,
    ::testing::Values(
        Vp9Case{"vp9_altref_lag16", VpxClip{"vp9", 176, 144, 20, "--auto-alt-ref=1 --lag-in-frames=16"}},
        Vp9Case{"vp9_altref6", VpxClip{"vp9", 176, 144, 20, "--auto-alt-ref=6 --lag-in-frames=16"}},
        Vp9Case{"vp9_error_resilient", VpxClip{"vp9", 176, 144, 8, "--error-resilient=1"}},
        Vp9Case{"vp9_frame_parallel", VpxClip{"vp9", 176, 144, 8, "--frame-parallel=1"}},
        Vp9Case{
            "vp9_profile2_10bit",
            VpxClip{"vp9", 176, 144, 6, "--profile=2 --bit-depth=10 --input-bit-depth=10", "yuv420p10le"}},
        Vp9Case{"vp9_profile1_444", VpxClip{"vp9", 176, 144, 6, "--profile=1", "yuv444p"}}),
    [](const ::testing::TestParamInfo<Vp9Case>& info) { return std::string(info.param.name); });

TEST(Vp9Header, BadMarkerOrSyncCodeFails) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // 0x82 is a correct first byte: marker 2, profile 0, a shown key frame, so the sync code 49 83
    // 42 starts at the second byte. 0xC2 differs from it only in the marker. The second case has a
    // wrong last sync byte, and the third ends after the first one.
    const Case cases[] = {
        {"frame marker 3", {0xC2, 0x49, 0x83, 0x42, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"sync code", {0x82, 0x49, 0x83, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"cut header", {0x82, 0x49}},
    };
    for (const Case& c : cases) {
        const EngineWords words =
            RunHeaderCommand(c.bytes, 0x14000000, codecsim::CCE_STATUS_VP9_DONE, codecsim::CCE_VP9_FLAGS);
        EXPECT_NE(words.result & 0x80000000u, 0u) << c.what;
    }
}

TEST(Vp9Header, WrittenHeadersOfTheKindsNoEncoderRunMade) {
    struct Case {
        const char* what;
        // Serves twice: its bytes are the engine's input, and its bit count is the expected value
        // of the counters. It must therefore stop after the last element the engine reads.
        Vp9BitWriter writer;
        // The expected first word, including values the header implies without coding them.
        // Profile 0 intra-only gets colour space 1 and both subsampling bits, and an
        // error-resilient frame gets the frame-parallel bit 29. Showing slot 5 gives 1 << 1 | 5 <<
        // 10 = 0x1402 after 8 bits.
        uint32_t flags;
        // Zero except for the inter frame. There the second found_ref bit is 1 and ends the
        // search, so bit 13 is set and a third one is not read.
        uint32_t references;
        // Width minus 1 in the low half and height minus 1 in the high half, so 95 and 63 mean
        // 96x64. It stays 0 when the size comes from a reference, as the header then holds no
        // numbers.
        uint32_t size;
        // Repeats the frame size when the header codes no separate render size, as in the first
        // case; the second case codes its own, 8x10.
        uint32_t render;
    };
    // frame_marker, profile bits, [reserved], show_existing_frame, frame_type, show_frame, error_resilient.
    const Case cases[] = {
        {"intra-only, profile 0: BT.601 4:2:0, its refresh flags and size",
         Vp9BitWriter{}
             .put(2, 2)
             .put(0, 2)
             .put(0, 1)
             .put(1, 1)
             .put(0, 1)
             .put(0, 1)
             .put(1, 1)
             .put(2, 2)
             .sync()
             .put(0x21, 8)
             .put(95, 16)
             .put(63, 16)
             .put(0, 1)
             .put(1, 1)
             .put(0, 1)
             .put(3, 2),
         1u << 2 | 1u << 5 | 1u << 9 | 2u << 17 | 3u << 14 | 0x21u << 20 | 1u << 28 | 3u << 30, 0,
         95u | 63u << 16, 95u | 63u << 16},
        {"intra-only, profile 1: colour config with 4:4:4 subsampling",
         Vp9BitWriter{}
             .put(2, 2)
             .put(1, 1)
             .put(0, 1)
             .put(0, 1)
             .put(1, 1)
             .put(0, 1)
             .put(0, 1)
             .put(1, 1)
             .put(0, 2)
             .sync()
             .put(2, 3)
             .put(1, 1)
             .put(0, 1)
             .put(0, 1)
             .put(0, 1)
             .put(0xFF, 8)
             .put(15, 16)
             .put(15, 16)
             .put(1, 1)
             .put(7, 16)
             .put(9, 16)
             .put(0, 1)
             .put(0, 1)
             .put(1, 2),
         1u | 1u << 2 | 2u << 5 | 1u << 8 | 1u << 9 | 1u << 13 | 0xFFu << 20 | 1u << 30, 0, 15u | 15u << 16,
         7u | 9u << 16},
        {"show-existing frame of slot 5", Vp9BitWriter{}.put(2, 2).put(0, 2).put(1, 1).put(5, 3),
         1u << 1 | 5u << 10, 0, 0, 0},
        {"profile 3 reads its reserved bit first",
         Vp9BitWriter{}.put(2, 2).put(3, 2).put(0, 1).put(1, 1).put(3, 3), 1u | 1u << 19 | 1u << 1 | 3u << 10,
         0, 0, 0},
        {"error-resilient inter frame, size from GOLDEN, fixed filter",
         Vp9BitWriter{}
             .put(2, 2)
             .put(0, 2)
             .put(0, 1)
             .put(1, 1)
             .put(1, 1)
             .put(1, 1)
             .put(0x03, 8)
             .put(1, 3)
             .put(1, 1)
             .put(2, 3)
             .put(0, 1)
             .put(3, 3)
             .put(1, 1)
             .put(0, 1)
             .put(1, 1)
             .put(0, 1)
             .put(1, 1)
             .put(0, 1)
             .put(2, 2)
             .put(2, 2),
         1u << 2 | 1u << 3 | 1u << 4 | 0x03u << 20 | 1u << 29 | 2u << 30,
         1u | 1u << 3 | 2u << 4 | 3u << 8 | 1u << 11 | 1u << 13 | 1u << 15 | 2u << 17, 0, 0},
    };
    for (const Case& c : cases) {
        const EngineWords words = RunHeaderCommand(c.writer.bytes(), 0x14000000,
                                                   codecsim::CCE_STATUS_VP9_DONE, codecsim::CCE_VP9_FLAGS);
        ASSERT_EQ(words.result & 0x80000000u, 0u) << c.what;
        EXPECT_EQ(words.words[0], c.flags) << c.what;
        EXPECT_EQ(words.words[1], c.references) << c.what;
        EXPECT_EQ(words.words[2], c.size) << c.what;
        EXPECT_EQ(words.words[3], c.render) << c.what;
        EXPECT_EQ(words.bits, c.writer.bits()) << c.what << ": bits up to frame_context_idx";
    }
}

// The tests' own IVF walker: the frame tag and, on key frames, the size fields of a VP8 frame.
struct Vp8Tag {
    // The bit in the stream is inverted: 0 means a key frame.
    bool key;
    uint32_t version;
    uint32_t show;
    uint32_t firstPartSize;
    // These stay 0 on inter frames, which carry no size.
    uint32_t width = 0, horizontalScale = 0, height = 0, verticalScale = 0;
};

// Needs 3 bytes, and 10 on a key frame. The bytes 50 02 00 give 0x250: bit 0 clear for a key
// frame, version 0, shown, and a first partition of 0x250 >> 5 = 18 bytes. Bytes 3 to 5 are the
// start code, which is passed over.
Vp8Tag WalkVp8Tag(const std::vector<uint8_t>& b) {
    const uint32_t tag = b[0] | b[1] << 8 | b[2] << 16;
    Vp8Tag t{(tag & 1u) == 0, (tag >> 1) & 7u, (tag >> 4) & 1u, tag >> 5};
    if (t.key) {
        // Each size field is 16 bits, lowest byte first: 14 bits of size below 2 bits of scale. B0
        // 00 gives 176 with scale 0.
        const uint32_t h = b[6] | b[7] << 8;
        const uint32_t v = b[8] | b[9] << 8;
        t.width = h & 0x3FFF, t.horizontalScale = h >> 14, t.height = v & 0x3FFF, t.verticalScale = v >> 14;
    }
    return t;
}

struct Vp8Case {
    const char* name;
    VpxClip clip;
};

void PrintTo(const Vp8Case& c, std::ostream* os) {
    *os << c.name;
}

class Vp8Headers : public ::testing::TestWithParam<Vp8Case> {};

TEST_P(Vp8Headers, AgreeWithTheWalkerAndTheProbe) {
    const Vp8Case& c = GetParam();
    const auto path = CachedVpxClip(c.name, c.clip);
    ASSERT_TRUE(path.has_value());
    const codecsim::IvfResult ivf = codecsim::ReadIvf(ReadBytes(*path));
    ASSERT_TRUE(ivf.file.has_value()) << ivf.error;
    const auto packets = ProbePackets(*path);
    ASSERT_TRUE(packets.has_value());
    // The probe's list is indexed by the IVF frame number below, so both must have the same
    // length.
    ASSERT_EQ(packets->size(), ivf.file->frames.size());
    uint32_t hidden = 0;
    for (uint32_t i = 0; i < ivf.file->frames.size(); ++i) {
        const std::vector<uint8_t>& bytes = ivf.file->frames[i].bytes;
        const Vp8Tag tag = WalkVp8Tag(bytes);
        const EngineWords words = RunHeaderCommand(bytes, 0x13000000, codecsim::CCE_STATUS_VP8_DONE,
                                                   codecsim::CCE_VP8_HEADER_STATUS);
        const std::string where = "frame " + std::to_string(i);
        ASSERT_EQ(words.result & 0x80000000u, 0u) << where;
        const uint32_t status = words.words[0];
        EXPECT_EQ((status & 1u) == 0, tag.key) << where;
        EXPECT_EQ(tag.key, (*packets)[i].key) << where << ": the probe's key flag";
        EXPECT_EQ(Bits(status, 1, 3), tag.version) << where;
        EXPECT_EQ(Bits(status, 4, 1), tag.show) << where;
        EXPECT_EQ(Bits(status, 5, 19), tag.firstPartSize) << where;
        // 24 bits of tag, and on a key frame another 56 for the start code and both size fields.
        EXPECT_EQ(words.bits, tag.key ? 80u : 24u) << where;
        hidden += tag.show == 0 ? 1 : 0;
        if (tag.key) {
            // The register holds the frame's bytes 6 to 9 as one little-endian word, so the width
            // and its scale fill the low half and the height and its scale the high half. Inter
            // frames have no such bytes, so the word is not looked at for them.
            const uint32_t size = words.words[1];
            EXPECT_EQ(Bits(size, 0, 14), tag.width) << where;
            EXPECT_EQ(Bits(size, 14, 2), tag.horizontalScale) << where;
            EXPECT_EQ(Bits(size, 16, 14), tag.height) << where;
            EXPECT_EQ(Bits(size, 30, 2), tag.verticalScale) << where;
            // Walker and engine read the same bytes; the size asked of the encoder is a third
            // value that depends on neither.
            EXPECT_EQ(tag.width, c.clip.width) << where;
            EXPECT_EQ(tag.height, c.clip.height) << where;
        }
    }
    // Frames not shown (hidden altrefs) are the difference between packets and probed frames.
    const auto frames = ProbeFrames(*path);
    ASSERT_TRUE(frames.has_value());
    // A hidden frame has a packet but gives no decoded picture, so the pictures and the hidden
    // frames together must make up all the packets.
    EXPECT_EQ(frames->size() + hidden, ivf.file->frames.size());
}

// 98x66 is no multiple of the 16-pixel macroblock, so the header must give the true size and not
// the 112x80 that is coded. The two-pass clip with alternate references is meant to bring in
// frames that are not shown.
INSTANTIATE_TEST_SUITE_P(
    Vpxenc, Vp8Headers,
    ::testing::Values(Vp8Case{"vp8_altref", VpxClip{"vp8", 176, 144, 20,
                                                    "--good --passes=2 --auto-alt-ref=1 --lag-in-frames=16"}},
                      Vp8Case{"vp8_error_resilient", VpxClip{"vp8", 176, 144, 8, "--error-resilient=1"}},
                      Vp8Case{"vp8_odd_size", VpxClip{"vp8", 98, 66, 4, "--good"}}),
    [](const ::testing::TestParamInfo<Vp8Case>& info) { return std::string(info.param.name); });

TEST(Vp8Header, BadStartCodeOrShortFrameFails) {
    // Each case breaks off at another step. The first is complete but for the last start code
    // byte, which should be 2A. In the third, bit 0 of 0x51 marks an inter frame, which needs no
    // start code but still all 3 tag bytes.
    const std::vector<std::vector<uint8_t>> cases = {
        {0x50, 0x02, 0x00, 0x9D, 0x01, 0x2B, 0xB0, 0x00, 0x90, 0x00}, // start code 9D 01 2B
        {0x50, 0x02, 0x00, 0x9D, 0x01},                               // key frame cut in its start code
        {0x51, 0x02},                                                 // frame tag cut
    };
    for (const std::vector<uint8_t>& bytes : cases) {
        const EngineWords words = RunHeaderCommand(bytes, 0x13000000, codecsim::CCE_STATUS_VP8_DONE,
                                                   codecsim::CCE_VP8_HEADER_STATUS);
        EXPECT_NE(words.result & 0x80000000u, 0u) << bytes.size() << " bytes";
    }
}

} // namespace
