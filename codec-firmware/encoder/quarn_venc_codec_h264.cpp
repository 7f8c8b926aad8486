/*
 * Writes the H.264 headers of a stream bit by bit: parameter sets, a filler SEI, the access unit
 * delimiter, the prefix unit and the slice headers. Units other than slices open with
 * QuarnVencNalBegin, which marks their start so that a length can replace the start code at the
 * end. Slices get a bare header byte and a header whose last part can be rewritten for another QP.
 * Parameter sets and slice headers depend on each other: field widths, default reference counts,
 * the initial QP and the deblocking flag must change together. QuarnVencH264UpdateIdrState
 * supplies the frame numbering that slice headers read.
 */
#include "quarn_venc_codec_h264.h"

#include <cstring>

#include "quarn_fatal.h"
#include "quarn_venc_codec_h265.h"
#include "quarn_venc_decision.h"

namespace {

constexpr const char* kSource = QUARN_VENC_H264_SOURCE;

constexpr uint32_t kProfileHigh = 100;
// Each header byte holds nal_ref_idc in bits 5 and 6 and the unit type in the low five bits: 0x67
// is 3 and type 7, 0x41 is 2 and type 1. The slice bytes must agree with NalRefIdc, which the
// prefix unit and the reference marking go by. kNalPrefix is the bare type.
constexpr uint8_t kNalSps = 0x67;
constexpr uint8_t kNalPps = 0x68;
constexpr uint8_t kNalSei = 0x06;
constexpr uint8_t kNalAud = 0x09;
constexpr uint8_t kNalPrefix = 14;
constexpr uint8_t kNalIdrSlice = 0x65;
constexpr uint8_t kNalRefSlice = 0x41;
constexpr uint8_t kNalSlice = 0x01;
// The picture parameter set carries this as 20 - 26 = -6 and each slice codes its QP relative to
// it, so QP 30 is written as +10. Both places must use the same value.
constexpr uint32_t kPicInitQp = 20;
constexpr uint32_t kFillerSeiPayload = 63;
constexpr uint32_t kFillerSeiBytes = 16;

inline uint32_t Flag(uint32_t value) {
    return value != 0 ? 1u : 0u;
}

// Both parameter sets ask this, because their High fields are present or absent together; a
// different answer in one would make a decoder misread the bits that follow.
bool HighProfile(const VencSharedParam* p) {
    return p->profile == kProfileHigh || p->forceHighProfile != 0;
}

// nal_ref_idc of a frame's slices and prefix unit: 0 for a non-reference non-IDR frame, 3 for an IDR, 2
// otherwise.
uint32_t NalRefIdc(const VencFrameDecision* f) {
    if (f->idr != 0) {
        return 3;
    }
    return f->is_ref != 0 ? 2 : 0;
}

void WriteVui(QuarnVencBitWriter* w, const VencSharedParam* p) {
    QuarnVencWriteVuiPicture(w, p);
    const uint32_t tick = QuarnVencVuiNumUnitsInTick(p->vuiTimeScale, p->frameRateQ16, p->codec);
    // A time scale or tick of 0 is forbidden: without a rate the timing is left out.
    const bool timing = (p->vuiFlags & (1u << 2)) != 0 && tick != 0 && p->vuiTimeScale != 0;
    QuarnVencPutBits(w, timing ? 1 : 0, 1);
    if (timing) {
        QuarnVencPut32(w, tick);
        QuarnVencPut32(w, p->vuiTimeScale);
        QuarnVencPutBits(w, Flag(p->vuiFixedFrameRate), 1);
    }
    QuarnVencPutBits(w, 0, 1); // nal_hrd_parameters_present_flag
    QuarnVencPutBits(w, 0, 1); // vcl_hrd_parameters_present_flag
    QuarnVencPutBits(w, 0, 1); // pic_struct_present_flag
    const bool restriction = (p->vuiFlags & (1u << 3)) != 0;
    QuarnVencPutBits(w, restriction ? 1 : 0, 1);
    if (restriction) {
        QuarnVencPutBits(w, 1, 1); // motion_vectors_over_pic_boundaries_flag
        QuarnVencPutUe(w, 2);      // max_bytes_per_pic_denom
        QuarnVencPutUe(w, 1);      // max_bits_per_mb_denom
        QuarnVencPutUe(w, 9);      // log2_max_mv_length_horizontal
        QuarnVencPutUe(w, 8);      // log2_max_mv_length_vertical
        QuarnVencPutUe(w, p->bFrames);
        QuarnVencPutUe(w, p->maxNumRefFrames);
    }
}

// slice_qp_delta to the end of the slice header (the part each slice rewrites).
void WriteTail(QuarnVencBitWriter* w, const VencSharedParam* p, uint32_t sliceQp) {
    QuarnVencPutSe(w, static_cast<int32_t>(sliceQp) - static_cast<int32_t>(kPicInitQp));
    // With mode 0 nothing is written, which matches the PPS control flag being 0 in that case.
    // Mode 1 turns the filter off and so has no offsets; other modes send them halved, so an
    // offset of 6 is coded as 3.
    if (p->deblockMode != 0) {
        QuarnVencPutUe(w, p->deblockMode);
        if (p->deblockMode != 1) {
            QuarnVencPutSe(w, p->sliceAlphaOffset >> 1);
            QuarnVencPutSe(w, p->sliceBetaOffset >> 1);
        }
    }
    // CABAC slice data starts on a byte boundary, and the standard fills the gap before it with
    // one bits.
    QuarnVencBitWriterAlign(w, p->cabacEnable == 1 ? 1 : 0);
    QuarnVencBitWriterFlush(w);
}

} // namespace

