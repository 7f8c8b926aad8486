// The four pipeline components of an encode session (Worker, VPPSG, VSPAP, Reorder): their contexts and
// queues, creation, start and destruction, the common step shape, and the acknowledgement protocol by
// which they carry out the session's stop, flush, suspend and abort. Each step runs on a round-robin task
// of the session's core and never waits for work: it returns and runs again when signalled.
#pragma once

#include <cstdint>

#include "quarn_rrtask.h"
#include "quarn_signal.h"
#include "quarn_venc_decision.h"
#include "quarn_venc_dyncfg.h"
#include "quarn_venc_fw_utils.h"
#include "quarn_venc_input.h"
#include "quarn_venc_motion_estimate.h"
#include "quarn_venc_param.h"
#include "quarn_venc_records.h"

struct QuarnVencSession;
struct RCCtrl;
struct RCQpStats;
struct QuarnVencHalCtx;
struct VencFrameTypeState;

inline constexpr const char* QUARN_VENC_WORKER_SOURCE = "quarn_venc_worker";
inline constexpr const char* QUARN_VENC_VPPSG_SOURCE = "quarn_venc_vppsg";
inline constexpr const char* QUARN_VENC_VSPAP_SOURCE = "quarn_venc_vspap";
inline constexpr const char* QUARN_VENC_REORDER_SOURCE = "quarn_venc_reorder";

// The pools of register command-list buffers in the Worker context (buffers carved from SCRATCH_1).
inline constexpr uint32_t QUARN_VENC_FRAME_LIST_BUFFERS = 12;
inline constexpr uint32_t QUARN_VENC_COST_TABLES = 11;
inline constexpr uint32_t QUARN_VENC_PP_LIST_BUFFERS = 7;
inline constexpr uint32_t QUARN_VENC_HEADER_BUFFERS = 6;
inline constexpr uint32_t QUARN_VENC_IR_MAPS = 4;
inline constexpr uint32_t QUARN_VENC_IR_UNIT_LISTS = 4;
inline constexpr uint32_t QUARN_VENC_EXTRA_POOL_BUFFERS = 16;

struct QuarnVencFrameListPool {
    uint32_t buffers[QUARN_VENC_FRAME_LIST_BUFFERS];
    uint32_t costTables[QUARN_VENC_COST_TABLES]; // the per-QP cost tables (listAuxBufCount buffers)
    uint32_t count;
    uint32_t reservedCount;
    uint8_t rotateIndex;
};

struct QuarnVencPpListPool {
    uint32_t buffers[QUARN_VENC_PP_LIST_BUFFERS];
    uint32_t headerBuffers[QUARN_VENC_HEADER_BUFFERS];
    uint32_t headerLengths[QUARN_VENC_HEADER_BUFFERS];
    uint32_t count;
    uint8_t rotateIndex;
};

// An intra-refresh map record: word 0 is its map buffer.
struct VencIrMapRecord {
    uint32_t words[7];
};

// Worker sub-states.
inline constexpr uint8_t QUARN_VENC_WORKER_VPP_FEEDBACK = 0;
inline constexpr uint8_t QUARN_VENC_WORKER_VSP_FEEDBACK = 1;
inline constexpr uint8_t QUARN_VENC_WORKER_ENCODE = 2;
inline constexpr uint8_t QUARN_VENC_WORKER_ACQUIRE = 3;
inline constexpr uint8_t QUARN_VENC_WORKER_DRAIN = 4;

struct VencWorkerContext {
    uint8_t subState;
    uint8_t eosVariant;
    uint8_t profileFlag;
    uint8_t dxFlags;
    uint8_t feedbackEnd;
    uint32_t words[3];
    SignalRef* ownSignal; // kind 1: bound by the WrkCr registration
    VencSharedParam* param;
    uint32_t word;
    RCCtrl* rc; // rate control (only when rcFrameMode is set)
    VencMeContext* me;
    QuarnVencHalCtx* hal; // the hardware-layer context
    QuarnVencFrameListPool frameListPool;
    QuarnVencPpListPool ppListPool;
    // Pointers the hardware-layer context takes when it is created: the intra-refresh unit lists.
    uint32_t irUnitLists[QUARN_VENC_IR_UNIT_LISTS];
    uint8_t restartBytes[2];
    VencIrMapRecord irMaps[QUARN_VENC_IR_MAPS];
    uint8_t irMapIndex;
    VencFrameDecision decision;
    VencFrameTypeState* frameType; // what the frame-type decision keeps between frames
    VencInputFrame* inputDesc;     // the current input descriptor (172-byte block)
    QuarnVencRing worker2Vpp;      // VencFrameTask, (P + 2) << D
    RCQpStats* stats;              // the QP statistics object
    uint32_t pingPong[2];
    uint32_t pingPongIndex;
    VencRunConfig runConfig; // the applied run-time configuration (the parameter copy)
    // Host-parsed sessions: a committed task whose notification the stream-processor queue refused.
    uint8_t dxNotifyPending;
};

