// H.264 sequence parameter sets and subset sequence parameter sets through the header engine.
#include <cstring>

#include "cce_reader.h"
#include "h264_decoder.h"
#include "h264_errors.h"
#include "h264_param_parsers.h"
#include "h264_scaling_lists.h"
#include "memheap.h"
#include "quarn_debuglog.h"

namespace {

// Turns H.264 sequence parameter sets and their subset form into H264Sps records held in the
// decoder's slots. Both entry points at the end borrow the spare record, let h264VspSpsParser fill
// it from the header engine and, when the error code is 0, swap it into the slot of its id, so a
// refused unit leaves the old record in use. The outcome travels in the reader's errorCode, not in
// return values. Streams that are recognised but not decodable take a middle path: error code 0,
// the unsupported mark set and a placeholder geometry.
constexpr uint32_t kMaxViewIds = 1024;

// Profiles 118 and 128 pass only in a subset set. In a plain set they fall through to the
// unsupported path, where IsKnownHighProfile lets them be stored as unsupported records.
bool IsSupportedProfile(uint32_t profile, bool subset) {
    switch (profile) {
    case 66:
    case 77:
    case 88:
    case 100:
    case 110:
        return true;
    case 118:
    case 128:
        return subset;
    default:
        return false;
    }
}

// Tells whether the chroma format, bit depth and scaling matrix syntax is present in the unit. A
// profile missing here would have those bits read as log2_max_frame_num and everything after them
// would shift.
bool IsHighProfile(uint32_t profile) {
    switch (profile) {
    case 100:
    case 110:
    case 118:
    case 122:
    case 128:
    case 144:
    case 244:
    case 44:
    case 83:
    case 86:
        return true;
    default:
        return false;
    }
}

// Profiles that are recognised but not decoded: kept as unsupported records rather than refused.
bool IsKnownHighProfile(uint32_t profile) {
    switch (profile) {
    case 122:
    case 244:
    case 118:
    case 128:
    case 44:
    case 83:
    case 86:
    case 144:
        return true;
    default:
        return false;
    }
}

// The geometry an unsupported record keeps, so that later size computations stay defined.
void Placeholder(H264Sps* sps) {
    // A valid function pointer and a small nonzero size: 11 x 9 macroblocks is 176 x 144 luma
    // samples. The frame height is 9 with frame_mbs_only_flag set and 18 without it.
    sps->pocFunction = h264DecCalcPocType0;
    sps->PicWidthInMbs = 11;
    sps->PicHeightInMapUnits = 9;
    sps->FrameHeightInMbs = static_cast<uint16_t>(9 * (2 - (sps->frame_mbs_only_flag != 0 ? 1 : 0)));
}

// Ends a parse as a success with a marked record: the error code is cleared so that the entry
// points go on to store it, and the rest of the unit is drained. Any real size already parsed is
// overwritten by the placeholder. Callers must return right after it.
void Unsupported(CceReader* reader, H264Sps* sps) {
    ++sps->unsupported;
    reader->errorCode = 0;
    Placeholder(sps);
    CceReader_Drain(reader);
}

// Gives the timing, HRD and reordering fields their "not given" values; 255 in
// fixed_frame_rate_flag is distinct from the coded 0 and 1. It serves both as the starting state
// before ParseVui and as the rollback after a failed one.
void VuiAbsent(H264Sps* sps) {
    sps->vui_parameters_present_flag = 0;
    sps->time_scale = H264_VUI_ABSENT_TIMING;
    sps->num_units_in_tick = H264_VUI_ABSENT_TIMING;
    sps->fixed_frame_rate_flag = 255;
    sps->nal_hrd_parameters_present_flag = 0;
    sps->vcl_hrd_parameters_present_flag = 0;
    sps->bitstream_restriction_flag = 0;
    sps->max_num_reorder_frames = H264_REORDER_NOT_GIVEN;
    sps->max_dec_frame_buffering = 0;
}

// hrd_parameters (clause E.1.2): false when cpb_cnt_minus1 + 1 is above 31.
bool ParseHrd(CceReader* reader, uint8_t* cpbRemovalDelayLength, uint8_t* dpbOutputDelayLength) {
    const uint32_t cpbCount = CceReader_Ue(reader);
    // The value is the count minus one, so 0 to 30 pass and the loop below runs 1 to 31 times. The
    // bound also limits how long a corrupt count can keep the loop reading.
    if (cpbCount >= 31) {
        return false;
    }
    (void)CceReader_U(reader, 4); // bit_rate_scale
    (void)CceReader_U(reader, 4); // cpb_size_scale
    // The three values of each entry are discarded but must be read, because the delay lengths
    // stored below come after them. Those lengths are coded minus one in 5 bits, so they end up
    // between 1 and 32.
    for (uint32_t i = 0; i <= cpbCount; ++i) {
        (void)CceReader_Ue(reader);
        (void)CceReader_Ue(reader);
        (void)CceReader_U(reader, 1);
    }
    (void)CceReader_U(reader, 5); // initial_cpb_removal_delay_length_minus1
    *cpbRemovalDelayLength = static_cast<uint8_t>(CceReader_U(reader, 5) + 1);
    *dpbOutputDelayLength = static_cast<uint8_t>(CceReader_U(reader, 5) + 1);
    (void)CceReader_U(reader, 5); // time_offset_length
    return true;
}

// vui_parameters (clause E.1.1).
void ParseVui(CceReader* reader, H264Sps* sps) {
    // Reads one field at a time, since nearly each group depends on a flag just read. VuiAbsent
    // must have run first: the early returns after a refused HRD leave the reordering fields as it
    // set them.
    sps->vui_parameters_present_flag = 1;
    sps->aspect_ratio_info_present_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    sps->aspect_ratio_idc = 0;
    if (sps->aspect_ratio_info_present_flag != 0) {
        sps->aspect_ratio_idc = static_cast<uint8_t>(CceReader_U(reader, 8));
        // 255 is the extended aspect ratio code, the one case where the width and height are
        // written out in the stream; for other codes sar_width and sar_height are left untouched.
        if (sps->aspect_ratio_idc == 255) {
            sps->sar_width = static_cast<uint16_t>(CceReader_U(reader, 16));
            sps->sar_height = static_cast<uint16_t>(CceReader_U(reader, 16));
        }
    }
    if (CceReader_U(reader, 1) != 0) { // overscan_info_present_flag
        (void)CceReader_U(reader, 1);
    }
    sps->video_signal_type_present_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    sps->video_format = 0;
    sps->video_full_range_flag = 0;
    sps->colour_description_present_flag = 0;
    sps->colour_primaries = sps->transfer_characteristics = sps->matrix_coefficients = 0;
    if (sps->video_signal_type_present_flag != 0) {
        sps->video_format = CceReader_U(reader, 3);
        sps->video_full_range_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
        sps->colour_description_present_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
        if (sps->colour_description_present_flag != 0) {
            sps->colour_primaries = CceReader_U(reader, 8);
            sps->transfer_characteristics = CceReader_U(reader, 8);
            sps->matrix_coefficients = CceReader_U(reader, 8);
        }
    }
    sps->chroma_loc_info_present_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    sps->chroma_sample_loc_type_top_field = sps->chroma_sample_loc_type_bottom_field = 0;
    if (sps->chroma_loc_info_present_flag != 0) {
        sps->chroma_sample_loc_type_top_field = CceReader_Ue(reader);
        sps->chroma_sample_loc_type_bottom_field = CceReader_Ue(reader);
    }
    if (CceReader_U(reader, 1) != 0) { // timing_info_present_flag
        sps->num_units_in_tick = CceReader_U(reader, 32);
        sps->time_scale = CceReader_U(reader, 32);
        sps->fixed_frame_rate_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    } else {
        sps->num_units_in_tick = H264_VUI_ABSENT_TIMING;
        sps->time_scale = H264_VUI_ABSENT_TIMING;
        sps->fixed_frame_rate_flag = 255;
    }
    sps->nal_hrd_parameters_present_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    if (sps->nal_hrd_parameters_present_flag != 0 &&
        !ParseHrd(reader, &sps->nal_cpb_removal_delay_length, &sps->nal_dpb_output_delay_length)) {
        // Past a refused HRD the position in the stream is unknown, so the remaining fields are
        // not read and the VUI is marked absent. The error code is not set here, so this alone
        // does not reject the set.
        sps->vui_parameters_present_flag = 0;
        return;
    }
    sps->vcl_hrd_parameters_present_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    if (sps->vcl_hrd_parameters_present_flag != 0 &&
        !ParseHrd(reader, &sps->vcl_cpb_removal_delay_length, &sps->vcl_dpb_output_delay_length)) {
        sps->vui_parameters_present_flag = 0;
        return;
    }
    // This bit exists in the stream when at least one of the two HRD blocks does; reading it
    // unconditionally would shift bitstream_restriction_flag by one bit.
    if (sps->nal_hrd_parameters_present_flag != 0 || sps->vcl_hrd_parameters_present_flag != 0) {
        (void)CceReader_U(reader, 1); // low_delay_hrd_flag
    }
    (void)CceReader_U(reader, 1); // pic_struct_present_flag
    sps->bitstream_restriction_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    sps->max_num_reorder_frames = H264_REORDER_NOT_GIVEN;
    sps->max_dec_frame_buffering = 0;
    if (sps->bitstream_restriction_flag != 0) {
        (void)CceReader_U(reader, 1); // motion_vectors_over_pic_boundaries_flag
        // Four size and motion vector limits that the decoder does not keep; they have to be
        // consumed to reach the reorder and buffering counts.
        for (uint32_t i = 0; i < 4; ++i) {
            (void)CceReader_Ue(reader);
        }
        const uint32_t reorder = CceReader_Ue(reader);
        const uint32_t buffering = CceReader_Ue(reader);
        // The comparison is made on the full 32-bit value before narrowing: cut to 8 bits, a count
        // of 300 would turn into a plausible 44. Counts at or above the marker become 254 instead,
        // and the buffering count is capped at 16 frames.
        sps->max_num_reorder_frames = static_cast<uint8_t>(reorder < H264_REORDER_NOT_GIVEN ? reorder : 254);
        sps->max_dec_frame_buffering = buffering < 16 ? buffering : 16;
    }
}

// The counterpart of Unsupported: the nonzero code keeps the record out of its slot, and the drain
// keeps leftovers of this unit from being taken as results by the next parse.
void Fail(CceReader* reader, uint32_t code) {
    reader->errorCode = code;
    CceReader_Drain(reader);
}

// The record for a parse: the spare one, allocated on first use. Without one the unit is dropped with
// error 45 (null).
H264Sps* SpareSps(H264Decoder* decoder) {
    H264ParamSetStore& params = decoder->params;
    // The spare is null before the first parse and again after Store has filled an empty slot. A
    // spare that came out of a slot is not cleared, so the parser has to write defaults for syntax
    // that a unit leaves out.
    if (params.spareSps == nullptr) {
        params.spareSps = static_cast<H264Sps*>(QuarnHeap_Malloc(sizeof(H264Sps)));
        if (params.spareSps == nullptr) {
            decoder->reader.errorCode = H264_ERR_NO_MEMORY;
            CceReader_Drain(&decoder->reader);
            return nullptr;
        }
        *params.spareSps = H264Sps{};
    }
    return params.spareSps;
}

// The spare record goes into its slot; the slot's old record becomes the spare.
void Store(H264Decoder* decoder, H264Sps* sps) {
    // Swaps pointers without copying or freeing: slots and spare own the records between them. The
    // id must be below H264_MAX_SPS, which the parser ensures. A pointer kept to the replaced
    // record will see its contents overwritten by the next parse.
    H264ParamSetStore& params = decoder->params;
    H264Sps*& slot = params.sps[sps->seq_parameter_set_id];
    params.spareSps = slot;
    slot = sps;
}

} // namespace

