// The header-engine model in raw mode against the independent tool: MPEG-2 streams made by ffmpeg's
// mpeg2video encoder in the test set-up agree, start code by start code and element by element (value
// and bit position), with ffmpeg's trace_headers.
#include <gtest/gtest.h>

#include <string>

#include "mpeg2_header_walker.h"
#include "stream_cache.h"
#include "walk_compare.h"

namespace {

using namespace codecstreams;

struct StreamCase {
    const char* name;
    const char* options;
};

void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.name;
}

class Mpeg2Headers : public ::testing::TestWithParam<StreamCase> {};

TEST_P(Mpeg2Headers, AgreeWithTheTraceOfTheIndependentTool) {
    const StreamCase& c = GetParam();
    const auto path =
        CachedStream(std::string(c.name) + ".m2v",
                     std::string("-f lavfi -i testsrc=size=176x144:rate=25 -frames:v 8 -pix_fmt yuv420p "
                                 "-c:v mpeg2video ") +
                         c.options + " -f mpeg2video");
    ASSERT_TRUE(path.has_value());
    const CheckResult result = CheckAgainstTrace(*path, WalkMpeg2);
    for (const std::string& problem : result.problems) {
        ADD_FAILURE() << problem;
    }
    EXPECT_GT(result.counts.units, 40u);
    EXPECT_GT(result.counts.elements, 200u);
}

INSTANTIATE_TEST_SUITE_P(
    Mpeg2video, Mpeg2Headers,
    ::testing::Values(
        StreamCase{"interlaced_gops", "-bf 2 -g 4 -flags +ildct+ilme"},
        StreamCase{"progressive_matrices",
                   "-bf 1 -g 6 -intra_matrix "
                   "8,16,19,22,26,27,29,34,16,16,22,24,27,29,34,37,19,22,26,27,29,34,34,38,22,22,26,27,"
                   "29,34,37,40,22,26,27,29,32,35,40,48,26,27,29,32,35,40,48,58,26,27,29,34,38,46,56,69,"
                   "27,29,35,38,46,56,69,83"}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

} // namespace
