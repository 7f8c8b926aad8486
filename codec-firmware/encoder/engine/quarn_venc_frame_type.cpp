/*
 * Chooses the next picture to code from the pending inputs and fills the decision with its type,
 * POC, temporal id, reference use, RPS and QP. One call decides between an intra picture and the
 * next GOP position, takes the chosen input from the queue, derives the coding fields from it and
 * then moves the GOP on. GOP position, POC base and I-picture counters persist in the
 * motion-estimation context, and newInput in the state tells the next call that a new GOP may
 * start. A call that finds no usable input returns 0 before taking one.
 */
#include "quarn_venc_frame_type.h"

#include <algorithm>

#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_venc_hal.h"
#include "quarn_venc_ltr.h"
#include "quarn_venc_mappings.h"
#include "quarn_venc_rps.h"

namespace {

constexpr const char* kSource = "quarn_venc_motion_estimate";
constexpr int32_t kRestartFrame = -2;
constexpr uint8_t kNalIdr = 19;
constexpr uint8_t kNalTrail = 1;
constexpr uint8_t kNalTsaN = 2;
constexpr uint8_t kNalTsaR = 3;

bool IsHevc(const VencSharedParam* p) {
    return p->codec == QUARN_VENC_CODEC_HEVC;
}

// The count is a snapshot: it is read under the input mutex and used after the mutex is released.
uint32_t Pending(VencInputBookkeeping* input) {
    QuarnMutex_Lock(input->hInputMutex);
    const uint32_t n = input->nPendingInputs;
    QuarnMutex_Unlock(input->hInputMutex);
    return n;
}

bool EosReceived(VencInputBookkeeping* input) {
    QuarnMutex_Lock(input->hInputMutex);
    const bool eos = input->bEosQueued != 0;
    QuarnMutex_Unlock(input->hInputMutex);
    return eos;
}

// The picture the GOP walk chose: its input index and, for P and B pictures, its GOP position.
struct Choice {
    // While this stays false the caller returns 0 without taking an input.
    bool taken = false;
    uint32_t index = 0;
};

// Step 4: an IDR or I picture.
Choice DecideIntra(const VencFrameTypeJob& j, uint32_t pending) {
    VencMeContext* me = j.me;
    VencFrameDecision* d = j.decision;
    VencFrameTypeState* st = j.state;
    d->frame_type = QUARN_VENC_FRAME_I;
    Choice c;
    if (pending == 0) {
        return c;
    }
    me->shortGopActive = 0;
    st->newInput = 1;
    d->temporal_id = 0;
    st->prevLayer = 0;
    const bool restart = d->frameNumber == kRestartFrame;
    if (me->iFrameCount == me->idrPeriod || restart || me->requests[1] == 1 || me->idrPending != 0) {
        d->poc = 0;
        me->gopPosition = 0;
        me->gopPocBase = 0;
        me->iFrameCount = 1;
        d->idr = 1;
        d->nal_unit_type = kNalIdr;
        const bool hostParsed = j.sessionKind == 2;
        // Parameter sets go out with the picture when headers are repeated, or in a session of
        // kind 2 on a restart or an explicit request. Other sessions only note the restart in
        // restartIdr.
        if (st->repeatHeaders != 0 || (hostParsed && (restart || me->requests[1] == 1))) {
            d->header_flags |= QUARN_VENC_HDR_PARAM_SETS;
        } else if (!hostParsed && restart) {
            st->restartIdr = 1;
        }
    } else {
        ++me->iFrameCount;
        d->poc = me->nextPoc;
        d->idr = 0;
        d->nal_unit_type = kNalTrail;
    }
    me->idrPending = 0;
    c.taken = true;
    return c;
}

// Takes GOP position q (step 5): POC, type, reference use and temporal id of the position.
void TakePosition(const VencFrameTypeJob& j, uint32_t q, uint32_t idx) {
    VencMeContext* me = j.me;
    VencFrameDecision* d = j.decision;
    const VencSharedParam* p = j.param;
    const uint32_t offset = me->pocOffset[q];
    // The base is one past the POC that precedes the GOP, hence the minus one. After an IDR
    // picture the base is 1, so a GOP of two with offsets 2 and 1 codes POC 2 first and then POC
    // 1.
    d->poc = static_cast<int32_t>(offset) + me->gopPocBase - 1;
    me->gopPosition = q;
    // This type codes P pictures only, with the odd positions used as references and the even ones
    // not.
    if (me->gopType == 11) {
        d->frame_type = QUARN_VENC_FRAME_P;
        if (q % 2 == 0) {
            d->is_ref = 0;
        }
    } else {
        d->frame_type = QUARN_VENC_FRAME_B;
        if (idx == 0) {
            d->is_ref = 0;
        }
        // The position with the largest offset closes the GOP in output order and becomes its P
        // picture; the positions inside it stay B pictures.
        if (offset == me->gopLength) {
            d->frame_type = QUARN_VENC_FRAME_P;
        }
    }
    // The old temporal id has to be saved before the lines below overwrite it.
    j.state->prevLayer = d->temporal_id;
    if (p->hybridEnable != 0) {
        d->temporal_id = static_cast<uint8_t>(QuarnVencTemporalLevel(offset, p->hybridLayerCount));
        j.state->newInput = 1;
    } else {
        d->temporal_id = static_cast<uint8_t>(QuarnVencTemporalLevel(offset, me->layers));
    }
}

// Step 5: a P or B picture.
Choice DecideInter(const VencFrameTypeJob& j, uint32_t pending, uint32_t period, int32_t since,
                   bool layered) {
    VencMeContext* me = j.me;
    VencFrameDecision* d = j.decision;
    const VencSharedParam* p = j.param;
    VencFrameTypeState* st = j.state;
    d->idr = 0;
    d->nal_unit_type = kNalTrail;
    // This call has not written frameDrop yet, so the test sees the value the decision came in
    // with. The new length doubles with each layer: 3 layers give 1 << 2 = 4 pictures.
    if (me->layerChangePending != 0 && p->hybridEnable == 0 && d->frameDrop == 0) {
        me->layerChangePending = 0;
        me->gopLength = me->layers != 0 ? 1u << (me->layers - 1) : 1;
    }
    if (p->sub_gop_size != 0 && me->gopLength > p->sub_gop_size) {
        me->gopLength = p->sub_gop_size;
    }
    Choice c;
    // Without reordering there is one picture per step: its POC is the base itself and it uses the
    // oldest input, index 0.
    if (me->gopLength <= 1) {
        d->poc = me->gopPocBase;
        st->newInput = 1;
        if (pending == 0) {
            return c;
        }
        switch (me->gopType) {
        case 9:
        case 11:
        case 13:
        case 17:
            d->frame_type = QUARN_VENC_FRAME_P;
            break;
        case 12:
            d->frame_type = QUARN_VENC_FRAME_I;
            break;
        default:
            // With a period of 30, POC 1 becomes a P picture and POCs 2 to 29 become B pictures. A
            // period of 0 gives B pictures and avoids the modulo.
            d->frame_type = period != 0 && static_cast<uint32_t>(d->poc) % period == 1 ? QUARN_VENC_FRAME_P
                                                                                       : QUARN_VENC_FRAME_B;
            break;
        }
        d->subGopPos = static_cast<uint8_t>(me->gopPosition);
        c.taken = true;
        return c;
    }
    // The length may just have been shortened above, so a position beyond it starts again at 0
    // instead of indexing past the GOP.
    const uint32_t position = me->gopPosition < me->gopLength ? me->gopPosition : 0;
    if (position == 0 && !layered && p->hybridEnable == 0) {
        const int64_t left = static_cast<int64_t>(period) - since;
        if (left >= 0 && left < me->gopLength && me->shortGopActive == 0) {
            me->shortGopActive = 1;
            me->shortGopLength = me->shortGopRemaining = static_cast<uint8_t>(left);
        }
    }
    const uint32_t idx = me->inputIndex[position];
    // The normal case codes the position as soon as its input has arrived. An input can be pending
    // and still be empty, which is tested separately.
    if (idx < pending && me->shortGopActive == 0 && !QuarnVencInputIsEmpty(j.input, idx)) {
        c = {true, idx};
        TakePosition(j, position, idx);
    } else if (idx < pending && (layered || p->hybridEnable != 0)) {
        // Layered and hybrid coding come here when the input is empty or a short GOP is active,
        // and take the position as it stands.
        if (me->shortGopActive != 0 && me->shortGopRemaining > 0) {
            --me->shortGopRemaining;
        }
        c = {true, idx};
        TakePosition(j, position, idx);
    } else if (me->shortGopActive != 0 && me->shortGopRemaining <= pending) {
        // A short GOP codes only the positions whose inputs lie before the next I picture.
        for (uint32_t q = position; q < me->gopLength; ++q) {
            if (me->inputIndex[q] < me->shortGopRemaining) {
                --me->shortGopRemaining;
                c = {true, me->inputIndex[q]};
                TakePosition(j, q, c.index);
                break;
            }
        }
    } else if (pending > 0 && EosReceived(j.input)) {
        // The end of the stream: code the positions whose inputs exist.
        for (uint32_t q = position; q < me->gopLength; ++q) {
            const uint32_t i = me->inputIndex[q];
            const bool present = i < pending && !QuarnVencInputIsEmpty(j.input, i);
            // An empty input at the front is taken too, so that it leaves the queue and the caller
            // can turn it into a dropped frame. Since pending is above 0, empty here does not mean
            // absent.
            if (present || (i == 0 && QuarnVencInputIsEmpty(j.input, 0))) {
                c = {true, i};
                TakePosition(j, q, i);
                break;
            }
        }
    }
    return c;
}

// Step 9: the references the picture uses in its two lists.
void UsedReferences(const VencFrameTypeJob& j, uint32_t period) {
    const VencSharedParam* p = j.param;
    VencMeContext* me = j.me;
    VencFrameDecision* d = j.decision;
    VencFrameTypeState* st = j.state;
    const uint32_t set = me->rpsIndex + me->gopPosition;
    // Entries up to and including numStRps are accepted; without a table or with an index beyond
    // it, one reference is assumed.
    const uint8_t u = p->stRps != nullptr && set < p->numStRps + 1u ? p->stRps[set].usedRefs : 1;
    const uint32_t type = me->gopType;
    switch (d->frame_type) {
    case QUARN_VENC_FRAME_B:
        st->usedRefs[0] = st->usedRefs[1] = u;
        break;
    case QUARN_VENC_FRAME_P: {
        const bool one = type == 8 || type == 15 || type == 16 || type == 17 ||
                         (period != 0 && static_cast<uint32_t>(d->poc - me->lastIPoc) % period == 1);
        st->usedRefs[0] = one ? 1 : u;
        st->usedRefs[1] = 0;
        break;
    }
    default:
        st->usedRefs[0] = st->usedRefs[1] = 0;
        break;
    }
    // These two types are held to one reference per list whatever the table says.
    if (type == 10 || type == 17) {
        for (uint8_t& n : st->usedRefs) {
            n = n > 1 ? 1 : n;
        }
    }
}

// The frame's delta time for rate control.
void FrameDeltaTime(const VencFrameTypeJob& j) {
    VencFrameTypeState* st = j.state;
    const VencFrameDecision* d = j.decision;
    const uint32_t t = d->inputDesc != nullptr ? d->inputDesc->nTimeStampLo : 0;
    const bool b = d->frame_type == QUARN_VENC_FRAME_B;
    uint32_t delta = 0;
    switch (j.me->gopType) {
    case 2:
    case 8:
    case 15:
    case 16:
        if (!b) {
            // The time since the last non-B picture is spread over the POCs between them: 66666
            // over a POC distance of 2 gives 33333. At POC 0 the count has restarted, so the whole
            // difference is used. B pictures leave the delta at 0 and the anchor in place.
            delta = d->poc != 0
                        ? (t - st->anchorTime) /
                              static_cast<uint32_t>(d->poc - st->anchorPoc != 0 ? d->poc - st->anchorPoc : 1)
                        : t - st->anchorTime;
            st->anchorTime = t;
            st->anchorPoc = d->poc;
        }
        break;
    case 17:
        if (!b) {
            const int32_t pocs = d->poc - st->anchorPoc;
            // Here a POC distance of zero or less gives the undivided time difference, which also
            // keeps the divisor above zero.
            delta = pocs > 0 ? (t - st->anchorTime) / static_cast<uint32_t>(pocs) : t - st->anchorTime;
            st->anchorTime = t;
            st->anchorPoc = d->poc;
            QuarnDiag_Printf(QUARN_DBG_MED, "frame_delta_time :%d,", static_cast<int>(delta));
        }
        break;
    default:
        delta = t - st->previousTime;
        break;
    }
    // A reset forces the delta to 0, but the time stamps are still updated, so the next picture
    // measures from this one.
    st->frameDeltaTime = d->idr_pic_id_reset == 1 ? 0 : delta;
    st->previousTime = t;
    st->previousWasB = b ? 1 : 0;
}

uint8_t DescriptorQp(const VencInputFrame* f, uint8_t type) {
    const uint32_t word = type == QUARN_VENC_FRAME_I   ? f->frameQpI
                          : type == QUARN_VENC_FRAME_P ? f->frameQpP
                                                       : f->frameQpB;
    return static_cast<uint8_t>(word & 0xFF);
}

// Step 11: the picture's QP.
void DecideQp(const VencFrameTypeJob& j) {
    const VencSharedParam* p = j.param;
    VencMeContext* me = j.me;
    VencFrameDecision* d = j.decision;
    VencFrameTypeState* st = j.state;
    const uint8_t type = d->frame_type;
    int32_t qp = 0;
    // Under rate control the QP is used as returned and the limits further down are not applied.
    // The time, type and temporal id must be filled in before QuarnRCFrameStart, which takes them
    // as its input.
    if (p->rcFrameMode != 0 && p->imageMode == 0 && j.rc != nullptr) {
        FrameDeltaTime(j);
        VencRcDecision& rc = st->rc;
        rc.frameCounter = me->frameCounter;
        rc.frameType = type;
        rc.layerId = d->temporal_id;
        rc.frameDurationUs = st->frameDeltaTime;
        QuarnRCFrameStart(j.rc, &rc, 0, 1, j.session);
        qp = rc.frameQp;
        if (p->pq_enable != 0) {
            for (int i = 0; i < 4; ++i) {
                d->segQp[i] = rc.segQp[i];
            }
        }
        d->slice_qp = static_cast<uint8_t>(qp);
        return;
    }
    if (p->rawConfigUsed == 0) {
        qp = DescriptorQp(d->inputDesc, type);
    } else if (type == QUARN_VENC_FRAME_I) {
        qp = me->qpI;
    } else if (IsHevc(p)) {
        const uint32_t gop = p->sub_gop_size != 0 ? p->sub_gop_size : 1;
        // The POC's place in the GOP selects the offset: with a GOP of 4, POC 6 uses entry 2. The
        // second modulo keeps the index below 32, and the sum is capped at 51.
        qp = me->qpI + p->gopQpOffset[static_cast<uint32_t>(d->poc) % gop % 32];
        qp = qp > 51 ? 51 : qp;
    } else {
        qp = type == QUARN_VENC_FRAME_P ? me->qpP : me->qpB;
    }
    const int32_t lo = type == QUARN_VENC_FRAME_I   ? p->minQpI
                       : type == QUARN_VENC_FRAME_P ? p->minQpP
                                                    : p->minQpB;
    const int32_t hi = type == QUARN_VENC_FRAME_I   ? p->maxQpI
                       : type == QUARN_VENC_FRAME_P ? p->maxQpP
                                                    : p->maxQpB;
    // A maximum of 0, or one below the minimum, means no limits: the QP passes unclamped and segQp
    // keeps its old values.
    if (hi >= lo && hi != 0) {
        qp = std::clamp(qp, lo, hi);
        if (p->pq_enable != 0) {
            constexpr int32_t kRegionSteps[4] = {-4, -1, 2, 5};
            for (int i = 0; i < 4; ++i) {
                // With QP 30 and limits 10 to 34 the four regions get 26, 29, 32 and 34, the last
                // one cut from 35.
                d->segQp[i] = static_cast<int16_t>(std::clamp(qp + kRegionSteps[i], lo, hi));
            }
        }
    }
    d->slice_qp = static_cast<uint8_t>(qp);
}

// Step 11: the RPS the picture uses.
void ChooseRps(const VencFrameTypeJob& j, uint32_t idx) {
    const VencSharedParam* p = j.param;
    VencMeContext* me = j.me;
    VencFrameDecision* d = j.decision;
    VencFrameTypeState* st = j.state;
    d->rps_index = static_cast<uint8_t>(me->gopPosition);
    st->rpsOffsetIndex = me->rpsIndex + me->gopPosition;
    if (p->ltrMode != 0 && !(p->rawConfigUsed != 0 && !IsHevc(p))) {
        st->ltrPermit = 0;
    }
    const uint32_t type = me->gopType;
    const uint8_t extra = p->sub_gop_size;
    if (d->frame_type != QUARN_VENC_FRAME_I && me->gopPosition == 0 && type != 11 && type != 12 &&
        type != 17 && d->poc - me->lastIPoc == static_cast<int32_t>(idx) + 1) {
        d->rps_index = extra;
    } else if (d->frame_type == QUARN_VENC_FRAME_I) {
        if (type == 16 && d->idr == 0) {
            d->rps_index = 3;
        } else if (type == 8 || type == 15 || (type == 16 && d->idr != 0)) {
            d->rps_index = extra;
        }
    }
}

// Step 12: the GOP moves on.
void Advance(const VencFrameTypeJob& j, bool layered) {
    const VencSharedParam* p = j.param;
    VencMeContext* me = j.me;
    VencFrameDecision* d = j.decision;
    VencFrameTypeState* st = j.state;
    const bool intra = d->frame_type == QUARN_VENC_FRAME_I;
    // The I-picture requests are cleared only here, once a picture has served them; an empty input
    // that skips this step leaves them set.
    if (intra) {
        me->requests[1] = 0;
        me->requests[2] = 0;
        me->lastIPoc = d->poc;
        me->gopPosition = 0;
        me->gopPocBase = d->poc;
    } else {
        ++me->gopPosition;
    }
    const bool layeredOrHybrid = layered || p->hybridEnable != 0;
    if (me->gopLength <= 1) {
        // With single-picture steps the position only counts through the sub-GOP for the RPS
        // index, while the POC base grows by one per picture.
        if (me->gopPosition >= p->sub_gop_size || layered) {
            me->gopPosition = 0;
            if (layered && me->layers >= 2 && me->layerChangePending != 0) {
                st->newInput = 0;
            }
        }
        ++me->gopPocBase;
        me->nextPoc = me->gopPocBase;
        return;
    }
    if (!intra) {
        // While a GOP is under way newInput stays 0, which holds back the adaptive GOP length and
        // the frame clock until the next GOP starts.
        st->newInput = 0;
        // A full GOP moves the base by its nominal length, a short one by the number of pictures
        // it really had.
        if (me->shortGopActive == 0 && me->gopPosition >= me->gopLength) {
            me->gopPocBase += static_cast<int32_t>(me->gopLength);
            me->gopPosition = 0;
        } else if (me->shortGopActive != 0 && me->shortGopRemaining == 0) {
            me->gopPosition = 0;
            me->gopPocBase += me->shortGopLength;
            me->shortGopActive = 0;
        }
        // Layered and hybrid coding also open for new input at the last position, or when a
        // pending layer change meets a single layer.
        if (me->gopPosition == 0 || (layeredOrHybrid && (me->gopPosition == me->gopLength - 1 ||
                                                         (me->layerChangePending != 0 && me->layers == 1)))) {
            st->newInput = 1;
        }
    } else {
        ++me->gopPocBase;
    }
    me->nextPoc = layeredOrHybrid ? d->poc + 1 : me->gopPocBase;
}

// Step 13: the per-QP cost table and, for HEVC, the SAO switches.
void Tail(const VencFrameTypeJob& j) {
    VencSharedParam* p = j.param;
    VencFrameDecision* d = j.decision;
    VencFrameTypeState* st = j.state;
    if (IsHevc(p)) {
        const uint32_t gop = p->sub_gop_size != 0 ? p->sub_gop_size : 1;
        // Advance has already run when it was due, so in the adaptive case this is the position
        // after the move and not that of the picture just decided.
        st->layerValue =
            static_cast<uint8_t>(st->adaptive != 0 ? j.me->gopPosition : static_cast<uint32_t>(d->poc) % gop);
        if (j.costTables != nullptr) {
            const uint32_t index =
                QuarnVencSelectFrameRecordSimple(p, j.me->gopType, st->layerValue, d->frame_type);
            // Intra indices run from 0 to 4 and the others from 0 to 5, so costTables needs eleven
            // entries for HEVC. Other codecs use the first three, indexed by frame type.
            d->qpTable = j.costTables[d->frame_type == QUARN_VENC_FRAME_I ? index : 5 + index];
        }
        const uint32_t sao = p->tuning != nullptr ? p->tuning->saoMode : 0;
        // Mode 2 clears its per-layer history at POC 0 and hands the decision to
        // QuarnVencCalcTemporalId, mode 3 switches on luma only, 0 switches both off and other
        // values switch both on.
        if (sao == 2) {
            if (d->poc == 0) {
                for (int i = 0; i < 4; ++i) {
                    p->saoLayerLuma[i] = p->saoLayerChroma[i] = 0;
                }
                p->saoPrevLayer = 0xFFFF;
            }
            (void)QuarnVencCalcTemporalId(d, p);
        } else if (sao == 3) {
            d->slice_sao_luma = 1;
            d->slice_sao_chroma = 0;
        } else {
            d->slice_sao_luma = d->slice_sao_chroma = sao > 0 ? 1 : 0;
        }
    } else if (j.costTables != nullptr) {
        d->qpTable = j.costTables[d->frame_type < 3 ? d->frame_type : 0];
    }
}

} // namespace

