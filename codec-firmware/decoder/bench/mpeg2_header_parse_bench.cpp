// Header parsing per picture of a 1920x1080 interlaced MPEG-2 stream: the forward path's picture start
// (start-code searches and header elements on core 0's header-engine model, one picture per input as a
// host gives them) against libavcodec's public MPEG-2 video parser (av_parser_parse2) on the same bytes,
// in one run. Counters: the time per picture of each and their ratio (firmware / libavcodec).
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "cce_reader_fixture.h"
#include "mp2_decoder.h"
#include "mpeg2_splitter.h"
#include "parser_pictures.h"
#include "stream_cache.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kPictureBase = 0x30000000;
constexpr uint32_t kPictureArea = 0x200000;

std::vector<uint8_t> Stream() {
    const auto path = codecstreams::CachedStream(
        "bench-1080i.m2v", "-f lavfi -i testsrc=size=1920x1080:rate=25 -frames:v 12 -pix_fmt yuv420p "
                           "-c:v mpeg2video -bf 2 -g 6 -flags +ildct+ilme -top 1 -f mpeg2video");
    return path ? codecstreams::ReadBytes(*path) : std::vector<uint8_t>{};
}

void BM_Mpeg2HeaderParsingPerPicture(benchmark::State& state) {
    const std::vector<uint8_t> stream = Stream();
    const std::vector<std::vector<uint8_t>> pictures = codecsim::Mpeg2Pictures(stream);
    if (pictures.empty()) {
        state.SkipWithError("the ffmpeg stream could not be made");
        return;
    }
    codecstreams::HeaderParseComparison reference(AV_CODEC_ID_MPEG2VIDEO);
    Clock::duration firmware{};
    uint64_t parsed = 0;
    ccetest::ReaderRig rig;
    rig.machine.back_region(kPictureBase, kPictureArea, "pictures");
    (void)rig.Run({}, [&](CceReader& reader) {
        static Mpeg2Decoder decoder;
        static QuarnVideoDecoder base;
        static Mpeg2Picture picture;
        decoder = Mpeg2Decoder{};
        base = QuarnVideoDecoder{};
        vDec_SetColorFormatConstraints(&base.constraints[0], HFI_COLOR_FORMAT_NV12_KPRS);
        decoder.base = &base;
        decoder.reader = reader;
        mpeg2Dec_SetSequenceDefaults(&decoder.seq);
        for (auto _ : state) {
            for (const std::vector<uint8_t>& bytes : pictures) {
                rig.machine.preset(kPictureBase, bytes);
                picture = Mpeg2Picture{};
                picture.streamStart = kPictureBase;
                picture.commandBuffer = kPictureBase;
                picture.streamLength = static_cast<uint32_t>(bytes.size());
                picture.allocLength = (picture.streamLength + 255) & ~255u;
                decoder.input.filledLength = picture.streamLength;
                const Clock::time_point start = Clock::now();
                QuarnZrmMp2DecoderPictureStart(&decoder, &picture);
                firmware += Clock::now() - start;
                benchmark::DoNotOptimize(picture.sliceCount);
                ++parsed;
            }
            reference.Pass(stream);
        }
    });
    reference.Report(state, firmware, parsed, pictures.size());
}
BENCHMARK(BM_Mpeg2HeaderParsingPerPicture)->Unit(benchmark::kMillisecond);

} // namespace
