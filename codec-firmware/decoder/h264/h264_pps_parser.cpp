// H.264 picture parameter sets through the header engine.
#include "cce_reader.h"
#include "h264_decoder.h"
#include "h264_errors.h"
#include "h264_param_parsers.h"
#include "h264_scaling_lists.h"
#include "memheap.h"
#include "quarn_debuglog.h"

namespace {

// Parses one picture parameter set into a spare record and swaps that record into the table only
// once its contents are settled. ox_h264VspParsePps queues the fixed part of the syntax, pops the
// results in the same order, checks them against the referenced SPS, and then reads the optional
// extension with its scaling lists. Store makes the replaced record the next spare, so two records
// trade places when an id is sent again. A failure before Store leaves the table as it was, while
// an error found later still stores the set without its extension.
int8_t ClampOffset(int32_t value) {
    return static_cast<int8_t>(value < -12 ? -12 : (value > 12 ? 12 : value));
}

H264Pps* SparePps(H264Decoder* decoder) {
    H264ParamSetStore& params = decoder->params;
    if (params.sparePps == nullptr) {
        // Allocated on first use and again whenever Store has filled an empty slot, which leaves
        // no old record to recycle.
        params.sparePps = static_cast<H264Pps*>(QuarnHeap_Malloc(sizeof(H264Pps)));
        if (params.sparePps != nullptr) {
            *params.sparePps = H264Pps{};
        }
    }
    return params.sparePps;
}

void Store(H264Decoder* decoder, H264Pps* pps) {
    H264ParamSetStore& params = decoder->params;
    H264Pps*& slot = params.pps[pps->pic_parameter_set_id];
    H264Pps* old = slot;
    slot = pps;
    params.sparePps = old;
    // The active pointer must follow the swap, or it would point at the spare that the next parse
    // overwrites. The null test keeps a first-time id from becoming active when no PPS is active
    // yet.
    if (old != nullptr && params.activePps == old) {
        params.activePps = pps;
    }
}

uint32_t Fail(CceReader* reader, uint32_t code) {
    reader->errorCode = code;
    // The caller queues its commands before popping, so an early exit has to drop the results it
    // did not read.
    CceReader_Drain(reader);
    return 1;
}

void ReleaseScaling(H264Pps* pps) {
    h264ReleaseScalingBuffer(&pps->scalingBuffer, &pps->scalingListAddress);
}

} // namespace

