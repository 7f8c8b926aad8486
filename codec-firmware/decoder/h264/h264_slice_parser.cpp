// H.264 slice headers through the header engine, new-picture detection and the picture in progress.
#include "h264_slice_parser.h"

#include "cce_reader.h"
#include "h264_decoder.h"
#include "h264_errors.h"
#include "h264_nal_walk.h"
#include "quarn_debuglog.h"

namespace {

// The engine answers list modification and marking commands with a run of words. Bit 31 reports a
// failure, bit 30 closes the run, bits 26 to 28 hold the operation code and bits 0 to 25 its
// operand.
constexpr uint32_t kEndWord = 1u << 30;
constexpr uint32_t kFailWord = 1u << 31;

// For the word 0x08000005 this gives code 2, and Value gives 5.
uint32_t Code(uint32_t word) {
    return (word >> 26) & 7u;
}
uint32_t Value(uint32_t word) {
    return word & 0x3FFFFFFu;
}

// Accepts the coded types 1 and 6. The three tests take the type as coded, so callers need not
// reduce it first.
bool IsB(uint32_t sliceType) {
    return H264SliceKind(sliceType) == H264_SLICE_B;
}
bool IsP(uint32_t sliceType) {
    return H264SliceKind(sliceType) == H264_SLICE_P;
}
bool IsI(uint32_t sliceType) {
    return H264SliceKind(sliceType) == H264_SLICE_I;
}

// The operations of one list as the engine gives them; false on a failure word or too many operations.
bool ReadListModification(CceReader* reader, H264ListModification* m, uint32_t limit, uint32_t largestCode) {
    // One command yields many answers: the loop pops words until the end or failure bit, and
    // leaving it earlier requires a drain so that the remaining words are not taken for the answer
    // to a later command.
    CceReader_Push(reader, CCE_CMD_LIST_MODIFICATION | (limit << 8));
    uint32_t i = 0;
    for (;;) {
        const uint32_t word = CceReader_Pop(reader);
        if ((word & kFailWord) != 0) {
            m->ref_pic_list_modification_flag = 0;
            return false;
        }
        // Tested before the room check, so a completely full list is accepted: with a limit of 16,
        // sixteen operations and the end word pass, while a seventeenth operation is refused.
        if ((word & kEndWord) != 0) {
            break;
        }
        const uint32_t idc = Code(word);
        // Operations beyond the list's room (n words, 32 entries) are refused, never stored.
        if (idc > largestCode || i >= limit || i >= H264_MAX_LIST_OPERATIONS) {
            m->ref_pic_list_modification_flag = 0;
            CceReader_Drain(reader);
            return false;
        }
        m->modification_of_pic_nums_idc[i] = idc;
        // The operand goes into the array that belongs to its code, at the operation's own index.
        // For a given i just that array is meaningful; the others hold the 0 from the reset.
        if (idc == 0 || idc == 1) {
            m->abs_diff_pic_num_minus1[i] = Value(word);
        } else if (idc == 2) {
            m->long_term_pic_num[i] = Value(word);
        } else {
            m->abs_diff_view_idx_minus1[i] = Value(word);
        }
        ++i;
    }
    // The flag reflects whether operations arrived, so a list sent with no operations counts as
    // unmodified.
    m->ref_pic_list_modification_flag = i > 0 ? 1 : 0;
    // The array has one entry more than the operation limit, which leaves room for this terminator
    // at index 32.
    m->modification_of_pic_nums_idc[i] = 3;
    return true;
}

// Needs slice_type and field_pic_flag to be set already: they decide how many lists are read and
// how many operations each may have.
void ReadModifications(H264Decoder* decoder, uint32_t largestCode) {
    CceReader* reader = &decoder->reader;
    H264SliceHeader& s = decoder->slice;
    const uint32_t limit = s.field_pic_flag != 0 ? 32 : 16;
    // Both lists are emptied and terminated first, so list 1 of a P slice reads as having no
    // operations instead of keeping those of an earlier B slice.
    s.modification[0] = H264ListModification{};
    s.modification[1] = H264ListModification{};
    s.modification[0].modification_of_pic_nums_idc[0] = 3;
    s.modification[1].modification_of_pic_nums_idc[0] = 3;
    const uint32_t lists = IsB(s.slice_type) ? 2 : 1;
    for (uint32_t list = 0; list < lists; ++list) {
        if (!ReadListModification(reader, &s.modification[list], limit, largestCode)) {
            reader->errorCode = H264_ERR_LIST_MODIFICATION;
            return;
        }
    }
    (void)CceReader_ResEmptyCheck(reader, __func__, __LINE__);
}

// The view index of a view_id in the SPS's view list (0 when absent or beyond the second view).
uint16_t ViewIndex(const H264Sps* sps, uint16_t viewId) {
    if (sps == nullptr) {
        return 0;
    }
    // Bounded by the array as well as by the SPS's own count, which may be larger. A result of 0
    // does not tell a missing view from the first one.
    for (uint32_t i = 0; i < sps->NumViews && i < H264_MAX_VIEWS; ++i) {
        if (sps->view_id[i] == viewId) {
            return static_cast<uint16_t>(i);
        }
    }
    return 0;
}

void Finish(CceReader* reader) {
    CceReader_Drain(reader);
}

} // namespace

