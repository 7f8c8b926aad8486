// H.265 sequence and picture parameter sets as the firmware-parsed decoder keeps them (clauses 7.3.2.2,
// 7.3.2.3, 7.3.3 and E.2.1 of ITU-T H.265): the records, the stores from which each slice segment takes
// its active pair, the default parameter sets, the comparison of a new SPS with the sequence in use, the
// tile layout, the clamp of the DPB size to the level's MaxDpbSize and the host's profile and level codes.
#pragma once

#include <cstdint>

#include "vbuffer.h"

struct H265Decoder;

inline constexpr uint32_t H265_MAX_SPS = 16;
inline constexpr uint32_t H265_MAX_PPS = 64;
inline constexpr uint32_t H265_MAX_ST_RPS = 64;
inline constexpr uint32_t H265_MAX_RPS_ENTRIES = 16;
inline constexpr uint32_t H265_MAX_LT_SPS = 32;
inline constexpr uint32_t H265_MAX_SUB_LAYERS = 7;
inline constexpr uint32_t H265_SUB_LAYER_MAXIMUM = 7; // entry 7 of the per-sub-layer arrays
inline constexpr uint32_t H265_MAX_TILES = 160;       // columns or rows the stream engine's FIFOs hold
inline constexpr uint32_t H265_SCALING_BUFFER_SIZE = 1024;
inline constexpr uint32_t H265_SCALING_BUFFERS = 80;
inline constexpr uint32_t H265_PROFILE_MAIN = 77;
inline constexpr uint32_t H265_PROFILE_MAIN10 = 88;
inline constexpr uint32_t H265_TIMING_ABSENT = 0xFFFFFFFFu;
inline constexpr uint32_t H265_LEVEL_51 = 153;

// The picture-order-count function of an SPS (clause 8.3.1).
using H265PocFunction = void (*)(H265Decoder* decoder);

// One short-term reference picture set (clause 7.3.7), with the long-term entries of a slice after it.
struct H265StRps {
    uint32_t delta_idx_minus1;
    uint8_t delta_rps_sign;
    uint32_t abs_delta_rps_minus1;
    uint8_t NumNegativePics;
    uint8_t NumPositivePics;
    uint8_t num_long_term_sps;
    uint8_t num_long_term_pics;
    uint8_t NumDeltaPocs;
    int32_t DeltaPoc[H265_MAX_RPS_ENTRIES]; // long-term: the distance back, or H265_LT_LSB_ONLY
    uint8_t UsedByCurrPic[H265_MAX_RPS_ENTRIES];
};
inline constexpr int32_t H265_LT_LSB_ONLY = INT32_MIN; // 0x80000000: only the POC LSBs are known

struct H265SubLayer {
    uint8_t sub_layer_profile_present_flag;
    uint8_t sub_layer_level_present_flag;
    uint8_t sub_layer_profile_space;
    uint8_t sub_layer_tier_flag;
    uint8_t sub_layer_profile_idc;
    uint8_t sub_layer_level_idc;
    uint32_t sub_layer_profile_compatibility;
};

