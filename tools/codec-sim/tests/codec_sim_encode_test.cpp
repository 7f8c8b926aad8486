// codec-sim encode run as a person runs it, on raw clips made by ffmpeg at set-up: the road through the
// session (every command acknowledged, every frame given and returned once with its bitstream), the stream
// as ffprobe, trace_headers and ffmpeg's decoder read it, the rate of a CBR stream, its exit status and
// the reason it gives, and the options and files it refuses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "encode_probe.h"
#include "hrd_checker.h"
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
    const char* extra;
    const char* types;  // the picture types the bitstream buffers report, frame by frame
    const char* probed; // the picture types ffprobe reads, in presentation order
};

class EncodeRoad : public ::testing::TestWithParam<Road> {};

// The session runs its whole lifecycle, every frame comes back once and its bitstream with it, the end of
// the stream is flagged, and ffprobe reads the stream written: one picture per frame, in input order, of
// the types the bitstream buffers said, with the packets the buffers delivered.
TEST_P(EncodeRoad, EveryFrameComesBackCodedAndFfprobeReadsThemInInputOrder) {
    const Road r = GetParam();
    const std::string clip = Clip("nv12", 3);
    ASSERT_FALSE(clip.empty());
    const std::string output = Scratch(std::string("out-") + r.codec);
    const Outcome run = Encode(std::string("--codec ") + r.codec + " --size 176x144 --input " + clip +
                               " --output " + output + " " + r.extra);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(
        Starting(run, "msg reply"),
        (std::vector<std::string>{"msg reply session-init status=0x0", "msg reply load-resources status=0x0",
                                  "msg reply start status=0x0", "msg reply flush type=0x1000004 status=0x0",
                                  "msg reply stop status=0x0", "msg reply release-resources status=0x0",
                                  "msg reply session-end status=0x0"}));
    EXPECT_EQ(Count(run, "^msg event"), 0);
    std::stringstream types(r.types);
    std::vector<uint32_t> sizes;
    std::string type;
    for (int frame = 0; std::getline(types, type, ','); ++frame) {
        const std::string f = std::to_string(frame);
        EXPECT_EQ(Count(run, "^msg ebd frame=" + f + " status=0x0$"), 1) << frame;
        const std::regex coded("^msg fbd frame=" + f + " type=" + type + " size=([1-9][0-9]*) ");
        for (const std::string& line : run.lines) {
            std::smatch m;
            if (std::regex_search(line, m, coded)) {
                sizes.push_back(static_cast<uint32_t>(std::stoul(m[1])));
            }
        }
        EXPECT_EQ(sizes.size(), static_cast<std::size_t>(frame + 1)) << "frame " << frame << " " << type;
    }
    EXPECT_EQ(Count(run, "^msg fbd .* flags=0x1$"), 1) << "one end-of-stream output";
    EXPECT_EQ(Count(run, "^summary frames=3 given=3 returned=3 bitstreams=3 bytes=[0-9]+ eos=yes$"), 1);

    const std::optional<ProbedStream> probed = ProbeEncoded(output);
    ASSERT_TRUE(probed.has_value());
    std::string read;
    for (std::size_t i = 0; i < probed->frames.size(); ++i) {
        read += probed->frames[i].type;
        // (ffmpeg numbers H.264 pictures in decode order; its HEVC decoder leaves the number 0.)
        if (std::string(r.codec) == "h264") {
            EXPECT_EQ(probed->frames[i].coded, i)
                << "no B frames: frame " << i << " is decoded in input order";
        }
    }
    EXPECT_EQ(read, r.probed);
    // The file is the bytes the bitstream buffers delivered (ffprobe's parser may count a start code's
    // leading zero byte with the packet before).
    auto total = [](const std::vector<uint32_t>& v) {
        return std::accumulate(v.begin(), v.end(), uint64_t{0});
    };
    EXPECT_EQ(total(probed->packetSizes), total(sizes));
    EXPECT_EQ(std::filesystem::file_size(output), total(sizes));
    std::filesystem::remove(output);
}

INSTANTIATE_TEST_SUITE_P(Codecs, EncodeRoad,
                         ::testing::Values(Road{"h264", "", "IDR,P,P", "IPP"},
                                           Road{"h264", "--entropy cabac", "IDR,P,P", "IPP"},
                                           Road{"h264", "--dual-core --gop 2", "IDR,P,I", "IPI"},
                                           Road{"hevc", "", "IDR,P,P", "IPP"}),
                         [](const ::testing::TestParamInfo<Road>& info) {
                             return std::string(info.param.codec) + "_" + std::to_string(info.index);
                         });