// A position outside the queue also reads as empty, so callers that must tell absent from empty
// compare the index with the pending count first. The frame is read under the mutex.
bool QuarnVencInputIsEmpty(VencInputBookkeeping* input, uint32_t position) {
    QuarnMutex_Lock(input->hInputMutex);
    bool empty = true;
    if (position < input->nPendingInputs && position < input->nInputFrames) {
        const VencInputFrame* f = input->ppInputFrames[position];
        empty = f->inputAddr == 0 || f->nFilledLen == 0;
    }
    QuarnMutex_Unlock(input->hInputMutex);
    return empty;
}

void QuarnVencUpdateSubGopSize(VencMeContext* me, uint32_t period, int32_t since) {
    if (since == static_cast<int32_t>(period)) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "I-frame, don't change sub GOP Size");
        return;
    }
    me->previousGopLength = me->gopLength;
    const int64_t left = static_cast<int64_t>(period) - since;
    if (me->numB != 0 && left >= 2) {
        // A GOP of two: the tables from their second entry (POC offsets 2, 1; pending indices 1, 0).
        me->gopLength = 2;
        me->pocOffset[0] = 2;
        me->pocOffset[1] = 1;
        me->inputIndex[0] = 1;
        me->inputIndex[1] = 0;
        me->rpsIndex = 0;
    } else {
        me->gopLength = 1;
        me->pocOffset[0] = 1;
        me->inputIndex[0] = 0;
        me->rpsIndex = 3;
    }
}

