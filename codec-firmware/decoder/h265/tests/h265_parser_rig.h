// The H.265 parsers on a booted core controller with core 0's header-engine model: a decoder object with
// its default parameter sets, a scaling-list pool over a backed region and a weight-table area, and a
// stream the test gives; the body runs in a task that holds core 0's header engine.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "cce_reader_fixture.h"
#include "h264_parser_rig.h"
#include "h265_decoder.h"
#include "h265_errors.h"
#include "quarn_hwver.h"

namespace h265test {

using h264test::SplitUnits;
using h264test::Unit;

inline constexpr uint32_t kScalingBase = 0x20100000;
inline constexpr uint32_t kWeightBase = 0x20200000;
inline constexpr uint32_t kWeightSize = 0x1000;
inline constexpr uint32_t kFrameSizeLimit = 36864; // 4096x2304 in 16x16 blocks

inline H265Decoder& Decoder() {
    static H265Decoder decoder;
    return decoder;
}

// The NAL unit header of a unit: nal_unit_type and TemporalId.
struct NalHeader {
    uint32_t type;
    uint32_t temporalId;
};

class ParserRig : public ccetest::ReaderRig {
public:
    ParserRig() {
        machine.back_region(kScalingBase, H265_SCALING_BUFFERS * H265_SCALING_BUFFER_SIZE, "scaling lists");
        machine.back_region(kWeightBase, kWeightSize, "weights");
    }

    // Prepares the decoder and runs body with it (the stream loaded at ccetest::kStreamBase).
    codecsim::RunResult Run(const std::vector<uint8_t>& bytes, std::function<void(H265Decoder&)> body,
                            uint32_t scalingBuffers = H265_SCALING_BUFFERS) {
        const auto count = static_cast<uint32_t>(bytes.size());
        return ReaderRig::Run(bytes, [body = std::move(body), count, scalingBuffers](CceReader& reader) {
            QuarnHwSetFrameSizeLimit(kFrameSizeLimit);
            H265Decoder& d = Decoder();
            d = H265Decoder{};
            d.reader = reader;
            (void)VBUF_CreatePool(scalingBuffers != 0 ? scalingBuffers : H265_SCALING_BUFFERS,
                                  H265_SCALING_BUFFER_SIZE, &d.scalingPool, VBUF_POOL_EXTERNAL);
            const uint32_t base = kScalingBase;
            if (scalingBuffers != 0) {
                VBUF_AttachBufs(d.scalingPool, scalingBuffers, H265_SCALING_BUFFER_SIZE, &base, 0);
            }
            d.weightRing = kWeightBase;
            d.weightRingSize = kWeightSize;
            (void)h265DecCreateDefaultParamSets(&d);
            h265DecInitParseState(&d);
            d.bufferStart = ccetest::kStreamBase;
            d.bufferSize = ccetest::kStreamSize;
            d.readPosition = ccetest::kStreamBase;
            d.remaining = count;
            body(d);
        });
    }

    // Loads the reader over one unit, reads its header and gives the unit to its parser; the unit's error.
    static uint32_t ParseUnit(H265Decoder& d, const Unit& unit, NalHeader* header = nullptr) {
        CceReader* reader = &d.reader;
        CceReader_Stop(reader);
        CceReader_Load(reader, CCE_MODE_H26X, ccetest::kStreamBase, ccetest::kStreamSize, unit.offset,
                       unit.bytes, 0, 0);
        reader->errorCode = 0;
        const uint32_t type = CceReader_U(reader, 7) & 0x3Fu;
        (void)CceReader_U(reader, 6);
        const uint32_t temporalId = CceReader_U(reader, 3) - 1;
        if (header != nullptr) {
            *header = {type, temporalId};
        }
        if (type == H265_NAL_SPS) {
            (void)ox_h265VspParseSps(&d);
        } else if (type == H265_NAL_PPS) {
            (void)ox_h265VspParsePps(&d);
        } else if (type == H265_NAL_PREFIX_SEI || type == H265_NAL_SUFFIX_SEI) {
            h265VspParseSei(&d, type, unit.bytes);
        } else if (type <= H265_NAL_CRA && (type <= 9 || type >= H265_NAL_BLA_W_LP)) {
            h265VspParseSliceHdr(&d, type, temporalId);
        }
        const uint32_t error = reader->errorCode;
        CceReader_Stop(reader);
        return error;
    }
};

} // namespace h265test
