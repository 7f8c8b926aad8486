// The header-engine model against the independent tool: H.264 streams made by ffmpeg with libx264 in
// the test set-up, walked through the model's syntax-element reader, agree element by element (value and
// RBSP bit position), unit by unit and structure by structure with ffmpeg's trace_headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "core_register_block.h"
#include "engine_driver.h"
#include "h264_header_walker.h"
#include "machine.h"
#include "stream_cache.h"
#include "trace_reader.h"
#include "walk_compare.h"

namespace {

using namespace codecstreams;

struct StreamCase {
    const char* name;
    const char* x264;        // libx264 parameters
    const char* extra;       // further ffmpeg options
    std::size_t lists = 0;   // at least this many list modifications
    std::size_t weights = 0; // weight tables
    std::size_t scaling = 0; // scaling-list parses
};

void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.name;
}

// Walks a stream through the model and compares it with the tool's trace; returns what was covered.
CompareCounts WalkAndCompare(const std::string& path) {
    const CheckResult result = CheckAgainstTrace(path, WalkH264);
    for (const std::string& problem : result.problems) {
        ADD_FAILURE() << problem;
    }
    return result.counts;
}

std::string Libx264(const std::string& x264, const std::string& extra, const char* size = "176x144") {
    return std::string("-f lavfi -i testsrc=size=") + size + ":rate=25 -frames:v 10 -pix_fmt yuv420p " +
           extra + " -c:v libx264 -x264-params " + x264 + " -f h264";
}

class H264Headers : public ::testing::TestWithParam<StreamCase> {};

TEST_P(H264Headers, AgreeWithTheTraceOfTheIndependentTool) {
    const StreamCase& c = GetParam();
    const auto path = CachedStream(std::string(c.name) + ".264", Libx264(c.x264, c.extra));
    ASSERT_TRUE(path.has_value());
    const CompareCounts counts = WalkAndCompare(*path);
    EXPECT_GT(counts.units, 10u);
    EXPECT_GT(counts.elements, 200u);
    // The structures the engine parses as a whole were met where the stream has them.
    EXPECT_GE(counts.structures[static_cast<int>(WalkItem::Kind::ListModification)], c.lists);
    EXPECT_GE(counts.structures[static_cast<int>(WalkItem::Kind::Weights)], c.weights);
    EXPECT_GE(counts.structures[static_cast<int>(WalkItem::Kind::ScalingLists)], c.scaling);
}

INSTANTIATE_TEST_SUITE_P(
    Libx264, H264Headers,
    ::testing::Values(
        StreamCase{"weighted_pyramid",
                   "weightp=2:b-pyramid=normal:ref=4:slices=3:cqm=jvt:bframes=3:keyint=8:scenecut=0",
                   "-vf fade=in:0:8", 10, 10, 1},
        StreamCase{"mbaff", "interlaced=1:ref=4:slices=2:bframes=2:keyint=6", "", 10},
        StreamCase{"scaling_lists",
                   "cqm4iy=6,12,19,25,12,19,25,32,19,25,32,38,25,32,38,44:cqm4pc=10,14,20,24,14,20,24,27,20,"
                   "24,27,30,"
                   "24,27,30,34:weightp=1",
                   "", 1, 1, 1},
        StreamCase{"baseline", "bframes=0:cabac=0:ref=2:slices=4", "-profile:v baseline", 10}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

TEST(H264Headers, ASequenceWithEmulationPreventionBytesReadsThroughThem) {
    // One tick per second puts 00 00 00 01 on byte boundaries of the SPS: the stream carries 00 00 03.
    const auto path =
        CachedStream("epb.264", Libx264("keyint=4", "-bsf:v h264_metadata=tick_rate=1/1", "16x16"));
    ASSERT_TRUE(path.has_value());
    const std::vector<uint8_t> bytes = ReadBytes(*path);
    const std::vector<uint8_t> sps = {0x00, 0x00, 0x01, 0x67};
    const auto at = std::search(bytes.begin(), bytes.end(), sps.begin(), sps.end());
    ASSERT_NE(at, bytes.end());
    const std::vector<uint8_t> escape = {0x00, 0x00, 0x03};
    EXPECT_NE(std::search(at + 4, at + 40, escape.begin(), escape.end()), at + 40);
    EXPECT_GT(WalkAndCompare(*path).elements, 100u);
}

} // namespace
