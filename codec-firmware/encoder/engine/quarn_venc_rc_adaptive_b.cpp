// Adaptive sub-GOP end detection: the motion statistics of every P frame decide whether the sub-GOP ends
// early; the P frame that closes it ("the anchor") is bumped (a larger target and a lower QP) unless large
// motion, many intra blocks or a near I frame speak against it.
#include <algorithm>
#include <cstdlib>

#include "quarn_debuglog.h"
#include "quarn_venc_rc_steps.h"

namespace {

// Indexed by the finished sub-GOP's length in sixteenths of MaxGOPSize; the clamp to 16 in
// QuarnRCAdapBumpTargetBits needs all 17 entries.
constexpr uint32_t kBumpMultiplier[17] = {1, 1, 1, 1, 2, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7};
constexpr int64_t kNoInterRatio = 64 * static_cast<int64_t>(0x7FFFFFFF);

// The three deviation rules of one motion direction.
bool DeviationRule(int64_t current, int64_t accumulated, int64_t k, bool vertical) {
    // The accumulated sum is compared with k times a ratio, which avoids dividing it by k to get
    // the mean. Means up to 384, or 1.5 pixels in units of 1/256, never count as a deviation.
    if (accumulated <= 384 * k) {
        return false;
    }
    const int64_t deviation = std::llabs(current * k - accumulated);
    if (current < 1024) {
        if (deviation > 2 * accumulated) {
            QuarnDiag_Printf(QUARN_DBG_LOW,
                             vertical ? "ADAP : GOP detected because of CurMVr < 4 && nMVrDev %d > 2 * "
                                        "nLastMvRatioAccumulatorR %d\n"
                                      : "ADAP : GOP detected because of CurMVc < 4 && nMVcDev %d > 2 * "
                                        "nLastMvRatioAccumulatorC %d\n",
                             static_cast<int>(deviation), static_cast<int>(accumulated));
            return true;
        }
        return false;
    }
    if (current < 5120) {
        // Fires when the frame is more than 60 per cent away from the mean: with k 10 and
        // accumulated 10000, a current of 1700 deviates by 7000, and 35000 exceeds 30000.
        if (5 * deviation > 3 * accumulated) {
            QuarnDiag_Printf(QUARN_DBG_LOW,
                             vertical ? "ADAP : GOP detected because of CurMVr < 20 && nMVrDev %d * 5 > 3 * "
                                        "nLastMvRatioAccumulatorR %d\n"
                                      : "ADAP : GOP detected because of CurMVc < 20 && nMVcDev %d * 5 > 3 * "
                                        "nLastMvRatioAccumulatorC %d\n",
                             static_cast<int>(deviation), static_cast<int>(accumulated));
            return true;
        }
        return false;
    }
    // From 20 pixels upwards, more than a third of the mean is enough.
    if (3 * deviation > accumulated) {
        QuarnDiag_Printf(QUARN_DBG_LOW,
                         vertical ? "ADAP : GOP detected because of CurMVr > 20 && nMVrDev %d * 3 > "
                                    "nLastMvRatioAccumulatorR %d\n"
                                  : "ADAP : GOP detected because of CurMVc > 20 && nMVcDev %d * 3 > "
                                    "nLastMvRatioAccumulatorC %d\n",
                         static_cast<int>(deviation), static_cast<int>(accumulated));
        return true;
    }
    return false;
}

} // namespace

void QuarnRCAdapResetAccumulators(RCAdaptiveB* a) {
    a->nMvRatioAccumulatorR = 0;
    a->nMvRatioAccumulatorC = 0;
    a->CurMVr = 0;
    a->CurMVc = 0;
    a->lastAccumulatorR = 0;
    a->lastAccumulatorC = 0;
}

