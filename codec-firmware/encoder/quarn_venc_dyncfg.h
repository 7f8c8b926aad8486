// Dynamic configuration: run-time changes the host makes while a session encodes (bit rate, frame rate,
// periods, sync frames, LTR requests, hier-P layers, frame QP, core usage, performance preset, blur size,
// flip). Set property posts each change into the session's pending record, stamped with the frame number
// from which it holds; the Worker pulls the due changes into its own applied copy at a frame boundary.
#pragma once

#include <cstdint>

#include "quarn_mutex.h"
#include "quarn_venc_fw_utils.h"
#include "quarn_venc_param.h"

// Change-mask bits.
inline constexpr uint32_t QUARN_VENC_DYN_FRAME_RATE = 1u << 0;
inline constexpr uint32_t QUARN_VENC_DYN_PERIOD = 1u << 1;
inline constexpr uint32_t QUARN_VENC_DYN_IDR = 1u << 2;
inline constexpr uint32_t QUARN_VENC_DYN_BITRATE = 1u << 3;
inline constexpr uint32_t QUARN_VENC_DYN_SYNC_FRAME = 1u << 4;
inline constexpr uint32_t QUARN_VENC_DYN_SEQ_HEADER = 1u << 5;
inline constexpr uint32_t QUARN_VENC_DYN_MARK_LTR = 1u << 6;
inline constexpr uint32_t QUARN_VENC_DYN_USE_LTR = 1u << 7;
inline constexpr uint32_t QUARN_VENC_DYN_HIER_P = 1u << 8;
inline constexpr uint32_t QUARN_VENC_DYN_ME_WORD = 1u << 9;
inline constexpr uint32_t QUARN_VENC_DYN_PEAK = 1u << 10;
inline constexpr uint32_t QUARN_VENC_DYN_VBV = 1u << 11;
inline constexpr uint32_t QUARN_VENC_DYN_FRAME_QP = 1u << 12;
inline constexpr uint32_t QUARN_VENC_DYN_BASE_PRIORITY = 1u << 13;
inline constexpr uint32_t QUARN_VENC_DYN_DUAL_CORE = 1u << 14;
inline constexpr uint32_t QUARN_VENC_DYN_PERF_MODE = 1u << 15;
inline constexpr uint32_t QUARN_VENC_DYN_BLUR = 1u << 16;
inline constexpr uint32_t QUARN_VENC_DYN_FLIP = 1u << 17;

// Pending mask of a new session and after a flush (VP8 without the IDR period).
inline constexpr uint32_t QUARN_VENC_DYN_INITIAL = 0x3F;
inline constexpr uint32_t QUARN_VENC_DYN_INITIAL_VP8 = 0x3B;

inline constexpr uint32_t QUARN_VENC_DYN_QUEUE_ENTRIES = 8;
inline constexpr uint32_t QUARN_VENC_LAYERS = 6;

// The run-time configuration record: the session's pending instance and the Worker's applied copy.
struct VencRunConfig {
    uint32_t runChangeMask; // pending instance: the session's nDynCfgPending
    uint32_t runLayerBitrate[QUARN_VENC_LAYERS];
    uint32_t runPeakBitrate;
    uint32_t runVbvSize;
    uint32_t runFrameRateQ16;
    uint32_t runPeriodP;
    uint32_t runPeriodB;
    uint32_t runIdrPeriod;
    uint32_t runSyncSeqHeader;
    uint32_t dueFrameRate;
    uint32_t duePeriod;
    uint32_t dueIdr;
    uint32_t dueBitrate;
    uint32_t duePeak;
    uint32_t dueVbv;
    uint32_t dueSeqHeader;
    uint32_t dueMeWord;
    uint32_t runMarkLtrIndex;
    uint32_t runUseLtrRef;
    uint32_t runUseLtrConstraint;
    uint32_t runUseLtrFrames;
    uint32_t runSyncHold;
    uint8_t runHierPLayers;
    uint32_t runMeWord;
    uint32_t runBasePriority;
    uint32_t runFrameQp;
    uint32_t runDualCore;
    uint32_t runPerfMode;
    uint32_t runBlurWidth;
    uint32_t runBlurHeight;
    uint32_t runFlipCode;
};

struct VencDynConfig {
    QuarnMutex hDynCfgMutex;
    VencRunConfig pending;
    QuarnVencRing hierPLayerQueue;
    QuarnVencRing syncFrameQueue;
    QuarnVencRing basePriorityQueue;
    QuarnVencRing flipQueue;
};

struct VencInputBookkeeping;

// Creates the mutex and the four queues (8 entries, no mutex or signal of their own); fatal on failure.
void QuarnVencDynCfgCreate(VencDynConfig* config);
// Destroys the mutex and the four queues.
void QuarnVencDynCfgDestroy(VencDynConfig* config);

// Queues a change for frameNumber, collapsing it into a newest entry of the same frame; when the queue is
// full the oldest entry is dropped. Called with the mutex held. The entry written, or null.
VencDynCfgEntry* QuarnVenc_Queue_DynCfg(QuarnVencRing* queue, uint32_t value, uint32_t frameNumber);

// Posting (set property and configuration load, with the mutex held): the change's values are written
// into the pending record, then its bit is set. A stamped kind also gets its due frame, the number that
// the next queued input frame will get (frameIndex); other kinds ignore it.
void QuarnVencDynStamp(VencRunConfig* pending, uint32_t bit, uint32_t frameIndex);

// Worker side: moves the due changes into the applied copy.
void QuarnVencApplyDynamicConfig(VencDynConfig* config, VencRunConfig* applied, VencSharedParam* param,
                                 VencInputBookkeeping* input, uint32_t applyNow);