void h264VspRefPicListReordering(H264Decoder* decoder) {
    // Codes up to 3 are accepted here. The MVC variant below goes up to 5, because type-20 slices
    // can also reorder by view index with codes 4 and 5.
    ReadModifications(decoder, 3);
}

void h264VspMvcRefPicListReordering(H264Decoder* decoder) {
    ReadModifications(decoder, 5);
}

// Has the engine parse the explicit weights into the weight ring and keeps the returned words. The
// slice's reference counts, slice type and decoder->sliceSps must be set beforehand, as the
// command is built from them.
void h264VspPredWeightTable(H264Decoder* decoder) {
    CceReader* reader = &decoder->reader;
    H264SliceHeader& s = decoder->slice;
    const H264Sps* sps = decoder->sliceSps;
    // The engine takes the last index instead of the count: 3 active entries become 2. An unused
    // list becomes 32, a value no real index reaches.
    const uint32_t l0 = s.num_ref_idx_l0_active != 0 ? s.num_ref_idx_l0_active - 1u : 32u;
    const uint32_t l1 = s.num_ref_idx_l1_active != 0 ? s.num_ref_idx_l1_active - 1u : 32u;
    const uint32_t chroma = sps->chroma_format_idc;
    const uint32_t pSlice = IsP(s.slice_type) ? 1u : 0u;
    CceReader_SetWindow(reader->core, CCE_WINDOW_WEIGHT_RING, decoder->weightRing, decoder->weightRingSize);
    // For a P slice with weightOffset 0, chroma format 1 and 3 entries in list 0, this is 16 << 12
    // | 1 | 1 << 2 | 2 << 3 = 0x10015. The unused list 1 contributes 0 here, since 32 & 0xF is 0,
    // but keeps its full 0x20 in the command word.
    const uint32_t parameters = ((decoder->weightOffset + 16) << 12) | pSlice | (chroma != 0 ? 1u : 0u) << 2 |
                                (l0 & 0xFu) << 3 | (l1 & 0xFu) << 7;
    const uint32_t command = CCE_CMD_WEIGHT_TABLE | (chroma & 3u) << 16 | (l1 & 0xFFu) << 8 | (l0 & 0xFFu);
    // Cleared before the request, so a failed one leaves valid at 0.
    s.weights = H264WeightRecord{};
    if (!CceReader_WeightTable(reader, parameters, command, s.weights.words)) {
        return;
    }
    // Word 0 carries luma in bits 8 to 15 and chroma in bits 16 to 23: 0x00050600 gives 6 and 5.
    // Denominators of 0 to 7 are accepted, and valid is set for them alone.
    s.luma_log2_weight_denom = static_cast<uint8_t>((s.weights.words[0] >> 8) & 0xFFu);
    s.chroma_log2_weight_denom = static_cast<uint8_t>((s.weights.words[0] >> 16) & 0xFFu);
    if (s.luma_log2_weight_denom < 8 && s.chroma_log2_weight_denom < 8) {
        s.weights.valid = 1;
    } else {
        reader->errorCode = H264_ERR_WEIGHT_TABLE;
    }
    (void)CceReader_ResEmptyCheck(reader, __func__, __LINE__);
}

