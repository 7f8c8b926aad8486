// codec-sim decode on IVF files made by vpxenc at set-up: the host unwraps the file, opens the session of
// its fourcc (or of --codec), gives the internal buffers and feeds one frame per input with the frame's
// time stamp; files it cannot unwrap and codecs that do not match the fourcc are refused.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "program_run.h"
#include "trace_reader.h"
#include "vpx_stream.h"

namespace {

Outcome Decode(const std::string& arguments) {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_'); // parameterised tests
    const std::string errPath =
        ::testing::TempDir() + "codec_sim_decode_vpx_" + std::to_string(getpid()) + "_" + name + ".stderr";
    Outcome run = RunProgram(std::string(CODEC_SIM_BINARY) + " decode " + arguments, errPath);
    std::remove(errPath.c_str());
    return run;
}

bool Has(const Outcome& run, const std::string& text) {
    for (const std::string& line : run.lines) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string Clip(const std::string& name, const std::string& codec) {
    codecstreams::VpxClip clip;
    clip.codec = codec;
    clip.frames = 5;
    return codecstreams::CachedVpxClip(name, clip).value_or("");
}

TEST(CodecSimDecodeVpx, AnIvfFileOpensTheSessionOfItsFourccAndEveryInputComesBack) {
    for (const char* codec : {"vp8", "vp9"}) {
        const std::string path = Clip(std::string("decode_") + codec + "_5", codec);
        ASSERT_FALSE(path.empty());
        for (const std::string& options : {std::string(), std::string("--codec ") + codec + " "}) {
            const Outcome run = Decode(options + path);
            EXPECT_TRUE(Has(run, "reply session-init status=0x0")) << codec << " " << options;
            EXPECT_TRUE(Has(run, "reply load-resources status=0x0")) << codec;
            // Five frames and the end of stream, each input given back.
            EXPECT_TRUE(Has(run, "summary inputs=6 returned=6 ")) << codec << run.err;
            EXPECT_FALSE(Has(run, "halted")) << codec;
        }
    }
}

struct Output {
    uint64_t timestamp;
    uint32_t width;
    uint32_t height;
    bool key;
    uint32_t flags;
};

// The pictures of the run (fbd lines with a length), in the order the host got them.
std::vector<Output> Pictures(const Outcome& run) {
    static const std::regex fbd(
        R"(^fbd in=\d+ ts=(\d+) crop=0,0,(\d+),(\d+) len=[1-9]\d* type=(\w) flags=0x([0-9a-f]+))");
    std::vector<Output> outputs;
    for (const std::string& line : run.lines) {
        std::smatch m;
        if (std::regex_search(line, m, fbd)) {
            outputs.push_back({std::stoull(m[1]), static_cast<uint32_t>(std::stoul(m[2])),
                               static_cast<uint32_t>(std::stoul(m[3])), m[4] == "I",
                               static_cast<uint32_t>(std::stoul(m[5], nullptr, 16))});
        }
    }
    return outputs;
}

struct VpxCase {
    const char* name;
    codecstreams::VpxClip clip;
    uint32_t hidden = 0; // VP8: altref frames that are not shown
};

void PrintTo(const VpxCase& c, std::ostream* out) {
    *out << c.name;
}

std::string CaseClip(const VpxCase& c) {
    return codecstreams::CachedVpxClip(std::string("decode_") + c.name + "_" + std::to_string(c.clip.width),
                                       c.clip)
        .value_or("");
}

// Output buffers the host got back as released references.
uint32_t Releases(const Outcome& run) {
    uint32_t releases = 0;
    for (const std::string& line : run.lines) {
        releases += line.rfind("release addr=", 0) == 0 ? 1 : 0;
    }
    return releases;
}

// The shown pictures, in order, with ffprobe's time stamps, sizes and key flags, key frames carrying the
// sync flag and none corrupt.
void ExpectAsProbed(const std::vector<Output>& shown, const std::vector<codecstreams::ProbedFrame>& probed) {
    ASSERT_EQ(shown.size(), probed.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const codecstreams::ProbedFrame& frame = probed[i];
        EXPECT_EQ(shown[i].timestamp, frame.pts) << i;
        EXPECT_EQ(shown[i].width, frame.width) << i;
        EXPECT_EQ(shown[i].height, frame.height) << i;
        EXPECT_EQ(shown[i].key, frame.key) << i;
        EXPECT_EQ((shown[i].flags & 0x20u) != 0, frame.key) << i;
        EXPECT_EQ(shown[i].flags & 0x8u, 0u) << i;
    }
}

using Vp8Case = VpxCase;
class Vp8Decode : public ::testing::TestWithParam<VpxCase> {};

// Every shown frame comes back once, in order, with ffprobe's time stamp, size and key flag; hidden
// frames come back flagged 0x20000000, key frames carry the sync flag, and the references follow the
// refresh flags the stream engine reads from each frame.
TEST_P(Vp8Decode, ShownFramesAgreeWithTheProbe) {
    const Vp8Case& c = GetParam();
    const std::string path = CaseClip(c);
    ASSERT_FALSE(path.empty());
    const std::optional<std::vector<codecstreams::ProbedFrame>> probed = codecstreams::ProbeFrames(path);
    ASSERT_TRUE(probed && !probed->empty());
    const Outcome run = Decode("--hw-log " + path);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(Has(run, "halted"));
    // Every engine window stayed inside the buffer the host lent for it.
    EXPECT_FALSE(Has(run, "violation"));
    std::vector<Output> shown;
    uint32_t hidden = 0;
    for (const Output& output : Pictures(run)) {
        if ((output.flags & 0x20000000u) != 0) {
            ++hidden;
            continue;
        }
        shown.push_back(output);
    }
    EXPECT_EQ(hidden, c.hidden);
    // The encoder refreshes the last frame with every shown frame and the altref with a hidden one, so
    // every picture is a reference (0x200), and each reference buffer is released once, at the latest
    // when the stop gives the references up.
    uint32_t references = 0;
    for (const Output& output : Pictures(run)) {
        EXPECT_NE(output.flags & 0x200u, 0u) << output.timestamp;
        references += (output.flags & 0x200u) != 0 ? 1 : 0;
    }
    EXPECT_EQ(Releases(run), references);
    ExpectAsProbed(shown, *probed);
}

INSTANTIATE_TEST_SUITE_P(
    Vpxenc, Vp8Decode,
    ::testing::Values(Vp8Case{"vp8_altref",
                              codecstreams::VpxClip{"vp8", 176, 144, 20,
                                                    "--good --passes=2 --auto-alt-ref=1 --lag-in-frames=16"},
                              1},
                      Vp8Case{"vp8_error_resilient",
                              codecstreams::VpxClip{"vp8", 176, 144, 8, "--error-resilient=1"}, 0},
                      Vp8Case{"vp8_odd_size", codecstreams::VpxClip{"vp8", 100, 98, 4, "--good"}, 0},
                      // 983,040 pixels: two-stage decoding, the stream engine running each frame first.
                      Vp8Case{"vp8_two_stage", codecstreams::VpxClip{"vp8", 1280, 768, 2, "--rt"}, 0}),
    [](const ::testing::TestParamInfo<Vp8Case>& info) { return std::string(info.param.name); });

using Vp9Case = VpxCase;
class Vp9Decode : public ::testing::TestWithParam<VpxCase> {};

// Every frame of the stream (each sub-frame of a superframe) comes back once, in decode order: the frames
// trace_headers shows with show_frame 0 flagged 0x20000000 and 0x400 (not the last of their input), the
// frames that refresh a slot flagged 0x200 (held as references, each released once later); the shown
// ones, show-existing frames included, with ffprobe's time stamp, size and key flag.
TEST_P(Vp9Decode, FramesAgreeWithTheTraceAndTheProbe) {
    const Vp9Case& c = GetParam();
    const std::string path = CaseClip(c);
    ASSERT_FALSE(path.empty());
    const std::optional<std::vector<codecstreams::ProbedFrame>> probed = codecstreams::ProbeFrames(path);
    ASSERT_TRUE(probed && !probed->empty());
    const std::optional<codecstreams::Trace> trace = codecstreams::TraceHeaders(path);
    ASSERT_TRUE(trace);
    const std::vector<const codecstreams::TraceUnit*> traced = trace->titled("Frame");
    const Outcome run = Decode("--hw-log " + path);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(Has(run, "halted"));
    EXPECT_FALSE(Has(run, "violation"));
    const std::vector<Output> pictures = Pictures(run);
    ASSERT_EQ(pictures.size(), traced.size());
    std::vector<Output> shown;
    uint32_t references = 0;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        const Output& output = pictures[i];
        const bool existing = traced[i]->value("show_existing_frame").value_or(0) != 0;
        const bool hiddenFrame = !existing && traced[i]->value("show_frame").value_or(1) == 0;
        const bool key = !existing && traced[i]->value("frame_type").value_or(1) == 0;
        const bool refreshes = key || traced[i]->value("refresh_frame_flags").value_or(0) != 0;
        EXPECT_EQ((output.flags & 0x20000000u) != 0, hiddenFrame) << i;
        EXPECT_EQ((output.flags & 0x200u) != 0, !existing && refreshes) << i;
        references += (output.flags & 0x200u) != 0 ? 1 : 0;
        if (hiddenFrame) {
            EXPECT_NE(output.flags & 0x400u, 0u) << i;
            continue;
        }
        shown.push_back(output);
    }
    EXPECT_EQ(Releases(run), references);
    EXPECT_TRUE(Has(run, "summary inputs=")) << run.err;
    ExpectAsProbed(shown, *probed);
}

INSTANTIATE_TEST_SUITE_P(
    Vpxenc, Vp9Decode,
    ::testing::Values(
        Vp9Case{"vp9_altref",
                codecstreams::VpxClip{"vp9", 176, 144, 20, "--auto-alt-ref=1 --lag-in-frames=16"}},
        Vp9Case{"vp9_show_existing",
                codecstreams::VpxClip{"vp9", 176, 144, 20, "--auto-alt-ref=6 --lag-in-frames=16"}},
        Vp9Case{"vp9_error_resilient", codecstreams::VpxClip{"vp9", 176, 144, 8, "--error-resilient=1"}},
        Vp9Case{"vp9_frame_parallel", codecstreams::VpxClip{"vp9", 176, 144, 8, "--frame-parallel=1"}},
        Vp9Case{"vp9_10bit",
                codecstreams::VpxClip{"vp9", 176, 144, 4, "--profile=2 --bit-depth=10 --input-bit-depth=10",
                                      "yuv420p10le"}},
        Vp9Case{"vp9_direct_720p", codecstreams::VpxClip{"vp9", 1280, 720, 2, "--rt --lag-in-frames=0"}},
        // 2,088,960 pixels: two-stage decoding.
        Vp9Case{"vp9_two_stage",
                codecstreams::VpxClip{"vp9", 1920, 1080, 2, "--rt --lag-in-frames=0 --tile-columns=2"}}),
    [](const ::testing::TestParamInfo<Vp9Case>& info) { return std::string(info.param.name); });

// A protected session may not read its inputs: the header engine copies the end of each input, where a
// superframe's index lies, and the pictures are those of the open session.
TEST(CodecSimDecodeVpx, ASecureSessionHasTheHeaderEngineCopyEachSuperframeIndex) {
    codecstreams::VpxClip clip;
    clip.frames = 20;
    clip.encoderOptions = "--auto-alt-ref=1 --lag-in-frames=16";
    const std::optional<std::string> path = codecstreams::CachedVpxClip("decode_vp9_altref_176", clip);
    ASSERT_TRUE(path);
    const std::optional<std::vector<codecstreams::ProbedPacket>> packets = codecstreams::ProbePackets(*path);
    ASSERT_TRUE(packets);
    const Outcome open = Decode(*path);
    const Outcome secure = Decode("--secure --debug-mask 0x6 " + *path);
    EXPECT_EQ(secure.status, 0) << secure.err;
    uint32_t copies = 0;
    for (const std::string& line : secure.lines) {
        copies += line.find("Superframe: A_QUARN_VSP_CCE_RESULT") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(copies, packets->size());
    const std::vector<Output> expected = Pictures(open);
    const std::vector<Output> pictures = Pictures(secure);
    ASSERT_EQ(pictures.size(), expected.size());
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        EXPECT_EQ(pictures[i].timestamp, expected[i].timestamp) << i;
        EXPECT_EQ(pictures[i].flags, expected[i].flags) << i;
    }
}

std::vector<char> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The second file's frames after the first's, their time stamps continuing the first's.
std::string JoinIvf(const std::string& first, const std::string& second, uint32_t firstFrames) {
    std::vector<char> joined = ReadFile(first);
    const std::vector<char> tail = ReadFile(second);
    std::size_t i = 32;
    uint64_t timestamp = firstFrames;
    while (i + 12 <= tail.size()) {
        uint32_t size = 0;
        std::memcpy(&size, &tail[i], 4);
        joined.insert(joined.end(), tail.begin() + static_cast<std::ptrdiff_t>(i),
                      tail.begin() + static_cast<std::ptrdiff_t>(i + 4));
        const char* stamp = reinterpret_cast<const char*>(&timestamp);
        joined.insert(joined.end(), stamp, stamp + 8);
        joined.insert(joined.end(), tail.begin() + static_cast<std::ptrdiff_t>(i + 12),
                      tail.begin() + static_cast<std::ptrdiff_t>(i + 12 + size));
        ++timestamp;
        i += 12 + size;
    }
    const uint32_t frames = static_cast<uint32_t>(timestamp);
    std::memcpy(&joined[24], &frames, 4);
    const std::string path = second + ".joined.ivf";
    std::ofstream(path, std::ios::binary).write(joined.data(), static_cast<std::streamsize>(joined.size()));
    return path;
}

// Five 176x144 VP8 frames, then four of 320x240 (empty when vpxenc failed).
std::string JoinedVp8Sizes() {
    const std::string small = Clip("decode_vp8_5", "vp8");
    codecstreams::VpxClip clip;
    clip.codec = "vp8";
    clip.width = 320;
    clip.height = 240;
    clip.frames = 4;
    const std::optional<std::string> large = codecstreams::CachedVpxClip("decode_vp8_320x240_4", clip);
    return large && !small.empty() ? JoinIvf(small, *large, 5) : std::string();
}

// A key frame of a larger size: the buffers do not suffice, the host gives new ones, and decoding goes on
// at the new size.
TEST(CodecSimDecodeVpx, AVp8KeyFrameOfALargerSizeAsksForNewBuffersAndDecodingGoesOn) {
    const std::string joined = JoinedVp8Sizes();
    ASSERT_FALSE(joined.empty());
    const Outcome run = Decode(joined);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Has(run, "seq sufficient size=176x144"));
    EXPECT_TRUE(Has(run, "seq insufficient size=320x240"));
    const std::vector<Output> pictures = Pictures(run);
    ASSERT_EQ(pictures.size(), 9u);
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        EXPECT_EQ(pictures[i].timestamp, i);
        EXPECT_EQ(pictures[i].width, i < 5 ? 176u : 320u) << i;
        EXPECT_EQ(pictures[i].key, i == 0 || i == 5) << i;
    }
}

