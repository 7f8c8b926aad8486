// codec-sim encode run as a person runs it, on raw clips made by ffmpeg at set-up: the road through the
// session (every command acknowledged, every frame given and returned once, every bitstream buffer back),
// its exit status and the reason it gives, and the options and files it refuses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "program_run.h"
#include "stream_cache.h"

namespace {

std::string Scratch(const std::string& name) {
    return (std::filesystem::temp_directory_path() /
            ("codec-sim-encode-" + std::to_string(getpid()) + "-" + name))
        .string();
}

Outcome Encode(const std::string& arguments) {
    return RunProgram(std::string(CODEC_SIM_BINARY) + " encode " + arguments, Scratch("stderr"));
}

// Frames of ffmpeg's test source as a raw 8-bit file.
std::string Clip(const std::string& format, uint32_t frames, const std::string& size = "176x144") {
    return codecstreams::CachedStream("encode-" + format + "-" + size + "-" + std::to_string(frames) + ".yuv",
                                      "-f lavfi -i testsrc2=size=" + size + ":rate=30 -frames:v " +
                                          std::to_string(frames) + " -pix_fmt " + format + " -f rawvideo")
        .value_or("");
}

int Count(const Outcome& run, const std::string& pattern) {
    const std::regex re(pattern);
    int n = 0;
    for (const std::string& line : run.lines) {
        n += std::regex_search(line, re) ? 1 : 0;
    }
    return n;
}

struct Road {
    const char* codec;
    const char* format;
    const char* extra;
};

class EncodeRoad : public ::testing::TestWithParam<Road> {};

// Up to where the firmware goes today: the session runs its whole lifecycle, every frame and every
// bitstream buffer comes back once, and the run says it is unfinished because no stream came back.
TEST_P(EncodeRoad, EveryCommandIsAcknowledgedAndEveryBufferComesBackOnce) {
    const Road r = GetParam();
    const std::string clip = Clip(r.format, 3);
    ASSERT_FALSE(clip.empty());
    const std::string output = Scratch(std::string("out-") + r.codec);
    const Outcome run = Encode(std::string("--codec ") + r.codec + " --size 176x144 --format " + r.format +
                               " --input " + clip + " --output " + output + " " + r.extra);
    const std::vector<std::string> replies = Starting(run, "msg reply");
    EXPECT_EQ(replies, (std::vector<std::string>{
                           "msg reply session-init status=0x0", "msg reply load-resources status=0x0",
                           "msg reply start status=0x0", "msg reply flush type=0x1000004 status=0x0",
                           "msg reply stop status=0x0", "msg reply release-resources status=0x0",
                           "msg reply session-end status=0x0"}));
    for (int frame = 0; frame < 3; ++frame) {
        EXPECT_EQ(Count(run, "^msg ebd frame=" + std::to_string(frame) + " status=0x0$"), 1) << frame;
    }
    EXPECT_EQ(Count(run, "^msg event"), 0);
    // The four bitstream buffers the host queued come back once each with the flush.
    EXPECT_EQ(Count(run, "^msg fbd "), 4);
    EXPECT_EQ(Starting(run, "summary"),
              std::vector<std::string>{"summary frames=3 given=3 returned=3 bitstreams=0 bytes=0 eos=no"});
    EXPECT_EQ(run.status, 3);
    EXPECT_NE(run.err.find("unfinished: no output with the end-of-stream flag"), std::string::npos)
        << run.err;
    EXPECT_TRUE(std::filesystem::exists(output));
    std::filesystem::remove(output);
}

INSTANTIATE_TEST_SUITE_P(Codecs, EncodeRoad,
                         ::testing::Values(Road{"h264", "nv12", ""},
                                           Road{"h264", "yuv420p", "--entropy cabac"},
                                           Road{"hevc", "nv12", "--length-prefix"},
                                           Road{"vp8", "nv12", "--rc cbr --bitrate 200000"},
                                           Road{"h264", "nv12", "--dual-core --gop 2"}),
                         [](const ::testing::TestParamInfo<Road>& info) {
                             return std::string(info.param.codec) + "_" + info.param.format + "_" +
                                    std::to_string(info.index);
                         });

TEST(CodecSimEncode, WithExtradataEveryBitstreamBufferGoesWithAnAreaOfTheReportedSize) {
    // The session asks for output extradata areas (type 10); a bitstream buffer without one, or with a
    // smaller one, would be refused with event 0x1003.
    const std::string clip = Clip("nv12", 3);
    const Outcome run =
        Encode("--codec h264 --size 176x144 --extradata ltr-info,frame-qp,slice-info,debug-info "
               "--input " +
               clip + " --output " + Scratch("xd"));
    const std::vector<std::string> requirements = Starting(run, "msg requirements");
    ASSERT_EQ(requirements.size(), 1u);
    EXPECT_NE(requirements[0].find(" type=10:"), std::string::npos) << requirements[0];
    EXPECT_EQ(Count(run, "^msg event"), 0);
    EXPECT_EQ(Count(run, "^msg fbd "), 4);
    EXPECT_EQ(run.status, 3);
    std::filesystem::remove(Scratch("xd"));
}

TEST(CodecSimEncode, WordsPrintEveryMessageAsWordsAndNothingElse) {
    const std::string clip = Clip("nv12", 3);
    const Outcome run =
        Encode("--codec h264 --size 176x144 --words --input " + clip + " --output " + Scratch("words"));
    ASSERT_FALSE(run.lines.empty());
    for (const std::string& line : run.lines) {
        EXPECT_TRUE(std::regex_match(line, std::regex("msg( 0x[0-9a-f]{8})+"))) << line;
    }
    // The empty-buffer-done of frame 0: 80 bytes, 0x221007, session 1, status 0, ..., input tag 1.
    EXPECT_EQ(
        Count(run, "^msg 0x00000050 0x00221007 0x00000001 0x00000000 0x00000000 0x[0-9a-f]{8} 0x00000001 "),
        1);
    std::filesystem::remove(Scratch("words"));
}

TEST(CodecSimEncode, AStillImageOfLinearFramesIsASessionError) {
    // The still-image session takes only compressed input: the format property is refused (0x1007).
    const std::string clip = Clip("nv12", 1);
    const Outcome run =
        Encode("--codec heic --size 176x144 --input " + clip + " --output " + Scratch("heic"));
    EXPECT_EQ(Count(run, "^msg event session-error code=0x1007 "), 1);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("session error event code 0x1007"), std::string::npos) << run.err;
    std::filesystem::remove(Scratch("heic"));
}

