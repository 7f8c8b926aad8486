// The encode session object: creation through the host driver's front-end table, the operation table,
// session end, abort, sync, the continue stub and the small helpers every handler shares.
#include "quarn_venc_session.h"

#include <cstring>

#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_mem.h"
#include "quarn_msg.h"
#include "quarn_venc_commands.h"
#include "quarn_venc_components.h"
#include "quarn_venc_defaults.h"
#include "quarn_venc_hal.h"
#include "vbuffer.h"

namespace {

constexpr const char* kSource = QUARN_VENC_SESSION_SOURCE;
constexpr uint32_t kSyncValueWord = 3;
// Word 3 occupies bytes 12 to 15, so 16 bytes is the smallest packet that holds it.
constexpr uint32_t kSyncMinimumSize = 16;
constexpr uint32_t kExtradataVersion = 0x01010200;

// The entries are matched to SessionOps by position, so their order must follow that type.
// Swapping two handlers with the same signature would still compile and send commands to the wrong
// one.
const SessionOps kEncoderOps = {
    venc_SessionLoadResources,
    venc_SessionStart,
    venc_SessionSuspend,
    venc_SessionResume,
    venc_SessionFlush,
    venc_SessionContinue,
    venc_SessionStop,
    venc_SessionReleaseResources,
    venc_SessionSetProperty,
    venc_SessionGetSeqhdr,
    venc_SessionGetProperty,
    venc_SessionSetBuffers,
    venc_SessionReleaseBuffers,
    venc_EmptyThisBuffer,
    venc_FillThisBuffer,
    venc_Destroy,
    venc_SessionGetCapabilitiesOp,
    venc_SessionAbort,
    venc_SessionSyncCmd,
};

QuarnVencSession* Session(void* object) {
    assert_loop(object != nullptr ? 1 : 0, __LINE__, kSource, nullptr);
    return static_cast<QuarnVencSession*>(object);
}

} // namespace

const SessionOps* QuarnVencSessionOps() {
    return &kEncoderOps;
}

// Builds a command-driven session and binds it to the host driver's operation table. The session
// owns the property reply buffer allocated here; QuarnVencSessionFree releases it with the object.
uint32_t QuarnVencSessionCreate(SessionBinding* binding, uint32_t sessionId, uint32_t slot, uint32_t codec) {
    auto* s = static_cast<QuarnVencSession*>(QuarnMem_Alloc(sizeof(QuarnVencSession)));
    assert_loop(s != nullptr ? 1 : 0, __LINE__, kSource, nullptr);
    // Zeroing also sets eState to QUARN_VENC_STATE_LOADED, which is 0, and leaves the pool and
    // component pointers null, as the null tests in QuarnVencSessionFree need.
    std::memset(s, 0, sizeof(*s));
    s->nKind = QUARN_VENC_KIND_COMMANDS;
    s->pDxContext = nullptr;
    s->param.sessionKind = QUARN_VENC_KIND_COMMANDS;
    // The live block's pointers to the host settings and tuning block hold from creation on.
    s->param.hostSettings = &s->settings;
    s->param.tuning = &s->settings.tuning;
    s->nSessionId = sessionId;
    s->nSlot = slot;
    // A still image is encoded as HEVC with imageMode 2. The codec is replaced before the defaults
    // are set, so they are chosen for HEVC.
    if (codec == QUARN_VENC_CODEC_STILL_IMAGE) {
        s->param.imageMode = 2;
        codec = QUARN_VENC_CODEC_HEVC;
    }
    QuarnVencSetDefaults(s, codec);
    s->pPropertyReplyBuf = static_cast<uint32_t*>(QuarnMem_Alloc(QUARN_VENC_PROPERTY_REPLY_SIZE));
    std::memset(s->pPropertyReplyBuf, 0, QUARN_VENC_PROPERTY_REPLY_SIZE);
    QuarnSession_Bind(s, &kEncoderOps, binding, sessionId);
    s->nEncoderIndex = 0;
    return 1;
}

void QuarnVencPostError(QuarnVencSession* s, uint32_t code, uint32_t argument) {
    QuarnHostDriver_PostEvent(s->pHostDriver, s->nSessionId, HFI_EVENT_SESSION_ERROR, code, argument, nullptr,
                              0);
}

