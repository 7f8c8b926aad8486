// Lifecycle commands: load resources creates the pipeline components and registers their steps, start
// starts them, stop, flush and suspend hand a transition to them (stop and suspend wait for it), resume
// restarts them, release resources destroys them.
#include <cstring>

#include "quarn_cache.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_hwver.h"
#include "quarn_main_task.h"
#include "quarn_mem.h"
#include "quarn_msg.h"
#include "quarn_venc_buffer_msgs.h"
#include "quarn_venc_buffer_sizes.h"
#include "quarn_venc_commands.h"
#include "quarn_venc_components.h"
#include "quarn_venc_load_checks.h"
#include "quarn_venc_session.h"
#include "vbuffer.h"

namespace {

// Moves a session through its states in answer to host commands. A handler waits out a transition
// in progress, tests eState, acts on it and usually replies. Load goes from LOADED to IDLE, start
// to EXECUTING, suspend to PAUSED, resume to EXECUTING, stop back to IDLE and release to LOADED.
// Transitions are handed to the components through eState and their own signals, and
// pSessionSignal ends the wait of the handler. The components are built front to back and torn
// down in the opposite order.
constexpr const char* kSource = QUARN_VENC_SESSION_SOURCE;
// Packet sizes are in bytes: a lifecycle command is three words, and a flush has a fourth with the
// flush code.
constexpr uint32_t kLifecycleSize = 12;
constexpr uint32_t kFlushSize = 16;

QuarnVencSession* Session(void* object) {
    assert_loop(object != nullptr ? 1 : 0, __LINE__, kSource, nullptr);
    return static_cast<QuarnVencSession*>(object);
}

// Tasks are kept per encoder and kind, so sessions on one encoder share them and are told apart by
// nSlot.
RoundRobinTask* Task(const QuarnVencSession* s, QuarnRRKind kind) {
    auto* task =
        static_cast<RoundRobinTask*>(QuarnMain_Tasks().rr[s->nEncoderIndex][static_cast<uint32_t>(kind)]);
    assert_loop(task != nullptr ? 1 : 0, __LINE__, kSource, nullptr);
    return task;
}

// nSlot is also the key that Unregister uses, so it must not change while steps are registered.
void Register(QuarnVencSession* s, QuarnRRKind kind, TaskClosure* closure, SignalRef* signal) {
    const int32_t slot =
        QuarnRRTask_RegisterTaskFunction(Task(s, kind), static_cast<int32_t>(s->nSlot), closure, signal);
    assert_loop(slot >= 0 ? 1 : 0, __LINE__, kSource, nullptr);
}

void Unregister(QuarnVencSession* s, QuarnRRKind kind) {
    QuarnRRTask_UnregisterTaskFunction(Task(s, kind), s->nSlot);
}

// Null is accepted so that callers can pass on the signal of a component this session does not
// have.
void Signal(SignalRef* signal) {
    if (signal != nullptr) {
        (void)QuarnSignal_Set(signal);
    }
}

// QuarnVencBeginTransition leaves the Worker out, so handlers that need it awake call this.
void SignalWorker(QuarnVencSession* s) {
    Signal(s->pWorker != nullptr ? s->pWorker->ownSignal : nullptr);
}

// The reply of a lifecycle command: {16, type, session id, status}.
void Reply(QuarnVencSession* s, uint32_t type, uint32_t status) {
    const uint32_t reply[4] = {16, type, s->nSessionId, status};
    QuarnVencSendMsg(s, reply);
}

// Sends the host's flush code back as a fifth word, also when the code itself is refused.
void FlushReply(QuarnVencSession* s, uint32_t status, uint32_t code) {
    const uint32_t reply[5] = {20, QUARN_VENC_MSG_FLUSH, s->nSessionId, status, code};
    QuarnVencSendMsg(s, reply);
}

// The common start of a lifecycle handler: its name, the size check and the wait for a pending transition.
bool Prologue(QuarnVencSession* s, const uint32_t* packet, const char* name, uint32_t size,
              const char* sizeText) {
    QuarnDiag_Printf(QUARN_DBG_HIGH, "%s", name);
    // A wrong size posts an error event and ends the command without a reply.
    if (packet[0] != size) {
        QuarnVencPostError(s, QUARN_VENC_ERR_PACKET_SIZE, 0);
        QuarnDiag_Printf(QUARN_DBG_ERROR, sizeText, __func__, __LINE__, static_cast<int>(packet[0]),
                         static_cast<int>(size));
        return false;
    }
    // Handlers test eState right after this, so the wait must come first or they would judge a
    // state that is about to change.
    QuarnVencWaitStateChange(s);
    return true;
}

void CreateInputDescriptors(QuarnVencSession* s, uint32_t count) {
    VencInputBookkeeping* input = &s->input;
    input->nInputFrames = count;
    input->nFrameIndex = 0;
    // The list holds pointers, so taking a frame from the middle reorders pointers and does not
    // move the 172-byte descriptors.
    input->ppInputFrames = static_cast<VencInputFrame**>(QuarnMem_Alloc(count * sizeof(VencInputFrame*)));
    for (uint32_t i = 0; i < count; ++i) {
        auto* frame = static_cast<VencInputFrame*>(QuarnMem_Alloc(sizeof(VencInputFrame)));
        std::memset(frame, 0, sizeof(*frame));
        // After the clearing the number would be 0, which is a valid frame number, so each
        // descriptor has to be marked free explicitly.
        frame->inputFrameNumber = QUARN_VENC_INPUT_FREE;
        input->ppInputFrames[i] = frame;
    }
    // QuarnVencQueueInputFrame picks the command layout by this copy.
    input->nKindCopy = s->nKind;
    QuarnMutex_Create(&input->hInputMutex);
    assert_loop(input->hInputMutex != nullptr ? 1 : 0, __LINE__, kSource, nullptr);
    input->nPendingInputs = 0;
    input->nUsedInputs = 0;
    input->bEosQueued = 0;
}

// Queueing and taking must have ended, since the mutex goes first. The pointers may be in another
// order than at creation, but each descriptor is still in the array exactly once, so the loop
// frees them all.
void FreeInputDescriptors(QuarnVencSession* s) {
    VencInputBookkeeping* input = &s->input;
    QuarnMutex_Destroy(input->hInputMutex);
    input->hInputMutex = nullptr;
    if (input->ppInputFrames != nullptr) {
        for (uint32_t i = 0; i < input->nInputFrames; ++i) {
            QuarnMem_Free(input->ppInputFrames[i]);
        }
        QuarnMem_Free(input->ppInputFrames);
        input->ppInputFrames = nullptr;
    }
    input->nInputFrames = 0;
}

} // namespace

