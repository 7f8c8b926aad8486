// codec-sim decode run as a person runs it: its help, its refusals of bad options and files (exit 2,
// naming the option or the file), and the decoding of streams made by x264 at set-up.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "default_h264_stream.h"
#include "program_run.h"
#include "stream_cache.h"
#include "x264_stream.h"

namespace {

// Runs the decode command as a child process for each test and judges it by its exit status, its
// printed lines and its error text. A test gets an input path from Stream or writes its own file,
// passes it to Decode, and reads the result either as raw lines or through Outputs, which turns
// picture lines into Fbd records. Probe gets an independent account of the same file from ffprobe,
// and ExpectLikeProbe sets the two side by side, picture by picture. Tests that share a stream
// name pass the same encoding parameters with it.
Outcome Decode(const std::string& arguments) {
    // The process id and the test's name keep tests that run at the same time from writing to one
    // error file. Two runs in one test use the same path, one after the other.
    const std::string errPath = ::testing::TempDir() + "codec_sim_decode_" + std::to_string(getpid()) + "_" +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".stderr";
    Outcome run = RunProgram(std::string(CODEC_SIM_BINARY) + " decode " + arguments, errPath);
    std::remove(errPath.c_str());
    return run;
}

TEST(CodecSimDecode, HelpShowsTheOptionsAndTheLines) {
    const Outcome run = Decode("--help");
    EXPECT_EQ(run.status, 0);
    ASSERT_FALSE(run.lines.empty());
    // rfind with position 0 can match only at the start of the line, so it gives 0 for a matching
    // prefix and npos otherwise. The other prefix checks below work the same way.
    EXPECT_EQ(run.lines[0].rfind("usage: codec-sim decode [--codec C]", 0), 0u) << run.lines[0];
    std::string text;
    // The lines are joined so that each needle may stand on whichever help line it likes; only its
    // wording is fixed.
    for (const std::string& line : run.lines) {
        text += line + "\n";
    }
    for (const char* needle :
         {"--flush-after N[:TYPE]", "fbd in=I ts=T crop=L,T,W,H", "summary inputs=N", "3 unfinished"}) {
        EXPECT_NE(text.find(needle), std::string::npos) << needle;
    }
}

TEST(CodecSimDecode, BadOptionsAndFilesExitTwoNamingTheProblem) {
    // Each case pairs the arguments with a part of the message they must cause. The test never
    // creates s.h264, so a case that names it expects the complaint about the option, not one
    // about the file.
    const struct {
        const char* arguments;
        const char* named;
    } cases[] = {
        {"--bogus s.h264", "unknown option '--bogus'"},
        {"--split frame s.h264", "--split needs au or nal"},
        {"--codec vp3 s.h264", "--codec needs one of: h264"},
        {"--group 0 s.h264", "--group needs a count of at least 1"},
        {"--second 640 s.h264", "--second needs WxH"},
        {"--flush-after x s.h264", "--flush-after needs N[:TYPE]"},
        {"--ts-step fast s.h264", "--ts-step needs a number or none"},
        {"--cores", "--cores needs a number"},
        {"--codec mpeg1", "no stream file given (--codec mpeg1 has no built-in stream)"},
        {"a.h264 b.h264", "one stream file only"},
        {"--host-parsed s.h264",
         "--host-parsed: the host-parsed road (system initialisation mode 2) is not built"},
        {"/nonexistent/stream.h264", "/nonexistent/stream.h264: cannot read the stream"},
    };
    for (const auto& c : cases) {
        const Outcome run = Decode(c.arguments);
        EXPECT_EQ(run.status, 2) << c.arguments;
        EXPECT_NE(run.err.find(c.named), std::string::npos) << c.arguments << ": " << run.err;
        // A refused command prints nothing on its normal output, so a reader of the lines never
        // takes a refusal for the start of a run.
        EXPECT_TRUE(run.lines.empty()) << c.arguments;
    }
}

TEST(CodecSimDecode, AFileWithoutStartCodesIsBadInput) {
    const std::string path = ::testing::TempDir() + "codec_sim_decode_" + std::to_string(getpid()) + ".bin";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before Decode opens it.
    std::ofstream(path, std::ios::binary) << "not a stream";
    const Outcome run = Decode(path);
    std::remove(path.c_str());
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(path + ": no start code in the stream"), std::string::npos) << run.err;
}

// --- streams made by x264, decoded and compared with ffprobe ------------------------------------------

