// The encoder benchmarks' reference cost: libavcodec's h264_metadata or hevc_metadata bitstream filter,
// which with its defaults reads every unit of an access unit (CBS) and writes it back.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
}

namespace encbench {

class MetadataFilter {
public:
    explicit MetadataFilter(AVCodecID codec = AV_CODEC_ID_H264) {
        const char* name = codec == AV_CODEC_ID_HEVC ? "hevc_metadata" : "h264_metadata";
        const AVBitStreamFilter* filter = av_bsf_get_by_name(name);
        if (filter == nullptr || av_bsf_alloc(filter, &filter_) != 0) {
            return;
        }
        filter_->par_in->codec_id = codec;
        filter_->par_in->codec_type = AVMEDIA_TYPE_VIDEO;
        ok_ = av_bsf_init(filter_) == 0;
        packet_ = av_packet_alloc();
    }
    ~MetadataFilter() {
        av_packet_free(&packet_);
        av_bsf_free(&filter_);
    }
    MetadataFilter(const MetadataFilter&) = delete;
    MetadataFilter& operator=(const MetadataFilter&) = delete;

    bool ok() const { return ok_; }
    // Passes one access unit; its output size (-1 when the filter refused it).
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

// Nanoseconds the filter takes per access unit, over `passes` passes of the units in turn (fewer when they
// take more than half a second), after it has read the primers (units whose parameter sets the others
// use); 0 when the filter is missing or refuses a unit.
inline double FilterNanos(AVCodecID codec, const std::vector<std::vector<uint8_t>>& primers,
                          const std::vector<std::vector<uint8_t>>& units, size_t passes) {
    MetadataFilter filter(codec);
    if (!filter.ok() || units.empty()) {
        return 0.0;
    }
    for (const auto& unit : primers) {
        if (filter.Pass(unit) < 0) {
            return 0.0;
        }
    }
    for (const auto& unit : units) {
        if (filter.Pass(unit) < 0) {
            return 0.0;
        }
    }
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto budget = start + std::chrono::milliseconds(500);
    size_t done = 0;
    while (done < passes && (done % 16 != 0 || Clock::now() < budget)) {
        benchmark::DoNotOptimize(filter.Pass(units[done % units.size()]));
        ++done;
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(done);
}

} // namespace encbench
