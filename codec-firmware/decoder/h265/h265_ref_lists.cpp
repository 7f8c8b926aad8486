// The reference picture set of the current picture (clause 8.3.2), the concealment of missing
// references, and the reference lists of each slice segment (clause 8.3.4).
#include <cstring>

#include "h265_dpb.h"
#include "h265_slice_header.h"
#include "quarn_debuglog.h"

namespace {

// Works out which decoded pictures the current picture refers to, and builds the reference lists
// of its slices from them. ox_h265BuildRefList turns the old reference marks into wasReference,
// marks again only the pictures found in the new set and fills five candidate lists.
// h265DecBuildSliceRefLists then reads three of those lists for each slice segment, so the set
// must be built first. A lost reference stops neither step: its entry repeats a neighbour or stays
// H265_NO_PICTURE, and the concealment flags record the loss. dpb->list holds indices into
// dpb->frames, and Substitute relies on it running from high to low POC.
void Append(H265RefCandidates& list, int32_t poc, uint8_t index) {
    list.poc[list.count] = poc;
    list.index[list.count] = index;
    ++list.count;
}

// Entries beyond H265_MAX_RPS_ENTRIES are dropped silently. The index may be H265_NO_PICTURE, so a
// reader of the array has to test for it.
void AppendDependency(H265Dpb* dpb, uint8_t index) {
    if (dpb->dependencyCount < H265_MAX_RPS_ENTRIES) {
        dpb->dependency[dpb->dependencyCount++] = index;
    }
}

// The first picture of the list that was a reference and has the POC (whole, or its low bits only).
uint8_t Find(H265Dpb* dpb, int32_t poc, bool longTerm, uint32_t lsbMask) {
    for (uint32_t i = 0; i < dpb->length; ++i) {
        H265FrameInfo& frame = dpb->frames[dpb->list[i]];
        // A long-term picture cannot become short-term again, so a short-term search passes over
        // it. A long-term search accepts both kinds, which is how a short-term picture turns into
        // a long-term one.
        if (frame.wasReference == 0 || (!longTerm && frame.longTerm != 0)) {
            continue;
        }
        // A mask of 0 asks for the whole POC. With mask 15, a picture with POC 35 matches a target
        // of 3, since 35 & 15 is 3.
        const bool match = lsbMask != 0 ? (static_cast<uint32_t>(frame.PicOrderCntVal) & lsbMask) ==
                                              (static_cast<uint32_t>(poc) & lsbMask)
                                        : frame.PicOrderCntVal == poc;
        if (match) {
            // Being found here is what keeps a picture as a reference: ox_h265BuildRefList cleared
            // all marks beforehand.
            frame.referenceMark = H265_MARK_SET;
            frame.longTerm = longTerm ? 1 : 0;
            return static_cast<uint8_t>(dpb->list[i]);
        }
    }
    return H265_NO_PICTURE;
}

// A substitute for a lost short-term reference: the nearest picture still marked for reference, looked
// for forwards (later in the list, smaller POCs) or backwards first.
uint8_t Substitute(H265Dpb* dpb, int32_t poc, bool backwardsFirst) {
    uint32_t p = 0;
    // Stops at the first picture whose POC is not above the target, or at the end of the list.
    while (p < dpb->length && dpb->frames[dpb->list[p]].PicOrderCntVal > poc) {
        ++p;
    }
    // During the build only pictures already found for the new set carry the mark, so the choice
    // depends on which entries were handled before the lost one.
    auto marked = [dpb](uint32_t i) { return dpb->frames[dpb->list[i]].referenceMark == H265_MARK_SET; };
    // The second pass searches the other way, so H265_NO_PICTURE comes back only if no picture is
    // marked. With POCs 16, 8, 4, 0 and target 6, p is 2: forwards tries 4 and 0, backwards tries
    // 4, 8 and 16.
    for (uint32_t pass = 0; pass < 2; ++pass) {
        const bool backwards = (pass == 0) == backwardsFirst;
        if (backwards) {
            for (uint32_t i = p < dpb->length ? p + 1 : dpb->length; i-- > 0;) {
                if (marked(i)) {
                    return static_cast<uint8_t>(dpb->list[i]);
                }
            }
        } else {
            for (uint32_t i = p; i < dpb->length; ++i) {
                if (marked(i)) {
                    return static_cast<uint8_t>(dpb->list[i]);
                }
            }
        }
    }
    return H265_NO_PICTURE;
}

// Expects the lost entry to be the last one appended to the list. The list entry repeats the one
// before it, so indices {3, lost} become {3, 3}, and a lost first entry stays H265_NO_PICTURE. The
// dependency comes from Substitute instead and may name a different picture.
void Conceal(H265Dpb* dpb, H265RefCandidates& list, int32_t target, bool after) {
    const int8_t last = static_cast<int8_t>(list.count - 1);
    QuarnDiag_Printf(QUARN_DBG_HIGH,
                     after ? "St1 ref %d lost, and concealed poc=%d\n"
                           : "St0 ref %d lost, and concealed poc=%d\n",
                     static_cast<int>(last), static_cast<int>(target));
    list.index[last] = last > 0 ? list.index[last - 1] : H265_NO_PICTURE;
    dpb->concealment |= H265_CONCEAL_MISSING;
    AppendDependency(dpb, Substitute(dpb, target, after));
}

} // namespace

