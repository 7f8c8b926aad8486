// The steps of rate control that its files share: the named steps of the frame start, the QP decision and
// the feedback, and the small accessors that pick the records of the current frame type and layer.
#pragma once

#include <cstdint>

#include "quarn_fatal.h"
#include "quarn_venc_motion_estimate.h"
#include "quarn_venc_rate_control.h"

// Codec and mode questions.
[[nodiscard]] inline bool QuarnRCIsH264(const RCCtrl* rc) {
    return rc->codec == QUARN_VENC_CODEC_H264;
}
[[nodiscard]] inline bool QuarnRCIsHevc(const RCCtrl* rc) {
    return rc->codec == QUARN_VENC_CODEC_HEVC;
}
[[nodiscard]] inline bool QuarnRCIsVp8(const RCCtrl* rc) {
    return rc->codec == QUARN_VENC_CODEC_VP8;
}
[[nodiscard]] inline bool QuarnRCLayered(const RCCtrl* rc) {
    return rc->layerMode != 0;
}
[[nodiscard]] inline bool QuarnRCIsCbr(const RCCtrl* rc) {
    return rc->rcType <= 1;
}
[[nodiscard]] inline uint32_t QuarnRCPixels(const RCCtrl* rc) {
    return rc->width * rc->height;
}
// Bits per 100 pixels of a frame budget, rounded.
[[nodiscard]] uint32_t QuarnRCBpp100(uint32_t bitsPerFrame, uint32_t pixels);
// The codec's largest QP: 51 (63 for 10-bit HEVC), 127 for VP8.
[[nodiscard]] uint32_t QuarnRCCodecMaxQp(const RCCtrl* rc);
// A transition's frame count: a share of a second's frames, never below one frame.
[[nodiscard]] uint32_t QuarnRCTransitionFrames(uint32_t fpsQ2, uint32_t divisor);

// The records of the current layer (the context's own in single-layer coding).
[[nodiscard]] RhoQPData* QuarnRCRecords(RCCtrl* rc, uint32_t layer);
[[nodiscard]] RCFrameBits* QuarnRCFrameBitsOf(RCCtrl* rc, uint32_t layer);
[[nodiscard]] RCComplexity* QuarnRCComplexityOf(RCCtrl* rc, uint32_t layer);
[[nodiscard]] uint32_t QuarnRCFrameType(uint8_t type); // fatal for a type other than I, P, B
// The current and the average complexity of a frame type (fatal for an unknown type).
struct RCTypeComplexity {
    uint64_t* current;
    uint64_t* average;
};
[[nodiscard]] RCTypeComplexity QuarnRCTypeComplexity(RCComplexity* complexity, uint32_t frameType);

// Initialisation pieces used again by the run-time changes.
void QuarnRCSetQpRange(RCCtrl* rc, VencSharedParam* param, bool afterChange);
void QuarnRCBuildFrameCounts(RCCtrl* rc);
void QuarnRCBuildLayerFrames(RCCtrl* rc);
void QuarnRCBuildLayerBitsPerFrame(RCCtrl* rc, bool ratesRebuilt);
[[nodiscard]] int64_t QuarnRCLayerBudget(const RCCtrl* rc, uint32_t layer);
void QuarnRCThresholdRows(RhoQPData* record, uint32_t lowQp, uint32_t highQp);
void QuarnRCIntraBiasChoice(RCCtrl* rc, VencSharedParam* param, bool firstFrame);

// Frame start steps.
void QuarnRCApplyPendingChanges(RCCtrl* rc, VencSharedParam* param);
void QuarnRCSubGopSwitch(RCCtrl* rc, uint32_t intraPeriod, uint32_t subGop, uint32_t previousSubGop);
void QuarnRCWindowRefill(RCCtrl* rc, uint32_t layer);
void QuarnRCBufferRefill(RCCtrl* rc);
void QuarnRCUpdateTextureEstimate(RCCtrl* rc);
void QuarnRCAverageComplexity(RCCtrl* rc);
void QuarnRCFrameTargetBits(RCCtrl* rc);
void QuarnRCAdjustTargetByModel(RCCtrl* rc, uint32_t* target);
void QuarnRCLongTermRate(RCCtrl* rc, uint32_t frameType, uint32_t bitsPerFrame, uint32_t counter);

