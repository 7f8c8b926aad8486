// Rate control of an encode session: the context (RCCtrl) with its per-layer block, created with the Worker
// and initialised at every Worker restart from the parameter block and the Worker's run-time configuration.
// Every frame start gives the frame its bit target, QP, macroblock-level block and hardware QP table; every
// frame's feedback updates the window, the buffer model and the complexity and coefficient models.
//
// Units: frame rates travel as quarter frames per second (fpsQ2), ratios in 1/65536 (Q16), QPs in 1..51
// for H.264 and HEVC (1..63 for 10-bit HEVC) and quantiser indices in 0..127 for VP8. Window lengths are in
// 1/64 second and frame counts in the window are frames x 64.
#pragma once

#include <cstdint>

#include "quarn_venc_components.h"
#include "quarn_venc_dyncfg.h"
#include "quarn_venc_param.h"
#include "quarn_venc_records.h"

struct QuarnVencSession;
struct VencMeContext;

inline constexpr const char* QUARN_VENC_RC_SOURCE = "quarn_venc_rate_control";

inline constexpr uint32_t QUARN_RC_LAYERS = 6;
inline constexpr uint32_t QUARN_RC_RING_ENTRIES = 10;
inline constexpr uint32_t QUARN_RC_TABLE_QPS = 128;
inline constexpr uint32_t QUARN_RC_ROW_SUMS = 256;
inline constexpr uint32_t QUARN_RC_VP8_ROWS = 6;
inline constexpr uint32_t QUARN_RC_HEVC_TABLE_WORDS = 128;
inline constexpr uint32_t QUARN_RC_VP8_TABLE_WORDS = 320;
// One hardware QP table per frame that can be queued: every frame's command lists point at their own
// table, so a frame start never rewrites the table of a frame still waiting for the hardware. A session
// holds at most this many frame lists.
inline constexpr uint32_t QUARN_RC_HW_TABLE_SLOTS = QUARN_VENC_FRAME_LIST_BUFFERS;

inline constexpr uint8_t QUARN_RC_I = 0;
inline constexpr uint8_t QUARN_RC_P = 1;
inline constexpr uint8_t QUARN_RC_B = 2;

inline constexpr uint32_t QUARN_RC_ONE_Q16 = 65536;

// Bits of RCPendingChange::flags.
inline constexpr uint32_t QUARN_RC_CHANGE_RATE = 1u << 0;
inline constexpr uint32_t QUARN_RC_CHANGE_FPS = 1u << 1;
inline constexpr uint32_t QUARN_RC_CHANGE_PERIOD = 1u << 2;
inline constexpr uint32_t QUARN_RC_CHANGE_PEAK = 1u << 3;
inline constexpr uint32_t QUARN_RC_CHANGE_BUFFER = 1u << 4;
inline constexpr uint32_t QUARN_RC_CHANGE_LAYERS = 1u << 5;

// Bit statistics of the last frame of one type (per layer in the layer block).
struct RCFrameBits {
    uint32_t textureBits;
    uint32_t headerBits;
    uint32_t totalBits;
    uint32_t scaledTextureBits;
    uint32_t scaledHeaderBits;
    uint32_t scaledTotalBits;
    uint32_t modelTexture;     // texture bits of the newest frame as the coefficient model uses them
    uint32_t modelTexturePrev; // and of the one before
    uint32_t ratioQ16;         // estimated-to-actual texture ratio
    uint32_t targetAtCoding;
    uint16_t frameNo;
    int16_t bitErrorPct; // (target - actual) in per cent of the target
    int16_t bitErrorPrev1;
    int16_t bitErrorPrev2;
    uint16_t holdCount; // the QP stability rule's counter
    uint32_t segmentTotals[2];
    uint32_t segmentBits[4];
    uint32_t segmentStats[4];
    float avgQp;
    uint8_t segmentQp[4];
    uint8_t selector;
    uint32_t mbTypeStats[13];
    // The motion statistics of the feedback: horizontal sum, three words after it, vertical sum, inter
    // count, skip count and the word after it.
    uint32_t stats[8];
    uint32_t sgFrame; // frame of the last pre-processing report
    uint32_t apFrame; // frame of the last stream report
    uint32_t estTexture;
    uint32_t lastTexture;
    uint32_t prevTexture;
};

