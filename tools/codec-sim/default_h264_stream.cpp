// The built-in H.264 stream of codec-sim decode, written element by element as ITU-T H.264 gives them
// (clauses 7.3.2.1, 7.3.2.2, 7.3.3, 7.3.4, 7.3.5 and E.1.1).
#include "default_h264_stream.h"

#include "rbsp_bits.h"

namespace codecsimtool {
namespace {

constexpr uint32_t kWidthInMbs = 20;
constexpr uint32_t kHeightInMbs = 12;
constexpr uint32_t kMbs = kWidthInMbs * kHeightInMbs;
constexpr uint32_t kLog2MaxFrameNum = 4;
constexpr uint32_t kLog2MaxPocLsb = 6;

enum class Slice : uint32_t { P = 0, B = 1, I = 2 };

void AppendNal(std::vector<uint8_t>& stream, uint32_t refIdc, uint32_t type, codecsim::RbspBits& rbsp) {
    rbsp.trailing_bits();
    stream.insert(stream.end(), {0, 0, 0, 1, static_cast<uint8_t>(refIdc << 5 | type)});
    codecsim::AppendEscaped(stream, rbsp.bytes().data(), rbsp.bytes().size());
}

void AppendSps(std::vector<uint8_t>& stream) {
    codecsim::RbspBits b;
    b.put(77, 8); // profile_idc: Main
    b.put(0, 8);  // constraint_set flags and reserved_zero_2bits
    b.put(11, 8); // level_idc 1.1
    b.put_ue(0);  // seq_parameter_set_id
    b.put_ue(kLog2MaxFrameNum - 4);
    b.put_ue(0); // pic_order_cnt_type
    b.put_ue(kLog2MaxPocLsb - 4);
    b.put_ue(2);  // max_num_ref_frames: a B picture refers to the pictures on both sides
    b.put_bit(0); // gaps_in_frame_num_value_allowed_flag
    b.put_ue(kWidthInMbs - 1);
    b.put_ue(kHeightInMbs - 1);
    b.put_bit(1); // frame_mbs_only_flag
    b.put_bit(1); // direct_8x8_inference_flag
    b.put_bit(1); // frame_cropping_flag, in units of two samples: 320x192 shows 320x180
    b.put_ue(0);
    b.put_ue(0);
    b.put_ue(0);
    b.put_ue(6);
    b.put_bit(1); // vui_parameters_present_flag
    b.put_bit(0); // aspect_ratio_info_present_flag
    b.put_bit(0); // overscan_info_present_flag
    b.put_bit(0); // video_signal_type_present_flag
    b.put_bit(0); // chroma_loc_info_present_flag
    b.put_bit(0); // timing_info_present_flag
    b.put_bit(0); // nal_hrd_parameters_present_flag
    b.put_bit(0); // vcl_hrd_parameters_present_flag
    b.put_bit(0); // pic_struct_present_flag
    b.put_bit(1); // bitstream_restriction_flag
    b.put_bit(1); // motion_vectors_over_pic_boundaries_flag
    b.put_ue(0);  // max_bytes_per_pic_denom
    b.put_ue(0);  // max_bits_per_mb_denom
    b.put_ue(16); // log2_max_mv_length_horizontal
    b.put_ue(16); // log2_max_mv_length_vertical
    b.put_ue(1);  // max_num_reorder_frames
    b.put_ue(2);  // max_dec_frame_buffering
    AppendNal(stream, 3, 7, b);
}

void AppendPps(std::vector<uint8_t>& stream) {
    codecsim::RbspBits b;
    b.put_ue(0);  // pic_parameter_set_id
    b.put_ue(0);  // seq_parameter_set_id
    b.put_bit(0); // entropy_coding_mode_flag: CAVLC
    b.put_bit(0); // bottom_field_pic_order_in_frame_present_flag
    b.put_ue(0);  // num_slice_groups_minus1
    b.put_ue(0);  // num_ref_idx_l0_default_active_minus1
    b.put_ue(0);  // num_ref_idx_l1_default_active_minus1
    b.put_bit(0); // weighted_pred_flag
    b.put(0, 2);  // weighted_bipred_idc
    b.put_se(0);  // pic_init_qp_minus26
    b.put_se(0);  // pic_init_qs_minus26
    b.put_se(0);  // chroma_qp_index_offset
    b.put_bit(1); // deblocking_filter_control_present_flag
    b.put_bit(0); // constrained_intra_pred_flag
    b.put_bit(0); // redundant_pic_cnt_present_flag
    AppendNal(stream, 3, 8, b);
}

// One slice covering the picture. I pictures carry I_PCM macroblocks of a gradient that moves with the
// display index; P and B pictures skip every macroblock.
void AppendPicture(std::vector<uint8_t>& stream, Slice type, uint32_t frameNum, uint32_t displayIndex) {
    const bool idr = type == Slice::I;
    const bool reference = type != Slice::B;
    codecsim::RbspBits b;
    b.put_ue(0); // first_mb_in_slice
    b.put_ue(static_cast<uint32_t>(type) + 5);
    b.put_ue(0); // pic_parameter_set_id
    b.put(frameNum, kLog2MaxFrameNum);
    if (idr) {
        b.put_ue(0); // idr_pic_id
    }
    b.put((2 * displayIndex) & ((1u << kLog2MaxPocLsb) - 1), kLog2MaxPocLsb);
    if (type == Slice::B) {
        b.put_bit(1); // direct_spatial_mv_pred_flag
    }
    if (type != Slice::I) {
        b.put_bit(0); // num_ref_idx_active_override_flag
        b.put_bit(0); // ref_pic_list_modification_flag_l0
        if (type == Slice::B) {
            b.put_bit(0); // ref_pic_list_modification_flag_l1
        }
    }
    if (reference) {
        b.put_bit(0); // no_output_of_prior_pics_flag or adaptive_ref_pic_marking_mode_flag
        if (idr) {
            b.put_bit(0); // long_term_reference_flag
        }
    }
    b.put_se(0); // slice_qp_delta
    b.put_ue(0); // disable_deblocking_filter_idc
    b.put_se(0); // slice_alpha_c0_offset_div2
    b.put_se(0); // slice_beta_offset_div2
    if (idr) {
        for (uint32_t mb = 0; mb < kMbs; ++mb) {
            b.put_ue(25); // mb_type I_PCM
            b.align_zero();
            const uint32_t mbX = mb % kWidthInMbs;
            const uint32_t mbY = mb / kWidthInMbs;
            for (uint32_t y = 0; y < 16; ++y) {
                for (uint32_t x = 0; x < 16; ++x) {
                    b.put(32 + ((mbX * 16 + x + mbY * 16 + y + 4 * displayIndex) % 192), 8);
                }
            }
            for (uint32_t plane = 0; plane < 2; ++plane) {
                for (uint32_t i = 0; i < 64; ++i) {
                    b.put(plane == 0 ? 96 + 8 * mbX : 160 - 8 * mbY, 8);
                }
            }
        }
    } else {
        b.put_ue(kMbs); // mb_skip_run over the whole picture
    }
    AppendNal(stream, reference ? 2 : 0, idr ? 5 : 1, b);
}

} // namespace

std::vector<uint8_t> DefaultH264Stream() {
    std::vector<uint8_t> stream;
    AppendSps(stream);
    AppendPps(stream);
    // Decoding order with frame_num: a non-reference picture takes the number after the last reference.
    const struct {
        Slice type;
        uint32_t frameNum, displayIndex;
    } pictures[] = {{Slice::I, 0, 0}, {Slice::P, 1, 2}, {Slice::B, 2, 1}, {Slice::P, 2, 4},
                    {Slice::B, 3, 3}, {Slice::P, 3, 6}, {Slice::B, 4, 5}};
    for (const auto& p : pictures) {
        AppendPicture(stream, p.type, p.frameNum, p.displayIndex);
    }
    return stream;
}

} // namespace codecsimtool