// QP decision.
[[nodiscard]] uint32_t QuarnRCSelectQpRecord(RCCtrl* rc);
void QuarnRCFrameQP(RCCtrl* rc, uint32_t firstOfType);
[[nodiscard]] uint32_t QuarnRCModelQp(RCCtrl* rc, RhoQPData* record, RCFrameBits* bits);
[[nodiscard]] int32_t QuarnRCLookupQpForBits(RCCtrl* rc, const RhoQPData* record, const RCFrameBits* bits,
                                             uint32_t target, uint32_t lowQp, uint32_t highQp);
[[nodiscard]] uint32_t QuarnRCComplexityQp(RCCtrl* rc, const RCFrameBits* bits, uint32_t lastQp);
void QuarnRCSaveModelPoint(RCCtrl* rc, uint32_t frameType, uint32_t layer);
void QuarnRCPQpBounds(RCCtrl* rc);
void QuarnRCBQpBounds(RCCtrl* rc);
void QuarnRCConstantQpFrame(RCCtrl* rc, VencRcDecision* decision, uint32_t firstFrame);
void QuarnRCSegmentQps(RCCtrl* rc, VencRcDecision* decision, const VencSharedParam* param);
void QuarnRCHevcPackQpTable(RCCtrl* rc, uint32_t* table);
void QuarnRCVp8PackQuantTable(RCCtrl* rc, uint32_t* table);

// Feedback pieces.
void QuarnRCFrameDistortionUpdate(RCCtrl* rc, uint32_t frameType, uint32_t sseHi, uint32_t sseLo, float psnr,
                                  uint32_t qp, uint32_t layer, uint32_t frameNumber, const RCFrameBits* bits);
void QuarnRCUpdateComplexity(RCCtrl* rc, uint32_t bits, uint32_t frameType, uint32_t qp, uint32_t layer,
                             const RCFrameBits* frameBits);
void QuarnRCConsumeWindowBits(RCCtrl* rc, uint32_t bits, uint32_t layer);
void QuarnRCDrainBuffer(RCCtrl* rc, uint32_t bits);

// Macroblock-level control.
void QuarnRCSetupMbControl(RCCtrl* rc, VencRcDecision* decision, const VencSharedParam* param);
void QuarnRCSelectMbRows(RCCtrl* rc, uint32_t firstFrame);
void QuarnRCVp8RegionMap(RCCtrl* rc);

// Adaptive sub-GOP end detection.
void QuarnRCAdapRestart(RCCtrl* rc);
void QuarnRCAdapResetAccumulators(RCAdaptiveB* adap);
void QuarnRCAdapFirstFrame(RCAdaptiveB* adap);
void QuarnRCAdapBookkeeping(RCCtrl* rc, const VencRcDecision* decision, const VencSharedParam* param,
                            const VencMeContext* me);
void QuarnRCAdapEndOfFrame(RCCtrl* rc, const VencRcDecision* decision);
[[nodiscard]] uint32_t QuarnRCAdapDetectGopEnd(uint32_t width, uint32_t height,
                                               const VencRcDecision* decision, const VencMeContext* me,
                                               RCCtrl* rc);
[[nodiscard]] uint32_t QuarnRCAdapCheckBump(const VencRcDecision* decision, RCCtrl* rc,
                                            const VencSharedParam* param, const VencMeContext* me);
[[nodiscard]] uint32_t QuarnRCAdapBumpTargetBits(RCCtrl* rc);
void QuarnRCAdapNarrowWindow(RCCtrl* rc, int32_t* lowQp, int32_t* highQp);