inline constexpr uint32_t QUARN_RC_STAT_HOR = 0;
inline constexpr uint32_t QUARN_RC_STAT_VER = 4;
inline constexpr uint32_t QUARN_RC_STAT_INTER = 5;
inline constexpr uint32_t QUARN_RC_STAT_SKIP = 6;

// Distortion points: current and previous of each type.
inline constexpr uint32_t QUARN_RC_POINT_I = 0;
inline constexpr uint32_t QUARN_RC_POINT_I_PREV = 1;
inline constexpr uint32_t QUARN_RC_POINT_P = 2;
inline constexpr uint32_t QUARN_RC_POINT_P_PREV = 3;
inline constexpr uint32_t QUARN_RC_POINT_B = 4;
inline constexpr uint32_t QUARN_RC_POINT_B_PREV = 5;

// The motion statistics of one inter type: current and previous frame.
struct RCMotionPoint {
    uint16_t horCur;
    uint16_t verCur;
    uint16_t horPrev;
    uint16_t verPrev;
    uint32_t skipCur;
    uint32_t skipPrev;
    uint32_t interCur;
    uint32_t interPrev;
};

// Complexity (bits x QP) per type, the distortion points and the motion statistics.
struct RCComplexity {
    uint64_t xI;
    uint64_t xIAvg;
    uint64_t xP;
    uint64_t xPAvg;
    uint64_t xB;
    uint64_t xBAvg;
    uint64_t xCur;
    uint64_t sse[6];
    uint32_t totalBits[6];
    float psnr[6];
    uint8_t qp[6];
    RCMotionPoint motionP;
    RCMotionPoint motionB;
    uint8_t firstSeen; // bit t set: no frame of type t yet
};

// The QP model record of one frame type.
struct RhoQPData {
    uint8_t vp8TableSel;
    uint8_t initialised;
    uint8_t lastQP;
    uint8_t prevAvgQP;
    uint8_t qpLowCopy; // the window set at initialisation
    uint8_t qpHighCopy;
    uint8_t qpLow; // the window of the next frame of the type
    uint8_t qpLowCopy2;
    uint8_t qpHigh;
    uint8_t qpHighCopy2;
    uint8_t minQP;
    uint8_t maxQP;
    uint8_t minQPCopy;
    uint16_t thrLow[QUARN_RC_VP8_ROWS];  // VP8: the threshold rows at qpLow
    uint16_t thrHigh[QUARN_RC_VP8_ROWS]; // and at qpHigh
    uint32_t nnzHistory[4];              // non-zero coefficients of the last four frames, newest first
    uint32_t targetNNZ;
    uint32_t bitsPerNNZ;                // texture bits per coefficient in 1/256
    uint32_t table[QUARN_RC_TABLE_QPS]; // coefficients the last frame would have kept at each QP
    uint8_t avgQpNNZ;
};

struct RCTransition {
    uint32_t active;
    uint32_t framesLeft;
    int32_t step;
};

// Run-time changes waiting for the next frame start; the value fields hold the last requested values.
struct RCPendingChange {
    uint32_t flags;
    uint32_t newLayers;
    uint32_t layerBitrate[QUARN_RC_LAYERS];
    uint32_t peakBitrate;
    uint32_t fpsQ2;
    uint32_t bufferSize;
    uint32_t numP;
    uint32_t numB;
    RCTransition windowTransition;
    RCTransition layerTransition[QUARN_RC_LAYERS];
    RCTransition peakTransition;
    RCTransition bufferTransition;
};

struct RCBufferModel {
    uint32_t bitrate;
    int64_t size;     // bits
    int64_t fullness; // bits available to the encoder
};

