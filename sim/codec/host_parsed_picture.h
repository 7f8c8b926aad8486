// What a host that parses the stream itself sends with each picture of a host-parsed decode session: the
// picture parameters of the codec's decode command as plain fields (named as the command's layout names
// them), the picture's bytes, and what the host keeps of the picture for itself (order counts, display
// order, the output buffer it decodes into). The host-side parameter builders (`host_parsed_h264.h`, ...)
// fill it from the stream and its header trace; the host peer packs it into the command.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace codecsim {

inline constexpr uint8_t HOST_PARSED_NO_PICTURE = 0x7f; // an empty entry of a reference list

enum class HostParsedCodec { H264, H265, Vp8, Vp9 };

// The scaling lists of ITU-T H.264 clause 7.4.2.1.1, in the order they are coded (zig-zag or field
// scan): six 4x4 and six 8x8 lists (two of them used outside 4:4:4). Flat (16) when none are coded.
struct H264ScalingLists {
    std::array<std::array<uint8_t, 16>, 6> list4x4{};
    std::array<std::array<uint8_t, 64>, 6> list8x8{};
};

// The fields of the H.264 decode command's picture parameters.
struct H264PictureParameters {
    uint16_t wFrameWidthInMbsMinus1 = 0;
    uint16_t wFrameHeightInMbsMinus1 = 0; // in map units
    uint8_t CurrPic = 0;                  // bits 0-6 output buffer, bit 7 bottom field
    uint8_t num_ref_frames = 0;
    // Bit 0 field_pic_flag, 1 MbaffFrameFlag, 2 residual_colour_transform_flag, 4-5 chroma_format_idc,
    // 7 constrained_intra_pred_flag, 8 weighted_pred_flag, 9-10 weighted_bipred_idc, 12 frame_mbs_only_flag,
    // 13 transform_8x8_mode_flag.
    uint16_t wBitFields = 0;
    uint8_t bit_depth_luma_minus8 = 0;
    uint8_t bit_depth_chroma_minus8 = 0;
    std::array<int32_t, 2> CurrFieldOrderCnt{}; // top, bottom
    std::array<uint8_t, 16> RefFrameList{};     // bits 0-6 output buffer (0x7f empty), bit 7 long-term
    std::array<std::array<int32_t, 2>, 16> FieldOrderCntList{};
    int8_t chroma_qp_index_offset = 0;
    int8_t second_chroma_qp_index_offset = 0;
    uint8_t ContinuationFlag = 1;
    int8_t pic_init_qp_minus26 = 0;
    uint8_t num_ref_idx_l0_active_minus1 = 0;
    uint8_t num_ref_idx_l1_active_minus1 = 0;
    std::array<uint16_t, 16> FrameNumList{}; // frame_num, or LongTermFrameIdx of a long-term entry
    uint32_t UsedForReferenceFlags = 0;      // bits 2i, 2i+1: entry i's top and bottom field
    uint16_t NonExistingFrameFlags = 0;      // bit i: entry i is a frame a frame_num gap left
    uint16_t frame_num = 0;
    uint8_t log2_max_frame_num_minus4 = 0;
    uint8_t pic_order_cnt_type = 0;
    uint8_t log2_max_pic_order_cnt_lsb_minus4 = 0;
    uint8_t delta_pic_order_always_zero_flag = 0;
    uint8_t direct_8x8_inference_flag = 0;
    uint8_t entropy_coding_mode_flag = 0;
    uint8_t pic_order_present_flag = 0;
    uint8_t num_slice_groups_minus1 = 0;
    uint8_t deblocking_filter_control_present_flag = 0;
    uint8_t redundant_pic_cnt_present_flag = 0;
    uint8_t RefPicFlag = 0;              // nal_ref_idc != 0
    uint32_t scalingMatricesPresent = 1; // word 3 of the command: never 0
    H264ScalingLists scalingLists;
};

// The scaling factors of ITU-T H.265 clause 7.4.5 as coded (up-right diagonal order): sizeId 0 (4x4) to
// 3 (32x32, two matrices), and the DC factors of 16x16 and 32x32. All 16 when scaling is off.
struct H265ScalingLists {
    std::array<std::array<uint8_t, 16>, 6> lists4x4{};
    std::array<std::array<uint8_t, 64>, 6> lists8x8{};
    std::array<std::array<uint8_t, 64>, 6> lists16x16{};
    std::array<std::array<uint8_t, 64>, 2> lists32x32{};
    std::array<uint8_t, 6> dc16x16{};
    std::array<uint8_t, 2> dc32x32{};
};