uint32_t ox_h264VspParsePps(H264Decoder* decoder) {
    CceReader* reader = &decoder->reader;
    H264Pps* pps = SparePps(decoder);
    if (pps == nullptr) {
        return Fail(reader, H264_ERR_NO_MEMORY);
    }
    // The record may be a recycled one, so the count of an earlier set has to be cleared.
    pps->unsupported = 0;
    const uint32_t commands[] = {CCE_CMD_UE, CCE_CMD_UE, 1,          1,          CCE_CMD_UE,
                                 CCE_CMD_UE, CCE_CMD_UE, 1,          2,          CCE_CMD_SE,
                                 CCE_CMD_SE, CCE_CMD_SE, 1,          1,          1};
    // The pops below must match this order one for one, including the value that is popped and
    // discarded.
    for (uint32_t command : commands) {
        CceReader_Push(reader, command);
    }
    const uint32_t id = CceReader_Pop(reader);
    const uint32_t spsId = CceReader_Pop(reader);
    // 256 slots: a larger id is not stored.
    if (id >= H264_MAX_PPS) {
        return Fail(reader, H264_ERR_PPS_ID);
    }
    // The SPS must already be stored, since its profile and chroma format steer the parsing below.
    H264Sps* sps = spsId < H264_MAX_SPS ? decoder->params.sps[spsId] : nullptr;
    if (sps == nullptr) {
        return Fail(reader, H264_ERR_PPS_SPS);
    }
    pps->pic_parameter_set_id = static_cast<uint8_t>(id);
    pps->seq_parameter_set_id = static_cast<uint8_t>(spsId);
    pps->entropy_coding_mode_flag = static_cast<uint8_t>(CceReader_Pop(reader));
    pps->bottom_field_pic_order_in_frame_present_flag = static_cast<uint8_t>(CceReader_Pop(reader));
    const uint32_t sliceGroupsMinus1 = CceReader_Pop(reader);
    // Saturated rather than truncated: 256 would otherwise become 0 and look like a single slice
    // group.
    pps->num_slice_groups_minus1 = static_cast<uint8_t>(sliceGroupsMinus1 < 255 ? sliceGroupsMinus1 : 255);
    // This changes the stored SPS itself, so later sets that refer to it see profile 77 as well.
    // It also decides the test on redundant further down.
    if (pps->entropy_coding_mode_flag != 0 && sps->profile_idc < 77) {
        sps->profile_idc = 77;
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Cabac being used for a feature not supported. Upgrading the profile.",
                         __func__, __LINE__);
    }
    if (sliceGroupsMinus1 != 0) {
        ++pps->unsupported;
        CceReader_Drain(reader);
        Store(decoder, pps);
        return 1;
    }
    // Widened before adding 1, because 0xFFFFFFFF would wrap to 0 in 32 bits and pass the limit of
    // 32.
    const uint64_t l0 = uint64_t{CceReader_Pop(reader)} + 1;
    const uint64_t l1 = uint64_t{CceReader_Pop(reader)} + 1;
    pps->weighted_pred_flag = static_cast<uint8_t>(CceReader_Pop(reader));
    pps->weighted_bipred_idc = static_cast<uint8_t>(CceReader_Pop(reader));
    const int64_t qp = int64_t{26} + static_cast<int32_t>(CceReader_Pop(reader));
    (void)CceReader_Pop(reader); // pic_init_qs_minus26
    const auto chromaOffset = static_cast<int32_t>(CceReader_Pop(reader));
    pps->deblocking_filter_control_present_flag = static_cast<uint8_t>(CceReader_Pop(reader));
    pps->constrained_intra_pred_flag = static_cast<uint8_t>(CceReader_Pop(reader));
    const uint32_t redundant = CceReader_Pop(reader);
    if (l0 > 32 || l1 > 32) {
        return Fail(reader, H264_ERR_REF_IDX_DEFAULT);
    }
    if (qp < 0 || qp > 51) {
        return Fail(reader, H264_ERR_PIC_INIT_QP);
    }
    pps->num_ref_idx_l0_default_active = static_cast<uint8_t>(l0);
    pps->num_ref_idx_l1_default_active = static_cast<uint8_t>(l1);
    pps->pic_init_qp = static_cast<uint8_t>(qp);
    pps->chroma_qp_index_offset = ClampOffset(chromaOffset);
    pps->redundant_pic_cnt_present_flag = static_cast<uint8_t>(sps->profile_idc < 77 ? redundant : 0);
    // Defaults for a set that ends here; they also replace what a recycled record held.
    pps->transform_8x8_mode_flag = 0;
    pps->pic_scaling_matrix_present_flag = 0;
    pps->second_chroma_qp_index_offset = pps->chroma_qp_index_offset;
    (void)CceReader_ErrCheck(reader, __func__, __LINE__);
    if (CceReader_MoreRbspData(reader) == 0) {
        // A recycled record can still own the scaling buffer of the set it held before.
        ReleaseScaling(pps);
    } else {
        pps->transform_8x8_mode_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
        pps->pic_scaling_matrix_present_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
        bool listsKept = true;
        if (pps->pic_scaling_matrix_present_flag != 0) {
            // The six 4x4 lists are followed by two 8x8 lists, or six for chroma format 3, giving
            // 6, 8 or 12 in total.
            const uint32_t eightByEight = pps->transform_8x8_mode_flag != 0 ? (sps->chroma_format_idc == 3 ? 6u : 2u) : 0u;
            const uint32_t spsLists = sps->seq_scaling_matrix_present_flag != 0 ? sps->scalingListAddress : 0;
            const H264ScalingRequest request = {false, 6 + eightByEight, pps->transform_8x8_mode_flag,
                                                sps->chroma_format_idc, spsLists};
            listsKept = h264ParseScalingLists(decoder, request, &pps->scalingBuffer, &pps->scalingListAddress);
        } else {
            ReleaseScaling(pps);
        }
        // When the lists are not kept, the second chroma offset stays equal to the first, as set
        // above.
        if (listsKept) {
            pps->second_chroma_qp_index_offset = ClampOffset(CceReader_Se(reader));
        }
    }
    if (reader->errorCode == 0) {
        (void)CceReader_ErrCheck(reader, __func__, __LINE__);
        (void)CceReader_ResEmptyCheck(reader, __func__, __LINE__);
    }
    if (reader->errorCode != 0) {
        // The part before the extension is good: the PPS is kept without it.
        QuarnDiag_Printf(QUARN_DBG_HIGH, "accept the partially valid PPS\n");
        CceReader_Drain(reader);
        pps->transform_8x8_mode_flag = 0;
        pps->pic_scaling_matrix_present_flag = 0;
        pps->second_chroma_qp_index_offset = pps->chroma_qp_index_offset;
        ReleaseScaling(pps);
    }
    Store(decoder, pps);
    // Only a watchdog error returns 0; other errors still return 1, with the code left in the
    // reader.
    return reader->errorCode != H264_ERR_WATCHDOG ? 1 : 0;
}
