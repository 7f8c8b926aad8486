// The motion-estimation context of an encode session: the decoded-picture buffer of reconstructed
// pictures with their buffers, the GOP description, the long-term-reference state and the motion
// statistics. Created with the Worker and owned by it. This file holds the context, its creation and
// destruction, and the sizing and carving of the reference buffers from the session's scratch.
#pragma once

#include <cstdint>

#include "quarn_venc_fw_utils.h"
#include "quarn_venc_param.h"

inline constexpr const char* QUARN_VENC_ME_SOURCE = "quarn_venc_motion_estimate";

// The reference context's capacity: a configuration needing more reconstructed pictures is refused when
// the session loads its resources.
inline constexpr uint32_t QUARN_VENC_DPB_ENTRIES = 9;
inline constexpr uint32_t QUARN_VENC_AUX_BUFFERS = 3;
inline constexpr int32_t QUARN_VENC_POC_FREE = 0x7FFFFFFF;
inline constexpr uint32_t QUARN_VENC_LTR_SLOTS = 4;
inline constexpr uint32_t QUARN_VENC_GOP_POSITIONS = 32;

struct VencDpbEntry {
    uint32_t timestamp[2];
    int32_t poc;     // QUARN_VENC_POC_FREE: free
    uint8_t marking; // 0 unused, 1 short-term, 3 long-term reference
    uint32_t temporalId;
    uint32_t frameNumber;
    uint32_t wrappedFrameNumber;
    int32_t longTermIndex; // -1 none
    uint32_t reconAddr;
    uint32_t auxAddr[QUARN_VENC_AUX_BUFFERS]; // image mode 2 or more
    uint32_t colocatedAddr;
    uint8_t frameType;
    uint8_t rpsIndex;
    int8_t l0Index[2];
    int8_t l1Index[2];
    int32_t l0Poc[2];
    int32_t l1Poc[2];
    uint8_t eligible;
};

// One companion record per reconstruction entry.
struct VencMeCompanion {
    uint32_t key;
    uint32_t words[2];
    uint32_t colocatedAddr; // written by the Worker's scratch carve
};

struct VencMeContext {
    // GOP description (set at every restart).
    uint8_t pipelineExtraCopy;
    uint8_t paramByte;
    uint8_t requests[4]; // [1] IDR request, [2] I-frame request
    uint8_t gopVariant;
    uint8_t shortGopActive;
    uint8_t shortGopLength;
    uint8_t shortGopRemaining;
    uint8_t layers;
    uint8_t idrPending;
    uint8_t inputIndex[QUARN_VENC_GOP_POSITIONS];
    uint8_t pocOffset[QUARN_VENC_GOP_POSITIONS];
    uint32_t codec;
    uint8_t layering;
    uint8_t gopType;
    uint32_t maxFrameNumber;
    uint32_t gopLength;
    // Counters of the frame-type decision.
    uint32_t idrPeriod;
    uint32_t frameCounter;
    uint32_t iFrameCount;
    uint32_t gopPosition;
    int32_t qpI;
    int32_t qpP;
    int32_t qpB;
    int32_t vp8RefPoc[2];
    int32_t gopPocBase;
    int32_t nextPoc;
    int32_t lastIPoc;
    uint64_t frameClock; // the timestamp-driven frame clock of the input bookkeeping
    void* frameDecision; // the Worker's VencFrameDecision
    // Search centre.
    uint32_t pWindow;
    uint32_t bWindow;
    uint32_t bSearchRangeX;
    uint32_t pRangeWord;
    uint32_t bRangeWord;
    uint32_t bSearchRangeY;
    uint32_t pRangeLimit;
    uint32_t bRangeLimit;
    int32_t defaultCentre[2];
    int32_t currentCentre[2];
    int32_t previousCentre[2];
    // Statistics of the last feedback.
    uint8_t adaptiveByte;
    uint8_t adaptiveB;
    int32_t mvHorSum;
    int32_t mvVerSum;
    uint64_t mvAbsSum;
    uint32_t interBlocks;
    uint32_t histogram[26 + 8];
    uint32_t skipCount;
    uint32_t consecutiveB;
    // The DPB list.
    uint32_t currentEntry;
    uint32_t entryCount; // reconCount
    uint32_t statsCursor;
    uint8_t vp8SlotEntries[8];
    int32_t ltrPoc[QUARN_VENC_LTR_SLOTS]; // -1 empty
    VencDpbEntry dpb[QUARN_VENC_DPB_ENTRIES];
    // Companion area: every DPB entry has its companion record.
    uint32_t companionWords[2];
    uint8_t patternCounts[2];
    uint8_t patternLists[2][QUARN_VENC_DPB_ENTRIES];
    VencMeCompanion companions[QUARN_VENC_DPB_ENTRIES];
    uint32_t layerChangePending;
    uint32_t restartWords[9];
    // LTR control.
    int32_t maxRefPoc;
    uint32_t ltrWord;
    uint32_t colocatedCursor;
    uint32_t colocatedCursorPrevious;
    uint32_t markCurrent;
    uint32_t autoMarkState;
    uint32_t ltrUseActive;
    uint32_t ltrUseChosen;
    uint32_t ltrSlotCount;
    uint32_t ltrMode;
    uint32_t markSlot;
    uint32_t useMask;
    uint32_t useSlot;
    uint32_t useConstraint;
    uint32_t useFrameCount;
    uint32_t ltrAux;
    uint32_t autoMarkArmed;
    // VP8 frame record, adaptive B frames, adaptive sub-GOP.
    uint32_t vp8FrameRecord;
    uint32_t numB;
    const void* subGopTables[2];
    uint32_t rpsIndex;
    uint32_t previousGopLength;
};

// Allocates and zeroes the context and sets its creation values. The frame decision is the Worker's.
VencMeContext* QuarnVencMECreate(const VencSharedParam* param, void* frameDecision);
void QuarnVencMEDestroy(VencMeContext* me);
// The reference pieces of the sizing pass.
void QuarnVencMEBufferSize(VencSharedParam* param, QuarnVencBumpArena* arena);
// Carves the same pieces into the entries (and dsBase); false when one does not fit.
bool QuarnVencMeCarveBuffers(VencSharedParam* param, VencMeContext* me, QuarnVencBumpArena* arena);
