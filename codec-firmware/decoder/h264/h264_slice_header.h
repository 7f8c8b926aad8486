// The H.264 slice header as the decoder keeps it (clause 7.3.3 of ITU-T H.264 with the MVC NAL unit header
// extension of Annex H), with the reference list modification, the weight table words and the decoded
// reference picture marking, and the record of the picture in progress that later stages read.
#pragma once

#include <cstdint>

struct H264Sps;

inline constexpr uint32_t H264_MAX_LIST_OPERATIONS = 32;
inline constexpr uint32_t H264_MAX_MARKING_OPERATIONS = 32;

// MVC NAL unit header extension (prefix NAL unit or type-20 slice); base-view values for types 1 and 5.
struct H264MvcNalHeader {
    uint8_t prefixSeen;
    uint8_t non_idr_flag;
    uint8_t priority_id;
    uint8_t temporal_id;
    uint16_t view_id;
    uint8_t anchor_pic_flag;
    uint8_t inter_view_flag;
};

// ref_pic_list_modification of one list.
struct H264ListModification {
    uint32_t ref_pic_list_modification_flag;
    uint32_t modification_of_pic_nums_idc[H264_MAX_LIST_OPERATIONS + 1]; // the entry after the last is 3
    uint32_t abs_diff_pic_num_minus1[H264_MAX_LIST_OPERATIONS];
    uint32_t long_term_pic_num[H264_MAX_LIST_OPERATIONS];
    uint32_t abs_diff_view_idx_minus1[H264_MAX_LIST_OPERATIONS];
};

// dec_ref_pic_marking.
struct H264Marking {
    uint8_t no_output_of_prior_pics_flag;
    uint8_t long_term_reference_flag;
    uint8_t adaptive_ref_pic_marking_mode_flag;
    uint32_t operationCount;
    uint32_t memory_management_control_operation[H264_MAX_MARKING_OPERATIONS + 1]; // ends with 0
    uint32_t difference_of_pic_nums[H264_MAX_MARKING_OPERATIONS]; // difference_of_pic_nums_minus1 + 1
    uint32_t long_term_pic_num[H264_MAX_MARKING_OPERATIONS];
    uint32_t long_term_frame_idx[H264_MAX_MARKING_OPERATIONS];
    int32_t MaxLongTermFrameIdx; // max_long_term_frame_idx_plus1 - 1 (operation 4)
};

// The weight-table words the engine returns.
struct H264WeightRecord {
    uint32_t words[4];
    uint8_t valid;
};

struct H264SliceHeader {
    H264MvcNalHeader mvc;
    uint16_t first_mb_in_slice;
    uint32_t frame_num;
    uint16_t colour_plane_id;
    uint8_t slice_type; // 0..9 as coded
    uint8_t pic_parameter_set_id;
    uint8_t field_pic_flag;
    uint8_t bottom_field_flag;
    int32_t pic_order_cnt_lsb;
    int32_t delta_pic_order_cnt_bottom;
    int32_t delta_pic_order_cnt[2];
    uint8_t redundant_pic_cnt;
    uint8_t direct_spatial_mv_pred_flag;
    uint8_t num_ref_idx_l0_active; // 0 when the list is unused
    uint8_t num_ref_idx_l1_active;
    uint8_t cabac_init_idc;
    int32_t slice_qp_delta;
    int32_t SliceQPY; // pic_init_qp + slice_qp_delta
    uint8_t disable_deblocking_filter_idc;
    int8_t slice_alpha_c0_offset_div2;
    int8_t slice_beta_offset_div2;
    uint8_t MbaffFrameFlag;
    uint8_t nal_ref_idc;
    uint8_t IdrPicFlag;
    uint16_t idr_pic_id;
    uint8_t mmco5;
    uint8_t luma_log2_weight_denom;
    uint8_t chroma_log2_weight_denom;
    H264ListModification modification[2];
    H264Marking marking;
    H264WeightRecord weights;
};

// Picture structure.
inline constexpr uint8_t H264_TOP_FIELD = 1;
inline constexpr uint8_t H264_BOTTOM_FIELD = 2;
inline constexpr uint8_t H264_FRAME = 3;

// The picture in progress.
struct H264PrevSliceInfo {
    uint16_t view_id;
    uint16_t viewIndex;
    uint8_t anchor_pic_flag;
    uint8_t inter_view_flag;
    uint8_t pic_parameter_set_id;
    uint8_t structure;
    uint8_t slice_type;
    uint8_t nal_ref_idc;
    uint8_t IdrPicFlag;
    uint16_t idr_pic_id;
    uint8_t MbaffFrameFlag;
    uint8_t field_pic_flag;
    uint8_t bottom_field_flag;
    uint8_t num_ref_idx_l0_active;
    uint8_t num_ref_idx_l1_active;
    uint8_t listsChanged;
    int32_t pic_order_cnt_lsb;
    int32_t delta_pic_order_cnt_bottom;
    int32_t delta_pic_order_cnt[2];
    uint32_t frame_num;
    H264Marking marking;
    const H264ListModification* modification; // list 0 and list 1
    const H264Sps* sps;
};

// Slice types by their value modulo 5.
[[nodiscard]] inline uint32_t H264SliceKind(uint32_t sliceType) {
    return sliceType % 5;
}
inline constexpr uint32_t H264_SLICE_P = 0;
inline constexpr uint32_t H264_SLICE_B = 1;
inline constexpr uint32_t H264_SLICE_I = 2;
inline constexpr uint32_t H264_SLICE_SP = 3;
inline constexpr uint32_t H264_SLICE_SI = 4;