struct RCAdaptiveB {
    int64_t nMvRatioAccumulatorR;
    int64_t nMvRatioAccumulatorC;
    uint32_t nFramesSinceAnchor;
    uint32_t framesAtLastAnchor;
    uint8_t anchorIsI;
    uint8_t gopDetected;
    uint8_t bumpAnchor;
    int32_t lastBumpFrame;
    int64_t CurMVr; // motion ratios of the frame in 1/256 pixel
    int64_t CurMVc;
    int64_t lastAccumulatorR; // the accumulators before the current frame
    int64_t lastAccumulatorC;
    uint32_t bumpQp;
    int32_t bumpQpLast; // coefficient count of the bumped frame
    uint32_t minGapFrames;
    uint32_t MaxGOPSize;
    uint32_t bumpQpValid;
    uint8_t enable;
};

struct RCMacroblock {
    uint8_t mbRcRequested;
    uint8_t minMBQP;
    uint8_t maxMBQP;
    uint8_t stepUp;
    uint8_t stepDown;
    uint8_t mbRcPct;
    uint8_t regionType[9];
    uint8_t regionQp[9];
    uint16_t rowThreshold;
    uint32_t rowCount;
    int32_t rowLimit;
    uint32_t runLimit;
    uint16_t rowSums[QUARN_RC_ROW_SUMS];
};

struct RCFrameLevel {
    uint8_t frameQP;
    uint8_t prevFrameQP;
    uint8_t layerId;
    uint8_t nextLayerId;
    uint8_t feedbackSeen;
    uint8_t frameType;
    uint8_t prevFrameType;
    uint32_t lastTotalBits;
    uint32_t targetBits;
    uint32_t lastFrameNNZ;
    uint32_t lastTextureBits;
    uint32_t lastHeaderBits;
    uint32_t scaledHeaderBits;
    uint32_t scaledTextureBits;
    uint32_t oneFrameBits;
    uint32_t scaledTotalBits;
    uint32_t frameDurationUs;
    uint32_t frameDurationTs;
};

// What the pre-processing feedback leaves for the stream-side update.
struct RCResultEntry {
    uint32_t frameNumber;
    uint8_t qp;
    uint8_t layer;
    uint8_t frameType;
    uint8_t configByte;
    float avgQp;
    uint64_t sse;
    float psnr;
    uint32_t target;
    uint32_t tailWord;
    uint32_t headerBits; // the estimates when the stream stage runs apart
    uint32_t textureBits;
    uint32_t mbTypeStats[13];
    uint32_t stats[8];
    uint32_t segmentTotals[2];
    uint32_t segmentBits[4];
    uint32_t segmentStats[4];
    uint8_t segmentQp[4];
};

// What the stream-processing feedback reported.
struct RCBitsEntry {
    uint8_t frameType;
    uint8_t layer;
    uint8_t qp;
    uint32_t frameNumber;
    uint32_t headerBits;
    uint32_t textureBits;
};

// The three QP model records of one layer with the layer's current record.
struct RCLayerQpRecords {
    RhoQPData records[3];
    RhoQPData* current;
};

struct RCLayerBlock {
    // Initial QP bytes: byte l + 1 holds the last P QP of layer l (one more byte than layers, so that the
    // top layer has its byte too).
    uint8_t layerQp[QUARN_RC_LAYERS + 2];
    uint32_t layerBitrate[QUARN_RC_LAYERS];
    uint32_t framesPerGop[QUARN_RC_LAYERS];
    uint32_t layerBitsPerFrame[QUARN_RC_LAYERS];
    uint32_t iPerWindow[QUARN_RC_LAYERS];
    uint32_t pPerWindow[QUARN_RC_LAYERS];
    uint32_t bPerWindow[QUARN_RC_LAYERS];
    int64_t layerWindowBits[QUARN_RC_LAYERS];
    int64_t layerWindowBitsInit[QUARN_RC_LAYERS];
    RCComplexity complexity[QUARN_RC_LAYERS];
    RCLayerQpRecords qp[QUARN_RC_LAYERS];
    RCFrameBits frameBits[QUARN_RC_LAYERS][3];
};