// A 10-bit key frame after 8-bit frames is a new sequence: the host hears of the new depth, and the frames
// after it decode on.
TEST(CodecSimDecodeVpx, AVp9BitDepthChangeIsASequenceChange) {
    const std::string eight = Clip("decode_vp9_5", "vp9");
    codecstreams::VpxClip clip;
    clip.frames = 4;
    clip.encoderOptions = "--profile=2 --bit-depth=10 --input-bit-depth=10";
    clip.pixelFormat = "yuv420p10le";
    const std::optional<std::string> ten = codecstreams::CachedVpxClip("decode_vp9_10bit_176", clip);
    ASSERT_TRUE(ten && !eight.empty());
    const Outcome run = Decode(JoinIvf(eight, *ten, 5));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Has(run, "seq sufficient size=176x144 crop=0,0,176,144 profile=0x1 level=0x200 depth=0/0"));
    // The 10-bit buffers of the same frame size: the event tells the host the new depth and profile.
    EXPECT_TRUE(Has(run, "size=176x144 crop=0,0,176,144 profile=0x4 level=0x200 depth=2/2"));
    std::vector<uint64_t> shown;
    for (const Output& picture : Pictures(run)) {
        if ((picture.flags & 0x20000000u) == 0) {
            shown.push_back(picture.timestamp);
        }
    }
    EXPECT_EQ(shown, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

// 4:4:4 content (profile 1) is parsed but not decoded: each frame's input comes back with 0x100d, even
// the first, whose sequence start would otherwise leave the session waiting for buffers no event asked
// for.
TEST(CodecSimDecodeVpx, AVp9FourFourFourStreamComesBackFrameByFrameWith0x100d) {
    codecstreams::VpxClip clip;
    clip.frames = 3;
    clip.encoderOptions = "--profile=1";
    clip.pixelFormat = "yuv444p";
    const std::optional<std::string> path = codecstreams::CachedVpxClip("decode_vp9_444", clip);
    ASSERT_TRUE(path);
    const Outcome run = Decode(*path);
    EXPECT_EQ(run.status, 0) << run.err;
    for (const char* line : {"ebd in=0 status=0x100d", "ebd in=1 status=0x100d", "ebd in=2 status=0x100d",
                             "summary inputs=4 returned=4 "}) {
        EXPECT_TRUE(Has(run, line)) << line;
    }
    EXPECT_TRUE(Pictures(run).empty());
}

// Only intra pictures asked for (property 0x1203004 = 1): the inter frames are not decoded and get no
// picture, yet every input comes back.
TEST(CodecSimDecodeVpx, PictureTypesOneDecodesOnlyTheKeyFrames) {
    codecstreams::VpxClip clip;
    clip.frames = 8;
    clip.encoderOptions = "--error-resilient=1";
    const std::optional<std::string> path =
        codecstreams::CachedVpxClip("decode_vp9_error_resilient_176", clip);
    ASSERT_TRUE(path);
    const Outcome run = Decode("--picture-types 1 " + *path);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<Output> pictures = Pictures(run);
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_TRUE(pictures[0].key);
    EXPECT_TRUE(Has(run, "summary inputs=9 returned=9 "));
}

// VP9 sizes count in 8x8 blocks: a 1918x1078 stream is reported as 1920x1080.
TEST(CodecSimDecodeVpx, AVp9SequenceIsReportedInWholeBlocks) {
    codecstreams::VpxClip clip;
    clip.width = 1918;
    clip.height = 1078;
    clip.frames = 1;
    clip.encoderOptions = "--rt --lag-in-frames=0";
    const std::optional<std::string> path = codecstreams::CachedVpxClip("decode_vp9_1918x1078", clip);
    ASSERT_TRUE(path);
    const Outcome run = Decode(*path);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Has(run, "size=1920x1080 crop=0,0,1920,1080")) << run.err;
    const std::vector<Output> pictures = Pictures(run);
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].width, 1918u);
    EXPECT_EQ(pictures[0].height, 1078u);
}

