// The encode session object: one stream (or one still image) the host encodes. The host driver creates
// it when the host opens an encode session and from then on hands every session command to one of the 19
// operations of its table. It owns the parameter block, the host settings with the tuning block, the
// dynamic-configuration record, the input-frame descriptors and the pools; the pipeline components exist
// between load resources and release resources.
#pragma once

#include <cstdint>

#include "quarn_host_driver.h"
#include "quarn_mutex.h"
#include "quarn_rrtask.h"
#include "quarn_session.h"
#include "quarn_signal.h"
#include "quarn_venc_dyncfg.h"
#include "quarn_venc_fw_utils.h"
#include "quarn_venc_input.h"
#include "quarn_venc_param.h"
#include "quarn_venc_settings.h"

struct VbufPool;
struct VencWorkerContext;
struct VencVppsgContext;
struct VencVspapContext;
struct VencReorderContext;

inline constexpr const char* QUARN_VENC_SESSION_SOURCE = "quarn_venc_host_driver";

// Session states (eState). 3 and 4 are results; 6 to 10 are transitions the Worker completes.
enum VencState : uint8_t {
    QUARN_VENC_STATE_LOADED = 0,
    QUARN_VENC_STATE_IDLE = 1,
    QUARN_VENC_STATE_PAUSED = 2,
    QUARN_VENC_STATE_ABORTED = 3,
    QUARN_VENC_STATE_ERROR = 4,
    QUARN_VENC_STATE_EXECUTING = 5,
    QUARN_VENC_STATE_ABORTING = 6,
    QUARN_VENC_STATE_FLUSHING_PAUSED = 7,
    QUARN_VENC_STATE_STOPPING = 8,
    QUARN_VENC_STATE_FLUSHING_EXECUTING = 9,
    QUARN_VENC_STATE_SUSPENDING = 10,
};

// Pending flush (nFlushType).
inline constexpr uint8_t QUARN_VENC_FLUSH_INPUT = 1;
inline constexpr uint8_t QUARN_VENC_FLUSH_OUTPUT = 2;
inline constexpr uint8_t QUARN_VENC_FLUSH_ALL = 4;

// Session kinds.
inline constexpr uint32_t QUARN_VENC_KIND_COMMANDS = 1;
inline constexpr uint32_t QUARN_VENC_KIND_HOST_PARSED = 2;

inline constexpr uint32_t QUARN_VENC_PROPERTY_REPLY_SIZE = 2048;
inline constexpr uint32_t QUARN_VENC_INTERNAL_BUFFERS = 4;

// The four internal buffers of SET_BUFFERS types 4, 6, 7, 8.
enum class VencInternalBuffer : uint32_t { Persist = 0, Scratch = 1, Scratch1 = 2, Scratch2 = 3 };

struct VencInternalBufferSlot {
    uint32_t address;
    uint32_t size;
};

struct QuarnVencSession {
    uint8_t eState;
    uint32_t bSecure;
    uint8_t nFlushType;
    uint8_t bVppsgAcked;
    uint8_t bVspapAcked;
    uint8_t bReorderAcked;
    uint32_t nSlot;
    uint32_t nSessionId;
    uint32_t nPriorityGroup;
    uint32_t nOutputBufsHeld;
    QuarnHostDriver* pHostDriver;
    SignalRef* pSessionSignal;
    uint32_t* pPropertyReplyBuf;
    VencWorkerContext* pWorker;
    VencVppsgContext* pVppsg;
    VencVspapContext* pVspap;
    VencReorderContext* pReorder;
    TaskClosure workerClosure;
    TaskClosure vppsgClosure;
    TaskClosure vspapClosure;
    TaskClosure reorderClosure;
    // Input bookkeeping: ppInputFrames, nInputFrames, nFrameIndex, hInputMutex, the three bookkeeping
    // words and nKindCopy.
    VencInputBookkeeping input;
    VbufPool* hOutputPool;
    VbufPool* hExtraPool;
    VbufPool* hPoolA;
    VbufPool* hPoolB;
    // Property state.
    uint8_t bVPPSGNeedOutput; // the pre-processing stage waits for an output buffer
    uint32_t nOutputBufNo;    // output buffers accepted so far
    VencInternalBufferSlot internalBufs[QUARN_VENC_INTERNAL_BUFFERS];
    void* pDxContext;
    uint32_t nKind;
    // Dynamic configuration: hDynCfgMutex, the pending record (whose change mask is the session's
    // nDynCfgPending) and the four queues.
    VencDynConfig dynCfg;
    VencSharedParam param;
    VencHostSettings settings;
    QuarnVencInputList dxInputLists[2];
    QuarnMutex hDxMutex;
    uint64_t nLastTimestamp;
    uint32_t bEosSeen;
    uint32_t nEncoderIndex;
    // Host-parsed sessions: the sequence number of the flush waiting for the pipeline, and the stops.
    uint32_t dxFlushCounter;
    uint32_t dxStops;
};

// The pending change mask (nDynCfgPending).
[[nodiscard]] inline uint32_t& QuarnVencDynPending(QuarnVencSession* session) {
    return session->dynCfg.pending.runChangeMask;
}

// The host driver's front end of the encoder: creates the session and binds it. 1.
uint32_t QuarnVencSessionCreate(SessionBinding* binding, uint32_t sessionId, uint32_t slot, uint32_t codec);
// The encoder's operation table.
[[nodiscard]] const SessionOps* QuarnVencSessionOps();

uint32_t venc_Destroy(void* session);
uint32_t venc_SessionAbort(void* session);
uint32_t venc_SessionSyncCmd(void* session, const uint32_t* packet);
uint32_t venc_SessionContinue(void* session, const uint32_t* packet);

void QuarnVencFWSessionSendFatalMsg(QuarnVencSession* session);
void QuarnVencSessionFree(QuarnVencSession* session);
void QuarnVencWaitStateChange(QuarnVencSession* session);
void QuarnVencResetAcks(QuarnVencSession* session);
void QuarnVencClearInternalBuffers(QuarnVencSession* session);
void QuarnVencInitPropertyState(QuarnVencSession* session);
void QuarnVencInitExtradataHeaders(VencSharedParam* param);

// Posts session event 2 (session error) with the code and its second argument.
void QuarnVencPostError(QuarnVencSession* session, uint32_t code, uint32_t argument);
// Sends a session message through the host driver (kept in the binding's message copies).
void QuarnVencSendMsg(QuarnVencSession* session, const uint32_t* message);
// The motion-estimation context of the session's Worker, or null while the components do not exist.
[[nodiscard]] VencMeContext* QuarnVencSessionMe(QuarnVencSession* session);
// The codec tag index of the debug prefix for the session's codec.
[[nodiscard]] uint32_t QuarnVencCodecTag(const QuarnVencSession* session);
