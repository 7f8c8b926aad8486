/*
 * Turns LTR mark and use requests into DPB state and the matching H.264 syntax. Requests are first
 * copied from the input into the context; auto-marking runs after that, because it gives way to a
 * mark already pending. The slot to predict from is chosen before the current picture is marked,
 * since choosing resets the whole ltrInfo word and marking ends an active use. The ltrPoc table
 * says which picture a slot holds, while the DPB entries carry the marking itself, so a change to
 * one usually needs the other.
 */
#include "quarn_venc_ltr.h"

#include "quarn_debuglog.h"
#include "quarn_fatal.h"

namespace {

// Stands for an empty slot, an entry without a long-term index, and a search that found nothing.
constexpr int32_t kNone = -1;
// Values of an entry's marking; 0 means it is not used for reference.
constexpr uint8_t kShortTerm = 1;
constexpr uint8_t kLongTerm = 3;

uint32_t SlotCount(const VencMeContext* me) {
    return me->ltrSlotCount < QUARN_VENC_LTR_SLOTS ? me->ltrSlotCount : QUARN_VENC_LTR_SLOTS;
}

uint32_t EntryCount(const VencMeContext* me) {
    return me->entryCount < QUARN_VENC_DPB_ENTRIES ? me->entryCount : QUARN_VENC_DPB_ENTRIES;
}

// Works because the maximum is a power of two: 16 gives mask 15. A maximum of 0 leaves frame
// numbers unwrapped.
uint32_t FrameNumMask(const VencMeContext* me) {
    return me->maxFrameNumber != 0 ? me->maxFrameNumber - 1 : 0xFFFFFFFFu;
}

} // namespace

void QuarnVencMEPopLTR(const VencSharedParam* p, VencMeContext* me, VencFrameDecision* d) {
    VencInputFrame* in = d->inputDesc;
    if (in == nullptr) {
        return;
    }
    // Hybrid hier-P: the requests come from the pattern of the frame's position.
    if (p->hybridEnable != 0) {
        // Has to run before the request flags are read below.
        QuarnVencGetLtrPattern(in, me->gopPosition, p->hybridLayerCount);
    }
    me->ltrAux = (in->markLtrFlag != 0 ? QUARN_VENC_LTR_PENDING_MARK : 0) |
                 (in->useLtrFlag != 0 ? QUARN_VENC_LTR_PENDING_USE : 0);
    d->frameNumber = static_cast<int32_t>(in->inputFrameNumber);
    // Outside hybrid mode a mark on a higher temporal layer is not taken up.
    if ((me->ltrAux & QUARN_VENC_LTR_PENDING_MARK) != 0 && (d->temporal_id == 0 || p->hybridEnable != 0)) {
        uint32_t slot = in->markLtrSlot;
        // In H.264 an IDR marked long-term always gets index 0, so another slot number would
        // disagree with the decoder.
        if (d->idr != 0 && slot != 0) {
            QuarnDiag_Printf(QUARN_DBG_ERROR,
                             "%s(%d): Venc:LTR Mark, IDR was marked as LTR idx: %d, Changed to Idx 0!",
                             "QuarnVencMEPopLTR", __LINE__, static_cast<int>(slot));
            slot = 0;
        }
        // The slot comes from the host: one the session has not configured marks nothing.
        if (slot < SlotCount(me)) {
            me->markSlot = slot;
            me->markCurrent = 1;
        } else {
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Venc LTR mark index %d is not configured\n",
                             "QuarnVencMEPopLTR", __LINE__, static_cast<int>(slot));
        }
    }
    // The request is copied into the context because a use can last longer than the input that
    // brought it. A new request replaces one still running.
    if ((me->ltrAux & QUARN_VENC_LTR_PENDING_USE) != 0) {
        me->useMask = in->useLtrMask;
        me->useConstraint = in->useLtrConstraint;
        me->useFrameCount = in->useLtrFrames;
        me->ltrUseActive = 1;
    }
}

void QuarnVencMeAutoMarkLtr(VencMeContext* me, const VencFrameDecision* d) {
    // The temporal-layer pattern index of the decision is 0: no pattern list is configured.
    if (d->idr != 0) {
        // An IDR drops all earlier references, so every slot becomes empty and filling starts
        // again.
        me->autoMarkState = 1;
        me->autoMarkArmed = 1;
        for (int32_t& poc : me->ltrPoc) {
            poc = kNone;
        }
    }
    if (me->autoMarkState == 0 || (d->temporal_id != 0 && me->layering != 0) || me->markCurrent != 0) {
        return;
    }
    assert_loop(me->ltrMode == 1 ? 1 : 0, __LINE__, QUARN_VENC_ME_SOURCE, nullptr);
    // One slot is filled per call. With two slots, the IDR takes slot 0 and the next base-layer
    // frame slot 1; the one after finds none empty and turns auto-marking off until the next IDR.
    for (uint32_t slot = 0; slot < SlotCount(me); ++slot) {
        if (me->ltrPoc[slot] == kNone) {
            me->markSlot = slot;
            me->markCurrent = 1;
            return;
        }
    }
    me->autoMarkState = 0;
}