std::string Stream(const std::string& name, uint32_t width, uint32_t height, uint32_t frames,
                   const std::string& params, const std::string& extra = "") {
    const std::optional<std::string> path =
        codecstreams::X264Stream(name, codecstreams::X264Arguments(width, height, frames, params, extra));
    // A function that returns a value cannot use ASSERT, so a failed set-up is recorded here and
    // the test goes on with an empty path. Decode then gets no file name and takes the built-in
    // stream, so later mismatches follow from this first failure.
    EXPECT_TRUE(path.has_value()) << name;
    return path.value_or("");
}

// The fields of an output line.
struct Fbd {
    // The index of the input the picture came from, counted from 0; -1 stands for the "-" of a
    // line that belongs to no input, such as the end of stream.
    int in = -1;
    uint64_t ts = 0;
    // Left, top, width and height, in the order of the printed line; indices 2 and 3 are the size
    // compared with ffprobe's.
    uint32_t crop[4] = {};
    uint32_t len = 0;
    char type = '-';
    // The tests read bit 0x20 as the key-frame flag and bit 0x8 as the mark of a damaged picture.
    uint32_t flags = 0;
};

// Keeps the fbd lines that carry a picture, in printed order. Lines with len=0, such as the end of
// stream, are dropped, so the size of the result is the number of pictures returned. The stream
// number is matched but not kept: with a second output enabled, the lines of both outputs land in
// the same list.
std::vector<Fbd> Outputs(const Outcome& run) {
    static const std::regex line(
        R"(fbd in=(-|\d+) ts=(\d+) crop=(\d+),(\d+),(\d+),(\d+) len=(\d+) type=(.) flags=0x([0-9a-f]+) stream=\d+.*)");
    std::vector<Fbd> outputs;
    for (const std::string& text : run.lines) {
        std::smatch m;
        // The length is read only after a match, because && stops early; on other lines group 7 is
        // empty and stoul would throw.
        if (std::regex_match(text, m, line) && std::stoul(m[7]) != 0) {
            Fbd f;
            f.in = m[1] == "-" ? -1 : std::stoi(m[1]);
            f.ts = std::stoull(m[2]);
            for (int i = 0; i < 4; ++i) {
                // Groups 3 to 6 are the crop: for crop=0,0,320,240 the loop stores 0, 0, 320 and
                // 240.
                f.crop[i] = static_cast<uint32_t>(std::stoul(m[3 + i]));
            }
            f.len = static_cast<uint32_t>(std::stoul(m[7]));
            f.type = std::string(m[8])[0];
            // The pattern leaves the 0x outside the group, so the digits are read with an explicit
            // base of 16: "28" gives 0x28, which has both 0x20 and 0x8 set.
            f.flags = static_cast<uint32_t>(std::stoul(m[9], nullptr, 16));
            outputs.push_back(f);
        }
    }
    return outputs;
}

// ffprobe's frames of a stream, in output order.
struct ProbeFrame {
    int coded;
    char type;
    int key;
    uint32_t width;
    uint32_t height;
};

// Reads one frame from each line of key=value items. Because nk=0 keeps the keys, the fields are
// found by name and the order in which ffprobe prints them does not matter. If the command fails,
// the failure is recorded and the list comes back empty.
std::vector<ProbeFrame> Probe(const std::string& path) {
    const std::optional<std::string> csv =
        codecstreams::Capture("ffprobe -v error -show_frames -show_entries "
                              "frame=coded_picture_number,pict_type,key_frame,width,height "
                              "-of csv=p=0:nk=0 " +
                              path);
    EXPECT_TRUE(csv.has_value());
    std::vector<ProbeFrame> frames;
    std::istringstream in(csv.value_or(""));
    for (std::string line; std::getline(in, line);) {
        std::map<std::string, std::string> fields;
        std::stringstream items(line);
        for (std::string item; std::getline(items, item, ',');) {
            const std::size_t eq = item.find('=');
            // An item without an equals sign has no key and is passed over.
            if (eq != std::string::npos) {
                fields[item.substr(0, eq)] = item.substr(eq + 1);
            }
        }
        // A line without this field describes no frame the tests can use, and converting the
        // missing number would throw.
        if (fields.count("coded_picture_number") == 0) {
            continue;
        }
        frames.push_back({std::stoi(fields["coded_picture_number"]), fields["pict_type"][0],
                          std::stoi(fields["key_frame"]), static_cast<uint32_t>(std::stoul(fields["width"])),
                          static_cast<uint32_t>(std::stoul(fields["height"]))});
    }
    return frames;
}