// VPPSG and VSPAP sub-states.
inline constexpr uint8_t QUARN_VENC_STAGE_ACQUIRE = 0;
inline constexpr uint8_t QUARN_VENC_STAGE_PROCESS = 1;

struct VencVppsgContext {
    uint8_t subState;
    SignalRef* ownSignal;
    const SignalRef* feSignal; // front end (VPSS) done, bit 29
    const SignalRef* seSignal; // search engine (bit 28) or slice (bit 27) done
    VencSharedParam* param;
    uint32_t word;
    VencFrameTask* current;
    VencFrameTask* partner;
    QuarnVencRing vpp2Worker; // VencVppFeedback, (P + 1) << D
    QuarnVencRing vpp2Vsp;    // VencVspTask, (P + S + 1) << D; pipelineMode 1 only
    uint32_t sliceInfo;
    uint32_t* sliceAddrs; // sliceCount words with slice delivery
    uint32_t dropUntilI;
    uint32_t encoderIndex;
    // The held image input of a still-image session.
    uint32_t heldFilledLen;
    uint32_t heldOffset;
    uint32_t heldTag;
    uint32_t heldAddr;
    uint32_t heldWord;
    uint8_t heldEosKind;
};

struct VencVspapContext {
    uint8_t subState;
    SignalRef* ownSignal;
    const SignalRef* spSignal; // stream processor done, bit 27
    VencSharedParam* param;
    QuarnVencRing vsp2Worker; // VencVspFeedback, (P + S + 1) << D
    VencVspTask* current;
    VencVspTask* partner;
    uint32_t dropUntilI;
    uint32_t encoderIndex;
};

struct VencReorderContext {
    SignalRef* ownSignal;
    VencSharedParam* param;
    QuarnVencRing* queue; // VencReorderEntry
    const SignalRef* cceSignal;
    uint32_t encoderIndex;
    uint32_t unused[2];
};

// Creation returns the step function; every failed allocation is fatal.
QuarnStepFunction QuarnVencWorkerCreate(VencSharedParam* param, VencWorkerContext** out,
                                        uint32_t sessionKind);
QuarnStepFunction QuarnVencVppsgCreate(VencSharedParam* param, VencVppsgContext** out, uint32_t sessionKind,
                                       uint32_t encoderIndex);
QuarnStepFunction QuarnVencVspapCreate(VencSharedParam* param, VencVspapContext** out, uint32_t encoderIndex);
QuarnStepFunction QuarnVencReorderCreate(VencSharedParam* param, VencReorderContext** out,
                                         uint32_t encoderIndex);

void QuarnVencVppsgStart(VencVppsgContext* context);
void QuarnVencVspapStart(VencVspapContext* context);
// The start of the components: the reference picture sets, the Worker's restart, the VPPSG and, when it
// exists, the VSPAP.
void QuarnVencStartComponents(QuarnVencSession* session);

void QuarnVencWorkerDestroy(QuarnVencSession* session);
void QuarnVencVppsgDestroy(QuarnVencSession* session);
void QuarnVencVspapDestroy(QuarnVencSession* session);
void QuarnVencReorderDestroy(QuarnVencSession* session);

// Steps (the closures' functions), called with the session.
void QuarnVencWorkerTask(void* session);
void QuarnVencVppsgTask(void* session);
void QuarnVencVspapTask(void* session);
void QuarnVencReorderTask(void* session);

// Flush-alls: empty the queues and return the buffers held there.
void QuarnVencWorkerFlushAll(QuarnVencSession* session);
void QuarnVencVppsgFlushAll(QuarnVencSession* session);
void QuarnVencVspapFlushAll(QuarnVencSession* session);
void QuarnVencReorderFlushAll(QuarnVencSession* session);

[[nodiscard]] uint8_t QuarnVencAllComponentsAcked(const QuarnVencSession* session);

// The queue capacities.
[[nodiscard]] uint32_t QuarnVencWorkerQueueCapacity(const VencSharedParam* param);
[[nodiscard]] uint32_t QuarnVencVppQueueCapacity(const VencSharedParam* param);
[[nodiscard]] uint32_t QuarnVencVspQueueCapacity(const VencSharedParam* param);
[[nodiscard]] uint32_t QuarnVencReorderQueueCapacity(const VencSharedParam* param);