void QuarnVencLTRtoUse(VencMeContext* me, VencFrameDecision* d) {
    // The low half 0xFFFF means no marked slot; the empty upper half means no used slot.
    d->ltrInfo = QUARN_VENC_LTR_WORD_NONE;
    me->ltrUseChosen = 0;
    VencDpbEntry& cur = me->dpb[me->currentEntry];
    if (me->ltrUseActive == 0) {
        cur.longTermIndex = kNone;
        return;
    }
    if (d->frame_type == QUARN_VENC_FRAME_I) {
        return;
    }
    int32_t best = kNone;
    // With mask binary 101 and POCs 8, 20 and 16, slot 2 wins: slot 1 is newer but not in the
    // mask.
    for (uint32_t slot = 0; slot < SlotCount(me); ++slot) {
        if (((me->useMask >> slot) & 1) != 0 && me->ltrPoc[slot] != kNone &&
            (best == kNone || me->ltrPoc[slot] > me->ltrPoc[best])) {
            best = static_cast<int32_t>(slot);
        }
    }
    if (best == kNone) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Venc Can Not Find LTR with LTR_USE_REF=%x\n",
                         "QuarnVencLTRtoUse", __LINE__, me->useMask);
        // The request is given up, so later frames do not search for it again.
        me->ltrUseActive = 0;
        return;
    }
    // Used slots are flagged from bit 16 up: slot 2 turns 0x0000FFFF into 0x0004FFFF.
    d->ltrInfo |= 1u << (best + 16);
    me->ltrUseChosen = 1;
    me->useSlot = static_cast<uint32_t>(best);
    // A use lasts its frame count (at least the frame it came with); then prediction goes on from the
    // pictures coded since.
    if (me->useFrameCount > 1) {
        --me->useFrameCount;
    } else {
        me->ltrUseActive = 0;
    }
    if (me->useConstraint == 0) {
        return;
    }
    // Constrained use: nothing coded after the long-term picture may be referenced.
    const int32_t from = me->ltrPoc[best];
    for (uint32_t i = 0; i < EntryCount(me); ++i) {
        VencDpbEntry& e = me->dpb[i];
        if (e.marking == 0 || i == me->currentEntry) {
            continue;
        }
        if (e.marking == kLongTerm && e.longTermIndex == best) {
            e.eligible = 1;
        } else if (e.poc > from && e.poc < cur.poc) {
            e.eligible = 0;
        }
    }
}

// Changing the entry and recording the operation in one place keeps the encoder's DPB in step with
// what the decoder is told.
void QuarnVencMeAddMmco(VencMeContext* me, VencFrameDecision* d, uint32_t operation, uint32_t entry) {
    assert_loop(d->mmco_count < QUARN_VENC_MAX_MMCOS && entry < QUARN_VENC_DPB_ENTRIES ? 1 : 0, __LINE__,
                QUARN_VENC_ME_SOURCE, nullptr);
    VencDpbEntry& e = me->dpb[entry];
    uint32_t value = 0;
    switch (operation) {
    case 1: {
        // difference_of_pic_nums_minus1 from the current picture's frame number.
        const int64_t current = d->frame_num & FrameNumMask(me);
        int64_t wrapped = e.frameNumber & FrameNumMask(me);
        // A larger number than the current one comes from before the wrap. With a maximum of 16,
        // current 2 and entry 14, wrapped becomes -2 and the coded value 2 + 2 - 1 = 3.
        if (wrapped > current) {
            wrapped -= me->maxFrameNumber;
        }
        assert_loop(e.marking == kShortTerm && wrapped < current ? 1 : 0, __LINE__, QUARN_VENC_ME_SOURCE,
                    nullptr);
        value = static_cast<uint32_t>(current - wrapped - 1);
        e.marking = 0;
        // Lifts a bar that constrained use may have put on the entry.
        e.eligible = 1;
        break;
    }
    case 2:
        // The index must be read before the next line erases it.
        value = static_cast<uint32_t>(e.longTermIndex);
        e.longTermIndex = kNone;
        e.marking = 0;
        break;
    // Applies to the whole DPB, so the entry passed in is left unchanged.
    case 4:
        value = SlotCount(me); // max_long_term_frame_idx_plus1
        break;
    case 6:
        e.marking = kLongTerm;
        e.eligible = 1;
        e.longTermIndex = static_cast<int32_t>(me->markSlot);
        value = me->markSlot;
        break;
    default:
        assert_loop(0, __LINE__, QUARN_VENC_ME_SOURCE, nullptr);
        return;
    }
    d->mmco[d->mmco_count++] = VencSyntaxPair{operation, value};
}

void QuarnVencMeUnmarkOtherShortTerm(VencMeContext* me, VencFrameDecision* d) {
    const int32_t poc = me->dpb[me->currentEntry].poc;
    for (uint32_t i = 0; i < EntryCount(me); ++i) {
        // The current picture is recognised by its POC, not by its entry number.
        if (me->dpb[i].marking == kShortTerm && me->dpb[i].poc != poc) {
            QuarnVencMeAddMmco(me, d, 1, i);
        }
    }
}

