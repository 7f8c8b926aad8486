// A frame's bit target: the texture estimate of its type, the averaged complexity, the share of the
// window the type's complexity earns, the per-RC-type clamps, the PSNR model's correction of I-frame
// targets and the long-term rate mode.
#include <algorithm>
#include <cmath>

#include "quarn_debuglog.h"
#include "quarn_venc_rc_steps.h"

namespace {

constexpr const char* kSource = QUARN_VENC_RC_SOURCE;
// Multipliers in 1/1024 units, picked by longTermStep in QuarnRCLongTermRate: lowering the rate
// multiplies by entry / 1024, raising it multiplies by 1024 / entry. Raising stops at step 1 and
// lowering at step 4, so entry 0 is not reached there.
constexpr uint32_t kLongTermSteps[5] = {1024, 901, 870, 850, 840};

// The division truncates, so a product below 64 adds nothing and the sum of the terms can be 0
// although frames are counted. The caller tests the sum before dividing by it.
uint64_t Term(uint32_t count, uint64_t complexity) {
    return static_cast<uint64_t>(count) * complexity / 64;
}

// The share of the window a frame of the current type earns: the window times its complexity over the
// complexity of all frames of the window.
uint64_t WindowShare(int64_t window, uint64_t complexity, uint64_t denominator) {
    // The window is cast to unsigned, so it must be positive, and the denominator must not be 0;
    // QuarnRCFrameTargetBits sorts out both cases before it calls.
    return static_cast<uint64_t>(window) * complexity / denominator;
}

// Scales a target by how long the frame lasts against the nominal frame time. fpsQ2 holds quarter
// frames per second, hence 4000000 for one second in microseconds. At 30 fps (fpsQ2 120) a frame
// of 33333 us keeps its target almost unchanged, and one of 66666 us gets about twice as much.
uint64_t DurationScaled(const RCCtrl* rc, uint64_t t) {
    return t * rc->rcFrameLevel.frameDurationUs * rc->fpsQ2 / 4000000;
}

uint64_t SingleLayerClamp(const RCCtrl* rc, uint64_t t, uint64_t b) {
    const uint8_t type = rc->rcFrameLevel.frameType;
    const uint32_t fps = rc->fpsQ2;
    switch (rc->rcType) {
    case 0:
        if (type == QUARN_RC_I) {
            return std::min(t, fps < 61 ? b : b * 3 / 2);
        }
        if (type == QUARN_RC_P) {
            t = std::min(t, b);
        }
        return DurationScaled(rc, t);
    case 1:
        if (type == QUARN_RC_I) {
            if (fps > 60) {
                return rc->iFrameScale == 255 ? t : std::min<uint64_t>(t, b * rc->iFrameScale);
            }
            return std::min(t, fps >= 41 ? 2 * b : b);
        }
        if (type == QUARN_RC_P) {
            t = std::min(t, fps < 61 ? b : b * 3 / 2);
        }
        return DurationScaled(rc, t);
    case 2:
        return type == QUARN_RC_I ? t : DurationScaled(rc, t);
    default:
        if (rc->numP == 0 && rc->numB == 0) {
            return std::clamp<uint64_t>(t, b * 7 / 10, b * 11 / 10);
        }
        return type == QUARN_RC_I ? std::max(t, 2 * b) : DurationScaled(rc, t);
    }
}

uint64_t LayeredClamp(const RCCtrl* rc, uint64_t t, uint64_t bl) {
    const uint8_t type = rc->rcFrameLevel.frameType;
    const uint32_t fps = rc->fpsQ2;
    switch (rc->rcType) {
    case 0:
        return SingleLayerClamp(rc, t, bl);
    case 1:
        if (type == QUARN_RC_I) {
            return std::min(t, fps > 60 ? 3 * bl : fps >= 41 ? 2 * bl : bl);
        }
        return DurationScaled(rc, std::min(t, fps < 61 ? bl : bl * 3 / 2));
    case 2:
        return type == QUARN_RC_I ? t : DurationScaled(rc, t);
    default:
        // The I-frame floor comes from the bits per frame of the whole stream, not from the
        // layer's own share bl.
        return type == QUARN_RC_I ? std::max<uint64_t>(t, 2ull * rc->bitsPerFrame) : DurationScaled(rc, t);
    }
}

// The static-picture test of the model: small motion per inter block in the last two P frames, and most
// blocks inter.
bool StaticPicture(const RCCtrl* rc, const RCComplexity* c) {
    const uint64_t blocks = static_cast<uint64_t>(rc->widthMbs) * rc->heightMbs;
    const RCMotionPoint& m = c->motionP;
    // A count of 0 is replaced only to keep the divisions below valid. Such a picture still fails
    // the test, because the return line compares the real counts.
    const uint64_t interCur = m.interCur != 0 ? m.interCur : 4 * blocks;
    const uint64_t interPrev = m.interPrev != 0 ? m.interPrev : 4 * blocks;
    const bool small = m.horCur / interCur < 4 && m.verCur / interCur < 4 && m.horPrev / interPrev < 4 &&
                       m.verPrev / interPrev < 4;
    // 2.8 per macroblock, which is 70 percent of the 4 per macroblock used as the fallback count.
    // A 1280x720 picture has 3600 macroblocks, so each of the two counts must exceed 10080.
    const uint64_t many = 280 * blocks / 100;
    return small && m.interCur > many && m.interPrev > many;
}

// Rounds to nearest, halves upward. The divisor must not be 0, so ApplyLongTermRate needs an fpsQ2
// of at least 4.
uint64_t RoundedDivide(uint64_t value, uint64_t divisor) {
    return (value + divisor / 2) / divisor;
}

// The rate the long-term mode derives from the P-frame PSNR, clamped into [rate / 5, rate]; 0 without a
// PSNR (no P frame yet).
uint64_t PsnrRate(const RCCtrl* rc, float psnrP) {
    // Written as a negated comparison so that a NaN is turned away together with 0 and negative
    // values.
    if (!(psnrP > 0.0f)) {
        return 0;
    }
    // A PSNR of 36 dB keeps the configured bitrate and a higher one lowers it: at 1000000 bit/s,
    // 40 dB gives 900000. At 34 dB the quotient is 1058824, which the clamp brings back to
    // 1000000.
    const uint64_t r = static_cast<uint64_t>(std::llround(36.0 * rc->bitrate / psnrP));
    return std::clamp<uint64_t>(r, rc->bitrate / 5, rc->bitrate);
}

// Replaces the window budget instead of adding to it, so whatever was left or overspent is
// dropped. With rate 900000, fpsQ2 120 and 30 frames in the window, windowBits becomes 450000 and
// bitsPerFrame 30000.
void ApplyLongTermRate(RCCtrl* rc, uint64_t rate) {
    RCSessionBlock* sb = rc->sessionBlock;
    rc->windowBits = static_cast<int64_t>(RoundedDivide(2 * rate * rc->framesInWindow, rc->fpsQ2));
    sb->longTermRate = rate;
    rc->bitsPerFrame = static_cast<uint32_t>(RoundedDivide(rate, rc->fpsQ2 / 4));
}

} // namespace