// Notes where the unit starts before writing the start code, since QuarnVencNalEnd puts the length
// at that spot. A length is used when the session wants it and the caller allows it.
QuarnVencNal QuarnVencNalBegin(QuarnVencBitWriter* w, const VencSharedParam* p, bool lengthPrefixAllowed) {
    const bool prefixed = p->nalLengthPrefix != 0 && lengthPrefixAllowed;
    QuarnVencNal nal = {w->cursor, prefixed};
    QuarnVencPutStartCode(w, QuarnVencNalStartCodeMode(p->tuning->specialMode, prefixed));
    return nal;
}

void QuarnVencNalEnd(QuarnVencBitWriter* w, const QuarnVencNal& nal) {
    QuarnVencPutBits(w, 1, 1); // rbsp_stop_one_bit
    QuarnVencBitWriterAlign(w, 0);
    // The flush has to come before the length is worked out from the cursor. The four bytes at the
    // start are left out: 14 bytes from the mark give a length of 10. If the writer has run out of
    // room, no length is written.
    QuarnVencBitWriterFlush(w);
    if (nal.lengthPrefixed && QuarnVencBitWriterFits(w)) {
        QuarnVencPutNalLength(nal.at, static_cast<uint32_t>(w->cursor - nal.at) - 4);
    }
}

uint32_t QuarnVencAspectRatioIdc(uint32_t width, uint32_t height) {
    struct Sar {
        uint16_t width, height;
    };
    static constexpr Sar kTable[] = {{1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33}, {24, 11},
                                     {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11}, {64, 33},
                                     {160, 99}, {4, 3},   {3, 2},   {2, 1}};
    // The position plus one is the aspect_ratio_idc, so the order of the table matters: 4:3 is the
    // 14th entry and gives 14. Ratios are compared unreduced, so 2:2 does not match 1:1 and gives
    // 255, after which the caller writes both numbers out.
    for (uint32_t i = 0; i < sizeof kTable / sizeof kTable[0]; ++i) {
        if (kTable[i].width == width && kTable[i].height == height) {
            return i + 1;
        }
    }
    return 255;
}

