// H.265 parameter sets on the header-engine model: x265 streams made in the test set-up, parsed unit by
// unit, agree with ffmpeg's trace_headers on every field the records keep; the level limits, the host's
// codes and the values the parsers refuse.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "h265_parser_rig.h"
#include "stream_cache.h"
#include "trace_reader.h"

namespace {

using namespace h265test;
using codecstreams::TraceUnit;

// A syntax element the stream does not send is missing from the trace and reads as 0 here. Where
// the record holds another value for a missing element, the caller must test for presence itself,
// as ExpectSps does for the timing.
int64_t Field(const TraceUnit& unit, const std::string& name, int64_t absent = 0) {
    return unit.value(name).value_or(absent);
}

// What the record must hold for one traced SPS.
void ExpectSps(const TraceUnit& t, const H265Sps& s) {
    EXPECT_EQ(s.general_profile_idc, Field(t, "general_profile_idc"));
    uint32_t compatibility = 0;
    // Flag j is kept in bit 31 - j, the order in which the flags are sent, so flag 2 lands in bit
    // 29.
    for (uint32_t j = 0; j < 32; ++j) {
        compatibility |=
            static_cast<uint32_t>(Field(t, "general_profile_compatibility_flag[" + std::to_string(j) + "]"))
            << (31 - j);
    }
    EXPECT_EQ(s.general_profile_compatibility, compatibility);
    // 88 stands for Main 10, 77 for the rest. Bit 29 is compatibility flag 2, so a stream with
    // another profile idc that declares Main 10 compatibility also gets 88.
    EXPECT_EQ(s.profile,
              (Field(t, "general_profile_idc") == 2 || (compatibility & (1u << 29)) != 0) ? 88u : 77u);
    EXPECT_EQ(s.subLayerCount, Field(t, "sps_max_sub_layers_minus1") + 1);
    EXPECT_EQ(s.pic_width_in_luma_samples, Field(t, "pic_width_in_luma_samples"));
    EXPECT_EQ(s.pic_height_in_luma_samples, Field(t, "pic_height_in_luma_samples"));
    EXPECT_EQ(s.conf_win_left_offset, Field(t, "conf_win_left_offset"));
    EXPECT_EQ(s.conf_win_right_offset, Field(t, "conf_win_right_offset"));
    EXPECT_EQ(s.conf_win_top_offset, Field(t, "conf_win_top_offset"));
    EXPECT_EQ(s.conf_win_bottom_offset, Field(t, "conf_win_bottom_offset"));
    EXPECT_EQ(s.bit_depth_luma_minus8, Field(t, "bit_depth_luma_minus8"));
    EXPECT_EQ(s.bit_depth_chroma_minus8, Field(t, "bit_depth_chroma_minus8"));
    EXPECT_EQ(s.log2_max_pic_order_cnt_lsb, Field(t, "log2_max_pic_order_cnt_lsb_minus4") + 4);
    int64_t maxBuffering = 0;
    // An SPS may send these limits for the highest sub-layer alone. Indexes missing from the trace
    // are passed over, so what the record holds for them is not checked.
    for (uint32_t i = 0; i < 7; ++i) {
        const std::string index = "[" + std::to_string(i) + "]";
        const auto buffering = t.value("sps_max_dec_pic_buffering_minus1" + index);
        if (!buffering) {
            continue;
        }
        // The record keeps the count itself, not the coded minus1 form: a coded 4 is stored as 5.
        EXPECT_EQ(s.max_dec_pic_buffering[i], *buffering + 1) << "sub-layer " << i;
        EXPECT_EQ(s.num_reorder_pics[i], Field(t, "sps_max_num_reorder_pics" + index)) << "sub-layer " << i;
        maxBuffering = std::max(maxBuffering, *buffering + 1);
    }
    // The helper must return the largest count over the sub-layers; the output-order test uses it
    // as the DPB's size limit.
    EXPECT_EQ(h265SpsMaxDecPicBuffering(&s), maxBuffering);
    // Sizes are kept as full log2 values: a coded 0 gives a minimum block of 2^3 = 8 samples, and
    // a difference of 3 then gives 2^6 = 64 for the CTB.
    const int64_t minCb = Field(t, "log2_min_luma_coding_block_size_minus3") + 3;
    EXPECT_EQ(s.MinCbLog2SizeY, minCb);
    EXPECT_EQ(s.CtbLog2SizeY, minCb + Field(t, "log2_diff_max_min_luma_coding_block_size"));
    EXPECT_EQ(s.MinTbLog2SizeY, Field(t, "log2_min_luma_transform_block_size_minus2") + 2);
    // Partly covered CTBs count: 176 samples with 64x64 CTBs give (176 + 63) / 64 = 3 columns. The
    // division also checks CtbSizeY, which has no element of its own in the trace.
    EXPECT_EQ(s.PicWidthInCtbsY, (s.pic_width_in_luma_samples + s.CtbSizeY - 1) / s.CtbSizeY);
    EXPECT_EQ(s.PicHeightInCtbsY, (s.pic_height_in_luma_samples + s.CtbSizeY - 1) / s.CtbSizeY);
    EXPECT_EQ(s.max_transform_hierarchy_depth_inter, Field(t, "max_transform_hierarchy_depth_inter"));
    EXPECT_EQ(s.scaling_list_enabled_flag, Field(t, "scaling_list_enabled_flag"));
    EXPECT_EQ(s.amp_enabled_flag, Field(t, "amp_enabled_flag"));
    EXPECT_EQ(s.sample_adaptive_offset_enabled_flag, Field(t, "sample_adaptive_offset_enabled_flag"));
    EXPECT_EQ(s.pcm_enabled_flag, Field(t, "pcm_enabled_flag"));
    EXPECT_EQ(s.num_short_term_ref_pic_sets, Field(t, "num_short_term_ref_pic_sets"));
    EXPECT_EQ(s.long_term_ref_pics_present_flag, Field(t, "long_term_ref_pics_present_flag"));
    EXPECT_EQ(s.sps_temporal_mvp_enabled_flag, Field(t, "sps_temporal_mvp_enabled_flag"));
    EXPECT_EQ(s.strong_intra_smoothing_enabled_flag, Field(t, "strong_intra_smoothing_enabled_flag"));
    EXPECT_EQ(s.vui_parameters_present_flag, Field(t, "vui_parameters_present_flag"));
    EXPECT_EQ(s.aspect_ratio_idc, Field(t, "aspect_ratio_idc"));
    EXPECT_EQ(s.video_signal_type_present_flag, Field(t, "video_signal_type_present_flag"));
    EXPECT_EQ(s.video_format, Field(t, "video_format"));
    // Without a colour description the record must hold 0, not the 2 the standard infers; the
    // video signal writer supplies the 2 when the present flag is clear.
    EXPECT_EQ(s.colour_primaries, Field(t, "colour_primaries"));
    EXPECT_EQ(s.matrix_coeffs, Field(t, "matrix_coefficients"));
    // Missing timing is stored as all ones with timingAbsent 255, which Field's default of 0 would
    // not match, so presence is tested first.
    if (t.value("vui_time_scale")) {
        EXPECT_EQ(s.vui_time_scale, Field(t, "vui_time_scale"));
        EXPECT_EQ(s.vui_num_units_in_tick, Field(t, "vui_num_units_in_tick"));
    } else {
        EXPECT_EQ(s.vui_time_scale, 0xFFFFFFFFu);
        EXPECT_EQ(s.timingAbsent, 255);
    }
    // The encoder settings in this suite must stay within what the parser supports, or this fails
    // even when all fields agree.
    EXPECT_EQ(s.unsupported, 0u);
}

void ExpectPps(const TraceUnit& t, const H265Pps& p) {
    EXPECT_EQ(p.pps_seq_parameter_set_id, Field(t, "pps_seq_parameter_set_id"));
    EXPECT_EQ(p.dependent_slice_segments_enabled_flag, Field(t, "dependent_slice_segments_enabled_flag"));
    EXPECT_EQ(p.output_flag_present_flag, Field(t, "output_flag_present_flag"));
    EXPECT_EQ(p.num_extra_slice_header_bits, Field(t, "num_extra_slice_header_bits"));
    EXPECT_EQ(p.sign_data_hiding_enabled_flag, Field(t, "sign_data_hiding_enabled_flag"));
    EXPECT_EQ(p.cabac_init_present_flag, Field(t, "cabac_init_present_flag"));
    // Stored as counts, not in the coded minus1 form, so a record never holds 0 for a valid
    // stream.
    EXPECT_EQ(p.num_ref_idx_l0_default_active, Field(t, "num_ref_idx_l0_default_active_minus1") + 1);
    EXPECT_EQ(p.num_ref_idx_l1_default_active, Field(t, "num_ref_idx_l1_default_active_minus1") + 1);
    // init_qp_minus26 is signed: a coded -4 is stored as 22.
    EXPECT_EQ(p.init_qp, 26 + Field(t, "init_qp_minus26"));
    EXPECT_EQ(p.constrained_intra_pred_flag, Field(t, "constrained_intra_pred_flag"));
    EXPECT_EQ(p.transform_skip_enabled_flag, Field(t, "transform_skip_enabled_flag"));
    EXPECT_EQ(p.cu_qp_delta_enabled_flag, Field(t, "cu_qp_delta_enabled_flag"));
    // Sent only when cu_qp_delta_enabled_flag is set; otherwise the record must hold 0 and not a
    // value left from an earlier PPS. The deblocking disable flag further down depends on its
    // control flag in the same way.
    EXPECT_EQ(p.diff_cu_qp_delta_depth, Field(t, "diff_cu_qp_delta_depth"));
    EXPECT_EQ(p.pps_cb_qp_offset, Field(t, "pps_cb_qp_offset"));
    EXPECT_EQ(p.pps_cr_qp_offset, Field(t, "pps_cr_qp_offset"));
    EXPECT_EQ(p.weighted_pred_flag, Field(t, "weighted_pred_flag"));
    EXPECT_EQ(p.weighted_bipred_flag, Field(t, "weighted_bipred_flag"));
    EXPECT_EQ(p.transquant_bypass_enabled_flag, Field(t, "transquant_bypass_enabled_flag"));
    EXPECT_EQ(p.tiles_enabled_flag, Field(t, "tiles_enabled_flag"));
    EXPECT_EQ(p.entropy_coding_sync_enabled_flag, Field(t, "entropy_coding_sync_enabled_flag"));
    EXPECT_EQ(p.pps_loop_filter_across_slices_enabled_flag,
              Field(t, "pps_loop_filter_across_slices_enabled_flag"));
    EXPECT_EQ(p.deblocking_filter_control_present_flag, Field(t, "deblocking_filter_control_present_flag"));
    EXPECT_EQ(p.pps_deblocking_filter_disabled_flag, Field(t, "pps_deblocking_filter_disabled_flag"));
    EXPECT_EQ(p.pps_scaling_list_data_present_flag, Field(t, "pps_scaling_list_data_present_flag"));
    EXPECT_EQ(p.lists_modification_present_flag, Field(t, "lists_modification_present_flag"));
    EXPECT_EQ(p.log2_parallel_merge_level_minus2, Field(t, "log2_parallel_merge_level_minus2"));
    EXPECT_EQ(p.slice_segment_header_extension_present_flag,
              Field(t, "slice_segment_header_extension_present_flag"));
}

// size is the source picture's WxH, and x265 is appended to the log-level option, so it must be a
// colon-separated list without single quotes.
struct StreamCase {
    const char* name;
    const char* size;
    const char* x265;
};

void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.name;
}