uint32_t QuarnVencSelectFrameRecordSimple(const VencSharedParam* p, uint32_t gopType, uint32_t v,
                                          uint32_t frameClass) {
    const bool layered = QuarnVencIsLayeredH264(p);
    if (frameClass == QUARN_VENC_FRAME_I) {
        switch (gopType) {
        case 8:
            return v != 0 ? 1 : 0;
        case 9:
        case 10:
        case 11:
        case 15:
            return layered ? (v == 0 ? 2 : 3) : 4;
        default:
            return 4;
        }
    }
    switch (gopType) {
    // For v of 0, 1, 2 and 3 this gives 0, 2, 1 and 2: odd positions share the last record and
    // even ones above 0 the middle one.
    case 8:
    case 15:
        return (v > 0 ? 1u : 0u) + (v & 1u);
    case 9:
    case 10:
    case 11:
        return layered ? (v == 0 ? 3 : 4) : 5;
    default:
        return 5;
    }
}

uint32_t QuarnVencDecideFrameType(const VencFrameTypeJob& j) {
    VencSharedParam* p = j.param;
    VencMeContext* me = j.me;
    VencFrameDecision* d = j.decision;
    VencFrameTypeState* st = j.state;
    assert_loop(p != nullptr && me != nullptr && d != nullptr && st != nullptr && j.input != nullptr &&
                        d->inputDesc != nullptr
                    ? 1
                    : 0,
                __LINE__, kSource, nullptr);
    const uint32_t period = p->gopLength;
    // Step 1.
    d->is_ref = 1;
    st->ltrPermit = 1;
    st->restartIdr = 0;
    st->rpsOffsetIndex = 0;
    st->adaptive = me->adaptiveB;
    int32_t since = me->nextPoc - me->lastIPoc;
    if (st->adaptive != 0 && st->newInput != 0) {
        QuarnVencUpdateSubGopSize(me, period, since);
        // The QP, RPS and SAO steps take the GOP size from the parameter block, so the new length
        // has to be written back before they run.
        p->sub_gop_size = static_cast<uint8_t>(me->gopLength);
        QuarnDiag_Printf(QUARN_DBG_FATAL, "%s(%d): sub_gop_size :%d, rpsIndex %d \n",
                         "QuarnVencH265MEGetFrameYUVBuffer", __LINE__, static_cast<int>(p->sub_gop_size),
                         static_cast<int>(me->rpsIndex));
    }
    // Step 2.
    const bool layered = QuarnVencIsLayeredH264(p);
    const bool atEnd = !((layered || p->hybridEnable != 0) && me->gopPosition + 1 != p->sub_gop_size);
    d->header_flags = static_cast<uint8_t>((p->generateAud != 0 ? QUARN_VENC_HDR_AUD : 0) |
                                           (p->svcNal != 0 ? QUARN_VENC_HDR_PREFIX_NAL : 0) |
                                           (IsHevc(p) && p->hdr10PqSeiEnable != 0 ? QUARN_VENC_HDR_SEI : 0));
    // Step 3.
    bool iDue;
    if (p->frameIntervalUs != 0) {
        // newInput is tested first so that the frame clock is not advanced in the middle of a GOP.
        iDue = st->newInput != 0 && QuarnVencAdvanceFrameClock(p, me, j.input) != 0;
    } else {
        iDue = since >= static_cast<int32_t>(period) && atEnd;
    }
    // Steps 4 to 7.
    const uint32_t pending = Pending(j.input);
    const bool intra = d->frameNumber == kRestartFrame || iDue || me->requests[1] == 1 ||
                       me->requests[2] == 1 || me->idrPending != 0;
    Choice c = intra ? DecideIntra(j, pending) : DecideInter(j, pending, period, since, layered);
    // The change to P has to come before the references are counted, so that list 1 ends up empty.
    if (p->imageMode != 0 && d->frame_type == QUARN_VENC_FRAME_B && p->imagePredMode != 2) {
        d->frame_type = QUARN_VENC_FRAME_P;
    }
    if (!c.taken) {
        return 0;
    }
    // Step 8.
    st->layerValue = d->temporal_id;
    // Step 9.
    UsedReferences(j, period);
    // Step 10.
    assert_loop(QuarnVencTakeInputFrame(j.input, c.index, d->inputDesc), __LINE__, kSource, nullptr);
    // This is tested after the input was taken, so the flag falls on the picture that emptied the
    // queue.
    if (Pending(j.input) == 0 && EosReceived(j.input)) {
        d->eosFlag = 1;
        QuarnDiag_Printf(QUARN_DBG_LOW, "disp_frame_num = %d \n", static_cast<int>(kRestartFrame));
    }
    // This replaces the restart marker tested above, so a restart is served by one picture. A call
    // that returned early leaves the marker for the next one.
    d->frameNumber = static_cast<int32_t>(d->inputDesc->inputFrameNumber);
    QuarnVencMEPopLTR(p, me, d);
    // Step 11.
    const VencInputFrame* f = d->inputDesc;
    d->frameDrop = 0;
    const bool empty = f->inputAddr == 0 || f->nFilledLen == 0;
    // Both kinds of empty input are dropped without choosing an RPS or a QP. The variant tells
    // them apart: 2 for a missing buffer, 1 for a buffer without data.
    if (f->inputAddr == 0) {
        d->frameDrop = 1;
        if (j.eosVariant != nullptr) {
            *j.eosVariant = 2;
        }
    } else if (f->nFilledLen == 0) {
        d->frameDrop = 1;
        if (j.eosVariant != nullptr) {
            *j.eosVariant = 1;
        }
    } else {
        ChooseRps(j, c.index);
        if (IsHevc(p) && me->layers > 1 && d->temporal_id != 0) {
            // The top layer gets the non-reference type and the layers between it and the base the
            // reference type: with 3 layers, id 1 gives 3 and id 2 gives 2.
            d->nal_unit_type = d->temporal_id + 1u == me->layers ? kNalTsaN : kNalTsaR;
        }
        DecideQp(j);
        if (IsHevc(p) && p->rawConfigUsed == 0) {
            QuarnVencFrameHookNoOp();
        }
    }
    // Step 12.
    if (!empty || (d->frame_type == QUARN_VENC_FRAME_B && d->is_ref == 0)) {
        Advance(j, layered);
    }
    // Dropped frames count as well. Rate control has already been given the value from before this
    // step.
    ++me->frameCounter;
    // Step 13.
    Tail(j);
    return 1;
}