void QuarnVencWriteVuiPicture(QuarnVencBitWriter* w, const VencSharedParam* p) {
    const bool aspect = (p->vuiFlags & (1u << 0)) != 0;
    QuarnVencPutBits(w, aspect ? 1 : 0, 1);
    if (aspect) {
        const uint32_t idc = QuarnVencAspectRatioIdc(p->aspectRatioWidth, p->aspectRatioHeight);
        QuarnVencPutBits(w, idc, 8);
        if (idc == 255) {
            QuarnVencPutBits(w, p->aspectRatioWidth, 16);
            QuarnVencPutBits(w, p->aspectRatioHeight, 16);
        }
    }
    QuarnVencPutBits(w, 0, 1); // overscan_info_present_flag
    const bool signal = (p->vuiFlags & (1u << 1)) != 0;
    QuarnVencPutBits(w, signal ? 1 : 0, 1);
    if (signal) {
        // With cscMode on, the host's colour settings give way to fixed ones: limited range, and
        // code 1, BT.709, for primaries, transfer and matrix.
        const bool csc = p->tuning->cscMode != 0;
        QuarnVencPutBits(w, csc ? 1 : p->videoFormat, 3);
        QuarnVencPutBits(w, csc ? 0 : p->videoFullRange, 1);
        const bool colour = csc || p->colourDescription == 1;
        QuarnVencPutBits(w, csc ? 1 : Flag(p->colourDescription), 1);
        if (colour) {
            QuarnVencPutBits(w, csc ? 1 : p->colourPrimaries, 8);
            QuarnVencPutBits(w, csc ? 1 : p->transferCharacteristics, 8);
            QuarnVencPutBits(w, csc ? 1 : p->matrixCoefficients, 8);
        }
    }
    const bool location = (p->vuiFlags & (1u << 4)) != 0;
    QuarnVencPutBits(w, location ? 1 : 0, 1);
    if (location) {
        QuarnVencPutUe(w, p->chroma_loc_info);
        QuarnVencPutUe(w, p->chroma_loc_info);
    }
}

void QuarnVencH264WriteSps(QuarnVencBitWriter* w, const VencSharedParam* p, uint32_t lengthPrefixAllowed) {
    const QuarnVencNal nal = QuarnVencNalBegin(w, p, lengthPrefixAllowed != 0);
    QuarnVencPutBits(w, kNalSps, 8);
    const bool high = HighProfile(p);
    QuarnVencPutBits(w, p->forceHighProfile != 0 ? kProfileHigh : p->profile, 8);
    const uint32_t constraints = Flag(p->constraintSet0Flag) << 7 | Flag(p->constraintSet1Flag) << 6 |
                                 Flag(p->constraintSet3Flag) << 4 | Flag(p->constraintSet4Flag) << 3 |
                                 Flag(p->constraintSet5Flag) << 2;
    QuarnVencPutBits(w, constraints, 8);
    QuarnVencPutBits(w, p->level, 8);
    QuarnVencPutUe(w, 0); // seq_parameter_set_id
    if (high) {
        QuarnVencPutUe(w, p->chromaFormatIdc);
        QuarnVencPutUe(w, 0);      // bit_depth_luma_minus8
        QuarnVencPutUe(w, 0);      // bit_depth_chroma_minus8
        QuarnVencPutBits(w, 0, 1); // qpprime_y_zero_transform_bypass_flag
        // A present matrix with no lists sent makes a decoder use the standard's default scaling
        // lists; a 0 flag means flat ones.
        if (p->scalingMatrixPresent == 1) {
            QuarnVencPutBits(w, 1, 1);
            QuarnVencPutBits(w, 0, 8); // eight seq_scaling_list_present_flag
        } else {
            QuarnVencPutBits(w, 0, 1);
        }
    }
    QuarnVencPutUe(w, p->log2MaxFrameNumMinus4);
    QuarnVencPutUe(w, p->picOrderCntType);
    if (p->picOrderCntType == 0) {
        QuarnVencPutUe(w, 1); // log2_max_pic_order_cnt_lsb_minus4: 5-bit LSBs
    }
    QuarnVencPutUe(w, p->maxNumRefFrames);
    // Allows gaps in frame_num, so that a decoder does not take frames left out of the stream for
    // lost ones.
    const bool gaps = p->layerStructure != 0 || (p->rawConfigUsed == 0 && p->ltrMode != 0);
    QuarnVencPutBits(w, gaps ? 1 : 0, 1);
    QuarnVencPutUe(w, p->mbWide - 1);
    QuarnVencPutUe(w, p->mbHigh - 1);
    QuarnVencPutBits(w, 1, 1); // frame_mbs_only_flag
    QuarnVencPutBits(w, 1, 1); // direct_8x8_inference_flag
    const bool crop = p->outputWidth % 16 != 0 || p->outputHeight % 16 != 0;
    QuarnVencPutBits(w, crop ? 1 : 0, 1);
    if (crop) {
        // The picture is coded in whole macroblocks, and 4:2:0 cropping is counted in steps of two
        // samples: 1080 rows need 68 macroblock rows, 1088 lines, so bottom is 8 and is written as
        // 4. Monochrome counts single samples.
        uint32_t right = 16 * p->mbWide - p->outputWidth;
        uint32_t bottom = 16 * p->mbHigh - p->outputHeight;
        if (p->chromaFormatIdc == 1) {
            right /= 2;
            bottom /= 2;
        } else {
            assert_loop(p->chromaFormatIdc == 0 ? 1 : 0, __LINE__, kSource, nullptr);
        }
        QuarnVencPutUe(w, 0);
        QuarnVencPutUe(w, right);
        QuarnVencPutUe(w, 0);
        QuarnVencPutUe(w, bottom);
    }
    const bool vui = p->vuiFlags != 0;
    QuarnVencPutBits(w, vui ? 1 : 0, 1);
    if (vui) {
        WriteVui(w, p);
    }
    QuarnVencNalEnd(w, nal);
}