// The first engine a run started: the pixel engine in direct mode (the stream engine started with it),
// the stream engine in two-stage mode.
std::string FirstEngine(const Outcome& run) {
    static const std::regex hw(R"(^hw core\d (\w+) start=)");
    for (const std::string& line : run.lines) {
        std::smatch m;
        if (std::regex_search(line, m, hw)) {
            return m[1];
        }
    }
    return "";
}

// Frames of fewer than 942,081 pixels are decoded in direct mode: 1280x736 (942,080) still is, one more
// line is two-stage.
TEST(CodecSimDecodeVpx, ADirectModeFrameHasAtMost942080Pixels) {
    for (const auto& [height, engine] : {std::pair<uint32_t, const char*>{736, "VPP"}, {737, "SDE"}}) {
        codecstreams::VpxClip clip;
        clip.codec = "vp8";
        clip.width = 1280;
        clip.height = height;
        clip.frames = 1;
        clip.encoderOptions = "--rt";
        const std::optional<std::string> path =
            codecstreams::CachedVpxClip("decode_vp8_1280x" + std::to_string(height), clip);
        ASSERT_TRUE(path);
        const Outcome run = Decode("--hw-log " + *path);
        EXPECT_EQ(run.status, 0) << height << run.err;
        EXPECT_FALSE(Has(run, "violation")) << height;
        EXPECT_EQ(FirstEngine(run), engine) << height;
        const std::vector<Output> pictures = Pictures(run);
        ASSERT_EQ(pictures.size(), 1u) << height;
        EXPECT_EQ(pictures[0].height, height);
    }
}

