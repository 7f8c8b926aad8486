// codec-sim decode --codec mpeg1|mpeg2 run as a person runs it, on streams made by ffmpeg at set-up: the
// pictures in the order ffprobe shows them, decode order and picture-type selection, and the options that
// do not fit MPEG streams.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "stream_cache.h"

namespace {

// Runs the simulator binary on short MPEG-1 and MPEG-2 streams and compares its pictures with
// ffprobe's. Stream makes the file, Decode collects the exit status and the printed lines, and
// Pictures picks the input number and type from the lines that carry a picture. Probe gives
// ffprobe's frames as pairs of the same shape, so the tests can compare the two lists directly.
struct Outcome {
    int status;
    std::vector<std::string> lines;
};

Outcome Decode(const std::string& arguments) {
    // The error text is dropped; the tests judge a run by its exit status and standard output
    // alone.
    const std::string command = std::string(CODEC_SIM_BINARY) + " decode " + arguments + " 2>/dev/null";
    Outcome run{};
    std::FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    std::size_t n;
    // Reads up to the end of the output before closing the pipe, so the program can write
    // everything and finish by itself. The length is passed on because the buffer isn't
    // zero-terminated.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, n);
    }
    const int raw = pclose(pipe);
    // A program ended by a signal gets -1, which matches neither the success status 0 nor the
    // refusal status 2.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        run.lines.push_back(line);
    }
    return run;
}

// Returns an empty path if the stream could not be made.
std::string Stream(const std::string& name, const std::string& options, uint32_t frames) {
    return codecstreams::CachedStream(name, "-f lavfi -i testsrc=size=176x144:rate=25 -frames:v " +
                                                std::to_string(frames) + " -pix_fmt yuv420p " + options)
        .value_or("");
}

// The input index and type of every output line with a picture.
std::vector<std::pair<int, char>> Pictures(const Outcome& run) {
    // The length must start with a digit from 1 to 9, so lines with len=0 are left out.
    static const std::regex kLine(R"(^fbd in=(\d+) .* len=([1-9]\d*) type=([IPB]) )");
    std::vector<std::pair<int, char>> pictures;
    for (const std::string& line : run.lines) {
        std::smatch m;
        if (std::regex_search(line, m, kLine)) {
            pictures.emplace_back(std::stoi(m[1]), m[3].str()[0]);
        }
    }
    return pictures;
}

// ffprobe's coded picture numbers and types in output order.
std::vector<std::pair<int, char>> Probe(const std::string& path) {
    const auto text = codecstreams::Capture("ffprobe -v error -show_frames -show_entries "
                                            "frame=coded_picture_number,pict_type -of csv=p=0 " +
                                            path);
    // The type comes before the number on ffprobe's line, so the groups are swapped when the pair
    // is built.
    static const std::regex kLine(R"(^([IPB]),(\d+))");
    std::vector<std::pair<int, char>> frames;
    std::istringstream lines(text.value_or(""));
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, kLine)) {
            frames.emplace_back(std::stoi(m[2]), m[1].str()[0]);
        }
    }
    return frames;
}

TEST(CodecSimDecodeMpeg2, PicturesComeOutInTheOrderAndWithTheTypesOfTheTool) {
    struct Case {
        const char* codec;
        const char* name;
        const char* options;
    };
    for (const Case c : {Case{"mpeg2", "open_gop.m2v", "-c:v mpeg2video -bf 2 -g 12 -f mpeg2video"},
                         Case{"mpeg1", "mpeg1_13.m1v", "-c:v mpeg1video -bf 2 -f mpeg1video"}}) {
        SCOPED_TRACE(c.codec);
        const std::string path = Stream(c.name, c.options, 13);
        ASSERT_FALSE(path.empty());
        const Outcome run = Decode(std::string("--codec ") + c.codec + " " + path);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(Pictures(run), Probe(path));
        ASSERT_FALSE(run.lines.empty());
        // The 13 pictures take one input each, and one more input is counted, which makes 14.
        EXPECT_EQ(run.lines.back(), "summary inputs=14 returned=14 outputs=13 corrupt=0 sequences=1");
    }
}

TEST(CodecSimDecodeMpeg2, DecodeOrderAndPictureTypeSelection) {
    const std::string path = Stream("open_gop.m2v", "-c:v mpeg2video -bf 2 -g 12 -f mpeg2video", 13);
    const std::vector<std::pair<int, char>> inDecodeOrder =
        Pictures(Decode("--codec mpeg2 --decode-order " + path));
    ASSERT_EQ(inDecodeOrder.size(), 13u);
    // In decode order the input numbers run from 0 to 12 without a gap.
    for (std::size_t i = 0; i < inDecodeOrder.size(); ++i) {
        EXPECT_EQ(inDecodeOrder[i].first, static_cast<int>(i));
    }
    const Outcome intra = Decode("--codec mpeg2 --picture-types 1 " + path);
    EXPECT_EQ(intra.status, 0);
    const std::vector<std::pair<int, char>> shown = Pictures(intra);
    EXPECT_EQ(shown, (std::vector<std::pair<int, char>>{{0, 'I'}, {10, 'I'}}));
    int undecoded = 0;
    for (const std::string& line : intra.lines) {
        undecoded += line.find("status=0x1001005") != std::string::npos ? 1 : 0;
    }
    // The other 11 of the 13 pictures are answered with this status instead of being decoded.
    EXPECT_EQ(undecoded, 11);
}

TEST(CodecSimDecodeMpeg2, GroupsOfPicturesPerInputKeepTheOrderOfTheTool) {
    const std::string path = Stream("open_gop.m2v", "-c:v mpeg2video -bf 2 -g 12 -f mpeg2video", 13);
    ASSERT_FALSE(path.empty());
    const Outcome run = Decode("--codec mpeg2 --group 2 " + path);
    EXPECT_EQ(run.status, 0);
    // The pictures of one input carry its time stamp: the input's number, the coded number halved.
    const std::vector<std::pair<int, char>> shown = Pictures(run);
    const std::vector<std::pair<int, char>> probed = Probe(path);
    ASSERT_EQ(shown.size(), probed.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i].second, probed[i].second) << i;
        // With two pictures per input, coded pictures 10 and 11 both come from input 5. The types
        // still have to match one by one.
        EXPECT_EQ(shown[i].first, probed[i].first / 2) << i;
    }
    ASSERT_FALSE(run.lines.empty());
    // Thirteen pictures in pairs make seven inputs, the last with a single picture, and the extra
    // one makes eight.
    EXPECT_EQ(run.lines.back(), "summary inputs=8 returned=8 outputs=13 corrupt=0 sequences=1");
}

TEST(CodecSimDecodeMpeg2, OptionsThatDoNotFitAreRefused) {
    const std::string path = Stream("open_gop.m2v", "-c:v mpeg2video -bf 2 -g 12 -f mpeg2video", 13);
    // The same stream decodes with status 0 in the other tests, so status 2 comes from the option.
    EXPECT_EQ(Decode("--codec mpeg2 --split nal " + path).status, 2);
    EXPECT_EQ(Decode("--codec mpeg2 --picture-types 5 " + path).status, 2);
}

} // namespace
