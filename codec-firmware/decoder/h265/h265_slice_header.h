// The H.265 slice segment header (clause 7.3.6.1 of ITU-T H.265) as the decoder keeps it, the record of
// the picture in progress and the picture-order-count state (clause 8.3.1).
#pragma once

#include <cstdint>

#include "h265_param_sets.h"

inline constexpr uint8_t H265_SLICE_B = 0;
inline constexpr uint8_t H265_SLICE_P = 1;
inline constexpr uint8_t H265_SLICE_I = 2;

// NAL unit types (Table 7-1).
inline constexpr uint32_t H265_NAL_RADL_R = 7;
inline constexpr uint32_t H265_NAL_RASL_N = 8;
inline constexpr uint32_t H265_NAL_RASL_R = 9;
inline constexpr uint32_t H265_NAL_BLA_W_LP = 16;
inline constexpr uint32_t H265_NAL_IDR_W_RADL = 19;
inline constexpr uint32_t H265_NAL_IDR_N_LP = 20;
inline constexpr uint32_t H265_NAL_CRA = 21;
inline constexpr uint32_t H265_NAL_VPS = 32;
inline constexpr uint32_t H265_NAL_SPS = 33;
inline constexpr uint32_t H265_NAL_PPS = 34;
inline constexpr uint32_t H265_NAL_AUD = 35;
inline constexpr uint32_t H265_NAL_EOS = 36;
inline constexpr uint32_t H265_NAL_PREFIX_SEI = 39;
inline constexpr uint32_t H265_NAL_SUFFIX_SEI = 40;

inline constexpr int32_t H265_NO_IRAP_YET = 0x7FFFFFFF;  // none since the start or an end of sequence
inline constexpr int32_t H265_AFTER_IDR = INT32_MIN + 1; // 0x80000001

struct H265SliceHeader {
    uint8_t irap;
    uint8_t idr;
    uint8_t bla;
    uint8_t rasl;
    uint8_t TemporalId;
    uint8_t nal_unit_type;
    uint8_t first_slice_segment_in_pic_flag;
    uint8_t no_output_of_prior_pics_flag;
    uint8_t slice_pic_parameter_set_id;
    uint8_t dependent_slice_segment_flag;
    uint32_t slice_segment_address;
    uint8_t slice_type;
    uint8_t pic_output_flag;
    uint32_t slice_pic_order_cnt_lsb;
    uint8_t short_term_ref_pic_set_idx;
    uint32_t PocLsbLt[H265_MAX_RPS_ENTRIES];
    uint8_t slice_sao_luma_flag;
    uint8_t slice_sao_chroma_flag;
    uint8_t slice_temporal_mvp_enabled_flag;
    uint8_t num_ref_idx_l0_active;
    uint8_t num_ref_idx_l1_active;
    uint8_t ref_pic_list_modification_flag_l0;
    uint8_t ref_pic_list_modification_flag_l1;
    uint8_t list_entry_l0[16];
    uint8_t list_entry_l1[16];
    uint8_t mvd_l1_zero_flag;
    uint8_t cabac_init_flag;
    uint8_t collocated_from_l0_flag;
    uint8_t collocated_ref_idx;
    uint8_t MaxNumMergeCand;
    int8_t SliceQpY;
    int8_t slice_cb_qp_offset;
    int8_t slice_cr_qp_offset;
    uint8_t weightSizes[2]; // the engine's table sizes: list 0 bytes, list 0 + list 1 bytes
    uint8_t deblocking_filter_override_flag;
    uint8_t slice_deblocking_filter_disabled_flag;
    int8_t slice_beta_offset_div2;
    int8_t slice_tc_offset_div2;
    uint8_t slice_loop_filter_across_slices_enabled_flag;
    uint32_t slice_segment_header_extension_length;
};

struct H265PrevPicInfo {
    uint16_t PicWidthInCtbsY;
    uint16_t PicHeightInCtbsY;
    uint8_t CtbSizeY;
    uint8_t tiles_enabled_flag;
    uint8_t irap;
    uint8_t bla;
    uint8_t idr;
    uint8_t TemporalId;
    uint8_t slice_pic_parameter_set_id;
    uint8_t slice_type;
    uint8_t pic_output_flag;
    uint8_t NoOutputOfPriorPicsFlag;
    uint32_t slice_pic_order_cnt_lsb;
    uint8_t short_term_ref_pic_set_idx;
    uint8_t slice_temporal_mvp_enabled_flag;
    uint8_t num_ref_idx_l0_active;
    uint8_t num_ref_idx_l1_active;
    const uint8_t* modificationFlags; // l0, then l1
    const uint8_t* listEntries[2];
    const uint32_t* PocLsbLt;
    int32_t PicOrderCntVal;
    uint8_t maxReorder;
    uint32_t maxLatencyIncreasePlus1;
    const H265Sps* sps;
};

struct H265PocState {
    int32_t PicOrderCntVal;
    int32_t prevPicOrderCntMsb;
    int32_t prevPicOrderCntLsb;
    uint8_t newSequence; // the next CRA picture starts a new order-count sequence
};

// IRAP tracking for the skipping of leading pictures.
struct H265IrapState {
    int32_t associatedIrapPoc;
    uint8_t associatedIrapIsBla;
    int32_t firstIrapPoc; // H265_NO_IRAP_YET, H265_AFTER_IDR or the POC of a CRA or BLA picture
};

// The slice segment header, in the decoder's error code.
void h265VspParseSliceHdr(H265Decoder* decoder, uint32_t nalUnitType, uint32_t temporalId);
uint32_t ox_h265VspParseRpsLt(H265Decoder* decoder, H265Sps* sps, H265SliceHeader* slice);
uint32_t ox_h265VspNumPicTotalCurr(H265Decoder* decoder, const H265Sps* sps, const H265SliceHeader* slice);
uint32_t h265VspPredWeightTable(H265Decoder* decoder, H265SliceHeader* slice, const H265Sps* sps);
[[nodiscard]] bool h265DecIsNewPicture(const H265Decoder* decoder);
void h265DecSavePrevSliceInfo(H265Decoder* decoder, bool newPicture);
void h265DecResetSliceState(H265Decoder* decoder);
// Clause 8.3.1 on the current slice header; PicOrderCntVal in the POC state.
void h265DecCalcPoc(H265Decoder* decoder);
// The POC and the skipping decision at the first slice segment of a picture: true when it is skipped.
bool h265DecDecideSkip(H265Decoder* decoder);
// Session start: a new order-count sequence, no IRAP picture yet.
void h265DecInitParseState(H265Decoder* decoder);
// An end-of-sequence NAL unit: the next picture must be an IRAP picture.
void h265DecEndOfSequence(H265Decoder* decoder);
// Ceil(Log2(n)): the bits of an index below n.
[[nodiscard]] constexpr uint32_t h265CeilLog2(uint32_t n) {
    uint32_t bits = 0;
    while (bits < 32 && (uint64_t{1} << bits) < n) {
        ++bits;
    }
    return bits;
}