// B frames: the bitstreams come back in coding order (each anchor before the B frame it closes), ffprobe
// shows the pictures in presentation order with the configured GOP's types and numbers them in that
// coding order, and every decoded picture is nearest to the input frame of its place: presentation order
// is input order.
TEST(CodecSimEncode, BFramesComeBackInCodingOrderAndPlayInInputOrder) {
    const std::string clip = Clip("nv12", 9);
    const std::string output = Scratch("b.264");
    const std::string decoded = Scratch("b.yuv");
    const Outcome run =
        Encode("--codec h264 --size 176x144 --gop 9 --bframes 1 --input " + clip + " --output " + output);
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> coded = Starting(run, "msg fbd frame=");
    coded.erase(std::remove_if(coded.begin(), coded.end(),
                               [](const std::string& l) { return l.rfind("msg fbd frame=-", 0) == 0; }),
                coded.end());
    std::vector<std::string> order;
    for (const std::string& line : coded) {
        order.push_back(line.substr(0, line.find(" size=")));
    }
    EXPECT_EQ(order, (std::vector<std::string>{
                         "msg fbd frame=0 type=IDR", "msg fbd frame=2 type=P", "msg fbd frame=1 type=B",
                         "msg fbd frame=4 type=P", "msg fbd frame=3 type=B", "msg fbd frame=6 type=P",
                         "msg fbd frame=5 type=B", "msg fbd frame=8 type=P", "msg fbd frame=7 type=B"}));
    const std::optional<ProbedStream> probed = ProbeEncoded(output);
    ASSERT_TRUE(probed.has_value());
    std::string types;
    std::vector<uint32_t> codingPlace;
    for (const ProbedFrame& f : probed->frames) {
        types += f.type;
        codingPlace.push_back(f.coded);
    }
    EXPECT_EQ(types, "IBPBPBPBP");
    EXPECT_EQ(codingPlace, (std::vector<uint32_t>{0, 2, 1, 4, 3, 6, 5, 8, 7}));
    ASSERT_TRUE(codecstreams::Capture("ffmpeg -v error -y -i '" + output + "' -pix_fmt nv12 -f rawvideo '" +
                                      decoded + "'"));
    const std::vector<uint8_t> input = codecstreams::ReadBytes(clip);
    const std::vector<uint8_t> pictures = codecstreams::ReadBytes(decoded);
    constexpr std::size_t kFrame = 176 * 144 * 3 / 2;
    ASSERT_EQ(pictures.size(), 9 * kFrame);
    auto distance = [&](std::size_t picture, std::size_t frame) {
        uint64_t sum = 0;
        for (std::size_t k = 0; k < kFrame; ++k) {
            sum += static_cast<uint64_t>(
                std::abs(int{pictures[picture * kFrame + k]} - int{input[frame * kFrame + k]}));
        }
        return sum;
    };
    for (std::size_t picture = 0; picture < 9; ++picture) {
        for (std::size_t frame = 0; frame < 9; ++frame) {
            if (frame != picture) {
                EXPECT_LT(distance(picture, picture), distance(picture, frame)) << picture << " vs " << frame;
            }
        }
    }
    std::filesystem::remove(output);
    std::filesystem::remove(decoded);
}

// The units code H.264 intra blocks as I_PCM: the decoded IDR picture is the input frame, byte for byte.
TEST(CodecSimEncode, TheDecodedPcmPictureIsTheInputFrame) {
    const std::string clip = Clip("nv12", 3);
    const std::string output = Scratch("pcm.264");
    const std::string decoded = Scratch("pcm.yuv");
    ASSERT_EQ(Encode("--codec h264 --size 176x144 --input " + clip + " --output " + output).status, 0);
    ASSERT_TRUE(codecstreams::Capture("ffmpeg -v error -y -i '" + output +
                                      "' -frames:v 1 -pix_fmt nv12 -f rawvideo '" + decoded + "'"));
    const std::vector<uint8_t> input = codecstreams::ReadBytes(clip);
    const std::vector<uint8_t> picture = codecstreams::ReadBytes(decoded);
    ASSERT_EQ(picture.size(), 176u * 144 * 3 / 2);
    EXPECT_TRUE(std::equal(picture.begin(), picture.end(), input.begin()));
    std::filesystem::remove(output);
    std::filesystem::remove(decoded);
}