void QuarnVencSendMsg(QuarnVencSession* s, const uint32_t* message) {
    QuarnHostDriver_SendSessionMsg(s->pHostDriver, message);
}

// Still image shares HEVC's tag; a codec outside the list gives 0.
uint32_t QuarnVencCodecTag(const QuarnVencSession* s) {
    switch (s->param.codec) {
    case QUARN_VENC_CODEC_H264:
        return 11;
    case QUARN_VENC_CODEC_HEVC:
    case QUARN_VENC_CODEC_STILL_IMAGE:
        return 12;
    case QUARN_VENC_CODEC_VP8:
        return 13;
    case QUARN_VENC_CODEC_VP9:
        return 14;
    default:
        return 0;
    }
}

// Blocks while eState is 7 to 10, a flush, stop or suspend in progress, and returns at once
// otherwise; ABORTING, 6, is not waited for. The signal is cleared after the wait so that it does
// not satisfy a later one. Callers must read eState again afterwards, since the state may have
// changed.
void QuarnVencWaitStateChange(QuarnVencSession* s) {
    const uint8_t state = s->eState;
    if (state >= QUARN_VENC_STATE_FLUSHING_PAUSED && state <= QUARN_VENC_STATE_SUSPENDING) {
        (void)QuarnSignal_Wait(s->pSessionSignal);
        (void)QuarnSignal_Clear(s->pSessionSignal);
    }
}

// Flags of stages that are not expected to answer start at 1, so they count as acknowledged
// already: VSPAP unless pipelineMode is 1, and reorder in a host-parsed session. VPPSG starts at 0
// in each case.
void QuarnVencResetAcks(QuarnVencSession* s) {
    s->bVppsgAcked = 0;
    s->bVspapAcked = s->param.pipelineMode == 1 ? 0 : 1;
    s->bReorderAcked = s->nKind == QUARN_VENC_KIND_HOST_PARSED ? 1 : 0;
}

// Forgets the registered addresses and sizes without freeing memory behind them. ScratchOf then
// finds no SCRATCH_1 until one is registered again.
void QuarnVencClearInternalBuffers(QuarnVencSession* s) {
    for (VencInternalBufferSlot& slot : s->internalBufs) {
        if (slot.address != 0) {
            slot.address = 0;
            slot.size = 0;
        }
    }
}

// Resets the whole pending record before setting its starting values, so no earlier pending change
// survives. The frame rate is in Q16: 0xF0000 / 65536 is 15 frames per second. The sequence-header
// flag is set for command sessions and cleared for host-parsed ones.
void QuarnVencInitPropertyState(QuarnVencSession* s) {
    VencRunConfig& run = s->dynCfg.pending;
    run = VencRunConfig{};
    run.runChangeMask = QUARN_VENC_DYN_INITIAL;
    run.runFrameRateQ16 = 0xF0000;
    run.runPeriodP = 14;
    run.runPeriodB = 0;
    run.runIdrPeriod = 0;
    run.runSyncSeqHeader = s->nKind == QUARN_VENC_KIND_COMMANDS ? 1 : 0;
}

void QuarnVencInitExtradataHeaders(VencSharedParam* p) {
    constexpr VencExtradataTemplate kTemplates[QUARN_VENC_EXTRADATA_TEMPLATES] = {
        {kExtradataVersion, 2, 0x7F100000}, {kExtradataVersion, 1, 2},  {kExtradataVersion, 1, 0x7F100002},
        {kExtradataVersion, 2, 0x7F100004}, {kExtradataVersion, 2, 15}, {kExtradataVersion, 2, 0x7F100005},
    };
    for (uint32_t i = 0; i < QUARN_VENC_EXTRADATA_TEMPLATES; ++i) {
        p->extradataTemplates[i] = kTemplates[i];
    }
}

void QuarnVencFWSessionSendFatalMsg(QuarnVencSession* s) {
    QuarnVencPostError(s, QUARN_VENC_ERR_FATAL, 0);
    QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): QuarnEnc: Session fatal error!\n", __func__, __LINE__);
}

