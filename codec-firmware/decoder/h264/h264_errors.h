// Error codes the H.264 parsers leave in the decoder for one NAL unit (0 success). The NAL walk prints the
// non-zero ones as "SPS error type %d", "PPS error type %d", "SEI error type %d" or "Slice error type %d".
#pragma once

#include <cstdint>

inline constexpr uint32_t H264_ERR_FIRST_MB = 1;            // first_mb_in_slice beyond the picture or not increasing
inline constexpr uint32_t H264_ERR_SLICE_TYPE = 2;          // slice type not supported
inline constexpr uint32_t H264_ERR_LIST_MODIFICATION = 6;
inline constexpr uint32_t H264_ERR_REF_COUNT = 7;           // too many active references
inline constexpr uint32_t H264_ERR_WEIGHT_TABLE = 8;
inline constexpr uint32_t H264_ERR_MARKING = 9;
inline constexpr uint32_t H264_ERR_CABAC_INIT = 10;
inline constexpr uint32_t H264_ERR_DEBLOCKING = 11;
inline constexpr uint32_t H264_ERR_WATCHDOG = 15;
inline constexpr uint32_t H264_ERR_SPS_ID = 18;
inline constexpr uint32_t H264_ERR_UNSUPPORTED = 19;        // unsupported parameter sets: the rest of the input is dropped
inline constexpr uint32_t H264_ERR_LOG2_MAX_FRAME_NUM = 23;
inline constexpr uint32_t H264_ERR_POC_TYPE = 24;
inline constexpr uint32_t H264_ERR_LOG2_MAX_POC_LSB = 25;
inline constexpr uint32_t H264_ERR_POC_CYCLE = 26;          // num_ref_frames_in_pic_order_cnt_cycle above 255
inline constexpr uint32_t H264_ERR_PICTURE_SIZE = 28;       // zero picture size, or a size that does not fit its field
inline constexpr uint32_t H264_ERR_HRD = 29;
inline constexpr uint32_t H264_ERR_PPS_ID = 31;             // pic_parameter_set_id above 255
inline constexpr uint32_t H264_ERR_PPS_SPS = 32;            // PPS refers to a missing or out-of-range SPS
inline constexpr uint32_t H264_ERR_LOST_FIRST_SLICES = 42;
inline constexpr uint32_t H264_ERR_NO_MEMORY = 45;
inline constexpr uint32_t H264_ERR_SEI_SPS = 50;
inline constexpr uint32_t H264_ERR_SVC = 51;
inline constexpr uint32_t H264_ERR_MVC_HEADER = 52;
inline constexpr uint32_t H264_ERR_SUBSET_SPS = 53;
inline constexpr uint32_t H264_ERR_FRAME_NUM = 54;
inline constexpr uint32_t H264_ERR_MODIFICATION_FAILED = 55;
inline constexpr uint32_t H264_ERR_MARKING_FAILED = 57;
inline constexpr uint32_t H264_ERR_MAX_REF_FRAMES = 59;
inline constexpr uint32_t H264_ERR_REF_IDX_DEFAULT = 60;
inline constexpr uint32_t H264_ERR_PIC_INIT_QP = 61;
inline constexpr uint32_t H264_ERR_SCALING_LISTS = 62;      // the engine failed the parse, or no scaling buffer is free
inline constexpr uint32_t H264_ERR_READER = 255;