struct H265Sps {
    // profile_tier_level.
    uint8_t general_profile_space;
    uint8_t general_tier_flag;
    uint8_t general_profile_idc;
    uint8_t general_level_idc;
    uint32_t general_profile_compatibility; // flag j in bit 31 - j
    H265SubLayer subLayers[8];
    uint32_t profile; // H265_PROFILE_MAIN or H265_PROFILE_MAIN10
    uint8_t sps_video_parameter_set_id;
    uint8_t sps_temporal_id_nesting_flag;
    uint8_t subLayerCount;
    uint8_t sps_seq_parameter_set_id;
    uint8_t chroma_format_idc;
    uint8_t separate_colour_plane_flag;
    uint16_t pic_width_in_luma_samples;
    uint16_t pic_height_in_luma_samples;
    uint16_t conf_win_left_offset;
    uint16_t conf_win_right_offset;
    uint16_t conf_win_top_offset;
    uint16_t conf_win_bottom_offset;
    uint8_t pcm_enabled_flag;
    uint8_t pcm_sample_bit_depth_luma;
    uint8_t pcm_sample_bit_depth_chroma;
    uint8_t bit_depth_luma_minus8;
    uint8_t bit_depth_chroma_minus8;
    uint8_t log2_max_pic_order_cnt_lsb;
    uint8_t max_dec_pic_buffering[8]; // entry 7: the maximum over the sub-layers read
    uint8_t num_reorder_pics[8];
    uint32_t max_latency_increase_plus1[8];
    uint8_t MinCbLog2SizeY;
    uint8_t CtbLog2SizeY;
    uint8_t MinCbSizeY;
    uint8_t CtbSizeY; // 64 at most
    uint8_t ctbLog2MinusMinTbLog2;
    uint8_t MinTbLog2SizeY;
    uint8_t MaxTbLog2SizeY;
    uint8_t Log2MinIpcmCbSizeY;
    uint8_t Log2MaxIpcmCbSizeY;
    uint8_t max_transform_hierarchy_depth_inter;
    uint8_t max_transform_hierarchy_depth_intra;
    uint8_t scaling_list_enabled_flag;
    uint8_t sps_scaling_list_data_present_flag;
    uint8_t amp_enabled_flag;
    uint8_t sample_adaptive_offset_enabled_flag;
    uint8_t pcm_loop_filter_disabled_flag;
    uint8_t num_short_term_ref_pic_sets;
    H265StRps* stRps[H265_MAX_ST_RPS + 1]; // entry num_short_term_ref_pic_sets: the slice header's own set
    uint8_t long_term_ref_pics_present_flag;
    uint8_t num_long_term_ref_pics_sps;
    uint32_t lt_ref_pic_poc_lsb_sps[H265_MAX_LT_SPS];
    uint8_t used_by_curr_pic_lt_sps_flag[H265_MAX_LT_SPS];
    uint8_t sps_temporal_mvp_enabled_flag;
    uint8_t strong_intra_smoothing_enabled_flag;
    uint8_t vui_parameters_present_flag;
    uint32_t sps_extension;
    uint16_t PicWidthInCtbsY;
    uint16_t PicHeightInCtbsY;
    H265PocFunction pocFunction;
    uint32_t scalingWords[3];
    VbufHandle* scalingBuffer;
    uint32_t scalingAddress;
    uint32_t unsupported; // non-zero: the SPS must not be decoded
    // VUI.
    uint16_t aspect_ratio_info_present_flag;
    uint16_t aspect_ratio_idc;
    uint16_t sar_width;
    uint16_t sar_height;
    uint32_t vui_time_scale;
    uint32_t vui_num_units_in_tick;
    uint8_t timingAbsent; // 255 when absent
    uint8_t video_signal_type_present_flag;
    uint8_t video_full_range_flag;
    uint8_t colour_description_present_flag;
    uint8_t chroma_loc_info_present_flag;
    uint32_t video_format;
    uint32_t colour_primaries;
    uint32_t transfer_characteristics;
    uint32_t matrix_coeffs;
    uint32_t chroma_sample_loc_type_top_field;
    uint32_t chroma_sample_loc_type_bottom_field;
    uint8_t forceChange; // the sequence reference record only
};