// Push queues a read and Pop takes the results in the same order, so each group of pushes must be
// matched by its pops before the meaning of later bits can be decided. Whichever way the parse
// ends, callers look at reader->errorCode first and at sps->unsupported second.
void h264VspSpsParser(H264Decoder* decoder, H264Sps* sps, bool subset) {
    CceReader* reader = &decoder->reader;
    sps->unsupported = 0;
    CceReader_Push(reader, 8);
    for (uint32_t i = 0; i < 6; ++i) {
        CceReader_Push(reader, 1);
    }
    CceReader_Push(reader, 2);
    CceReader_Push(reader, 8);
    CceReader_Push(reader, CCE_CMD_UE);
    sps->profile_idc = static_cast<uint8_t>(CceReader_Pop(reader));
    // The array must have one entry for each of the six one-bit reads queued above; otherwise the
    // level and id below would be popped from the wrong results.
    for (uint8_t& flag : sps->constraint_set_flag) {
        flag = static_cast<uint8_t>(CceReader_Pop(reader));
    }
    (void)CceReader_Pop(reader); // reserved_zero_2bits
    const uint32_t level = CceReader_Pop(reader);
    const uint32_t id = CceReader_Pop(reader);
    // Levels above 52 (level 5.2) are treated as 41 (level 4.1), so a coded 60 is stored as 41
    // rather than refused.
    sps->level_idc = static_cast<uint8_t>(level > 52 ? 41 : level);
    // An id out of range is stored as 0 so that the record's id is a valid slot index even after a
    // failure; ox_h264VspParseSps indexes the slots with it before it tests the error code. The
    // local id keeps the coded value for the checks below.
    sps->seq_parameter_set_id = static_cast<uint8_t>(id < H264_MAX_SPS ? id : 0);
    if (!IsSupportedProfile(sps->profile_idc, subset)) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "Unsupported profile = %d\n", static_cast<int>(sps->profile_idc));
        Unsupported(reader, sps);
        // Unsupported has just cleared the code, so it is chosen anew here. Profile 122 with a
        // valid id gives 0 and is stored as unsupported; profile 99 is refused; an id out of range
        // overrides both.
        reader->errorCode = IsKnownHighProfile(sps->profile_idc) ? 0 : H264_ERR_UNSUPPORTED;
        if (id >= H264_MAX_SPS) {
            reader->errorCode = H264_ERR_SPS_ID;
        }
        return;
    }
    if (id >= H264_MAX_SPS) {
        Fail(reader, H264_ERR_SPS_ID);
        return;
    }
    // Profiles without the high profile syntax imply 4:2:0 with 8-bit samples and flat scaling.
    // The values must be written each time, as the record may still hold those of an earlier set.
    sps->chroma_format_idc = 1;
    sps->bit_depth_luma_minus8 = 0;
    sps->bit_depth_chroma_minus8 = 0;
    sps->qpprime_y_zero_transform_bypass_flag = 0;
    sps->seq_scaling_matrix_present_flag = 0;
    sps->separate_colour_plane_flag = 0;
    if (IsHighProfile(sps->profile_idc)) {
        for (uint32_t i = 0; i < 3; ++i) {
            CceReader_Push(reader, CCE_CMD_UE);
        }
        CceReader_Push(reader, 1);
        CceReader_Push(reader, 1);
        const uint32_t chroma = CceReader_Pop(reader);
        const uint32_t depthLuma = CceReader_Pop(reader);
        const uint32_t depthChroma = CceReader_Pop(reader);
        // The stored copies are clamped while the decisions below use the full values: a chroma
        // value of 257 cut to 8 bits would be 1 and pass for 4:2:0.
        sps->chroma_format_idc = static_cast<uint8_t>(chroma < 4 ? chroma : 4);
        sps->bit_depth_luma_minus8 = static_cast<uint8_t>(depthLuma < 255 ? depthLuma : 255);
        sps->bit_depth_chroma_minus8 = static_cast<uint8_t>(depthChroma < 255 ? depthChroma : 255);
        // Just 8-bit samples are decoded, so profile 110 passes the profile test but becomes
        // unsupported here if either depth is above 8. The two flag results still queued are
        // removed by the drain in Unsupported.
        if (depthLuma != 0 || depthChroma != 0) {
            Unsupported(reader, sps);
            return;
        }
        sps->qpprime_y_zero_transform_bypass_flag = static_cast<uint8_t>(CceReader_Pop(reader));
        sps->seq_scaling_matrix_present_flag = static_cast<uint8_t>(CceReader_Pop(reader));
        if (chroma == 3) {
            sps->separate_colour_plane_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
        }
        // Only 4:2:0 goes on; monochrome, 4:2:2 and 4:4:4 are kept as unsupported records.
        if (chroma != 1) {
            Unsupported(reader, sps);
            return;
        }
    }
    if (sps->seq_scaling_matrix_present_flag == 0) {
        // A recycled record may still hold the scaling buffer of the set it described before, so
        // it is released when this set carries no matrix.
        h264ReleaseScalingBuffer(&sps->scalingBuffer, &sps->scalingListAddress);
    } else {
        const H264ScalingRequest request = {true, sps->chroma_format_idc == 3 ? 12u : 8u, 1,
                                            sps->chroma_format_idc, 0};
        if (!h264ParseScalingLists(decoder, request, &sps->scalingBuffer, &sps->scalingListAddress)) {
            if (reader->errorCode != H264_ERR_READER) {
                return;
            }
            CceReader_Drain(reader);
        }
    }
    CceReader_Push(reader, CCE_CMD_UE);
    CceReader_Push(reader, CCE_CMD_UE);
    const uint32_t log2MaxFrameNumMinus4 = CceReader_Pop(reader);
    const uint32_t pocType = CceReader_Pop(reader);
    // Tested before the shift below: the accepted 0 to 12 give 4 to 16 bits, so MaxFrameNum lies
    // between 16 and 65536.
    if (log2MaxFrameNumMinus4 > 12) {
        Fail(reader, H264_ERR_LOG2_MAX_FRAME_NUM);
        return;
    }
    sps->log2_max_frame_num = static_cast<uint8_t>(log2MaxFrameNumMinus4 + 4);
    sps->MaxFrameNum = 1u << sps->log2_max_frame_num;
    sps->pic_order_cnt_type = static_cast<uint8_t>(pocType < 3 ? pocType : 3);
    sps->delta_pic_order_always_zero_flag = 0;
    sps->num_ref_frames_in_pic_order_cnt_cycle = 0;
    // The picture order count type decides which fields follow and which function later computes
    // the count, so both are settled in the same branch. Types above 2 end in the failing branch.
    if (pocType == 0) {
        const uint32_t lsbMinus4 = CceReader_Ue(reader);
        if (lsbMinus4 > 12) {
            Fail(reader, H264_ERR_LOG2_MAX_POC_LSB);
            return;
        }
        sps->log2_max_pic_order_cnt_lsb = static_cast<uint8_t>(lsbMinus4 + 4);
        sps->pocFunction = h264DecCalcPocType0;
    } else if (pocType == 1) {
        CceReader_Push(reader, 1);
        CceReader_Push(reader, CCE_CMD_SE);
        CceReader_Push(reader, CCE_CMD_SE);
        CceReader_Push(reader, CCE_CMD_UE);
        sps->delta_pic_order_always_zero_flag = static_cast<uint8_t>(CceReader_Pop(reader));
        sps->offset_for_non_ref_pic = static_cast<int32_t>(CceReader_Pop(reader));
        sps->offset_for_top_to_bottom_field = static_cast<int32_t>(CceReader_Pop(reader));
        const uint32_t cycle = CceReader_Pop(reader);
        // offset_for_ref_frame has 256 entries: a longer cycle is refused, never cut to 8 bits.
        if (cycle > 255) {
            Fail(reader, H264_ERR_POC_CYCLE);
            return;
        }
        sps->num_ref_frames_in_pic_order_cnt_cycle = static_cast<uint8_t>(cycle);
        // Reads in batches so that at most 16 results are outstanding: a cycle of 37 is read as
        // 16, 16 and 5. A cycle of 0 skips the loop.
        for (uint32_t first = 0; first < cycle; first += 16) {
            const uint32_t batch = cycle - first < 16 ? cycle - first : 16;
            for (uint32_t i = 0; i < batch; ++i) {
                CceReader_Push(reader, CCE_CMD_SE);
            }
            for (uint32_t i = 0; i < batch; ++i) {
                sps->offset_for_ref_frame[first + i] = static_cast<int32_t>(CceReader_Pop(reader));
            }
        }
        sps->pocFunction = h264DecCalcPocType1;
    } else if (pocType == 2) {
        sps->pocFunction = h264DecCalcPocType2;
    } else {
        Fail(reader, H264_ERR_POC_TYPE);
        return;
    }
    CceReader_Push(reader, CCE_CMD_UE);
    CceReader_Push(reader, 1);
    CceReader_Push(reader, CCE_CMD_UE);
    CceReader_Push(reader, CCE_CMD_UE);
    CceReader_Push(reader, 1);
    CceReader_Push(reader, 1);
    CceReader_Push(reader, 1);
    const uint32_t maxRefFrames = CceReader_Pop(reader);
    sps->gaps_in_frame_num_value_allowed_flag = static_cast<uint8_t>(CceReader_Pop(reader));
    // Widened to 64 bits before the increment: a coded 0xFFFFFFFF would wrap to 0 in 32 bits,
    // whereas here it stays large and fails the size test below.
    const uint64_t width = uint64_t{CceReader_Pop(reader)} + 1;
    const uint64_t heightInMapUnits = uint64_t{CceReader_Pop(reader)} + 1;
    sps->frame_mbs_only_flag = static_cast<uint8_t>(CceReader_Pop(reader));
    const uint32_t bitA = CceReader_Pop(reader);
    const uint32_t bitB = CceReader_Pop(reader);
    uint32_t cropping = 0;
    // The two bits queued after frame_mbs_only_flag change meaning with it. For frame-only streams
    // they are direct_8x8_inference_flag and the cropping flag; otherwise
    // mb_adaptive_frame_field_flag comes first and the cropping flag is one more bit, which has to
    // be read separately.
    if (sps->frame_mbs_only_flag != 0) {
        sps->mb_adaptive_frame_field_flag = 0;
        sps->direct_8x8_inference_flag = static_cast<uint8_t>(bitA);
        cropping = bitB;
    } else {
        sps->mb_adaptive_frame_field_flag = static_cast<uint8_t>(bitA);
        sps->direct_8x8_inference_flag = static_cast<uint8_t>(bitB);
        cropping = CceReader_U(reader, 1);
    }
    if (maxRefFrames > 16) {
        Fail(reader, H264_ERR_MAX_REF_FRAMES);
        return;
    }
    sps->max_num_ref_frames = static_cast<uint8_t>(maxRefFrames);
    // The sizes are 16-bit fields: a value that does not fit is refused, never cut.
    const uint64_t frameHeight = (2 - uint64_t{sps->frame_mbs_only_flag != 0 ? 1u : 0u}) * heightInMapUnits;
    // Map units count macroblock row pairs when field coding is possible: 34 units give a frame
    // height of 68 rows, or 1088 lines.
    if (width > 0xFFFF || frameHeight > 0xFFFF || width == 0 || heightInMapUnits == 0) {
        Fail(reader, H264_ERR_PICTURE_SIZE);
        return;
    }
    sps->PicWidthInMbs = static_cast<uint16_t>(width);
    sps->PicHeightInMapUnits = static_cast<uint16_t>(heightInMapUnits);
    sps->FrameHeightInMbs = static_cast<uint16_t>(frameHeight);
    // Field coding is not decoded for profile 66 or above 8192 macroblocks per frame. Interlaced
    // 1920 x 1088 has 120 x 68 = 8160 and stays within the limit.
    if (sps->frame_mbs_only_flag == 0 && (sps->profile_idc == 66 || width * frameHeight > 8192)) {
        Unsupported(reader, sps);
        return;
    }
    sps->frame_crop_left_offset = sps->frame_crop_right_offset = 0;
    sps->frame_crop_top_offset = sps->frame_crop_bottom_offset = 0;
    if (cropping != 0) {
        for (uint32_t i = 0; i < 4; ++i) {
            CceReader_Push(reader, CCE_CMD_UE);
        }
        const uint64_t left = CceReader_Pop(reader);
        const uint64_t right = CceReader_Pop(reader);
        const uint64_t top = CceReader_Pop(reader);
        const uint64_t bottom = CceReader_Pop(reader);
        // A pair is kept only when at least one column (two samples) or one line of crop units remains:
        // 16 W - 2 (left + right) >= 2 and 16 H - 2m (top + bottom) >= 2m, m = 2 for field coding.
        const uint64_t fieldUnit = sps->frame_mbs_only_flag != 0 ? 1 : 2;
        // A pair that fails the test is left at 0 and the picture is shown uncropped; the set
        // itself is not refused. The sums are 64-bit, so two huge offsets cannot wrap into range.
        if (left + right <= 8 * width - 1 && left <= 0xFFFF && right <= 0xFFFF) {
            sps->frame_crop_left_offset = static_cast<uint16_t>(left);
            sps->frame_crop_right_offset = static_cast<uint16_t>(right);
        }
        // For 68 rows of frame-only video the limit is 8 * 68 - 1 = 543, and a bottom offset of 4
        // removes 8 lines, leaving 1080. With field coding a unit is 4 lines, the limit is 271 and
        // an offset of 2 gives the same picture.
        if (top + bottom <= 8 * frameHeight / fieldUnit - 1 && top <= 0xFFFF && bottom <= 0xFFFF) {
            sps->frame_crop_top_offset = static_cast<uint16_t>(top);
            sps->frame_crop_bottom_offset = static_cast<uint16_t>(bottom);
        }
    }
    const uint32_t vui = CceReader_U(reader, 1);
    // The mandatory fields are checked before the VUI is touched, because the recovery below
    // clears the error code and would otherwise hide an error in them.
    if (!CceReader_ErrCheck(reader, __func__, __LINE__) ||
        !CceReader_ResEmptyCheck(reader, __func__, __LINE__)) {
        CceReader_Drain(reader);
        return;
    }
    VuiAbsent(sps);
    if (vui != 0) {
        ParseVui(reader, sps);
        const bool clean = CceReader_ErrCheck(reader, __func__, __LINE__) &&
                           CceReader_ResEmptyCheck(reader, __func__, __LINE__);
        if (!clean) {
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): error detected in VUI parsing, error code %d\n",
                             __func__, __LINE__, static_cast<int>(reader->errorCode));
            CceReader_Drain(reader);
            // A damaged VUI costs just its own information: the fields return to "not given" and
            // the set stays usable with error code 0.
            VuiAbsent(sps);
            reader->errorCode = 0;
        }
    }
    // Zero views marks a set without the MVC extension. For a subset set h264VspSubsetSpsParser
    // replaces it and computes the frame limit again.
    sps->NumViews = 0;
    h264DecCalcMaxDpbFrames(sps);
    (void)CceReader_ResEmptyCheck(reader, __func__, __LINE__);
}

