// The H.264 parsers on a booted core controller with core 0's header-engine model: a decoder object with
// its default parameter sets, a scaling-list pool over a backed region and an area for weight tables, and
// a stream the test gives; the body runs in a task that holds core 0's header engine.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "cce_reader_fixture.h"
#include "h264_decoder.h"
#include "h264_nal_walk.h"
#include "h264_param_parsers.h"
#include "h264_parse_mode.h"
#include "h264_slice_parser.h"

namespace h264test {

inline constexpr uint32_t kScalingBase = 0x20100000;
inline constexpr uint32_t kWeightBase = 0x20200000;
inline constexpr uint32_t kWeightSize = 0x1000;

// One walk of h264DecProcessNAL: its result, the error left, the slice it stopped at and what remains.
struct Walk {
    uint32_t result;
    uint32_t errorCode;
    uint32_t firstMb;
    uint32_t remaining;
};

// A NAL unit of the test stream: where its header byte is and its bytes up to the next start code.
struct Unit {
    uint32_t offset;
    uint32_t bytes;
};

// The NAL units of a stream whose units all begin with 00 00 01 (emulation prevention keeps it unique).
inline std::vector<Unit> SplitUnits(const std::vector<uint8_t>& stream) {
    std::vector<uint32_t> starts;
    for (size_t i = 0; i + 2 < stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            starts.push_back(static_cast<uint32_t>(i + 3));
        }
    }
    std::vector<Unit> units;
    for (size_t k = 0; k < starts.size(); ++k) {
        uint32_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : static_cast<uint32_t>(stream.size());
        while (end > starts[k] && stream[end - 1] == 0) {
            --end; // the zero byte of a four-byte start code
        }
        units.push_back({starts[k], end - starts[k]});
    }
    return units;
}

// The decoder object lives in static memory: the test reads it after the run.
inline H264Decoder& Decoder() {
    static H264Decoder decoder;
    return decoder;
}
inline H264Dpb& Dpb() {
    static H264Dpb dpb;
    return dpb;
}

class ParserRig : public ccetest::ReaderRig {
public:
    ParserRig() {
        machine.back_region(kScalingBase, 288 * 512, "scaling lists");
        machine.back_region(kWeightBase, kWeightSize, "weights");
    }

    // Prepares the decoder and runs body with it (the stream loaded at ccetest::kStreamBase).
    codecsim::RunResult Run(const std::vector<uint8_t>& bytes, std::function<void(H264Decoder&)> body,
                            uint32_t scalingBuffers = 288) {
        const auto count = static_cast<uint32_t>(bytes.size());
        return ReaderRig::Run(bytes, [body = std::move(body), count, scalingBuffers](CceReader& reader) {
            H264Decoder& d = Decoder();
            static H264FrameStore stores[H264_DPB_STORES];
            d = H264Decoder{};
            d.reader = reader;
            d.sessionId = 0;
            d.dpb = &Dpb();
            Dpb() = H264Dpb{};
            Dpb().stores = stores;
            // A pool of the buffers given; none attached to a pool of 288 leaves it empty.
            (void)VBUF_CreatePool(scalingBuffers != 0 ? scalingBuffers : H264_SCALING_BUFFERS,
                                  H264_SCALING_BUFFER_SIZE, &d.scalingPool, VBUF_POOL_EXTERNAL);
            const uint32_t base = kScalingBase;
            if (scalingBuffers != 0) {
                VBUF_AttachBufs(d.scalingPool, scalingBuffers, H264_SCALING_BUFFER_SIZE, &base, 0);
            }
            d.weightRing = kWeightBase;
            d.weightRingSize = kWeightSize;
            h264DecInstallFirmwareParsedHooks();
            (void)h264DecCreateDefaultParamSets(&d);
            d.bufferStart = ccetest::kStreamBase;
            d.bufferSize = ccetest::kStreamSize;
            d.readPosition = ccetest::kStreamBase;
            d.remaining = count;
            body(d);
        });
    }

    // Every walk until the data end (at most limit walks), with the previous-slice record kept as the
    // picture preparation keeps it.
    static std::vector<Walk> WalkAll(H264Decoder& d, uint32_t limit = 64) {
        std::vector<Walk> walks;
        for (uint32_t i = 0; i < limit; ++i) {
            const uint32_t result = h264DecProcessNAL(&d, d.bufferStart, d.bufferSize);
            walks.push_back({result, d.reader.errorCode, d.slice.first_mb_in_slice, d.remaining});
            if (result == 0 && d.remaining == 0) {
                break;
            }
            h264DecSavePrevSliceInfo(&d, result);
            if (result == 1) {
                d.pictureInProgress = 1;
                d.sliceCount = 0;
            }
            ++d.sliceCount; // as the slice's preparation counts it
        }
        return walks;
    }

    // Loads the reader over one unit, reads its header and gives the unit to its parser; the unit's error.
    static uint32_t ParseUnit(H264Decoder& d, const Unit& unit) {
        CceReader* reader = &d.reader;
        CceReader_Stop(reader);
        CceReader_Load(reader, CCE_MODE_H26X, ccetest::kStreamBase, ccetest::kStreamSize, unit.offset,
                       unit.bytes, 0, 0);
        reader->errorCode = 0;
        const uint32_t header = CceReader_U(reader, 8);
        const uint32_t type = header & 0x1Fu;
        const uint32_t refIdc = (header >> 5) & 3u;
        switch (type) {
        case H264_NAL_SPS:
            (void)ox_h264VspParseSps(&d);
            break;
        case H264_NAL_SUBSET_SPS:
            (void)ox_h264VspParseSubsetSps(&d);
            break;
        case H264_NAL_PPS:
            (void)ox_h264VspParsePps(&d);
            break;
        case H264_NAL_SEI:
            h264VspParseSei(&d, unit.bytes);
            break;
        case H264_NAL_SLICE:
        case H264_NAL_IDR:
        case H264_NAL_SLICE_EXTENSION:
            h264VspParseSliceHdr(&d, type, refIdc);
            break;
        default:
            break;
        }
        const uint32_t error = reader->errorCode;
        CceReader_Stop(reader);
        return error;
    }

    // Every unit of the stream through ParseUnit: their errors.
    static std::vector<uint32_t> ParseUnits(H264Decoder& d, const std::vector<uint8_t>& stream) {
        std::vector<uint32_t> errors;
        for (const Unit& unit : SplitUnits(stream)) {
            errors.push_back(ParseUnit(d, unit));
        }
        return errors;
    }
};

} // namespace h264test
