// The frame start of rate control: run-time changes with their transitions, the sub-GOP switch, the window
// and buffer refills with the variable-frame-rate skip decision, and the order in which the target, QP,
// windows, hardware tables and macroblock block of a frame are decided.
#include <algorithm>
#include <cstring>

#include "hal_memory.h"
#include "quarn_debuglog.h"
#include "quarn_venc_rc_steps.h"
#include "quarn_venc_session.h"

namespace {

constexpr const char* kSource = QUARN_VENC_RC_SOURCE;

// A buffer transition toward a smaller size (CBR: over half a second; MBR/VBR: over a second).
void StartTransition(RCTransition* t, uint32_t frames, int64_t distance) {
    t->active = 1;
    t->framesLeft = frames;
    // The division drops the remainder: 1000000 bits over 15 frames gives steps of 66666, which
    // move 999990 bits in total. The frame count must not be 0.
    t->step = static_cast<int32_t>(distance / frames);
}

// One step of the buffer size: without a transition the size takes its target; the fullness follows by
// three quarters of the change and stays at or above 0.
void BufferSizeStep(RCCtrl* rc, RCTransition* t, int64_t target) {
    // The target is read only when no transition is active; a running one moves by its stored step
    // alone, so callers may then pass any target. A positive step shrinks the buffer.
    const int64_t before = rc->buffer.size;
    if (t->active == 0) {
        rc->buffer.size = target;
    } else {
        rc->buffer.size -= t->step;
        if (--t->framesLeft == 0) {
            t->active = 0;
            t->step = 0;
        }
    }
    const int64_t change = rc->buffer.size - before;
    // Three quarters of the change, rounded down.
    int64_t quarterChange = change * 3;
    // Integer division truncates toward zero, so the negative case is rounded by hand: a change of
    // -10 gives -30 and then -8, where a plain division would give -7. A change of +10 gives 7.
    quarterChange = quarterChange >= 0 ? quarterChange / 4 : -((-quarterChange + 3) / 4);
    rc->buffer.fullness = std::max<int64_t>(0, rc->buffer.fullness + quarterChange);
}

// Runs after the new rate is stored, with the old one passed in. A configured size wins over the
// rate; with bufferSizeCfg at 0 the buffer is sized as half a second of the rate. Growth is taken
// at once, while shrinking is spread over frames so that the fullness does not drop in one step.
void CbrBuffer(RCCtrl* rc, uint32_t flags, uint32_t oldRate, uint32_t newRate) {
    RCPendingChange& pc = rc->pending;
    RCTransition* t = &pc.bufferTransition;
    const bool rateBit = (flags & QUARN_RC_CHANGE_RATE) != 0;
    const bool bufferBit = (flags & QUARN_RC_CHANGE_BUFFER) != 0;
    if (rc->bufferSizeCfg != 0 && (rateBit || bufferBit) && pc.bufferSize < newRate / 10) {
        // A buffer below a tenth of the rate is not taken; the rate itself stays in force.
        pc.bufferSize = rc->bufferSizeCfg;
        if (!QuarnRCLayered(rc)) {
            pc.layerBitrate[0] = newRate != oldRate ? oldRate : 0;
        }
        // Leaving here also skips the step at the end, so a transition already running does not
        // advance in this frame.
        return;
    }
    // fpsQ2 counts quarter frames, so an eighth of it is half a second of frames; the MBR/VBR
    // paths pass 4 for a full second.
    const uint32_t frames = QuarnRCTransitionFrames(rc->fpsQ2, 8);
    if (rateBit && rc->bufferSizeCfg == 0) {
        if (newRate >= oldRate) {
            const int64_t half = newRate / 2;
            if (rc->buffer.size <= half) {
                // An empty transition makes BufferSizeStep jump straight to the new size without
                // touching the stored one. The other branch covers a buffer still above half the
                // new rate, for example while an earlier reduction is running.
                RCTransition none = {};
                BufferSizeStep(rc, &none, half);
            } else {
                StartTransition(t, frames, rc->buffer.size - half);
            }
        } else {
            StartTransition(t, frames, (static_cast<int64_t>(oldRate) - newRate) / 2);
        }
    }
    if (bufferBit) {
        const int64_t n = pc.bufferSize;
        if (rc->buffer.size > n) {
            StartTransition(t, frames, rc->buffer.size - n);
        }
        rc->bufferSizeCfg = pc.bufferSize;
    }
    if (bufferBit || t->active != 0) {
        // A transition started above takes its first step here. With bufferSizeCfg at 0 this is
        // reached only while a transition is active, so the 0 is never taken as the size.
        BufferSizeStep(rc, t, rc->bufferSizeCfg);
    }
}

// For MBR/VBR the buffer is the room between peak and rate: a rate of 4000000 with a peak of
// 6000000 gives 2000000 bits, and that peak just meets the 1.5 limit. The products are 64-bit
// because twice or three times a 32-bit rate can overflow.
void PeakBuffer(RCCtrl* rc, uint32_t flags, uint32_t newRate) {
    RCPendingChange& pc = rc->pending;
    RCTransition* t = &pc.peakTransition;
    const bool peakBit = (flags & QUARN_RC_CHANGE_PEAK) != 0;
    if (rc->peakBitrate != 0 && ((flags & QUARN_RC_CHANGE_RATE) != 0 || peakBit) &&
        static_cast<uint64_t>(pc.peakBitrate) * 2 < static_cast<uint64_t>(newRate) * 3) {
        // A peak below 1.5 times the rate is not taken.
        pc.peakBitrate = rc->peakBitrate;
        if (!QuarnRCLayered(rc)) {
            // The new rate is already in force, so the queued value is set to match it and only
            // the peak is refused.
            pc.layerBitrate[0] = newRate;
        }
    } else if (peakBit) {
        const int64_t room = static_cast<int64_t>(pc.peakBitrate) - rc->bitrate;
        if (rc->buffer.size > room) {
            StartTransition(t, QuarnRCTransitionFrames(rc->fpsQ2, 4), rc->buffer.size - room);
        }
        rc->peakBitrate = pc.peakBitrate;
    }
    if (peakBit || t->active != 0) {
        BufferSizeStep(rc, t, static_cast<int64_t>(rc->peakBitrate) - rc->bitrate);
    }
}

void AdvanceWindow(int64_t* window, RCTransition* t) {
    if (t->active == 0) {
        return;
    }
    *window -= t->step;
    if (--t->framesLeft == 0) {
        t->active = 0;
        t->step = 0;
    }
}

// Rebuilds the window for a new rate. framesInWindow counts frames x 64, so 100000 bits per frame
// and a count of 1920 (30 frames) give a budget of 3000000.
void SingleLayerWindow(RCCtrl* rc, uint32_t oldRate, uint32_t newBpf) {
    const int64_t budget = static_cast<int64_t>(static_cast<uint64_t>(newBpf) * rc->framesInWindow / 64);
    if (rc->bitrate < oldRate) {
        RCTransition* t = &rc->pending.windowTransition;
        t->active = 1;
        t->framesLeft = QuarnRCTransitionFrames(rc->fpsQ2, QuarnRCIsCbr(rc) ? 8 : 4);
        // Must be computed before windowBitsInit is overwritten: the bits missing from the old
        // window are carried over as a debt and taken out of the new one in equal steps. A window
        // 300000 below its initial value over 15 frames gives a step of 20000; a window at or
        // above it gives 0.
        t->step = rc->windowBits < rc->windowBitsInit
                      ? static_cast<int32_t>((rc->windowBitsInit - rc->windowBits) / t->framesLeft)
                      : 0;
    }
    rc->windowBitsInit = budget;
    // One frame is held back because the refill later in the same frame start adds about that much
    // again: 2900000 plus 100000 returns to the full 3000000.
    rc->windowBits = budget - newBpf;
    rc->bitsPerFrame = newBpf;
}

// A raised layer keeps what it has already spent, since its window only shifts by the difference
// between the budgets. A lowered layer restarts at the new budget and pays its old shortfall
// through a transition; unlike the single-layer case, a surplus gives a negative step, which adds
// bits over the transition.
void LayerWindows(RCCtrl* rc, const uint32_t oldRates[QUARN_RC_LAYERS]) {
    RCLayerBlock* lb = rc->layerBlock;
    for (uint32_t l = 0; l < rc->nLayers; ++l) {
        const int64_t b = QuarnRCLayerBudget(rc, l);
        if (lb->layerBitrate[l] > oldRates[l]) {
            lb->layerWindowBits[l] += b - lb->layerWindowBitsInit[l];
            lb->layerWindowBitsInit[l] = b;
        } else if (lb->layerBitrate[l] < oldRates[l]) {
            RCTransition* t = &rc->pending.layerTransition[l];
            t->active = 1;
            t->framesLeft = QuarnRCTransitionFrames(rc->fpsQ2, QuarnRCIsCbr(rc) ? 8 : 4);
            t->step = static_cast<int32_t>((lb->layerWindowBitsInit[l] - lb->layerWindowBits[l]) /
                                           static_cast<int64_t>(t->framesLeft));
            lb->layerWindowBitsInit[l] = lb->layerWindowBits[l] = b;
        }
        // Applies to each active layer, including those whose rate did not change.
        lb->layerWindowBits[l] -= lb->layerBitsPerFrame[l];
    }
}

} // namespace