// Reads dec_ref_pic_marking into slice.marking. It relies on IdrPicFlag and field_pic_flag being
// set, and starts from an empty record so that nothing of the previous slice's marking remains.
void h264VspGetRefPicMarkingInfo(H264Decoder* decoder) {
    CceReader* reader = &decoder->reader;
    H264SliceHeader& s = decoder->slice;
    H264Marking& m = s.marking;
    s.mmco5 = 0;
    m = H264Marking{};
    // IDR pictures carry two flags in place of operations; asking the engine for operations here
    // would misread those bits.
    if (s.IdrPicFlag != 0) {
        m.no_output_of_prior_pics_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
        m.long_term_reference_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
        (void)CceReader_ResEmptyCheck(reader, __func__, __LINE__);
        return;
    }
    const uint32_t limit = s.field_pic_flag != 0 ? 32 : 16;
    CceReader_Push(reader, CCE_CMD_MARKING | (limit << 8));
    uint32_t i = 0;
    for (;;) {
        const uint32_t word = CceReader_Pop(reader);
        if ((word & kFailWord) != 0) {
            reader->errorCode = H264_ERR_MARKING;
            m.adaptive_ref_pic_marking_mode_flag = 0;
            CceReader_Drain(reader);
            return;
        }
        if ((word & kEndWord) != 0) {
            break;
        }
        // More operations than the record holds: refused, never stored past it.
        if (i >= H264_MAX_MARKING_OPERATIONS || i >= limit) {
            reader->errorCode = H264_ERR_MARKING;
            m.adaptive_ref_pic_marking_mode_flag = 0;
            m.operationCount = 0;
            CceReader_Drain(reader);
            return;
        }
        const uint32_t operation = Code(word);
        const uint32_t value = Value(word);
        // With a three-bit code this can only be 7. It is logged, stored and counted like the
        // others, and parsing goes on.
        if (operation > 6) {
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Error in MMCO val %d, continue as a minor error\n", __func__,
                             __LINE__, static_cast<int>(operation));
        }
        m.memory_management_control_operation[i] = operation;
        switch (operation) {
        case 1:
            // The stream codes the difference minus 1; the record keeps the real difference, so a
            // coded 0 is stored as 1.
            m.difference_of_pic_nums[i] = value + 1;
            break;
        case 2:
            m.long_term_pic_num[i] = value;
            break;
        case 3: {
            m.difference_of_pic_nums[i] = value + 1;
            // Operation 3 has two operands and the second comes in a word of its own. It must be
            // popped here, or the next round would take it for an operation.
            const uint32_t index = CceReader_Pop(reader);
            if ((index & kFailWord) != 0) {
                reader->errorCode = H264_ERR_MARKING;
                m.adaptive_ref_pic_marking_mode_flag = 0;
                CceReader_Drain(reader);
                return;
            }
            m.long_term_frame_idx[i] = Value(index);
            break;
        }
        case 4:
            // The stream codes the index plus 1, so a coded 0 gives -1, meaning that no long-term
            // frame index is allowed.
            m.MaxLongTermFrameIdx = static_cast<int32_t>(value) - 1;
            break;
        case 5:
            // Kept outside the operation list as well, so later stages can see the full reset
            // without searching the list.
            s.mmco5 = 1;
            break;
        case 6:
            m.long_term_frame_idx[i] = value;
            break;
        default:
            break;
        }
        ++i;
    }
    // Set only once the run has ended properly; after a failure the count stays 0, whatever the
    // arrays hold by then.
    m.operationCount = i;
    m.adaptive_ref_pic_marking_mode_flag = i > 0 ? 1 : 0;
    m.memory_management_control_operation[i] = 0;
    (void)CceReader_ResEmptyCheck(reader, __func__, __LINE__);
}

