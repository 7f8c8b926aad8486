// Short-term reference picture sets through the header engine.
#include "h265_rps.h"

#include "cce_reader.h"
#include "h265_decoder.h"
#include "h265_errors.h"
#include "quarn_debuglog.h"

namespace {

// Reads one short-term reference picture set into the SPS record of its index, either from coded
// distances or by prediction from an earlier set. ox_h265VspParseRps has the record allocated,
// chooses between the two by a flag and checks the reader afterwards. Both ways limit the counts
// with h265VspClampRpsCounts; the predicted way also needs h265VspSortRps, because its entries
// come out in the order of the set it was predicted from. Prediction reads another record of the
// same SPS, so that set must have been parsed before.
constexpr uint32_t kDeltaLimit = 0x8000;

// The code goes back as the return value; reader->errorCode is not set here.
uint32_t Fail(CceReader* reader, uint32_t code) {
    CceReader_Drain(reader);
    return code;
}

// inter_ref_pic_set_prediction_flag 1: the set is predicted from an earlier one (clause 7.4.8).
uint32_t ParsePredicted(CceReader* reader, H265Sps* sps, uint32_t index, bool inSliceHeader, H265StRps* rps) {
    // Only a slice header codes this distance. Within the SPS it stays 0, so the set just before
    // this one is the reference.
    rps->delta_idx_minus1 = 0;
    if (inSliceHeader) {
        rps->delta_idx_minus1 = CceReader_Ue(reader);
        // In a slice header, index equals num_short_term_ref_pic_sets, so this bound keeps the
        // subtraction for the stRps index from going below 0.
        if (rps->delta_idx_minus1 >= sps->num_short_term_ref_pic_sets) {
            return Fail(reader, H265_ERR_RPS_DELTA_IDX);
        }
    }
    rps->delta_rps_sign = static_cast<uint8_t>(CceReader_U(reader, 1));
    rps->abs_delta_rps_minus1 = CceReader_Ue(reader);
    if (rps->abs_delta_rps_minus1 >= kDeltaLimit) {
        return Fail(reader, H265_ERR_RPS_ABS_DELTA);
    }
    // Sign 1 with abs_delta_rps_minus1 2 gives (1 - 2) * 3 = -3.
    const int32_t deltaRps = (1 - 2 * static_cast<int32_t>(rps->delta_rps_sign)) *
                             (static_cast<int32_t>(rps->abs_delta_rps_minus1) + 1);
    const H265StRps* reference = sps->stRps[index - (rps->delta_idx_minus1 + 1)];
    if (reference == nullptr) {
        return Fail(reader, H265_ERR_RPS_MISSING);
    }
    const uint32_t n = uint32_t{reference->NumNegativePics} + reference->NumPositivePics;
    uint32_t entries = 0;
    uint32_t negative = 0;
    // There is one flag group more than the reference set has entries: the last, j == n, stands
    // for the reference set's own picture, at distance deltaRps. With deltas {-1, -3} and deltaRps
    // -1, the full result is -2, -4, -1 before sorting.
    for (uint32_t j = 0; j <= n && entries < H265_MAX_RPS_ENTRIES; ++j) {
        const uint32_t used = CceReader_U(reader, 1);
        // The second flag is coded only when the first is 0. An entry with used 0 and useDelta 1
        // is kept for later pictures but not used by the current one.
        const uint32_t useDelta = used != 0 ? 1 : CceReader_U(reader, 1);
        if (useDelta == 0) {
            continue;
        }
        const int32_t dPoc = (j < n ? reference->DeltaPoc[j] : 0) + deltaRps;
        rps->DeltaPoc[entries] = dPoc;
        rps->UsedByCurrPic[entries] = static_cast<uint8_t>(used);
        ++entries;
        negative += dPoc < 0 ? 1 : 0;
    }
    uint32_t positive = entries - negative;
    h265VspClampRpsCounts(&negative, &positive, h265SpsMaxDecPicBuffering(sps));
    rps->NumNegativePics = static_cast<uint8_t>(negative);
    rps->NumPositivePics = static_cast<uint8_t>(positive);
    rps->NumDeltaPocs = static_cast<uint8_t>(negative + positive);
    // Comes after the counts are stored, because the sort takes its ranges from them.
    h265VspSortRps(rps);
    return 0;
}

uint32_t ParseExplicit(CceReader* reader, const H265Sps* sps, H265StRps* rps) {
    uint32_t negative = CceReader_Ue(reader);
    uint32_t positive = CceReader_Ue(reader);
    // The clamped counts bound both loops and their writes to the record.
    h265VspClampRpsCounts(&negative, &positive, h265SpsMaxDecPicBuffering(sps));
    int32_t dPoc = 0;
    for (uint32_t i = 0; i < negative; ++i) {
        const uint32_t delta = CceReader_Ue(reader);
        if (delta >= kDeltaLimit) {
            return Fail(reader, H265_ERR_RPS_DELTA_S0);
        }
        // Each delta is a step from the previous entry, coded minus one: 0 and then 1 give -1 and
        // -3. The positive half starts again from 0.
        dPoc -= static_cast<int32_t>(delta) + 1;
        rps->DeltaPoc[i] = dPoc;
        rps->UsedByCurrPic[i] = static_cast<uint8_t>(CceReader_U(reader, 1));
    }
    dPoc = 0;
    for (uint32_t i = 0; i < positive; ++i) {
        const uint32_t delta = CceReader_Ue(reader);
        if (delta >= kDeltaLimit) {
            return Fail(reader, H265_ERR_RPS_DELTA_S1);
        }
        dPoc += static_cast<int32_t>(delta) + 1;
        rps->DeltaPoc[negative + i] = dPoc;
        rps->UsedByCurrPic[negative + i] = static_cast<uint8_t>(CceReader_U(reader, 1));
    }
    rps->NumNegativePics = static_cast<uint8_t>(negative);
    rps->NumPositivePics = static_cast<uint8_t>(positive);
    rps->NumDeltaPocs = static_cast<uint8_t>(negative + positive);
    return 0;
}

} // namespace