void ox_h265BuildRefList(H265Dpb* dpb, const H265RpsInput& in) {
    dpb->dependencyCount = 0;
    dpb->concealment = 0;
    if (in.idr != 0) {
        dpb->StCurrBefore.count = dpb->StCurrAfter.count = dpb->StFoll.count = 0;
        dpb->LtCurr.count = dpb->LtFoll.count = 0;
        return;
    }
    if (dpb->length == 0 || in.rps == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < dpb->length; ++i) {
        H265FrameInfo& frame = dpb->frames[dpb->list[i]];
        // The old marks move to wasReference, where Find looks for candidates, so that
        // referenceMark can be built afresh for this picture.
        frame.wasReference = frame.referenceMark;
        frame.referenceMark = 0;
    }
    dpb->StCurrBefore.count = dpb->StCurrAfter.count = dpb->StFoll.count = 0;
    dpb->LtCurr.count = dpb->LtFoll.count = 0;
    const H265StRps& r = *in.rps;
    for (uint32_t i = 0; i < r.NumDeltaPocs; ++i) {
        const int32_t target = in.PicOrderCntVal + r.DeltaPoc[i];
        const uint8_t found = Find(dpb, target, false, 0);
        const bool before = i < r.NumNegativePics;
        // Pictures kept only for later ones go to StFoll. Find has marked them, so they stay
        // references, but a missing one needs no concealment because this picture does not use it.
        if (r.UsedByCurrPic[i] == 0) {
            Append(dpb->StFoll, target, found);
            continue;
        }
        H265RefCandidates& list = before ? dpb->StCurrBefore : dpb->StCurrAfter;
        Append(list, target, found);
        if (found != H265_NO_PICTURE) {
            AppendDependency(dpb, found);
        } else {
            Conceal(dpb, list, target, !before);
        }
    }
    const uint32_t total = uint32_t{r.NumDeltaPocs} + r.num_long_term_sps + r.num_long_term_pics;
    const uint32_t lsbMask = (1u << in.log2MaxPicOrderCntLsb) - 1;
    // Long-term entries follow the short-term ones and are walked from last to first: with
    // NumDeltaPocs 3 and a total of 5, k takes 4 and then 3.
    for (uint32_t k = total; k-- > r.NumDeltaPocs && k < H265_MAX_RPS_ENTRIES;) {
        const bool lsbOnly = r.DeltaPoc[k] == H265_LT_LSB_ONLY;
        // A long-term DeltaPoc is a distance backwards and is subtracted, whereas the short-term
        // deltas carry their sign and are added. With only LSBs given, the target is compared
        // under lsbMask.
        const int32_t target =
            lsbOnly ? static_cast<int32_t>(in.PocLsbLt[k]) : in.PicOrderCntVal - r.DeltaPoc[k];
        const uint8_t found = Find(dpb, target, true, lsbOnly ? lsbMask : 0);
        if (r.UsedByCurrPic[k] == 0) {
            Append(dpb->LtFoll, target, found);
            continue;
        }
        Append(dpb->LtCurr, target, found);
        if (found == H265_NO_PICTURE) {
            QuarnDiag_Printf(QUARN_DBG_HIGH, "Lt ref %d lost, concealed\n",
                             static_cast<int>(dpb->LtCurr.count - 1));
            const int8_t last = static_cast<int8_t>(dpb->LtCurr.count - 1);
            dpb->LtCurr.index[last] = last > 0 ? dpb->LtCurr.index[last - 1] : H265_NO_PICTURE;
            dpb->concealment |= H265_CONCEAL_MISSING;
        }
        // A lost long-term reference has no substitute: its entry says so (-1), and nothing waits for it.
        AppendDependency(dpb, found);
    }
    // Must follow the last Find, which still needs wasReference. Pictures that dropped out of the
    // set lose their long-term state too.
    for (uint32_t i = 0; i < dpb->length; ++i) {
        H265FrameInfo& frame = dpb->frames[dpb->list[i]];
        if (frame.wasReference != 0 && frame.referenceMark == 0) {
            frame.longTerm = 0;
        }
        frame.wasReference = 0;
    }
    // Counting the dependencies is not enough, since lost references may have put H265_NO_PICTURE
    // entries there.
    bool anyReference = false;
    for (uint32_t i = 0; i < dpb->dependencyCount; ++i) {
        anyReference = anyReference || dpb->dependency[i] != H265_NO_PICTURE;
    }
    if (in.sliceType != H265_SLICE_I && !anyReference) {
        dpb->concealment |= H265_CONCEAL_NO_REFERENCE;
    }
}