// Every frame ffprobe counts comes out, in its order, with its type, size and key-frame flag.
void ExpectLikeProbe(const Outcome& run, const std::string& path) {
    const std::vector<Fbd> outputs = Outputs(run);
    const std::vector<ProbeFrame> frames = Probe(path);
    // Equal counts keep the indexing below within both lists. A failure leaves only this helper;
    // the calling test carries on.
    ASSERT_EQ(outputs.size(), frames.size()) << path;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Input index and coded number agree only when each input holds exactly one access unit
        // and nothing precedes the first. Runs that group, split or prepend inputs need their own
        // comparison.
        EXPECT_EQ(outputs[i].in, frames[i].coded) << "output " << i;
        EXPECT_EQ(outputs[i].type, frames[i].type) << "output " << i;
        EXPECT_EQ(outputs[i].crop[2], frames[i].width) << "output " << i;
        EXPECT_EQ(outputs[i].crop[3], frames[i].height) << "output " << i;
        EXPECT_EQ((outputs[i].flags & 0x20) != 0, frames[i].key != 0) << "output " << i;
        // Each input is stamped 33333 times its index, and the stamp travels with the picture: the
        // picture of input 2 carries 66666 wherever it falls in display order.
        EXPECT_EQ(outputs[i].ts, 33333u * static_cast<uint64_t>(frames[i].coded)) << "output " << i;
    }
}

TEST(CodecSimDecode, X264StreamsComeOutLikeFfprobeSaysInDisplayOrder) {
    const struct {
        const char* name;
        uint32_t width, height, frames;
        const char* params;
        const char* seq;
    } cases[] = {
        {"decode-320x240-b2", 320, 240, 10, "bframes=2", "seq insufficient size=320x240 crop=0,0,320,240"},
        // 1920x1080 is coded as 1920x1088 with frame_crop_bottom_offset 4.
        {"decode-1080p-pyramid", 1920, 1080, 12, "bframes=3:b-pyramid=normal",
         "seq insufficient size=1920x1088 crop=0,0,1920,1080"},
        {"decode-720p", 1280, 720, 6, "bframes=1", "seq insufficient size=1280x720 crop=0,0,1280,720"},
        // MBAFF: the crop's vertical unit is 4 lines in the event as in the outputs.
        {"decode-mbaff-350x196", 350, 196, 6, "interlaced=1:bframes=1",
         "seq insufficient size=352x224 crop=0,0,350,196"},
    };
    // Coded sizes are whole macroblocks. 1080 lines become 1088, and the 8 extra are 4 crop units
    // of 2 lines. The interlaced case rounds its height to 32 lines, so 196 becomes 224 and the 28
    // extra are 7 units of 4; its width goes from 350 to 352.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Stream(c.name, c.width, c.height, c.frames, c.params);
        const Outcome run = Decode(path);
        EXPECT_EQ(run.status, 0) << run.err;
        const std::vector<std::string> seqs = Starting(run, "seq ");
        ASSERT_EQ(seqs.size(), 1u);
        // Only the start is compared, since the line goes on with profile, level and depth.
        EXPECT_EQ(seqs[0].rfind(c.seq, 0), 0u) << seqs[0];
        // The first SPS differs from the default: the sequence change comes before any output.
        const auto seqAt = std::find(run.lines.begin(), run.lines.end(), seqs[0]);
        // Lines with len=0 hold no picture and may come earlier, so they do not count as the first
        // output.
        const auto firstFbd = std::find_if(run.lines.begin(), run.lines.end(), [](const std::string& l) {
            return l.rfind("fbd ", 0) == 0 && l.find(" len=0 ") == std::string::npos;
        });
        EXPECT_LT(seqAt, firstFbd);
        ExpectLikeProbe(run, path);
        // Every input gets one input-done, end of stream included.
        EXPECT_EQ(Starting(run, "ebd ").size(), c.frames + 1u);
        // The end of stream is an input but yields no picture: 10 frames give inputs=11
        // returned=11 outputs=10. Reading the last line is possible because the check on seqs has
        // shown that there are lines.
        EXPECT_EQ(run.lines.back(), "summary inputs=" + std::to_string(c.frames + 1) +
                                        " returned=" + std::to_string(c.frames + 1) +
                                        " outputs=" + std::to_string(c.frames) + " corrupt=0 sequences=1");
    }
}