// CBR at the rate-control suite's size and rate for these frames (176 x 144 at 4 Mbit/s, 30 frames a
// second, three GOPs): the stream ffprobe reads meets the rate within 10 % and never underflows the coded
// picture buffer the session models (half a second, three quarters full at the first removal).
TEST(CodecSimEncode, CbrMeetsTheRateAndTheLeakyBucketNeverUnderflows) {
    const std::string clip = Clip("nv12", 90);
    const std::string output = Scratch("cbr.264");
    const Outcome run =
        Encode("--codec h264 --size 176x144 --rc cbr --bitrate 4000000 --fps 30 --gop 30 --input " + clip +
               " --output " + output);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::optional<ProbedStream> probed = ProbeEncoded(output);
    ASSERT_TRUE(probed.has_value());
    ASSERT_EQ(probed->packetSizes.size(), 90u);
    ASSERT_EQ(probed->frames.size(), 90u);
    std::vector<uint32_t> bits;
    double total = 0;
    for (uint32_t size : probed->packetSizes) {
        bits.push_back(8 * size);
        total += 8.0 * size;
    }
    EXPECT_NEAR(total * 30 / 90, 4000000.0, 400000.0);
    for (std::size_t i = 0; i < probed->frames.size(); ++i) {
        EXPECT_EQ(probed->frames[i].type, i % 30 == 0 ? 'I' : 'P') << "frame " << i;
    }
    const double buffer = 4000000.0 / 2;
    const rctest::HrdResult hrd = rctest::CheckCbrHrd(bits, 4000000.0, buffer, 30, 0.75 * buffer / 4000000.0);
    EXPECT_FALSE(hrd.underflow) << "frame " << hrd.firstUnderflow;
    std::filesystem::remove(output);
}

// The first data word of every extradata record of the kind given, in delivery order.
std::vector<int> RecordWords(const Outcome& run, const std::string& kind) {
    std::vector<int> words;
    const std::regex record("^msg xd " + kind + " data=(0x[0-9a-f]+)");
    for (const std::string& line : run.lines) {
        std::smatch m;
        if (std::regex_search(line, m, record)) {
            words.push_back(static_cast<int>(std::stoul(m[1], nullptr, 16)));
        }
    }
    return words;
}

// The syntax elements of the names given, as trace_headers reads them from every access unit, in order.
std::vector<std::pair<std::string, int>> TraceFields(const std::string& path, const std::string& names) {
    const std::optional<std::string> trace = codecstreams::Capture(
        "ffmpeg -hide_banner -i '" + path + "' -c copy -bsf:v trace_headers -f null - 2>&1");
    std::vector<std::pair<std::string, int>> fields;
    if (!trace) {
        ADD_FAILURE() << "trace_headers did not run on " << path;
        return fields;
    }
    const std::regex field("\\s(" + names + ")\\s+[01]+ = (-?\\d+)");
    std::stringstream lines(*trace);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, field)) {
            fields.emplace_back(m[1], std::stoi(m[2]));
        }
    }
    return fields;
}

