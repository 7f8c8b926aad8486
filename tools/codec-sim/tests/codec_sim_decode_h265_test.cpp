// codec-sim decode --codec h265 run as a person runs it, on x265 streams made at set-up: every picture
// comes back in the order ffprobe shows them, with its crop, type and key-frame flag, after the one
// sequence change of the stream.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "h265_trace_poc.h"
#include "program_run.h"
#include "stream_cache.h"
#include "trace_reader.h"

namespace {

// Checks what the simulator binary prints for H.265 streams against what ffprobe and a header
// trace say about the same files. X265 encodes a test pattern to a named file, Decode runs the
// binary on it, and Outputs turns its picture lines into records. Probe gives the matching list
// from ffprobe, keyed by packet number, so ExpectLikeFfprobe can compare the two lists index by
// index. Other helpers cut, join or extend streams at byte level before the run. The last test
// compares the hardware log with values worked out from the traced parameter sets and slice
// headers.
Outcome Decode(const std::string& arguments) {
    // The process id and test name keep the file apart from those of tests running at the same
    // time in other processes.
    const std::string errPath = ::testing::TempDir() + "codec_sim_decode_h265_" + std::to_string(getpid()) +
                                "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                                ".stderr";
    Outcome run = RunProgram(std::string(CODEC_SIM_BINARY) + " decode --codec h265 " + arguments, errPath);
    std::remove(errPath.c_str());
    return run;
}

// One output line that carries a picture. The crop holds left, top, width and height in that
// order, so the comparisons with ffprobe's size use crop[2] and crop[3].
struct Fbd {
    int in;
    uint32_t crop[4];
    char type;
    uint32_t flags;
};

// Keeps the lines in the order they were printed, which is what lets callers compare them with
// ffprobe's output order. A line that doesn't fit the whole pattern, such as one of another stream
// number, is passed over without an error.
std::vector<Fbd> Outputs(const Outcome& run) {
    static const std::regex line(
        R"(fbd in=(\d+) ts=\d+ crop=(\d+),(\d+),(\d+),(\d+) len=(\d+) type=(.) flags=0x([0-9a-f]+) stream=0.*)");
    std::vector<Fbd> outputs;
    for (const std::string& text : run.lines) {
        std::smatch m;
        // Group 6 is the filled length. An fbd line with len=0 returns a buffer without a picture
        // and must not count as an output.
        if (std::regex_match(text, m, line) && std::stoul(m[6]) != 0) {
            // The crop starts as zeros and is filled below. The flags are read in base 16 because
            // the pattern leaves the 0x prefix outside the group.
            Fbd f{std::stoi(m[1]),
                  {},
                  std::string(m[7])[0],
                  static_cast<uint32_t>(std::stoul(m[8], nullptr, 16))};
            for (int i = 0; i < 4; ++i) {
                f.crop[i] = static_cast<uint32_t>(std::stoul(m[2 + i]));
            }
            outputs.push_back(f);
        }
    }
    return outputs;
}

// ffprobe's frames in output order: the index of each frame's packet in decode order (one access unit
// per input), its type, key flag and size.
struct ProbeFrame {
    // Counted from 0 in decode order, so it equals the input number when the stream's first packet
    // is input 0.
    int packet;
    char type;
    int key;
    uint32_t width;
    uint32_t height;
};

// Splits a line such as pos=512,flags=K__ into pos to 512 and flags to K__. Items without an
// equals sign are dropped, and a key that occurs twice keeps its last value.
std::map<std::string, std::string> Fields(const std::string& line) {
    std::map<std::string, std::string> fields;
    std::stringstream items(line);
    for (std::string item; std::getline(items, item, ',');) {
        const std::size_t eq = item.find('=');
        if (eq != std::string::npos) {
            fields[item.substr(0, eq)] = item.substr(eq + 1);
        }
    }
    return fields;
}

// Joins two ffprobe listings by byte position: packets come in decode order, frames in display
// order. With packets at 0, 900 and 1500, a frame whose pkt_pos is 1500 gets packet 2. The number
// of packets goes to packetCount if the caller wants it.
std::vector<ProbeFrame> Probe(const std::string& path, std::size_t* packetCount = nullptr) {
    const auto packets = codecstreams::Capture(
        "ffprobe -v error -show_packets -show_entries packet=pos -of csv=p=0:nk=0 " + path);
    const auto frames =
        codecstreams::Capture("ffprobe -v error -show_frames -show_entries "
                              "frame=pkt_pos,pict_type,key_frame,width,height -of csv=p=0:nk=0 " +
                              path);
    // A fatal assertion can't be used in a function that returns a value, so a failed capture is
    // recorded here and the parsing goes on with empty text.
    EXPECT_TRUE(packets.has_value() && frames.has_value());
    std::map<std::string, int> index;
    std::istringstream p(packets.value_or(""));
    for (std::string line; std::getline(p, line);) {
        const auto fields = Fields(line);
        if (fields.count("pos") != 0) {
            // The size is taken before the entry is inserted, so the first packet gets 0 and not
            // 1.
            const int n = static_cast<int>(index.size());
            index[fields.at("pos")] = n;
        }
    }
    if (packetCount != nullptr) {
        *packetCount = index.size();
    }
    std::vector<ProbeFrame> result;
    std::istringstream f(frames.value_or(""));
    for (std::string line; std::getline(f, line);) {
        auto fields = Fields(line);
        // Without a known position a frame can't be tied to an input, so it is left out of the
        // list.
        if (fields.count("pkt_pos") == 0 || index.count(fields["pkt_pos"]) == 0) {
            continue;
        }
        // Every field is expected on the line: a missing number would read as an empty string, on
        // which std::stoi and std::stoul throw.
        result.push_back({index[fields["pkt_pos"]], fields["pict_type"][0], std::stoi(fields["key_frame"]),
                          static_cast<uint32_t>(std::stoul(fields["width"])),
                          static_cast<uint32_t>(std::stoul(fields["height"]))});
    }
    return result;
}

// Callers that share a name must pass the same size, frame count and parameters, since the name is
// all that tells one stream from another. The pyramid and open-GOP streams are each used by
// several tests in this way.
std::string X265(const std::string& name, const std::string& size, uint32_t frames, const std::string& params,
                 const std::string& extra) {
    // The quotes keep the x265 list together as one argument, including values with parentheses
    // such as the mastering display. Options for ffmpeg itself, such as the pixel format or a
    // filter, go in through extra.
    const std::optional<std::string> path = codecstreams::CachedStream(
        name, "-f lavfi -i testsrc2=size=" + size + ":rate=25 -frames:v " + std::to_string(frames) + " " +
                  extra + " -c:v libx265 -x265-params 'log-level=error:" + params + "' -f hevc");
    EXPECT_TRUE(path.has_value()) << name;
    return path.value_or("");
}

// A stream from its second key-frame packet on (ffprobe's pos of the second packet flagged K): one that
// starts at a CRA picture with its RASL pictures behind it. packet is the index of that packet.
std::string CutAtSecondKeyFrame(const std::string& path, const std::string& name, int* packet = nullptr) {
    const auto packets =
        codecstreams::Capture("ffprobe -v error -show_packets -show_entries packet=pos,flags "
                              "-of csv=p=0:nk=0 " +
                              path);
    std::istringstream p(packets.value_or(""));
    int keys = 0;
    int index = 0;
    // The index counts every packet line, key frame or not, so it is the packet's number in the
    // uncut stream.
    for (std::string line; std::getline(p, line); ++index) {
        auto fields = Fields(line);
        // The counter goes up only for packets flagged K, because the right side of the condition
        // isn't evaluated for the others.
        if (fields["flags"].find('K') != std::string::npos && ++keys == 2) {
            const std::vector<uint8_t> bytes = codecstreams::ReadBytes(path);
            // The packet position is a byte offset into the file. Cutting there gives a decodable
            // stream only if the parameter sets are repeated at each key frame, which is why the
            // open-GOP stream is made with repeat-headers=1.
            const std::size_t pos = std::stoul(fields["pos"]);
            if (packet != nullptr) {
                *packet = index;
            }
            return codecstreams::WrittenFile(
                name, std::vector<uint8_t>(bytes.begin() + static_cast<long>(pos), bytes.end()));
        }
    }
    // Marks the test as failed and hands back an empty path, because the function has to return
    // something.
    ADD_FAILURE() << "no second key frame in " << path;
    return "";
}

// Streams one after the other in one file.
std::string Concatenated(const std::string& name, const std::vector<std::string>& paths) {
    // Plain joining of bytes works because these are raw byte streams in which each NAL unit
    // begins with its own start code; there is no container header to rewrite.
    std::vector<uint8_t> all;
    for (const std::string& path : paths) {
        const std::vector<uint8_t> bytes = codecstreams::ReadBytes(path);
        all.insert(all.end(), bytes.begin(), bytes.end());
    }
    return codecstreams::WrittenFile(name, all);
}

// Every output in ffprobe's frame order with its crop, type and key flag, the sequence-change lines
// expected, and every input answered.
void ExpectLikeFfprobe(const std::string& path, const Outcome& run,
                       const std::vector<std::string>& seqPrefixes, int inputOffset = 0) {
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> seqs = Starting(run, "seq ");
    // The counts must agree before the lines are indexed below. A fatal failure here leaves only
    // this helper, and the calling test goes on.
    ASSERT_EQ(seqs.size(), seqPrefixes.size());
    for (std::size_t i = 0; i < seqs.size(); ++i) {
        // Searching at position 0 only makes this a starts-with test, so an expected string may
        // stop before the later fields of the line.
        EXPECT_EQ(seqs[i].rfind(seqPrefixes[i], 0), 0u) << seqs[i];
    }
    const std::vector<Fbd> outputs = Outputs(run);
    std::size_t packets = 0;
    const std::vector<ProbeFrame> frames = Probe(path, &packets);
    ASSERT_EQ(outputs.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // With an offset of 1, the frame from packet 0 has to come from input 1.
        EXPECT_EQ(outputs[i].in, frames[i].packet + inputOffset) << "output " << i;
        EXPECT_EQ(outputs[i].type, frames[i].type) << "output " << i;
        EXPECT_EQ(outputs[i].crop[2], frames[i].width) << "output " << i;
        EXPECT_EQ(outputs[i].crop[3], frames[i].height) << "output " << i;
        // 0x20 marks intra pictures: ffprobe's key frames and the I pictures a scene cut adds.
        EXPECT_EQ((outputs[i].flags & 0x20) != 0, frames[i].key != 0 || frames[i].type == 'I')
            << "output " << i;
        EXPECT_EQ(outputs[i].flags & 0x8, 0u) << "output " << i << " not corrupt";
    }
    // Each run counts one input more than the stream has packets, and the offset adds those sent
    // ahead of them: 20 packets with offset 1 make 22 inputs. Returned must be the same number, so
    // no input may be left unanswered.
    const std::size_t inputs = packets + 1 + static_cast<std::size_t>(inputOffset);
    EXPECT_EQ(run.lines.back(), "summary inputs=" + std::to_string(inputs) + " returned=" +
                                    std::to_string(inputs) + " outputs=" + std::to_string(frames.size()) +
                                    " corrupt=0 sequences=" + std::to_string(seqPrefixes.size()));
}

// Each row encodes one feature of the format and runs the full comparison on it. The seq string is
// a prefix of the single sequence line expected, and it also fixes whether the existing buffers
// are reported as sufficient.
TEST(CodecSimDecodeH265, X265StreamsComeOutLikeFfprobeSaysInDisplayOrder) {
    const struct {
        const char* name;
        const char* size;
        uint32_t frames;
        const char* params;
        const char* extra;
        const char* seq;
    } cases[] = {
        {"codec_sim_h265_pyramid.265", "176x144", 20, "bframes=7:b-pyramid=1:ref=5:keyint=32:open-gop=0", "",
         "seq sufficient size=176x144 crop=0,0,176,144"},
        // 346x282 is coded as 352x288 with a conformance window.
        {"codec_sim_h265_window.265", "346x282", 6, "bframes=2:ctu=32", "",
         "seq insufficient size=352x288 crop=0,0,346,282"},
        {"codec_sim_h265_slices.265", "352x288", 6, "slices=4:bframes=1", "",
         "seq insufficient size=352x288 crop=0,0,352,288"},
        // Main 10: the switch to 10-bit content asks for new buffers.
        {"codec_sim_h265_main10.265", "176x144", 4, "bframes=1", "-pix_fmt yuv420p10le -profile:v main10",
         "seq insufficient size=176x144 crop=0,0,176,144 profile=0x2 level=0x2 depth=2/2"},
        // A CRA with its RASL pictures in the middle of the stream: they are decoded.
        {"codec_sim_h265_open_gop.265", "176x144", 36,
         "open-gop=1:keyint=16:min-keyint=16:scenecut=0:bframes=3:repeat-headers=1", "",
         "seq sufficient size=176x144 crop=0,0,176,144"},
        {"codec_sim_h265_temporal.265", "176x144", 12, "temporal-layers=1:bframes=3", "",
         "seq sufficient size=176x144 crop=0,0,176,144"},
        {"codec_sim_h265_weighted.265", "176x144", 12, "weightp=1:weightb=1:bframes=3:ref=3",
         "-vf fade=in:0:10", "seq sufficient size=176x144 crop=0,0,176,144"},
        {"codec_sim_h265_wpp_ctu16.265", "176x144", 6, "wpp=1:ctu=16:min-cu-size=8:bframes=1", "",
         "seq sufficient size=176x144 crop=0,0,176,144"},
    };
    for (const auto& c : cases) {
        // Names the stream in any failure message below, since all rows share the same assertions.
        SCOPED_TRACE(c.name);
        const std::string path = X265(c.name, c.size, c.frames, c.params, c.extra);
        ExpectLikeFfprobe(path, Decode(path), {c.seq});
    }
}

TEST(CodecSimDecodeH265, AStreamStartingAtACraSkipsItsRaslPicturesLikeFfprobe) {
    const std::string whole =
        X265("codec_sim_h265_open_gop.265", "176x144", 36,
             "open-gop=1:keyint=16:min-keyint=16:scenecut=0:bframes=3:repeat-headers=1", "");
    const std::string path = CutAtSecondKeyFrame(whole, "codec_sim_h265_from_cra.265");
    const Outcome run = Decode(path);
    ExpectLikeFfprobe(path, run, {"seq sufficient size=176x144 crop=0,0,176,144"});
    // ffprobe leaves the RASL pictures out; their inputs come back all the same.
    std::size_t packets = 0;
    // Fewer frames than packets proves that the cut stream really holds pictures to skip. Without
    // this check the comparison could pass on a stream that has none.
    EXPECT_LT(Probe(path, &packets).size(), packets);
}

// After a flush of everything in the middle of the stream the pictures up to the next IRAP are skipped, and
// from that CRA on (its RASL pictures skipped too) the outputs are those ffprobe gives for the stream cut
// there.
TEST(CodecSimDecodeH265, AfterAFlushInTheMiddleDecodingStartsAgainAtTheNextCra) {
    const std::string whole =
        X265("codec_sim_h265_open_gop.265", "176x144", 36,
             "open-gop=1:keyint=16:min-keyint=16:scenecut=0:bframes=3:repeat-headers=1", "");
    int cut = 0;
    const std::string from = CutAtSecondKeyFrame(whole, "codec_sim_h265_from_cra.265", &cut);
    // The flush comes after input 8, so the second key frame has to lie behind it; otherwise
    // decoding would not start again at the picture where the reference stream begins.
    ASSERT_GT(cut, 8);
    const Outcome run = Decode("--flush-after 8 " + whole);
    EXPECT_EQ(run.status, 0) << run.err;
    // The reply line divides the output: pictures printed before it belong to the first part, and
    // those behind it to the restarted decoding.
    const auto flush = std::find(run.lines.begin(), run.lines.end(), "reply flush type=0x1000004 status=0x0");
    ASSERT_NE(flush, run.lines.end());
    // Only the lines matter to Outputs, so the status and error text of the two halves are filled
    // with neutral values.
    const Outcome before{0, std::vector<std::string>(run.lines.begin(), flush), ""};
    const Outcome after{0, std::vector<std::string>(flush, run.lines.end()), ""};
    for (const Fbd& f : Outputs(before)) {
        EXPECT_LE(f.in, 8);
        EXPECT_EQ(f.flags & 0x8, 0u) << f.in;
    }
    const std::vector<Fbd> outputs = Outputs(after);
    const std::vector<ProbeFrame> frames = Probe(from);
    // Equal counts also show that no picture between the flush and the next key frame was put out.
    ASSERT_EQ(outputs.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Packets of the cut file count from 0 again, so adding the cut gives the input number in
        // the whole stream. If the cut is at packet 16, packet 2 of the cut file is input 18.
        EXPECT_EQ(outputs[i].in, frames[i].packet + cut) << "output " << i;
        EXPECT_EQ(outputs[i].type, frames[i].type) << "output " << i;
        EXPECT_EQ(outputs[i].flags & 0x8, 0u) << "output " << i;
    }
    std::size_t packets = 0;
    (void)Probe(whole, &packets);
    // Flushing must not lose inputs: those dropped by it and those of skipped pictures are
    // answered too, along with the one input beyond the packets.
    EXPECT_EQ(Starting(run, "ebd ").size(), packets + 1) << "every input answered";
}

TEST(CodecSimDecodeH265, ConcatenatedStreamsChangeSequenceAtEachNewSize) {
    // The third stream has the size of the second but 10-bit samples, so it shows that a change of
    // depth alone also starts a new sequence. ffprobe reads the joined file as a whole, which
    // keeps the packet numbers running across the seams.
    const std::string path = Concatenated("codec_sim_h265_concatenated.265",
                                          {X265("codec_sim_h265_cat_352.265", "352x288", 3, "bframes=1", ""),
                                           X265("codec_sim_h265_cat_640.265", "640x360", 3, "bframes=1", ""),
                                           X265("codec_sim_h265_cat_640_10.265", "640x360", 3, "bframes=1",
                                                "-pix_fmt yuv420p10le -profile:v main10")});
    ExpectLikeFfprobe(path, Decode(path),
                      {"seq insufficient size=352x288 crop=0,0,352,288",
                       "seq insufficient size=640x360 crop=0,0,640,360",
                       "seq insufficient size=640x360 crop=0,0,640,360 profile=0x2"});
}

TEST(CodecSimDecodeH265, TheLeadingParameterSetsGoAsOneCodecConfigInput) {
    const std::string path = X265("codec_sim_h265_pyramid.265", "176x144", 20,
                                  "bframes=7:b-pyramid=1:ref=5:keyint=32:open-gop=0", "");
    const Outcome run = Decode("--config " + path);
    // Input 0 holds the VPS, SPS and PPS: every picture comes one input later.
    ExpectLikeFfprobe(path, run, {"seq sufficient size=176x144 crop=0,0,176,144"}, 1);
    // The configuration input is answered with success and with no picture of its own.
    EXPECT_EQ(Starting(run, "ebd in=0 ")[0], "ebd in=0 status=0x0 pic=0");
}

TEST(CodecSimDecodeH265, MasteringDisplayAndLightLevelReachTheFirstPictureAsFfprobeReadsThem) {
    const std::string path =
        X265("codec_sim_h265_hdr.265", "176x144", 4,
             "master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1):"
             "max-cll=1000,400:bframes=1",
             "");
    const Outcome run = Decode("--extradata 0x120301E,0x120301F " + path);
    EXPECT_EQ(run.status, 0) << run.err;
    // The interval makes ffprobe read a single packet, so the side data printed is that of the
    // first picture.
    const auto probe =
        codecstreams::Capture("ffprobe -v error -read_intervals %+#1 -show_frames -show_entries "
                              "frame_side_data -of flat " +
                              path);
    ASSERT_TRUE(probe.has_value());
    // Both return paths give an unsigned long, as the lambda's deduced return type and the %lx
    // conversions below require.
    auto side = [&](const std::string& key) {
        // ".key=N" or ".key=\"N/D\"": the numerator.
        std::size_t at = probe->find("." + key + "=");
        EXPECT_NE(at, std::string::npos) << key;
        if (at == std::string::npos) {
            return 0ul;
        }
        // Steps over the dot, the key and the equals sign: for .max_content=1000 that is 11 + 2 =
        // 13 characters. For a quoted fraction such as "13250/50000" the opening quote is skipped
        // too, and std::stoul stops at the slash, giving 13250.
        at += key.size() + 2;
        return std::stoul(probe->substr((*probe)[at] == '"' ? at + 1 : at));
    };
    char mastering[200];
    // Ten words of 4 bytes make the size of 40. The record holds the three x coordinates in the
    // order green, blue, red, then the three y coordinates, the white point and the luminance
    // limits.
    std::snprintf(mastering, sizeof mastering,
                  "xd type=0x15 size=40 data=0x%lx,0x%lx,0x%lx,0x%lx,0x%lx,0x%lx,0x%lx,0x%lx,0x%lx,0x%lx",
                  side("green_x"), side("blue_x"), side("red_x"), side("green_y"), side("blue_y"),
                  side("red_y"), side("white_point_x"), side("white_point_y"), side("max_luminance"),
                  side("min_luminance"));
    char light[80];
    std::snprintf(light, sizeof light, "xd type=0x16 size=8 data=0x%lx,0x%lx", side("max_content"),
                  side("max_average"));
    // The records follow the first picture's output only: the SEI came with its access unit.
    const std::vector<std::string> records = Starting(run, "xd type=0x1");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], mastering);
    EXPECT_EQ(records[1], light);
    for (std::size_t i = 0; i + 1 < run.lines.size(); ++i) {
        if (run.lines[i + 1] == mastering) {
            EXPECT_EQ(run.lines[i].rfind("fbd in=0 ", 0), 0u) << run.lines[i];
        }
    }
}