// Without a file the built-in stream is decoded: ffprobe, run on the same bytes, sees what comes out.
TEST(CodecSimDecode, WithoutAFileTheBuiltInStreamDecodesLikeFfprobeSays) {
    // The built-in bytes go to a file only for ffprobe's sake; the decoder itself is started
    // without a path.
    const std::string path =
        codecstreams::WrittenFile("decode-built-in.h264", codecsimtool::DefaultH264Stream());
    const Outcome run = Decode("");
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> seqs = Starting(run, "seq ");
    ASSERT_EQ(seqs.size(), 1u);
    // The whole line is compared here. 180 lines are coded as 192, which is 12 macroblocks, and
    // the crop brings back 180.
    EXPECT_EQ(seqs[0], "seq insufficient size=320x192 crop=0,0,320,180 profile=0x2 level=0x4 depth=0/0");
    ExpectLikeProbe(run, path);
    EXPECT_EQ(run.lines.back(), "summary inputs=8 returned=8 outputs=7 corrupt=0 sequences=1");
    // The same lines in every run.
    EXPECT_EQ(Decode("").lines, run.lines);
}

TEST(CodecSimDecode, TwoConcatenatedSizesReturnTheFirstBeforeTheSecondSequence) {
    const std::string first = Stream("decode-concat-a", 320, 240, 5, "bframes=1");
    const std::string second = Stream("decode-concat-b", 176, 144, 4, "bframes=1");
    // The joined file lies in the cache directory, which outlives the run, so its name carries the
    // process id and it is removed right after decoding.
    const std::string both =
        codecstreams::CacheDirectory() + "/decode-concat-" + std::to_string(getpid()) + ".h264";
    {
        // The enclosing braces close the file before it is decoded; without them its last bytes
        // could still be in the buffer.
        std::ofstream out(both, std::ios::binary);
        for (const std::string& part : {first, second}) {
            const std::vector<uint8_t> bytes = codecstreams::ReadBytes(part);
            out.write(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
        }
    }
    const Outcome run = Decode(both);
    std::remove(both.c_str());
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> seqs = Starting(run, "seq ");
    ASSERT_EQ(seqs.size(), 2u);
    EXPECT_NE(seqs[1].find("size=176x144"), std::string::npos) << seqs[1];
    // The two sequence lines differ in their size, so the search cannot stop at the first.
    const auto secondSeq = std::find(run.lines.begin(), run.lines.end(), seqs[1]);
    uint32_t before = 0;
    for (auto it = run.lines.begin(); it != secondSeq; ++it) {
        before += it->rfind("fbd ", 0) == 0 && it->find(" len=0 ") == std::string::npos ? 1 : 0;
    }
    // All five pictures of the first stream, including any held back for reordering, must be out
    // before the new size is announced. With the four of the second stream the total is 9.
    EXPECT_EQ(before, 5u);
    EXPECT_EQ(Outputs(run).size(), 9u);
}

TEST(CodecSimDecode, BeyondTheCapabilityIsAnUnsupportedStreamWithoutSequenceChange) {
    // 8192x4320 exceeds the frame-size product; 8208x16 passes the product but not the widest frame the
    // capabilities announce.
    for (const auto& [name, width, height] :
         {std::tuple{"decode-8192x4320", 8192u, 4320u}, std::tuple{"decode-8208x16", 8208u, 16u}}) {
        SCOPED_TRACE(name);
        // A single frame at the fastest preset keeps the encoding of such a large picture short.
        const std::string path = Stream(name, width, height, 1, "", "-preset ultrafast");
        const Outcome run = Decode(path);
        // Status 3 tells a stream the decoder cannot handle from status 2, which marks bad options
        // or unreadable files.
        EXPECT_EQ(run.status, 3) << run.err;
        EXPECT_TRUE(Starting(run, "seq ").empty());
        const std::vector<std::string> events = Starting(run, "event session-error code=0x100d");
        EXPECT_EQ(events.size(), 1u);
        EXPECT_NE(run.err.find("unsupported stream"), std::string::npos) << run.err;
    }
}

TEST(CodecSimDecode, DecodingOptionsKeepEveryPictureInDisplayOrder) {
    const std::string path = Stream("decode-320x240-b2", 320, 240, 10, "bframes=2");
    const std::vector<ProbeFrame> frames = Probe(path);
    // Two access units per input: the multi-picture road; one NAL unit per input; both pixel engines;
    // the parameter sets as a codec-config input (the pictures' inputs then count from 1).
    for (const char* options : {"--group 2", "--split nal", "--cores 3", "--config"}) {
        SCOPED_TRACE(options);
        const Outcome run = Decode(std::string(options) + " " + path);
        EXPECT_EQ(run.status, 0) << run.err;
        // The options change how pictures map to inputs, so the common check covers order and type
        // but not the input index.
        const std::vector<Fbd> outputs = Outputs(run);
        ASSERT_EQ(outputs.size(), frames.size());
        for (std::size_t i = 1; i < outputs.size(); ++i) {
            // Every picture in ffprobe's order, with its type.
            EXPECT_EQ(outputs[i].type, frames[i].type) << i;
        }
        if (std::string(options) == "--group 2") {
            // Ten pictures taken two at a time make the five inputs.
            EXPECT_EQ(Starting(run, "ebd ").size(), 6u); // five inputs and the end of stream
        }
        if (std::string(options) == "--config") {
            // Input 0 holds only the parameter sets and gives no picture.
            EXPECT_EQ(outputs[0].in, 1);
        }
        // Here each input still holds one access unit, so the input indices can be compared with
        // the coded numbers as well.
        if (std::string(options) == "--cores 3") {
            for (std::size_t i = 0; i < outputs.size(); ++i) {
                EXPECT_EQ(outputs[i].in, frames[i].coded) << i;
            }
        }
    }
}

TEST(CodecSimDecode, AFlushAllAfterAnInputReturnsEverythingAndLaterPicturesCarryTheLoss) {
    const std::string path = Stream("decode-320x240-b2", 320, 240, 10, "bframes=2");
    const Outcome run = Decode("--flush-after 4 " + path);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Starting(run, "reply flush type=0x1000004 status=0x0").size(), 1u);
    EXPECT_EQ(Starting(run, "ebd ").size(), 11u);
    bool lossSeen = false;
    for (const Fbd& f : Outputs(run)) {
        // Inputs 0 to 3 go in before the flush, which gives up the pictures later ones would refer
        // to. At least one P picture from input 4 on must therefore be marked 0x8; the test does
        // not fix which one.
        if (f.in >= 4 && f.type == 'P') {
            lossSeen = lossSeen || (f.flags & 0x8) != 0;
        }
        if (f.in < 4) {
            // Pictures from before the flush had their references and must stay unmarked.
            EXPECT_EQ(f.flags & 0x8, 0u) << f.in;
        }
    }
    EXPECT_TRUE(lossSeen);
}

