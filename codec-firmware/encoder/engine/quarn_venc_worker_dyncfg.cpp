/*
 * Applies run-time setting changes between two frames. workerProcessDynamicCfg has the due changes
 * merged into the Worker's run configuration, then works through runChangeMask in a fixed order,
 * passing on each change and clearing its bit. Key-frame effects become request bytes in the
 * reference layer's context, while rate control's changes gather in its pending record.
 * QuarnVencWorkerEncodeFrame runs this before it prepares a frame, so the requests are in place
 * when the frame type is decided.
 */
#include "quarn_venc_worker_dyncfg.h"

#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_venc_commands.h"
#include "quarn_venc_components.h"
#include "quarn_venc_defaults.h"
#include "quarn_venc_dyncfg.h"
#include "quarn_venc_mappings.h"
#include "quarn_venc_rate_control.h"
#include "quarn_venc_session.h"

namespace {

constexpr const char* kSource = QUARN_VENC_WORKER_SOURCE;
// Output sizes above this many pixels use the fast tool presets unless constant quality is asked for.
constexpr uint32_t kLargeOutputPixels = 2088960;
// The ME request bytes: [1] an IDR, [3] the intra period changed.
constexpr uint32_t kIdrRequest = 1;
constexpr uint32_t kPeriodChanged = 3;

bool IsH26x(const VencSharedParam* p) {
    return p->codec == QUARN_VENC_CODEC_H264 || p->codec == QUARN_VENC_CODEC_HEVC;
}

// Presets 0 to 2 go with the cycle budget of 320 and presets 3 to 5 with 675; within each group
// rcType 1 takes the second, 2 the third and other values the first. An output of 1920x1088 is
// exactly 2088960 pixels, not above the limit, so with rcType 1 and runPerfMode other than 2 it
// gets 675 and preset 4, while 3840x2160 without constant quality gets 320 and preset 1.
void LoadToolPreset(QuarnVencSession* s, const VencRunConfig& run) {
    VencSharedParam* p = &s->param;
    const VencHostSettings& h = s->settings;
    uint32_t preset;
    if (run.runPerfMode == 2 ||
        (h.outputWidth * h.outputHeight > kLargeOutputPixels && h.constantQuality == 0)) {
        p->hwCycleBudget = 320;
        preset = h.rcType == 1 || h.rcType == 2 ? h.rcType : 0;
    } else {
        p->hwCycleBudget = 675;
        preset = h.rcType == 1 ? 4 : h.rcType == 2 ? 5 : 3;
    }
    if (p->tuning != nullptr) {
        (void)QuarnVencLoadTuningPreset(p->tuning, preset, p->codec, &s->settings);
    }
}

// Bits 1, 2 and 4: the key-frame and period requests of the reference layer.
void KeyFrameRequests(const VencSharedParam* p, VencMeContext* me, VencRunConfig* run) {
    uint32_t& mask = run->runChangeMask;
    const bool idr = (mask & (QUARN_VENC_DYN_IDR | QUARN_VENC_DYN_SYNC_FRAME)) != 0;
    if (IsH26x(p)) {
        // For H.264 and HEVC a key-frame request outranks a period change: with both bits set only
        // the IDR is requested, and it takes the new IDR period along.
        if (idr) {
            me->requests[kIdrRequest] = 1;
            me->idrPeriod = run->runIdrPeriod;
        } else if ((mask & QUARN_VENC_DYN_PERIOD) != 0) {
            me->requests[kPeriodChanged] = 1;
        }
    } else if ((mask & (QUARN_VENC_DYN_PERIOD | QUARN_VENC_DYN_SYNC_FRAME)) != 0) {
        assert_loop((mask & QUARN_VENC_DYN_IDR) == 0 ? 1 : 0, __LINE__, kSource, nullptr);
        me->requests[kPeriodChanged] = 1;
    }
    // The mask is a reference into the run configuration, so this ends the request for good. While
    // runSyncHold is set the bit stays and asks again at the next call.
    if (run->runSyncHold == 0) {
        mask &= ~QUARN_VENC_DYN_SYNC_FRAME;
    }
}

void Flip(QuarnVencSession* s, const VencRunConfig& run) {
    VencSharedParam* p = &s->param;
    // A blur size counts as a resize only if both dimensions are nonzero and at least one differs
    // from the input: for a 1920x1080 input, 1280x720 does and 0x0 does not.
    const bool resize = run.runBlurWidth != 0 && run.runBlurHeight != 0 &&
                        (run.runBlurWidth != p->inputWidth || run.runBlurHeight != p->inputHeight);
    const VencTuning* t = p->tuning;
    if (resize || (t != nullptr && t->vpssScaleEnable != 0 && t->rotateCode == 0)) {
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         "%s(%d): Downscale and External blur is not supported with dynamic flip \n",
                         "workerProcessDynamicCfg", __LINE__);
        QuarnVencPostError(s, QUARN_VENC_ERR_UNSUPPORTED, 0x3008001);
    }
    (void)QuarnVencMapRotationFlip(&s->settings, t != nullptr ? t->rotationSetting : 0, run.runFlipCode);
    // The cached frame-level lists of I and P frames carry the orientation: they are built again.
    for (uint32_t i = 0; i < 2; ++i) {
        p->cachedFrameListI[i] = 0;
        p->cachedFrameListP[i] = 0;
    }
}

} // namespace

