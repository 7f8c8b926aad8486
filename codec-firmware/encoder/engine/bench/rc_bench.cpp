// Rate control's per-frame cost: one frame start and one pre-processing feedback per frame for a
// single-layer CBR session, three hierarchical-P layers and VP8, each also as a ratio to the per-frame
// reference cost of the encoder benchmarks, measured in the same run: libavcodec's h264_metadata bitstream
// filter passing one access unit of an H.264 stream of the same size (made by ffmpeg, cached in the
// build folder).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
}

#include "rc_rig.h"
#include "stream_cache.h"

namespace {

using namespace rctest;
using Clock = std::chrono::steady_clock;

// The access units of the reference stream, split by libavcodec's H.264 parser.
const std::vector<std::vector<uint8_t>>& AccessUnits() {
    static const std::vector<std::vector<uint8_t>> units = [] {
        std::vector<std::vector<uint8_t>> out;
        const auto path = codecstreams::CachedStream(
            "rc-bench-qcif.264", "-f lavfi -i testsrc2=size=176x144:rate=30 -frames:v 60 -pix_fmt yuv420p "
                                 "-c:v libx264 -g 30 -bf 0 -f h264");
        if (!path) {
            return out;
        }
        const std::vector<uint8_t> stream = codecstreams::ReadBytes(*path);
        AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
        AVCodecContext* context = avcodec_alloc_context3(nullptr);
        const uint8_t* data = stream.data();
        int left = static_cast<int>(stream.size());
        while (true) {
            uint8_t* unit = nullptr;
            int unitSize = 0;
            const int used = av_parser_parse2(parser, context, &unit, &unitSize, data, left, AV_NOPTS_VALUE,
                                              AV_NOPTS_VALUE, 0);
            data += used;
            left -= used;
            if (unitSize > 0) {
                out.emplace_back(unit, unit + unitSize);
            }
            if (left == 0 && unitSize == 0) {
                break;
            }
        }
        avcodec_free_context(&context);
        av_parser_close(parser);
        return out;
    }();
    return units;
}

// h264_metadata with its defaults reads every unit of the access unit and writes it back.
class MetadataFilter {
public:
    MetadataFilter() {
        (void)av_bsf_alloc(av_bsf_get_by_name("h264_metadata"), &filter_);
        filter_->par_in->codec_id = AV_CODEC_ID_H264;
        filter_->par_in->codec_type = AVMEDIA_TYPE_VIDEO;
        ok_ = av_bsf_init(filter_) == 0;
        packet_ = av_packet_alloc();
    }
    ~MetadataFilter() {
        av_packet_free(&packet_);
        av_bsf_free(&filter_);
    }
    bool ok() const { return ok_; }
    // Passes one access unit; its output size.
    int Pass(const std::vector<uint8_t>& unit) {
        (void)av_new_packet(packet_, static_cast<int>(unit.size()));
        std::memcpy(packet_->data, unit.data(), unit.size());
        int size = -1;
        if (av_bsf_send_packet(filter_, packet_) == 0 && av_bsf_receive_packet(filter_, packet_) == 0) {
            size = packet_->size;
        }
        av_packet_unref(packet_);
        return size;
    }

private:
    AVBSFContext* filter_ = nullptr;
    AVPacket* packet_ = nullptr;
    bool ok_ = false;
};

// Nanoseconds per access unit, measured once per run over a few thousand units.
double ReferenceNanos() {
    static const double nanos = [] {
        MetadataFilter filter;
        const auto& units = AccessUnits();
        if (!filter.ok() || units.empty()) {
            return 0.0;
        }
        constexpr size_t kUnits = 20000;
        const auto start = Clock::now();
        for (size_t i = 0; i < kUnits; ++i) {
            benchmark::DoNotOptimize(filter.Pass(units[i % units.size()]));
        }
        return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kUnits;
    }();
    return nanos;
}

void BM_H264MetadataOneAccessUnit(benchmark::State& state) {
    MetadataFilter filter;
    const auto& units = AccessUnits();
    if (!filter.ok() || units.empty()) {
        state.SkipWithError("no h264_metadata filter or no reference stream");
        return;
    }
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(filter.Pass(units[i++ % units.size()]));
    }
}
BENCHMARK(BM_H264MetadataOneAccessUnit);

enum class Session { SingleLayerCbr, ThreeLayers, Vp8 };

Config ConfigOf(Session s) {
    Config config;
    config.pFrames = 29;
    if (s == Session::ThreeLayers) {
        config.layerStructure = 1;
        config.pFrames = 31;
        config.bitrate = 384000;
    } else if (s == Session::Vp8) {
        config.codec = QUARN_VENC_CODEC_VP8;
        config.bitrate = 200000;
    }
    return config;
}

void BM_RateControlFrame(benchmark::State& state) {
    const Session session = static_cast<Session>(state.range(0));
    const double reference = ReferenceNanos();
    Rig rig(ConfigOf(session));
    if (session == Session::ThreeLayers) {
        rig.run.runHierPLayers = 2;
    }
    double nanos = 0.0;
    pmxtest::FirmwareRun run;
    const auto result = run.Run([&] {
        rig.Create();
        rig.Init();
        // The statistics the plant writes for an I and a P frame, in two buffers.
        Plant plant(rig);
        uint32_t* buffers[2] = {rig.stats, static_cast<uint32_t*>(QuarnMem_Alloc(Rig::kStatsBytes))};
        Coded coded[2];
        for (uint32_t t = 0; t < 2; ++t) {
            std::memset(buffers[t], 0, Rig::kStatsBytes);
            coded[t] = plant.Code(30, t, Scene{}, 127, buffers[t]);
        }
        const uint32_t period = rig.config.pFrames + 1;
        uint32_t n = 0;
        const auto start = Clock::now();
        for (auto _ : state) {
            const uint32_t type = n % period == 0 ? kI : kP;
            const uint32_t layer = session == Session::ThreeLayers ? (n % 4 == 0   ? 0u
                                                                      : n % 2 == 0 ? 1u
                                                                                   : 2u)
                                                                   : 0u;
            const VencRcDecision d = rig.Start(n, type, layer, 0, 0);
            const VencVppFeedback f = VppFeedback(rig, d, n, coded[type], hal_fw_addr(buffers[type]));
            QuarnRCFrameDone(rig.rc, &f);
            ++n;
        }
        nanos = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        QuarnMem_Free(buffers[1]);
        rig.Destroy();
    });
    if (result != codecsim::RunResult::Idle) {
        state.SkipWithError("the firmware stopped");
        return;
    }
    if (reference > 0.0 && state.iterations() > 0) {
        state.counters["x_h264_metadata_unit"] = nanos / static_cast<double>(state.iterations()) / reference;
    }
}
BENCHMARK(BM_RateControlFrame)
    ->ArgName("session")
    ->Arg(static_cast<int>(Session::SingleLayerCbr))
    ->Arg(static_cast<int>(Session::ThreeLayers))
    ->Arg(static_cast<int>(Session::Vp8));

} // namespace