// Picks the P intra biases from the bit budget. Below the limit in bits per pixel the fixed set is
// forced; otherwise the biases go back to the toolOut values, so a later rate increase undoes the
// forcing.
void QuarnRCIntraBiasChoice(RCCtrl* rc, VencSharedParam* p, bool firstFrame) {
    VencTuning* t = p->tuning;
    const uint32_t pixels = QuarnRCPixels(rc);
    const uint32_t bpp = QuarnRCBpp100(rc->bitsPerFrame, pixels);
    // Millions of 4:2:0 samples per second, with the frame rate cut to whole frames. For 1920x1080
    // pixels, 30 frames per second give 93 and allow a bpp value up to 4; 120 frames per second
    // give 373 and lower the limit to 3.
    const uint64_t sampleRate = static_cast<uint64_t>(rc->fpsQ2 / 4) * pixels * 3 / 2 / 1000000;
    if ((bpp <= 3 && sampleRate > 360) || (bpp <= 4 && sampleRate < 360)) {
        t->intraBias[4] = 110;
        t->intraBias[5] = 35;
        t->intraBias[6] = 18;
        p->rc.forcedIntraBias = 1;
    } else {
        t->intraBias[4] = p->toolOutA;
        t->intraBias[5] = p->toolOutB;
        t->intraBias[6] = p->toolOutC;
        p->rc.forcedIntraBias = 0;
    }
    if (firstFrame) {
        QuarnDiag_Printf(QUARN_DBG_HIGH,
                         "bpp: %d intraBias4x4_P: %d intraBias16x16_P: %d h264_cabac_enable: %d Temp: %d\n",
                         static_cast<int>(bpp), static_cast<int>(t->intraBias[4]),
                         static_cast<int>(t->intraBias[6]), static_cast<int>(p->cabacEnable),
                         static_cast<int>(sampleRate));
    } else {
        QuarnDiag_Printf(QUARN_DBG_HIGH,
                         "bpp: %d intraBias4x4_P: %d intraBias16x16_P: %d h264_cabac_enable: %d\n",
                         static_cast<int>(bpp), static_cast<int>(t->intraBias[4]),
                         static_cast<int>(t->intraBias[6]), static_cast<int>(p->cabacEnable));
    }
}

