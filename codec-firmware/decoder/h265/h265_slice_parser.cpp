// The H.265 slice segment header through the header engine, with the long-term part of the reference
// picture set and the engine-read list entries and weight tables.
#include <cstring>

#include "cce_reader.h"
#include "h265_decoder.h"
#include "h265_errors.h"
#include "h265_parse_mode.h"
#include "h265_rps.h"
#include "quarn_debuglog.h"

namespace {

// Reads a slice segment header through the header engine into decoder->slice and selects the
// parameter sets it depends on. h265VspParseSliceHdr drives the parse: it fixes the PPS and SPS,
// checks the address, reads the reference picture set, and leaves lists, weights, QP and
// deblocking to ParseInterAndFilters. The long-term entries are stored in the same record as the
// short-term set, and the count of usable pictures is taken from that record, so the set must be
// complete before the lists are read. Failures end up in reader->errorCode, and most of them also
// drain the reader.
constexpr uint32_t kListEntryCommand = 0x10000000;
constexpr uint32_t kWeightTableCommand = 0x0C010000;
constexpr uint32_t kStatusListEntries = 1u << 6;
constexpr uint32_t kMaxHeaderExtension = 256;
constexpr uint32_t kMaxEntryOffsetBits = 32;

// Leaves nothing queued in the reader, so words of the broken header are not taken for the answer
// to a later command.
void Fail(CceReader* reader, uint32_t code) {
    reader->errorCode = code;
    CceReader_Drain(reader);
}

// The engine reads the n entries of one list in one command; false when it gave another count.
bool ReadListEntries(CceReader* reader, uint32_t bits, uint32_t count, uint8_t* entries) {
    // The entry width goes into bits 8 to 15 and count - 1 into bits 0 to 7: three entries of 2
    // bits give 0x10000202. The count must be at least 1, because 0 would wrap to 0xFF.
    CceReader_Push(reader, kListEntryCommand | (bits & 0xFFu) << 8 | ((count - 1) & 0xFFu));
    CceReader_WaitStatus(reader, kStatusListEntries);
    // Cleared at once, so the wait of the next list does not return on this command's bit.
    CceReader_ClearStatus(reader, kStatusListEntries);
    // The number of waiting words is compared before any is popped; with a different count the
    // entries could not be matched to their positions.
    if (CceReader_Waiting(reader) != count) {
        CceReader_Drain(reader);
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        entries[i] = static_cast<uint8_t>(CceReader_Pop(reader));
    }
    return true;
}

// The parameter sets of the slice segment: by its PPS id, or the active ones.
void SelectParamSets(H265Decoder* decoder, uint32_t ppsId, bool first, H265Sps** sps, H265Pps** pps) {
    // The caller has already checked ppsId against H265_MAX_PPS, so it can index the table
    // directly.
    H265ParamSetStore& params = decoder->params;
    *pps = params.pps[ppsId];
    if (*pps == nullptr) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "Using active PPS\n");
        *pps = params.activePps;
    }
    // All segments of a picture share one PPS. A later segment that names another is logged and
    // decoded with the active one instead of being refused.
    if (!first && *pps != params.activePps) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "Slice error minor use same PPS across slices\n");
        *pps = params.activePps;
    }
    // The SPS id comes from the chosen PPS, not from the slice, and is range-checked before it
    // indexes the table. An id out of range is treated like an empty slot.
    const uint32_t spsId = (*pps)->pps_seq_parameter_set_id;
    *sps = spsId < H265_MAX_SPS ? params.sps[spsId] : nullptr;
    if (*sps == nullptr) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "Using active SPS\n");
        *sps = params.activeSps;
    }
    // The same rule as for the PPS: an SPS that differs from the active one in mid-picture is
    // replaced by it.
    if (!first && *sps != params.activeSps) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Slice error minor use same SPS across slices\n", __func__,
                         __LINE__);
        *sps = params.activeSps;
    }
}