// Starts a transition without waiting for it. Acknowledgements and the session signal are reset
// before anything is woken, as clearing later could wipe out a completion already raised. The
// state is written before the signals so that a woken component finds the new one. The Worker is
// not signalled here.
void QuarnVencBeginTransition(QuarnVencSession* s, uint8_t state) {
    QuarnVencResetAcks(s);
    (void)QuarnSignal_Clear(s->pSessionSignal);
    s->eState = state;
    Signal(s->pReorder != nullptr ? s->pReorder->ownSignal : nullptr);
    Signal(s->pVspap != nullptr ? s->pVspap->ownSignal : nullptr);
    Signal(s->pVppsg != nullptr ? s->pVppsg->ownSignal : nullptr);
}

// Blocks until the session signal is set, then clears it so that the next wait does not end on the
// old one. The caller still has to look at eState, as venc_SessionStop does.
void QuarnVencRunTransition(QuarnVencSession* s, uint8_t state) {
    QuarnVencBeginTransition(s, state);
    (void)QuarnSignal_Wait(s->pSessionSignal);
    (void)QuarnSignal_Clear(s->pSessionSignal);
}

// Must run in LOADED; the move to IDLE comes later, in the load handler. Only command sessions
// join the round-robin tasks and get a Reorder component; other kinds get the remaining components
// without registration.
void QuarnVencCreateComponents(QuarnVencSession* s) {
    assert_loop(s->eState == QUARN_VENC_STATE_LOADED ? 1 : 0, __LINE__, kSource, nullptr);
    VencSharedParam* p = &s->param;
    CreateInputDescriptors(s, QuarnVencInputDescriptorCount(s));
    if (p->secondOutputCount != 0) {
        const int created =
            VBUF_CreatePool(p->secondOutputCount, p->secondOutputSize, &s->hExtraPool, VBUF_POOL_EXTERNAL);
        assert_loop(created == 1 ? 1 : 0, __LINE__, kSource, nullptr);
    }
    s->hPoolA = nullptr;
    s->hPoolB = nullptr;
    // Bound to the host driver by slot before any component exists, and freed only after they have
    // been destroyed.
    s->pSessionSignal = static_cast<SignalRef*>(QuarnMem_Alloc(sizeof(SignalRef)));
    QuarnHostDriver_BindSessionSignal(s->pHostDriver, s->pSessionSignal, s->nSlot);
    const bool commands = s->nKind == QUARN_VENC_KIND_COMMANDS;
    if (commands) {
        QuarnRRTask_AddToGroup(s->nSlot, s->nPriorityGroup);
    }

    // The create call is an argument here, so it has filled pWorker by the time the registration
    // reads its ownSignal. The closure must be set up before it is registered, since the
    // round-robin task may use it from then on.
    QuarnTaskClosure_Init(&s->workerClosure, s, QuarnVencWorkerCreate(p, &s->pWorker, s->nKind));
    if (commands) {
        Register(s, QuarnRRKind::Worker, &s->workerClosure, s->pWorker->ownSignal);
    }
    QuarnDiag_Printf(QUARN_DBG_HIGH, "The Worker component of the session %d is created.\n",
                     static_cast<int>(s->nSlot));
    QuarnTaskClosure_Init(&s->vppsgClosure, s,
                          QuarnVencVppsgCreate(p, &s->pVppsg, s->nKind, s->nEncoderIndex));
    if (commands) {
        Register(s, QuarnRRKind::PixelEngine, &s->vppsgClosure, s->pVppsg->ownSignal);
    }
    QuarnDiag_Printf(QUARN_DBG_HIGH, "The VPPSG component of the session %d is created.\n",
                     static_cast<int>(s->nSlot));
    // Only pipeline mode 1 has a separate VSPAP component. Otherwise the pointer is set to null,
    // which the transition, resume and destroy code test for.
    if (p->pipelineMode == 1) {
        QuarnTaskClosure_Init(&s->vspapClosure, s, QuarnVencVspapCreate(p, &s->pVspap, s->nEncoderIndex));
        if (commands) {
            Register(s, QuarnRRKind::StreamEngine, &s->vspapClosure, s->pVspap->ownSignal);
        }
        QuarnDiag_Printf(QUARN_DBG_HIGH, "The VSPAP component of the session %d is created.\n",
                         static_cast<int>(s->nSlot));
    } else {
        s->pVspap = nullptr;
    }
    if (commands) {
        QuarnTaskClosure_Init(&s->reorderClosure, s,
                              QuarnVencReorderCreate(p, &s->pReorder, s->nEncoderIndex));
        Register(s, QuarnRRKind::Backward, &s->reorderClosure, s->pReorder->ownSignal);
    }
    // Paired with QuarnCoreLoadDec in QuarnVencDestroyComponents, for every kind of session.
    QuarnCoreLoadInc(s->nEncoderIndex);
    QuarnDiag_Printf(QUARN_DBG_HIGH, "The Reorder component of the session %d is created.\n",
                     static_cast<int>(s->nSlot));
}