// Parses one slice header into decoder->slice in bitstream order, with each field deciding which
// later ones exist. On a failure it sets the reader's errorCode, drains the reader and returns,
// leaving decoder->slice partly updated; callers must check errorCode before using it. The active
// SPS is touched only at the end, after the whole header has passed.
void h264VspParseSliceHdr(H264Decoder* decoder, uint32_t nalUnitType, uint32_t nalRefIdc) {
    CceReader* reader = &decoder->reader;
    H264SliceHeader& s = decoder->slice;
    H264ParamSetStore& params = decoder->params;
    h264VspParsePrefix(decoder, nalUnitType, nalRefIdc);
    if (reader->errorCode != 0) {
        Finish(reader);
        return;
    }
    s.mmco5 = 0;
    s.nal_ref_idc = static_cast<uint8_t>(nalRefIdc);
    // Depends on h264VspParsePrefix having just set non_idr_flag, whether read or inferred.
    s.IdrPicFlag = s.mvc.non_idr_flag == 0 ? 1 : 0;
    // The three requests are queued together and answered in the same order, so the pops below
    // must match the pushes one for one.
    CceReader_Push(reader, CCE_CMD_UE);
    CceReader_Push(reader, CCE_CMD_UE);
    CceReader_Push(reader, CCE_CMD_UE);
    const uint32_t firstMb = CceReader_Pop(reader);
    const uint32_t sliceType = CceReader_Pop(reader);
    const uint32_t ppsId = CceReader_Pop(reader);
    s.first_mb_in_slice = static_cast<uint16_t>(firstMb);
    // Checked on the full value, before it is narrowed to 8 bits: a coded 256 would otherwise turn
    // into type 0.
    if (sliceType > 9) {
        reader->errorCode = H264_ERR_SLICE_TYPE;
        Finish(reader);
        return;
    }
    s.slice_type = static_cast<uint8_t>(sliceType);
    // An id beyond the 256 slots names no stored PPS: the active one is used.
    const H264Pps* pps = ppsId < H264_MAX_PPS ? params.pps[ppsId] : nullptr;
    if (pps == nullptr) {
        QuarnDiag_Printf(QUARN_DBG_MED, "Using active PPS\n");
        pps = params.activePps;
    }
    s.pic_parameter_set_id = pps->pic_parameter_set_id;
    const H264Sps* sps = nullptr;
    if (pps->seq_parameter_set_id >= H264_MAX_SPS) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "Slice error type H264_SLICE_SPS_ID\n");
        sps = params.activeSps;
    } else if ((sps = params.sps[pps->seq_parameter_set_id]) == nullptr) {
        QuarnDiag_Printf(QUARN_DBG_MED, "Using active SPS\n");
        sps = params.activeSps;
    }
    if (sps->unsupported != 0 || pps->unsupported != 0) {
        reader->errorCode = H264_ERR_UNSUPPORTED;
        Finish(reader);
        return;
    }
    decoder->profile_idc = sps->profile_idc;
    // Later slices that name an id without a stored PPS fall back to this one.
    params.activePps = const_cast<H264Pps*>(pps);
    // h264VspPredWeightTable and h264DecIsNewPicture read the SPS from here, so it must be set
    // before either runs.
    decoder->sliceSps = sps;
    decoder->slicePps = pps;
    const uint32_t kind = H264SliceKind(sliceType);
    // SP and SI slices are refused under every profile, and B slices under profile 66, the
    // Baseline profile, which has none.
    if (kind == H264_SLICE_SP || kind == H264_SLICE_SI || (kind == H264_SLICE_B && sps->profile_idc == 66)) {
        reader->errorCode = H264_ERR_SLICE_TYPE;
        Finish(reader);
        return;
    }
    s.colour_plane_id = 0;
    if (sps->chroma_format_idc == 3 && sps->separate_colour_plane_flag != 0) {
        s.colour_plane_id = static_cast<uint16_t>(CceReader_U(reader, 2));
    }
    s.frame_num = CceReader_U(reader, sps->log2_max_frame_num);
    if (s.frame_num > sps->MaxFrameNum) {
        reader->errorCode = H264_ERR_FRAME_NUM;
        Finish(reader);
        return;
    }
    s.field_pic_flag = 0;
    s.bottom_field_flag = 0;
    if (sps->frame_mbs_only_flag == 0) {
        // The second request depends on the first: bottom_field_flag follows field_pic_flag only
        // for field pictures. Three pushes need three pops, so the middle answer is popped and
        // dropped to keep the following reads in step.
        CceReader_Push(reader, 1);
        CceReader_Push(reader, CCE_CMD_CONDITION);
        CceReader_Push(reader, CCE_CMD_COND_U | (1u << 8));
        s.field_pic_flag = static_cast<uint8_t>(CceReader_Pop(reader));
        (void)CceReader_Pop(reader);
        s.bottom_field_flag = static_cast<uint8_t>(CceReader_Pop(reader));
    }
    // MBAFF applies to frame pictures alone, so field_pic_flag has to be known first.
    s.MbaffFrameFlag = sps->mb_adaptive_frame_field_flag != 0 && s.field_pic_flag == 0 ? 1 : 0;
    // first_mb_in_slice is checked in full against this slice's own picture size (fields and MBAFF count
    // their macroblocks apart).
    const uint64_t picSizeInMbs = uint64_t{sps->PicWidthInMbs} * sps->FrameHeightInMbs / (1u + s.field_pic_flag);
    if (uint64_t{firstMb} * (1u + s.MbaffFrameFlag) >= picSizeInMbs) {
        reader->errorCode = H264_ERR_FIRST_MB;
        Finish(reader);
        return;
    }
    s.idr_pic_id = 0;
    if (s.IdrPicFlag != 0) {
        s.idr_pic_id = static_cast<uint16_t>(CceReader_Ue(reader));
    }
    // Zeroed first because the order count type decides which of these are coded; type 2 codes
    // none. h264DecIsNewPicture compares them, so leftovers from an earlier slice would matter.
    s.pic_order_cnt_lsb = 0;
    s.delta_pic_order_cnt_bottom = 0;
    s.delta_pic_order_cnt[0] = s.delta_pic_order_cnt[1] = 0;
    // The bottom field's delta is coded for frame pictures only, and only when the PPS announces
    // it; both order count types share this condition.
    const bool bottomDelta = pps->bottom_field_pic_order_in_frame_present_flag != 0 && s.field_pic_flag == 0;
    if (sps->pic_order_cnt_type == 0) {
        s.pic_order_cnt_lsb = static_cast<int32_t>(CceReader_U(reader, sps->log2_max_pic_order_cnt_lsb));
        if (bottomDelta) {
            s.delta_pic_order_cnt_bottom = CceReader_Se(reader);
        }
    } else if (sps->pic_order_cnt_type == 1 && sps->delta_pic_order_always_zero_flag == 0) {
        s.delta_pic_order_cnt[0] = CceReader_Se(reader);
        if (bottomDelta) {
            s.delta_pic_order_cnt[1] = CceReader_Se(reader);
        }
    }
    s.redundant_pic_cnt = 0;
    if (pps->redundant_pic_cnt_present_flag != 0) {
        s.redundant_pic_cnt = static_cast<uint8_t>(CceReader_Ue(reader));
    }
    s.direct_spatial_mv_pred_flag = 0;
    if (IsB(sliceType)) {
        s.direct_spatial_mv_pred_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    }
    s.num_ref_idx_l0_active = 0;
    s.num_ref_idx_l1_active = 0;
    s.modification[0].ref_pic_list_modification_flag = 0;
    s.modification[1].ref_pic_list_modification_flag = 0;
    if (!IsI(sliceType)) {
        // Same conditional pattern as for the field flags: the list 0 count is popped in either
        // case and ignored when the override flag is 0.
        CceReader_Push(reader, 1);
        CceReader_Push(reader, CCE_CMD_CONDITION);
        CceReader_Push(reader, CCE_CMD_COND_UE);
        const uint32_t override = CceReader_Pop(reader);
        (void)CceReader_Pop(reader);
        const uint32_t l0Minus1 = CceReader_Pop(reader);
        uint64_t l0 = pps->num_ref_idx_l0_default_active;
        uint64_t l1 = IsB(sliceType) ? pps->num_ref_idx_l1_default_active : 0;
        if (override != 0) {
            // 64-bit arithmetic makes a coded 0xFFFFFFFF become 4294967296, which the limit
            // refuses, instead of wrapping to 0 entries.
            l0 = uint64_t{l0Minus1} + 1;
            if (IsB(sliceType)) {
                l1 = uint64_t{CceReader_Ue(reader)} + 1;
            }
        }
        const uint64_t limit = s.field_pic_flag != 0 ? 32 : 16;
        // Frames may use 16 entries per list and fields 32. Passing this check is also what makes
        // the narrowing to 8 bits below lossless.
        if (l0 > limit || l1 > limit) {
            reader->errorCode = H264_ERR_REF_COUNT;
            Finish(reader);
            return;
        }
        s.num_ref_idx_l0_active = static_cast<uint8_t>(l0);
        s.num_ref_idx_l1_active = static_cast<uint8_t>(l1);
        if (nalUnitType == H264_NAL_SLICE_EXTENSION) {
            h264VspMvcRefPicListReordering(decoder);
        } else {
            h264VspRefPicListReordering(decoder);
        }
        if (reader->errorCode != 0) {
            // Replaces the specific code set by the list parser with one for the whole step;
            // marking is treated the same way below.
            reader->errorCode = H264_ERR_MODIFICATION_FAILED;
            Finish(reader);
            return;
        }
    }
    s.luma_log2_weight_denom = 0;
    s.chroma_log2_weight_denom = 0;
    s.weights = H264WeightRecord{};
    // Implicit weighting carries no table in the stream, and its weights are defined with a
    // denominator exponent of 5 for luma and chroma.
    if (pps->weighted_bipred_idc == 2 && IsB(sliceType)) {
        s.luma_log2_weight_denom = 5;
        s.chroma_log2_weight_denom = 5;
    }
    if ((pps->weighted_pred_flag != 0 && IsP(sliceType)) || (pps->weighted_bipred_idc == 1 && IsB(sliceType))) {
        h264VspPredWeightTable(decoder);
        if (reader->errorCode != 0) {
            Finish(reader);
            return;
        }
    }
    s.marking = H264Marking{};
    // Marking is coded for reference pictures only; other slices keep the empty record set above.
    if (nalRefIdc != 0) {
        h264VspGetRefPicMarkingInfo(decoder);
        if (reader->errorCode != 0) {
            reader->errorCode = H264_ERR_MARKING_FAILED;
            Finish(reader);
            return;
        }
    }
    s.cabac_init_idc = 0;
    if (pps->entropy_coding_mode_flag != 0 && !IsI(sliceType)) {
        const uint32_t cabacInit = CceReader_Ue(reader);
        if (cabacInit > 2) {
            reader->errorCode = H264_ERR_CABAC_INIT;
            Finish(reader);
            return;
        }
        s.cabac_init_idc = static_cast<uint8_t>(cabacInit);
    }
    s.slice_qp_delta = CceReader_Se(reader);
    // With pic_init_qp 28 and a delta of -3 the slice starts at 25.
    s.SliceQPY = pps->pic_init_qp + s.slice_qp_delta;
    s.disable_deblocking_filter_idc = 0;
    s.slice_alpha_c0_offset_div2 = 0;
    s.slice_beta_offset_div2 = 0;
    if (pps->deblocking_filter_control_present_flag != 0) {
        const uint32_t idc = CceReader_Ue(reader);
        if (idc > 2) {
            reader->errorCode = H264_ERR_DEBLOCKING;
            Finish(reader);
            return;
        }
        s.disable_deblocking_filter_idc = static_cast<uint8_t>(idc);
        // An idc of 1 turns the filter off and the stream then has no offsets; they stay 0.
        if (idc != 1) {
            const int32_t alpha = CceReader_Se(reader);
            const int32_t beta = CceReader_Se(reader);
            if (alpha < -12 || alpha > 12 || beta < -12 || beta > 12) {
                reader->errorCode = H264_ERR_DEBLOCKING;
                Finish(reader);
                return;
            }
            s.slice_alpha_c0_offset_div2 = static_cast<int8_t>(alpha);
            s.slice_beta_offset_div2 = static_cast<int8_t>(beta);
        }
    }
    // Reader errors are checked before the block below, so a header that ran into one cannot
    // switch the active SPS.
    if (!CceReader_ErrCheck(reader, __func__, __LINE__) || !CceReader_ResEmptyCheck(reader, __func__, __LINE__)) {
        Finish(reader);
        return;
    }
    // A sequence may change only between pictures, so the activation is considered at the first
    // slice alone; sliceCount must be back at 0 when a new picture starts.
    if (decoder->sliceCount == 0) {
        // This pointer is taken before h264DecActivateSps and read after it, so that call has to
        // fill the same record; if it switched params.activeSps to another one, the copies below
        // would be of the old sequence.
        H264Sps* active = params.activeSps;
        const uint32_t comparison = h264DecCompareSps(active, sps);
        if (comparison != 0) {
            h264DecActivateSps(decoder, sps);
            decoder->MaxFrameNum = active->MaxFrameNum;
            decoder->max_num_ref_frames = active->max_num_ref_frames;
            decoder->gaps_in_frame_num_value_allowed_flag = active->gaps_in_frame_num_value_allowed_flag;
            if (comparison == 2) {
                params.newSequencePending |= 1;
            }
        }
        // An SPS without a view list gets this slice's view as its single entry, so ViewIndex
        // finds it at index 0.
        if (active->NumViews == 0) {
            active->NumViews = 1;
            active->view_id[0] = s.mvc.view_id;
        }
        decoder->sliceSps = active;
    }
    Finish(reader);
}