uint32_t QuarnVencDynamicDownscaleFactor(uint32_t width, uint32_t height, uint32_t outWidth,
                                         uint32_t outHeight) {
    if (width == 0 || height == 0 || outWidth == 0 || outHeight == 0 ||
        (width == outWidth && height == outHeight)) {
        return 0;
    }
    // The 64-bit product cannot overflow, and the division rounds down, so 79.9 % counts as 79 and
    // falls below the 80 % step.
    const uint64_t byHeight = uint64_t{height} * 100 / outHeight;
    const uint64_t byWidth = uint64_t{width} * 100 / outWidth;
    // The larger of the two ratios decides. 1280x720 against 1920x1080 gives 66 and 66, hence
    // factor 2; 1920x540 gives 50 by height but 100 by width, hence factor 1.
    const uint64_t ratio = byHeight > byWidth ? byHeight : byWidth;
    return ratio >= 80 ? 1 : ratio >= 60 ? 2 : ratio >= 40 ? 3 : 4;
}

void QuarnVencAlignLayeredPeriod(VencSharedParam* p, const VencMeContext* me, VencRunConfig* run) {
    if (!QuarnVencIsLayeredH264(p) && p->hybridEnable == 0) {
        return;
    }
    const uint32_t pattern = me->gopLength != 0 ? me->gopLength : 1;
    // The mask rounds down to a multiple only if the pattern is a power of two. With a pattern of
    // 8, a period of 30 becomes 24 and runPeriodP 23; a period of 5 would become 0 and is raised
    // to 8.
    uint32_t period = p->gopLength & ~(pattern - 1);
    if (period == 0) {
        period = pattern;
    }
    p->gopLength = period;
    run->runPeriodP = period - 1;
}