// Steps 10-18 of an independent slice segment: references, lists, weights, QP and deblocking.
uint32_t ParseInterAndFilters(H265Decoder* decoder, H265Sps* sps, const H265Pps* pps, H265SliceHeader* s) {
    CceReader* reader = &decoder->reader;
    const bool intra = s->slice_type == H265_SLICE_I;
    const bool bSlice = s->slice_type == H265_SLICE_B;
    s->num_ref_idx_l0_active = s->num_ref_idx_l1_active = 0;
    s->ref_pic_list_modification_flag_l0 = s->ref_pic_list_modification_flag_l1 = 0;
    s->mvd_l1_zero_flag = s->cabac_init_flag = 0;
    s->collocated_from_l0_flag = 1;
    s->collocated_ref_idx = 0;
    s->MaxNumMergeCand = 5;
    s->weightSizes[0] = s->weightSizes[1] = 0;
    if (!intra) {
        // Taken here because the long-term entries have been parsed by now; it decides whether
        // list modification is coded and how wide an entry is.
        const uint32_t total = h265DecParseModeHooks().NumPicTotalCurr(decoder, sps, s);
        uint32_t l0 = pps->num_ref_idx_l0_default_active;
        uint32_t l1 = bSlice ? pps->num_ref_idx_l1_default_active : 0;
        if (CceReader_U(reader, 1) != 0) { // num_ref_idx_active_override_flag
            // As read: a minus1 of 15 or more is refused, whatever it wraps to.
            const uint32_t l0Minus1 = CceReader_Ue(reader);
            if (l0Minus1 >= 15) {
                Fail(reader, H265_ERR_REF_COUNT_L0);
                return reader->errorCode;
            }
            l0 = l0Minus1 + 1;
            if (bSlice) {
                const uint32_t l1Minus1 = CceReader_Ue(reader);
                if (l1Minus1 >= 15) {
                    Fail(reader, H265_ERR_REF_COUNT_L1);
                    return reader->errorCode;
                }
                l1 = l1Minus1 + 1;
            }
        }
        s->num_ref_idx_l0_active = static_cast<uint8_t>(l0);
        s->num_ref_idx_l1_active = static_cast<uint8_t>(l1);
        // With a single candidate there is nothing to reorder and the bitstream carries no
        // modification flags, so reading them would lose the position.
        if (pps->lists_modification_present_flag != 0 && total > 1) {
            // Five candidates need 3 bits, which can also hold 5, 6 and 7. That is why the entries
            // are compared with the total once they have been read.
            const uint32_t bits = h265CeilLog2(total);
            s->ref_pic_list_modification_flag_l0 = static_cast<uint8_t>(CceReader_U(reader, 1));
            if (s->ref_pic_list_modification_flag_l0 != 0 &&
                !ReadListEntries(reader, bits, l0, s->list_entry_l0)) {
                Fail(reader, H265_ERR_REF_COUNT_L0);
                return reader->errorCode;
            }
            if (bSlice) {
                s->ref_pic_list_modification_flag_l1 = static_cast<uint8_t>(CceReader_U(reader, 1));
                if (s->ref_pic_list_modification_flag_l1 != 0 &&
                    !ReadListEntries(reader, bits, l1, s->list_entry_l1)) {
                    Fail(reader, H265_ERR_REF_COUNT_L1);
                    return reader->errorCode;
                }
            }
            // An entry names a position of the candidate list: one at or past NumPicTotalCurr names
            // nothing the list holds.
            for (uint32_t i = 0; s->ref_pic_list_modification_flag_l0 != 0 && i < l0; ++i) {
                if (s->list_entry_l0[i] >= total) {
                    Fail(reader, H265_ERR_REF_COUNT_L0);
                    return reader->errorCode;
                }
            }
            for (uint32_t i = 0; s->ref_pic_list_modification_flag_l1 != 0 && i < l1; ++i) {
                if (s->list_entry_l1[i] >= total) {
                    Fail(reader, H265_ERR_REF_COUNT_L1);
                    return reader->errorCode;
                }
            }
        }
        if (bSlice) {
            s->mvd_l1_zero_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
        }
        if (pps->cabac_init_present_flag != 0) {
            s->cabac_init_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
        }
        if (s->slice_temporal_mvp_enabled_flag != 0) {
            if (bSlice) {
                s->collocated_from_l0_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
            }
            // A P slice keeps the default of 1 and so uses list 0. The index is coded only when
            // that list has more than one active picture; otherwise it stays 0.
            const uint32_t active = s->collocated_from_l0_flag != 0 ? l0 : l1;
            if (active > 1) {
                const uint32_t index = CceReader_Ue(reader);
                if (index >= active) {
                    Fail(reader, H265_ERR_COLLOCATED_REF_IDX);
                    return reader->errorCode;
                }
                s->collocated_ref_idx = static_cast<uint8_t>(index);
            }
        }
        // Must follow the reference counts, since h265VspPredWeightTable passes both to the
        // engine.
        if ((pps->weighted_pred_flag != 0 && s->slice_type == H265_SLICE_P) ||
            (pps->weighted_bipred_flag != 0 && bSlice)) {
            if (h265VspPredWeightTable(decoder, s, sps) != 0) {
                Fail(reader, H265_ERR_WEIGHT_TABLE);
                return reader->errorCode;
            }
        }
        const uint32_t fiveMinus = CceReader_Ue(reader);
        // The bound keeps the candidate count between 1 and 5: a coded 0 gives 5 and a coded 4
        // gives 1. A larger value would wrap the unsigned subtraction.
        if (fiveMinus > 4) {
            QuarnDiag_Printf(QUARN_DBG_HIGH, "Slice error type H265_MAX_MERGE_CAN_ERR\n");
            Fail(reader, H265_ERR_LIMIT);
            return reader->errorCode;
        }
        s->MaxNumMergeCand = static_cast<uint8_t>(5 - fiveMinus);
    }
    s->SliceQpY = static_cast<int8_t>(pps->init_qp + CceReader_Se(reader));
    s->slice_cb_qp_offset = s->slice_cr_qp_offset = 0;
    if (pps->pps_slice_chroma_qp_offsets_present_flag != 0) {
        const int32_t cb = CceReader_Se(reader);
        const int32_t cr = CceReader_Se(reader);
        // Checked as 32-bit values before the narrowing, so that a large offset cannot turn into a
        // small one in the int8_t fields.
        if (cb < -12 || cb > 12 || cr < -12 || cr > 12) {
            Fail(reader, H265_ERR_SLICE_QP_OFFSET);
            return reader->errorCode;
        }
        s->slice_cb_qp_offset = static_cast<int8_t>(cb);
        s->slice_cr_qp_offset = static_cast<int8_t>(cr);
    }
    // Three sources are possible: these zeros when the PPS has no deblocking control, the slice's
    // own values when it overrides, and the PPS values otherwise.
    s->deblocking_filter_override_flag = 0;
    s->slice_deblocking_filter_disabled_flag = 0;
    s->slice_beta_offset_div2 = s->slice_tc_offset_div2 = 0;
    if (pps->deblocking_filter_control_present_flag != 0) {
        if (pps->deblocking_filter_override_enabled_flag != 0) {
            s->deblocking_filter_override_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
        }
        if (s->deblocking_filter_override_flag != 0) {
            s->slice_deblocking_filter_disabled_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
            // Offsets are coded only while the filter is on. With the filter switched off by the
            // slice they stay 0 and are not taken from the PPS.
            if (s->slice_deblocking_filter_disabled_flag == 0) {
                const int32_t beta = CceReader_Se(reader);
                const int32_t tc = CceReader_Se(reader);
                if (beta < -6 || beta > 6 || tc < -6 || tc > 6) {
                    Fail(reader, H265_ERR_SLICE_DEBLOCKING);
                    return reader->errorCode;
                }
                s->slice_beta_offset_div2 = static_cast<int8_t>(beta);
                s->slice_tc_offset_div2 = static_cast<int8_t>(tc);
            }
        } else {
            s->slice_deblocking_filter_disabled_flag = pps->pps_deblocking_filter_disabled_flag;
            s->slice_beta_offset_div2 = pps->pps_beta_offset_div2;
            s->slice_tc_offset_div2 = pps->pps_tc_offset_div2;
        }
    }
    s->slice_loop_filter_across_slices_enabled_flag = pps->pps_loop_filter_across_slices_enabled_flag;
    // The flag is in the bitstream only if the PPS allows filtering across slices and this slice
    // uses SAO or deblocking. In the other cases the PPS value set above stands.
    if (pps->pps_loop_filter_across_slices_enabled_flag != 0 &&
        (s->slice_sao_luma_flag != 0 || s->slice_sao_chroma_flag != 0 ||
         s->slice_deblocking_filter_disabled_flag == 0)) {
        s->slice_loop_filter_across_slices_enabled_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    }
    return 0;
}

} // namespace