// A prefix SEI NAL unit with one registered (T.35) user-data payload, its emulation-prevention bytes in
// place, before the first slice segment of every access unit.
std::vector<uint8_t> T35SeiUnit(const std::vector<uint8_t>& payload) {
    // An SEI message starts with its type, 4 for registered user data, and its size. The single
    // size byte holds only for payloads under 255 bytes. The 0x80 pushed after the payload is the
    // stop bit with its alignment zeros.
    std::vector<uint8_t> rbsp = {4, static_cast<uint8_t>(payload.size())};
    rbsp.insert(rbsp.end(), payload.begin(), payload.end());
    rbsp.push_back(0x80);
    // A four-byte start code, then the two-byte NAL header: type 39 (prefix SEI) sits above the
    // lowest bit of the first byte, and the second byte says layer 0 and the lowest temporal
    // layer.
    std::vector<uint8_t> unit = {0, 0, 0, 1, 39 << 1, 1};
    int zeros = 0;
    for (const uint8_t byte : rbsp) {
        // After two zero bytes a value of 0 to 3 could look like a start code, so a 3 goes in
        // first: 00 00 01 becomes 00 00 03 01. The count starts again at 0 before the byte itself
        // is counted.
        if (zeros == 2 && byte <= 3) {
            unit.push_back(3);
            zeros = 0;
        }
        unit.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return unit;
}

// Copies the stream while putting one SEI unit in front of each picture. Parameter sets ahead of
// the first slice stay ahead of the SEI, since only slice units are looked for.
std::string WithT35EveryPicture(const std::string& path, const std::string& name) {
    const std::vector<uint8_t> bytes = codecstreams::ReadBytes(path);
    std::vector<uint8_t> out;
    uint8_t picture = 0;
    std::size_t copied = 0;
    for (std::size_t i = 0; i + 5 < bytes.size(); ++i) {
        const bool startCode = bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1;
        // Skips everything but the first slice segment of a picture. The NAL type is in the six
        // bits above the lowest bit of the header byte, and types below 32 are slice data. The top
        // bit behind the two-byte header is first_slice_segment_in_pic_flag, so a picture of
        // several slices gets one SEI.
        if (!startCode || ((bytes[i + 3] >> 1) & 63) >= 32 || (bytes[i + 5] & 0x80) == 0) {
            continue;
        }
        // A zero before the three-byte pattern belongs to a four-byte start code, so the insertion
        // point moves back by one to keep that code whole.
        const std::size_t at = i > 0 && bytes[i - 1] == 0 ? i - 1 : i;
        out.insert(out.end(), bytes.begin() + static_cast<long>(copied),
                   bytes.begin() + static_cast<long>(at));
        // Country code 0xB5, then bytes that need emulation prevention and the picture's number.
        const std::vector<uint8_t> sei =
            T35SeiUnit({0xB5, 0x00, 0x31, 0x00, 0x00, 0x01, 0x00, 0x00, 0x02, picture, 0x47, 0x41, 0x39, 0x34,
                        static_cast<uint8_t>(0xF0 | picture), 0x7E});
        out.insert(out.end(), sei.begin(), sei.end());
        copied = at;
        ++picture;
    }
    // Copies the rest, from the last insertion point to the end, including the last picture
    // itself.
    out.insert(out.end(), bytes.begin() + static_cast<long>(copied), bytes.end());
    return codecstreams::WrittenFile(name, out);
}

// The T.35 payload of each access unit comes back ahead of the other records of its picture's output,
// in display order, byte for byte as the trace reads the SEI (emulation-prevention bytes removed).
TEST(CodecSimDecodeH265, RegisteredUserDataReachesItsPicturesExtradataAsTheTraceReadsIt) {
    // With b-adapt=0 the encoder keeps to a fixed pattern of B pictures, which the check for
    // reordered outputs at the end of the test depends on.
    const std::string x265 = X265("codec_sim_h265_t35_source.265", "176x144", 5, "bframes=2:b-adapt=0", "");
    const std::string path = WithT35EveryPicture(x265, "codec_sim_h265_t35.265");
    const Outcome run = Decode("--extradata 0x1203017,0x1203018 " + path);
    EXPECT_EQ(run.status, 0) << run.err;
    const auto trace = codecstreams::TraceHeaders(path);
    ASSERT_TRUE(trace.has_value());
    std::map<uint32_t, std::string> expected; // by packet
    for (const codecstreams::TraceUnit* unit : trace->titled("Prefix Supplemental Enhancement Information")) {
        std::vector<uint8_t> payload;
        for (const codecstreams::TraceElement& e : unit->elements) {
            if (e.name == "itu_t_t35_country_code" || e.name.rfind("itu_t_t35_payload_byte[", 0) == 0) {
                payload.push_back(static_cast<uint8_t>(e.value));
            }
        }
        // SEI units of other kinds have neither of these elements and leave the payload empty.
        if (payload.empty()) {
            continue;
        }
        char word[16];
        // The record is one word longer than the payload and begins with a zero word: 16 payload
        // bytes give size=20 and data=0x0 followed by four words.
        std::string line = "xd type=0xe size=" + std::to_string(payload.size() + 4) + " data=0x0";
        EXPECT_EQ(payload.size() % 4, 0u) << "whole words, as the xd line shows them";
        for (std::size_t i = 0; i < payload.size(); i += 4) {
            // Bytes are packed with the lowest first: B5 00 31 00 prints as 0x3100b5. The cast
            // before the shift by 24 keeps a top byte of 0x80 or more out of the sign bit of an
            // int.
            std::snprintf(word, sizeof word, ",0x%x",
                          payload[i] | payload[i + 1] << 8 | payload[i + 2] << 16 |
                              static_cast<uint32_t>(payload[i + 3]) << 24);
            line += word;
        }
        expected[unit->packet] = line;
    }
    ASSERT_EQ(expected.size(), 5u);
    std::vector<int> order;
    for (std::size_t i = 0; i + 1 < run.lines.size(); ++i) {
        std::smatch m;
        static const std::regex fbd(R"(fbd in=(\d+) .* len=[1-9].*)");
        if (!std::regex_match(run.lines[i], m, fbd)) {
            continue;
        }
        const int in = std::stoi(m[1]);
        order.push_back(in);
        // The record must be on the very next line, which checks both its content and its place
        // ahead of the others.
        EXPECT_EQ(run.lines[i + 1], expected[static_cast<uint32_t>(in)]) << "output of input " << in;
        EXPECT_EQ(run.lines[i + 2].rfind("xd type=0xf size=4 ", 0), 0u) << "the QP record follows";
    }
    EXPECT_EQ(order.size(), 5u);
    EXPECT_FALSE(std::is_sorted(order.begin(), order.end())) << "B pictures come out after later inputs";
}

// The hardware log of x265 streams: no violation of the engine models, and one picture line per picture in
// decode order with the order count of clause 8.3.1 on the trace, the SPS's size, CTB size and bit depths,
// its slice segments, and references that are pictures decoded before it (none for intra pictures; in a
// chain of P pictures with one reference, exactly the previous one).
TEST(CodecSimDecodeH265, TheHardwareLogShowsEachPictureAsTheTraceHasIt) {
    const struct {
        const char* name;
        const char* size;
        uint32_t frames;
        const char* params;
        // Set for the stream with one reference and no B pictures, where the reference of each
        // picture is known exactly.
        bool chain;
    } cases[] = {
        {"codec_sim_h265_pyramid.265", "176x144", 20, "bframes=7:b-pyramid=1:ref=5:keyint=32:open-gop=0",
         false},
        {"codec_sim_h265_slices.265", "352x288", 6, "slices=4:bframes=1", false},
        {"codec_sim_h265_chain.265", "176x144", 8, "bframes=0:ref=1:ctu=32", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = X265(c.name, c.size, c.frames, c.params, "");
        const Outcome run = Decode("--hw-log " + path);
        EXPECT_EQ(run.status, 0) << run.err;
        // The first violation is read only when the check fails, so indexing the list is fine in
        // the empty case.
        EXPECT_TRUE(Starting(run, "violation").empty()) << Starting(run, "violation")[0];
        const auto trace = codecstreams::TraceHeaders(path);
        ASSERT_TRUE(trace.has_value());
        const codecstreams::TraceUnit& sps = *trace->titled("Sequence Parameter Set").front();
        // The exponent is the logarithm of the smallest coding block plus the difference to the
        // largest: 3 + 2 = 5 gives 32 for the stream made with ctu=32.
        const int64_t ctb = int64_t{1}
                            << (sps.value("log2_min_luma_coding_block_size_minus3").value_or(0) + 3 +
                                sps.value("log2_diff_max_min_luma_coding_block_size").value_or(0));
        const std::string size = std::to_string(sps.value("pic_width_in_luma_samples").value_or(0)) + "x" +
                                 std::to_string(sps.value("pic_height_in_luma_samples").value_or(0));
        // Works out order counts from one picture to the next, so it is made anew for each stream
        // and asked once per picture in decode order.
        codecsim::H265TracePoc tracePoc(sps.value("log2_max_pic_order_cnt_lsb_minus4").value_or(0) + 4);
        // Pictures of the trace in decode order: POC, slice segments, intra.
        struct Picture {
            int32_t poc;
            int slices;
            bool intra;
        };
        std::vector<Picture> pictures;
        for (const codecstreams::TraceUnit* t : trace->titled("Slice Segment Header")) {
            // Slice type 2 is I. A dependent slice segment has no type of its own, and the default
            // of 2 keeps it from changing the picture's intra flag.
            const bool intra = t->value("slice_type").value_or(2) == 2;
            // A further segment belongs to the picture added last. Four slice headers with the
            // flag set only in the first give one picture with slices=4, and one P or B segment
            // makes it not intra.
            if (t->value("first_slice_segment_in_pic_flag").value_or(0) == 0) {
                ++pictures.back().slices;
                pictures.back().intra = pictures.back().intra && intra;
                continue;
            }
            pictures.push_back({tracePoc.next(*t), 1, intra});
        }
        static const std::regex line(
            R"(  h265 pic=(\d+) poc=(-?\d+) size=(\d+x\d+) ctb=(\d+) bd=8/8 tiles=1x1 slices=(\d+) refs=(.*))");
        const std::vector<std::string> lines = Starting(run, "  h265 ");
        ASSERT_EQ(lines.size(), pictures.size());
        std::vector<int32_t> decoded;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            SCOPED_TRACE(lines[i]);
            std::smatch m;
            ASSERT_TRUE(std::regex_match(lines[i], m, line));
            EXPECT_EQ(std::stoul(m[1]), i);
            EXPECT_EQ(std::stoi(m[2]), pictures[i].poc);
            EXPECT_EQ(m[3], size);
            EXPECT_EQ(std::stoi(m[4]), ctb);
            EXPECT_EQ(std::stoi(m[5]), pictures[i].slices);
            std::vector<int32_t> refs;
            std::stringstream items(m[6]);
            // An empty list gives no items, so refs stays empty for intra pictures, as checked
            // below.
            for (std::string item; std::getline(items, item, ',');) {
                refs.push_back(std::stoi(item));
                EXPECT_NE(std::find(decoded.begin(), decoded.end(), refs.back()), decoded.end()) << item;
            }
            EXPECT_EQ(refs.empty(), pictures[i].intra);
            if (c.chain && i > 0) {
                EXPECT_EQ(refs, std::vector<int32_t>{pictures[i - 1].poc});
            }
            // Added only after the references were checked, so a picture that names itself as a
            // reference fails.
            decoded.push_back(pictures[i].poc);
        }
    }
}

} // namespace
