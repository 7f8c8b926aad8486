// The H.264 and H.265 parameter sets and SEI against the independent tool: a table of configurations is
// written and ffmpeg's trace_headers must read every element as configured; the slice headers' bits
// where the tool cannot see them without slice data (the stream suites trace whole frames).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quarn_venc_codec_h264.h"
#include "quarn_venc_codec_h265.h"
#include "quarn_venc_decision.h"
#include "quarn_venc_motion_estimate.h"
#include "quarn_venc_rps.h"
#include "venc_header_support.h"

namespace {

using venctest::Expected;
using venctest::HeaderParams;

// Writes SPS and PPS one after the other into a single stream, the form the tool reads. The PPS is
// parsed against the SPS before it, so the order matters.
std::vector<uint8_t> H264ParamSets(const VencSharedParam& p) {
    std::vector<uint8_t> buffer(512);
    QuarnVencBitWriter w;
    QuarnVencBitWriterInit(&w, buffer.data(), 512, 1);
    QuarnVencH264WriteSps(&w, &p, 1);
    QuarnVencH264WritePps(&w, &p, 0, 1);
    // An overrun is recorded in the writer and asked for once, after both units. ASSERT cannot be
    // used here because the function returns a value.
    EXPECT_TRUE(QuarnVencBitWriterFits(&w));
    // The unwritten rest is cut off, or the tool would see trailing zero bytes after the PPS.
    buffer.resize(w.bitsOut / 8);
    return buffer;
}

std::vector<uint8_t> H265ParamSets(const VencSharedParam& p) {
    std::vector<uint8_t> buffer(1024);
    const uint32_t bytes = QuarnVencH265WriteParamSets(&p, buffer.data(), 1024);
    // A count of 0 means failure; the caller then gets an empty vector, and the expectation here
    // names the cause before the trace does.
    EXPECT_GT(bytes, 0u);
    buffer.resize(bytes);
    return buffer;
}

// One row of the H.264 table: changes to the default parameters, then what the tool must read.
// Elements that a row does not list are not checked.
struct H264Case {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*configure)(HeaderParams&);
    std::vector<Expected> sps;
    std::vector<Expected> pps;
    // Elements that must be missing from both units, because the syntax leaves them out under this
    // configuration.
    std::vector<const char*> absent;
};

// GoogleTest finds this by argument type and prints the name; without it a failing row would be
// shown as raw bytes.
void PrintTo(const H264Case& c, std::ostream* os) {
    *os << c.name;
}