// The length limits follow the frame rate in quarter frames per second: 60 fps is 240, giving a
// minimum gap of 7 and a maximum of 31 frames, while 30 fps gives 5 and 16.
void QuarnRCAdapRestart(RCCtrl* rc) {
    RCAdaptiveB& a = rc->adapB;
    a.bumpQp = 55;
    a.bumpQpValid = 0;
    a.minGapFrames = std::max<uint32_t>(5, rc->fpsQ2 / 32);
    a.MaxGOPSize = std::max<uint32_t>(16, rc->fpsQ2 / 8 + 1);
    QuarnRCAdapResetAccumulators(&a);
    a.lastBumpFrame = -1;
    a.anchorIsI = a.gopDetected = a.bumpAnchor = 0;
    a.framesAtLastAnchor = a.nFramesSinceAnchor = 0;
}

void QuarnRCAdapFirstFrame(RCAdaptiveB* a) {
    QuarnRCAdapResetAccumulators(a);
    a->lastBumpFrame = -1;
    a->anchorIsI = 1;
    a->gopDetected = a->bumpAnchor = 0;
    a->framesAtLastAnchor = a->nFramesSinceAnchor = 0;
}

uint32_t QuarnRCAdapDetectGopEnd(uint32_t width, uint32_t height, const VencRcDecision*,
                                 const VencMeContext* me, RCCtrl* rc) {
    RCAdaptiveB& a = rc->adapB;
    // 1. Limits of the accumulated motion.
    const int64_t f = (rc->fpsQ2 + 8) / 16;
    // Limits in quarter pixels: 30 fps gives f = 8, so a width of 1920 allows 4 * min(1440, 320) =
    // 1280. The accumulators are 64 times finer, hence the factor 64 in the tests below.
    const int64_t xLimit = 4 * std::min<int64_t>(width * 3 / 4, 40 * f);
    const int64_t yLimit = 4 * std::min<int64_t>(height * 3 / 4, 30 * f);
    // 2. This frame's motion ratios join the accumulators.
    const int64_t inter = me->interBlocks;
    a.CurMVr =
        inter != 0 ? 64 * static_cast<int64_t>(static_cast<uint32_t>(me->mvVerSum)) / inter : kNoInterRatio;
    a.CurMVc =
        inter != 0 ? 64 * static_cast<int64_t>(static_cast<uint32_t>(me->mvHorSum)) / inter : kNoInterRatio;
    // Taken before the addition, so that the deviation rules compare this frame with a history
    // that excludes it.
    a.lastAccumulatorR = a.nMvRatioAccumulatorR;
    a.lastAccumulatorC = a.nMvRatioAccumulatorC;
    a.nMvRatioAccumulatorR += a.CurMVr;
    a.nMvRatioAccumulatorC += a.CurMVc;
    // 3.
    if (a.nFramesSinceAnchor < a.minGapFrames) {
        // The ratios are already added, so frames inside the minimum gap still count towards later
        // decisions.
        return 0;
    }
    bool detected = false;
    if (a.nFramesSinceAnchor >= a.MaxGOPSize) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "ADAP : GOP detected because of nFramesSinceAnchor>=MaxGOPSize\n");
        detected = true;
    }
    if (a.nMvRatioAccumulatorR > 64 * yLimit) {
        QuarnDiag_Printf(
            QUARN_DBG_LOW,
            "ADAP : GOP detected because of nMvRatioAccumulatorR %d > mv_y_ratio_accumulator_thresh %d\n",
            static_cast<int>(a.nMvRatioAccumulatorR), static_cast<int>(64 * yLimit));
        detected = true;
    }
    if (a.nMvRatioAccumulatorC > 64 * xLimit) {
        QuarnDiag_Printf(
            QUARN_DBG_LOW,
            "ADAP : GOP detected because of nMvRatioAccumulatorC %d > mv_x_ratio_accumulator_thresh %d\n",
            static_cast<int>(a.nMvRatioAccumulatorC), static_cast<int>(64 * xLimit));
        detected = true;
    }
    if (10 * inter < 4 * static_cast<int64_t>(width / 8) * (height / 8)) {
        QuarnDiag_Printf(QUARN_DBG_LOW,
                         "ADAP : GOP detected because of gnRegInterCnt/(double)nTotal8x8 = <0.4\n");
        detected = true;
    }
    const int64_t k =
        static_cast<int64_t>(a.nFramesSinceAnchor) - me->pipelineExtraCopy - (a.anchorIsI != 0 ? 2 : 1);
    if (DeviationRule(a.CurMVr, a.lastAccumulatorR, k, true)) {
        detected = true;
    }
    if (DeviationRule(a.CurMVc, a.lastAccumulatorC, k, false)) {
        detected = true;
    }
    return detected ? 1 : 0;
}