// Counts the entries flagged as used by the current picture over the short-term, SPS long-term and
// slice long-term parts of the set. With 3, 1 and 1 entries it looks at five flags; if four are
// set the result is 4. A missing set counts as 0.
uint32_t ox_h265VspNumPicTotalCurr(H265Decoder*, const H265Sps* sps, const H265SliceHeader* slice) {
    const H265StRps* rps = sps->stRps[slice->short_term_ref_pic_set_idx];
    if (rps == nullptr) {
        return 0;
    }
    const uint32_t entries = uint32_t{rps->NumDeltaPocs} + rps->num_long_term_sps + rps->num_long_term_pics;
    uint32_t total = 0;
    for (uint32_t i = 0; i < entries && i < H265_MAX_RPS_ENTRIES; ++i) {
        total += rps->UsedByCurrPic[i] != 0 ? 1 : 0;
    }
    return total;
}

// Appends the long-term pictures to the chosen short-term set, behind its NumDeltaPocs entries.
// The counts, flags and deltas go into the SPS's own record and the LSBs into the slice header.
// Returns 0 or the error for the caller to store.
uint32_t ox_h265VspParseRpsLt(H265Decoder* decoder, H265Sps* sps, H265SliceHeader* slice) {
    CceReader* reader = &decoder->reader;
    H265StRps* rps = sps->stRps[slice->short_term_ref_pic_set_idx];
    if (rps == nullptr) {
        Fail(reader, H265_ERR_SLICE_RPS_MISSING);
        return reader->errorCode;
    }
    uint32_t fromSps = 0;
    // This count is coded only when the SPS lists long-term candidates; otherwise it is 0 and each
    // picture is described in the slice itself.
    if (sps->num_long_term_ref_pics_sps > 0) {
        fromSps = CceReader_Ue(reader);
        if (fromSps > sps->num_long_term_ref_pics_sps) {
            Fail(reader, H265_ERR_LONG_TERM_COUNT);
            return reader->errorCode;
        }
    }
    const uint32_t pictures = CceReader_Ue(reader);
    // The total against the DPB and the 16 entries, without wrap: the maximum may have been clamped
    // below the short-term counts read earlier.
    const uint64_t longTerm = uint64_t{fromSps} + pictures;
    const uint32_t maximum = h265SpsMaxDecPicBuffering(sps);
    // Pictures coded in the slice are held against the DPB together with the negative short-term
    // ones: with a maximum of 5 and 3 negative pictures, 1 more passes and 2 are refused.
    if (pictures >= 0x100 || rps->NumNegativePics + uint64_t{pictures} >= maximum) {
        Fail(reader, H265_ERR_LONG_TERM_COUNT);
        return reader->errorCode;
    }
    // The loop below writes up to index NumDeltaPocs + longTerm - 1 in three arrays, so the sum
    // has to fit before anything is stored.
    if (rps->NumDeltaPocs + longTerm > H265_MAX_RPS_ENTRIES) {
        Fail(reader, H265_ERR_LIMIT);
        return reader->errorCode;
    }
    if (longTerm == 0) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "long term RPS flag set, but num_long_term = 0\n");
    }
    // Neither count can exceed H265_MAX_RPS_ENTRIES after the check above, so the casts lose
    // nothing.
    rps->num_long_term_sps = static_cast<uint8_t>(fromSps);
    rps->num_long_term_pics = static_cast<uint8_t>(pictures);
    const uint32_t maxLsb = 1u << sps->log2_max_pic_order_cnt_lsb;
    uint32_t msbAccumulator = 0;
    for (uint32_t i = 0; i < longTerm; ++i) {
        // Entries are filled from the back. With 2 short-term and 3 long-term pictures, i = 0, 1,
        // 2 writes k = 4, 3, 2, so the pictures taken from the SPS end up behind those coded in
        // the slice.
        const uint32_t k = rps->NumDeltaPocs + static_cast<uint32_t>(longTerm) - 1 - i;
        if (i < fromSps) {
            // One candidate needs no index bits. Three candidates need 2 bits, which can also
            // encode 3, hence the check that follows.
            const uint32_t index = sps->num_long_term_ref_pics_sps > 1
                                       ? CceReader_U(reader, h265CeilLog2(sps->num_long_term_ref_pics_sps))
                                       : 0;
            if (index >= sps->num_long_term_ref_pics_sps) {
                Fail(reader, H265_ERR_LT_IDX_SPS);
                return reader->errorCode;
            }
            slice->PocLsbLt[k] = sps->lt_ref_pic_poc_lsb_sps[index];
            rps->UsedByCurrPic[k] = sps->used_by_curr_pic_lt_sps_flag[index];
        } else {
            slice->PocLsbLt[k] = CceReader_U(reader, sps->log2_max_pic_order_cnt_lsb);
            rps->UsedByCurrPic[k] = static_cast<uint8_t>(CceReader_U(reader, 1));
        }
        // The MSB cycles are coded as differences within each of the two groups, so the sum starts
        // again at the first SPS entry and at the first entry coded in the slice.
        const bool restart = i == 0 || i == fromSps;
        if (CceReader_U(reader, 1) == 0) { // delta_poc_msb_present_flag
            // A marker takes the place of a distance when the picture is identified by its LSBs
            // alone. Inside a group the running sum is kept for the next entry.
            rps->DeltaPoc[k] = H265_LT_LSB_ONLY;
            if (restart) {
                msbAccumulator = 0;
            }
        } else {
            const uint32_t cycle = CceReader_Ue(reader);
            // Coded cycles of 1 and then 2 in one group give sums of 1 and 3.
            msbAccumulator = ((restart ? 0 : msbAccumulator) + cycle) & 0xFFu;
            // The distance from the reference up to the current picture, positive for an earlier
            // one. With maxLsb 256, a sum of 1, a slice LSB of 10 and a reference LSB of 250 it is
            // 256 + 10 - 250 = 16. The arithmetic is unsigned, and the cast brings back a negative
            // result.
            rps->DeltaPoc[k] = static_cast<int32_t>(msbAccumulator * maxLsb + slice->slice_pic_order_cnt_lsb -
                                                    slice->PocLsbLt[k]);
        }
    }
    // When both checks pass, the code from before them is put back. When one fails, the caller
    // stores the returned CCE_ERROR_READER.
    const uint32_t saved = reader->errorCode;
    if (!CceReader_ErrCheck(reader, __func__, __LINE__) ||
        !CceReader_ResEmptyCheck(reader, __func__, __LINE__)) {
        return CCE_ERROR_READER;
    }
    reader->errorCode = saved;
    return 0;
}