// Called at every frame start after the first, even with no flag set, because running buffer and
// window transitions advance here. The old rates are saved before anything is overwritten, since
// the buffer and window steps compare old with new.
void QuarnRCApplyPendingChanges(RCCtrl* rc, VencSharedParam* p) {
    RCPendingChange& pc = rc->pending;
    const uint32_t flags = pc.flags;
    const uint32_t oldRate = rc->bitrate;
    uint32_t oldLayerRates[QUARN_RC_LAYERS] = {};
    if (QuarnRCLayered(rc)) {
        std::memcpy(oldLayerRates, rc->layerBlock->layerBitrate, sizeof(oldLayerRates));
    }
    // 1. New values.
    if ((flags & QUARN_RC_CHANGE_FPS) != 0) {
        rc->fpsQ2 = pc.fpsQ2;
    }
    if ((flags & QUARN_RC_CHANGE_PERIOD) != 0) {
        rc->numP = pc.numP;
        rc->numB = pc.numB;
        rc->gopLength = rc->numP + rc->numB + 1;
    }
    if ((flags & QUARN_RC_CHANGE_LAYERS) != 0 && QuarnRCLayered(rc)) {
        // The count indexes arrays of QUARN_RC_LAYERS entries, so 1 to 6 is the valid range. It is
        // taken before the rates, whose loop sums just the active layers.
        assert_loop(pc.newLayers >= 1 && pc.newLayers < 7 ? 1 : 0, __LINE__, kSource, nullptr);
        rc->nLayers = pc.newLayers;
        pc.flags &= ~QUARN_RC_CHANGE_LAYERS;
    }
    if ((flags & QUARN_RC_CHANGE_RATE) != 0) {
        if (QuarnRCLayered(rc)) {
            uint64_t sum = 0;
            for (uint32_t l = 0; l < rc->nLayers; ++l) {
                rc->layerBlock->layerBitrate[l] = pc.layerBitrate[l];
                sum += pc.layerBitrate[l];
            }
            rc->bitrate = static_cast<uint32_t>(sum);
        } else {
            rc->bitrate = pc.layerBitrate[0];
        }
    }
    const uint32_t newRate = rc->bitrate;
    // 2. Adaptive B restarts with a new rate or frame rate.
    if (rc->adapB.enable != 0 && (newRate != oldRate || (flags & QUARN_RC_CHANGE_FPS) != 0)) {
        QuarnRCAdapRestart(rc);
    }
    // 3-4. The buffer.
    if (QuarnRCIsCbr(rc)) {
        CbrBuffer(rc, flags, oldRate, newRate);
    } else {
        PeakBuffer(rc, flags, newRate);
    }
    // 5. Window and frame counts.
    const uint32_t windowFlags =
        QUARN_RC_CHANGE_RATE | QUARN_RC_CHANGE_FPS | QUARN_RC_CHANGE_PERIOD | QUARN_RC_CHANGE_LAYERS;
    if ((flags & windowFlags) != 0) {
        // Rate times 4 over quarter frames per second: 3000000 at fpsQ2 120 gives 100000 bits per
        // frame. fpsQ2 must not be 0.
        const uint32_t newBpf = static_cast<uint32_t>(static_cast<uint64_t>(newRate) * 4 / rc->fpsQ2);
        if ((flags & (QUARN_RC_CHANGE_LAYERS | QUARN_RC_CHANGE_FPS | QUARN_RC_CHANGE_PERIOD)) != 0) {
            rc->bitsPerFrame = newBpf;
            if (QuarnRCLayered(rc)) {
                QuarnRCBuildLayerFrames(rc);
                QuarnRCBuildLayerBitsPerFrame(rc, p->layerBitrateGiven == 0);
            }
            // Done ahead of the window update below, which multiplies the per-frame bits by
            // framesInWindow.
            QuarnRCBuildFrameCounts(rc);
        }
        if ((flags & QUARN_RC_CHANGE_RATE) != 0) {
            if (!QuarnRCLayered(rc)) {
                SingleLayerWindow(rc, oldRate, newBpf);
            } else {
                LayerWindows(rc, oldLayerRates);
            }
        }
    }
    // 6. The intra biases follow the new budget.
    if ((flags & (QUARN_RC_CHANGE_RATE | QUARN_RC_CHANGE_FPS | QUARN_RC_CHANGE_LAYERS)) != 0 &&
        QuarnRCIsH264(rc) && p->cabacEnable == 0) {
        QuarnRCIntraBiasChoice(rc, p, false);
    }
    // 7. The QP range follows the new budget.
    if ((flags & (QUARN_RC_CHANGE_RATE | QUARN_RC_CHANGE_LAYERS)) != 0) {
        // For a layered session whose change carries only the rate bit, this is the first place
        // that updates bitsPerFrame.
        rc->bitsPerFrame = static_cast<uint32_t>(static_cast<uint64_t>(rc->bitrate) * 4 / rc->fpsQ2);
        QuarnRCSetQpRange(rc, p, true);
    }
    // 8. Window transitions advance: one started now takes its first step at once.
    if (!QuarnRCLayered(rc)) {
        AdvanceWindow(&rc->windowBits, &pc.windowTransition);
    } else {
        // Goes over all layer slots rather than nLayers, so a transition of a layer that has since
        // been dropped still runs out.
        for (uint32_t l = 0; l < QUARN_RC_LAYERS; ++l) {
            AdvanceWindow(&rc->layerBlock->layerWindowBits[l], &pc.layerTransition[l]);
        }
    }
    pc.flags = 0;
}