void QuarnVencH264WritePps(QuarnVencBitWriter* w, const VencSharedParam* p, uint32_t id,
                           uint32_t lengthPrefixAllowed) {
    const QuarnVencNal nal = QuarnVencNalBegin(w, p, lengthPrefixAllowed != 0);
    QuarnVencPutBits(w, kNalPps, 8);
    QuarnVencPutUe(w, id);
    QuarnVencPutUe(w, id);
    QuarnVencPutBits(w, Flag(p->cabacEnable), 1);
    QuarnVencPutBits(w, 0, 1); // bottom_field_pic_order_in_frame_present_flag
    QuarnVencPutUe(w, 0);      // num_slice_groups_minus1
    QuarnVencPutUe(w, p->numRefIdxL0Default - 1u);
    QuarnVencPutUe(w, p->numRefIdxL1Default - 1u);
    QuarnVencPutBits(w, 0, 1); // weighted_pred_flag
    QuarnVencPutBits(w, 0, 2); // weighted_bipred_idc
    QuarnVencPutSe(w, static_cast<int32_t>(kPicInitQp) - 26);
    QuarnVencPutSe(w, 0); // pic_init_qs_minus26
    QuarnVencPutSe(w, 0); // chroma_qp_index_offset
    QuarnVencPutBits(w, p->deblockMode != 0 ? 1 : 0, 1);
    QuarnVencPutBits(w, Flag(p->tuning->constrainedIntraPred), 1);
    QuarnVencPutBits(w, 0, 1); // redundant_pic_cnt_present_flag
    if (HighProfile(p)) {
        QuarnVencPutBits(w, Flag(p->transform8x8), 1);
        QuarnVencPutBits(w, 0, 1); // pic_scaling_matrix_present_flag
        QuarnVencPutSe(w, 0);      // second_chroma_qp_index_offset
    }
    QuarnVencNalEnd(w, nal);
}

void QuarnVencH264WriteFillerSei(const VencSharedParam* p, QuarnVencBitWriter* w) {
    // The slice writers leave emulation prevention off, so it is set again before this unit.
    w->emulationPrevention = 1;
    const QuarnVencNal nal = QuarnVencNalBegin(w, p, true);
    QuarnVencPutBits(w, kNalSei, 8);
    QuarnVencPutBits(w, kFillerSeiPayload, 8);
    QuarnVencPutBits(w, kFillerSeiBytes, 8);
    for (uint32_t i = 0; i < kFillerSeiBytes; ++i) {
        QuarnVencPutBits(w, 0xFF, 8);
    }
    QuarnVencNalEnd(w, nal);
}

void QuarnVencH264WriteAud(const VencSharedParam* p, const VencFrameDecision* f, QuarnVencBitWriter* w) {
    const QuarnVencNal nal = QuarnVencNalBegin(w, p, true);
    QuarnVencPutBits(w, kNalAud, 8);
    QuarnVencPutBits(w, f->frame_type, 3); // primary_pic_type: 0 I, 1 P, 2 B
    QuarnVencNalEnd(w, nal);
}

