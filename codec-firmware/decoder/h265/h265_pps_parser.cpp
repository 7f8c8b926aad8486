// H.265 picture parameter sets through the header engine, with the tile layout.
#include <cstring>

#include "cce_reader.h"
#include "h264_scaling_lists.h"
#include "h265_decoder.h"
#include "h265_errors.h"
#include "h265_scaling_lists.h"
#include "memheap.h"
#include "quarn_debuglog.h"

namespace {

// More tiles than this in one picture are refused: the stream engine's tile tables stop there.
constexpr uint32_t kMaxTilesPerPicture = 4096;

// The PPS hook returns 0 on failure as well, so the code left in errorCode is what tells the
// outcome.
void Fail(CceReader* reader, uint32_t code) {
    reader->errorCode = code;
    CceReader_Drain(reader);
}

// A PPS is parsed into this spare record, so one that fails half-way leaves the stored sets as
// they were. The record is allocated on first use and then reused; null means the allocation
// failed and the error is already set.
H265Pps* SparePps(H265Decoder* decoder) {
    H265ParamSetStore& params = decoder->params;
    if (params.sparePps == nullptr) {
        params.sparePps = static_cast<H265Pps*>(QuarnHeap_Malloc(sizeof(H265Pps)));
        if (params.sparePps == nullptr) {
            Fail(&decoder->reader, H265_ERR_NO_MEMORY);
            return nullptr;
        }
        // tileSizes has to start as null, because ParseTiles frees whatever non-null pointer it
        // finds there.
        std::memset(params.sparePps, 0, sizeof(H265Pps));
    }
    return params.sparePps;
}

// Clamps before narrowing, so that a large coded value cannot wrap: 8 becomes 6, and 256 also
// becomes 6 where a plain cast would give 0.
int8_t ClampOffset(int32_t value) {
    return static_cast<int8_t>(value < -6 ? -6 : (value > 6 ? 6 : value));
}

// A size read as minus1: saturated to the field, so that no value wraps to a small or zero size.
uint16_t SizeFromMinus1(uint32_t minus1) {
    // A minus1 of 0xFFFF would become 0 after the cast, and 0xFFFFFFFF would already wrap in the
    // addition; both give 0xFFFF here.
    return static_cast<uint16_t>(minus1 >= 0xFFFEu ? 0xFFFFu : minus1 + 1);
}

// tiles_enabled_flag 1: counts, spacing and the explicit sizes (the last column and row are completed at
// the first slice segment of a picture, against the SPS then active).
bool ParseTiles(CceReader* reader, const H265Sps* sps, H265Pps* pps) {
    const uint32_t columnsMinus1 = CceReader_Ue(reader);
    const uint32_t rowsMinus1 = CceReader_Ue(reader);
    pps->uniform_spacing_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    // Widened before adding 1: a minus1 of 0xFFFFFFFF becomes 2^32 and fails the range check,
    // where 32 bits would wrap it to 0 and let it pass.
    const uint64_t columns = uint64_t{columnsMinus1} + 1;
    const uint64_t rows = uint64_t{rowsMinus1} + 1;
    // Each tile covers at least one CTB, so the counts cannot exceed the picture size in CTBs.
    // This must come before the allocation and the loops, which are sized by these counts.
    if (columns > sps->PicWidthInCtbsY || rows > sps->PicHeightInCtbsY || columns > H265_MAX_TILES ||
        rows > H265_MAX_TILES || columns * rows >= kMaxTilesPerPicture) {
        Fail(reader, H265_ERR_PPS);
        return false;
    }
    pps->num_tile_columns = static_cast<uint16_t>(columns);
    pps->num_tile_rows = static_cast<uint16_t>(rows);
    // The record is reused, so it may still own the table of an earlier PPS.
    if (pps->tileSizes != nullptr) {
        QuarnHeap_Free(pps->tileSizes);
        pps->tileSizes = nullptr;
    }
    // One table holds both directions: columns from index 0, rows from index columns. With 3
    // columns and 2 rows it has 5 entries; explicit spacing fills 0, 1 and 3, and leaves 2 and 4
    // (the last column and the last row) at zero. Under uniform spacing all of them stay zero.
    const auto entries = static_cast<uint32_t>(columns + rows);
    pps->tileSizes = static_cast<uint16_t*>(QuarnHeap_Malloc(entries * sizeof(uint16_t)));
    if (pps->tileSizes == nullptr) {
        Fail(reader, H265_ERR_NO_MEMORY);
        return false;
    }
    std::memset(pps->tileSizes, 0, entries * sizeof(uint16_t));
    if (pps->uniform_spacing_flag == 0) {
        for (uint32_t i = 0; i + 1 < columns; ++i) {
            pps->tileSizes[i] = SizeFromMinus1(CceReader_Ue(reader));
        }
        for (uint32_t i = 0; i + 1 < rows; ++i) {
            pps->tileSizes[columns + i] = SizeFromMinus1(CceReader_Ue(reader));
        }
    }
    if (columns * rows > 1) {
        pps->loop_filter_across_tiles_enabled_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    }
    return true;
}

// Swaps the finished record with the one in its slot, which becomes the spare together with the
// buffers it owns, so nothing is allocated or freed. If the displaced record was active, activePps
// has to move to the new one, because the next parse overwrites the spare.
void Store(H265Decoder* decoder, H265Pps* pps) {
    H265ParamSetStore& params = decoder->params;
    H265Pps*& slot = params.pps[pps->pps_pic_parameter_set_id];
    H265Pps* old = slot;
    slot = pps;
    params.sparePps = old;
    if (old != nullptr && old == params.activePps) {
        params.activePps = pps;
    }
}

} // namespace