void workerProcessDynamicCfg(QuarnVencSession* s, VencWorkerContext* w) {
    VencSharedParam* p = &s->param;
    VencRunConfig* run = &w->runConfig;
    VencMeContext* me = w->me;
    QuarnVencApplyDynamicConfig(&s->dynCfg, run, p, &s->input, 0);
    uint32_t& mask = run->runChangeMask;
    // Without frame-level rate control this is null: the steps below then skip its updates but
    // still clear the bits, so that no change lingers in the mask.
    RCCtrl* rc = p->rcFrameMode != 0 ? w->rc : nullptr;
    // Step 1.
    if ((mask & QUARN_VENC_DYN_PERIOD) != 0) {
        QuarnVencAlignLayeredPeriod(p, me, run);
    }
    // Step 2.
    if ((mask & QUARN_VENC_DYN_PERF_MODE) != 0) {
        LoadToolPreset(s, *run);
        mask &= ~QUARN_VENC_DYN_PERF_MODE;
    }
    // Step 3.
    KeyFrameRequests(p, me, run);
    // Steps 4 to 6: rate control's buffer, peak and layer rates.
    if (rc != nullptr) {
        // Only a value that differs from the pending one raises a change flag, so setting the same
        // size again has no effect on rate control.
        if ((mask & QUARN_VENC_DYN_VBV) != 0 && run->runVbvSize != rc->pending.bufferSize) {
            rc->pending.bufferSize = run->runVbvSize;
            rc->pending.flags |= QUARN_RC_CHANGE_BUFFER;
        }
        if ((mask & QUARN_VENC_DYN_PEAK) != 0 && run->runPeakBitrate != rc->pending.peakBitrate) {
            rc->pending.peakBitrate = run->runPeakBitrate;
            rc->pending.flags |= QUARN_RC_CHANGE_PEAK;
        }
        if ((mask & QUARN_VENC_DYN_BITRATE) != 0) {
            QuarnRCSetLayerBitrates(run->runLayerBitrate, &rc->pending);
        }
    }
    mask &= ~(QUARN_VENC_DYN_VBV | QUARN_VENC_DYN_PEAK | QUARN_VENC_DYN_BITRATE);
    // Step 7: a new frame rate restarts the timing of the stream at a key frame.
    if ((mask & QUARN_VENC_DYN_FRAME_RATE) != 0) {
        // The IDR is requested only if this flag bit is set, and directly in the request bytes, so
        // the mask tests of step 8 do not see it.
        if ((p->vuiFlags & 4u) != 0) {
            me->requests[kIdrRequest] = 1;
        }
        if (rc != nullptr) {
            QuarnRCSetFrameRate(run->runFrameRateQ16, &rc->pending);
        }
        mask &= ~QUARN_VENC_DYN_FRAME_RATE;
    }
    // Step 8.
    KeyFrameRequests(p, me, run);
    const uint32_t keyBits = QUARN_VENC_DYN_IDR | QUARN_VENC_DYN_SYNC_FRAME;
    // Rate control learns of a new period only if no key-frame bit is left. An IDR bit is still
    // set here and blocks it; a sync-frame bit without hold was already cleared in step 3 and does
    // not.
    if ((mask & QUARN_VENC_DYN_PERIOD) != 0 && (mask & keyBits) == 0 && rc != nullptr) {
        QuarnRCSetIntraPeriod(run->runPeriodP, run->runPeriodB, &rc->pending);
    }
    mask &= ~(QUARN_VENC_DYN_PERIOD | QUARN_VENC_DYN_IDR);
    // Steps 9 and 10.
    if ((mask & QUARN_VENC_DYN_SEQ_HEADER) != 0) {
        // QuarnVencWorkerEncodeFrame turns this byte into repeatHeaders right after this function
        // returns, so the setting counts from the same frame on.
        w->decision.paramCopyByte = static_cast<uint8_t>(run->runSyncSeqHeader);
        mask &= ~QUARN_VENC_DYN_SEQ_HEADER;
    }
    mask &= ~QUARN_VENC_DYN_ME_WORD; // the copy holds the word
    // Step 11.
    if ((mask & QUARN_VENC_DYN_FLIP) != 0) {
        Flip(s, *run);
        mask &= ~QUARN_VENC_DYN_FLIP;
    }
    // Step 12.
    if ((mask & QUARN_VENC_DYN_DUAL_CORE) != 0) {
        // SetEosAndPair forces the pair flag to 0 while this is 0; a nonzero value pairs frames
        // only if enable_pair_process is set too.
        p->pairProcessActive = static_cast<uint8_t>(run->runDualCore);
        mask &= ~QUARN_VENC_DYN_DUAL_CORE;
    }
    // Step 13.
    if ((mask & QUARN_VENC_DYN_BLUR) != 0) {
        if (p->tuning != nullptr && p->tuning->dynDownscaleEnable != 0) {
            const uint32_t factor = QuarnVencDynamicDownscaleFactor(run->runBlurWidth, run->runBlurHeight,
                                                                    p->outputWidth, p->outputHeight);
            // Going back to the full size yields factor 0, which also differs from the one in use
            // and so requests an IDR as well. Sessions whose input and output sizes differ keep
            // their factor.
            if (factor != p->dynDownscaleFactor && p->inputWidth == p->outputWidth &&
                p->inputHeight == p->outputHeight) {
                p->dynDownscaleFactor = factor;
                me->requests[kIdrRequest] = 1;
            }
        }
        mask &= ~QUARN_VENC_DYN_BLUR;
    }
}