// Called on each frame after the first while adaptive B is configured. A shorter sub-GOP sets
// subGopHalf to 3, and later calls without another shortening halve it to 1 and then 0.
void QuarnRCSubGopSwitch(RCCtrl* rc, uint32_t intraPeriod, uint32_t subGop, uint32_t previousSubGop) {
    if (subGop >= previousSubGop) {
        rc->subGopHalf /= 2;
    } else {
        rc->subGopHalf = 3;
        QuarnDiag_Printf(QUARN_DBG_HIGH, "subGopSwitchDetected :sub_gop_size :%d, prev_sub_gop_size :%d",
                         static_cast<int>(subGop), static_cast<int>(previousSubGop));
    }
    rc->subGopSwitched = 1;
    const uint32_t n = intraPeriod;
    // Each complete sub-GOP holds one P frame and otherwise B frames. With a period of 30 and a
    // sub-GOP of 4, 29 / 4 gives 7 sub-GOPs with 3 B frames each, so numB is 21 and numP is 8.
    rc->numB = subGop != 0 && n != 0 ? ((n - 1) / subGop) * (subGop - 1) : 0;
    rc->numP = n - rc->numB - 1;
    QuarnDiag_Printf(QUARN_DBG_MED, "numP:%d, numB:%d", static_cast<int>(rc->numP),
                     static_cast<int>(rc->numB));
    assert_loop(rc->gopLength != 0 ? 1 : 0, __LINE__, kSource, nullptr);
    // windowLength is in 1/64 second and fpsQ2 in quarter frames, so the division by 4 leaves
    // frames x 64. For a one-second window (64) at fpsQ2 120, 8 P frames in a GOP of 30 give 512,
    // which is 8 frames.
    const uint64_t wf = static_cast<uint64_t>(rc->windowLength) * rc->fpsQ2;
    rc->pInWindow = static_cast<uint32_t>(rc->numP * wf / rc->gopLength / 4);
    rc->bInWindow = static_cast<uint32_t>(rc->numB * wf / rc->gopLength / 4);
}