struct Refusal {
    const char* arguments; // after "encode"; CLIP stands for a 3-frame nv12 file of 176x144
    const char* message;   // in the error text
};

class EncodeRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(EncodeRefusals, ABadOptionOrFileIsNamedAndExitsTwo) {
    std::string arguments = GetParam().arguments;
    for (std::size_t at = arguments.find("CLIP"); at != std::string::npos; at = arguments.find("CLIP")) {
        arguments.replace(at, 4, Clip("nv12", 3));
    }
    const Outcome run = Encode(arguments + " --output " + Scratch("refused"));
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.lines.empty());
    EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
    std::filesystem::remove(Scratch("refused"));
}

INSTANTIATE_TEST_SUITE_P(
    Options, EncodeRefusals,
    ::testing::Values(
        Refusal{"--size 176x144 --input CLIP", "--codec, --size, --input and --output are needed"},
        Refusal{"--codec mpeg2 --size 176x144 --input CLIP", "--codec needs one of: h264, hevc, heic, vp8"},
        Refusal{"--codec h264 --size 176 --input CLIP", "--size needs WxH"},
        Refusal{"--codec h264 --size 175x144 --input CLIP", "--size needs an even width and height"},
        Refusal{"--codec h264 --size 176x144 --rc abr --input CLIP", "--rc needs off, cbr, vbr, mbr or cq"},
        Refusal{"--codec h264 --size 176x144 --qp 52 --input CLIP", "--qp values lie in 1..51"},
        Refusal{"--codec vp8 --size 176x144 --entropy cabac --input CLIP", "are for h264, hevc and heic"},
        Refusal{"--codec h264 --size 176x144 --grid 64x64 --input CLIP", "--grid is for heic"},
        Refusal{"--codec h264 --size 176x144 --bframes 2 --input CLIP", "--bframes needs --gop"},
        Refusal{"--codec h264 --size 176x144 --peak 900000 --input CLIP", "--peak needs --raw-config"},
        Refusal{"--codec h264 --size 176x144 --fps 0 --input CLIP", "--fps needs a rate of 1 to 240"},
        Refusal{"--codec h264 --size 176x144 --extradata frame-qp,sei --input CLIP",
                "--extradata needs kinds"},
        Refusal{"--codec h264 --size 176x144 --frobnicate --input CLIP", "unknown option '--frobnicate'"},
        Refusal{"--codec h264 --size 176x144 --host-parsed --input CLIP",
                "--host-parsed: the host-parsed road"},
        Refusal{"--codec h264 --size 176x144 --input /nonexistent/clip.yuv",
                "/nonexistent/clip.yuv: cannot read the raw frames"},
        Refusal{"--codec h264 --size 160x120 --input CLIP", "is not a whole number of 160x120 nv12 frames"},
        Refusal{"--codec h264 --size 176x144 --frames 4 --input CLIP", "holds 3 frames, --frames 4 asked"},
        Refusal{"--codec h264 --size 176x144 --raw-config CLIP --input CLIP",
                "bytes, a raw configuration block has 1672"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return "case" + std::to_string(info.index); });

TEST(CodecSimEncode, HelpNamesEveryOption) {
    const Outcome run = Encode("--help");
    EXPECT_EQ(run.status, 0);
    std::string text;
    for (const std::string& line : run.lines) {
        text += line + "\n";
    }
    for (const char* option :
         {"--codec",     "--size",        "--input",     "--output",        "--format",    "--frames",
          "--fps",       "--rc",          "--bitrate",   "--peak",          "--gop",       "--bframes",
          "--qp",        "--entropy",     "--slice-mbs", "--length-prefix", "--grid",      "--raw-config",
          "--dual-core", "--host-parsed", "--words",     "--hw-version",    "--debug-mask"}) {
        EXPECT_NE(text.find(std::string("  ") + option + " "), std::string::npos) << option;
    }
}

} // namespace