// Sets the texture bits the model works with. If both feedbacks belong to the same frame, the
// coded texture is taken as it is. Otherwise the newer estimate is corrected by the ratio of
// estimated to coded texture: an estimate of 50000 with ratio 32768 (one half) gives 100000.
void QuarnRCUpdateTextureEstimate(RCCtrl* rc) {
    RCFrameBits* f =
        &QuarnRCFrameBitsOf(rc, rc->rcFrameLevel.layerId)[QuarnRCFrameType(rc->rcFrameLevel.frameType)];
    if (f->sgFrame == f->apFrame) {
        f->modelTexture = f->lastTexture;
        f->modelTexturePrev = f->prevTexture;
        QuarnDiag_Printf(QUARN_DBG_MED, "AP-SG feeback of same frame-SG:%d, AP:%d",
                         static_cast<int>(f->sgFrame), static_cast<int>(f->apFrame));
        return;
    }
    // A ratio of 0 (an estimate far below the coded texture) counts as the smallest ratio, 1/65536.
    const uint64_t ratio = std::max<uint32_t>(f->ratioQ16, 1);
    f->modelTexture =
        static_cast<uint32_t>((static_cast<uint64_t>(f->estTexture) * 65536 + ratio / 2) / ratio);
    // The estimate stands for a newer frame here, so the last coded texture moves down to be the
    // previous one.
    f->modelTexturePrev = f->lastTexture;
    QuarnDiag_Printf(
        QUARN_DBG_MED, "AP-SG feeback of different frames-SG:%d, AP:%d, Estimated Texturebits:%d",
        static_cast<int>(f->sgFrame), static_cast<int>(f->apFrame), static_cast<int>(f->modelTexture));
}