void QuarnVencMeMarkCurrentLtr(const VencSharedParam* p, VencMeContext* me, VencFrameDecision* d) {
    if (me->markCurrent == 0) {
        return;
    }
    const uint32_t slot = me->markSlot;
    VencDpbEntry& cur = me->dpb[me->currentEntry];
    // The slot's previous picture leaves the DPB (a decoder drops it when the slot is reassigned).
    for (uint32_t i = 0; i < EntryCount(me); ++i) {
        VencDpbEntry& e = me->dpb[i];
        if (i != me->currentEntry && e.marking == kLongTerm &&
            e.longTermIndex == static_cast<int32_t>(slot)) {
            e.marking = 0;
            e.longTermIndex = kNone;
            e.eligible = 1;
        }
    }
    // Only the low half is replaced, so the used-slot bit survives: 0x0004FFFF with slot 1 becomes
    // 0x00040001.
    d->ltrInfo = (d->ltrInfo & 0xFFFF0000u) | slot;
    const bool h264 = p->codec == QUARN_VENC_CODEC_H264;
    // Hybrid mode marks on any temporal layer, unlike the branch below.
    if (h264 && p->hybridEnable == 1) {
        QuarnVencMeAddMmco(me, d, 6, me->currentEntry);
    } else if (cur.temporalId == 0) {
        if (h264) {
            // An IDR marked long-term leaves MaxLongTermFrameIdx at 0: the first P picture marked after it
            // opens every slot first.
            if (me->autoMarkArmed != 0 && d->frame_type == QUARN_VENC_FRAME_P && d->idr == 0) {
                QuarnVencMeAddMmco(me, d, 4, me->currentEntry);
                // Disarmed so that operation 4 is sent once after an IDR, not with every mark.
                me->autoMarkArmed = 0;
            }
            if (d->idr != 0) {
                // An IDR is marked by its long_term_reference_flag.
                cur.marking = kLongTerm;
                cur.eligible = 1;
                // Agrees with the slot, which is 0 for an IDR whether the host or auto-marking
                // asked.
                cur.longTermIndex = 0;
            } else {
                QuarnVencMeAddMmco(me, d, 6, me->currentEntry);
            }
        } else {
            // Memory-management operations belong to H.264; here only the entry itself is marked.
            cur.marking = kLongTerm;
            cur.eligible = 1;
            cur.longTermIndex = static_cast<int32_t>(slot);
        }
    }
    // From here on the slot counts as filled for auto-marking and can be found by a later use
    // request.
    me->ltrPoc[slot] = cur.poc;
    me->markCurrent = 0;
    // A new mark ends a running use even if frames of its count remain.
    me->ltrUseActive = 0;
}

// Long-term entries do not count, and the result is -1 when no short-term reference exists. The
// list modification below compares against it.
void QuarnVencMeUpdateMaxPoc(VencMeContext* me) {
    int32_t newest = kNone;
    for (uint32_t i = 0; i < EntryCount(me); ++i) {
        const VencDpbEntry& e = me->dpb[i];
        if (e.marking == kShortTerm && e.poc != QUARN_VENC_POC_FREE && e.poc > newest) {
            newest = e.poc;
        }
    }
    me->maxRefPoc = newest;
}

void QuarnVencH264RefListModification(VencMeContext* me, VencFrameDecision* d, int32_t l0Entry) {
    d->ref_mod_count = 0;
    // A used long-term picture takes priority over the layering case, and one pair is enough to
    // bring it to the front.
    if (me->ltrUseChosen != 0) {
        d->ref_mod[d->ref_mod_count++] = VencSyntaxPair{2, me->useSlot}; // long_term_pic_num
        return;
    }
    // The default list 0 of a P picture begins with the newest short-term reference, so that one
    // needs no reordering.
    if (me->layering == 0 || l0Entry < 0 || me->dpb[l0Entry].poc == me->maxRefPoc) {
        return;
    }
    const uint32_t max = me->maxFrameNumber;
    const uint32_t a = me->dpb[l0Entry].frameNumber & FrameNumMask(me);
    const uint32_t b = me->dpb[me->currentEntry].frameNumber & FrameNumMask(me);
    assert_loop(max == 0 || me->dpb[l0Entry].frameNumber < max ? 1 : 0, __LINE__, QUARN_VENC_ME_SOURCE,
                nullptr);
    // The short way round the frame-number circle: subtract when the reference lies behind.
    const uint32_t behind = (b - a) & FrameNumMask(me);
    // Equal frame numbers have no distance to code, and subtracting 1 would wrap.
    if (behind == 0) {
        return;
    }
    if (behind <= max / 2) {
        d->ref_mod[d->ref_mod_count++] = VencSyntaxPair{0, behind - 1};
    } else {
        // For current 14 and reference 2, behind is 12, more than half the circle, so the 4 steps
        // ahead are coded as operation 1 with value 3.
        const uint32_t ahead = (a - b) & FrameNumMask(me);
        d->ref_mod[d->ref_mod_count++] = VencSyntaxPair{1, ahead - 1};
    }
}