// Goes from the last component back to the first. Each step is unregistered before its component
// is destroyed, so the round-robin task is not left with a step on freed memory, and the closure
// is emptied afterwards. The session must be idle, which the release handler checks.
void QuarnVencDestroyComponents(QuarnVencSession* s) {
    const bool commands = s->nKind == QUARN_VENC_KIND_COMMANDS;
    if (commands) {
        Unregister(s, QuarnRRKind::Backward);
        QuarnVencReorderDestroy(s);
        s->reorderClosure = TaskClosure{};
    }
    if (s->pVspap != nullptr) {
        if (commands) {
            Unregister(s, QuarnRRKind::StreamEngine);
        }
        QuarnVencVspapDestroy(s);
        s->vspapClosure = TaskClosure{};
    }
    if (commands) {
        Unregister(s, QuarnRRKind::PixelEngine);
    }
    QuarnVencVppsgDestroy(s);
    s->vppsgClosure = TaskClosure{};
    if (commands) {
        Unregister(s, QuarnRRKind::Worker);
    }
    QuarnVencWorkerDestroy(s);
    s->workerClosure = TaskClosure{};
    if (commands) {
        QuarnRRTask_RemoveFromGroup(s->nSlot, s->nPriorityGroup);
    }
    QuarnCoreLoadDec(s->nEncoderIndex);
    QuarnMem_Free(s->pSessionSignal);
    s->pSessionSignal = nullptr;
    VBUF_DestroyPool(&s->hExtraPool);
    VBUF_DestroyPool(&s->hPoolA);
    VBUF_DestroyPool(&s->hPoolB);
    FreeInputDescriptors(s);
    VencSharedParam* p = &s->param;
    // Setting the pointer to null keeps a later teardown from freeing the same table twice.
    if (p->stRps != nullptr) {
        QuarnMem_Free(p->stRps);
        p->stRps = nullptr;
    }
    p->seqHdrBuf = 0;
}

