// The SEI state of the H.264 decoder (clause 7.3.2.3 and Annex D of ITU-T H.264): which messages the
// current access unit carried and the values kept of them.
#pragma once

#include <cstdint>

struct VbufHandle;

// SEI flags (read and cleared by the done messages).
inline constexpr uint32_t H264_SEI_RECOVERY_POINT = 1u << 1;
inline constexpr uint32_t H264_SEI_FRAME_PACKING = 1u << 2;
inline constexpr uint32_t H264_SEI_PAN_SCAN = 1u << 3;
inline constexpr uint32_t H264_SEI_USER_DATA_REGISTERED = 1u << 4;
inline constexpr uint32_t H264_SEI_USER_DATA_UNREGISTERED = 1u << 5;

struct H264PanScanRect {
    uint32_t pan_scan_rect_id;
    uint8_t cancel;
    uint8_t count;         // pan_scan_cnt_minus1 + 1, at most 3
    int32_t offsets[3][4]; // left, right, top, bottom
    uint32_t repetition_period;
};

struct H264RecoveryPoint {
    uint32_t recovery_frame_cnt;
    uint8_t exact_match_flag;
    uint8_t broken_link_flag;
    uint8_t changing_slice_group_idc;
};

// Frame packing arrangement, 18 words.
struct H264FramePacking {
    uint32_t id;
    uint32_t cancel;
    uint32_t type;
    uint32_t quincunx_sampling_flag;
    uint32_t content_interpretation_type;
    uint32_t spatial_flipping_flag;
    uint32_t frame0_flipped_flag;
    uint32_t field_views_flag;
    uint32_t current_frame_is_frame0_flag;
    uint32_t frame0_self_contained_flag;
    uint32_t frame1_self_contained_flag;
    uint32_t frame0_grid_position_x;
    uint32_t frame0_grid_position_y;
    uint32_t frame1_grid_position_x;
    uint32_t frame1_grid_position_y;
    uint32_t reserved_byte;
    uint32_t repetition_period;
    uint32_t extension_flag;
};
static_assert(sizeof(H264FramePacking) == 72);

struct H264SeiState {
    uint32_t flags;
    uint32_t cpb_removal_delay;
    uint32_t dpb_output_delay;
    uint8_t picTimingPresent;
    H264PanScanRect panScan;
    H264RecoveryPoint recovery;
    H264FramePacking* framePacking; // allocated on first use
    uint32_t userDataPosition;      // read position of the SEI NAL unit, for user-data recording
    VbufHandle* userData;           // the access unit's unregistered user data (user-data pool)
};