void QuarnVencH264WritePrefixNal(const VencSharedParam* p, const VencFrameDecision* f, QuarnVencBitWriter* w) {
    const QuarnVencNal nal = QuarnVencNalBegin(w, p, true);
    // Type and importance share the byte: an IDR gives 14 | 3 << 5 = 0x6E. The fields after it add
    // up to 24 bits, so the unit ends on a byte boundary and needs no alignment.
    QuarnVencPutBits(w, kNalPrefix | NalRefIdc(f) << 5, 8);
    QuarnVencPutBits(w, 1, 1); // svc_extension_flag
    QuarnVencPutBits(w, Flag(f->idr), 1);
    QuarnVencPutBits(w, f->priority_id, 6);
    QuarnVencPutBits(w, 1, 1); // no_inter_layer_pred_flag
    QuarnVencPutBits(w, 0, 3); // dependency_id
    QuarnVencPutBits(w, 0, 4); // quality_id
    QuarnVencPutBits(w, f->temporal_id, 3);
    QuarnVencPutBits(w, 0, 1); // use_ref_base_pic_flag
    QuarnVencPutBits(w, 1, 1); // discardable_flag
    QuarnVencPutBits(w, 1, 1); // output_flag
    QuarnVencPutBits(w, 3, 2); // reserved_three_2bits
    // No payload and no trailing bits: exactly four bytes after the start code.
    QuarnVencBitWriterFlush(w);
    // QuarnVencNalEnd would add a stop bit, so its length step is repeated here instead.
    if (nal.lengthPrefixed && QuarnVencBitWriterFits(w)) {
        QuarnVencPutNalLength(nal.at, static_cast<uint32_t>(w->cursor - nal.at) - 4);
    }
}

void QuarnVencH264WriteSliceNalHeader(const VencSharedParam*, const VencFrameDecision* f, QuarnVencBitWriter* w) {
    w->emulationPrevention = 0;
    const uint8_t header = f->idr == 1 ? kNalIdrSlice : f->is_ref != 0 ? kNalRefSlice : kNalSlice;
    QuarnVencPutBits(w, header, 8);
    QuarnVencBitWriterFlush(w);
}

