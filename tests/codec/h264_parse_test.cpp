// H.264 streams made at test time by x264 through ffmpeg, parsed by the firmware through the header-engine
// model, against what ffmpeg's own parsers say: the syntax elements of every parameter set and slice
// header (trace_headers), the order counts, active references and QP of every slice (-debug pict), and
// the order in which pictures leave the DPB (ffprobe).
#include <gtest/gtest.h>

#include "ffmpeg_oracles.h"
#include "h264_parse_fixture.h"
#include "stream_cache.h"

namespace h264e2e {
namespace {

using Parsing = H264ParseTest;

TEST_F(Parsing, SmokeStream) {
    const std::string path = media::FfmpegStream(
        "smoke.h264", media::X264Arguments(176, 144, 8, "bframes=3:b-pyramid=normal:ref=5:slices=3"));
    ASSERT_FALSE(path.empty());
    const ParseRun run = Parse(media::ReadFile(path));
    EXPECT_EQ(Violations(), std::vector<std::string>{});
    const auto order = media::ReadCodedPictureNumbers(path);
    ASSERT_TRUE(order);
    EXPECT_EQ(run.OutputOrder(), *order);
    EXPECT_EQ(run.pictures.size(), 8u);
    EXPECT_EQ(run.errors, std::vector<uint32_t>{});
}

} // namespace
} // namespace h264e2e
