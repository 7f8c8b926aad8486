// H.265 SEI messages (clause 7.3.5 and Annex D of ITU-T H.265): the payloads a host can receive as
// extradata with the next output picture, and the presence mask that says which the access unit carried.
#pragma once

#include <cstdint>

struct H265Decoder;
struct VbufHandle;

// SEI presence mask bits (taken and cleared by the next picture).
inline constexpr uint32_t H265_SEI_FRAME_PACKING = 1u << 2;
inline constexpr uint32_t H265_SEI_USER_DATA_REGISTERED = 1u << 4;
inline constexpr uint32_t H265_SEI_USER_DATA_UNREGISTERED = 1u << 5;
inline constexpr uint32_t H265_SEI_MASTERING_DISPLAY = 1u << 6;
inline constexpr uint32_t H265_SEI_CONTENT_LIGHT_LEVEL = 1u << 7;
inline constexpr uint32_t H265_SEI_COLOUR_REMAP = 1u << 8;
inline constexpr uint32_t H265_SEI_ALTERNATIVE_TRANSFER = 1u << 9;

// Frame packing arrangement (clause D.2.16), 18 words.
struct H265FramePacking {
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
    uint32_t grid[4]; // frame0 x, y, frame1 x, y
    uint32_t reserved_byte;
    uint32_t persistence_flag;
    uint32_t upsampled_aspect_ratio_flag;
};
static_assert(sizeof(H265FramePacking) == 72);

// Mastering display colour volume (clause D.2.28), 10 words.
struct H265MasteringDisplay {
    uint32_t display_primaries_x[3];
    uint32_t display_primaries_y[3];
    uint32_t white_point_x;
    uint32_t white_point_y;
    uint32_t max_display_mastering_luminance;
    uint32_t min_display_mastering_luminance;
};
static_assert(sizeof(H265MasteringDisplay) == 40);

inline constexpr uint32_t H265_REMAP_LUT_POINTS = 33;

// Colour remapping information (clause D.2.32), 1,692 bytes.
struct H265ColourRemap {
    uint32_t colour_remap_id;
    uint32_t cancel;
    uint32_t persistence_flag;
    uint32_t video_signal_info_present_flag;
    uint32_t full_range_flag;
    uint32_t primaries;
    uint32_t transfer_function;
    uint32_t matrix_coefficients;
    uint32_t input_bit_depth;
    uint32_t output_bit_depth;
    uint32_t pre_lut_num_val[3];
    uint32_t pre_lut_coded_value[3][H265_REMAP_LUT_POINTS];
    uint32_t pre_lut_target_value[3][H265_REMAP_LUT_POINTS];
    uint32_t matrix_present_flag;
    uint32_t log2_matrix_denom;
    int32_t coeffs[3][3];
    uint32_t post_lut_num_val[3];
    uint32_t post_lut_coded_value[3][H265_REMAP_LUT_POINTS];
    uint32_t post_lut_target_value[3][H265_REMAP_LUT_POINTS];
};
static_assert(sizeof(H265ColourRemap) == 1692);

struct H265SeiState {
    uint32_t mask;
    H265FramePacking* framePacking; // allocated on first use
    H265MasteringDisplay* masteringDisplay;
    H265ColourRemap* colourRemap;
    uint32_t max_content_light_level;
    uint32_t max_pic_average_light_level;
    uint32_t preferred_transfer_characteristics;
    // The access unit's unregistered user data (one buffer of the session's user-data pool), for the
    // next picture's user-data record.
    VbufHandle* userData;
    uint32_t userDataBytes;
};

// One SEI NAL unit of nalBytes bytes (the reader past its two header bytes).
void h265VspParseSei(H265Decoder* decoder, uint32_t nalUnitType, uint32_t nalBytes);
void h265VspParseSeiPayload(H265Decoder* decoder, uint32_t nalUnitType, uint32_t payloadType,
                            uint32_t payloadSize);
// Unregistered user data a session keeps: 16 to 256 bytes.
inline constexpr uint32_t H265_USER_DATA_MIN = 16;
inline constexpr uint32_t H265_USER_DATA_MAX = 256;
// Gives the user-data buffer of the access unit back to its pool (none held: nothing).
void h265DecReleaseUserData(H265Decoder* decoder);
// Gives the records back (session end).
void h265DecFreeSei(H265Decoder* decoder);
