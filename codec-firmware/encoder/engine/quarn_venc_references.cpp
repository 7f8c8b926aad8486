#include "quarn_venc_references.h"

#include "quarn_venc_codec_h264.h"
#include "quarn_venc_codec_h265.h"
#include "quarn_venc_dpb.h"
#include "quarn_venc_hal.h"

namespace {

constexpr int32_t kNone = -1;

bool IsH264(const VencSharedParam* p) {
    return p->codec == QUARN_VENC_CODEC_H264;
}

// The set the picture uses: the one at its RPS offset, or the extra single-reference set for the first
// GOP after an I picture.
QuarnVencStRps ChooseSet(const VencSharedParam* p, const VencMeContext* me, const VencFrameDecision* d,
                         const VencFrameTypeState* st) {
    QuarnVencStRps set{};
    if (p->stRps == nullptr) {
        set.numNegative = 1;
        set.usedRefs = 1;
        set.deltaPoc[0] = -1;
        set.used[0] = 1;
        return set;
    }
    uint32_t index = d->rps_index != p->sub_gop_size ? st->rpsOffsetIndex : p->sub_gop_size;
    const uint32_t gop = p->sub_gop_size;
    if (d->poc - me->lastIPoc <= static_cast<int32_t>(gop) && index == 0 && p->stRps[0].usedRefs > 1) {
        index = gop;
    }
    return p->stRps[index < QUARN_VENC_RPS_CAPACITY ? index : 0];
}

bool Wanted(const QuarnVencStRps& set, int32_t poc, int32_t entryPoc) {
    const uint32_t count = set.numNegative + set.numPositive;
    for (uint32_t i = 0; i < count && i < 4; ++i) {
        if (poc + set.deltaPoc[i] == entryPoc) {
            return true;
        }
    }
    return false;
}

} // namespace