// Adds the bits earned during the frame's duration, may ask for a skip, and caps what can be saved
// up. The session window is refilled in layered mode too, but the skip test and the cap then use
// the layer's own window.
void QuarnRCWindowRefill(RCCtrl* rc, uint32_t layer) {
    const uint64_t refill = static_cast<uint64_t>(rc->bitrate) * rc->rcFrameLevel.frameDurationUs / 1000000;
    rc->windowBits += static_cast<int64_t>(refill);
    const bool peak = rc->peakBitrate != 0;
    if (!QuarnRCLayered(rc)) {
        if (rc->vfr != 0) {
            if (rc->skipFlag != 0) {
                rc->skipFlag = 0; // never two skips in a row by the window
            } else {
                bool skip = false;
                if (QuarnRCIsCbr(rc)) {
                    const uint32_t frames =
                        rc->skipFramesCbr +
                        (rc->rcFrameLevel.frameType == QUARN_RC_I && rc->fpsQ2 >= 40 ? 1 : 0);
                    skip = rc->windowBits < static_cast<int64_t>(frames) * rc->bitsPerFrame;
                } else {
                    // Skips once the window has fallen to its length less one second of bits: with
                    // a three-second window at 1000000 bits per second, at 2000000 or below.
                    skip = rc->windowBits <= static_cast<int64_t>(rc->bitrate) * (rc->windowLength / 64 - 1);
                }
                if (skip) {
                    rc->skipFlag = 1;
                    ++rc->skipCount;
                }
            }
        }
        // Only a positive window is capped; a negative one is debt and is kept in full.
        if (rc->windowBits > 0) {
            if (!QuarnRCIsCbr(rc)) {
                if (peak) {
                    rc->windowBits = std::min(rc->windowBits, rc->windowBitsInit + rc->buffer.size / 4);
                }
            } else {
                const uint32_t columns = QuarnRCIsHevc(rc) ? rc->width / 32 : rc->width / 16;
                // Narrow pictures, up to 12 columns, may save 1.5 times the initial window instead
                // of 1.2 times: 4500000 against 3600000 for an initial 3000000.
                const bool small = columns <= 12 && rc->splitStage == 0 && rc->mbrc.mbRcRequested == 0;
                rc->windowBits = std::min(rc->windowBits, rc->windowBitsInit * (small ? 15 : 12) / 10);
            }
        }
        return;
    }
    RCLayerBlock* lb = rc->layerBlock;
    const uint32_t perFrame = rc->layerRateVariant != 0 ? lb->layerBitsPerFrame[layer] : rc->bitsPerFrame;
    // Duration times fpsQ2 over 4000000 is the number of nominal frames elapsed. At fpsQ2 80, a
    // gap of 100000 microseconds counts as two frames, so 40000 bits per frame add 80000.
    lb->layerWindowBits[layer] += static_cast<int64_t>(
        static_cast<uint64_t>(perFrame) * rc->rcFrameLevel.frameDurationUs * rc->fpsQ2 / 4000000);
    int64_t& window = lb->layerWindowBits[layer];
    if (window > 0) {
        if (QuarnRCIsCbr(rc)) {
            window = std::min(window, 2 * lb->layerWindowBitsInit[layer]);
        } else if (peak && rc->bitrate != 0) {
            // The layer gets its proportional part of the peak: 1000000 out of a rate of 4000000
            // with a peak of 6000000 gives 1500000 per second, times the window length in seconds.
            const uint64_t share =
                static_cast<uint64_t>(lb->layerBitrate[layer]) * rc->peakBitrate / rc->bitrate;
            window = std::min(window, static_cast<int64_t>(share * rc->windowLength / 64));
        }
    }
    if (rc->vfr != 0) {
        if (rc->skipFlag != 0) {
            rc->skipFlag = 0;
        } else {
            int64_t threshold = 0;
            if (QuarnRCIsCbr(rc)) {
                // In CBR, layers 0 and 1 skip only when their window is empty or in debt; higher
                // layers already skip while a reserve of skipFramesCbr frames remains.
                threshold =
                    layer >= 2 ? static_cast<int64_t>(rc->skipFramesCbr) * lb->layerBitsPerFrame[layer] : 0;
            } else {
                threshold = static_cast<int64_t>(lb->layerBitrate[layer]) * (rc->windowLength / 64 - 1);
            }
            if (window <= threshold) {
                rc->skipFlag = 1;
                ++rc->skipCount;
            }
        }
    }
}

