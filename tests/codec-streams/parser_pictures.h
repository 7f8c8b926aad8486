// The pictures libavcodec's public parser (av_parser_parse2) splits off a whole stream: the reference the
// header-parse benchmarks time the firmware's walk against, and the comparison that times it and reports
// both sides.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace codecstreams {

inline uint32_t ParserPictures(AVCodecParserContext* parser, AVCodecContext* context,
                               const std::vector<uint8_t>& bytes) {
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
            break; // flushed
        }
    }
    return pictures;
}

// The reference side of a header-parse benchmark: Pass() times one parse of the whole stream; Report()
// sets the counters: the time per picture of the firmware and of libavcodec, and their ratio.
class HeaderParseComparison {
public:
    using Clock = std::chrono::steady_clock;

    explicit HeaderParseComparison(AVCodecID codec)
        : codec_(codec), context_(avcodec_alloc_context3(avcodec_find_decoder(codec))) {}
    ~HeaderParseComparison() { avcodec_free_context(&context_); }
    HeaderParseComparison(const HeaderParseComparison&) = delete;
    HeaderParseComparison& operator=(const HeaderParseComparison&) = delete;

    void Pass(const std::vector<uint8_t>& stream) {
        AVCodecParserContext* parser = av_parser_init(codec_);
        const Clock::time_point start = Clock::now();
        pictures_ = ParserPictures(parser, context_, stream);
        elapsed_ += Clock::now() - start;
        av_parser_close(parser);
    }

    // firmware: the firmware's time over firmwarePictures parsed pictures; pictures: the stream's.
    void Report(benchmark::State& state, Clock::duration firmware, uint64_t firmwarePictures,
                size_t pictures) const {
        const double perPicture =
            Nanoseconds(firmware) / static_cast<double>(firmwarePictures != 0 ? firmwarePictures : 1);
        const double lavcPerPicture =
            Nanoseconds(elapsed_) /
            static_cast<double>(state.iterations() * (pictures_ != 0 ? pictures_ : 1));
        state.counters["firmware_ns_per_picture"] = perPicture;
        state.counters["libavcodec_ns_per_picture"] = lavcPerPicture;
        state.counters["ratio"] = perPicture / lavcPerPicture;
        state.counters["pictures"] = static_cast<double>(pictures);
    }

private:
    static double Nanoseconds(Clock::duration d) {
        return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    }

    AVCodecID codec_;
    AVCodecContext* context_;
    Clock::duration elapsed_{};
    uint32_t pictures_ = 0;
};

} // namespace codecstreams
