// Decoding per picture of a 1920x1080 x264 B-pyramid stream along the whole road (the host peer's
// decoding road, the firmware, the engine models), against libavcodec's trace_headers bitstream filter
// (its public av_bsf API, its log discarded) on the same stream, in one run. Counters: the time per
// picture of each and their ratio (codec-sim decode / trace_headers).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavutil/log.h>
}

#include "annexb_splitter.h"
#include "decode_runner.h"
#include "stream_cache.h"
#include "x264_stream.h"

namespace {

using Clock = std::chrono::steady_clock;

void DiscardLog(void*, int, const char*, va_list) {}

// trace_headers over every access unit: the packets it passed on.
uint32_t TraceHeaders(const std::vector<std::vector<uint8_t>>& units) {
    const AVBitStreamFilter* filter = av_bsf_get_by_name("trace_headers");
    AVBSFContext* context = nullptr;
    if (filter == nullptr || av_bsf_alloc(filter, &context) < 0) {
        return 0;
    }
    context->par_in->codec_id = AV_CODEC_ID_H264;
    if (av_bsf_init(context) < 0) {
        av_bsf_free(&context);
        return 0;
    }
    uint32_t packets = 0;
    AVPacket* packet = av_packet_alloc();
    for (const std::vector<uint8_t>& unit : units) {
        if (av_new_packet(packet, static_cast<int>(unit.size())) < 0) {
            break;
        }
        std::copy(unit.begin(), unit.end(), packet->data);
        if (av_bsf_send_packet(context, packet) < 0) {
            av_packet_unref(packet);
            break;
        }
        while (av_bsf_receive_packet(context, packet) == 0) {
            ++packets;
            av_packet_unref(packet);
        }
    }
    av_packet_free(&packet);
    av_bsf_free(&context);
    return packets;
}

void BM_DecodePerPicture(benchmark::State& state) {
    const auto path = codecstreams::X264Stream(
        "bench-decode-1080p", codecstreams::X264Arguments(1920, 1080, 12, "bframes=3:b-pyramid=normal"));
    if (!path) {
        state.SkipWithError("the x264 stream could not be made");
        return;
    }
    const std::vector<uint8_t> stream = codecstreams::ReadBytes(*path);
    const codecsim::ByteChunks units = codecsim::H264AccessUnits(stream);
    av_log_set_callback(DiscardLog);
    av_log_set_level(AV_LOG_TRACE); // trace_headers formats every element; the callback drops them
    std::FILE* sink = std::fopen("/dev/null", "w");
    codecsimtool::DecodeOptions options;
    options.file = *path;
    Clock::duration road{};
    Clock::duration trace{};
    uint64_t pictures = 0;
    uint64_t traced = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        const codecsimtool::DecodeStatus status = codecsimtool::RunDecode(options, stream, sink, sink);
        road += Clock::now() - start;
        if (status != codecsimtool::DecodeStatus::Done) {
            state.SkipWithError("the stream did not decode");
            break;
        }
        pictures += units.size();
        start = Clock::now();
        traced += TraceHeaders(units);
        trace += Clock::now() - start;
    }
    std::fclose(sink);
    const auto ns = [](Clock::duration d) {
        return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    };
    const double perPicture = ns(road) / static_cast<double>(pictures != 0 ? pictures : 1);
    const double tracePerPicture = ns(trace) / static_cast<double>(traced != 0 ? traced : 1);
    state.counters["decode_ns_per_picture"] = perPicture;
    state.counters["trace_headers_ns_per_picture"] = tracePerPicture;
    state.counters["ratio"] = perPicture / tracePerPicture;
    state.counters["pictures"] = static_cast<double>(units.size());
}
BENCHMARK(BM_DecodePerPicture)->Unit(benchmark::kMillisecond);

} // namespace