void QuarnVencMeApplyRps(const VencSharedParam* p, VencMeContext* me, const VencFrameDecision* d,
                         const QuarnVencStRps& set) {
    const uint32_t count = me->entryCount < QUARN_VENC_DPB_ENTRIES ? me->entryCount : QUARN_VENC_DPB_ENTRIES;
    if (d->idr != 0) {
        for (int32_t& poc : me->ltrPoc) {
            poc = kNone;
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        VencDpbEntry& e = me->dpb[i];
        if (e.marking != 0) {
            if (d->idr != 0) {
                e.marking = 0;
                e.poc = QUARN_VENC_POC_FREE;
                e.eligible = 1;
            } else if (e.marking == 1 && !Wanted(set, d->poc, e.poc)) {
                const bool keepForLtr =
                    IsH264(p) && me->layers >= 3 && me->layers <= 4 && p->ltrMode != 0 && p->sessionKind != 2;
                if (IsH264(p) && me->layers > 4) {
                    // Unmarked only through memory management, by a reference picture.
                } else if (!keepForLtr) {
                    e.marking = 0;
                    e.eligible = 1;
                }
            }
        }
        if (e.marking == 0) {
            e.eligible = 1;
        }
    }
}

void QuarnVencMeSetupReferences(VencSharedParam* p, VencMeContext* me, VencFrameDecision* d,
                                VencFrameTypeState* st) {
    const int32_t poc = d->poc;
    // Step 2.
    QuarnVencStRps set = ChooseSet(p, me, d, st);
    const uint8_t u = set.usedRefs;
    // Step 3: a B picture's later references must exist; without any it becomes a P picture.
    if (d->frame_type == QUARN_VENC_FRAME_B) {
        uint32_t found = 0;
        uint32_t positives = set.numPositive;
        for (uint32_t i = set.numNegative; i < set.numNegative + set.numPositive && i < 4; ++i) {
            if (QuarnVencFindDpbEntryByPoc(poc + set.deltaPoc[i], me) >= 0) {
                ++found;
            } else {
                --positives;
            }
        }
        set.numPositive = static_cast<uint8_t>(positives);
        if (found == 0) {
            d->frame_type = QUARN_VENC_FRAME_P;
            d->is_ref = 1;
            st->usedRefs[0] = st->usedRefs[0] != 0 ? 1 : 0;
            st->usedRefs[1] = 0;
            if (IsH264(p) && p->rcFrameMode == 0 && d->inputDesc != nullptr) {
                d->slice_qp =
                    static_cast<uint8_t>(p->rawConfigUsed != 0 ? me->qpP : d->inputDesc->frameQpP & 0xFF);
            }
        }
    }
    // Step 4.
    if (IsH264(p)) {
        QuarnVencH264UpdateIdrState(d);
    }
    // Step 5. A picture that keeps positive references keeps the pictures after it as well: the set names
    // them.
    QuarnVencMeApplyRps(p, me, d, set);
    // Step 6.
    const uint32_t entry = QuarnMEFindRecBuffer_H265(me);
    me->currentEntry = entry;
    VencDpbEntry& cur = me->dpb[entry];
    d->reconAddr = cur.reconAddr;
    d->reconWord = entry;
    // Step 7.
    cur.rpsIndex = d->rps_index;
    cur.temporalId = d->temporal_id;
    cur.marking = d->is_ref != 0 ? 1 : 0;
    cur.poc = poc;
    cur.frameNumber = d->frame_num;
    cur.wrappedFrameNumber = me->maxFrameNumber != 0 ? d->frame_num & (me->maxFrameNumber - 1) : d->frame_num;
    cur.frameType = d->frame_type;
    cur.eligible = 1;
    cur.l0Index[0] = cur.l0Index[1] = cur.l1Index[0] = cur.l1Index[1] = kNone;
    cur.l0Poc[0] = cur.l0Poc[1] = cur.l1Poc[0] = cur.l1Poc[1] = kNone;
    for (int16_t& w : d->hevcScaleWeights) {
        w = 256;
    }
    d->low_delay_b = 1;
    d->l1_swap = 0;
    if (p->winP2bBufCount > 0) {
        const uint32_t n = static_cast<uint32_t>(p->winP2bBufCount);
        const uint32_t at = me->statsCursor % n;
        d->win_p2b8_addr = p->winP2b8Addrs[at];
        me->statsCursor = (at + 1) % n;
    }
    if (d->frame_type == QUARN_VENC_FRAME_I) {
        d->num_ref_idx_l0 = d->num_ref_idx_l1 = 0;
        d->refAddr0 = d->refAddr1 = 0;
        return;
    }
    // Step 10: the lists by POC.
    int32_t l0[2] = {kNone, kNone};
    int32_t l1[2] = {kNone, kNone};
    uint32_t n0 = 0;
    uint32_t n1 = 0;
    const uint32_t limit = u != 0 ? u : 1;
    for (uint32_t i = 0; i < set.numNegative && i < 4 && n0 < limit && n0 < 2; ++i) {
        if (set.used[i] == 0) {
            continue;
        }
        const int32_t found = QuarnVencFindDpbEntryByPoc(poc + set.deltaPoc[i], me);
        if (found >= 0 && static_cast<uint32_t>(found) != entry) {
            l0[n0++] = found;
        }
    }
    for (uint32_t i = set.numNegative; i < set.numNegative + set.numPositive && i < 4 && n1 < 2; ++i) {
        const int32_t found = QuarnVencFindDpbEntryByPoc(poc + set.deltaPoc[i], me);
        if (found >= 0 && static_cast<uint32_t>(found) != entry) {
            l1[n1++] = found;
        }
    }
    if (d->frame_type == QUARN_VENC_FRAME_B && n1 == 0 && n0 > 0) {
        if (u == 1 || n0 == 1) {
            l1[0] = l0[0];
            n1 = 1;
        } else {
            l1[0] = l0[1];
            l1[1] = l0[0];
            n1 = 2;
            d->l1_swap = 1;
        }
    }
    const auto addr = [me](int32_t i) { return i >= 0 ? me->dpb[i].reconAddr : 0u; };
    const auto pocOf = [me](int32_t i) { return i >= 0 ? me->dpb[i].poc : kNone; };
    d->refAddr0 = addr(l0[0]);
    d->refAddr1 = d->frame_type == QUARN_VENC_FRAME_P ? addr(l0[1]) : addr(l1[0]);
    d->num_ref_idx_active = static_cast<uint8_t>(n0);
    d->num_ref_idx_l0 = static_cast<uint8_t>(n0);
    d->num_ref_idx_l1 = static_cast<uint8_t>(d->frame_type == QUARN_VENC_FRAME_B ? n1 : 0);
    cur.l0Index[0] = static_cast<int8_t>(l0[0]);
    cur.l0Index[1] = static_cast<int8_t>(l0[1]);
    cur.l1Index[0] = static_cast<int8_t>(l1[0]);
    cur.l1Index[1] = static_cast<int8_t>(l1[1]);
    cur.l0Poc[0] = pocOf(l0[0]);
    cur.l0Poc[1] = pocOf(l0[1]);
    cur.l1Poc[0] = pocOf(l1[0]);
    cur.l1Poc[1] = pocOf(l1[1]);
    d->low_delay_b = d->frame_type == QUARN_VENC_FRAME_B && cur.l0Poc[0] < poc && cur.l1Poc[0] < poc ? 1 : 0;
}