// Gives the newest complexity half the weight, so older ones fade by half each time: an average of
// 800 and a current value of 1200 give 1000. The result also goes to xCur, which
// QuarnRCFrameTargetBits reads as the frame's complexity, so this has to run first.
void QuarnRCAverageComplexity(RCCtrl* rc) {
    RCComplexity* c = QuarnRCComplexityOf(rc, rc->rcFrameLevel.layerId);
    const RCTypeComplexity x = QuarnRCTypeComplexity(c, rc->rcFrameLevel.frameType);
    *x.average = (*x.average + *x.current) / 2;
    c->xCur = *x.average;
}

// Starts from the frame's share of the window, adjusts and clamps it, raises it to an eighth of an
// average frame and finally caps it by the buffer. The order matters: the floor repairs what the
// clamps cut too far, and the buffer cap wins over the floor.
void QuarnRCFrameTargetBits(RCCtrl* rc) {
    RCFrameLevel& fl = rc->rcFrameLevel;
    const uint8_t type = fl.frameType;
    const uint64_t bpf = rc->bitsPerFrame;
    // The buffer must hold at least an eighth of a second at the bitrate, 1000000 bits at 8
    // Mbit/s. With a smaller one the complexity share is ignored and the frame gets the average.
    const bool roomy = rc->buffer.size >= static_cast<int64_t>(rc->bitrate / 8);
    uint64_t t = 0;
    if (!QuarnRCLayered(rc)) {
        const RCComplexity& c = rc->complexity;
        const uint64_t d =
            Term(rc->iInWindow, c.xIAvg) + Term(rc->pInWindow, c.xPAvg) + Term(rc->bInWindow, c.xBAvg);
        // An overspent window is caught first, because WindowShare would turn a negative budget
        // into a huge unsigned one.
        if (rc->windowBits <= 0) {
            t = bpf / 8;
        } else if (roomy && d != 0 && c.xCur != 0) {
            t = WindowShare(rc->windowBits, c.xCur, d);
        } else {
            t = bpf;
        }
        if (rc->adapB.enable != 0) {
            t = std::max(t, bpf / 8);
            // Stores the target as it stands before the bump, whose result may replace t
            // completely just below.
            rc->anchorTargetBits = static_cast<uint32_t>(std::min<uint64_t>(t, 0xFFFFFFFFu));
            const bool bumped = rc->adapB.gopDetected != 0 && rc->adapB.bumpAnchor != 0;
            if (bumped || (type == QUARN_RC_I && rc->frameNumber != 0)) {
                t = QuarnRCAdapBumpTargetBits(rc);
            }
        }
        // Needs at least 16 fps, since fpsQ2 / 4 truncates. The model works on 32 bits, so t is
        // saturated first, and it can only raise the target.
        if (type == QUARN_RC_I && rc->fpsQ2 / 4 > 15 && rc->iFrameScale > 3) {
            uint32_t adjusted = static_cast<uint32_t>(std::min<uint64_t>(t, 0xFFFFFFFFu));
            QuarnRCAdjustTargetByModel(rc, &adjusted);
            t = adjusted;
        }
        QuarnDiag_Printf(QUARN_DBG_MED, "RC-Changes Included-1");
        if (type == QUARN_RC_I) {
            t = t * 21 / 16;
        }
        t = SingleLayerClamp(rc, t, bpf);
        t = std::max(t, bpf / 8);
    } else {
        const RCLayerBlock* lb = rc->layerBlock;
        const uint32_t layer = fl.layerId;
        const uint64_t bl = lb->layerBitsPerFrame[layer];
        // With layerRateVariant set, the layer has its own window and average; otherwise all
        // layers draw on the common window and fall back to the stream's average. The clamp and
        // the floor below use bl in both cases.
        const uint64_t fallback = rc->layerRateVariant != 0 ? bl : bpf;
        const int64_t window = rc->layerRateVariant != 0 ? lb->layerWindowBits[layer] : rc->windowBits;
        uint64_t d = 0;
        for (uint32_t l = 0; l < rc->nLayers; ++l) {
            // A layer with its own window shares it only among its own frames, so the other layers
            // must not enter the sum.
            if (rc->layerRateVariant != 0 && l != layer) {
                continue;
            }
            const RCComplexity& c = lb->complexity[l];
            d += Term(lb->iPerWindow[l], c.xIAvg) + Term(lb->pPerWindow[l], c.xPAvg);
            if (rc->layerMode == 2 && rc->layerRateVariant == 0) {
                d += Term(lb->bPerWindow[l], c.xBAvg);
            }
        }
        const uint64_t xCur = lb->complexity[layer].xCur;
        if (window <= 0) {
            t = fallback / 8;
        } else if (roomy && d != 0 && xCur != 0) {
            t = WindowShare(window, xCur, d);
        } else {
            t = fallback;
        }
        t = LayeredClamp(rc, t, bl);
        t = std::max(t, bl / 8);
    }
    // Leaves an eighth of the buffer's fullness unspent: a fullness of 800000 allows 700000. A
    // fullness of 0 or less makes the target 0.
    t = std::min<uint64_t>(t, static_cast<uint64_t>(std::max<int64_t>(rc->buffer.fullness, 0)) * 7 / 8);
    fl.targetBits = static_cast<uint32_t>(std::min<uint64_t>(t, 0xFFFFFFFFu));
    QuarnDiag_Printf(QUARN_DBG_MED, "RC target: frame %d type %d target %d window %d",
                     static_cast<int>(rc->frameNumber), static_cast<int>(type),
                     static_cast<int>(fl.targetBits), static_cast<int>(rc->windowBits));
}