// The fields of the H.265 decode command's picture parameters.
struct H265PictureParameters {
    uint16_t PicWidthInMinCbsY = 0;
    uint16_t PicHeightInMinCbsY = 0;
    // Bits 0-1 chroma_format_idc, 2 separate_colour_plane_flag, 3-5 bit_depth_luma_minus8, 6-8
    // bit_depth_chroma_minus8, 9-12 log2_max_pic_order_cnt_lsb_minus4.
    uint16_t wFormatAndSequenceInfoFlags = 0;
    uint8_t CurrPic = 0; // bits 0-6 output buffer
    uint8_t sps_max_dec_pic_buffering_minus1 = 0;
    uint8_t log2_min_luma_coding_block_size_minus3 = 0;
    uint8_t log2_diff_max_min_luma_coding_block_size = 0;
    uint8_t log2_min_transform_block_size_minus2 = 0;
    uint8_t log2_diff_max_min_transform_block_size = 0;
    uint8_t max_transform_hierarchy_depth_inter = 0;
    uint8_t max_transform_hierarchy_depth_intra = 0;
    uint8_t num_short_term_ref_pic_sets = 0;
    uint8_t num_long_term_ref_pics_sps = 0;
    uint8_t num_ref_idx_l0_default_active_minus1 = 0;
    uint8_t num_ref_idx_l1_default_active_minus1 = 0;
    int8_t init_qp_minus26 = 0;
    uint8_t ucNumDeltaPocsOfRefRpsIdx = 0;
    uint32_t dwCodingParamToolFlags = 0;              // the sequence's coding tools, as the command lays them
    uint32_t dwCodingSettingPicturePropertyFlags = 0; // the picture set's flags, likewise
    int8_t pps_cb_qp_offset = 0;
    int8_t pps_cr_qp_offset = 0;
    uint8_t num_tile_columns_minus1 = 0;
    uint8_t num_tile_rows_minus1 = 0;
    std::array<uint16_t, 19> column_width_minus1{}; // as coded (none with uniform spacing)
    std::array<uint16_t, 21> row_height_minus1{};
    uint8_t diff_cu_qp_delta_depth = 0;
    int8_t pps_beta_offset_div2 = 0;
    int8_t pps_tc_offset_div2 = 0;
    uint8_t log2_parallel_merge_level_minus2 = 0;
    int32_t CurrPicOrderCntVal = 0;
    std::array<uint8_t, 15> RefPicList{}; // bits 0-6 output buffer (0x7f empty), bit 7 long-term
    std::array<int32_t, 15> PicOrderCntValList{};
    std::array<uint8_t, 8> RefPicSetStCurrBefore{}; // indices into RefPicList (0xff unused)
    std::array<uint8_t, 8> RefPicSetStCurrAfter{};
    std::array<uint8_t, 8> RefPicSetLtCurr{};
    uint32_t scalingMatricesPresent = 1; // word 3 of the command
    H265ScalingLists scalingLists;
};

// The fields of the VP9 decode command's picture parameters.
struct Vp9PictureParameters {
    uint8_t CurrPic = 0; // bits 0-6 output buffer
    uint8_t profile = 0;
    // Bit 0 frame_type, 1 show_frame, 2 error_resilient_mode, 3 subsampling_x, 4 subsampling_y,
    // 6 refresh_frame_context, 7 frame_parallel_decoding_mode, 8 intra_only, 9-10 frame_context_idx,
    // 11-12 reset_frame_context, 13 allow_high_precision_mv.
    uint16_t wFormatAndPictureInfoFlags = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t BitDepthMinus8Luma = 0;
    uint8_t interp_filter = 0;
    uint8_t refresh_frame_flags = 0;
    std::array<uint8_t, 8> ref_frame_map{}; // each slot's output buffer (0xff: none yet)
    std::array<uint32_t, 8> ref_frame_coded_width{};
    std::array<uint32_t, 8> ref_frame_coded_height{};
    std::array<uint8_t, 3> frame_refs{};          // the buffers of LAST, GOLDEN and ALTREF
    std::array<uint8_t, 4> ref_frame_sign_bias{}; // index 0 (intra) unused
    uint8_t use_prev_in_find_mvs = 0;
    uint8_t show_existing_frame = 0; // the frame shows ref_frame_map[frame_to_show_map_idx]
};

// The fields of the VP8 decode command's picture parameters (RFC 6386 names).
struct Vp8PictureParameters {
    uint32_t first_part_size = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t CurrPic = 0;
    // Bit 0 frame_type (0 key frame), bits 1-3 version, bit 4 show_frame.
    uint8_t frameTagFlags = 0;
    uint8_t LastRefIdx = 0; // the output buffers of the last, golden and altref frames it refers to
    uint8_t GoldenRefIdx = 0;
    uint8_t AltRefIdx = 0;
    uint8_t sign_bias_golden = 0;
    uint8_t sign_bias_alternate = 0;
    uint8_t refresh_entropy_probs = 0;
};

// One picture (an H.264 frame or field, an H.265 picture, a VP8 or VP9 frame) as the host sends it.
struct HostParsedPicture {
    uint32_t decodeIndex = 0;  // in decode order, counted from 0
    uint64_t streamOffset = 0; // of its first byte in the file
    std::vector<uint8_t> data; // the bytes the decode command's input buffer holds
    // The bytes of the file the picture came in: its access unit, its IVF frame (of which a VP9 superframe
    // holds several pictures).
    uint64_t packetOffset = 0;
    uint64_t packetSize = 0;
    uint32_t width = 0; // luma size in pixels, after the cropping the stream asks for
    uint32_t height = 0;
    uint8_t outputBuffer = 0; // the output buffer it is decoded into
    int32_t poc = 0;          // picture order count (H.264: of the frame, or of the field)
    bool secondField = false; // the second field of a frame (H.264), decoded into the first one's buffer
    // Place in the host's display order (frames, not fields); nothing for a picture never shown.
    std::optional<uint32_t> displayIndex;
    std::optional<H264PictureParameters> h264;
    std::optional<H265PictureParameters> h265;
    std::optional<Vp9PictureParameters> vp9;
    std::optional<Vp8PictureParameters> vp8;
};

struct HostParsedStream {
    HostParsedCodec codec = HostParsedCodec::H264;
    std::vector<HostParsedPicture> pictures; // in decode order
    uint32_t outputBuffers = 0;              // the output buffers the pictures use (indices below it)
    std::string error; // why the stream or its trace was refused: "line 57: ...", "picture 3: ..."
};

} // namespace codecsim
