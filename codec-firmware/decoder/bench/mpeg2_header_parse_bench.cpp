// Header parsing per picture of a 1920x1080 interlaced MPEG-2 stream: the forward path's picture start
// (start-code searches and header elements on core 0's header-engine model, one picture per input as a
// host gives them) against libavcodec's public MPEG-2 video parser (av_parser_parse2) on the same bytes,
// in one run. Counters: the time per picture of each and their ratio (firmware / libavcodec).
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "cce_reader_fixture.h"
#include "mp2_decoder.h"
#include "mpeg2_splitter.h"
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

uint32_t LibavcodecParse(AVCodecParserContext* parser, AVCodecContext* context, const std::vector<uint8_t>& bytes) {
    uint32_t pictures = 0;
    const uint8_t* data = bytes.data();
    int left = static_cast<int>(bytes.size());
    for (;;) {
        uint8_t* out = nullptr;
        int outSize = 0;
        const int used =
            av_parser_parse2(parser, context, &out, &outSize, data, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        data += used;
        left -= used;
        pictures += outSize > 0 ? 1 : 0;
        if (left == 0 && outSize == 0) {
            break;
        }
    }
    return pictures;
}

void BM_Mpeg2HeaderParsingPerPicture(benchmark::State& state) {
    const std::vector<uint8_t> stream = Stream();
    const std::vector<std::vector<uint8_t>> pictures = codecsim::Mpeg2Pictures(stream);
    if (pictures.empty()) {
        state.SkipWithError("the ffmpeg stream could not be made");
        return;
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MPEG2VIDEO);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    Clock::duration firmware{};
    Clock::duration libavcodec{};
    uint64_t parsed = 0;
    uint32_t lavcPictures = 0;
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
            AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_MPEG2VIDEO);
            const Clock::time_point start = Clock::now();
            lavcPictures = LibavcodecParse(parser, context, stream);
            libavcodec += Clock::now() - start;
            av_parser_close(parser);
        }
    });
    avcodec_free_context(&context);
    const double perPicture =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(firmware).count()) /
        static_cast<double>(parsed != 0 ? parsed : 1);
    const double lavcPerPicture =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(libavcodec).count()) /
        static_cast<double>(state.iterations() * (lavcPictures != 0 ? lavcPictures : 1));
    state.counters["firmware_ns_per_picture"] = perPicture;
    state.counters["libavcodec_ns_per_picture"] = lavcPerPicture;
    state.counters["ratio"] = perPicture / lavcPerPicture;
    state.counters["pictures"] = static_cast<double>(pictures.size());
}
BENCHMARK(BM_Mpeg2HeaderParsingPerPicture)->Unit(benchmark::kMillisecond);

} // namespace