// Compares the header just parsed with the saved one and returns 1 at the first difference that
// separates two pictures. It must run between h264VspParseSliceHdr and h264DecSavePrevSliceInfo,
// since after the save both sides are equal.
uint32_t h264DecIsNewPicture(const H264Decoder* decoder) {
    const H264SliceHeader& s = decoder->slice;
    const H264PrevSliceInfo& p = decoder->prevSlice;
    if (s.field_pic_flag != p.field_pic_flag || s.pic_parameter_set_id != p.pic_parameter_set_id ||
        s.mvc.view_id != p.view_id || s.mvc.anchor_pic_flag != p.anchor_pic_flag ||
        s.mvc.inter_view_flag != p.inter_view_flag || s.frame_num != p.frame_num) {
        return 1;
    }
    if (s.field_pic_flag != 0 && s.bottom_field_flag != p.bottom_field_flag) {
        return 1;
    }
    // A differing nal_ref_idc matters only when one of the two is 0: 2 and 3 can belong to one
    // picture, 0 and 2 cannot.
    if (s.nal_ref_idc != p.nal_ref_idc && (s.nal_ref_idc == 0 || p.nal_ref_idc == 0)) {
        return 1;
    }
    if (s.IdrPicFlag != p.IdrPicFlag || (s.IdrPicFlag != 0 && s.idr_pic_id != p.idr_pic_id)) {
        return 1;
    }
    const H264Sps* sps = decoder->sliceSps != nullptr ? decoder->sliceSps : decoder->params.activeSps;
    // Only the fields of the order count type in use are compared; with type 2 the earlier tests
    // decide alone.
    if (sps->pic_order_cnt_type == 0 &&
        (s.pic_order_cnt_lsb != p.pic_order_cnt_lsb || s.delta_pic_order_cnt_bottom != p.delta_pic_order_cnt_bottom)) {
        return 1;
    }
    if (sps->pic_order_cnt_type == 1 &&
        (s.delta_pic_order_cnt[0] != p.delta_pic_order_cnt[0] || s.delta_pic_order_cnt[1] != p.delta_pic_order_cnt[1])) {
        return 1;
    }
    return 0;
}

