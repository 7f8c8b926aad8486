/*
 * Keeps a current and a previous search centre that move along with the picture types, and derives
 * motion scale factors from the POCs in the DPB entries. QuarnVencMeUpdateSearchCenter changes the
 * context before copying the pairs into the decision, so a second call for the same picture would
 * shift them again. QuarnVencMeSetScaleFactors only reads the context and writes to the decision.
 */
#include "quarn_venc_search_centre.h"

#include "quarn_venc_dpb.h"

namespace {

void Set(int32_t* pair, int32_t a, int32_t b) {
    pair[0] = a;
    pair[1] = b;
}

void MoveCurrentToPrevious(VencMeContext* me) {
    Set(me->previousCentre, me->currentCentre[0], me->currentCentre[1]);
}

void SingleReferenceP(VencMeContext* me) {
    MoveCurrentToPrevious(me);
    Set(me->currentCentre, me->defaultCentre[0], me->defaultCentre[1]);
    me->consecutiveB = 0;
}

void BPicture(VencMeContext* me) {
    // Only the first B picture of a run saves the current pair, since a second save would store
    // the zeros set below. After a P picture centred at (16, 8), two B pictures in a row both see
    // (16, 8) as the previous centre.
    if (me->consecutiveB == 0) {
        MoveCurrentToPrevious(me);
    }
    ++me->consecutiveB;
    Set(me->currentCentre, 0, 0);
}

// The factors of one reference (POC y) against the co-located picture's own references (a and b).
void ColocatedScale(const VencDpbEntry& colocated, int32_t poc, int32_t y, int16_t* a, int16_t* b) {
    // An intra picture has no references to measure against, so both factors become 256, a ratio
    // of one in HEVC motion vector scaling.
    if (colocated.frameType == QUARN_VENC_FRAME_I) {
        *a = *b = 256;
        return;
    }
    const int32_t x = colocated.poc;
    const int32_t first = colocated.l0Poc[0];
    const int32_t second =
        colocated.frameType == QUARN_VENC_FRAME_B ? colocated.l1Poc[0] : colocated.l0Poc[1];
    // A POC of -1 marks an absent reference, whose factor keeps the value it had.
    if (first != -1) {
        *a = static_cast<int16_t>(QuarnVencMvScaleFactor(poc, y, x, first));
    }
    if (second != -1) {
        *b = static_cast<int16_t>(QuarnVencMvScaleFactor(poc, y, x, second));
    }
}

} // namespace

void QuarnVencMeUpdateSearchCenter(VencMeContext* me, VencFrameDecision* d, bool hevc, uint32_t usedRefs) {
    switch (d->frame_type) {
    case QUARN_VENC_FRAME_P:
        if (hevc) {
            if (usedRefs == 2) {
                // The pair is saved before it is zeroed; the form for other codecs below zeroes
                // both pairs instead.
                MoveCurrentToPrevious(me);
                Set(me->currentCentre, 0, 0);
            } else {
                SingleReferenceP(me);
            }
        } else if (d->num_ref_idx_l0 == 2) {
            Set(me->currentCentre, 0, 0);
            Set(me->previousCentre, 0, 0);
        } else {
            SingleReferenceP(me);
        }
        break;
    case QUARN_VENC_FRAME_B:
        BPicture(me);
        break;
    default:
        if (hevc) {
            Set(me->currentCentre, 0, 0);
        } else {
            Set(me->currentCentre, me->defaultCentre[0], me->defaultCentre[1]);
        }
        Set(me->previousCentre, 0, 0);
        break;
    }
    d->ref_sel_a = me->currentCentre[0];
    d->ref_sel_b = me->currentCentre[1];
    d->ref_sel_c = me->previousCentre[0];
    d->ref_sel_d = me->previousCentre[1];
}

void QuarnVencMeSetScaleFactors(const VencMeContext* me, VencFrameDecision* d) {
    int16_t* f = d->hevcScaleWeights;
    if (d->frame_type == QUARN_VENC_FRAME_I) {
        for (uint32_t i = 0; i < 6; ++i) {
            f[i] = 256;
        }
        return;
    }
    const VencDpbEntry& cur = me->dpb[me->currentEntry];
    const int32_t p = cur.poc;
    const int32_t a0 = cur.l0Poc[0];
    const bool b = d->frame_type == QUARN_VENC_FRAME_B;
    // The second reference: list 1's first for a B picture, list 0's second (absent: POC 0) for a P one.
    const int32_t other = b ? cur.l1Poc[0] : (cur.l0Poc[1] == -1 ? 0 : cur.l0Poc[1]);
    f[0] = static_cast<int16_t>(QuarnVencMvScaleFactor(p, a0, p, other));
    f[1] = static_cast<int16_t>(QuarnVencMvScaleFactor(p, other, p, a0));
    const int8_t colocated = b && d->collocated_from_l0 == 0 ? cur.l1Index[0] : cur.l0Index[0];
    // An index outside the DPB leaves f[2] to f[5] as they were, with f[0] and f[1] already
    // written.
    if (colocated < 0 || static_cast<uint32_t>(colocated) >= QUARN_VENC_DPB_ENTRIES) {
        return;
    }
    const VencDpbEntry& col = me->dpb[colocated];
    ColocatedScale(col, p, a0, &f[2], &f[3]);
    ColocatedScale(col, p, other, &f[4], &f[5]);
}