// Returns each output buffer still in the pool to the host and counts them. A null pool gives 0 at
// once, and a null handle from VBUF_NewEx ends the loop.
uint32_t QuarnVencFWFlushBitstreamBuffers(QuarnVencSession* s) {
    uint32_t returned = 0;
    while (s->hOutputPool != nullptr) {
        VbufHandle* handle = nullptr;
        uint32_t address = 0;
        uint32_t sizeWord = 0;
        VBUF_NewEx(s->hOutputPool, &handle, &address, &sizeWord);
        if (handle == nullptr) {
            break;
        }
        uint32_t tag = 0;
        VBUF_GetTag(handle, &tag);
        VencFbdMessage fbd = QuarnVencMakeFbd(s->nSessionId);
        fbd.words[FBD_ALLOC_LEN] = s->param.outputBufferSize;
        fbd.words[FBD_OUTPUT_TAG] = tag;
        fbd.words[FBD_BUFFER] = address;
        fbd.words[FBD_EXTRADATA] = sizeWord;
        // The buffer is detached as well as released after its message, because it now belongs to
        // the host and must not come up again in the next round.
        QuarnVencSendMsg(s, fbd.words);
        (void)VBUF_ReleaseAndDetachByPtr(s->hOutputPool, address);
        // The test keeps the count from wrapping below zero.
        if (s->nOutputBufsHeld > 0) {
            --s->nOutputBufsHeld;
        }
        QuarnDiag_Printf(
            QUARN_DBG_PERF,
            "QuarnVencFWFlushBitstreamBuffers OX Session %x, FBD msg %x, Addr %x. size %d  flag: %x \n",
            static_cast<unsigned>(s->nSessionId), static_cast<unsigned>(QUARN_VENC_MSG_FBD),
            static_cast<unsigned>(address), 0, 0u);
        ++returned;
    }
    return returned;
}

uint32_t venc_SessionLoadResources(void* object, const uint32_t* packet) {
    QuarnVencSession* s = Session(object);
    if (!Prologue(s, packet, "LOAD_RESOURCES\n", kLifecycleSize,
                  "%s(%d): HostDriver: venc_SessionLoadResources command size error!\n")) {
        return 0;
    }
    uint32_t status = QUARN_VENC_OK;
    if (s->eState == QUARN_VENC_STATE_LOADED) {
        // Every refusal of the session's configuration or buffers posts its event and sends no reply; the
        // session stays loaded.
        if (!QuarnVencLoadResourcesChecked(s)) {
            return 0;
        }
        // IDLE is set only after the checked load has succeeded, so a refused load can be tried
        // again.
        s->eState = QUARN_VENC_STATE_IDLE;
    } else if (s->eState == QUARN_VENC_STATE_IDLE) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): FW is already in IDLE state", __func__, __LINE__);
        status = QUARN_VENC_ALREADY_IN_STATE;
    } else {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Load Resources Command received in Invalid State %d",
                         __func__, __LINE__, static_cast<int>(s->eState));
        status = QUARN_VENC_ERR_WRONG_STATE;
    }
    Reply(s, QUARN_VENC_MSG_LOAD, status);
    return 1;
}

uint32_t venc_SessionStart(void* object, const uint32_t* packet) {
    QuarnVencSession* s = Session(object);
    if (!Prologue(s, packet, "SESSION_START\n", kLifecycleSize,
                  "%s(%d): SessionStart command size error!\n")) {
        return 0;
    }
    uint32_t status = QUARN_VENC_OK;
    if (s->eState == QUARN_VENC_STATE_IDLE) {
        // The components are started while the state is still IDLE. The Worker is woken only after
        // the state has changed, so that it finds EXECUTING.
        QuarnVencStartComponents(s);
        s->eState = QUARN_VENC_STATE_EXECUTING;
        SignalWorker(s);
    } else if (s->eState == QUARN_VENC_STATE_EXECUTING) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): START command received in EXECUTE state", __func__,
                         __LINE__);
        status = QUARN_VENC_ALREADY_IN_STATE;
    } else {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Start Command received in Invalid State %d", __func__,
                         __LINE__, static_cast<int>(s->eState));
        status = QUARN_VENC_ERR_WRONG_STATE;
    }
    Reply(s, QUARN_VENC_MSG_START, status);
    return 1;
}