void h264DecSavePrevSliceInfo(H264Decoder* decoder, uint32_t isNewPicture) {
    const H264SliceHeader& s = decoder->slice;
    H264PrevSliceInfo& p = decoder->prevSlice;
    const H264Sps* sps = decoder->params.activeSps;
    const bool sameLists = isNewPicture == 0 && (IsI(s.slice_type) ||
                                                 (s.slice_type == p.slice_type &&
                                                  s.num_ref_idx_l0_active == p.num_ref_idx_l0_active &&
                                                  s.num_ref_idx_l1_active == p.num_ref_idx_l1_active &&
                                                  s.modification[0].ref_pic_list_modification_flag == 0 &&
                                                  s.modification[1].ref_pic_list_modification_flag == 0));
    p.view_id = s.mvc.view_id;
    p.anchor_pic_flag = s.mvc.anchor_pic_flag;
    p.inter_view_flag = s.mvc.inter_view_flag;
    p.viewIndex = ViewIndex(sps, s.mvc.view_id);
    p.listsChanged = sameLists ? 0 : 1;
    p.pic_parameter_set_id = s.pic_parameter_set_id;
    p.structure = s.field_pic_flag == 0 ? H264_FRAME : (s.bottom_field_flag != 0 ? H264_BOTTOM_FIELD : H264_TOP_FIELD);
    p.slice_type = s.slice_type;
    p.nal_ref_idc = s.nal_ref_idc;
    p.IdrPicFlag = s.IdrPicFlag;
    p.idr_pic_id = s.idr_pic_id;
    p.MbaffFrameFlag = s.MbaffFrameFlag;
    p.field_pic_flag = s.field_pic_flag;
    p.bottom_field_flag = s.bottom_field_flag;
    p.num_ref_idx_l0_active = s.num_ref_idx_l0_active;
    p.num_ref_idx_l1_active = s.num_ref_idx_l1_active;
    p.pic_order_cnt_lsb = s.pic_order_cnt_lsb;
    p.delta_pic_order_cnt_bottom = s.delta_pic_order_cnt_bottom;
    p.delta_pic_order_cnt[0] = s.delta_pic_order_cnt[0];
    p.delta_pic_order_cnt[1] = s.delta_pic_order_cnt[1];
    p.frame_num = s.frame_num;
    // The marking is copied and survives the next header, while the modification below is a
    // pointer into decoder->slice, whose contents change as soon as another slice is parsed.
    p.marking = s.marking;
    p.modification = s.modification;
    // Points at the active SPS itself, so a later activation that refills that record shows
    // through here.
    p.sps = sps;
}
