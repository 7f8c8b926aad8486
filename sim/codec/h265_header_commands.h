// The H.265 commands of the header engine, added to every core's engine:
//   0x0D scaling_list_data() (long, 0x878 bit 8): the engine reads the whole structure and writes the
//        resolved lists into the reader window (id 0x10, 1,024 bytes): 6 4x4 lists at 0, 6 8x8 lists of
//        sizeId 1 at 96, 6 of sizeId 2 at 480, the two 32x32 lists (matrixId 0 and 3) at 864, each in
//        coded (up-right diagonal) order, then the six DC values of sizeId 2 at 992 and the two of sizeId
//        3 at 998. Predicted lists are copied from their reference, delta 0 gives the default list of
//        Tables 7-5 and 7-6 (DC 16). Three result words: w0 bit k = list k (in the order above, 0..19) was
//        coded explicitly, w1 bit k = list k took the default values, w2 = bytes written (1,000). A reader
//        error or a prediction delta beyond the list's matrixId gives 0xFFFFFFFF in all three.
//   0x10 list_entry_lX (0x10000000 | v << 8 | n - 1): n reads of v bits (0 bits give 0); the n words come
//        with 0x878 bit 6 (0x874 bits 11-15 then count them).
//   0x0C pred_weight_table (0x0C010000) with 0x80C: bits 0-1 slice_type (0 B, 1 P), bit 2 chroma present,
//        bits 3-6 num_ref_idx_l0_active - 1, bits 7-10 num_ref_idx_l1_active - 1 (B only), bits 12 and up
//        the offset from the reader window's base where the table goes. Per list and reference six int8
//        {delta_luma_weight, luma_offset, delta_cb_weight, ChromaOffset Cb, delta_cr_weight, ChromaOffset
//        Cr} (0 when a flag is 0), list 0 first: at most 192 bytes. After the weight delay 0x878 bit 2 and
//        one word: luma_log2_weight_denom | ChromaLog2WeightDenom << 4 | list 0 bytes << 8 | list 1 bytes
//        << 16; 0xFFFFFFFF on a reader error.
#pragma once

namespace codecsim {

class HeaderEngine;

void AddH265HeaderCommands(HeaderEngine& engine);

} // namespace codecsim
