// The header-engine model against the independent tool: H.265 streams made by x265 (through ffmpeg's
// libx265 and with the x265 program itself) in the test set-up agree, unit by unit and element by
// element (value and RBSP bit position), with ffmpeg's trace_headers.
#include <gtest/gtest.h>

#include <string>

#include "h265_header_walker.h"
#include "stream_cache.h"
#include "walk_compare.h"

namespace {

using namespace codecstreams;

void ExpectAgreement(const std::string& path) {
    const CheckResult result = CheckAgainstTrace(path, WalkH265);
    for (const std::string& problem : result.problems) {
        ADD_FAILURE() << problem;
    }
    EXPECT_GT(result.counts.units, 10u);
    EXPECT_GT(result.counts.elements, 300u);
}

struct StreamCase {
    const char* name;
    const char* x265;
};

void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.name;
}

class H265Headers : public ::testing::TestWithParam<StreamCase> {};

TEST_P(H265Headers, AgreeWithTheTraceOfTheIndependentTool) {
    const StreamCase& c = GetParam();
    const auto path =
        CachedStream(std::string(c.name) + ".265",
                     std::string("-f lavfi -i testsrc=size=176x144:rate=25 -frames:v 10 -pix_fmt yuv420p "
                                 "-vf fade=in:0:10 -c:v libx265 -x265-params log-level=error:") +
                         c.x265 + " -f hevc");
    ASSERT_TRUE(path.has_value());
    ExpectAgreement(*path);
}

INSTANTIATE_TEST_SUITE_P(
    X265, H265Headers,
    ::testing::Values(StreamCase{"weighted_slices", "bframes=3:ref=3:weightp=1:weightb=1:keyint=5:slices=2"},
                      StreamCase{"open_gop_pyramid", "bframes=2:ref=4:b-pyramid=1:keyint=8:no-wpp=1:"
                                                     "lookahead-slices=0:open-gop=1:sao=0"}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

TEST(H265Headers, AStreamOfTheX265ProgramAgrees) {
    // The raw input made by ffmpeg, the stream by the x265 program.
    const auto yuv = CachedStream("x265_input.yuv", "-f lavfi -i testsrc=size=176x144:rate=25 -frames:v 8 "
                                                    "-pix_fmt yuv420p -f rawvideo");
    ASSERT_TRUE(yuv.has_value());
    const auto path = CachedFile("x265_program.265", "x265 --log-level error --input " + *yuv +
                                                         " --input-res 176x144 --fps 25 --bframes 2 --ref 3 "
                                                         "--keyint 4 --output");
    ASSERT_TRUE(path.has_value());
    ExpectAgreement(*path);
}

} // namespace