class X265ParameterSets : public ::testing::TestWithParam<StreamCase> {};

// ffmpeg's trace and the parsers read the same bytes; the n-th SPS or PPS in the trace is compared
// with the n-th record copied during the run.
TEST_P(X265ParameterSets, RecordsAgreeWithTheTrace) {
    const StreamCase& c = GetParam();
    const auto path = codecstreams::CachedStream(
        std::string("h265_ps_") + c.name + ".265",
        std::string("-f lavfi -i testsrc2=size=") + c.size +
            ":rate=25 -frames:v 4 -c:v libx265 -x265-params 'log-level=error:" + c.x265 + "' -f hevc");
    ASSERT_TRUE(path.has_value());
    const auto trace = codecstreams::TraceHeaders(*path);
    ASSERT_TRUE(trace.has_value());
    const std::vector<uint8_t> stream = codecstreams::ReadBytes(*path);
    // The whole stream is loaded at once, so it has to fit in the modelled stream region.
    ASSERT_LT(stream.size(), ccetest::kStreamSize);
    const auto sps = trace->titled("Sequence Parameter Set");
    const auto pps = trace->titled("Picture Parameter Set");
    ASSERT_FALSE(sps.empty());
    ASSERT_FALSE(pps.empty());
    ParserRig rig;
    // Copies, not pointers: a repeated parameter set with the same id takes over the slot, so each
    // version has to be saved before the next unit is parsed.
    std::vector<H265Sps> parsedSps;
    std::vector<H265Pps> parsedPps;
    std::vector<uint32_t> errors;
    rig.Run(stream, [&](H265Decoder& d) {
        for (const Unit& unit : SplitUnits(stream)) {
            NalHeader header{};
            // Slices and SEI messages are parsed as well, so the sets are read with other units in
            // between, but errors are collected for SPS and PPS alone.
            const uint32_t error = ParserRig::ParseUnit(d, unit, &header);
            if (header.type == H265_NAL_SPS || header.type == H265_NAL_PPS) {
                errors.push_back(error);
            }
            if (header.type == H265_NAL_SPS && error == 0) {
                // The record just stored: the one its id names.
                for (const H265Sps* s : d.params.sps) {
                    // Every filled slot is copied after each SPS, so the count agrees with the
                    // trace only while a stream uses a single SPS id. With ids 0 and 1 in turn,
                    // two units would give 1 + 2 = 3 records.
                    if (s != nullptr) {
                        parsedSps.push_back(*s);
                    }
                }
            } else if (header.type == H265_NAL_PPS && error == 0) {
                for (const H265Pps* p : d.params.pps) {
                    // The same holds for the PPS: a case whose encoder settings produce several
                    // PPS ids would fail the size check below.
                    if (p != nullptr) {
                        parsedPps.push_back(*p);
                    }
                }
            }
        }
    });
    // Checked ahead of the sizes, so a refused set is reported by its error code and not just as a
    // missing record.
    for (uint32_t error : errors) {
        EXPECT_EQ(error, 0u);
    }
    // These must be assertions: the loops below index both vectors by the trace's length.
    ASSERT_EQ(parsedSps.size(), sps.size());
    ASSERT_EQ(parsedPps.size(), pps.size());
    for (size_t i = 0; i < sps.size(); ++i) {
        SCOPED_TRACE("SPS " + std::to_string(i));
        ExpectSps(*sps[i], parsedSps[i]);
    }
    for (size_t i = 0; i < pps.size(); ++i) {
        SCOPED_TRACE("PPS " + std::to_string(i));
        ExpectPps(*pps[i], parsedPps[i]);
    }
    // The header-engine model records misuse by the parsers; correct field values alone do not
    // pass the test.
    EXPECT_TRUE(rig.core0.violations().empty());
}

