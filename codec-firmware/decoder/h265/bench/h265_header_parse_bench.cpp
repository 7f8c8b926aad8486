// Header parsing per picture of a 1920x1080 x265 stream (4 slices, B-pyramid, 120 pictures): the
// firmware's NAL walk with its SPS, PPS, SEI and slice segment header parses on core 0's header-engine
// model (one access unit per input, as a host gives them, the engines completing at once), against
// libavcodec's public H.265 parser (av_parser_parse2) and its trace_headers bitstream filter (logging
// discarded) on the same stream, in one run. Counters: the time per picture of each and the ratios
// (firmware / peer).
#include <chrono>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavutil/log.h>
}

#include "h265_access_units.h"
#include "h265_nal_walk.h"
#include "h265_parser_rig.h"
#include "parser_pictures.h"
#include "stream_cache.h"

namespace {

using Clock = std::chrono::steady_clock;

// An empty vector means the stream could not be made. The benchmark does not test for it directly:
// it sees no access units and skips.
std::vector<uint8_t> Stream() {
    const auto path = codecstreams::CachedStream(
        "bench-1080p.265",
        "-f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 120 -c:v libx265 -x265-params "
        "'log-level=error:preset=ultrafast:slices=4:bframes=7:b-pyramid=1:ref=5:crf=38' -f hevc");
    return path ? codecstreams::ReadBytes(*path) : std::vector<uint8_t>{};
}

// The parser is opened and closed on each call, so every pass starts without state from the one
// before, and this setup counts in the parser's time. The codec context is the caller's and serves
// all passes.
uint32_t ParserPictures(AVCodecContext* context, const std::vector<uint8_t>& bytes) {
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_HEVC);
    const uint32_t pictures = codecstreams::ParserPictures(parser, context, bytes);
    av_parser_close(parser);
    return pictures;
}

// trace_headers over the access units, one packet each.
void TraceHeaders(const std::vector<std::vector<uint8_t>>& units) {
    AVBSFContext* bsf = nullptr;
    (void)av_bsf_alloc(av_bsf_get_by_name("trace_headers"), &bsf);
    // The codec must be set before av_bsf_init, since the filter is checked against it and set up
    // for it there.
    bsf->par_in->codec_id = AV_CODEC_ID_HEVC;
    (void)av_bsf_init(bsf);
    AVPacket* packet = av_packet_alloc();
    for (const std::vector<uint8_t>& unit : units) {
        (void)av_new_packet(packet, static_cast<int>(unit.size()));
        // av_new_packet gives the unit a buffer of its own with the padding libavcodec needs.
        // Sending then hands that buffer to the filter and leaves the packet blank, so one
        // AVPacket serves for sending, receiving and the next unit.
        std::copy(unit.begin(), unit.end(), packet->data);
        (void)av_bsf_send_packet(bsf, packet);
        // The filter has to be drained before it takes the next packet. The loop ends at the first
        // result other than 0, which here means it wants more input.
        while (av_bsf_receive_packet(bsf, packet) == 0) {
            av_packet_unref(packet);
        }
    }
    av_packet_free(&packet);
    av_bsf_free(&bsf);
}

// A count of 0 divides by 1, so the result stays finite. 3,000,000 ns over 240 pictures give
// 12,500.
double NsPer(Clock::duration duration, uint64_t count) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count()) /
           static_cast<double>(count != 0 ? count : 1);
}

void BM_H265HeaderParsingPerPicture(benchmark::State& state) {
    const std::vector<uint8_t> stream = Stream();
    const std::vector<std::vector<uint8_t>> units = codecsim::H265AccessUnits(stream);
    if (units.empty()) {
        state.SkipWithError("the x265 stream could not be made");
        return;
    }
    for (const std::vector<uint8_t>& unit : units) {
        // Each unit is placed whole at the start of the window, so its size is checked before
        // anything is timed.
        if (unit.size() > ccetest::kStreamSize) {
            state.SkipWithError("an access unit does not fit the stream window");
            return;
        }
    }
    // The callback is global to the process and stays set after the benchmark.
    av_log_set_callback([](void*, int, const char*, va_list) {}); // the trace is made, then dropped
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    Clock::duration firmware{};
    Clock::duration parser{};
    Clock::duration trace{};
    uint64_t pictures = 0;
    uint64_t parserPictures = 0;
    h265test::ParserRig rig;
    (void)rig.Run({}, [&](H265Decoder& d) {
        for (auto _ : state) {
            for (const std::vector<uint8_t>& unit : units) {
                // Placing the unit and rewinding the window come before the clock starts, so the
                // firmware's time covers the walk alone.
                rig.machine.preset(ccetest::kStreamBase, unit);
                d.readPosition = d.bufferStart;
                d.remaining = static_cast<uint32_t>(unit.size());
                const Clock::time_point start = Clock::now();
                while (d.remaining != 0) {
                    if (h265DecProcessNAL(&d, d.bufferStart, d.bufferSize) == 1) {
                        h265DecSavePrevSliceInfo(&d, true);
                        // Clearing here and counting below leaves 1 after a result of 1: the
                        // segment just parsed is the first of its picture. Other results add to
                        // the running count.
                        d.sliceCount = 0;
                    }
                    ++d.sliceCount;
                }
                firmware += Clock::now() - start;
                // The unit ends the picture, so the next one must start again from 0.
                d.sliceCount = 0;
                ++pictures;
            }
            Clock::time_point start = Clock::now();
            // The parser gets the whole stream, not the units, and its time is divided by the
            // pictures it counted itself.
            parserPictures += ParserPictures(context, stream);
            parser += Clock::now() - start;
            start = Clock::now();
            TraceHeaders(units);
            trace += Clock::now() - start;
        }
    });
    avcodec_free_context(&context);
    const double perPicture = NsPer(firmware, pictures);
    const double parserPerPicture = NsPer(parser, parserPictures);
    // The filter reports no picture count, so the units stand in: 2 iterations of 120 units make
    // 240.
    const double tracePerPicture = NsPer(trace, state.iterations() * units.size());
    state.counters["firmware_ns_per_picture"] = perPicture;
    state.counters["parser_ns_per_picture"] = parserPerPicture;
    state.counters["trace_headers_ns_per_picture"] = tracePerPicture;
    // A ratio below 1 means the firmware's walk took less time than the peer.
    state.counters["ratio_to_parser"] = perPicture / parserPerPicture;
    state.counters["ratio_to_trace_headers"] = perPicture / tracePerPicture;
    state.counters["pictures"] = static_cast<double>(units.size());
}
// The benchmark's own time covers all three sides and the loading of units, so only the counters
// compare them.
BENCHMARK(BM_H265HeaderParsingPerPicture)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace
