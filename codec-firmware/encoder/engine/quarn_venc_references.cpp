/*
 * Prepares the references of one picture: it picks the reference picture set, updates the markings
 * in the decoded picture buffer, takes an entry for the reconstruction and fills lists 0 and 1.
 * QuarnVencMeSetupReferences drives this and writes the addresses, times and counts into the frame
 * decision. The buffer, the long-term slots and the ring cursors live in the motion-estimation
 * context and carry over from picture to picture, so pictures must pass through in coding order.
 * Within a picture, markings are updated before an entry is taken, so that a just released entry
 * can be reused, and the lists are built after that.
 */
#include "quarn_venc_references.h"

#include "quarn_venc_codec_h264.h"
#include "quarn_venc_codec_h265.h"
#include "quarn_venc_dpb.h"
#include "quarn_venc_hal.h"
#include "quarn_venc_ltr.h"
#include "quarn_venc_search_centre.h"

namespace {

// Stands both for a missing buffer index and for an empty POC.
constexpr int32_t kNone = -1;

bool IsH264(const VencSharedParam* p) {
    return p->codec == QUARN_VENC_CODEC_H264;
}

// The set the picture uses: the one at its RPS offset, or the extra single-reference set for the first
// GOP after an I picture.
QuarnVencStRps ChooseSet(const VencSharedParam* p, const VencMeContext* me, const VencFrameDecision* d,
                         const VencFrameTypeState* st) {
    QuarnVencStRps set{};
    // Without a table each picture refers to the one right before it in POC order.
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

// Tests whether the set names a POC: for picture 8 a delta of -4 keeps picture 4. The used flags
// are not looked at, since a picture this one doesn't refer to may be kept for later ones.
bool Wanted(const QuarnVencStRps& set, int32_t poc, int32_t entryPoc) {
    const uint32_t count = set.numNegative + set.numPositive;
    for (uint32_t i = 0; i < count && i < 4; ++i) {
        if (poc + set.deltaPoc[i] == entryPoc) {
            return true;
        }
    }
    return false;
}

uint64_t EntryTime(const VencDpbEntry& e) {
    return uint64_t{e.timestamp[0]} << 32 | e.timestamp[1];
}

// The QP offset of the GOP position a picture of RPS index `index` was coded at.
int32_t PositionQpOffset(const VencSharedParam* p, uint32_t index) {
    const uint32_t gop = p->sub_gop_size != 0 ? p->sub_gop_size : 1;
    // The modulo brings the extra set's index, equal to the GOP size, back to position 0.
    return p->gopQpOffset[(index % gop) % QUARN_VENC_GOP_POSITIONS];
}

// A command-driven layered H.264 session with long-term references keeps only the base-layer picture
// and its long-term pictures after each base-layer picture.
void UnmarkForBaseLayer(const VencSharedParam* p, VencMeContext* me, VencFrameDecision* d) {
    // Called last on both paths, after the lists are built and the current picture is marked, so
    // the references of this picture are still there while they are needed.
    if (p->sessionKind == 1 && d->temporal_id == 0 && d->idr == 0 && IsH264(p) && me->layers >= 3 &&
        p->ltrMode != 0) {
        QuarnVencMeUnmarkOtherShortTerm(me, d);
    }
}

} // namespace

// Releases the entries the set no longer names. Marking 0 is free, 1 short-term and 3 long-term.
// An IDR picture releases everything, long-term pictures too; otherwise only short-term ones can
// be dropped here.
void QuarnVencMeApplyRps(const VencSharedParam* p, VencMeContext* me, const VencFrameDecision* d,
                         const QuarnVencStRps& set) {
    const uint32_t count = me->entryCount < QUARN_VENC_DPB_ENTRIES ? me->entryCount : QUARN_VENC_DPB_ENTRIES;
    if (d->idr != 0) {
        // Pictures from before an IDR may no longer be referenced, so the long-term slots are
        // emptied as well.
        for (int32_t& poc : me->ltrPoc) {
            poc = kNone;
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        VencDpbEntry& e = me->dpb[i];
        if (e.marking != 0) {
            if (d->idr != 0) {
                e.marking = 0;
                // The POC is overwritten too, because numbering starts anew and an old value could
                // match a later lookup.
                e.poc = QUARN_VENC_POC_FREE;
                e.eligible = 1;
            } else if (e.marking == 1 && !Wanted(set, d->poc, e.poc)) {
                // These H.264 sessions keep short-term pictures beyond the set. With sessionKind
                // 1, UnmarkForBaseLayer removes them after a base-layer picture.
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
    const bool h264 = IsH264(p);
    const bool hevc = p->codec == QUARN_VENC_CODEC_HEVC;
    // Both counts start again for each picture, before the marking and list calls below that
    // receive the decision.
    d->mmco_count = 0;
    d->ref_mod_count = 0;
    // Step 2.
    QuarnVencStRps set = ChooseSet(p, me, d, st);
    // Taken before the set is trimmed; it later limits the length of list 0.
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
        // The change to P has to come before the entry is filled and the lists are built, since
        // both read the frame type and is_ref. The H.264 QP is replaced too when rcFrameMode is 0,
        // because the one chosen was for a B picture.
        if (found == 0) {
            d->frame_type = QUARN_VENC_FRAME_P;
            d->is_ref = 1;
            st->usedRefs[0] = st->usedRefs[0] != 0 ? 1 : 0;
            st->usedRefs[1] = 0;
            if (h264 && p->rcFrameMode == 0 && d->inputDesc != nullptr) {
                d->slice_qp =
                    static_cast<uint8_t>(p->rawConfigUsed != 0 ? me->qpP : d->inputDesc->frameQpP & 0xFF);
            }
        }
    }
    // Step 4.
    if (h264) {
        // Comes ahead of QuarnVencMeApplyRps, which reads the idr flag to decide how much to
        // release.
        QuarnVencH264UpdateIdrState(d);
        if (p->ltrMode != 0 && p->hybridEnable != 1) {
            QuarnVencMeAutoMarkLtr(me, d);
        }
        QuarnVencMeUpdateMaxPoc(me);
    } else if (hevc && p->ltrMode != 0) {
        QuarnVencMeAutoMarkLtr(me, d);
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
    const bool sharedColocated = hevc || (h264 && p->bFrames != 0) || p->enable_pair_process != 0;
    if (sharedColocated) {
        d->win_p2b6_addr[0] = d->win_p2b6_addr[1] = cur.colocatedAddr;
    } else {
        // H.264 without B frames: the motion of the previous picture is read while this one's is written.
        const uint32_t count = me->entryCount != 0 ? me->entryCount : 1;
        // The cursor walks the colocated buffers as a ring, independent of the entry taken: with 3
        // entries and the cursor at 2, buffer 2 is read, buffer 0 is written and the cursor ends
        // at 0.
        const uint32_t previous = me->colocatedCursor % count;
        me->colocatedCursor = (previous + 1) % count;
        d->win_p2b6_addr[0] = me->dpb[me->colocatedCursor].colocatedAddr;
        d->win_p2b6_addr[1] = me->dpb[previous].colocatedAddr;
    }
    // Step 7 (step 1's time stamps are the entry's own).
    cur.rpsIndex = d->rps_index;
    cur.temporalId = d->temporal_id;
    cur.marking = d->is_ref != 0 ? 1 : 0;
    cur.poc = poc;
    cur.frameNumber = d->frame_num;
    // The mask works as a modulo only if maxFrameNumber is a power of two: with 16, frame 18
    // becomes 2. A value of 0 leaves the number unwrapped.
    cur.wrappedFrameNumber = me->maxFrameNumber != 0 ? d->frame_num & (me->maxFrameNumber - 1) : d->frame_num;
    cur.frameType = d->frame_type;
    cur.eligible = 1;
    if (d->inputDesc != nullptr) {
        cur.timestamp[0] = d->inputDesc->nTimeStampHi;
        cur.timestamp[1] = d->inputDesc->nTimeStampLo;
    }
    cur.l0Index[0] = cur.l0Index[1] = cur.l1Index[0] = cur.l1Index[1] = kNone;
    cur.l0Poc[0] = cur.l0Poc[1] = cur.l1Poc[0] = cur.l1Poc[1] = kNone;
    for (int16_t& w : d->hevcScaleWeights) {
        w = 256;
    }
    d->low_delay_b = 1;
    d->l1_swap = 0;
    // Statistics buffers are handed out in turn, one per picture, so that a picture doesn't write
    // over the one before it.
    if (p->winP2bBufCount > 0) {
        const uint32_t n = static_cast<uint32_t>(p->winP2bBufCount);
        const uint32_t at = me->statsCursor % n;
        d->win_p2b8_addr = p->winP2b8Addrs[at];
        me->statsCursor = (at + 1) % n;
    }
    // Step 8.
    if (p->ltrMode != 0) {
        // Must come before the lists, because a chosen LTR use replaces the short-term references
        // altogether.
        QuarnVencLTRtoUse(me, d);
    }
    // Step 9.
    if (d->frame_type == QUARN_VENC_FRAME_I) {
        d->num_ref_idx_l0 = d->num_ref_idx_l1 = 0;
        d->refAddr0 = d->refAddr1 = 0;
        // With no reference, the times are the picture's own, so any distance computed from them
        // is 0.
        d->refTime0 = d->refTime1 = EntryTime(cur);
        if (h264) {
            QuarnVencMeMarkCurrentLtr(p, me, d);
        }
        UnmarkForBaseLayer(p, me, d);
        return;
    }
    // Step 10: the lists by POC.
    int32_t l0[2] = {kNone, kNone};
    int32_t l1[2] = {kNone, kNone};
    uint32_t n0 = 0;
    uint32_t n1 = 0;
    const uint32_t limit = u != 0 ? u : 1;
    const bool ltrUse = me->ltrUseChosen != 0;
    for (uint32_t i = 0; !ltrUse && i < set.numNegative && i < 4 && n0 < limit && n0 < 2; ++i) {
        // Such a picture is only kept in the buffer for others and must not enter this list.
        if (set.used[i] == 0) {
            continue;
        }
        const int32_t found = QuarnVencFindDpbEntryByPoc(poc + set.deltaPoc[i], me);
        // The entry just taken holds the current picture, which can't be its own reference.
        if (found >= 0 && static_cast<uint32_t>(found) != entry) {
            l0[n0++] = found;
        }
    }
    for (uint32_t i = set.numNegative; !ltrUse && i < set.numNegative + set.numPositive && i < 4 && n1 < 2;
         ++i) {
        const int32_t found = QuarnVencFindDpbEntryByPoc(poc + set.deltaPoc[i], me);
        if (found >= 0 && static_cast<uint32_t>(found) != entry) {
            l1[n1++] = found;
        }
    }
    if (ltrUse) {
        const int32_t found = QuarnVencFindDpbEntryByPoc(me->ltrPoc[me->useSlot], me);
        if (found >= 0 && static_cast<uint32_t>(found) != entry) {
            l0[n0++] = found;
        }
    }
    // A B picture without later references predicts twice from the past. With list 0 holding POC 7
    // and 6, list 1 becomes 6 and 7 and l1_swap is set; with a single reference both lists hold
    // the same one.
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
    const auto timeOf = [me, &cur](int32_t i) { return EntryTime(i >= 0 ? me->dpb[i] : cur); };
    // The hardware decision has two reference addresses: a P picture fills the second from list 0,
    // a B picture from list 1.
    const int32_t second = d->frame_type == QUARN_VENC_FRAME_P ? l0[1] : l1[0];
    d->refAddr0 = addr(l0[0]);
    d->refAddr1 = addr(second);
    d->refTime0 = timeOf(l0[0]);
    // Without a second reference the first one's time is used, and without any the picture's own.
    d->refTime1 = timeOf(second >= 0 ? second : l0[0]);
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
    // Step 11: a long-term list-0 reference is an LTR use.
    if (p->ltrMode != 0 && l0[0] >= 0 && me->dpb[l0[0]].marking == 3 && me->dpb[l0[0]].longTermIndex >= 0) {
        me->ltrUseChosen = 1;
        me->useSlot = static_cast<uint32_t>(me->dpb[l0[0]].longTermIndex);
        d->ltrInfo |= 1u << (me->useSlot + 16);
    }
    // Step 12.
    if (h264) {
        QuarnVencH264RefListModification(me, d, l0[0]);
        QuarnVencMeMarkCurrentLtr(p, me, d);
    }
    const bool isB = d->frame_type == QUARN_VENC_FRAME_B;
    if (hevc) {
        // The colocated motion comes from list 1 if its picture sits at a GOP position with an
        // equal or higher QP offset: offsets of 3 in list 1 and 1 in list 0 choose list 1. A
        // gopCode of 10 keeps list 0.
        if (isB && p->gopCode != 10 && l1[0] >= 0 && l0[0] >= 0 &&
            PositionQpOffset(p, me->dpb[l1[0]].rpsIndex) >= PositionQpOffset(p, me->dpb[l0[0]].rpsIndex)) {
            d->collocated_from_l0 = 0;
        } else {
            d->collocated_from_l0 = isB ? 1 : 0;
        }
    }
    if (sharedColocated) {
        // A P picture has collocated_from_l0 at 0 in HEVC but no list 1, so the frame type is
        // tested as well.
        const int32_t colocated = isB && d->collocated_from_l0 == 0 ? l1[0] : l0[0];
        if (colocated >= 0) {
            d->win_p2b6_addr[1] = me->dpb[colocated].colocatedAddr;
        }
    }
    d->low_delay_b = isB && cur.l0Poc[0] < poc && cur.l1Poc[0] < poc ? 1 : 0;
    if (hevc) {
        QuarnVencMeSetScaleFactors(me, d);
    }
    QuarnVencMeUpdateSearchCenter(me, d, hevc, st->usedRefs[0]);
    // Step 13.
    UnmarkForBaseLayer(p, me, d);
}
