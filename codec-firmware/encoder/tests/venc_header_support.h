// Test support for the header writers: a parameter block a test configures field by field, bytes traced
// by ffmpeg's trace_headers (cached in the build folder under a name made from their content, parameter
// sets that ffmpeg reads as extradata included), and a small reader of H.264/H.265 syntax.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quarn_venc_param.h"
#include "quarn_venc_settings.h"
#include "quarn_venc_tuning.h"
#include "stream_cache.h"
#include "trace_reader.h"

namespace venctest {

// A parameter block with its tuning block and host settings, set up like a loaded 1920 x 1080 session.
struct HeaderParams {
    VencSharedParam p{};
    VencTuning t{};
    VencHostSettings h{};

    explicit HeaderParams(uint32_t codec = QUARN_VENC_CODEC_H264, uint32_t width = 1920,
                          uint32_t height = 1080) {
        p.tuning = &t;
        p.hostSettings = &h;
        p.codec = codec;
        Size(width, height);
        p.profile = codec == QUARN_VENC_CODEC_HEVC ? 1 : 66;
        p.level = codec == QUARN_VENC_CODEC_HEVC ? 123 : 40;
        p.tier = 1;
        p.chromaFormatIdc = 1;
        p.log2MaxFrameNumMinus4 = 4;
        p.maxNumRefFrames = 1;
        p.numRefIdxL0Default = 1;
        p.numRefIdxL1Default = 1;
        p.frameRateQ16 = 30u << 16;
        p.initQpI = 30;
        p.qpIByte = 30;
        p.maxSubLayers = 1;
        p.ctbSize = codec == QUARN_VENC_CODEC_HEVC ? 32 : 16;
        p.log2CtbToMinTb = 3;
        p.cbLevels = 1;
        p.log2MinTbSize = 2;
        p.log2MaxTbSize = 5;
        p.trDepthInterPlus1 = 1;
        p.trDepthIntraPlus1 = 1;
        p.log2MaxPocLsbMinus4 = 4;
        p.sampleBits = 8;
        p.log2MinPcmCbSize = 5;
        p.cabacInitPresent = 1;
        p.log2ParMrgLevelMinus2 = 3;
        p.gopCode = 11;
        t.maxNumMergeCand = 2;
        t.pcmBitDepthLuma = 8;
        t.pcmBitDepthChroma = 8;
    }
    void Size(uint32_t width, uint32_t height) {
        p.outputWidth = width;
        p.outputHeight = height;
        p.mbWide = (width + 15) / 16;
        p.mbHigh = (height + 15) / 16;
        const uint32_t ctb = p.codec == QUARN_VENC_CODEC_HEVC ? 32 : 16;
        p.encWidth = (width + ctb - 1) / ctb * ctb;
        p.encHeight = (height + ctb - 1) / ctb * ctb;
    }
};

// Runs trace_headers over the bytes (written once to the stream cache under a name from their content);
// units before the first packet (parameter sets alone) are kept.
inline std::optional<codecstreams::Trace> TraceBytes(const std::vector<uint8_t>& bytes,
                                                     const std::string& suffix) {
    const std::string text(bytes.begin(), bytes.end());
    std::ostringstream name;
    name << "venc-" << std::hex << std::hash<std::string>{}(text) << "-" << bytes.size() << suffix;
    const std::string path = codecstreams::CacheDirectory() + "/" + name.str();
    if (!std::filesystem::exists(path)) {
        std::filesystem::create_directories(codecstreams::CacheDirectory());
        // Suites running at once may write the same entry: each writes its own partial file.
        const std::string partial = codecstreams::PartialName(path);
        std::ofstream(partial, std::ios::binary)
            .write(text.data(), static_cast<std::streamsize>(text.size()));
        std::filesystem::rename(partial, path);
    }
    const std::string tracePath = path + ".all-trace";
    if (!std::filesystem::exists(tracePath)) {
        // A stream of parameter sets alone has no packet to copy: the tool then fails after it has traced
        // them, so its status does not count.
        // The demuxer is named: the probe turns down parameter sets of the rarer profiles.
        const std::string format = suffix == ".265" ? "-f hevc " : suffix == ".264" ? "-f h264 " : "";
        const auto output =
            codecstreams::Capture("{ ffmpeg -hide_banner -nostats -loglevel trace " + format + "-i " + path +
                                      " -c copy -bsf:v trace_headers -f null - 2>&1; true; }",
                                  false);
        if (!output || output->find("[trace_headers @") == std::string::npos) {
            return std::nullopt;
        }
        const std::string partialTrace = codecstreams::PartialName(tracePath);
        std::ofstream(partialTrace) << *output;
        std::filesystem::rename(partialTrace, tracePath);
    }
    std::ifstream file(tracePath);
    std::stringstream all;
    all << file.rdbuf();
    std::string joined = all.str();
    // The parameter sets ffmpeg reads ahead of the packets count as units too.
    for (std::size_t at = joined.find("] Extradata"); at != std::string::npos;
         at = joined.find("] Extradata", at)) {
        joined.replace(at, 11, "] Packet: ");
    }
    return codecstreams::ParseTrace(joined);
}

// The units of a trace whose title contains the text.
inline std::vector<const codecstreams::TraceUnit*> Units(const codecstreams::Trace& trace,
                                                         const std::string& title) {
    std::vector<const codecstreams::TraceUnit*> units;
    for (const codecstreams::TraceUnit& unit : trace.units) {
        if (unit.title.find(title) != std::string::npos) {
            units.push_back(&unit);
        }
    }
    return units;
}

// Element values a test expects in a unit: {name, value}.
struct Expected {
    const char* name;
    int64_t value;
};

inline void ExpectElements(const codecstreams::TraceUnit& unit, const std::vector<Expected>& expected,
                           const std::string& context) {
    for (const Expected& e : expected) {
        const auto value = unit.value(e.name);
        if (!value) {
            ADD_FAILURE() << context << ": " << unit.title << " has no " << e.name;
            continue;
        }
        EXPECT_EQ(*value, e.value) << context << ": " << e.name;
    }
}

inline void ExpectAbsent(const codecstreams::TraceUnit& unit, const std::vector<const char*>& names,
                         const std::string& context) {
    for (const char* name : names) {
        EXPECT_FALSE(unit.value(name).has_value()) << context << ": " << unit.title << " has " << name;
    }
}

// An MSB-first reader of RBSP bits (emulation prevention not removed) for headers written without it.
class BitReader {
public:
    explicit BitReader(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    uint32_t bits(uint32_t n) {
        uint32_t value = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const std::size_t byte = position_ / 8;
            const uint32_t bit = byte < bytes_.size() ? (bytes_[byte] >> (7 - position_ % 8)) & 1u : 0u;
            value = value << 1 | bit;
            ++position_;
        }
        return value;
    }
    uint32_t ue() {
        uint32_t zeros = 0;
        while (bits(1) == 0 && zeros < 32) {
            ++zeros;
        }
        return (1u << zeros) - 1 + bits(zeros);
    }
    int32_t se() {
        const uint32_t code = ue();
        return (code & 1) != 0 ? static_cast<int32_t>((code + 1) / 2) : -static_cast<int32_t>(code / 2);
    }
    std::size_t position() const { return position_; }

private:
    std::vector<uint8_t> bytes_;
    std::size_t position_ = 0;
};

} // namespace venctest