// State of one session that outlives a Worker restart: the long-term rate mode's accumulator, the sizing
// of the VP8 sweeping region and the per-frame hardware QP tables.
struct RCSessionBlock {
    float longTermPsnrSum;
    uint8_t longTermStep;
    uint64_t longTermRate;
    uint8_t regionNeedsSizing;
    uint8_t regionColStep;
    uint8_t regionRowStep;
    uint32_t nextTableSlot;
    uint32_t tables[QUARN_RC_HW_TABLE_SLOTS][QUARN_RC_VP8_TABLE_WORDS];
};

struct RCCtrl {
    uint32_t codec;
    uint32_t level;
    uint8_t layerMode; // 0 single layer, 1 hierarchical P, 2 B layers (HEVC)
    uint8_t rcMode;    // 1 constant, 2 variable frame rate
    uint8_t mbrcStartMode;
    uint8_t splitStage;
    uint8_t pipeDepthA;
    uint8_t pipeDepthB;
    uint8_t segmentQpEnable;
    uint8_t mbControlOn;
    uint8_t qpAdjustA;
    uint8_t qpAdjustB;
    uint8_t vfr;
    uint8_t rcType;
    uint8_t qpValidMask;
    uint8_t initQpI;
    uint8_t initQpP;
    uint8_t initQpB;
    uint8_t minQP;
    uint8_t maxQP;
    uint8_t maxQpStepUp;
    uint8_t maxQpStepDown;
    uint8_t vp8SegmentQpStep;
    uint8_t constantQp;
    uint8_t constantQpValue;
    uint8_t hostInitQpI;
    uint32_t nLayers;
    uint32_t widthMbs;
    uint32_t heightMbs;
    uint32_t bitrate;
    uint32_t bpfQuarter;
    uint32_t width;
    uint32_t height;
    uint32_t fpsQ2;
    uint32_t bitsPerFrame;
    uint32_t numP;
    uint32_t numB;
    uint32_t gopLength;
    uint32_t bufferSizeCfg;
    uint32_t peakBitrate;
    uint32_t frameNumber;
    uint32_t bFramesCfg;
    uint8_t vp8RegionEnable;
    uint8_t layerRateVariant;
    uint8_t bitDepth10;
    uint32_t tileColumns;
    uint32_t iFrameScale;
    uint8_t longTermMode;
    uint8_t segmentMode;
    uint8_t segmentComplexity;
    uint8_t mbQpMode;
    uint8_t dualCore;
    uint8_t rawConfigCopy;
    uint8_t qpDropFlag;
    uint32_t histBufLen;
    uint32_t subGopHalf;
    uint32_t subGopSwitched;
    uint32_t windowLength;
    uint8_t skipFramesCbr;
    uint8_t skipMarginFrames;
    uint8_t stepUpT;
    uint8_t stepDownT;
    uint8_t mbRcPct;
    uint32_t framesInWindow;
    uint32_t iInWindow;
    uint32_t pInWindow;
    uint32_t bInWindow;
    int64_t windowBits;
    int64_t windowBitsInit;
    RCFrameLevel rcFrameLevel;
    RCFrameBits frameBits[3];
    uint32_t anchorTargetBits;
    RCAdaptiveB adapB;
    RCComplexity complexity;
    RCBufferModel buffer;
    uint8_t skipFlag;
    uint32_t skipCount;
    RCMacroblock mbrc;
    uint32_t lastFrameX;
    uint8_t vp8Region[4]; // first column, end column, first row, end row
    RhoQPData* curQpRecord;
    RhoQPData qpRecord[3];
    RCPendingChange pending;
    uint32_t resultWrite;
    uint32_t resultRead;
    uint32_t bitsRingWrite;
    RCResultEntry resultRing[QUARN_RC_RING_ENTRIES];
    RCBitsEntry bitsRing[QUARN_RC_RING_ENTRIES];
    RCLayerBlock* layerBlock;
    // Beyond the records above: the two totals of the last statistics buffer, the frame's per-frame offset
    // byte, the scratch records a bumped anchor's feedback updates, and the session's lasting state.
    uint32_t hwTotals[2];
    uint8_t frameOffset;
    RhoQPData scratchRecord;
    RCFrameBits scratchBits;
    RCSessionBlock* sessionBlock;
};