void QuarnRCBufferRefill(RCCtrl* rc) {
    rc->buffer.fullness +=
        static_cast<int64_t>(static_cast<uint64_t>(rc->bitrate) * rc->rcFrameLevel.frameDurationUs / 1000000);
    if (rc->vfr != 0) {
        // Signed on purpose: a configured margin of 0 becomes -1 at 15 frames per second or less,
        // and the frame is then skipped only when the buffer is more than one frame in debt.
        int32_t margin = rc->skipMarginFrames;
        if (rc->fpsQ2 < 61) {
            margin -= 1;
        }
        if (!QuarnRCLayered(rc) && rc->rcFrameLevel.frameType == QUARN_RC_I && rc->fpsQ2 >= 40) {
            margin += 1;
        }
        // A skip already raised by the window is not counted a second time. The window's rule
        // against two skips in a row does not bind this test, which can raise the flag again after
        // the window has cleared it.
        if (rc->buffer.fullness < static_cast<int64_t>(margin) * rc->bitsPerFrame && rc->skipFlag == 0) {
            rc->skipFlag = 1;
            ++rc->skipCount;
        }
    }
    // Bits beyond the buffer size are lost. The size may have shrunk earlier in this frame start
    // through a transition.
    rc->buffer.fullness = std::min(rc->buffer.fullness, rc->buffer.size);
}