// VP8 sizes count in whole macroblocks: a 1918x1078 stream is coded 1920x1088, decoded in two stages, and
// its picture is 1918x1078.
TEST(CodecSimDecodeVpx, AVp8SequenceIsCodedInWholeMacroblocks) {
    codecstreams::VpxClip clip;
    clip.codec = "vp8";
    clip.width = 1918;
    clip.height = 1078;
    clip.frames = 1;
    clip.encoderOptions = "--rt";
    const std::optional<std::string> path = codecstreams::CachedVpxClip("decode_vp8_1918x1078", clip);
    ASSERT_TRUE(path);
    const Outcome run = Decode("--hw-log " + *path);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(Has(run, "violation"));
    EXPECT_TRUE(Has(run, "size=1920x1088 ")) << run.err;
    EXPECT_EQ(FirstEngine(run), "SDE");
    const std::vector<Output> pictures = Pictures(run);
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].width, 1918u);
    EXPECT_EQ(pictures[0].height, 1078u);
}

// A flush of everything gives the references up: the next inter frame has none, so it is painted with the
// concealment colour, decoded and marked corrupt; it is the reference of the frames after it.
TEST(CodecSimDecodeVpx, AVp8InterFrameWithoutReferencesIsConcealedAndCorrupt) {
    const std::string path = Clip("decode_vp8_5", "vp8");
    ASSERT_FALSE(path.empty());
    const Outcome run = Decode("--flush-after 2 " + path);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Has(run, "reply flush type=0x1000004 status=0x0"));
    const std::vector<Output> pictures = Pictures(run);
    ASSERT_EQ(pictures.size(), 5u);
    for (const Output& picture : pictures) {
        EXPECT_EQ((picture.flags & 0x8u) != 0, picture.timestamp == 2) << picture.timestamp;
    }
    EXPECT_TRUE(Has(run, "summary inputs=6 returned=6 outputs=5 corrupt=1"));
}