// The first row gives the defaults the others build on. 1920 / 16 - 1 = 119 macroblocks across and
// 1088 / 16 - 1 = 67 down; the 8 rows beyond 1080 are cropped in units of two, hence 4. An initial
// QP of 20 is coded as -6.
const H264Case kH264Cases[] = {
    {"Baseline1080pCropsFourRows",
     [](HeaderParams&) {},
     {{"profile_idc", 66},
      {"level_idc", 40},
      {"pic_width_in_mbs_minus1", 119},
      {"pic_height_in_map_units_minus1", 67},
      {"frame_cropping_flag", 1},
      {"frame_crop_right_offset", 0},
      {"frame_crop_bottom_offset", 4},
      {"pic_order_cnt_type", 0},
      {"log2_max_pic_order_cnt_lsb_minus4", 1},
      {"max_num_ref_frames", 1},
      {"vui_parameters_present_flag", 0}},
     {{"entropy_coding_mode_flag", 0}, {"pic_init_qp_minus26", -6}, {"deblocking_filter_control_present_flag", 0}},
     {"transform_8x8_mode_flag"}},
    {"ForcedHighProfileWithCabacAndTransform8x8",
     [](HeaderParams& h) {
         // The default profile is 66. Forcing High gives 100, which adds the chroma format, bit
         // depth and scaling matrix elements to the SPS, and lets the PPS carry the 8x8 transform
         // flag and the second chroma offset.
         h.p.forceHighProfile = 1;
         h.p.cabacEnable = 1;
         h.p.transform8x8 = 1;
         h.p.deblockMode = 2;
         h.p.scalingMatrixPresent = 1;
         h.p.constraintSet1Flag = 1;
     },
     {{"profile_idc", 100},
      {"constraint_set1_flag", 1},
      {"chroma_format_idc", 1},
      {"seq_scaling_matrix_present_flag", 1},
      {"bit_depth_luma_minus8", 0}},
     {{"entropy_coding_mode_flag", 1},
      {"transform_8x8_mode_flag", 1},
      {"deblocking_filter_control_present_flag", 1},
      {"second_chroma_qp_index_offset", 0}},
     {}},
    {"MonochromeCropsEightRowsUnhalved",
     [](HeaderParams& h) {
         h.p.profile = 100;
         // Without chroma the vertical crop unit is one row and not two, so the same 8 surplus
         // rows are coded as 8 where 4:2:0 codes 4.
         h.p.chromaFormatIdc = 0;
     },
     {{"chroma_format_idc", 0}, {"frame_crop_bottom_offset", 8}},
     {},
     {}},
    {"PocType2WithLtrGapsAndTwoReferences",
     [](HeaderParams& h) {
         // The length of the picture order count's low bits is coded for type 0 only, which is why
         // that element is listed as absent.
         h.p.picOrderCntType = 2;
         h.p.ltrMode = 1;
         h.p.maxNumRefFrames = 2;
         // Reference counts are coded minus one, so 2 is read as 1.
         h.p.numRefIdxL0Default = 2;
         h.t.constrainedIntraPred = 1;
     },
     {{"pic_order_cnt_type", 2}, {"gaps_in_frame_num_allowed_flag", 1}, {"max_num_ref_frames", 2}},
     {{"num_ref_idx_l0_default_active_minus1", 1}, {"constrained_intra_pred_flag", 1}},
     {"log2_max_pic_order_cnt_lsb_minus4"}},
    {"VuiSar16To11SignalAndTiming",
     [](HeaderParams& h) {
         h.p.vuiFlags = 0x1F;
         // 16:11 is entry 4 of the standard's aspect ratio table, so the index is enough and
         // sar_width must not appear.
         h.p.aspectRatioWidth = 16;
         h.p.aspectRatioHeight = 11;
         h.p.videoFormat = 5;
         h.p.videoFullRange = 1;
         h.p.colourDescription = 1;
         h.p.colourPrimaries = 9;
         h.p.transferCharacteristics = 16;
         h.p.matrixCoefficients = 9;
         // One configured location is written for both the top and the bottom field.
         h.p.chroma_loc_info = 2;
         // H.264 counts two ticks for each frame: 60000 / (2 * 30) = 1000 units in a tick.
         h.p.vuiTimeScale = 60000;
         h.p.vuiFixedFrameRate = 1;
         h.p.frameRateQ16 = 30u << 16;
         // One B frame needs one frame of reordering, and the buffering follows the three
         // reference frames.
         h.p.bFrames = 1;
         h.p.maxNumRefFrames = 3;
     },
     {{"aspect_ratio_idc", 4},
      {"video_format", 5},
      {"video_full_range_flag", 1},
      {"colour_primaries", 9},
      {"transfer_characteristics", 16},
      {"matrix_coefficients", 9},
      {"chroma_sample_loc_type_top_field", 2},
      {"chroma_sample_loc_type_bottom_field", 2},
      {"num_units_in_tick", 1000},
      {"time_scale", 60000},
      {"fixed_frame_rate_flag", 1},
      {"max_bytes_per_pic_denom", 2},
      {"log2_max_mv_length_horizontal", 9},
      {"max_num_reorder_frames", 1},
      {"max_dec_frame_buffering", 3}},
     {},
     {"sar_width"}},
    {"VuiSar64To45IsExtendedAndTheConversionOverridesTheSignal",
     [](HeaderParams& h) {
         h.p.vuiFlags = 0x3;
         // 64:45 is not in the table, so the index is 255, the extended form, and both numbers are
         // written out.
         h.p.aspectRatioWidth = 64;
         h.p.aspectRatioHeight = 45;
         h.p.videoFormat = 5;
         // The conversion decides what the samples are, so format 5 from the line before must lose
         // to the format 1, limited range and colour values that belong to mode 1.
         h.t.cscMode = 1;
     },
     {{"aspect_ratio_idc", 255},
      {"sar_width", 64},
      {"sar_height", 45},
      {"video_format", 1},
      {"video_full_range_flag", 0},
      {"colour_description_present_flag", 1},
      {"colour_primaries", 1},
      {"matrix_coefficients", 1}},
     {},
     {}},
    {"TimingWithoutARateIsLeftOut",
     [](HeaderParams& h) {
         h.p.vuiFlags = 0x4;
         h.p.vuiTimeScale = 90000;
         // A rate of zero gives no usable tick length. Only the timing part is dropped: the VUI
         // stays, with its timing flag at 0.
         h.p.frameRateQ16 = 0;
     },
     {{"vui_parameters_present_flag", 1}, {"timing_info_present_flag", 0}},
     {},
     {"num_units_in_tick", "time_scale"}},
};