// Lets the engine read the weight table by itself into the weight ring; only the table sizes come
// back, as one result word. Needs the final reference counts and the slice type in the slice
// header. Returns nonzero on failure, which the caller turns into H265_ERR_WEIGHT_TABLE.
uint32_t h265VspPredWeightTable(H265Decoder* decoder, H265SliceHeader* slice, const H265Sps* sps) {
    CceReader* reader = &decoder->reader;
    CceReader_SetWindow(reader->core, CCE_WINDOW_WEIGHT_RING, decoder->weightRing, decoder->weightRingSize);
    const uint32_t l0 = slice->num_ref_idx_l0_active;
    const uint32_t l1 = slice->num_ref_idx_l1_active;
    // Bits 0 and 1 hold the slice type, bit 2 the presence of chroma, bits 3 to 6 the list 0 count
    // minus 1, bits 7 to 10 the list 1 count minus 1, and the ring offset starts at bit 12. A P
    // slice with chroma, two list 0 pictures and offset 0 gives 0x78D: its empty list 1 wraps and
    // sets all four of its bits.
    const uint32_t parameters = (((l1 - 1) << 7) & 0x780u) | (decoder->weightOffset << 12) |
                                (slice->slice_type & 3u) | (sps->chroma_format_idc != 0 ? 1u : 0u) << 2 |
                                (((l0 - 1) << 3) & 0x78u);
    // The parameters and the ring window must be in place before the command is pushed, because
    // the engine starts on them.
    CceReader_WriteRegister(reader, CCE_REG_WEIGHT_PARAMS, parameters);
    CceReader_Push(reader, kWeightTableCommand);
    CceReader_WaitStatus(reader, CCE_STATUS_WEIGHTS_DONE);
    CceReader_ClearStatus(reader, CCE_STATUS_WEIGHTS_DONE);
    const uint32_t word = CceReader_Pop(reader);
    // Bits 8 to 15 are the size of list 0 and bits 16 to 23 that of list 1. The second field is
    // stored as a running total: 0x00060400 gives 4 and 10.
    slice->weightSizes[0] = static_cast<uint8_t>((word >> 8) & 0xFFu);
    slice->weightSizes[1] = static_cast<uint8_t>(slice->weightSizes[0] + ((word >> 16) & 0xFFu));
    uint32_t result = word == 0xFFFFFFFFu ? CCE_ERROR_READER : 0;
    const uint32_t saved = reader->errorCode;
    if (!CceReader_ErrCheck(reader, __func__, __LINE__)) {
        result = CCE_ERROR_READER;
    }
    // The earlier error code comes back whether or not the check passed; this function reports
    // failure through its result alone.
    reader->errorCode = saved;
    CceReader_Drain(reader);
    return result;
}

