// What the stream engine receives for every picture of x264 streams, against trace_headers and ffmpeg's
// -debug pict report on the same bytes: the slices per picture, each slice command's first macroblock,
// slice type, SliceQPY, cabac_init_idc, deblocking values and active reference counts, the PPS word's
// flags, and the slot map's order counts: each slot holds another picture the decoder reported before.
#include <algorithm>

#include "annexb_splitter.h"
#include "decoder_reports.h"
#include "h264_session_fixture.h"
#include "host_decode_driver.h"
#include "stream_cache.h"
#include "trace_reader.h"
#include "x264_stream.h"

namespace h264e2e {
namespace {

// The name identifies the stream and, without its first eight characters, the test; params go to
// x264.
struct StreamCase {
    const char* name;
    const char* params;
};

class EngineRecords : public H264SessionTest, public ::testing::WithParamInterface<StreamCase> {};

// An element missing from the headers counts as 0 unless the caller says otherwise, so
// cabac_init_idc in a CAVLC stream is compared with 0.
int64_t Value(const codecstreams::TraceUnit& unit, const char* name, int64_t absent = 0) {
    return unit.value(name).value_or(absent);
}

// Takes count bits starting at bit low: Bits(0x2C00, 10, 10) is 11. The count must stay below 32,
// since a shift by the full width is undefined; the widest field here is 10 bits.
uint32_t Bits(uint32_t word, uint32_t low, uint32_t count) {
    return (word >> low) & ((1u << count) - 1u);
}

// Decodes the stream once, then walks the recorded stream-engine runs in step with the header
// trace, indexed by picture, and the ffmpeg report, indexed by a slice counter that runs through
// the whole stream.
TEST_P(EngineRecords, SliceCommandsAndThePpsWordAgreeWithTheTools) {
    const StreamCase& c = GetParam();
    Open();
    host->set_property(0x1003, {2, 0x8002});
    const std::optional<std::string> path =
        codecstreams::X264Stream(c.name, codecstreams::X264Arguments(320, 240, 6, c.params, ""));
    ASSERT_TRUE(path.has_value());
    const std::optional<codecstreams::Trace> trace = codecstreams::TraceHeaders(*path);
    const std::optional<std::vector<codecstreams::PictSlice>> pict = codecstreams::ReadDebugPict(*path);
    ASSERT_TRUE(trace.has_value() && pict.has_value());
    codecsim::HostDecodeSettings settings;
    for (std::vector<uint8_t>& unit : codecsim::H264AccessUnits(codecstreams::ReadBytes(*path))) {
        settings.inputs.push_back({std::move(unit), 0});
    }
    codecsim::HostDecodeDriver driver(*host, std::move(settings));
    ASSERT_EQ(driver.run(), codecsim::HostDecodeDriver::Outcome::Done) << driver.reason() << " " << Halt();

    // The first SPS and PPS serve for every picture, so a test stream must not change its
    // parameter sets midway.
    const codecstreams::TraceUnit& sps = *trace->titled("Sequence Parameter Set").at(0);
    const codecstreams::TraceUnit& pps = *trace->titled("Picture Parameter Set").at(0);
    const uint32_t width = static_cast<uint32_t>(Value(sps, "pic_width_in_mbs_minus1") + 1);
    const uint32_t kTypeCode[5] = {1, 2, 0, 1, 0}; // P, B, I, SP, SI
    uint32_t picture = 0;
    std::size_t pictSlice = 0;
    // Order counts as the firmware counts them: the decoder's report counts from the IDR picture's.
    const int32_t idrPoc = std::min(pict->at(0).pocTop, pict->at(0).pocBottom);
    // Grows in decoding order and holds the order counts a later picture may refer to.
    std::vector<uint32_t> decodedPocs;
    for (const codecsim::EngineRun& run : engine_runs()) {
        // Other engines' runs are skipped without advancing the picture counter, which pairs one
        // stream-engine run with each picture.
        if (run.unit != "SDE") {
            continue;
        }
        SCOPED_TRACE("picture " + std::to_string(picture));
        const std::vector<const codecstreams::TraceUnit*> slices = trace->titled("Slice Header", picture);
        ASSERT_EQ(run.sliceCommands.size(), slices.size());
        const uint32_t ppsWord = run.reg(0xE20);
        EXPECT_EQ(Bits(ppsWord, 0, 1), Value(sps, "direct_8x8_inference_flag"));
        EXPECT_EQ(Bits(ppsWord, 2, 1), Value(pps, "constrained_intra_pred_flag"));
        // A signed value in five bits of two's complement: 2 is stored as 0x02, and -2 would be
        // 0x1E.
        EXPECT_EQ(Bits(ppsWord, 8, 5), static_cast<uint32_t>(Value(pps, "chroma_qp_index_offset")) & 0x1Fu);
        EXPECT_EQ(Bits(ppsWord, 13, 1), Value(pps, "weighted_pred_flag"));
        EXPECT_EQ(Bits(ppsWord, 14, 2), Value(pps, "weighted_bipred_idc"));
        EXPECT_EQ(Bits(ppsWord, 22, 1), Value(pps, "entropy_coding_mode_flag"));
        EXPECT_EQ(Bits(ppsWord, 30, 1), Value(pps, "transform_8x8_mode_flag"));
        EXPECT_EQ(Bits(ppsWord, 31, 1), Value(sps, "frame_mbs_only_flag"));
        ASSERT_LT(pictSlice, pict->size());
        const codecstreams::PictSlice& first = (*pict)[pictSlice];
        const uint32_t slotCount = run.reg(0xE80) & 0xFFFFu;
        if (first.type != 'I') {
            EXPECT_GE(slotCount, 1u);
        }
        std::vector<uint32_t> slotPocs;
        for (uint32_t slot = 0; slot < slotCount; ++slot) {
            // Slots lie 8 bytes apart, so slot 2 is read at 0xEA0.
            const uint32_t poc = run.reg(0xE90 + 8 * slot);
            EXPECT_NE(std::find(decodedPocs.begin(), decodedPocs.end(), poc), decodedPocs.end())
                << "slot " << slot;
            EXPECT_EQ(std::find(slotPocs.begin(), slotPocs.end(), poc), slotPocs.end()) << "slot " << slot;
            slotPocs.push_back(poc);
        }
        // Added only after the slots were checked, so a picture that lists itself as a reference
        // is caught. The first picture's count is 0 by this reckoning.
        decodedPocs.push_back(static_cast<uint32_t>(std::min(first.pocTop, first.pocBottom) - idrPoc));
        for (std::size_t i = 0; i < slices.size(); ++i, ++pictSlice) {
            SCOPED_TRACE("slice " + std::to_string(i));
            const codecstreams::TraceUnit& slice = *slices[i];
            const std::array<uint32_t, 32>& w = run.sliceCommands[i];
            const uint32_t firstMb = static_cast<uint32_t>(Value(slice, "first_mb_in_slice"));
            // Column and row of the first macroblock: at 320 pixels a row has 20 macroblocks, so
            // macroblock 105 is column 5, row 5.
            EXPECT_EQ(Bits(w[0], 1, 9), firstMb % width);
            EXPECT_EQ(Bits(w[0], 10, 10), firstMb / width);
            const uint32_t type = static_cast<uint32_t>(Value(slice, "slice_type")) % 5;
            EXPECT_EQ(Bits(w[3], 0, 2), kTypeCode[type]);
            EXPECT_EQ(Bits(w[3], 2, 2), Value(slice, "cabac_init_idc"));
            // Signed in four bits: an offset of -2 is expected as 0xE.
            EXPECT_EQ(Bits(w[3], 4, 4),
                      static_cast<uint32_t>(Value(slice, "slice_alpha_c0_offset_div2")) & 0xFu);
            EXPECT_EQ(Bits(w[3], 8, 4), static_cast<uint32_t>(Value(slice, "slice_beta_offset_div2")) & 0xFu);
            EXPECT_EQ(Bits(w[3], 13, 2), Value(slice, "disable_deblocking_filter_idc"));
            // SliceQPY as H.264 derives it: the picture's initial value plus the slice's delta.
            const int64_t qp = 26 + Value(pps, "pic_init_qp_minus26") + Value(slice, "slice_qp_delta");
            EXPECT_EQ(Bits(w[4], 22, 7), qp);
            // Checked again for each slice, because the report could run out before the trace
            // does.
            ASSERT_LT(pictSlice, pict->size());
            const codecstreams::PictSlice& reported = (*pict)[pictSlice];
            EXPECT_EQ(reported.firstMb, firstMb);
            EXPECT_EQ(Bits(w[4], 22, 7), static_cast<uint32_t>(reported.qp));
            if (type == 0 || type == 1) { // P and B: the active counts the decoder used
                // The field holds the count minus one, while the report gives the count itself.
                EXPECT_EQ(Bits(w[4], 11, 5) + 1, reported.ref0);
                // The slice header's count applies only when its override flag is set; otherwise
                // the PPS default does.
                const int64_t l0 = Value(slice, "num_ref_idx_active_override_flag") != 0
                                       ? Value(slice, "num_ref_idx_l0_active_minus1")
                                       : Value(pps, "num_ref_idx_l0_default_active_minus1");
                EXPECT_EQ(Bits(w[4], 11, 5), l0);
            }
            if (type == 1) {
                EXPECT_EQ(Bits(w[4], 16, 5) + 1, reported.ref1);
                EXPECT_EQ(Bits(w[3], 12, 1), Value(slice, "direct_spatial_mv_pred_flag"));
            }
        }
        ++picture;
    }
    // The stream has six frames. Without this check a decode with no stream-engine runs would pass
    // the loop untested.
    EXPECT_EQ(picture, 6u);
    // Every slice in the report was matched with a slice command.
    EXPECT_EQ(pictSlice, pict->size());
    // The stream engine found its slice commands, and every slice's data inside the bitstream window.
    for (const codecsim::HardwareViolation& violation : hardware_violations()) {
        EXPECT_EQ(violation.text.find("window 0x1061"), std::string::npos) << violation.line();
        EXPECT_EQ(violation.text.find("window 0x1051"), std::string::npos) << violation.line();
    }
}

INSTANTIATE_TEST_SUITE_P(
    X264, EngineRecords,
    ::testing::Values(
        StreamCase{"records-cabac-3slices", "slices=3:bframes=2:b-pyramid=none:ref=3:deblock=-2,1"},
        StreamCase{"records-cavlc-2slices", "cabac=0:slices=2:bframes=1:ref=2:direct=temporal"},
        StreamCase{"records-8x8-qp-offset", "bframes=2:b-pyramid=normal:chroma-qp-offset=2:8x8dct=1"},
        StreamCase{"records-no-deblock", "no-deblock=1:bframes=0:weightp=0"},
        // cabac_init_idc 2 needs both bits of its field in the slice command.
        StreamCase{"records-cabac-idc2", "cabac-idc=2:bframes=1:slices=2"}),
    [](const ::testing::TestParamInfo<StreamCase>& info) {
        // Skips "records-" and replaces the hyphens, which googletest does not allow in test
        // names: records-cabac-3slices becomes cabac_3slices. Each name must therefore have at
        // least eight characters.
        std::string name = info.param.name + 8;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

} // namespace
} // namespace h264e2e
