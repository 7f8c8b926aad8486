// H.264 sequence and picture parameter sets as the firmware-parsed decoder keeps them (clause 7.3.2 of
// ITU-T H.264, the MVC subset SPS of Annex H as far as two views): the records, the stores from which each
// slice takes its active pair, the default parameter sets, the comparison of a new SPS with the active
// one, the maximum number of DPB frames and the host's profile and level codes.
#pragma once

#include <cstdint>

#include "vbuffer.h"

struct H264Decoder;

inline constexpr uint32_t H264_MAX_SPS = 32;
inline constexpr uint32_t H264_MAX_PPS = 256;
inline constexpr uint32_t H264_SCALING_BUFFER_SIZE = 512;
inline constexpr uint32_t H264_SCALING_BUFFERS = 288;
inline constexpr uint32_t H264_MAX_VIEWS = 2;
inline constexpr uint32_t H264_VUI_ABSENT_TIMING = 0xFFFFFFFFu;
inline constexpr uint8_t H264_REORDER_NOT_GIVEN = 255;

// The picture-order-count function of an SPS (clause 8.2.1 by pic_order_cnt_type).
using H264PocFunction = void (*)(H264Decoder* decoder);

struct H264Sps {
    uint8_t profile_idc;
    uint8_t constraint_set_flag[6];
    uint8_t level_idc; // above 52: 41
    uint8_t seq_parameter_set_id;
    uint8_t chroma_format_idc;
    uint8_t seq_scaling_matrix_present_flag;
    uint8_t log2_max_frame_num; // the value, minus4 + 4
    uint8_t pic_order_cnt_type;
    uint8_t delta_pic_order_always_zero_flag;
    uint8_t log2_max_pic_order_cnt_lsb; // the value
    int32_t offset_for_non_ref_pic;
    int32_t offset_for_top_to_bottom_field;
    uint8_t num_ref_frames_in_pic_order_cnt_cycle;
    uint8_t max_num_ref_frames;
    uint8_t gaps_in_frame_num_value_allowed_flag;
    uint8_t frame_mbs_only_flag;
    uint8_t mb_adaptive_frame_field_flag;
    uint8_t direct_8x8_inference_flag;
    uint8_t separate_colour_plane_flag;
    uint8_t bit_depth_luma_minus8;
    uint8_t bit_depth_chroma_minus8;
    uint8_t qpprime_y_zero_transform_bypass_flag;
    uint16_t PicWidthInMbs;
    uint16_t PicHeightInMapUnits;
    uint16_t FrameHeightInMbs;
    uint16_t frame_crop_left_offset;
    uint16_t frame_crop_right_offset;
    uint16_t frame_crop_top_offset;
    uint16_t frame_crop_bottom_offset;
    uint32_t MaxFrameNum;
    uint32_t MaxDpbFrames;
    H264PocFunction pocFunction;
    // VUI.
    uint8_t aspect_ratio_info_present_flag;
    uint8_t aspect_ratio_idc;
    uint16_t sar_width;
    uint16_t sar_height;
    uint8_t vui_parameters_present_flag;
    uint32_t time_scale;        // all ones when absent
    uint32_t num_units_in_tick; // all ones when absent
    uint8_t fixed_frame_rate_flag; // 255 when absent
    uint8_t nal_hrd_parameters_present_flag;
    uint8_t nal_cpb_removal_delay_length;
    uint8_t nal_dpb_output_delay_length;
    uint8_t vcl_hrd_parameters_present_flag;
    uint8_t vcl_cpb_removal_delay_length;
    uint8_t vcl_dpb_output_delay_length;
    uint8_t bitstream_restriction_flag;
    uint32_t max_dec_frame_buffering; // at most 16
    uint8_t max_num_reorder_frames;   // 255 until read; larger values are kept as 255
    int32_t offset_for_ref_frame[256];
    // Scaling lists: the 512-byte buffer (0 when none) and its pool handle.
    uint32_t scalingListAddress;
    VbufHandle* scalingBuffer;
    uint32_t unsupported; // non-zero: the SPS must not be decoded
    uint8_t video_signal_type_present_flag;
    uint8_t video_full_range_flag;
    uint8_t colour_description_present_flag;
    uint8_t chroma_loc_info_present_flag;
    uint32_t video_format;
    uint32_t colour_primaries;
    uint32_t transfer_characteristics;
    uint32_t matrix_coefficients;
    uint32_t chroma_sample_loc_type_top_field;
    uint32_t chroma_sample_loc_type_bottom_field;
    // MVC.
    uint32_t NumViews; // 0 for a plain SPS, 1 or 2 after a subset SPS
    uint16_t view_id[H264_MAX_VIEWS];
    uint16_t num_anchor_refs_l0[H264_MAX_VIEWS];
    uint16_t anchor_ref_l0[H264_MAX_VIEWS][2];
    uint16_t num_anchor_refs_l1[H264_MAX_VIEWS];
    uint16_t anchor_ref_l1[H264_MAX_VIEWS][2];
    uint16_t num_non_anchor_refs_l0[H264_MAX_VIEWS];
    uint16_t non_anchor_ref_l0[H264_MAX_VIEWS][2];
    uint16_t num_non_anchor_refs_l1[H264_MAX_VIEWS];
    uint16_t non_anchor_ref_l1[H264_MAX_VIEWS][2];
    uint8_t sizeOverride; // the host set an input size that differs: the next comparison reports a new sequence
};