// Fills the decoder's single slice header in bitstream order and reports through
// reader->errorCode. A dependent segment skips the large block in the middle, so those fields keep
// the values of the segment parsed before it; clearing the header between segments would break
// that.
void h265VspParseSliceHdr(H265Decoder* decoder, uint32_t nalUnitType, uint32_t temporalId) {
    CceReader* reader = &decoder->reader;
    H265SliceHeader* s = &decoder->slice;
    s->nal_unit_type = static_cast<uint8_t>(nalUnitType);
    s->TemporalId = static_cast<uint8_t>(temporalId);
    // Types 16 to 21 are random access pictures: 16 to 18 are BLA, 19 and 20 IDR, and 21 CRA.
    s->irap = nalUnitType >= H265_NAL_BLA_W_LP && nalUnitType <= 21 ? 1 : 0;
    s->idr = nalUnitType == H265_NAL_IDR_W_RADL || nalUnitType == H265_NAL_IDR_N_LP ? 1 : 0;
    s->bla = nalUnitType >= H265_NAL_BLA_W_LP && nalUnitType <= 18 ? 1 : 0;
    s->rasl = nalUnitType == H265_NAL_RASL_N || nalUnitType == H265_NAL_RASL_R ? 1 : 0;
    s->first_slice_segment_in_pic_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    s->no_output_of_prior_pics_flag = 0;
    if (s->irap != 0) {
        s->no_output_of_prior_pics_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
        // The bit still has to be read to keep the position, but for a CRA picture its value is
        // replaced by 1.
        if (nalUnitType == H265_NAL_CRA) {
            s->no_output_of_prior_pics_flag = 1;
        }
    }
    const uint32_t ppsId = CceReader_Ue(reader);
    if (ppsId >= H265_MAX_PPS) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "Slice error type H265_SLICE_PPS_ID \n");
        Fail(reader, H265_ERR_SLICE_PPS_ID);
        return;
    }
    s->slice_pic_parameter_set_id = static_cast<uint8_t>(ppsId);
    // Depends on the segments counted so far, not on the flag in the bitstream, so a picture whose
    // opening segment was lost still gets its parameter sets chosen and activated.
    const bool first = decoder->sliceCount == 0;
    H265Sps* sps = nullptr;
    H265Pps* pps = nullptr;
    SelectParamSets(decoder, ppsId, first, &sps, &pps);
    if (sps->unsupported != 0) {
        reader->errorCode = H265_ERR_UNSUPPORTED;
        return;
    }
    // For later segments this changes nothing, as SelectParamSets has already tied them to the
    // active PPS. The SPS is activated further down.
    decoder->params.activePps = pps;
    decoder->sliceSps = sps;
    const uint32_t picSize = uint32_t{sps->PicWidthInCtbsY} * sps->PicHeightInCtbsY;
    s->dependent_slice_segment_flag = 0;
    s->slice_segment_address = 0;
    if (s->first_slice_segment_in_pic_flag == 0) {
        if (pps->dependent_slice_segments_enabled_flag != 0) {
            s->dependent_slice_segment_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
        }
        // The address width follows from the picture size: 30 by 17 CTBs are 510, which takes 9
        // bits. Values 510 and 511 fit in those bits too, so the range is checked below.
        s->slice_segment_address = CceReader_U(reader, h265CeilLog2(picSize));
        // A segment starts after the one before it: an address at or before it (0 included) would make
        // the end position of that segment the CTB before the picture.
        const bool rising = first || s->slice_segment_address > decoder->prevSliceAddress;
        if (s->slice_segment_address >= picSize || !rising) {
            Fail(reader, H265_ERR_SLICE_ADDRESS);
            return;
        }
    }
    if (s->dependent_slice_segment_flag == 0) {
        (void)CceReader_U(reader, pps->num_extra_slice_header_bits); // slice_reserved_flag
        const uint32_t sliceType = CceReader_Ue(reader);
        if (sliceType > 2) {
            Fail(reader, H265_ERR_SLICE_TYPE);
            return;
        }
        // A random access picture is treated as intra whatever type was coded, so no reference
        // lists are parsed for it.
        s->slice_type = static_cast<uint8_t>(s->irap != 0 ? H265_SLICE_I : sliceType);
        s->pic_output_flag = 1;
        if (pps->output_flag_present_flag != 0) {
            s->pic_output_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
        }
        // An IDR picture codes none of these, so the zeros stand.
        s->slice_pic_order_cnt_lsb = 0;
        s->slice_temporal_mvp_enabled_flag = 0;
        s->short_term_ref_pic_set_idx = 0;
        if (s->idr == 0) {
            s->slice_pic_order_cnt_lsb = CceReader_U(reader, sps->log2_max_pic_order_cnt_lsb);
            if (s->slice_pic_order_cnt_lsb == 0xFFFFFFFFu) {
                Fail(reader, H265_ERR_POC_LSB);
                return;
            }
            const uint32_t sets = sps->num_short_term_ref_pic_sets;
            if (CceReader_U(reader, 1) == 0) { // short_term_ref_pic_set_sps_flag
                // A set coded in the slice is parsed into the slot after the SPS's own sets: with
                // 5 sets it becomes index 5, and the slice refers to it like any other.
                const uint32_t error = h265DecParseModeHooks().RpsParseHook(decoder, sps, sets, true);
                if (error != 0) {
                    reader->errorCode = error;
                    CceReader_Drain(reader);
                    return;
                }
                s->short_term_ref_pic_set_idx = static_cast<uint8_t>(sets);
            } else if (sets >= 2) {
                // Five sets take a 3-bit index, so 5 to 7 can be read as well; they all end up at
                // index 5. With fewer than two sets no index is coded and 0 stays.
                const uint32_t index = CceReader_U(reader, h265CeilLog2(sets));
                s->short_term_ref_pic_set_idx = static_cast<uint8_t>(index < sets ? index : sets);
            }
            H265StRps* rps = sps->stRps[s->short_term_ref_pic_set_idx];
            if (rps != nullptr) {
                // The set belongs to the SPS and is shared by its slices. Without this reset,
                // long-term pictures of an earlier slice would still be counted for a slice that
                // has none.
                rps->num_long_term_sps = rps->num_long_term_pics = 0;
            }
            if (sps->long_term_ref_pics_present_flag != 0) {
                const uint32_t error = h265DecParseModeHooks().RpsLtParseHook(decoder, sps, s);
                if (error != 0) {
                    reader->errorCode = error;
                    CceReader_Drain(reader);
                    return;
                }
            }
            if (sps->sps_temporal_mvp_enabled_flag != 0) {
                s->slice_temporal_mvp_enabled_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
            }
        }
        s->slice_sao_luma_flag = s->slice_sao_chroma_flag = 0;
        if (sps->sample_adaptive_offset_enabled_flag != 0) {
            s->slice_sao_luma_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
            s->slice_sao_chroma_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
        }
        // The error code has been set by then, so returning is enough.
        if (ParseInterAndFilters(decoder, sps, pps, s) != 0) {
            return;
        }
    }
    // The entry points are read and discarded, just to reach the fields behind them.
    if (pps->tiles_enabled_flag != 0 || pps->entropy_coding_sync_enabled_flag != 0) {
        const uint32_t offsets = CceReader_Ue(reader);
        if (offsets > 0) {
            const uint32_t bits = CceReader_Ue(reader) + 1;
            // Bounded before any read: more offsets than CTBs, or offsets wider than 32 bits, are damage.
            if (bits > kMaxEntryOffsetBits || offsets > picSize) {
                Fail(reader, H265_ERR_READER);
                return;
            }
            for (uint32_t i = 0; i < offsets; ++i) {
                (void)CceReader_U(reader, bits);
            }
        }
    }
    s->slice_segment_header_extension_length = 0;
    if (pps->slice_segment_header_extension_present_flag != 0) {
        const uint32_t length = CceReader_Ue(reader);
        if (length > kMaxHeaderExtension) {
            QuarnDiag_Printf(QUARN_DBG_HIGH, "Slice error type H26X_CCE_DEC_ERR");
            Fail(reader, H265_ERR_READER);
            return;
        }
        s->slice_segment_header_extension_length = length;
        // The extension bytes are skipped one by one; the header keeps their number alone.
        for (uint32_t i = 0; i < length; ++i) {
            (void)CceReader_U(reader, 8);
        }
    }
    // Only the first segment can bring in another SPS, since later ones are held to the active
    // one. The comparison with the previous SPS comes before the activation, and a header refused
    // further up never gets here, so it cannot start a new sequence.
    if (first) {
        H265Sps* reference = decoder->params.defaultSps;
        if (h265DecSpsChanged(reference, sps) != 0) {
            decoder->sequenceChanged = 1;
            decoder->poc.newSequence = 1;
        }
        h265DecActivateSps(decoder, sps);
    }
    (void)CceReader_ErrCheck(reader, __func__, __LINE__);
    (void)CceReader_ResEmptyCheck(reader, __func__, __LINE__);
    CceReader_Drain(reader);
    // The address advances only for a header without errors. A damaged one could otherwise carry a
    // high address and make the valid segments after it fail the rising-address check.
    if (reader->errorCode == 0) {
        decoder->prevSliceAddress = s->slice_segment_address;
    }
    // Tests just the first-segment condition, so it also runs when the checks above have set an
    // error.
    if (first) {
        h265DecCompleteTileSizes(decoder);
    }
}