// Returns 1 to refuse the bump and 0 to allow it. Later conditions overrule earlier ones, so their
// sequence decides the result.
uint32_t QuarnRCAdapCheckBump(const VencRcDecision* d, RCCtrl* rc, const VencSharedParam* p,
                              const VencMeContext* me) {
    const RCAdaptiveB& a = rc->adapB;
    const uint64_t pixels = static_cast<uint64_t>(rc->width) * rc->height;
    const uint64_t inter = 640ull * me->interBlocks;
    uint32_t r = 0;
    if (a.CurMVr >= 7681 || a.CurMVc > 10240) {
        r = 1;
        QuarnDiag_Printf(QUARN_DBG_LOW, "ADAP : Cond1 : MV_R, MV_X > T\n");
    }
    // Scaling both sides by ten gives the 60 per cent test without fractions: 19440 blocks at
    // 1920x1080.
    if (pixels * 6 > inter) {
        r = 1;
        QuarnDiag_Printf(QUARN_DBG_LOW, "ADAP : Cond2 : inter < 0.6\n");
    }
    // Under 20 per cent inter blocks the refusal is lifted again, even one for large motion.
    if (pixels * 2 > inter) {
        r = 0;
        QuarnDiag_Printf(QUARN_DBG_LOW, "ADAP : Cond3 : inter < 0.2\n");
    }
    const uint32_t period = p->gopLength;
    // Has the last word: with a period of 60 at frame 50, 10 frames are left, fewer than a
    // MaxGOPSize of 16, so the bump is refused. The zero test guards the modulo.
    if (period != 0 && period - d->frameCounter % period < a.MaxGOPSize) {
        r = 1;
        QuarnDiag_Printf(QUARN_DBG_LOW, "ADAP : Cond4 : few frames left before next I frame\n");
    }
    return r;
}

// Must run before QuarnRCAdapBumpTargetBits and QuarnRCAdapNarrowWindow, which read the state set
// here, and before QuarnRCAdapEndOfFrame, which acts on the flags.
void QuarnRCAdapBookkeeping(RCCtrl* rc, const VencRcDecision* d, const VencSharedParam* p,
                            const VencMeContext* me) {
    RCAdaptiveB& a = rc->adapB;
    if (d->frameType == QUARN_RC_I) {
        QuarnRCAdapResetAccumulators(&a);
        a.lastBumpFrame = -1;
        a.anchorIsI = 1;
        a.gopDetected = a.bumpAnchor = d->frameCounter != 0 ? 1 : 0;
        a.framesAtLastAnchor = a.nFramesSinceAnchor;
        a.nFramesSinceAnchor = 0;
        return;
    }
    if (d->frameType != QUARN_RC_P) {
        return;
    }
    // The detection call also feeds the accumulators, so this test decides which P frames enter
    // the history.
    if (me != nullptr && me->adaptiveByte == 1 && a.nFramesSinceAnchor >= p->pipelineExtra + 1u) {
        a.gopDetected = static_cast<uint8_t>(QuarnRCAdapDetectGopEnd(rc->width, rc->height, d, me, rc));
        if (a.gopDetected == 1) {
            // The length is saved before the count is zeroed. For P frames bumpAnchor is refreshed
            // only here, so it has meaning only while gopDetected is set.
            a.framesAtLastAnchor = a.nFramesSinceAnchor;
            a.bumpAnchor = QuarnRCAdapCheckBump(d, rc, p, me) == 0 ? 1 : 0;
            a.nFramesSinceAnchor = 0;
        }
    } else {
        a.gopDetected = 0;
    }
}