uint32_t venc_SessionStop(void* object, const uint32_t* packet) {
    QuarnVencSession* s = Session(object);
    if (!Prologue(s, packet, "STOP", kLifecycleSize, "%s(%d): SessionStop command size error!\n")) {
        return 0;
    }
    uint32_t status = QUARN_VENC_OK;
    if (s->eState == QUARN_VENC_STATE_IDLE) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): STOP command received in IDLE state", __func__, __LINE__);
        status = QUARN_VENC_ALREADY_IN_STATE;
    } else if (s->eState == QUARN_VENC_STATE_PAUSED || s->eState == QUARN_VENC_STATE_EXECUTING) {
        // Set before the transition starts, so that no component sees STOPPING together with the
        // type of an earlier flush.
        s->nFlushType = QUARN_VENC_FLUSH_ALL;
        QuarnVencRunTransition(s, QUARN_VENC_STATE_STOPPING);
        // When the first wait ends with the session not yet idle, STOPPING is set again and the
        // Worker, left out so far, is woken; the handler then waits a second time.
        // Acknowledgements are not reset in between.
        if (s->eState != QUARN_VENC_STATE_IDLE) {
            s->eState = QUARN_VENC_STATE_STOPPING;
            SignalWorker(s);
            (void)QuarnSignal_Wait(s->pSessionSignal);
            (void)QuarnSignal_Clear(s->pSessionSignal);
        }
    } else {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Stop Command received in Invalid State %d ", __func__,
                         __LINE__, static_cast<int>(s->eState));
        status = QUARN_VENC_ERR_WRONG_STATE;
    }
    Reply(s, QUARN_VENC_MSG_STOP, status);
    return 1;
}

uint32_t venc_SessionFlush(void* object, const uint32_t* packet) {
    QuarnVencSession* s = Session(object);
    if (!Prologue(s, packet, "SESSION_FLUSH", kFlushSize,
                  "%s(%d): Flush packet size %d wrong -- expect %d !\n")) {
        return 0;
    }
    const uint32_t code = packet[3];
    const uint8_t state = s->eState;
    if (state != QUARN_VENC_STATE_EXECUTING && state != QUARN_VENC_STATE_PAUSED) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Flush Command received in Invalid State %d ", __func__,
                         __LINE__, static_cast<int>(state));
        FlushReply(s, QUARN_VENC_ERR_WRONG_STATE, code);
        return 0;
    }
    bool valid = true;
    switch (code) {
    case QUARN_VENC_FLUSH_CODE_INPUT:
        s->nFlushType = QUARN_VENC_FLUSH_INPUT;
        break;
    case QUARN_VENC_FLUSH_CODE_OUTPUT:
        s->nFlushType = QUARN_VENC_FLUSH_OUTPUT;
        break;
    case QUARN_VENC_FLUSH_CODE_ALL:
        s->nFlushType = QUARN_VENC_FLUSH_ALL;
        break;
    default:
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Flush Command with Invalid Flush Type %d ", __func__,
                         __LINE__, static_cast<int>(code));
        valid = false;
        break;
    }
    // An unknown code still moves the session through the flush; the Worker completes it with the flush
    // type that was in force. Before the session's first flush or stop none is, and a flush the Worker
    // could not complete would stop the firmware: the code is only answered.
    if (!valid && s->nFlushType != QUARN_VENC_FLUSH_INPUT && s->nFlushType != QUARN_VENC_FLUSH_OUTPUT &&
        s->nFlushType != QUARN_VENC_FLUSH_ALL) {
        FlushReply(s, QUARN_VENC_ERR_BAD_PARAMETER, code);
        return 0;
    }
    // Two flushing states keep apart whether the session was executing or paused when the flush
    // began.
    QuarnVencBeginTransition(s, state == QUARN_VENC_STATE_EXECUTING ? QUARN_VENC_STATE_FLUSHING_EXECUTING
                                                                    : QUARN_VENC_STATE_FLUSHING_PAUSED);
    // For a valid code the handler neither waits nor replies: it returns with the flush still to
    // be completed, and the next lifecycle command waits for that before it tests the state.
    if (valid) {
        return 1;
    }
    // An unknown code is answered with an error even though the transition has been started.
    FlushReply(s, QUARN_VENC_ERR_BAD_PARAMETER, code);
    return 0;
}