TEST(CodecSimDecode, APictureWithMoreSlicesThanTheRingHoldsIsDecodedCorrupt) {
    // One macroblock per slice: 300 slices a picture at 320x240, where the slice ring holds 192.
    const std::string path = Stream("decode-slices-320x240", 320, 240, 3, "slice-max-mbs=1:bframes=0");
    const Outcome run = Decode(path);
    // The 108 slices beyond the ring's 192 damage the picture, not the session: the run still ends
    // with status 0 and returns all three pictures.
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<Fbd> outputs = Outputs(run);
    ASSERT_EQ(outputs.size(), 3u);
    for (const Fbd& f : outputs) {
        EXPECT_NE(f.flags & 0x8, 0u) << f.in;
    }
}

TEST(CodecSimDecode, TenBitPicturesAreReturnedAsUnsupported) {
    const std::string path = Stream("decode-320x240-10bit", 320, 240, 2, "", "-pix_fmt yuv420p10le");
    const Outcome run = Decode(path);
    const std::vector<std::string> ebds = Starting(run, "ebd ");
    // Two pictures and the end of stream. Unlike the oversized streams, which end in a session
    // error, the code 0x100d comes back here on each picture's own input.
    ASSERT_EQ(ebds.size(), 3u);
    EXPECT_EQ(ebds[0], "ebd in=0 status=0x100d pic=0");
    EXPECT_EQ(ebds[1], "ebd in=1 status=0x100d pic=0");
    EXPECT_TRUE(Outputs(run).empty());
}

