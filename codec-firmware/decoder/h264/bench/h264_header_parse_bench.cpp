// Header parsing per picture of a 1920x1080 x264 stream: the firmware's NAL walk with its SPS, PPS and
// slice-header parses on core 0's header-engine model (one access unit per input, as a host gives them),
// against libavcodec's public H.264 parser (av_parser_parse2) on the same stream, in one run. Counters:
// the time per picture of each and their ratio (firmware / libavcodec).
#include <chrono>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "h264_access_units.h"
#include "h264_parser_rig.h"
#include "parser_pictures.h"
#include "stream_cache.h"
#include "x264_stream.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<uint8_t> Stream() {
    const auto path = codecstreams::X264Stream(
        "bench-1080p", codecstreams::X264Arguments(1920, 1080, 10, "bframes=3:ref=3:keyint=5:slices=4"));
    return path ? codecstreams::ReadBytes(*path) : std::vector<uint8_t>{};
}

void BM_HeaderParsingPerPicture(benchmark::State& state) {
    const std::vector<uint8_t> stream = Stream();
    const std::vector<std::vector<uint8_t>> units = codecstreams::AccessUnits(stream);
    if (units.empty()) {
        state.SkipWithError("the x264 stream could not be made");
        return;
    }
    for (const std::vector<uint8_t>& unit : units) {
        if (unit.size() > ccetest::kStreamSize) {
            state.SkipWithError("an access unit does not fit the stream window");
            return;
        }
    }
    codecstreams::HeaderParseComparison reference(AV_CODEC_ID_H264);
    Clock::duration firmware{};
    uint64_t pictures = 0;
    h264test::ParserRig rig;
    (void)rig.Run({}, [&](H264Decoder& d) {
        for (auto _ : state) {
            for (const std::vector<uint8_t>& unit : units) {
                rig.machine.preset(ccetest::kStreamBase, unit);
                d.readPosition = d.bufferStart;
                d.remaining = static_cast<uint32_t>(unit.size());
                d.sliceCount = 0;
                const Clock::time_point start = Clock::now();
                benchmark::DoNotOptimize(h264test::ParserRig::WalkAll(d));
                firmware += Clock::now() - start;
                ++pictures;
            }
            reference.Pass(stream);
        }
    });
    reference.Report(state, firmware, pictures, units.size());
}
BENCHMARK(BM_HeaderParsingPerPicture)->Unit(benchmark::kMillisecond);

} // namespace