// Compares the QP that the I-frame record gives for the target with a QP from the model, then
// shifts the target in fixed steps until the lookup meets the model QP. The target is left as it
// came in if the lookup fails, the QPs already agree or the gap is out of range.
void QuarnRCAdjustTargetByModel(RCCtrl* rc, uint32_t* target) {
    const RCComplexity* c = &rc->complexity;
    const RhoQPData* iRec = &rc->qpRecord[QUARN_RC_I];
    const RhoQPData* pRec = &rc->qpRecord[QUARN_RC_P];
    float psnrP = c->psnr[QUARN_RC_POINT_P];
    if (StaticPicture(rc, c) && psnrP < 37.0f) {
        psnrP += 1.0f;
    }
    const float psnr0 = c->psnr[QUARN_RC_POINT_I];
    const float psnr1 = c->psnr[QUARN_RC_POINT_I_PREV];
    const int32_t qp0 = c->qp[QUARN_RC_POINT_I];
    const int32_t qp1 = c->qp[QUARN_RC_POINT_I_PREV];
    const bool model = psnr0 != psnr1 && qp0 != qp1;
    int32_t modelQp = rc->rcFrameLevel.prevFrameQP;
    if (model) {
        const float a = (psnr0 - psnr1) / static_cast<float>(qp0 - qp1);
        const float b = static_cast<float>(qp0) - a * psnr0;
        modelQp = static_cast<int32_t>(a * psnrP + b);
    }
    int32_t low = iRec->qpLow;
    int32_t high = iRec->qpHigh;
    if (rc->numP + rc->numB != 0) {
        low = std::max<int32_t>(iRec->minQP, pRec->lastQP - rc->maxQpStepDown);
        high = std::min<int32_t>(iRec->maxQP, pRec->lastQP + rc->maxQpStepUp);
    }
    const RCFrameBits* bits = &rc->frameBits[QUARN_RC_I];
    const int32_t found =
        QuarnRCLookupQpForBits(rc, iRec, bits, *target, static_cast<uint32_t>(std::max(low, 0)),
                               static_cast<uint32_t>(std::max(high, 0)));
    if (found < 0) {
        return;
    }
    const int32_t gap = std::abs(found - modelQp);
    // With a model only gaps of 2 to 6 are acted on. Without one any difference from the previous
    // QP starts the walk.
    if (model && (gap < 2 || gap > 6)) {
        return;
    }
    if (found == modelQp) {
        return;
    }
    // Move the target toward the model QP. The walk ends when the lookup reaches the model QP, passes it
    // or fails, and also when it sits at the window's edge toward the model QP (a model QP outside the
    // window is never reached).
    const int32_t direction = found < modelQp ? -1 : 1;
    // One twentieth of the starting target, fixed for the whole walk, and at least 1 so that a
    // tiny target still moves.
    const uint64_t step = std::max<uint32_t>(*target / 20, 1);
    uint64_t moved = *target;
    int32_t q = found;
    while (true) {
        if ((direction < 0 && q >= high) || (direction > 0 && q <= low)) {
            break;
        }
        if (direction < 0) {
            if (moved <= step) {
                break;
            }
            moved -= step;
        } else {
            if (moved + step > 0xFFFFFFFFu) {
                break;
            }
            moved += step;
        }
        q = QuarnRCLookupQpForBits(rc, iRec, bits, static_cast<uint32_t>(moved),
                                   static_cast<uint32_t>(std::max(low, 0)),
                                   static_cast<uint32_t>(std::max(high, 0)));
        if (q < 0 || q == modelQp || (direction < 0 && q > modelQp) || (direction > 0 && q < modelQp)) {
            break;
        }
    }
    // Only an increase is written back; after a walk downward the caller keeps its target.
    if (moved > *target) {
        *target = static_cast<uint32_t>(moved);
    }
}

