// The passes of an image (HEIC) frame on the pre-processing and search unit. Core word 0x0008 = 0x100
// puts the unit in pass mode (0 ends it); each pass is started like a frame (0x2800 = 1, and 0x1404 = 1
// in the search and coding passes) and the registers tell the pass apart:
//   downscaling (0x38D0 bit 0 clear, pre-processing alone): the source luma plane through port 6 buffer 6
//     mode 1, of size 0x3840 with stride 0x3860 (low half), is decimated by nearest sample to the layer of
//     0x3844 (port 6 buffer 2 mode 0, stride 0x3874) and, when 0x3848 is set, to the layer of 0x3848
//     (port 6 buffer 4 mode 0, stride 0x3878); the layers are luma only;
//   search (0x38D0 bit 0 set, 0x3800 bits 0-3 not 9): zero motion for every 16 x 16 block of the coded
//     size 0x3834, one 8-byte entry a block in raster order (motion x and y, 16-bit signed, both 0; the
//     block's mean luma from the source; 0), into port 2 buffer 6 mode 0;
//   coding (0x3800 bits 0-3 = 9, blocks of 32): reads the search area of port 2 buffer 6 mode 1 when it
//     is described, and writes the per-block information area through port 2 buffer 7 mode 0: one
//     80-byte entry a 32 x 32 block in raster order (x | y << 16 in pixels, zero motion, the block's luma
//     sum, its sample count, the rest 0).
// No pass writes a bitstream. Each pass is logged as a job with the areas it wrote.
#pragma once

#include "core_register_block.h"
#include "encoder_descriptors.h"
#include "encoder_unit_jobs.h"

namespace codecsim {

inline constexpr uint32_t IMAGE_PASS_MODE = 0x0008;
inline constexpr uint32_t IMAGE_SEARCH_ENTRY_BYTES = 8;
inline constexpr uint32_t IMAGE_CODING_ENTRY_BYTES = 80;

bool ImagePassMode(const CoreRegisterBlock& core);
// The pre-processing part of a pass (only downscaling passes have work of their own).
void RunImagePreprocessing(CoreRegisterBlock& core, EncoderMemory& memory, EncoderUnitJob& job);
// The search or coding part of a pass.
void RunImageSearch(CoreRegisterBlock& core, EncoderMemory& memory, EncoderUnitJob& job);

} // namespace codecsim
