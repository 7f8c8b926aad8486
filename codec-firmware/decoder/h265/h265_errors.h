// Error codes the H.265 parsers leave in the decoder for one NAL unit (0 success). The NAL walk prints the
// non-zero ones as "SPS error type %d", "PPS error type %d", "SEI error type %d" or "Slice error type %d".
#pragma once

#include <cstdint>

inline constexpr uint32_t H265_ERR_SLICE_PPS_ID = 3; // slice_pic_parameter_set_id above 63
inline constexpr uint32_t H265_ERR_SPS_ID = 18;      // 8 sub-layers, or sps_seq_parameter_set_id above 15
inline constexpr uint32_t H265_ERR_UNSUPPORTED = 19; // the slice's SPS is unsupported
inline constexpr uint32_t H265_ERR_BIT_DEPTH = 22;   // luma or chroma deeper than 10 bits
inline constexpr uint32_t H265_ERR_LOG2_MAX_POC_LSB = 25;
inline constexpr uint32_t H265_ERR_SCALING_WORD = 34; // the engine returned an all-ones scaling-list word
inline constexpr uint32_t H265_ERR_NO_MEMORY = 45;
inline constexpr uint32_t H265_ERR_SLICE_ADDRESS =
    48; // slice_segment_address beyond the picture or not rising
inline constexpr uint32_t H265_ERR_WATCHDOG = 56;
inline constexpr uint32_t H265_ERR_SLICE_TYPE = 57;
inline constexpr uint32_t H265_ERR_POC_LSB = 58;
inline constexpr uint32_t H265_ERR_RPS_DELTA_IDX = 60;
inline constexpr uint32_t H265_ERR_RPS_ABS_DELTA = 61;
inline constexpr uint32_t H265_ERR_RPS_MISSING = 62;
inline constexpr uint32_t H265_ERR_RPS_DELTA_S0 = 63;
inline constexpr uint32_t H265_ERR_RPS_DELTA_S1 = 64;
inline constexpr uint32_t H265_ERR_LONG_TERM_COUNT = 65;
inline constexpr uint32_t H265_ERR_LT_IDX_SPS = 66;
inline constexpr uint32_t H265_ERR_COLLOCATED_REF_IDX = 67;
inline constexpr uint32_t H265_ERR_REF_COUNT_L0 = 68;
inline constexpr uint32_t H265_ERR_REF_COUNT_L1 = 69;
inline constexpr uint32_t H265_ERR_WEIGHT_TABLE = 70;
inline constexpr uint32_t H265_ERR_SLICE_QP_OFFSET = 72;
inline constexpr uint32_t H265_ERR_SLICE_DEBLOCKING = 73;
inline constexpr uint32_t H265_ERR_PPS = 74; // PPS values out of range, invalid tile counts
inline constexpr uint32_t H265_ERR_SPS = 75; // SPS transform, PCM, reference-set counts
inline constexpr uint32_t H265_ERR_SLICE_RPS_MISSING = 76;
inline constexpr uint32_t H265_ERR_LIMIT = 127; // CTB size, merge candidates, 16 entries, tile sizes
inline constexpr uint32_t H265_ERR_READER = 255;