// Releases what the session holds and then the object itself, so the pointer is dead on return.
// The null tests let it run on a session that never got an output pool or reference sets. Pipeline
// components are not handled here and must be destroyed beforehand, as venc_SessionAbort does.
void QuarnVencSessionFree(QuarnVencSession* s) {
    if (s->hOutputPool != nullptr) {
        VBUF_DestroyPool(&s->hOutputPool);
        s->nOutputBufsHeld = 0;
    }
    QuarnVencClearInternalBuffers(s);
    if (s->pPropertyReplyBuf != nullptr) { // a host-parsed session has none
        QuarnMem_Free(s->pPropertyReplyBuf);
        s->pPropertyReplyBuf = nullptr;
    }
    // The kind is tested because the mutex is an embedded member with no null value to check.
    if (s->nKind == QUARN_VENC_KIND_HOST_PARSED) {
        QuarnMutex_Destroy(s->hDxMutex);
    }
    QuarnVencDynCfgDestroy(&s->dynCfg);
    if (s->param.stRps != nullptr) {
        QuarnMem_Free(s->param.stRps); // built by a sequence header asked for before load
        s->param.stRps = nullptr;
    }
    QuarnMem_Free(s);
}

// A return of 0 means the object is gone and must not be used again. In a state other than LOADED
// nothing is freed, and the error code leaves the session usable for release or abort.
uint32_t venc_Destroy(void* object) {
    QuarnVencSession* s = Session(object);
    if (s->eState == QUARN_VENC_STATE_LOADED) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "SESSION_END\n");
        QuarnVencSessionFree(s);
        return 0;
    }
    QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): SESSION_END received in invalid State %d", __func__, __LINE__,
                     static_cast<int>(s->eState));
    return QUARN_VENC_ERR_WRONG_STATE;
}

// Unlike venc_Destroy, this ends a session from other states too. A LOADED session has no
// components and goes straight to the free; otherwise the pipeline must reach ABORTED before its
// components are destroyed, and they go before the session they belong to.
uint32_t venc_SessionAbort(void* object) {
    QuarnVencSession* s = Session(object);
    QuarnDiag_Printf(QUARN_DBG_HIGH, "SESSION_ABORT!");
    QuarnVencWaitStateChange(s);
    if (s->eState != QUARN_VENC_STATE_LOADED) {
        QuarnVencRunTransition(s, QUARN_VENC_STATE_ABORTING);
        assert_loop(s->eState == QUARN_VENC_STATE_ABORTED ? 1 : 0, __LINE__, kSource, nullptr);
        QuarnVencDestroyComponents(s);
    }
    QuarnVencSessionFree(s);
    return 0;
}

// Tags the newest queued input frame with the sync value. It returns 1 even for a short packet or
// an empty queue; a short packet is reported by an error event, an empty queue just in the log.
uint32_t venc_SessionSyncCmd(void* object, const uint32_t* packet) {
    QuarnVencSession* s = Session(object);
    // The sync value is word 3: a packet too short to hold it is refused like any command of the wrong
    // size, instead of reading past it.
    if (packet[0] < kSyncMinimumSize) {
        QuarnVencPostError(s, QUARN_VENC_ERR_PACKET_SIZE, 0);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Sync packet size %d wrong -- expect %d !\n", __func__,
                         __LINE__, static_cast<int>(packet[0]), static_cast<int>(kSyncMinimumSize));
        return 1;
    }
    VencInputBookkeeping* input = &s->input;
    // Held across the test and the write, so the count and the frame it selects cannot change in
    // between under the same mutex.
    QuarnMutex_Lock(input->hInputMutex);
    if (input->nUsedInputs > 0 && input->ppInputFrames != nullptr) {
        // With three frames queued this picks index 2; the count test above keeps the index from
        // wrapping when there are none.
        VencInputFrame* newest = input->ppInputFrames[input->nUsedInputs - 1];
        newest->nFlags |= QUARN_VENC_FLAG_SYNC;
        newest->syncValue = packet[kSyncValueWord];
    } else {
        // No frame is queued to carry the value, so it is dropped and not kept for the next input.
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Batch mode Sync Cmd was late!\n", __func__, __LINE__);
    }
    QuarnMutex_Unlock(input->hInputMutex);
    return 1;
}

// Fills its slot in the operation table: the command is accepted with 1 and changes no session
// state.
uint32_t venc_SessionContinue(void* /*object*/, const uint32_t* /*packet*/) {
    return 1;
}
