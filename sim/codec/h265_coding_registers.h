// The H.265 coding set-up of a frame as the encoder units take it from the registers the firmware
// programmed (codec 9 in 0x3800):
//   0x0E24 bit 6 pcm_enabled_flag, bit 18 max_transform_hierarchy_depth_intra 1;
//   0x0E28 bit 3 constrained_intra_pred_flag, bit 26 transquant_bypass_enabled_flag;
//   0x0E2C bits 0-4 and 5-9 the PCM luma and chroma sample bit depths;
//   0x0E30 bits 0-5 the slice QP, bits 9-11 MaxNumMergeCand, bit 14 slice_sao_chroma_flag, bit 15
//     slice_sao_luma_flag, bit 31 cabac_init_flag;
//   0x1804 bit 5 strong_intra_smoothing_enabled_flag;
//   0x2000 bit 4 loop filter across slices, bit 5 pcm_loop_filter_disabled_flag, bit 8 deblocking on;
//   0x2004 bits 3-6 and 7-10 the tC and beta offsets (div2, 4-bit signed).
#pragma once

#include "core_register_block.h"
#include "h265_slice_coder.h"

namespace codecsim {

H265CodingSetup ReadH265Setup(const CoreRegisterBlock& core, SliceKind kind);

// 0x0E28 bit 2 (dependent_slice_segments_enabled_flag) and bits 27-31 (the slice_segment_address width).
bool H265DependentSlices(const CoreRegisterBlock& core);
unsigned H265AddressBits(const CoreRegisterBlock& core);

} // namespace codecsim