// Collects the P-frame PSNR on each call and decides on a rate only when counter is a multiple of
// 4. On the other calls, and when the rate stays the same, the window just gains one frame's bits.
void QuarnRCLongTermRate(RCCtrl* rc, uint32_t, uint32_t bitsPerFrame, uint32_t counter) {
    RCSessionBlock* sb = rc->sessionBlock;
    const RCComplexity* c = &rc->complexity;
    const float psnrP = c->psnr[QUARN_RC_POINT_P];
    const float psnrPrev = c->psnr[QUARN_RC_POINT_P_PREV];
    sb->longTermPsnrSum += psnrP;
    if (counter % 4 != 0) {
        rc->windowBits += bitsPerFrame;
        return;
    }
    uint64_t rate = 0;
    if (counter == 4) {
        rate = PsnrRate(rc, psnrP);
    } else {
        // Both values must be positive before they are divided. A PSNR going from 22 to 36 dB is a
        // ratio of 1.64 and counts as a jump.
        const bool jump =
            psnrP > 0.0f && psnrPrev > 0.0f && (psnrP / psnrPrev > 1.6f || psnrPrev / psnrP > 1.6f);
        if (jump || psnrP < 34.0f || psnrP > 37.0f) {
            rate = PsnrRate(rc, psnrP);
        } else {
            const float mean = sb->longTermPsnrSum / 4.0f;
            rate = sb->longTermRate;
            // Mean PSNR from 35 to 36 dB holds the rate. From step 2 and a rate of 800000, a lower
            // mean goes to step 1 and 909211, a higher mean to step 3 and 664062, before the
            // clamp.
            if (mean < 35.0f) {
                sb->longTermStep = static_cast<uint8_t>(std::max<int32_t>(sb->longTermStep - 1, 1));
                rate = sb->longTermRate * 1024 / kLongTermSteps[sb->longTermStep];
            } else if (mean > 36.0f) {
                sb->longTermStep = static_cast<uint8_t>(std::min<int32_t>(sb->longTermStep + 1, 4));
                rate = sb->longTermRate * kLongTermSteps[sb->longTermStep] / 1024;
            }
            rate = std::clamp<uint64_t>(rate, rc->bitrate / 5, rc->bitrate);
        }
    }
    // PsnrRate returns 0 without a P-frame PSNR, which must not be applied as a rate.
    if (rate == 0 || rate == sb->longTermRate) {
        rc->windowBits += bitsPerFrame;
    } else {
        ApplyLongTermRate(rc, rate);
    }
    sb->longTermPsnrSum = 0.0f;
    (void)kSource;
}