TEST(CodecSimDecode, PicturesWithoutTimestampsGetThemFromTheirTimingInTheTimestampRecord) {
    // nal-hrd with a tick of 1001/60000 s: pic_timing delays count fields, two a frame.
    const std::string path =
        Stream("decode-hrd-320x240", 320, 240, 6, "nal-hrd=vbr:vbv-maxrate=500:vbv-bufsize=500:bframes=2",
               "-bsf:v h264_metadata=tick_rate=60000/1001");
    // With no time stamps on the inputs, the times in the records can come only from the stream's
    // own timing data.
    const Outcome run = Decode("--ts-step none --extradata 0x1203013,0x1203014 " + path);
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<uint64_t> records;
    uint32_t interlace = 0;
    for (const std::string& line : run.lines) {
        if (line.rfind("xd type=0x2 size=8 data=", 0) == 0) {
            EXPECT_EQ(line, "xd type=0x2 size=8 data=0x1,0x1"); // progressive, as ffprobe's top_field_first 0
            ++interlace;
        }
        std::smatch m;
        static const std::regex timestamp(R"(xd type=0x5 size=8 data=0x([0-9a-f]+),0x([0-9a-f]+))");
        if (std::regex_match(line, m, timestamp)) {
            // The first word is the high half: 0x1,0x2 would read as 0x100000002.
            records.push_back(std::stoull(m[1], nullptr, 16) << 32 | std::stoull(m[2], nullptr, 16));
        }
    }
    EXPECT_EQ(interlace, 6u);
    // Every picture but the first (the base, timestamp 0) gets base + 1001 x d x 10^6 / 60000, d even.
    ASSERT_EQ(records.size(), 5u);
    uint64_t previous = 0;
    for (uint64_t value : records) {
        bool matches = false;
        for (uint64_t d = 2; d <= 24 && !matches; d += 2) {
            // Adding 30000, half the divisor, rounds to the nearest whole value: for d = 2,
            // 2002000000 / 60000 is 33366.67 and gives 33367. Trying d up to 24 allows a delay of
            // up to twelve frames.
            matches = value == (1001 * d * 1000000 + 30000) / 60000;
        }
        EXPECT_TRUE(matches) << value;
        // Since previous starts at 0, the first record must also lie after the base, and no two
        // pictures may share a time.
        EXPECT_GT(value, previous); // display order
        previous = value;
    }
}

TEST(CodecSimDecode, TheSecondOutputIsDownscaledWithinEightToOneAndKeepsTheAspectWhenAsked) {
    const std::string path = Stream("decode-1080p-second", 1920, 1080, 3, "bframes=1", "-preset ultrafast");
    const Outcome scaled = Decode("--second 640x360 " + path);
    EXPECT_EQ(scaled.status, 0) << scaled.err;
    EXPECT_EQ(SecondOutputCrops(scaled), std::vector<std::string>(3, "0,0,640,360"));
    EXPECT_EQ(Outputs(scaled).size(), 6u); // both outputs of every picture
    // End of stream on both outputs (output mode 3).
    EXPECT_EQ(Starting(scaled, "fbd in=- ts=0 crop=0,0,0,0 len=0 type=- flags=0x1 stream=").size(), 2u);

    const Outcome aspect = Decode("--second 640x640 --keep-aspect " + path);
    EXPECT_EQ(aspect.status, 0) << aspect.err;
    // The square box is filled in width, and the height follows the picture's ratio: 640 x 1080 /
    // 1920 = 360.
    EXPECT_EQ(SecondOutputCrops(aspect), std::vector<std::string>(3, "0,0,640,360"));

    // 1920 / 200 is beyond 8:1; a height of 0 is refused before the aspect correction divides by it.
    for (const char* size : {"200x200", "640x0"}) {
        // 1920 / 200 is 9.6, so the first size fails on its width alone, whatever height the
        // aspect correction would choose.
        const Outcome invalid = Decode(std::string("--keep-aspect --second ") + size + " " + path);
        EXPECT_FALSE(Starting(invalid, "event session-error code=0x1012").empty()) << size;
        EXPECT_TRUE(SecondOutputCrops(invalid).empty()) << size;
        EXPECT_NE(invalid.status, 1) << size;
    }
}

TEST(CodecSimDecode, WordsPrintsThePacketsAsWordsAndTheSameStreamPrintsTheSameLines) {
    const std::string path = Stream("decode-320x240-b2", 320, 240, 10, "bframes=2");
    const Outcome words = Decode("--words " + path);
    EXPECT_EQ(words.status, 0) << words.err;
    ASSERT_FALSE(words.lines.empty());
    // A packet line is msg followed by at least one word of exactly eight hex digits. Every line
    // must match, so no readable line may be mixed in.
    const std::regex wordsLine("msg( 0x[0-9a-f]{8})+");
    for (const std::string& line : words.lines) {
        EXPECT_TRUE(std::regex_match(line, wordsLine)) << line;
    }
    const Outcome first = Decode(path);
    const Outcome second = Decode(path);
    // The runs are separate processes, so a printed value that varied from one process to the next
    // would show up here.
    EXPECT_EQ(first.lines, second.lines);
}

} // namespace