struct EndOfStreamOutput {
    uint32_t filledLength;
    uint32_t buffer;
    uint32_t outputTag;
};

// The output-done messages flagged end of stream (0x1) of a --words run.
std::vector<EndOfStreamOutput> EndOfStreamOutputs(const Outcome& run) {
    std::vector<EndOfStreamOutput> outputs;
    for (const std::string& line : Starting(run, "msg 0x00000068 0x00221008 ")) {
        std::istringstream in(line.substr(4));
        std::vector<uint32_t> words;
        for (std::string word; in >> word;) {
            words.push_back(static_cast<uint32_t>(std::stoul(word, nullptr, 16)));
        }
        if (words.size() == 26 && (words[8] & 1u) != 0) {
            outputs.push_back({words[13], words[23], words[21]});
        }
    }
    return outputs;
}

// The end of stream in an input buffer without data: the input comes back, and an output buffer the host
// gave comes back empty with the end-of-stream flag; a packet without a buffer gets such an output without
// a buffer.
TEST(CodecSimDecodeVpx, AnEndOfStreamWithoutDataComesBackAsAnEmptyOutputWithTheFlag) {
    for (const char* codec : {"vp8", "vp9"}) {
        const std::string path = Clip(std::string("decode_") + codec + "_5", codec);
        ASSERT_FALSE(path.empty());
        const Outcome run = Decode("--eos-buffer " + path);
        EXPECT_EQ(run.status, 0) << codec << run.err;
        EXPECT_TRUE(Has(run, "ebd in=5 status=0x0 ")) << codec;
        EXPECT_TRUE(Has(run, "summary inputs=6 returned=6 ")) << codec;
        const Outcome words = Decode("--words --eos-buffer " + path);
        const std::vector<EndOfStreamOutput> empty = EndOfStreamOutputs(words);
        ASSERT_EQ(empty.size(), 1u) << codec;
        EXPECT_EQ(empty[0].filledLength, 0u) << codec;
        EXPECT_NE(empty[0].buffer, 0u) << codec;
        EXPECT_GE(empty[0].outputTag, 0x10000u) << codec;
        const std::vector<EndOfStreamOutput> bufferless = EndOfStreamOutputs(Decode("--words " + path));
        ASSERT_EQ(bufferless.size(), 1u) << codec;
        EXPECT_EQ(bufferless[0].buffer, 0u) << codec;
        EXPECT_EQ(bufferless[0].outputTag, 0u) << codec;
    }
}