uint32_t QuarnVencH264WriteSliceHeader(const VencSharedParam* p, VencFrameDecision* f, QuarnVencBitWriter* w) {
    w->emulationPrevention = 0;
    static constexpr uint32_t kSliceType[3] = {2, 0, 1};
    // A frame type beyond B is coded as B, which also keeps the index inside the table that turns
    // I, P and B into slice_type 2, 0 and 1.
    const uint8_t type = f->frame_type <= QUARN_VENC_FRAME_B ? f->frame_type : QUARN_VENC_FRAME_B;
    const bool predicted = type != QUARN_VENC_FRAME_I;
    const bool bidirectional = type == QUARN_VENC_FRAME_B;
    QuarnVencPutUe(w, kSliceType[type]);
    QuarnVencPutUe(w, 0); // pic_parameter_set_id
    QuarnVencPutBits(w, f->frame_num, p->log2MaxFrameNumMinus4 + 4u);
    if (f->idr == 1) {
        QuarnVencPutUe(w, f->idr_pic_id);
    }
    if (p->picOrderCntType == 0) {
        // The five bits must match the LSB length given in the SPS. A raw configuration scales the
        // value by 4 and wraps it at 32, so 10 becomes 40 and then 8.
        const uint32_t lsb = p->rawConfigUsed != 0 ? ((f->poc_lsb % 32) * 4) % 32 : f->poc_lsb & 31u;
        QuarnVencPutBits(w, lsb, 5);
    }
    if (bidirectional) {
        QuarnVencPutBits(w, 1, 1); // direct_spatial_mv_pred_flag
    }
    if (predicted) {
        // H.264 requires both counts behind the override flag in a B slice.
        const bool overrideL0 = f->num_ref_idx_active != p->numRefIdxL0Default;
        const bool overrideL1 = bidirectional && f->num_ref_idx_l1 != p->numRefIdxL1Default;
        QuarnVencPutBits(w, overrideL0 || overrideL1 ? 1 : 0, 1);
        if (overrideL0 || overrideL1) {
            QuarnVencPutUe(w, f->num_ref_idx_active - 1u);
            if (bidirectional) {
                QuarnVencPutUe(w, f->num_ref_idx_l1 - 1u);
            }
        }
        QuarnVencPutBits(w, f->ref_mod_count > 0 ? 1 : 0, 1);
        if (f->ref_mod_count > 0) {
            const uint32_t count =
                f->ref_mod_count < QUARN_VENC_MAX_REF_MODS ? f->ref_mod_count : QUARN_VENC_MAX_REF_MODS;
            for (uint32_t i = 0; i < count; ++i) {
                QuarnVencPutUe(w, f->ref_mod[i].first);
                QuarnVencPutUe(w, f->ref_mod[i].second);
            }
            QuarnVencPutUe(w, 3);
        }
        if (bidirectional) {
            QuarnVencPutBits(w, 0, 1); // ref_pic_list_modification_flag_l1
        }
    }
    // Marking syntax exists just for units with a nonzero nal_ref_idc, so this test has to agree
    // with the slice's header byte.
    if (NalRefIdc(f) != 0) {
        if (f->idr != 0) {
            QuarnVencPutBits(w, 0, 1); // no_output_of_prior_pics_flag
            QuarnVencPutBits(w, p->ltrMode != 0 && p->ltrCount != 0 ? 1 : 0, 1);
        } else if (f->mmco_count > 0) {
            QuarnVencPutBits(w, 1, 1); // adaptive_ref_pic_marking_mode_flag
            const uint32_t count = f->mmco_count < QUARN_VENC_MAX_MMCOS ? f->mmco_count : QUARN_VENC_MAX_MMCOS;
            for (uint32_t i = 0; i < count; ++i) {
                const VencSyntaxPair& op = f->mmco[i];
                // In hybrid mode operations other than 6 are dropped, and each 6, which makes the
                // current picture a long-term reference, is written after an operation 1.
                if (p->hybridEnable == 1) {
                    if (op.first != 6) {
                        continue;
                    }
                    QuarnVencPutUe(w, 1); // unmark the previous picture
                    QuarnVencPutUe(w, 0);
                    QuarnVencPutUe(w, 6);
                    QuarnVencPutUe(w, op.second);
                } else {
                    QuarnVencPutUe(w, op.first);
                    if (op.first != 5) {
                        QuarnVencPutUe(w, op.second);
                    }
                }
            }
            QuarnVencPutUe(w, 0);
        } else {
            QuarnVencPutBits(w, 0, 1);
        }
    }
    if (p->cabacEnable == 1 && predicted) {
        QuarnVencPutUe(w, p->cabacModel);
    }
    // The copy must be taken before the tail, the first part that depends on the slice QP. Another
    // slice can resume from it with QuarnVencH264WriteSliceTail and its own QP instead of building
    // the whole header again.
    f->slice_hdr_snapshot = *w;
    WriteTail(w, p, f->slice_qp);
    return 0;
}

void QuarnVencH264WriteSliceTail(const VencSharedParam* p, uint32_t sliceQp, QuarnVencBitWriter* w) {
    WriteTail(w, p, sliceQp);
}

// Run it once per frame, before the slice header that reads these fields; a second run would
// advance them again. frame_num rises after a reference frame: an IDR used as reference has 0, the
// next reference P 1, a non-reference P 2, and the frame after that 2 again.
void QuarnVencH264UpdateIdrState(VencFrameDecision* f) {
    if (f->idr != 0) {
        f->frame_num = 0;
        if (f->idr_pic_id_reset == 1) {
            f->idr_pic_id = 0;
        } else if (f->keep_idr_pic_id == 0) {
            // Two IDR pictures in a row need different ids; 65535 wraps to 0.
            f->idr_pic_id = (f->idr_pic_id + 1) & 0xFFFFu;
        }
    } else if (f->prev_was_ref == 1) {
        ++f->frame_num;
    }
    f->prev_was_ref = f->is_ref == 1 ? 1 : 0;
    // The order count moves in steps of two and stays within five bits: a poc of 17 gives 2 * 1 =
    // 2.
    f->poc_lsb = static_cast<uint32_t>(2 * (f->poc % 16));
}
