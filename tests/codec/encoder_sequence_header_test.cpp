// GET_SEQUENCE_HEADER through the host peer for a table of configurations: each session is configured by
// the host's properties (or a raw configuration block), loaded, and asked for its sequence header; ffmpeg's
// trace_headers must read every syntax element the table names with the value the configuration asked for.
#include <functional>

#include "encoder_session_fixture.h"
#include "venc_header_support.h"

namespace e2e {
namespace {

using venctest::Expected;

// One row of the table: what the host configures, and what the traced parameter sets must then
// show. The test applies the fields in the order properties, then raw, and compares the lists only
// after the header has come back. The lists are partial: they name just the elements a row is
// about.
struct SequenceHeaderCase {
    // Also the suffix of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores, as GoogleTest demands.
    const char* name;
    uint32_t codec;
    // The picture size, which need not be a multiple of 16. At 320x180 the coded height is 192, so
    // 12 rows are cropped; the offset counts in units of two luma rows for 4:2:0, which gives the
    // bottom offset of 6 the rows expect.
    uint32_t width, height;
    // Sent as one command after Configure's own properties; an empty list sends nothing.
    std::vector<venc::Property> properties;
    // Edits a block already filled from the session's settings, so a row sets just the fields it
    // is about.
    std::function<void(VencRawConfig&)> raw; // a raw configuration block's change, or none
    // The vps list is compared for HEVC alone, so H.264 rows leave it empty.
    std::vector<Expected> vps, sps, pps;
    std::vector<const char*> absent; // elements no parameter set may carry
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it a failing case would be printed as the raw bytes of the row.
void PrintTo(const SequenceHeaderCase& c, std::ostream* os) {
    *os << c.name;
}

// Each row runs on a fresh fixture object, so it boots its own system and can reuse the same
// session id.
class SequenceHeaderTable : public EncoderSessionTest,
                            public ::testing::WithParamInterface<SequenceHeaderCase> {};

TEST_P(SequenceHeaderTable, TheToolReadsEveryElementAsConfigured) {
    const SequenceHeaderCase& c = GetParam();
    OpenEncoder(c.codec);
    Configure(c.width, c.height);
    // An accepted set-property command brings no reply here, so any message at all fails the case.
    if (!c.properties.empty()) {
        ASSERT_TRUE(SetProperties(c.properties).empty());
    }
    // Must follow the properties: UseRawBlock copies the settings the session has derived from
    // them, and the edit goes on top of that copy.
    if (c.raw) {
        UseRawBlock(c.raw);
    }
    // Asks the session for its buffer requirements, so it comes after every configuration step and
    // before the load.
    RegisterScratch();
    ASSERT_EQ(Lifecycle(venc::CMD_LOAD_RESOURCES), std::vector<Words>{Status(venc::MSG_LOAD, 0)});
    // The allocation and the size named in the command below must stay equal, since the command
    // tells the session how much room it has.
    const uint32_t buffer = hostBuffers.allocate(1024);
    const auto replies = SendWords(venc::SequenceHeader(kSession, 1024, buffer));
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0].size(), 6u);
    // Word 3 must be zero, and word 4 is the header's length in bytes, which bounds the read from
    // host memory.
    ASSERT_EQ(replies[0][3], 0u);
    const std::vector<uint8_t> header = hostBuffers.read(buffer, replies[0][4]);
    const bool hevc = c.codec == QUARN_CODEC_HEVC;
    // The bytes are a bare elementary stream with no container, so the suffix tells the two codecs
    // apart.
    const auto trace = venctest::TraceBytes(header, hevc ? ".265" : ".264");
    ASSERT_TRUE(trace.has_value());