// Each case reaches fields the others leave at their defaults: ctu16 and ctu32 the block sizes,
// ctu32 also entropy sync, window the crop offsets, tools the PPS flags, colour the VUI and SEI.
// ctu16 repeats its headers, which exercises the per-unit copying above.
INSTANTIATE_TEST_SUITE_P(
    Streams, X265ParameterSets,
    ::testing::Values(
        StreamCase{"pyramid", "176x144", "bframes=7:b-pyramid=1:ref=5:keyint=32:no-open-gop=1"},
        StreamCase{"ctu16", "176x144", "ctu=16:min-cu-size=8:repeat-headers=1"},
        StreamCase{"ctu32", "176x144", "ctu=32:min-cu-size=16:wpp=1"},
        StreamCase{"window", "346x282", "bframes=3:aud=1"},
        StreamCase{"tools", "176x144", "tskip=1:constrained-intra=1:weightp=1:weightb=1:slices=4"},
        StreamCase{"scaling", "176x144", "scaling-list=default"},
        StreamCase{"colour", "176x144",
                   "master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1):"
                   "max-cll=1000,400:colorprim=bt709:transfer=bt709:colormatrix=bt709"}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

TEST(H265MaxDpbSize, FollowsTheLevelLimits) {
    struct Case {
        uint32_t picSize;
        uint32_t level;
        uint32_t expected;
    };
    // Level codes are 30 times the level, so 93 is 3.1. The size is 16 up to a quarter of
    // MaxLumaPs, 12 up to half, 8 up to three quarters and 6 above that. For the last case half is
    // 1,114,112 and three quarters 1,671,168; 1,600,000 lies between them and gets 8.
    const Case cases[] = {
        {1920 * 1080, 93, 6},   // level 3.1: MaxLumaPs 983,040
        {1920 * 1080, 153, 16}, // level 5.1: 2,073,600 <= 8,912,896 / 4
        {176 * 144, 62, 16},    // level 2's entry
        {176 * 144, 33, 6},     // no entry: MaxLumaPs 0
        {1920 * 1080, 255, 16}, // outside the levels: 8,912,896
        {1280 * 720, 120, 12},  // 921,600 <= 2,228,224 / 2
        {1600 * 1000, 120, 8},  // 1,600,000 <= 3 x 2,228,224 / 4
    };
    for (const Case& c : cases) {
        EXPECT_EQ(h265DecMaxDpbSize(c.picSize, c.level), c.expected) << c.picSize << " at " << c.level;
    }
}

TEST(H265MaxDpbSize, ClampsOnlyAboveTheLevel51Size) {
    H265Sps sps{};
    sps.pic_width_in_luma_samples = 1920;
    sps.pic_height_in_luma_samples = 1080;
    sps.general_level_idc = 93;
    // Level 3.1 allows 6 pictures at 1920x1080, level 5.1 allows 16. A count of 8 exceeds the
    // stream's own level but not the 5.1 size, so it and the level are kept.
    sps.max_dec_pic_buffering[7] = 8; // warns only
    h265DecClampMaxDecPicBuffering(&sps);
    EXPECT_EQ(sps.max_dec_pic_buffering[7], 8);
    EXPECT_EQ(sps.general_level_idc, 93);
    // 255 is no level and is rewritten to 153 (5.1). The count of 16 equals what 5.1 allows at
    // this size and stays.
    sps.general_level_idc = 255;
    sps.max_dec_pic_buffering[7] = 16;
    h265DecClampMaxDecPicBuffering(&sps);
    EXPECT_EQ(sps.general_level_idc, 153);
    EXPECT_EQ(sps.max_dec_pic_buffering[7], 16);
    // The picture now fills the whole of level 5.1's MaxLumaPs, above the three-quarter step, so
    // the 16 left by the previous call is cut to 6.
    sps.pic_width_in_luma_samples = 4096;
    sps.pic_height_in_luma_samples = 2176; // 8,912,896: m51 is 6
    h265DecClampMaxDecPicBuffering(&sps);
    EXPECT_EQ(sps.max_dec_pic_buffering[7], 6);
}

TEST(H265ProfileLevel, HostCodesMapBothWays) {
    H265Sps sps{};
    // Single-bit codes name one level each: 0x1 is level 1 (30) and 0x1000 is 6.2 (186). 0x3 has
    // two bits set, matches no level and falls back to 5.1 (153).
    const std::pair<uint32_t, uint32_t> levels[] = {
        {0x1, 30}, {0x100, 153}, {0x800, 183}, {0x1000, 186}, {0x3, 153}};
    for (const auto& [code, level] : levels) {
        h265DecSetProfileLevel(&sps, 2, code);
        EXPECT_EQ(sps.general_level_idc, level) << code;
        EXPECT_EQ(sps.profile, 88u);
        uint32_t profile = 0;
        uint32_t back = 0;
        h265DecGetProfileLevel(&sps, &profile, &back);
        EXPECT_EQ(profile, 2u);
        // The fallback is not reversible: 0x3 was stored as 153, which reads back as 0x100.
        EXPECT_EQ(back, code == 0x3 ? 0x100u : code);
    }
    h265DecSetProfileLevel(&sps, 1, 0x8);
    EXPECT_EQ(sps.profile, 77u);
    EXPECT_EQ(sps.general_level_idc, 90);
    // 91 lies just past level 3 (90) and is not rounded to it; reading it back gives the code of
    // 5.1, the same fallback as in the other direction.
    sps.general_level_idc = 91;
    uint32_t profile = 0;
    uint32_t level = 0;
    h265DecGetProfileLevel(&sps, &profile, &level);
    EXPECT_EQ(profile, 1u);
    EXPECT_EQ(level, 0x100u);
}

} // namespace