void h265VspClampRpsCounts(uint32_t* negative, uint32_t* positive, uint32_t max) {
    // Negative entries have priority. With max 5, counts of 3 and 4 become 3 and 2, while 7 and 4
    // become 5 and 0. Limiting negative first also keeps max - *negative from wrapping.
    if (*negative > max) {
        QuarnDiag_Printf(
            QUARN_DBG_HIGH,
            "WARNING: rps, num_negative_pics %d is clamped to %d, num_positive_pics %d is set to 0 \n",
            static_cast<int>(*negative), static_cast<int>(max), static_cast<int>(*positive));
        *negative = max;
        *positive = 0;
    }
    if (*positive > max - *negative) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "WARNING: rps, num_positive_pics %d is clamped to %d\n",
                         static_cast<int>(*positive), static_cast<int>(max - *negative));
        *positive = max - *negative;
    }
}

void h265VspSortRps(H265StRps* rps) {
    const uint32_t count = rps->NumDeltaPocs;
    // Insertion sort by ascending delta; the used flag moves along with its delta.
    for (uint32_t i = 1; i < count; ++i) {
        const int32_t dPoc = rps->DeltaPoc[i];
        const uint8_t used = rps->UsedByCurrPic[i];
        uint32_t j = i;
        for (; j > 0 && rps->DeltaPoc[j - 1] > dPoc; --j) {
            rps->DeltaPoc[j] = rps->DeltaPoc[j - 1];
            rps->UsedByCurrPic[j] = rps->UsedByCurrPic[j - 1];
        }
        rps->DeltaPoc[j] = dPoc;
        rps->UsedByCurrPic[j] = used;
    }
    // Reverses the negative part so that the nearest picture comes first: -4, -2, -1, 3 with three
    // negatives becomes -1, -2, -4, 3. The k > 0 test keeps k - 1 from wrapping when there are
    // none.
    for (uint32_t i = 0, k = rps->NumNegativePics; k > 0 && i < k - 1; ++i, --k) {
        const int32_t dPoc = rps->DeltaPoc[i];
        const uint8_t used = rps->UsedByCurrPic[i];
        rps->DeltaPoc[i] = rps->DeltaPoc[k - 1];
        rps->UsedByCurrPic[i] = rps->UsedByCurrPic[k - 1];
        rps->DeltaPoc[k - 1] = dPoc;
        rps->UsedByCurrPic[k - 1] = used;
    }
}

uint32_t ox_h265VspParseRps(H265Decoder* decoder, H265Sps* sps, uint32_t index, bool inSliceHeader) {
    CceReader* reader = &decoder->reader;
    if (h265DecAllocSliceRps(sps, index) != 0) {
        return Fail(reader, H265_ERR_NO_MEMORY);
    }
    H265StRps* rps = sps->stRps[index];
    // Set 0 has no earlier set to be predicted from, so no flag is read for it.
    const uint32_t predicted = index > 0 ? CceReader_U(reader, 1) : 0;
    const uint32_t error = predicted != 0 ? ParsePredicted(reader, sps, index, inSliceHeader, rps)
                                          : ParseExplicit(reader, sps, rps);
    if (error != 0) {
        return error;
    }
    uint32_t result = 0;
    // errorCode is put back after the checks, so a failure they find is reported through the
    // return value alone.
    const uint32_t saved = reader->errorCode;
    if (!CceReader_ErrCheck(reader, __func__, __LINE__) ||
        !CceReader_ResEmptyCheck(reader, __func__, __LINE__)) {
        result = CCE_ERROR_READER;
    }
    reader->errorCode = saved;
    CceReader_Drain(reader);
    return result;
}