    const auto vps = venctest::Units(*trace, "Video Parameter Set");
    const auto sps = venctest::Units(*trace, "Sequence Parameter Set");
    const auto pps = venctest::Units(*trace, "Picture Parameter Set");
    // H.264 has no video parameter set. These counts are fatal assertions because the code below
    // indexes the first unit of each list.
    ASSERT_EQ(vps.size(), hevc ? 1u : 0u);
    ASSERT_EQ(sps.size(), 1u);
    ASSERT_EQ(pps.size(), 1u);
    if (hevc) {
        venctest::ExpectElements(*vps[0], c.vps, c.name);
    }
    // Timing differs by codec: at 30 pictures a second and a time scale of 60000, H.264 counts two
    // ticks a frame and gives 1000 units in a tick, while HEVC counts one and gives 2000.
    venctest::ExpectElements(*sps[0], c.sps, c.name);
    venctest::ExpectElements(*pps[0], c.pps, c.name);
    // Absent means not coded at all, which differs from coded as zero: transform_8x8_mode_flag
    // sits in an optional tail of the H.264 picture parameter set.
    for (const codecstreams::TraceUnit* unit : {sps[0], pps[0]}) {
        venctest::ExpectAbsent(*unit, c.absent, c.name);
    }
    // A correct header is not enough: a violation recorded by the simulated hardware fails the row
    // too, and each one is reported.
    for (const auto& v : hardware_violations()) {
        ADD_FAILURE() << v.line();
    }
}

// Host codes: profile 1 Baseline, 2 Main, 4 High; levels 256 = 3.0, 2048 = 4.0, 4096 = 4.1 (H.264);
// HEVC profile 1 Main, 4 Main Still Picture, levels 32 = 4 (120), 64 = 4.1 (123), tier in the top bits.
const SequenceHeaderCase kCases[] = {
    {"H264BaselineCropsTheRowsBelowThePicture",
     QUARN_CODEC_H264,
     320,
     180,
     {{0x1005, {1, 256}}, {0x2005002, {1, 1}}},
     {},
     {},
     {{"profile_idc", 66},
      {"constraint_set0_flag", 1},
      {"level_idc", 30},
      {"pic_width_in_mbs_minus1", 19},
      {"pic_height_in_map_units_minus1", 11},
      {"frame_cropping_flag", 1},
      {"frame_crop_right_offset", 0},
      {"frame_crop_bottom_offset", 6},
      {"pic_order_cnt_type", 2},
      {"aspect_ratio_info_present_flag", 0},
      {"timing_info_present_flag", 0},
      {"bitstream_restriction_flag", 1},
      {"max_num_reorder_frames", 0}},
     {{"entropy_coding_mode_flag", 0}},
     {"transform_8x8_mode_flag"}},
    {"H264HighWithCabacAndTransform8x8",
     QUARN_CODEC_H264,
     1280,
     720,
     {{0x1005, {4, 2048}}, {0x2005002, {2, 1}}, {0x2005025, {1}}},
     {},
     {},
     {{"profile_idc", 100}, {"level_idc", 40}, {"chroma_format_idc", 1}, {"frame_cropping_flag", 0}},
     {{"entropy_coding_mode_flag", 1}, {"transform_8x8_mode_flag", 1}},
     {}},
    {"H264MainWithBFramesCountsPicturesByLsb",
     QUARN_CODEC_H264,
     1280,
     720,
     {{0x1005, {2, 4096}}, {0x2006003, {2, 1}}},
     {},
     {},
     {{"profile_idc", 77}, {"level_idc", 41}, {"pic_order_cnt_type", 0}},
     {},
     {}},
    {"H264LongTermReferencesAllowFrameNumGaps",
     QUARN_CODEC_H264,
     1280,
     720,
     {{0x200501c, {1, 2, 0}}},
     {},
     {},
     {{"gaps_in_frame_num_allowed_flag", 1}},
     {},
     {}},
    // Hier-P layers take the layered reference structure: its 32 positions reference at most three
    // earlier pictures whatever the layer count, and layers leave frame numbers out.
    {"H264HierPOneEnhancementLayer",
     QUARN_CODEC_H264,
     1280,
     720,
     {{0x2005026, {1}}},
     {},
     {},
     {{"max_num_ref_frames", 3}, {"gaps_in_frame_num_allowed_flag", 1}},
     {},
     {}},
    {"H264HierPThreeEnhancementLayers",
     QUARN_CODEC_H264,
     1280,
     720,
     {{0x2005026, {3}}},
     {},
     {},
     {{"max_num_ref_frames", 3}, {"gaps_in_frame_num_allowed_flag", 1}, {"frame_mbs_only_flag", 1}},
     {},
     {}},
    {"H264VuiAspectSignalChromaLocationAndTiming",
     QUARN_CODEC_H264,
     1280,
     720,
     {{0x2005017, {16, 11}},
      {0x200501d, {1, 5, 1, 1, 9, 16, 9}},
      {0x200502d, {2}},
      {0x200501e, {1, 1, 60000}},
      {0x2001, {1, 30u << 16}}},
     {},
     {},
     {{"vui_parameters_present_flag", 1},
      {"aspect_ratio_idc", 4},
      {"video_format", 5},
      {"video_full_range_flag", 1},
      {"colour_primaries", 9},
      {"transfer_characteristics", 16},
      {"matrix_coefficients", 9},
      {"chroma_sample_loc_type_top_field", 2},
      {"num_units_in_tick", 1000},
      {"time_scale", 60000},
      {"fixed_frame_rate_flag", 1}},
     {},
     {}},
    {"H265MainCropsWithTheConformanceWindow",
     QUARN_CODEC_HEVC,
     320,
     180,
     {{0x1005, {1, 32}}},
     {},
     {{"vps_max_sub_layers_minus1", 0}},
     {{"general_profile_idc", 1},
      {"general_tier_flag", 0},
      {"general_level_idc", 120},
      {"pic_width_in_luma_samples", 320},
      {"pic_height_in_luma_samples", 192},
      {"conformance_window_flag", 1},
      {"conf_win_right_offset", 0},
      {"conf_win_bottom_offset", 6},
      {"pcm_enabled_flag", 0}},
     {{"tiles_enabled_flag", 0}},
     {}},
    {"H265MainStillPictureHighTier",
     QUARN_CODEC_HEVC,
     1280,
     720,
     {{0x1005, {4, 0x20000000u | 64}}},
     {},
     {},
     {{"general_profile_idc", 3}, {"general_tier_flag", 1}, {"general_level_idc", 123}},
     {},
     {}},
    {"H265VuiTimingAtTheConfiguredRate",
     QUARN_CODEC_HEVC,
     1280,
     720,
     {{0x200501e, {1, 1, 60000}}, {0x2001, {1, 30u << 16}}, {0x2005017, {64, 45}}},
     {},
     {},
     {{"vui_parameters_present_flag", 1},
      {"aspect_ratio_idc", 255},
      {"sar_width", 64},
      {"sar_height", 45},
      {"vui_timing_info_present_flag", 1},
      {"vui_num_units_in_tick", 2000},
      {"vui_time_scale", 60000}},
     {},
     {}},
    {"H265TwoHierBLayersMakeThreeSubLayers",
     QUARN_CODEC_HEVC,
     1280,
     720,
     {{0x200502c, {2}}},
     {},
     {{"vps_max_sub_layers_minus1", 2}, {"vps_max_num_reorder_pics[2]", 2}},
     {{"sps_max_sub_layers_minus1", 2},
      {"sps_temporal_id_nesting_flag", 1},
      {"sps_max_num_reorder_pics[0]", 2},
      {"sps_max_num_reorder_pics[2]", 2}},
     {},
     {}},
    // A B frame is shown before the P frame coded ahead of it: one picture to reorder.
    {"H265BFramesDeclareOnePictureToReorder",
     QUARN_CODEC_HEVC,
     1280,
     720,
     {{0x2006003, {2, 1}}},
     {},
     {{"vps_max_num_reorder_pics[0]", 1}},
     {{"sps_max_num_reorder_pics[0]", 1}},
     {},
     {}},
    {"H265PFramesReorderNothing",
     QUARN_CODEC_HEVC,
     1280,
     720,
     {{0x2006003, {30, 0}}},
     {},
     {{"vps_max_num_reorder_pics[0]", 0}},
     {{"sps_max_num_reorder_pics[0]", 0}},
     {},
     {}},
    {"H265TilesByRawConfiguration",
     QUARN_CODEC_HEVC,
     1280,
     720,
     {},
     [](VencRawConfig& b) {
         b.prefix.tilesEnable = 1;
         b.prefix.tilesEnableCopy = 1;
         // Counts are given plainly here, while the syntax codes them minus one: 2 columns read
         // back as 1, and 1 row as 0.
         b.prefix.tileColumns = 2;
         b.prefix.tileRows = 1;
         // The first column is 512 samples wide, leaving 768 of the 1280 to the second, so the
         // spacing is not uniform. The expected column_width_minus1 of 15 means 16 coding tree
         // blocks of 32 samples.
         b.prefix.tileWidth = 512;
         b.prefix.tileWidthCopy = 512;
         // The single tile row spans the whole picture height.
         b.prefix.tileHeight = 720;
     },
     {},
     {},
     {{"tiles_enabled_flag", 1},
      {"num_tile_columns_minus1", 1},
      {"num_tile_rows_minus1", 0},
      {"uniform_spacing_flag", 0},
      {"column_width_minus1[0]", 15}},
     {}},
    {"H265PcmByRawConfiguration",
     QUARN_CODEC_HEVC,
     1280,
     720,
     {},
     [](VencRawConfig& b) {
         // The bit depth elements are present in the sequence parameter set only when PCM is
         // enabled.
         b.tuning.pcmEnabled = 1;
         // Luma and chroma depths differ on purpose of the check: they read back as 7 and 6, so
         // swapped fields would show.
         b.tuning.pcmBitDepthLuma = 8;
         b.tuning.pcmBitDepthChroma = 7;
     },
     {},
     {{"pcm_enabled_flag", 1},
      {"pcm_sample_bit_depth_luma_minus1", 7},
      {"pcm_sample_bit_depth_chroma_minus1", 6}},
     {},
     {}},
};

// Makes one test per row, named after the row instead of its index, so reordering the table leaves
// test names unchanged.
INSTANTIATE_TEST_SUITE_P(Configurations, SequenceHeaderTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace e2e