// The rate-control block of the Worker's frame decision: what the frame start reads of the frame and what
// it decides for it.
struct VencRcDecision {
    // Read.
    uint32_t frameCounter;
    uint32_t frameWord;       // kept for the macroblock control
    uint32_t frameDurationUs; // from the time stamps
    uint8_t frameType;
    uint8_t layerId;
    uint8_t nextLayerId;
    // Written.
    uint8_t frameQp;
    uint8_t forcedQp;
    uint8_t skip;
    uint8_t offset;
    uint8_t offsetSign; // 1 even, 255 odd frame counters
    uint8_t segQp[8];
    uint32_t targetBits;
    uint32_t mbTargetBits;
    uint32_t mbBitShare;
    uint32_t headerEstimate;
    uint32_t rowCount;
    uint32_t gainQ16;
    uint16_t mbHeaderBits;
    uint8_t recordSelector;
    uint8_t qpLow;
    uint8_t qpHigh;
    uint8_t minMbQp;
    uint8_t maxMbQp;
    uint32_t hwTotals[2];
    uint8_t thresholdsA[4];
    uint8_t thresholdsB[4];
    uint32_t vp8Thresholds[2 * QUARN_RC_VP8_ROWS];
    uint8_t regionType[9];
    uint8_t regionQp[9];
    uint8_t vp8Region[4];
    uint32_t qpTableAddr; // this frame's hardware QP table (0 for H.264: the static table is the session's)
};

// Creation, initialisation, destruction.
RCCtrl* QuarnRCCreate();
void QuarnRCInit(VencSharedParam* param, const VencRunConfig* rate, RCCtrl* rc);
void QuarnRCDestroy(RCCtrl* rc);

// Frame start (before the frame is programmed) and the two feedback paths.
void QuarnRCFrameStart(RCCtrl* rc, VencRcDecision* decision, uint32_t unused, uint32_t nominalDuration,
                       QuarnVencSession* session);
void QuarnRCFrameDone(RCCtrl* rc, const VencVppFeedback* feedback);
void QuarnRCFrameDoneSplit(RCCtrl* rc, const VencVspFeedback* feedback);

// The run-time configuration's entry points: each records a changed value and raises its change bit.
void QuarnRCSetLayerBitrates(const uint32_t rates[QUARN_RC_LAYERS], RCPendingChange* change);
void QuarnRCSetFrameRate(uint32_t frameRateQ16, RCPendingChange* change);
void QuarnRCSetIntraPeriod(uint32_t pFrames, uint32_t bFrames, RCPendingChange* change);

// What the initialisation derives from the configuration: the layer mode and count, and the GOP length
// (0 for a period that wraps; the initialisation stops on it).
struct RCLayering {
    uint8_t layerMode;
    uint32_t nLayers;
};
[[nodiscard]] RCLayering QuarnRCLayering(const VencSharedParam* param, const VencRunConfig* rate);
[[nodiscard]] uint32_t QuarnRCGopLength(const VencSharedParam* param, const VencRunConfig* rate);

// Quantiser steps.
[[nodiscard]] uint64_t QuarnRCQpToQstep(uint32_t qp);
[[nodiscard]] uint32_t QuarnRCQstepToQp(uint64_t step, uint32_t qpOffset);
[[nodiscard]] int32_t QuarnRCLog10Floor(uint64_t value);