// Continues on the same reader right where h264VspSpsParser stopped, so it may run only after that
// call ended with error code 0 and without the unsupported mark. A failure here keeps the whole
// set from being stored.
void h264VspSubsetSpsParser(H264Decoder* decoder, H264Sps* sps) {
    CceReader* reader = &decoder->reader;
    if (CceReader_U(reader, 1) == 0) { // bit_equal_to_one
        Fail(reader, H264_ERR_SUBSET_SPS);
        return;
    }
    const uint32_t viewsMinus1 = CceReader_Ue(reader);
    if (viewsMinus1 >= kMaxViewIds) {
        Fail(reader, H264_ERR_SUBSET_SPS);
        return;
    }
    sps->NumViews = viewsMinus1 + 1 < H264_MAX_VIEWS ? viewsMinus1 + 1 : H264_MAX_VIEWS;
    // Every view_id is read so that the references that follow are read from their place; two are kept.
    for (uint32_t i = 0; i <= viewsMinus1; ++i) {
        const uint32_t viewId = CceReader_Ue(reader);
        if (i < H264_MAX_VIEWS) {
            sps->view_id[i] = static_cast<uint16_t>(viewId);
        }
    }
    // The first view in coding order has no inter-view references and the stream carries no counts
    // for it, so its counts are set to 0 here.
    sps->num_anchor_refs_l0[0] = sps->num_anchor_refs_l1[0] = 0;
    sps->num_non_anchor_refs_l0[0] = sps->num_non_anchor_refs_l1[0] = 0;
    if (sps->NumViews > 1) {
        uint16_t* counts[4] = {&sps->num_anchor_refs_l0[1], &sps->num_anchor_refs_l1[1],
                               &sps->num_non_anchor_refs_l0[1], &sps->num_non_anchor_refs_l1[1]};
        // Must stay in the order of counts, which is the order in the stream for two views: anchor
        // lists 0 and 1, then non-anchor lists 0 and 1, each count directly followed by its
        // entries.
        uint16_t* lists[4] = {sps->anchor_ref_l0[1], sps->anchor_ref_l1[1], sps->non_anchor_ref_l0[1],
                              sps->non_anchor_ref_l1[1]};
        for (uint32_t k = 0; k < 4; ++k) {
            const uint32_t count = CceReader_Ue(reader);
            if (count > 2) {
                Fail(reader, H264_ERR_SUBSET_SPS);
                return;
            }
            *counts[k] = static_cast<uint16_t>(count);
            for (uint32_t i = 0; i < count; ++i) {
                lists[k][i] = static_cast<uint16_t>(CceReader_Ue(reader));
            }
        }
    }
    h264DecCalcMaxDpbFrames(sps);
    CceReader_Drain(reader); // the rest of the extension is not read
    (void)CceReader_ResEmptyCheck(reader, __func__, __LINE__);
}