class H264ParameterSets : public ::testing::TestWithParam<H264Case> {};

TEST_P(H264ParameterSets, TheToolReadsEveryConfiguredElement) {
    const H264Case& c = GetParam();
    // Fresh defaults for each row, so that one row's changes cannot reach the next.
    HeaderParams h;
    c.configure(h);
    const auto trace = venctest::TraceBytes(H264ParamSets(h.p), ".264");
    // The trace is empty when the tool gave no result, and everything after this line dereferences
    // it.
    ASSERT_TRUE(trace.has_value());
    const auto sps = venctest::Units(*trace, "Sequence Parameter Set");
    const auto pps = venctest::Units(*trace, "Picture Parameter Set");
    // Exactly one unit of each kind: a missing one would make the index below invalid, and a
    // second one would go unchecked.
    ASSERT_EQ(sps.size(), 1u);
    ASSERT_EQ(pps.size(), 1u);
    venctest::ExpectElements(*sps[0], c.sps, c.name);
    venctest::ExpectElements(*pps[0], c.pps, c.name);
    for (const char* name : c.absent) {
        // An absent element must turn up in neither unit, whichever of the two would have carried
        // it.
        EXPECT_FALSE(sps[0]->value(name).has_value() || pps[0]->value(name).has_value()) << c.name << ": " << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Configurations, H264ParameterSets, ::testing::ValuesIn(kH264Cases),
                         [](const auto& info) { return std::string(info.param.name); });

// One row of the H.265 table, with a list for each of the three parameter sets. An empty list
// means that the set must still parse but none of its elements are compared.
struct H265Case {
    const char* name;
    void (*configure)(HeaderParams&);
    std::vector<Expected> vps;
    std::vector<Expected> sps;
    std::vector<Expected> pps;
};

void PrintTo(const H265Case& c, std::ostream* os) {
    *os << c.name;
}

// The RPS sets of the parameter block's GOP structure (what the sequence header builds first).
struct WithSets : HeaderParams {
    // The parameter block points into this array, so the object must outlive each use of p and
    // must not be copied: a copy would still point at the first object's sets.
    QuarnVencStRps sets[QUARN_VENC_RPS_CAPACITY] = {};
    explicit WithSets(void (*configure)(HeaderParams&)) : HeaderParams(QUARN_VENC_CODEC_HEVC) {
        // The row's changes come first, because the sets are built from the GOP structure they
        // choose.
        configure(*this);
        p.stRps = sets;
        QuarnVencBuildRpsSets(&p, sets);
    }
};

// The first row gives the defaults. Level 4.1 is coded as 30 * 4.1 = 123. The smallest coding
// block is 8 (0 + 3 bits) and the coding tree block 32 (2 bits more), a size the tile and PCM rows
// depend on. An initial QP of 30 is coded as 4.
const H265Case kH265Cases[] = {
    {"Main1080pWithAConformanceWindowAndOnePastReference",
     [](HeaderParams&) {},
     {{"vps_max_sub_layers_minus1", 0}, {"vps_max_dec_pic_buffering_minus1[0]", 1}},
     {{"general_profile_idc", 1},
      {"general_profile_compatibility_flag[1]", 1},
      {"general_profile_compatibility_flag[2]", 1},
      {"general_level_idc", 123},
      {"pic_width_in_luma_samples", 1920},
      {"pic_height_in_luma_samples", 1088},
      {"conformance_window_flag", 1},
      {"conf_win_bottom_offset", 4},
      {"log2_min_luma_coding_block_size_minus3", 0},
      {"log2_diff_max_min_luma_coding_block_size", 2},
      {"log2_diff_max_min_luma_transform_block_size", 3},
      {"num_short_term_ref_pic_sets", 1},
      {"num_negative_pics", 1},
      {"num_positive_pics", 0},
      {"delta_poc_s0_minus1[0]", 0},
      {"used_by_curr_pic_s0_flag[0]", 1},
      {"pcm_enabled_flag", 0}},
     {{"num_ref_idx_l0_default_active_minus1", 0}, {"init_qp_minus26", 4}, {"cabac_init_present_flag", 1}}},
    {"GopCode12CodesEveryBufferingValueAsZero",
     [](HeaderParams& h) {
         // Three references and two reordered pictures are configured, yet this GOP code has to
         // produce zeros in both the VPS and the SPS.
         h.p.gopCode = 12;
         h.p.maxNumRefFrames = 3;
         h.p.maxNumReorder = 2;
     },
     {{"vps_max_dec_pic_buffering_minus1[0]", 0}, {"vps_max_num_reorder_pics[0]", 0}},
     {{"sps_max_dec_pic_buffering_minus1[0]", 0}, {"sps_max_latency_increase_plus1[0]", 0}},
     {}},
    {"TwoByTwoTilesOf512Columns",
     [](HeaderParams& h) {
         h.p.tilesEnable = 1;
         h.p.tileColumns = 2;
         h.p.tileRows = 2;
         // Tile sizes are coded in coding tree blocks of 32, minus one: 512 / 32 - 1 = 15 and 256
         // / 32 - 1 = 7. The last column and row are not coded; a decoder derives them from the
         // picture size.
         h.p.tileWidth = 512;
         h.p.tileHeight = 256;
         h.t.loopFilterAcrossTiles = 1;
     },
     {},
     {},
     {{"tiles_enabled_flag", 1},
      {"num_tile_columns_minus1", 1},
      {"num_tile_rows_minus1", 1},
      {"uniform_spacing_flag", 0},
      {"column_width_minus1[0]", 15},
      {"row_height_minus1[0]", 7},
      {"loop_filter_across_tiles_enabled_flag", 1}}},
    {"PcmBlocksStayWithinTheCodingTreeBlock",
     [](HeaderParams& h) {
         h.t.pcmEnabled = 1;
         // Different depths for luma and chroma, so that swapping the two would show. Both are
         // coded minus one, as 7 and 6.
         h.t.pcmBitDepthLuma = 8;
         h.t.pcmBitDepthChroma = 7;
         h.t.pcmLoopFilterDisabled = 1;
     },
     {},
     {{"pcm_enabled_flag", 1},
      {"pcm_sample_bit_depth_luma_minus1", 7},
      {"pcm_sample_bit_depth_chroma_minus1", 6},
      {"log2_min_pcm_luma_coding_block_size_minus3", 2},
      {"log2_diff_max_min_pcm_luma_coding_block_size", 0},
      {"pcm_loop_filter_disabled_flag", 1}},
     {}},
    {"VuiTickRoundsToTheConfiguredRate",
     [](HeaderParams& h) {
         h.p.vuiFlags = 0x4;
         // H.265 counts one tick for each picture, so 30000 / 30 = 1000, without the factor of two
         // that H.264 has. The time scale is set in h.h here, while the H.264 rows set it in h.p.
         h.h.vuiTimeScale = 30000;
         h.p.frameRateQ16 = 30u << 16;
     },
     {},
     {{"vui_timing_info_present_flag", 1}, {"vui_num_units_in_tick", 1000}, {"vui_time_scale", 30000}},
     {}},
    {"NoTimingAtAFrameRateOfZero",
     [](HeaderParams& h) {
         h.p.vuiFlags = 0x4;
         h.h.vuiTimeScale = 30000;
         h.p.frameRateQ16 = 0;
     },
     {},
     {{"vui_timing_info_present_flag", 0}},
     {}},
    {"LongTermReferencesAndListModification",
     [](HeaderParams& h) {
         // The SPS announces long-term references but lists no candidates, so each slice header
         // has to name its own, as the last test in the file shows.
         h.p.ltrMode = 1;
         h.t.temporalMvpEnable = 0;
     },
     {},
     {{"long_term_ref_pics_present_flag", 1}, {"num_long_term_ref_pics_sps", 0}},
     {{"lists_modification_present_flag", 1}}},
    {"HierarchicalEightHasFourSubLayersAndNineSets",
     [](HeaderParams& h) {
         h.p.gopCode = 8;
         // The sub-layer count is coded minus one, giving 3. Four references appear as 4 in the
         // buffering element, since that is also coded minus one and the current picture needs a
         // place too.
         h.p.maxSubLayers = 4;
         h.p.maxNumRefFrames = 4;
         h.p.maxNumReorder = 3;
     },
     {{"vps_max_sub_layers_minus1", 3}, {"vps_max_dec_pic_buffering_minus1[3]", 4}},
     {{"num_short_term_ref_pic_sets", 9}, {"sps_max_sub_layers_minus1", 3}},
     {{"num_ref_idx_l0_default_active_minus1", 0}}},
    {"DeblockingOffsetsOfSpecialMode18",
     [](HeaderParams& h) {
         h.t.specialMode = 18;
         h.p.sliceBetaOffset = 4;
         // Read as a signed 5-bit number, 20 is 20 - 32 = -12, and half of that is -6, the lowest
         // offset the standard permits.
         h.p.sliceAlphaOffset = 20; // 10: a 5-bit field holding -6
     },
     {},
     {},
     {{"deblocking_filter_control_present_flag", 1},
      {"pps_deblocking_filter_disabled_flag", 0},
      {"pps_beta_offset_div2", 2},
      {"pps_tc_offset_div2", -6}}},
};

class H265ParameterSets : public ::testing::TestWithParam<H265Case> {};

TEST_P(H265ParameterSets, TheToolReadsEveryConfiguredElement) {
    const H265Case& c = GetParam();
    // A plain HeaderParams would not do: the sequence header writes the reference picture sets, so
    // they must be built first.
    WithSets h(c.configure);
    const auto trace = venctest::TraceBytes(H265ParamSets(h.p), ".265");
    ASSERT_TRUE(trace.has_value());
    const auto vps = venctest::Units(*trace, "Video Parameter Set");
    const auto sps = venctest::Units(*trace, "Sequence Parameter Set");
    const auto pps = venctest::Units(*trace, "Picture Parameter Set");
    // One unit of each kind is required before index 0 is used below.
    ASSERT_EQ(vps.size(), 1u);
    ASSERT_EQ(sps.size(), 1u);
    ASSERT_EQ(pps.size(), 1u);
    venctest::ExpectElements(*vps[0], c.vps, c.name);
    venctest::ExpectElements(*sps[0], c.sps, c.name);
    venctest::ExpectElements(*pps[0], c.pps, c.name);
}

INSTANTIATE_TEST_SUITE_P(Configurations, H265ParameterSets, ::testing::ValuesIn(kH265Cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The RBSP of a unit: emulation-prevention bytes removed.
std::vector<uint8_t> Rbsp(const std::vector<uint8_t>& unit) {
    // The output holds what a decoder parses: 0 0 3 0 0 3 0 becomes 0 0 0 0 0.
    std::vector<uint8_t> out;
    uint32_t zeros = 0;
    for (uint8_t b : unit) {
        // A 3 after two zeros is taken for an inserted byte whatever comes next. That holds for
        // escaped units, where a 3 belonging to the data would itself be preceded by an inserted
        // one.
        if (zeros >= 2 && b == 3) {
            // The inserted byte ends the run, so the zeros after it are counted from the start
            // again.
            zeros = 0;
            continue;
        }
        out.push_back(b);
        // Zeros are counted on the output side, as any other byte ends the run.
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

TEST(H265Sei, HdrMetadataIsEscapedAndCarriesTheHostsWords) {
    HeaderParams h(QUARN_VENC_CODEC_HEVC);
    std::vector<uint8_t> buffer(128);
    QuarnVencBitWriter w;
    // The last argument is 0 here and 1 in the second round below, and the unit must be escaped in
    // both.
    QuarnVencBitWriterInit(&w, buffer.data(), 128, 0);
    QuarnVencHevcWriteHdrSei(&h.p, &w);
    buffer.resize(w.bitsOut / 8);
    // All metadata 0: runs of zero bytes, escaped (the writer turned emulation prevention on).
    EXPECT_GT(w.epbCount, 5u);
    // The payload starts at byte 8: four bytes of start code, two of NAL header, one of payload
    // type and one of size. Its zeros must be broken up after each pair.
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 8, buffer.begin() + 14), (std::vector<uint8_t>{0, 0, 3, 0, 0, 3}));
    // The host's block is little-endian, lowest byte first, while the bitstream carries the
    // highest byte first. Bytes 0x34, 0x12 must therefore come out as 0x1234.
    h.p.hdr10PqSei[0] = 0x34; // display_primaries_x[0] = 0x1234
    h.p.hdr10PqSei[1] = 0x12;
    h.p.hdr10PqSei[32] = 0x40; // max_display_mastering_luminance = 0x10000040
    h.p.hdr10PqSei[35] = 0x10;
    h.p.hdr10PqSei[40] = 0xE8; // max_content_light_level = 1000
    h.p.hdr10PqSei[41] = 0x03;
    std::vector<uint8_t> sei(128);
    QuarnVencBitWriterInit(&w, sei.data(), 128, 1);
    QuarnVencHevcWriteHdrSei(&h.p, &w);
    sei.resize(w.bitsOut / 8);
    // The start code is cut off and the escapes are removed first; otherwise each inserted byte
    // would shift the fields after it.
    venctest::BitReader r(Rbsp(std::vector<uint8_t>(sei.begin() + 4, sei.end())));
    EXPECT_EQ(r.bits(16), 39u << 9 | 1u); // prefix SEI, temporal id 0
    EXPECT_EQ(r.bits(8), 137u);
    // 24 bytes: six 16-bit coordinates for the primaries, two for the white point, and two 32-bit
    // luminances. That is why seven 16-bit words are skipped between the first coordinate and the
    // maximum luminance.
    EXPECT_EQ(r.bits(8), 24u);
    EXPECT_EQ(r.bits(16), 0x1234u);
    (void)r.bits(16 * 7);
    EXPECT_EQ(r.bits(32), 0x10000040u);
    (void)r.bits(32);
    // The content light level follows as a second message in the same NAL unit, with two 16-bit
    // values in its 4 bytes.
    EXPECT_EQ(r.bits(8), 144u);
    EXPECT_EQ(r.bits(8), 4u);
    EXPECT_EQ(r.bits(16), 1000u);
    (void)r.bits(16);
    EXPECT_EQ(r.bits(8), 0x80u); // rbsp trailing bits
}

// The slice-header bits of a frame, read back after the slice NAL header.
venctest::BitReader SliceBits(const std::vector<uint8_t>& bytes) {
    // The bytes are read as written, without passing through Rbsp.
    return venctest::BitReader(bytes);
}

// The decision is not const because writing the header also leaves a snapshot of the writer in it,
// which the test with two slices picks up.
std::vector<uint8_t> H264SliceHeader(HeaderParams& h, VencFrameDecision& f) {
    std::vector<uint8_t> buffer(64);
    QuarnVencBitWriter w;
    QuarnVencBitWriterInit(&w, buffer.data(), 64, 0);
    (void)QuarnVencH264WriteSliceHeader(&h.p, &f, &w);
    buffer.resize(w.bitsOut / 8);
    return buffer;
}

TEST(H264SliceHeader, BSlicesWithAnOverrideCarryBothListCounts) {
    HeaderParams h;
    VencFrameDecision f{};
    f.frame_type = QUARN_VENC_FRAME_B;
    f.num_ref_idx_active = 1;
    // Differs from list 0 on purpose, so that swapped counts would show: 1 and 2 are coded as 0
    // and 1.
    f.num_ref_idx_l1 = 2;
    f.slice_qp = 27;
    auto r = SliceBits(H264SliceHeader(h, f));
    // The written bits begin at slice_type; first_mb_in_slice, which precedes it in the syntax, is
    // not among them.
    EXPECT_EQ(r.ue(), 1u); // slice_type B
    EXPECT_EQ(r.ue(), 0u); // pic_parameter_set_id
    EXPECT_EQ(r.bits(8), 0u); // frame_num
    // Five bits, because the SPS codes the length minus 4 as 1. A reader with another width would
    // misread everything after this point.
    EXPECT_EQ(r.bits(5), 0u); // pic_order_cnt_lsb
    EXPECT_EQ(r.bits(1), 1u); // direct_spatial_mv_pred_flag
    EXPECT_EQ(r.bits(1), 1u); // num_ref_idx_active_override_flag
    EXPECT_EQ(r.ue(), 0u);    // num_ref_idx_l0_active_minus1
    EXPECT_EQ(r.ue(), 1u);    // num_ref_idx_l1_active_minus1
    EXPECT_EQ(r.bits(2), 0u); // no list modification in either list
    // Coded against the initial QP of the PPS: 27 - 20 = 7.
    EXPECT_EQ(r.se(), 7);     // slice_qp_delta (non-reference: no marking)
}

TEST(H264SliceHeader, NonReferencePFramesHaveNoMarkingAndPocType2NoLsb) {
    HeaderParams h;
    h.p.picOrderCntType = 2;
    VencFrameDecision f{};
    f.frame_type = QUARN_VENC_FRAME_P;
    // Not a reference, so nal_ref_idc is 0 and the header byte is just type 1. With no marking
    // syntax either, the QP delta follows the list modification flag directly.
    f.is_ref = 0;
    f.num_ref_idx_active = 1;
    f.frame_num = 5;
    f.slice_qp = 20;
    std::vector<uint8_t> nal(8);
    QuarnVencBitWriter w;
    QuarnVencBitWriterInit(&w, nal.data(), 8, 0);
    QuarnVencH264WriteSliceNalHeader(&h.p, &f, &w);
    EXPECT_EQ(nal[0], 0x01);
    auto r = SliceBits(H264SliceHeader(h, f));
    EXPECT_EQ(r.ue(), 0u);
    EXPECT_EQ(r.ue(), 0u);
    EXPECT_EQ(r.bits(8), 5u);
    // One active reference matches the PPS default, so no count has to be sent.
    EXPECT_EQ(r.bits(1), 0u); // no override
    EXPECT_EQ(r.bits(1), 0u); // no list modification
    EXPECT_EQ(r.se(), 0);     // slice_qp_delta right away
    // An IDR that is not a reference is still 0x65 with its marking.
    f.idr = 1;
    // is_ref is still 0 here. H.264 does not allow a nal_ref_idc of 0 for an IDR picture, so the
    // byte must be 0x65: ref_idc 3 and type 5.
    f.frame_type = QUARN_VENC_FRAME_I;
    QuarnVencBitWriterInit(&w, nal.data(), 8, 0);
    QuarnVencH264WriteSliceNalHeader(&h.p, &f, &w);
    EXPECT_EQ(nal[0], 0x65);
}

TEST(H264SliceHeader, TwoSlicesOfDifferentQpAgreeUpToSliceQpDelta) {
    HeaderParams h;
    h.p.deblockMode = 2;
    h.p.sliceAlphaOffset = -4;
    h.p.sliceBetaOffset = 6;
    VencFrameDecision f{};
    f.frame_type = QUARN_VENC_FRAME_P;
    f.is_ref = 1;
    f.num_ref_idx_active = 1;
    f.slice_qp = 30;
    // Besides the bytes, this call fills f.slice_hdr_snapshot, the writer's state just before
    // slice_qp_delta.
    const std::vector<uint8_t> first = H264SliceHeader(h, f);
    std::vector<uint8_t> second(64);
    // A second slice is made by resuming from the snapshot with another QP. The copied writer
    // still points into the first buffer, so its start, cursor and capacity have to be moved to
    // the new one before anything is written.
    QuarnVencBitWriter tail = f.slice_hdr_snapshot;
    tail.start = second.data();
    tail.cursor = second.data() + (f.slice_hdr_snapshot.cursor - f.slice_hdr_snapshot.start);
    tail.capacity = 64;
    // Only the whole bytes before the cursor are copied; bits of an unfinished byte travel in the
    // writer's own state.
    std::copy(first.begin(), first.begin() + (tail.cursor - tail.start), second.begin());
    QuarnVencH264WriteSliceTail(&h.p, 24, &tail);
    second.resize(tail.bitsOut / 8);
    auto a = SliceBits(first);
    auto b = SliceBits(second);
    // The length of the part that does not depend on the QP. Both slices must agree on it bit for
    // bit before their deltas, 30 - 20 = 10 and 24 - 20 = 4, part them.
    const uint32_t common = QuarnVencBitWriterBits(&f.slice_hdr_snapshot);
    EXPECT_EQ(a.bits(common), b.bits(common));
    EXPECT_EQ(a.se(), 10);
    EXPECT_EQ(b.se(), 4);
    for (auto* r : {&a, &b}) {
        EXPECT_EQ(r->ue(), 2u); // disable_deblocking_filter_idc
        // Offsets are coded halved: -4 becomes -2 and 6 becomes 3. They follow the delta, so the
        // resumed tail has to write them again.
        EXPECT_EQ(r->se(), -2); // slice_alpha_c0_offset_div2
        EXPECT_EQ(r->se(), 3);  // slice_beta_offset_div2
    }
}

TEST(H264IdrState, FrameNumIdrPicIdAndPocLsb) {
    VencFrameDecision f{};
    f.idr = 1;
    f.is_ref = 1;
    f.idr_pic_id = 7;
    // The low bits come from twice the count, cut to five bits: 34 mod 32 = 2. Without the
    // doubling the result would be 17.
    f.poc = 17;
    QuarnVencH264UpdateIdrState(&f);
    EXPECT_EQ(f.frame_num, 0u);
    EXPECT_EQ(f.idr_pic_id, 8u);
    EXPECT_EQ(f.poc_lsb, 2u);
    // A picture after an IDR that was a reference moves frame_num on from 0 to 1.
    f.idr = 0;
    QuarnVencH264UpdateIdrState(&f);
    EXPECT_EQ(f.frame_num, 1u);
    f.idr = 1;
    // The reset request wins over counting on, which would have given 9.
    f.idr_pic_id_reset = 1;
    QuarnVencH264UpdateIdrState(&f);
    EXPECT_EQ(f.idr_pic_id, 0u);
}

TEST(H265SliceHeader, LaterLongTermEntriesCodeTheChangeOfTheirMsbCycle) {
    HeaderParams h(QUARN_VENC_CODEC_HEVC);
    h.p.ltrMode = 1;
    QuarnVencStRps sets[QUARN_VENC_RPS_CAPACITY] = {};
    h.p.stRps = sets;
    QuarnVencBuildRpsSets(&h.p, sets);
    VencMeContext me{};
    // The count's low part has 8 bits, so the MSB is the count divided by 256: 300 = 256 + 44, 600
    // = 2 * 256 + 88 and 1000 = 3 * 256 + 232.
    me.ltrPoc[0] = 300; // MSB 1: cycle 2 from the current picture's MSB 3
    // An empty slot. Two of the four are filled, which is the number of long-term pictures the
    // header must list.
    me.ltrPoc[1] = -1;
    me.ltrPoc[2] = -1;
    me.ltrPoc[3] = 600; // written first: MSB 2, cycle 1
    me.currentEntry = 0;
    // No list entry of the current picture points anywhere here, and both long-term pictures are
    // expected with their used flag at 0: they are kept but not referenced.
    me.dpb[0].l0Index[0] = -1;
    VencFrameDecision f{};
    f.frame_type = QUARN_VENC_FRAME_P;
    f.nal_unit_type = 1;
    f.poc = 1000;
    // With one negative picture the set is spelled out in the slice header, so the flag that would
    // choose one from the SPS is expected to be 0.
    f.num_neg_pics = 1;
    f.num_ref_idx_l0 = 1;
    f.slice_qp = 30;
    std::vector<uint8_t> buffer(64);
    QuarnVencBitWriter w;
    QuarnVencBitWriterInit(&w, buffer.data(), 64, 0);
    (void)QuarnVencHevcWriteSliceHeader(&h.p, &f, &w, &me);
    auto r = SliceBits(buffer);
    EXPECT_EQ(r.ue(), 1u);            // slice_type P
    EXPECT_EQ(r.bits(8), 1000u & 255u); // slice_pic_order_cnt_lsb
    EXPECT_EQ(r.bits(1), 0u);         // short_term_ref_pic_set_sps_flag
    EXPECT_EQ(r.bits(1), 0u);         // inter_ref_pic_set_prediction_flag
    EXPECT_EQ(r.ue(), 1u);            // num_negative_pics
    EXPECT_EQ(r.ue(), 0u);            // num_positive_pics
    EXPECT_EQ(r.ue(), 0u);            // delta_poc_s0_minus1
    EXPECT_EQ(r.bits(1), 1u);         // used_by_curr_pic_s0_flag
    EXPECT_EQ(r.ue(), 2u);            // num_long_term_pics
    // 88, the low bits of 600: the nearer picture comes first although it sits in the last slot.
    // In this order the cycles rise, so each difference can be coded as an unsigned number.
    EXPECT_EQ(r.bits(8), 600u & 255u);
    EXPECT_EQ(r.bits(1), 0u); // used_by_curr_pic_lt_flag
    EXPECT_EQ(r.bits(1), 1u); // delta_poc_msb_present_flag
    EXPECT_EQ(r.ue(), 1u);    // delta_poc_msb_cycle_lt: 1
    // 44, the low bits of 300. Its own cycle is 2, but a decoder adds the previous entry's 1 to
    // what is coded, so writing 2 would point it one cycle too far back.
    EXPECT_EQ(r.bits(8), 300u & 255u);
    EXPECT_EQ(r.bits(1), 0u);
    EXPECT_EQ(r.bits(1), 1u);
    EXPECT_EQ(r.ue(), 1u); // 2 - 1: the change from the previous entry
}

} // namespace