// trace_headers on every H.264 access unit: frame_num counts the reference pictures, the slice types
// follow the picture types, every picture is a reference, and each slice's QP is the frame QP the
// frame-QP record of its bitstream buffer names; the LTR-info record says no long-term reference
// (0xFFFF) is marked.
TEST(CodecSimEncode, H264TraceHeadersReadFrameNumbersSliceTypesAndTheFrameQp) {
    const std::string clip = Clip("nv12", 3);
    const std::string output = Scratch("trace.264");
    const Outcome run = Encode("--codec h264 --size 176x144 --extradata frame-qp,ltr-info --input " + clip +
                               " --output " + output);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<int> frameQp = RecordWords(run, "frame-qp");
    ASSERT_EQ(frameQp.size(), 3u);
    EXPECT_EQ(RecordWords(run, "ltr-info"), (std::vector<int>{0xFFFF, 0xFFFF, 0xFFFF}));
    int picInitQp = 26;
    int lastRefIdc = -1;
    std::vector<int> sliceTypes, frameNums, sliceQps;
    for (const auto& [name, value] :
         TraceFields(output, "pic_init_qp_minus26|slice_type|frame_num|slice_qp_delta|nal_ref_idc")) {
        if (name == "pic_init_qp_minus26") {
            picInitQp = 26 + value;
        } else if (name == "slice_type") {
            sliceTypes.push_back(value % 5);
            EXPECT_GT(lastRefIdc, 0) << "slice " << sliceTypes.size() << " is in a reference picture";
        } else if (name == "frame_num") {
            frameNums.push_back(value);
        } else if (name == "slice_qp_delta") {
            sliceQps.push_back(picInitQp + value);
        } else {
            lastRefIdc = value;
        }
    }
    EXPECT_EQ(sliceTypes, (std::vector<int>{2, 0, 0})); // I, P, P
    EXPECT_EQ(frameNums, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(sliceQps, frameQp);
    std::filesystem::remove(output);
}

// trace_headers on every H.265 access unit: the IDR picture is NAL type 19 behind its parameter sets,
// the P pictures trailing pictures (type 1) with picture order counts 1 and 2, and each slice's QP is
// the frame QP of the frame-QP record.
TEST(CodecSimEncode, H265TraceHeadersReadNalTypesPicturesOrderAndTheFrameQp) {
    const std::string clip = Clip("nv12", 3);
    const std::string output = Scratch("trace.265");
    const Outcome run =
        Encode("--codec hevc --size 176x144 --extradata frame-qp --input " + clip + " --output " + output);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<int> frameQp = RecordWords(run, "frame-qp");
    ASSERT_EQ(frameQp.size(), 3u);
    int initQp = 26;
    std::vector<int> sliceNalTypes, sliceTypes, pocs, sliceQps;
    int lastNalType = -1;
    bool parameterSetsSeen = false;
    for (const auto& [name, value] : TraceFields(
             output, "nal_unit_type|init_qp_minus26|slice_type|slice_pic_order_cnt_lsb|slice_qp_delta")) {
        if (name == "nal_unit_type") {
            lastNalType = value;
            parameterSetsSeen = parameterSetsSeen || value == 33;
        } else if (name == "init_qp_minus26") {
            initQp = 26 + value;
        } else if (name == "slice_type") {
            sliceNalTypes.push_back(lastNalType);
            sliceTypes.push_back(value);
        } else if (name == "slice_pic_order_cnt_lsb") {
            pocs.push_back(value);
        } else {
            sliceQps.push_back(initQp + value);
        }
    }
    EXPECT_TRUE(parameterSetsSeen);
    EXPECT_EQ(sliceNalTypes, (std::vector<int>{19, 1, 1}));
    EXPECT_EQ(sliceTypes, (std::vector<int>{2, 1, 1})); // I, P, P
    EXPECT_EQ(pocs, (std::vector<int>{1, 2}));          // (an IDR slice carries no order count)
    EXPECT_EQ(sliceQps, frameQp);
    std::filesystem::remove(output);
}

// With extradata on, every bitstream buffer goes with an area of the size the session reports (type 10;
// one missing or smaller would be refused with event 0x1003), and each coded frame's area holds the
// records of the kinds asked for, in the order the session writes them, each whole.
TEST(CodecSimEncode, WithExtradataEachBitstreamBringsItsRecordsInOrder) {
    const std::string clip = Clip("nv12", 3);
    const Outcome run =
        Encode("--codec h264 --size 176x144 --extradata debug-info,ltr-info,frame-qp --input " + clip +
               " --output " + Scratch("xd"));
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> requirements = Starting(run, "msg requirements");
    ASSERT_EQ(requirements.size(), 1u);
    EXPECT_NE(requirements[0].find(" type=10:"), std::string::npos) << requirements[0];
    EXPECT_EQ(Count(run, "^msg event"), 0);
    EXPECT_EQ(Count(run, "^msg xd error"), 0);
    std::vector<std::string> after; // what follows each coded bitstream
    for (std::size_t i = 0; i + 3 < run.lines.size(); ++i) {
        if (std::regex_search(run.lines[i], std::regex("^msg fbd frame=[0-9]+ .* size=[1-9]"))) {
            for (std::size_t k = 1; k <= 3; ++k) {
                after.push_back(run.lines[i + k].substr(0, run.lines[i + k].find(" data=")));
            }
        }
    }
    const std::vector<std::string> records = {"msg xd ltr-info", "msg xd frame-qp", "msg xd debug-info"};
    ASSERT_EQ(after.size(), 9u);
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i], records[i % 3]) << i;
    }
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