void QuarnRCAdapEndOfFrame(RCCtrl* rc, const VencRcDecision* d) {
    RCAdaptiveB& a = rc->adapB;
    // An anchor's count was zeroed by the bookkeeping, so the frame after it sees 1.
    ++a.nFramesSinceAnchor;
    if (a.gopDetected == 0) {
        return;
    }
    if (d->frameType == QUARN_RC_I) {
        a.anchorIsI = 1;
    } else if (d->frameType == QUARN_RC_P) {
        a.anchorIsI = 0;
    }
    if (a.bumpAnchor != 0) {
        a.lastBumpFrame = static_cast<int32_t>(d->frameCounter);
    }
    QuarnRCAdapResetAccumulators(&a);
}

uint32_t QuarnRCAdapBumpTargetBits(RCCtrl* rc) {
    const RCAdaptiveB& a = rc->adapB;
    if (rc->rcFrameLevel.frameType == QUARN_RC_I) {
        return static_cast<uint32_t>(static_cast<uint64_t>(rc->anchorTargetBits) * 6 / 5);
    }
    // A sub-GOP of 8 frames with MaxGOPSize 16 gives index 8 and a multiplier of 3; the product is
    // then capped at five average frames.
    const uint32_t index =
        std::min<uint32_t>(16, 16 * a.framesAtLastAnchor / std::max<uint32_t>(a.MaxGOPSize, 1));
    const uint64_t target = static_cast<uint64_t>(rc->anchorTargetBits) * kBumpMultiplier[index];
    return static_cast<uint32_t>(std::min<uint64_t>(target, 5ull * rc->bitsPerFrame));
}

// Adjusts the caller's window in place. On the P frame after an anchor, where the count is 1, the
// lower end is reset from the last P QP and the upper end may rise to let the QP climb back,
// within the record's limits.
void QuarnRCAdapNarrowWindow(RCCtrl* rc, int32_t* low, int32_t* high) {
    const RCAdaptiveB& a = rc->adapB;
    const RCFrameLevel& fl = rc->rcFrameLevel;
    const RhoQPData& pRec = rc->qpRecord[QUARN_RC_P];
    const RhoQPData& iRec = rc->qpRecord[QUARN_RC_I];
    const int32_t q = fl.frameQP;
    if (fl.frameType == QUARN_RC_P) {
        const int32_t typeMin = pRec.minQP;
        // With frameQP 30, a valid bumpQp of 27, minQP 10 and a window of 28 to 34, low becomes 25
        // and high 29. The minimum is applied last so that it wins over the bump.
        if (a.gopDetected != 0 && a.bumpAnchor != 0) {
            if (a.bumpQpValid == 1) {
                *low = std::min(*low, std::max<int32_t>(static_cast<int32_t>(a.bumpQp) - 2, 0));
                *low = std::max(*low, std::max(q - 6, 0));
            } else {
                *low = std::min(*low, std::max(q - 4, 0));
            }
            *low = std::max(*low, typeMin);
            *high = std::min(*high, std::max(q - 1, 0));
            *high = std::max(*high, typeMin);
        } else if (a.nFramesSinceAnchor == 1) {
            *low = std::max<int32_t>(pRec.lastQP - rc->maxQpStepDown, pRec.minQP);
            *high = std::min<int32_t>(pRec.maxQP, std::max<int32_t>(pRec.lastQP + rc->maxQpStepUp, *high));
        }
    } else if (fl.frameType == QUARN_RC_I && rc->numP + rc->numB != 0) {
        if (a.bumpQpValid == 1) {
            *low = std::min(*low, std::max<int32_t>(static_cast<int32_t>(a.bumpQp) - 3, 0));
            *low = std::max(*low, std::max<int32_t>(pRec.lastQP - 6, 0));
        } else {
            *low = std::min(*low, std::max<int32_t>(pRec.lastQP - 4, 0));
        }
        *low = std::max<int32_t>(*low, iRec.minQP);
    }
}