// Returns 0 when no record could be allocated or the watchdog error occurred, and 1 otherwise. A 1
// therefore does not mean that the set was stored; errorCode tells that.
uint32_t ox_h264VspParseSps(H264Decoder* decoder) {
    CceReader* reader = &decoder->reader;
    H264Sps* sps = SpareSps(decoder);
    if (sps == nullptr) {
        return 0;
    }
    h264VspSpsParser(decoder, sps, false);
    if (reader->errorCode == 0) {
        (void)CceReader_ErrCheck(reader, __func__, __LINE__);
        (void)CceReader_ResEmptyCheck(reader, __func__, __LINE__);
    }
    H264ParamSetStore& params = decoder->params;
    // The mark is cleared whether or not it is acted on, so it cannot affect a later unit. If the
    // slot is empty the error is forgiven and the record stored; if it is filled, a nonzero code
    // stands and the earlier set remains in use.
    if (params.scalingListErrorSeen != 0) {
        params.scalingListErrorSeen = 0;
        if (params.sps[sps->seq_parameter_set_id] == nullptr) {
            QuarnDiag_Printf(QUARN_DBG_HIGH, "Ignoring error in SPS with seq_parameter_set_id = %d",
                             static_cast<int>(sps->seq_parameter_set_id));
            reader->errorCode = 0;
        }
    }
    if (reader->errorCode != 0) {
        return reader->errorCode != H264_ERR_WATCHDOG ? 1 : 0;
    }
    Store(decoder, sps);
    return 1;
}

uint32_t ox_h264VspParseSubsetSps(H264Decoder* decoder) {
    CceReader* reader = &decoder->reader;
    H264Sps* sps = SpareSps(decoder);
    if (sps == nullptr) {
        return 0;
    }
    h264VspSpsParser(decoder, sps, true);
    if (reader->errorCode != 0) {
        return reader->errorCode != H264_ERR_WATCHDOG ? 1 : 0;
    }
    // An unsupported record has already had its unit drained, so the extension is not parsed, but
    // the record is still stored below.
    if (sps->unsupported == 0) {
        // A subset set with a lower profile, such as 100, is treated as 128 (Stereo High), which
        // sends it through the extension parser as well.
        if (sps->profile_idc < 118) {
            sps->profile_idc = 128;
        }
        if (sps->profile_idc == 118 || sps->profile_idc == 128) {
            h264VspSubsetSpsParser(decoder, sps);
        }
    }
    (void)CceReader_ErrCheck(reader, __func__, __LINE__);
    (void)CceReader_ResEmptyCheck(reader, __func__, __LINE__);
    if (reader->errorCode == 0) {
        Store(decoder, sps);
    }
    return 1;
}