void QuarnRCFrameStart(RCCtrl* rc, VencRcDecision* d, uint32_t, uint32_t nominalDuration,
                       QuarnVencSession* s) {
    VencSharedParam* p = &s->param;
    // Without a Worker there is no motion context, and the sub-GOP switch is left out.
    const VencMeContext* me = s->pWorker != nullptr ? s->pWorker->me : nullptr;
    RCFrameLevel& fl = rc->rcFrameLevel;
    // 1.
    rc->frameNumber = d->frameCounter;
    rc->lastFrameX = d->frameWord;
    const uint32_t first = d->frameCounter == 0 ? 1 : 0;
    if (first != 0) {
        // 2. The first frame takes the initial target and the I record.
        QuarnRCAdapFirstFrame(&rc->adapB);
        if (QuarnRCIsH264(rc) && p->cabacEnable == 0) {
            QuarnRCIntraBiasChoice(rc, p, true);
        }
        rc->curQpRecord = &QuarnRCRecords(rc, 0)[QUARN_RC_I];
        if (QuarnRCLayered(rc)) {
            rc->layerBlock->qp[0].current = rc->curQpRecord;
        }
        fl.frameQP = rc->curQpRecord->lastQP;
        // With a nominal duration requested, the time comes from the frame rate (33333
        // microseconds at fpsQ2 120), so uneven time stamps do not disturb the refills;
        // frameDurationTs keeps the measured value.
        fl.frameDurationUs = nominalDuration != 0 ? 4000000 / rc->fpsQ2 : d->frameDurationUs;
        fl.frameDurationTs = d->frameDurationUs;
    } else {
        // 3.
        QuarnRCApplyPendingChanges(rc, p);
        if (p->adaptiveB != 0 && me != nullptr) {
            QuarnRCSubGopSwitch(rc, p->gopLength, me->gopLength, me->previousGopLength);
        }
        fl.frameDurationUs = nominalDuration != 0 ? 4000000 / rc->fpsQ2 : d->frameDurationUs;
        fl.frameDurationTs = d->frameDurationUs;
        fl.layerId = d->layerId;
        fl.nextLayerId = d->nextLayerId;
        // The previous type has to be saved before the new one replaces it.
        fl.prevFrameType = fl.frameType;
        fl.frameType = d->frameType;
        if (rc->adapB.enable != 0) {
            QuarnRCAdapBookkeeping(rc, d, p, me);
        }
        const uint32_t firstOfType = QuarnRCSelectQpRecord(rc);
        // No refill happens until the first feedback has been seen.
        if (fl.feedbackSeen == 1) {
            // In this mode refills come in pairs: nothing on even frame counters, and on odd ones
            // from 3 on, one refill for the next layer and one for the current layer, with two
            // buffer refills.
            const bool dualRaw = rc->rawConfigCopy != 0 && rc->layerMode != 0 && rc->dualCore != 0;
            if (rc->longTermMode != 0) {
                QuarnRCLongTermRate(rc, fl.frameType, rc->bitsPerFrame, d->frameCounter % 65536);
            }
            if (!dualRaw) {
                if (rc->longTermMode == 0) {
                    QuarnRCWindowRefill(rc, fl.layerId);
                }
                QuarnRCBufferRefill(rc);
            } else if ((d->frameCounter & 1) != 0 && d->frameCounter >= 3) {
                if (rc->longTermMode == 0) {
                    QuarnRCWindowRefill(rc, fl.nextLayerId);
                    QuarnRCWindowRefill(rc, fl.layerId);
                }
                QuarnRCBufferRefill(rc);
                QuarnRCBufferRefill(rc);
            }
        }
        // From here to the saved model point, the steps run on each frame after the first, whether
        // or not feedback has arrived.
        QuarnRCUpdateTextureEstimate(rc);
        QuarnRCAverageComplexity(rc);
        QuarnRCFrameTargetBits(rc);
        QuarnRCFrameQP(rc, firstOfType);
        QuarnRCSaveModelPoint(rc, fl.frameType, fl.layerId);
    }
    // 4. Fixed QP.
    if (rc->constantQp != 0) {
        d->forcedQp = 1;
        uint32_t q = rc->constantQpValue != 0 ? rc->constantQpValue : rc->hostInitQpI;
        if (fl.frameType != QUARN_RC_I) {
            q += 2;
        }
        fl.frameQP = static_cast<uint8_t>(std::min(q, QuarnRCCodecMaxQp(rc)));
    }
    // 5.
    rc->mbrc.mbRcRequested = p->tuning->mbRcEnable;
    // 6. The window of the type for its next frame, then the frame's hardware QP table.
    switch (QuarnRCFrameType(fl.frameType)) {
    case QUARN_RC_I:
        if (QuarnRCIsVp8(rc)) {
            RhoQPData* i = &QuarnRCRecords(rc, fl.layerId)[QUARN_RC_I];
            QuarnRCThresholdRows(i, i->qpLowCopy, i->qpHighCopy);
        }
        break;
    case QUARN_RC_P:
        QuarnRCPQpBounds(rc);
        break;
    default:
        QuarnRCBQpBounds(rc);
        break;
    }
    // The static table is the fallback; VP8 and HEVC replace it with a table of their own when the
    // session block exists.
    d->qpTableAddr = p->rc.staticQpTableAddr;
    if ((QuarnRCIsVp8(rc) || QuarnRCIsHevc(rc)) && rc->sessionBlock != nullptr) {
        RCSessionBlock* sb = rc->sessionBlock;
        uint32_t* table = sb->tables[sb->nextTableSlot];
        if (QuarnRCIsVp8(rc)) {
            QuarnRCVp8PackQuantTable(rc, table);
        } else {
            QuarnRCHevcPackQpTable(rc, table);
        }
        d->qpTableAddr = hal_fw_addr(table);
        // The slots are used as a ring, so a table is rewritten only after all the other slots
        // have been used in turn.
        sb->nextTableSlot = (sb->nextTableSlot + 1) % QUARN_RC_HW_TABLE_SLOTS;
    }
    p->rc.qpTableAddr = d->qpTableAddr;
    // 7. Macroblock level.
    QuarnRCSelectMbRows(rc, first);
    QuarnRCSetupMbControl(rc, d, p);
    // 8.
    if (rc->constantQp != 0) {
        QuarnRCConstantQpFrame(rc, d, first);
    }
    // 9. The per-frame offset pair.
    if (p->rc.frameOffsetEnable != 0) {
        // Written only while enabled; otherwise the offset of an earlier frame stays in use.
        rc->frameOffset = p->rc.frameOffsetValue;
    }
    if (rc->constantQp == 1) {
        static constexpr uint8_t kNarrow[8] = {30, 25, 23, 21, 19, 17, 15, 7};
        static constexpr uint8_t kWide[8] = {12, 16, 18, 20, 22, 24, 28, 8};
        // Segment mode shifts the cycle by four frames. Frame counter 5 without it gives index 1,
        // so 25 for widths up to 1280 and 16 above; this replaces the configured offset.
        const uint32_t index = rc->segmentMode != 0 ? d->frameCounter % 8 : (d->frameCounter + 4) % 8;
        rc->frameOffset = p->outputWidth <= 1280 ? kNarrow[index] : kWide[index];
    }
    d->offset = rc->frameOffset;
    d->offsetSign = (d->frameCounter & 1) == 0 ? 1 : 255;
    // 10.
    if (rc->segmentQpEnable != 0 || rc->segmentMode != 0) {
        QuarnRCSegmentQps(rc, d, p);
    }
    // 11.
    if (rc->adapB.enable != 0) {
        QuarnRCAdapEndOfFrame(rc, d);
    }
}