struct H264Pps {
    uint8_t pic_parameter_set_id;
    uint8_t seq_parameter_set_id;
    uint8_t entropy_coding_mode_flag;
    uint8_t bottom_field_pic_order_in_frame_present_flag;
    uint8_t num_slice_groups_minus1;
    uint8_t num_ref_idx_l0_default_active; // minus1 + 1
    uint8_t num_ref_idx_l1_default_active;
    uint8_t weighted_pred_flag;
    uint8_t weighted_bipred_idc;
    uint8_t pic_init_qp; // 26 + pic_init_qp_minus26
    int8_t chroma_qp_index_offset;
    uint8_t deblocking_filter_control_present_flag;
    uint8_t constrained_intra_pred_flag;
    uint8_t redundant_pic_cnt_present_flag;
    uint8_t transform_8x8_mode_flag;
    int8_t second_chroma_qp_index_offset;
    uint8_t pic_scaling_matrix_present_flag;
    uint32_t unsupported;
    VbufHandle* scalingBuffer;
    uint32_t scalingListAddress;
};

// The stores: 32 SPS and 256 PPS slots, one spare record of each kind, the active records (the active
// SPS is a copy target), the defaults, and the flags the parsers share.
struct H264ParamSetStore {
    H264Sps* sps[H264_MAX_SPS];
    H264Sps* spareSps;
    H264Pps* pps[H264_MAX_PPS];
    H264Pps* sparePps;
    H264Sps* activeSps;
    H264Pps* activePps;
    H264Sps* defaultSps;
    H264Pps* defaultPps;
    uint8_t subsetSpsSeen;
    uint8_t scalingListErrorSeen;
    uint8_t newSequencePending; // bit 0
};

// Host profile and level codes.
void h264DecSetProfileLevel(H264Sps* sps, uint32_t profileCode, uint32_t levelCode);
void h264DecGetProfileLevel(const H264Sps* sps, uint32_t* profileCode, uint32_t* levelCode);
// MaxDpbFrames of the record (Annex A.3.1 item h, Annex H).
void h264DecCalcMaxDpbFrames(H264Sps* sps);
// 0 equal, 1 different in ways that keep the sequence, 2 a new sequence; 0 without an active record.
uint32_t h264DecCompareSps(H264Sps* active, const H264Sps* candidate);
// The frame-size capability test.
[[nodiscard]] bool h264DecIsWithinCapability(const H264Decoder* decoder);
// Creates the default SPS and PPS and makes them active: 0, or 1 when the heap cannot serve them.
uint32_t h264DecCreateDefaultParamSets(H264Decoder* decoder);
// Makes the first stored SPS (copied over the active record) and the first stored PPS active.
void h264DecActivateFirstParamSets(H264Decoder* decoder);
// Frees every stored, spare and default record and its scaling buffer.
void h264DecFreeParamSets(H264Decoder* decoder);
// Copies an SPS over the active record (the active record keeps being the copy target).
void h264DecActivateSps(H264Decoder* decoder, const H264Sps* sps);