// Parses one PPS into the spare record and stores it only if the reader has no error at the end.
// Because the spare may hold an older PPS, each field whose syntax element can be absent is given
// its default first. The return value is 0 on every path.
uint32_t ox_h265VspParsePps(H265Decoder* decoder) {
    CceReader* reader = &decoder->reader;
    H265ParamSetStore& params = decoder->params;
    H265Pps* pps = SparePps(decoder);
    if (pps == nullptr) {
        return 0;
    }
    const uint32_t ppsId = CceReader_Ue(reader);
    const uint32_t spsId = CceReader_Ue(reader);
    // Both ids index arrays in the store, so they are checked before any use, including the one in
    // Store.
    if (ppsId >= H265_MAX_PPS || spsId >= H265_MAX_SPS) {
        Fail(reader, H265_ERR_PPS);
        return 0;
    }
    pps->pps_pic_parameter_set_id = static_cast<uint8_t>(ppsId);
    pps->pps_seq_parameter_set_id = static_cast<uint8_t>(spsId);
    const H265Sps* sps = params.sps[spsId];
    if (sps == nullptr) {
        sps = params.activeSps;
        QuarnDiag_Printf(QUARN_DBG_HIGH, "SPS %u not present for PPS %u. Using active_sps %u instead.\n",
                         static_cast<unsigned>(spsId), static_cast<unsigned>(ppsId),
                         static_cast<unsigned>(sps->sps_seq_parameter_set_id));
    }
    pps->dependent_slice_segments_enabled_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    pps->output_flag_present_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    pps->num_extra_slice_header_bits = static_cast<uint8_t>(CceReader_U(reader, 3));
    pps->sign_data_hiding_enabled_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    pps->cabac_init_present_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    // Counts as read: a minus1 of 15 or more is 16 or more references, whatever it wraps to.
    const uint32_t l0Minus1 = CceReader_Ue(reader);
    const uint32_t l1Minus1 = CceReader_Ue(reader);
    const int32_t initQp = 26 + CceReader_Se(reader);
    pps->constrained_intra_pred_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    pps->transform_skip_enabled_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    pps->cu_qp_delta_enabled_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    if (l0Minus1 >= 15 || l1Minus1 >= 15) {
        Fail(reader, H265_ERR_PPS);
        return 0;
    }
    pps->num_ref_idx_l0_default_active = static_cast<uint8_t>(l0Minus1 + 1);
    pps->num_ref_idx_l1_default_active = static_cast<uint8_t>(l1Minus1 + 1);
    pps->init_qp = static_cast<uint8_t>(initQp);
    // The depth is coded only when cu_qp_delta_enabled_flag is set; without this reset the value
    // of an older PPS would remain.
    pps->diff_cu_qp_delta_depth = 0;
    if (pps->cu_qp_delta_enabled_flag != 0) {
        pps->diff_cu_qp_delta_depth = static_cast<uint8_t>(CceReader_Ue(reader));
    }
    const int32_t cbOffset = CceReader_Se(reader);
    const int32_t crOffset = CceReader_Se(reader);
    pps->pps_slice_chroma_qp_offsets_present_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    pps->weighted_pred_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    pps->weighted_bipred_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    pps->transquant_bypass_enabled_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    pps->tiles_enabled_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    pps->entropy_coding_sync_enabled_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    // Tested at full width, before the narrowing to int8_t: an offset of 256 would otherwise turn
    // into a valid-looking 0.
    if (cbOffset < -12 || cbOffset > 12 || crOffset < -12 || crOffset > 12) {
        Fail(reader, H265_ERR_PPS);
        return 0;
    }
    pps->pps_cb_qp_offset = static_cast<int8_t>(cbOffset);
    pps->pps_cr_qp_offset = static_cast<int8_t>(crOffset);
    // Without tiles the picture counts as one tile. tileSizes is not touched here and may still
    // hold an older table, so tiles_enabled_flag decides whether it belongs to this PPS.
    pps->num_tile_columns = pps->num_tile_rows = 1;
    pps->uniform_spacing_flag = 1;
    pps->loop_filter_across_tiles_enabled_flag = 0;
    if (pps->tiles_enabled_flag != 0 && !ParseTiles(reader, sps, pps)) {
        return 0;
    }
    pps->pps_loop_filter_across_slices_enabled_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    pps->deblocking_filter_control_present_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    // Defaults for a PPS without deblocking control: filter on, zero offsets, no override in the
    // slice header.
    pps->deblocking_filter_override_enabled_flag = 0;
    pps->pps_deblocking_filter_disabled_flag = 0;
    pps->pps_beta_offset_div2 = pps->pps_tc_offset_div2 = 0;
    if (pps->deblocking_filter_control_present_flag != 0) {
        pps->deblocking_filter_override_enabled_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
        pps->pps_deblocking_filter_disabled_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
        // The two offsets are coded only while the filter is left on.
        if (pps->pps_deblocking_filter_disabled_flag == 0) {
            pps->pps_beta_offset_div2 = ClampOffset(CceReader_Se(reader));
            pps->pps_tc_offset_div2 = ClampOffset(CceReader_Se(reader));
        }
    }
    pps->pps_scaling_list_data_present_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    if (pps->pps_scaling_list_data_present_flag != 0) {
        if (!h265ParseScalingLists(decoder, false, &pps->scalingBuffer, &pps->scalingAddress,
                                   pps->scalingWords)) {
            CceReader_Drain(reader);
            return 0;
        }
    } else {
        // The reused record may still own scaling lists from an older PPS; they are released and
        // the words cleared so that they do not carry over.
        h264ReleaseScalingBuffer(&pps->scalingBuffer, &pps->scalingAddress);
        std::memset(pps->scalingWords, 0, sizeof pps->scalingWords);
    }
    pps->lists_modification_present_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    pps->log2_parallel_merge_level_minus2 = static_cast<uint8_t>(CceReader_Ue(reader));
    pps->slice_segment_header_extension_present_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    // This is the last element parsed; extension data that the flag announces is not read.
    pps->pps_extension = CceReader_U(reader, 1);
    (void)CceReader_ErrCheck(reader, __func__, __LINE__);
    (void)CceReader_ResEmptyCheck(reader, __func__, __LINE__);
    CceReader_Drain(reader);
    // With an error recorded, the record stays the spare and the next parse writes over it.
    if (reader->errorCode == 0) {
        Store(decoder, pps);
    }
    return 0;
}
