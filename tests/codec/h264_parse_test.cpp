// H.264 streams made at test time by x264 through ffmpeg, parsed by the firmware through the header-engine
// model, against what ffmpeg's own parsers say: the syntax elements of every parameter set and slice
// header (trace_headers), the order counts, active references and QP of every slice (-debug pict), the
// slices of each access unit, and the order in which pictures leave the DPB (ffprobe).
#include <gtest/gtest.h>

#include <ostream>

#include "decoder_reports.h"
#include "h264_tool_comparison.h"
#include "stream_cache.h"
#include "trace_reader.h"
#include "x264_stream.h"

namespace h264e2e {
namespace {

struct StreamCase {
    const char* name;
    uint32_t width;
    uint32_t height;
    uint32_t frames;
    const char* x264;
    const char* extra;
    const char* filter;
};

void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.name;
}

class X264Streams : public H264ParseTest, public testing::WithParamInterface<StreamCase> {};

TEST_P(X264Streams, ParseAsFfmpegSays) {
    const StreamCase& c = GetParam();
    const std::string path =
        codecstreams::X264Stream(
            c.name, codecstreams::X264Arguments(c.width, c.height, c.frames, c.x264, c.extra, c.filter))
            .value_or("");
    ASSERT_FALSE(path.empty());
    const ParseRun run = Parse(codecstreams::ReadBytes(path));
    EXPECT_EQ(Violations(), std::vector<std::string>{});
    EXPECT_EQ(run.errors, std::vector<uint32_t>{});
    const auto trace = codecstreams::TraceHeaders(path);
    const auto pict = codecstreams::ReadDebugPict(path);
    const auto order = codecstreams::ReadCodedPictureNumbers(path);
    ASSERT_TRUE(trace && pict && order);
    Differences differences;
    CompareParameterSets(run, *trace, differences);
    CompareSliceHeaders(run, *trace, differences);
    CompareSlicesWithDecoder(run, *pict, differences);
    EXPECT_EQ(differences, Differences{});
    EXPECT_EQ(run.OutputOrder(), *order);
    // One coded frame per packet, with the packet's slices.
    ASSERT_EQ(run.pictures.size(), trace->packets);
    for (size_t i = 0; i < run.pictures.size(); ++i) {
        EXPECT_EQ(run.pictures[i].slices.size(), trace->titled("Slice Header", i).size()) << "picture " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, X264Streams,
    testing::Values(
        // Cropped (right 1, bottom 5), B pyramid, five references, three slices.
        StreamCase{"pyramid", 350, 198, 12, "bframes=3:b-pyramid=normal:ref=5:slices=3", "", ""},
        // A fade: weighted prediction, list modification, MMCO 1.
        StreamCase{"fade", 176, 144, 16, "bframes=3:b-pyramid=strict:ref=2:weightp=2", "", "fade=in:0:12"},
        // Baseline without B frames: POC type 2.
        StreamCase{"baseline", 176, 144, 8, "bframes=0", "-profile:v baseline", ""},
        // MBAFF, bottom field first, cropped by 7 field units.
        StreamCase{"interlaced", 350, 196, 6, "interlaced=1:bff=1", "", ""},
        // A slice per macroblock: 300 slices a picture.
        StreamCase{"one-mb-slices", 320, 240, 3, "slice-max-mbs=1", "", ""},
        StreamCase{"cqm-jvt", 176, 144, 4, "cqm=jvt", "", ""},
        StreamCase{"hrd", 176, 144, 8, "nal-hrd=vbr:vbv-maxrate=500:vbv-bufsize=500:bitrate=400", "", ""},
        StreamCase{"frame-packing", 176, 144, 12, "frame-packing=3:open-gop=1:keyint=6", "", ""},
        // Rewrites of a stream's headers: a level beyond 5.2 (kept as 4.1), the tick rate, the crop and
        // access unit delimiters.
        StreamCase{"level-60", 176, 144, 6, "bframes=2", "-bsf:v h264_metadata=level=60", ""},
        StreamCase{"tick-rate", 176, 144, 6, "bframes=2", "-bsf:v h264_metadata=tick_rate=60000/1001", ""},
        StreamCase{"crop-bottom", 176, 144, 6, "bframes=2", "-bsf:v h264_metadata=crop_bottom=6", ""},
        StreamCase{"aud", 176, 144, 6, "bframes=2", "-bsf:v h264_metadata=aud=insert", ""}));

} // namespace
} // namespace h264e2e
