// codec-sim decode --codec h265 run as a person runs it, on x265 streams made at set-up: every picture
// comes back in the order ffprobe shows them, with its crop, type and key-frame flag, after the one
// sequence change of the stream.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "program_run.h"
#include "stream_cache.h"

namespace {

Outcome Decode(const std::string& arguments) {
    const std::string errPath = ::testing::TempDir() + "codec_sim_decode_h265_" + std::to_string(getpid()) +
                                "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                                ".stderr";
    Outcome run = RunProgram(std::string(CODEC_SIM_BINARY) + " decode --codec h265 " + arguments, errPath);
    std::remove(errPath.c_str());
    return run;
}

struct Fbd {
    int in;
    uint32_t crop[4];
    char type;
    uint32_t flags;
};

std::vector<Fbd> Outputs(const Outcome& run) {
    static const std::regex line(
        R"(fbd in=(\d+) ts=\d+ crop=(\d+),(\d+),(\d+),(\d+) len=(\d+) type=(.) flags=0x([0-9a-f]+) stream=0.*)");
    std::vector<Fbd> outputs;
    for (const std::string& text : run.lines) {
        std::smatch m;
        if (std::regex_match(text, m, line) && std::stoul(m[6]) != 0) {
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
    int packet;
    char type;
    int key;
    uint32_t width;
    uint32_t height;
};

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

std::vector<ProbeFrame> Probe(const std::string& path) {
    const auto packets = codecstreams::Capture(
        "ffprobe -v error -show_packets -show_entries packet=pos -of csv=p=0:nk=0 " + path);
    const auto frames =
        codecstreams::Capture("ffprobe -v error -show_frames -show_entries "
                              "frame=pkt_pos,pict_type,key_frame,width,height -of csv=p=0:nk=0 " +
                              path);
    EXPECT_TRUE(packets.has_value() && frames.has_value());
    std::map<std::string, int> index;
    std::istringstream p(packets.value_or(""));
    for (std::string line; std::getline(p, line);) {
        const auto fields = Fields(line);
        if (fields.count("pos") != 0) {
            const int n = static_cast<int>(index.size());
            index[fields.at("pos")] = n;
        }
    }
    std::vector<ProbeFrame> result;
    std::istringstream f(frames.value_or(""));
    for (std::string line; std::getline(f, line);) {
        auto fields = Fields(line);
        if (fields.count("pkt_pos") == 0 || index.count(fields["pkt_pos"]) == 0) {
            continue;
        }
        result.push_back({index[fields["pkt_pos"]], fields["pict_type"][0], std::stoi(fields["key_frame"]),
                          static_cast<uint32_t>(std::stoul(fields["width"])),
                          static_cast<uint32_t>(std::stoul(fields["height"]))});
    }
    return result;
}

std::string X265(const std::string& name, const std::string& size, uint32_t frames, const std::string& params,
                 const std::string& extra) {
    const std::optional<std::string> path = codecstreams::CachedStream(
        name, "-f lavfi -i testsrc2=size=" + size + ":rate=25 -frames:v " + std::to_string(frames) + " " +
                  extra + " -c:v libx265 -x265-params 'log-level=error:" + params + "' -f hevc");
    EXPECT_TRUE(path.has_value()) << name;
    return path.value_or("");
}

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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = X265(c.name, c.size, c.frames, c.params, c.extra);
        const Outcome run = Decode(path);
        EXPECT_EQ(run.status, 0) << run.err;
        std::vector<std::string> seqs;
        for (const std::string& line : run.lines) {
            if (line.rfind("seq ", 0) == 0) {
                seqs.push_back(line);
            }
        }
        ASSERT_EQ(seqs.size(), 1u);
        EXPECT_EQ(seqs[0].rfind(c.seq, 0), 0u) << seqs[0];
        const std::vector<Fbd> outputs = Outputs(run);
        const std::vector<ProbeFrame> frames = Probe(path);
        ASSERT_EQ(outputs.size(), frames.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(outputs[i].in, frames[i].packet) << "output " << i;
            EXPECT_EQ(outputs[i].type, frames[i].type) << "output " << i;
            EXPECT_EQ(outputs[i].crop[2], frames[i].width) << "output " << i;
            EXPECT_EQ(outputs[i].crop[3], frames[i].height) << "output " << i;
            EXPECT_EQ((outputs[i].flags & 0x20) != 0, frames[i].key != 0) << "output " << i;
            EXPECT_EQ(outputs[i].flags & 0x8, 0u) << "output " << i << " not corrupt";
        }
        EXPECT_EQ(run.lines.back(), "summary inputs=" + std::to_string(c.frames + 1) +
                                        " returned=" + std::to_string(c.frames + 1) +
                                        " outputs=" + std::to_string(c.frames) + " corrupt=0 sequences=1");
    }
}

} // namespace