void h265DecBuildSliceRefLists(H265Dpb* dpb, const H265SliceLists& s) {
    uint32_t temp[2][H265_DPB_LIST] = {};
    dpb->num_ref_idx_l0_active = dpb->num_ref_idx_l1_active = 0;
    const uint32_t total =
        static_cast<uint32_t>(dpb->StCurrBefore.count + dpb->StCurrAfter.count + dpb->LtCurr.count);
    // 0xFFFFFFFF ends a list, so both lists read as empty if the function returns early.
    dpb->RefPicList0[0] = dpb->RefPicList1[0] = 0xFFFFFFFFu;
    if (total == 0 || dpb->length == 0 || s.sliceType == H265_SLICE_I) {
        return;
    }
    // List 0 starts with the pictures before the current one, list 1 with those after it;
    // long-term pictures come last in both.
    const H265RefCandidates* orders[2][3] = {{&dpb->StCurrBefore, &dpb->StCurrAfter, &dpb->LtCurr},
                                             {&dpb->StCurrAfter, &dpb->StCurrBefore, &dpb->LtCurr}};
    const uint32_t active[2] = {s.num_ref_idx_l0_active, s.num_ref_idx_l1_active};
    uint32_t* lists[2] = {dpb->RefPicList0, dpb->RefPicList1};
    for (uint32_t x = 0; x < (s.sliceType == H265_SLICE_B ? 2u : 1u); ++x) {
        // The temporary list covers every candidate, even beyond the active count, so that a
        // modification entry can reach them all, up to H265_DPB_LIST. Candidates repeat when there
        // are too few: indices 5 and 7 with 5 active entries give 5, 7, 5, 7, 5. The loop ends
        // because total is not 0, so each round adds something.
        uint32_t entries = active[x] > total ? active[x] : total;
        entries = entries > H265_DPB_LIST ? H265_DPB_LIST : entries;
        for (uint32_t n = 0; n < entries;) {
            for (const H265RefCandidates* list : orders[x]) {
                for (int8_t i = 0; i < list->count && n < entries; ++i) {
                    temp[x][n++] = list->index[i] == H265_NO_PICTURE ? 0xFFFFFFFFu : list->index[i];
                }
            }
        }
        // One place is kept back for the end marker written after the loop.
        const uint32_t count = active[x] < H265_DPB_LIST - 1 ? active[x] : H265_DPB_LIST - 1;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t entry = s.modification[x] != 0 ? s.listEntry[x][i] : i;
            // A modification entry outside the temporary list becomes "no picture" instead of an
            // out-of-range read.
            lists[x][i] = entry < entries ? temp[x][entry] : 0xFFFFFFFFu;
        }
        lists[x][count] = 0xFFFFFFFFu;
    }
    dpb->num_ref_idx_l0_active = static_cast<uint8_t>(active[0]);
    dpb->num_ref_idx_l1_active = s.sliceType == H265_SLICE_B ? static_cast<uint8_t>(active[1]) : 0;
}