// With the aspect ratio kept, the second output is the largest size of the picture's ratio inside the
// host's: the height of a 16:9 VP9 picture in a square, the width of an 11:9 VP8 picture in a wide box.
// After a key frame of another size it is chosen afresh from the host's size, not from the last display.
TEST(CodecSimDecodeVpx, TheSecondOutputKeepsThePicturesAspectRatioAndIsChosenAgainForANewSequence) {
    codecstreams::VpxClip wide;
    wide.width = 320;
    wide.height = 180;
    wide.frames = 3;
    const std::optional<std::string> vp9 = codecstreams::CachedVpxClip("decode_vp9_320x180_3", wide);
    ASSERT_TRUE(vp9);
    const Outcome square = Decode("--second 160x160 --keep-aspect " + *vp9);
    EXPECT_EQ(square.status, 0) << square.err;
    EXPECT_EQ(SecondOutputCrops(square), std::vector<std::string>(3, "0,0,160,90"));
    // Without the property the host's size stands.
    EXPECT_EQ(SecondOutputCrops(Decode("--second 160x160 " + *vp9)),
              std::vector<std::string>(3, "0,0,160,160"));

    const std::string joined = JoinedVp8Sizes();
    ASSERT_FALSE(joined.empty());
    const Outcome run = Decode("--second 160x112 --keep-aspect " + joined);
    EXPECT_EQ(run.status, 0) << run.err;
    // 176x144 in 160x112: 136x112; 320x240 in 160x112: 148x112 (from the last display it would be 136x102).
    std::vector<std::string> expected(5, "0,0,136,112");
    expected.insert(expected.end(), 4, "0,0,148,112");
    EXPECT_EQ(SecondOutputCrops(run), expected);
}

TEST(CodecSimDecodeVpx, FilesTheHostCannotUnwrapAndMismatchedCodecsAreBadInput) {
    const std::string vp9 = Clip("decode_vp9_5", "vp9");
    ASSERT_FALSE(vp9.empty());
    const Outcome wrongCodec = Decode("--codec vp8 " + vp9);
    EXPECT_EQ(wrongCodec.status, 2);
    EXPECT_NE(wrongCodec.err.find("holds VP90, not VP80"), std::string::npos) << wrongCodec.err;

    // The last frame cut short: its header claims more bytes than the file has left.
    std::ifstream in(vp9, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 40u);
    bytes.resize(bytes.size() - 3);
    const std::string cut = vp9 + ".cut.ivf";
    std::ofstream(cut, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const Outcome truncated = Decode(cut);
    EXPECT_EQ(truncated.status, 2);
    EXPECT_NE(truncated.err.find("not an IVF file the host can unwrap"), std::string::npos) << truncated.err;
    EXPECT_FALSE(Has(truncated, "session-init"));

    EXPECT_EQ(Decode("--codec vp9 --split nal " + vp9).status, 2);
}

} // namespace