struct H265Pps {
    uint8_t pps_pic_parameter_set_id;
    uint8_t pps_seq_parameter_set_id;
    uint8_t sign_data_hiding_enabled_flag;
    uint8_t cabac_init_present_flag;
    uint8_t num_ref_idx_l0_default_active;
    uint8_t num_ref_idx_l1_default_active;
    uint8_t init_qp;
    uint8_t constrained_intra_pred_flag;
    uint8_t transform_skip_enabled_flag;
    uint8_t cu_qp_delta_enabled_flag;
    uint8_t diff_cu_qp_delta_depth;
    int8_t pps_cb_qp_offset;
    int8_t pps_cr_qp_offset;
    uint8_t pps_slice_chroma_qp_offsets_present_flag;
    uint8_t weighted_pred_flag;
    uint8_t weighted_bipred_flag;
    uint8_t output_flag_present_flag;
    uint8_t transquant_bypass_enabled_flag;
    uint8_t dependent_slice_segments_enabled_flag;
    uint8_t tiles_enabled_flag;
    uint8_t entropy_coding_sync_enabled_flag;
    uint8_t uniform_spacing_flag;
    uint16_t num_tile_columns;
    uint16_t num_tile_rows;
    uint16_t* tileSizes; // column widths, then row heights, in CTBs
    uint8_t loop_filter_across_tiles_enabled_flag;
    uint8_t pps_loop_filter_across_slices_enabled_flag;
    uint8_t deblocking_filter_control_present_flag;
    uint8_t deblocking_filter_override_enabled_flag;
    uint8_t pps_deblocking_filter_disabled_flag;
    int8_t pps_beta_offset_div2;
    int8_t pps_tc_offset_div2;
    uint8_t pps_scaling_list_data_present_flag;
    uint8_t lists_modification_present_flag;
    uint8_t log2_parallel_merge_level_minus2;
    uint8_t num_extra_slice_header_bits;
    uint8_t slice_segment_header_extension_present_flag;
    uint32_t pps_extension;
    uint32_t scalingWords[3];
    VbufHandle* scalingBuffer;
    uint32_t scalingAddress;
};

struct H265ParamSetStore {
    H265Sps* sps[H265_MAX_SPS];
    H265Sps* spareSps;
    H265Pps* pps[H265_MAX_PPS];
    H265Pps* sparePps;
    H265Sps* retiredSps; // a replaced record that was active when its slot was taken
    H265Sps* activeSps;
    H265Pps* activePps;
    H265Sps* defaultSps; // also the sequence reference record
    H265Pps* defaultPps;
    uint8_t scalingListErrorSeen; // a reader error in the SPS's scaling-list step (may be forgiven)
};

// The firmware-parsed hooks: parse one SPS or PPS NAL unit whose two header bytes were read. Return 0;
// the outcome is the decoder's error code.
uint32_t ox_h265VspParseSps(H265Decoder* decoder);
uint32_t ox_h265VspParsePps(H265Decoder* decoder);
void h265VspSpsParser(H265Decoder* decoder, H265Sps* sps);
void h265VspParsePtl(H265Decoder* decoder, uint32_t profilePresentFlag, uint32_t subLayers, H265Sps* sps);

// Default SPS and PPS, made active; 0 or 45. Freed with the store.
uint32_t h265DecCreateDefaultParamSets(H265Decoder* decoder);
void h265DecFreeParamSets(H265Decoder* decoder);
// Makes an SPS active; a retired record that is no longer active becomes the spare (or is freed).
void h265DecActivateSps(H265Decoder* decoder, H265Sps* sps);
void h265DecRetireSps(H265Decoder* decoder, H265Sps* sps);
void h265DecSelectActiveParamSets(H265Decoder* decoder);
// 1 when the new SPS starts another sequence than the reference record describes (copies the values).
uint32_t h265DecSpsChanged(H265Sps* reference, const H265Sps* sps);
// The tile sizes of the active PPS against the active SPS, at the first slice segment of a picture.
void h265DecCompleteTileSizes(H265Decoder* decoder);
void h265DecClampMaxDecPicBuffering(H265Sps* sps);
[[nodiscard]] uint32_t h265DecMaxDpbSize(uint32_t picSizeInSamplesY, uint32_t levelIdc);
void h265DecSetProfileLevel(H265Sps* sps, uint32_t hostProfile, uint32_t hostLevel);
void h265DecGetProfileLevel(const H265Sps* sps, uint32_t* hostProfile, uint32_t* hostLevel);
// Allocates (first time) and clears the short-term set of that index; 0 or 45.
uint32_t h265DecAllocSliceRps(H265Sps* sps, uint32_t index);
// The SPS's maximum max_dec_pic_buffering, reorder and latency.
[[nodiscard]] inline uint32_t h265SpsMaxDecPicBuffering(const H265Sps* sps) {
    return sps->max_dec_pic_buffering[H265_SUB_LAYER_MAXIMUM];
}