uint32_t venc_SessionSuspend(void* object, const uint32_t* packet) {
    QuarnVencSession* s = Session(object);
    if (!Prologue(s, packet, "Session SUSPEND", kLifecycleSize,
                  "%s(%d): SessionSuspend packet size %d wrong -- expect %d !\n")) {
        return 0;
    }
    uint32_t status = QUARN_VENC_OK;
    // Suspending is allowed from IDLE too. Either way the transition must end in PAUSED, as the
    // assertion demands.
    if (s->eState == QUARN_VENC_STATE_IDLE || s->eState == QUARN_VENC_STATE_EXECUTING) {
        QuarnVencRunTransition(s, QUARN_VENC_STATE_SUSPENDING);
        assert_loop(s->eState == QUARN_VENC_STATE_PAUSED ? 1 : 0, __LINE__, kSource, nullptr);
    } else if (s->eState == QUARN_VENC_STATE_PAUSED) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): SUSPEND command received in PAUSED state", __func__,
                         __LINE__);
        status = QUARN_VENC_ALREADY_IN_STATE;
    } else {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Suspend Command received in Invalid State %d ", __func__,
                         __LINE__, static_cast<int>(s->eState));
        status = QUARN_VENC_ERR_WRONG_STATE;
    }
    Reply(s, QUARN_VENC_MSG_SUSPEND, status);
    return 1;
}

uint32_t venc_SessionResume(void* object, const uint32_t* packet) {
    QuarnVencSession* s = Session(object);
    if (!Prologue(s, packet, "RESUME", kLifecycleSize,
                  "%s(%d): SessionResume packet size %d wrong -- expect %d !\n")) {
        return 0;
    }
    uint32_t status = QUARN_VENC_OK;
    if (s->eState == QUARN_VENC_STATE_PAUSED) {
        // The state is set before the signals, so each woken component finds EXECUTING. PAUSED
        // leads here whichever state the suspend came from. pVppsg needs no null test, since
        // QuarnVencCreateComponents makes one for every session.
        s->eState = QUARN_VENC_STATE_EXECUTING;
        SignalWorker(s);
        Signal(s->pVppsg->ownSignal);
        Signal(s->pVspap != nullptr ? s->pVspap->ownSignal : nullptr);
        Signal(s->pReorder != nullptr ? s->pReorder->ownSignal : nullptr);
    } else if (s->eState == QUARN_VENC_STATE_EXECUTING) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): RESUME command received in EXECUTING state", __func__,
                         __LINE__);
        status = QUARN_VENC_ALREADY_IN_STATE;
    } else {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Resume Command received in Invalid State %d ", __func__,
                         __LINE__, static_cast<int>(s->eState));
        status = QUARN_VENC_ERR_WRONG_STATE;
    }
    Reply(s, QUARN_VENC_MSG_RESUME, status);
    return 1;
}

// Does without Prologue: the packet is not read, so its size is not checked, but the wait for a
// transition is still needed before eState is tested. An executing or paused session is refused
// and has to be stopped first.
uint32_t venc_SessionReleaseResources(void* object, const uint32_t* /*packet*/) {
    QuarnVencSession* s = Session(object);
    QuarnDiag_Printf(QUARN_DBG_HIGH, "RELEASE_RESOURCES");
    QuarnVencWaitStateChange(s);
    uint32_t status = QUARN_VENC_OK;
    if (s->eState == QUARN_VENC_STATE_IDLE) {
        // LOADED is set last, when the components are gone, because it permits a new load that
        // builds them again.
        QuarnVencDestroyComponents(s);
        QuarnCache_CleanInvalidateAll();
        s->eState = QUARN_VENC_STATE_LOADED;
    } else if (s->eState == QUARN_VENC_STATE_LOADED) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Release Resources Command received in LOADED state",
                         __func__, __LINE__);
        status = QUARN_VENC_ALREADY_IN_STATE;
    } else {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Release Resources Command received in Invalid State %d",
                         __func__, __LINE__, static_cast<int>(s->eState));
        status = QUARN_VENC_ERR_WRONG_STATE;
    }
    Reply(s, QUARN_VENC_MSG_RELEASE_RESOURCES, status);
    return 1;
}
