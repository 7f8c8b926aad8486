// The generic decoder session: creation, the state commands and their relay through the codec's steps,
// step registration with the round-robin tasks of one core, and teardown.
#include "video_decoder.h"

#include <cstring>
#include <initializer_list>

#include "memheap.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_hfi_packet.h"
#include "quarn_hwver.h"
#include "quarn_image_components.h"
#include "quarn_main_task.h"
#include "quarn_msg.h"
#include "vdec_transition_end.h"

namespace {

constexpr const char* kSource = "video_decoder";
// Exact packet lengths in bytes. A plain command is three words; a flush has a fourth, packet[3],
// which holds the flush type.
constexpr uint32_t kCommandSize = 12;
constexpr uint32_t kFlushSize = 16;
constexpr uint32_t kMinDimension = 96;
constexpr uint32_t kFlushInput = 0x1000001;
constexpr uint32_t kFlushOutput = 0x1000002;
constexpr uint32_t kFlushOutput2 = 0x1000003;
constexpr uint32_t kFlushAll = 0x1000004;

// Returns cleared memory, or null when the heap has none. Session creation depends on the
// clearing: pointers not yet filled in are null, which is how Teardown knows what to free.
void* Zeroed(uint32_t size) {
    void* memory = QuarnHeap_Malloc(size);
    if (memory != nullptr) {
        std::memset(memory, 0, size);
    }
    return memory;
}

void FreeIfSet(void* memory) {
    if (memory != nullptr) {
        QuarnHeap_Free(memory);
    }
}

RoundRobinTask* Task(uint32_t core, QuarnRRKind kind) {
    return static_cast<RoundRobinTask*>(QuarnMain_Tasks().rr[core][static_cast<uint32_t>(kind)]);
}

// Indexed by step number, so the entries must stay in the order of the step constants. Register
// and Unregister both use it, which keeps them on the same task for a step.
constexpr QuarnRRKind kStepTask[kVDecSteps] = {QuarnRRKind::Backward, QuarnRRKind::Worker,
                                               QuarnRRKind::PixelEngine, QuarnRRKind::StreamEngine};

// Returns true when the packet must be dropped, after posting the error event. The callers then
// return 0 without a done reply. The text must take a string and an integer, in that order, and
// should name the command, since __func__ here is this helper.
bool SizeWrong(QuarnVideoDecoder* session, const uint32_t* packet, uint32_t size, const char* text) {
    if (packet[0] == size) {
        return false;
    }
    vDec_SessionError(session, HFI_ERR_SESSION_BAD_PACKET_SIZE, 0);
    QuarnDiag_Printf(QUARN_DBG_ERROR, text, __func__, __LINE__);
    return true;
}

// Removes the steps from the tasks of session->coreIndex, so it has to run before that index
// changes. A second call does nothing, because the registered flag is cleared at the end.
void Unregister(QuarnVideoDecoder* session) {
    if (session->registered == 0) {
        return;
    }
    for (uint32_t step = 0; step < kVDecSteps; ++step) {
        // A codec without a stream step never registered one, so there is nothing to remove for
        // it.
        if (step == kVDecStepStream && session->hasStreamStep == 0) {
            continue;
        }
        if (RoundRobinTask* task = Task(session->coreIndex, kStepTask[step])) {
            QuarnRRTask_UnregisterTaskFunction(task, session->taskSlot);
        }
    }
    session->registered = 0;
}

// Gives the signal that wakes a step. Any value other than the three named cases gets the stream
// signal.
SignalRef* StepSignal(QuarnVideoDecoder* session, uint32_t step) {
    switch (step) {
    case kVDecStepReverse:
        return session->reverseSignal;
    case kVDecStepForward:
        return session->forwardSignal;
    case kVDecStepPixel:
        return session->pixelSignal;
    default:
        return session->streamSignal;
    }
}

// Points the session at the signals of its current core, then registers its steps there. The
// pointers are refreshed on each call, but the steps are registered only once until Unregister
// clears the flag.
void Register(QuarnVideoDecoder* session) {
    const QuarnImageSignals* signals = QuarnImage_Signals(session->coreIndex);
    session->coreWorker = &signals->worker;
    session->coreStream = &signals->stream;
    session->corePixel8 = &signals->pixel8;
    session->corePixel20 = &signals->pixel20;
    if (session->registered != 0) {
        return;
    }
    for (uint32_t step = 0; step < kVDecSteps; ++step) {
        if (step == kVDecStepStream && session->hasStreamStep == 0) {
            continue;
        }
        // Each step goes to its own task but asks for the same slot number, the session's
        // taskSlot, which Unregister later uses to find it again.
        const int32_t slot = QuarnRRTask_RegisterTaskFunction(
            Task(session->coreIndex, kStepTask[step]), static_cast<int32_t>(session->taskSlot),
            &session->closures[step], StepSignal(session, step));
        QUARN_ASSERT(slot != -1, kSource);
    }
    session->registered = 1;
}

// Takes the requested core; moves the steps (and the load count) when it changed.
void SelectCore(QuarnVideoDecoder* session, const char* text) {
    // Only a request of exactly 1 selects core 1; any other value falls back to core 0, which
    // keeps the index within two cores.
    const uint32_t core = session->requestedCore == 1 ? 1u : 0u;
    if (core != session->coreIndex) {
        // The steps leave the old core while coreIndex still names it; after the assignment below,
        // Unregister would look at the wrong tasks.
        Unregister(session);
        QuarnDiag_Printf(QUARN_DBG_HIGH, text, static_cast<int>(session->coreIndex), static_cast<int>(core));
        // A load already counted moves with the session: going from core 0 to core 1 takes one
        // from core 0 and adds one to core 1. An uncounted session leaves both counts alone.
        if (session->loadCounted != 0) {
            QuarnCoreLoadDec(session->coreIndex);
            QuarnCoreLoadInc(core);
        }
        session->coreIndex = core;
    }
    // Called even when the core stays the same, since this is also where a new session gets its
    // steps registered for the first time.
    Register(session);
}

// A kind whose required value is 0 is not needed and cannot fail the check; the first needed kind
// that is not set ends it.
bool InternalBuffersSet(const QuarnVideoDecoder* session) {
    for (uint32_t kind = 0; kind < kVDecInternalKinds; ++kind) {
        if (session->internalRequired[kind] != 0 && session->internalSet[kind] == 0) {
            return false;
        }
    }
    return true;
}

// Compares what the host promised with what the decoder needs, in both size and count. With a
// minimum of 6 outputs, a host count of 5 fails even if each buffer is large enough. The second
// output is checked only while it is enabled.
bool HostBuffersSuffice(QuarnVideoDecoder* session) {
    const BufferRequirement& output = vDec_Req(session, VDecBufferKind::Output);
    if (session->hostBufferSize[0] < output.size || session->hostOutputCount < output.minCount) {
        return false;
    }
    if (session->secondOutputEnabled != 0) {
        const BufferRequirement& output2 = vDec_Req(session, VDecBufferKind::Output2);
        if (session->hostBufferSize[1] < output2.size || session->hostOutput2Count < output2.minCount) {
            return false;
        }
    }
    return true;
}

// The queue's contents are destroyed before the structure that describes them is freed. Setting
// the pointer to null makes a repeated call harmless and lets the next load create a new queue.
void DestroyInputQueue(QuarnVideoDecoder* session) {
    if (session->inputQueue != nullptr) {
        vsys_queue_Destroy(session->inputQueue);
        QuarnHeap_Free(session->inputQueue);
        session->inputQueue = nullptr;
    }
}

// Asks the forward path to complete a transition and waits for it (stop and abort).
void RunTransition(QuarnVideoDecoder* session) {
    (void)QuarnSignal_Clear(session->transitionDone);
    (void)QuarnSignal_Set(session->forwardSignal);
    (void)QuarnSignal_Wait(session->transitionDone);
    (void)QuarnSignal_Clear(session->transitionDone);
}

// Frees all that vDec_Initialize made, and also serves its failure path, so signals and the
// message buffer may still be null. The session itself is freed last; no caller may touch it
// afterwards.
void Teardown(QuarnVideoDecoder* session) {
    // The steps must go first: the tasks hold pointers to the closures and signals inside this
    // session, which are freed below.
    Unregister(session);
    QuarnRRTask_RemoveFromGroup(session->taskSlot, session->priorityGroup);
    // This is the one event vDec_Initialize creates itself, so it is destroyed here before the
    // memory of its signal is freed.
    if (session->transitionDone != nullptr) {
        QuarnSignal_DestroyEvent(&session->transitionDone->event);
    }
    for (SignalRef* signal : {session->streamSignal, session->pixelSignal, session->forwardSignal,
                              session->reverseSignal, session->transitionDone}) {
        FreeIfSet(signal);
    }
    QuarnMutex_Destroy(session->stateMutex);
    QuarnMutex_Destroy(session->output2Mutex);
    QuarnMutex_Destroy(session->codecMutex);
    VBUF_DestroyPool(&session->outputPool);
    VBUF_DestroyPool(&session->output2Pool);
    FreeIfSet(session->messageBuffer);
    QuarnHeap_Free(session);
}

// Gives a new session a consistent picture before any property arrives: 176x144 pixels is exactly
// 11x9 macroblocks, so the padded and the real sizes agree.
void Defaults(QuarnVideoDecoder* session) {
    session->frameWidth = 176;
    session->frameHeight = 144;
    session->widthMbs = 11;
    session->heightMbs = 9;
    session->width = 176;
    session->height = 144;
    session->output2Width = 176;
    session->output2Height = 144;
    session->maxWidth = 1920;
    session->maxHeight = 1920;
    // Equals 120 x 68 macroblocks, a 1920x1088 picture. As the limit is on the product, a picture
    // of 68 x 120 fits as well.
    session->maxMbs = 8160;
    session->inputCount = 6;
    session->primaryOutputEnabled = 1;
    // Any nonzero value makes vDec_SessionContinue insist on complete buffers; a successful load
    // or continue sets it to 0.
    session->seqChangeState = 3;
    session->priorityGroup = 1;
    session->pictureTypes = 7;
    session->decodeOrder = 0x1000001;
    // The host's count starts equal to the required minimum below, so the count check passes by
    // default and only the buffer size remains to be supplied.
    session->hostOutputCount = 6;
    session->hostOutputMinCount = 6;
    BufferRequirement& output = vDec_Req(session, VDecBufferKind::Output);
    output.minCount = 6;
    output.minCountHost = 6;
    output.actualCount = 6;
    vDec_SetColorFormatConstraints(&session->constraints[0], HFI_COLOR_FORMAT_NV12);
    vDec_SetColorFormatConstraints(&session->constraints[1], HFI_COLOR_FORMAT_NV12);
}

} // namespace

// Only posts an event to the host; it leaves the session state unchanged, so the caller decides
// whether to go on.
void vDec_SessionError(QuarnVideoDecoder* session, uint32_t code, uint32_t argument) {
    QuarnHostDriver_PostEvent(session->hostDriver, session->sessionId, HFI_EVENT_SESSION_ERROR, code,
                              argument, nullptr, 0);
}

void vDec_SendReply(QuarnVideoDecoder* session, uint32_t type, uint32_t status) {
    VDecCommandDoneMsg message;
    vDec_BuildCommandDone(&message, type, session->sessionId, status);
    QuarnHostDriver_SendSessionMsg(session->hostDriver, reinterpret_cast<const uint32_t*>(&message));
}

// Does nothing for a step whose signal is missing or has no event, so commands can wake steps
// without first checking that they are registered.
void vDec_Wake(QuarnVideoDecoder* session, VDecStep step) {
    const SignalRef* signal = StepSignal(session, step);
    if (signal != nullptr && signal->event != nullptr) {
        (void)QuarnSignal_Set(signal);
    }
}

// The write takes stateMutex. Stop and flush lock it themselves instead, because they must change
// state and subState together.
void vDec_SetState(QuarnVideoDecoder* session, uint8_t state) {
    QuarnMutex_Lock(session->stateMutex);
    session->state = state;
    QuarnMutex_Unlock(session->stateMutex);
}

// Keeps the real size and a size padded to whole macroblocks side by side: 1920x1080 gives 120x68
// macroblocks and a padded 1920x1088, while frameHeight stays 1080. The plane layout is
// recalculated last, after all the sizes are stored.
void vDec_SetFrameSize(QuarnVideoDecoder* session, uint32_t width, uint32_t height) {
    session->frameWidth = width;
    session->frameHeight = height;
    session->widthMbs = (width + 15) / 16;
    session->heightMbs = (height + 15) / 16;
    session->width = session->widthMbs * 16;
    session->height = session->heightMbs * 16;
    vDec_CalcPlaneLayout(session, VDEC_PORT_OUTPUT);
}

// Builds a session around the codec's object and step functions. Returns null on failure, with
// everything already made given back. The steps are only prepared here; they start to run after
// SelectCore registers them, on load or continue.
QuarnVideoDecoder* vDec_Initialize(void* codecObject, uint32_t sessionId, uint32_t taskSlot, uint32_t codec,
                                   const DecTaskFns* steps, QuarnHostDriver* hostDriver) {
    auto* session = static_cast<QuarnVideoDecoder*>(Zeroed(sizeof(QuarnVideoDecoder)));
    if (session == nullptr) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): QuarnDecoder: No memory to create the decoder instance.",
                         __func__, __LINE__);
        return nullptr;
    }
    session->sessionId = sessionId;
    session->taskSlot = taskSlot;
    session->codec = codec;
    session->hostDriver = hostDriver;
    session->hwResetSignal = QuarnImage_HwResetSignal();
    Defaults(session);
    // The chain stops at the first mutex that fails. From here on, made collects every failure, so
    // there is a single clean-up point below.
    bool made = QuarnMutex_Create(&session->stateMutex) == 0 &&
                QuarnMutex_Create(&session->output2Mutex) == 0 &&
                QuarnMutex_Create(&session->codecMutex) == 0;
    SignalRef** signals[] = {&session->streamSignal, &session->pixelSignal, &session->forwardSignal,
                             &session->reverseSignal, &session->transitionDone};
    // All five are attempted even after a failure, so each pointer ends up either valid or null,
    // as Teardown expects.
    for (SignalRef** signal : signals) {
        *signal = static_cast<SignalRef*>(Zeroed(sizeof(SignalRef)));
        made = made && *signal != nullptr;
    }
    // Shared by replies too long or too variable to build on the stack, such as the
    // release-buffers reply, which checks its length against this size.
    session->messageBuffer = static_cast<uint32_t*>(Zeroed(VDEC_MESSAGE_BUFFER_SIZE));
    made = made && session->messageBuffer != nullptr;
    SignalEvent* done = nullptr;
    if (made && QuarnSignal_CreateEvent(&done, nullptr) == 0) {
        QuarnSignal_Bind(session->transitionDone, done, 1);
    } else {
        made = false;
    }
    if (!made) {
        // The error must go out before Teardown, because it reads the host driver and session id
        // from the session.
        vDec_SessionError(session, HFI_ERR_SESSION_INSUFFICIENT_RESOURCES, 0);
        Teardown(session);
        return nullptr;
    }
    // The closures keep the codec object's pointer, so that object must outlive the registration
    // of the steps.
    QuarnTaskClosure_Init(&session->closures[kVDecStepForward], codecObject, steps->forward);
    QuarnTaskClosure_Init(&session->closures[kVDecStepReverse], codecObject, steps->reverse);
    QuarnTaskClosure_Init(&session->closures[kVDecStepPixel], codecObject, steps->pixel);
    // The stream step is optional. hasStreamStep records the choice, and registration, removal and
    // resume all follow it.
    if (steps->stream != nullptr) {
        QuarnTaskClosure_Init(&session->closures[kVDecStepStream], codecObject, steps->stream);
        session->hasStreamStep = 1;
    }
    // Paired with the removal in Teardown, which uses the same slot and the session's
    // priorityGroup at that time.
    QuarnRRTask_AddToGroup(taskSlot, session->priorityGroup);
    vDec_CalcPlaneLayout(session, VDEC_PORT_OUTPUT);
    return session;
}

// Lets an earlier command finish before the next one looks at the state. Flush and suspend return
// while their transition is still running, so the commands call this first. The signal is cleared
// after the wait, so that an old completion cannot satisfy a later one.
void QuarnDec_WaitHwDone(QuarnVideoDecoder* session) {
    const uint8_t state = session->state;
    // The test is a range, so the pending states it covers must stay next to each other in the
    // state numbering.
    if (state >= kVDecFlushPendingPaused && state <= kVDecSuspendPending &&
        session->transitionDone != nullptr) {
        (void)QuarnSignal_Wait(session->transitionDone);
        (void)QuarnSignal_Clear(session->transitionDone);
    }
}

// Takes the session from loaded to idle: picks the core, makes the input queue, checks sizes and
// buffers, then makes the pools. The first failure sets status and the later checks are skipped.
// Apart from the two early exits, which only post an error event, the host always gets a load-done
// reply.
uint32_t vDec_SessionLoadResources(QuarnVideoDecoder* session, const uint32_t* packet) {
    const PlaneConstraints& output = session->constraints[0];
    // With no second output, the first output's own format has to be non-linear or compressed.
    // With the second output enabled, this condition does not apply.
    if (session->secondOutputEnabled == 0 && output.nonLinear == 0 && output.compressed == 0) {
        vDec_SessionError(session, HFI_ERR_SESSION_UNSUPPORTED_PROPERTY, HFI_ERR_SESSION_BAD_POINTER);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Linear format not supported for DPB!\n", __func__,
                         __LINE__);
        return 1;
    }
    if (SizeWrong(session, packet, kCommandSize,
                  "%s(%d): HostDriver: vDec_SessionLoadResources command size error!\n")) {
        return 0;
    }
    QuarnDec_WaitHwDone(session);
    // The core is settled before the load is counted, so a first load is counted on the core it
    // will use.
    SelectCore(session, "ThreadSet ID switched %d->%d in Load resource\n ");
    // Counted once, and kept even if the load fails below. A repeated load therefore does not
    // count twice, and release or destroy gives the count back.
    if (session->loadCounted == 0) {
        QuarnCoreLoadInc(session->coreIndex);
        session->loadCounted = 1;
    }
    uint32_t status = 0;
    if (session->state == kVDecLoaded) {
        // A queue left by an earlier failed load is kept and used again. With the default
        // inputCount of 6, a new one is made with a depth of 7.
        if (session->inputQueue == nullptr) {
            auto* queue = static_cast<vsys_queue*>(Zeroed(sizeof(vsys_queue)));
            // The input count is bounded by the property handler, so the depth never wraps.
            if (queue == nullptr || vsys_queue_Create(queue, nullptr, VDEC_EMPTY_BUFFER_CMD_SIZE,
                                                      session->inputCount + 1, nullptr, 0) == 0) {
                // Either step may have failed, so the structure may be null here.
                FreeIfSet(queue);
                QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): QuarnDecoder: Input queue could not be made",
                                 __func__, __LINE__);
                status = HFI_ERR_SESSION_INSUFFICIENT_RESOURCES;
            } else {
                session->inputQueue = queue;
            }
        }
        // Multiplied in 64 bits so that large dimensions cannot wrap below the limit. A 1920x1080
        // frame gives 120 x 68 = 8160, which just passes; one more macroblock row gives 8280 and
        // is refused.
        const uint64_t mbs = uint64_t{session->widthMbs} * session->heightMbs;
        if (status == 0 && (session->frameWidth > session->maxWidth || mbs > session->maxMbs)) {
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): vDecoder: frame dimensions exceed maximum supported",
                             __func__, __LINE__);
            status = HFI_ERR_SESSION_UNSUPPORTED_SETTING;
        } else if (status == 0 &&
                   (session->frameWidth < kMinDimension || session->frameHeight < kMinDimension)) {
            QuarnDiag_Printf(QUARN_DBG_ERROR,
                             "%s(%d): vDecoder: frame dimensions less than minimum supported", __func__,
                             __LINE__);
            status = HFI_ERR_SESSION_UNSUPPORTED_SETTING;
        }
        // Outputs still held stop the load before any pool is made. Those of the second output
        // count only while it is enabled.
        if (status == 0 && (session->outputsHeld != 0 ||
                            (session->secondOutputEnabled != 0 && session->outputs2Held != 0))) {
            status = HFI_ERR_SESSION_UNSUPPORTED_SETTING;
        }
        if (status == 0 && !InternalBuffersSet(session)) {
            QuarnDiag_Printf(QUARN_DBG_ERROR,
                             "%s(%d): ERROR. All required internal buffers not set. Bailing out.", __func__,
                             __LINE__);
            status = HFI_ERR_SESSION_INSUFFICIENT_RESOURCES;
        }
        if (status == 0) {
            // The optional hook runs just before the comparison, so that any requirement it
            // changes is the one the host's buffers are checked against.
            if (session->bufSizeHook != nullptr) {
                session->bufSizeHook(session);
            }
            if (!HostBuffersSuffice(session)) {
                status = HFI_ERR_SESSION_BUFFER_TOO_SMALL;
            } else if (vDec_CreateBufferPools(session) == 0) {
                QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Could not create Buffer pool(s).", __func__,
                                 __LINE__);
                status = HFI_ERR_SESSION_INSUFFICIENT_RESOURCES;
            }
        }
        if (status == 0) {
            // The session is idle only once everything it needs is in place, so that a failed load can
            // be repeated.
            vDec_SetState(session, kVDecIdle);
            session->seqChangeState = 0;
            session->firstFrame = 1;
            session->seqInit = 1;
            QuarnDiag_Printf(QUARN_DBG_HIGH, "VPx Load Resources Setting pBaseDec->bIsSeqInit = TRUE \n");
        }
    } else if (session->state == kVDecIdle) {
        status = HFI_ERR_SESSION_SAME_STATE;
    } else {
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         "%s(%d): QuarnDecoder: Load Resources Command received in Invalid State %d",
                         __func__, __LINE__, static_cast<int>(session->state));
        status = HFI_ERR_SESSION_INCORRECT_STATE;
    }
    vDec_SendReply(session, HFI_MSG_SESSION_LOAD_RESOURCES_DONE, status);
    return 1;
}

// Moves an idle session to execute and answers at once, unlike stop, which leaves the work to the
// forward step.
uint32_t vDec_SessionStart(QuarnVideoDecoder* session, const uint32_t* packet) {
    if (SizeWrong(session, packet, kCommandSize,
                  "%s(%d): HostDriver: vDec_SessionStart command size error!\n")) {
        return 0;
    }
    QuarnDec_WaitHwDone(session);
    uint32_t status = 0;
    if (session->state == kVDecIdle) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "QuarnDecoder: Changing state to Execute");
        vDec_SetState(session, kVDecExecute);
    } else if (session->state == kVDecExecute) {
        status = HFI_ERR_SESSION_SAME_STATE;
    } else {
        status = HFI_ERR_SESSION_INCORRECT_STATE;
    }
    session->streamStart = 1;
    // The reply is sent before the forward step is woken, so this wake cannot put decoding
    // messages ahead of the start reply.
    vDec_SendReply(session, HFI_MSG_SESSION_START_DONE, status);
    vDec_Wake(session, kVDecStepForward);
    return 1;
}

// An accepted stop sends no reply here: the forward path answers and calls
// vDec_CompleteTransition, and this command blocks in RunTransition until then. Only a refused
// stop is answered directly.
uint32_t vDec_SessionStop(QuarnVideoDecoder* session, const uint32_t* packet) {
    if (SizeWrong(session, packet, kCommandSize,
                  "%s(%d): HostDriver: vDec_SessionStop command size error!\n")) {
        return 0;
    }
    QuarnDec_WaitHwDone(session);
    const uint8_t state = session->state;
    if (state == kVDecPaused || state == kVDecExecute) {
        // State and subState change under one lock, so that code holding the lock never sees the
        // pending stop with an old subState. The value 4 is the one a flush of all buffers uses.
        QuarnMutex_Lock(session->stateMutex);
        session->state = kVDecStopPending;
        session->subState = 4;
        QuarnMutex_Unlock(session->stateMutex);
        RunTransition(session);
    } else {
        // Idle already counts as stopped and gets the same-state status; any other state is an
        // incorrect one for a stop.
        vDec_SendReply(session, HFI_MSG_SESSION_STOP_DONE,
                       state == kVDecIdle ? HFI_ERR_SESSION_SAME_STATE : HFI_ERR_SESSION_INCORRECT_STATE);
    }
    return 1;
}

// Starts the suspend and returns without waiting; the next command waits for it in
// QuarnDec_WaitHwDone. Accepted from execute or idle. The direct reply below is only for refusals.
uint32_t vDec_SessionSuspend(QuarnVideoDecoder* session, const uint32_t* packet) {
    if (SizeWrong(session, packet, kCommandSize,
                  "%s(%d): HostDriver: vDec_SessionSuspend command size error!\n")) {
        return 0;
    }
    QuarnDec_WaitHwDone(session);
    const uint8_t state = session->state;
    if (state == kVDecExecute || state == kVDecIdle) {
        vDec_SetState(session, kVDecSuspendPending);
        (void)QuarnSignal_Clear(session->transitionDone);
        vDec_Wake(session, kVDecStepForward);
    } else {
        vDec_SendReply(session, HFI_MSG_SESSION_SUSPEND_DONE,
                       state == kVDecPaused ? HFI_ERR_SESSION_SAME_STATE : HFI_ERR_SESSION_INCORRECT_STATE);
    }
    return 1;
}

uint32_t vDec_SessionResume(QuarnVideoDecoder* session, const uint32_t* packet) {
    if (SizeWrong(session, packet, kCommandSize,
                  "%s(%d): HostDriver: vDec_SessionResume command size error!\n")) {
        return 0;
    }
    QuarnDec_WaitHwDone(session);
    uint32_t status = 0;
    if (session->state == kVDecPaused) {
        // The state changes before the steps are woken, so that they find execute when they look.
        // Every step is woken, since any of them may have gone to sleep during the pause.
        vDec_SetState(session, kVDecExecute);
        vDec_Wake(session, kVDecStepForward);
        vDec_Wake(session, kVDecStepReverse);
        vDec_Wake(session, kVDecStepPixel);
        if (session->hasStreamStep != 0) {
            vDec_Wake(session, kVDecStepStream);
        }
    } else {
        status =
            session->state == kVDecExecute ? HFI_ERR_SESSION_SAME_STATE : HFI_ERR_SESSION_INCORRECT_STATE;
    }
    vDec_SendReply(session, HFI_MSG_SESSION_RESUME_DONE, status);
    return 1;
}

// Turns the requested type into a subState for the forward step and returns while the flush is
// still running. Refusals are answered here with a flush-done reply that repeats the requested
// type.
uint32_t vDec_SessionFlush(QuarnVideoDecoder* session, const uint32_t* packet) {
    if (SizeWrong(session, packet, kFlushSize,
                  "%s(%d): HostDriver: vDec_SessionFlush command size error!\n")) {
        return 0;
    }
    const uint32_t type = packet[3];
    auto reply = [session, type](uint32_t status) { vDec_SendFlushDone(session, status, type); };
    QuarnDec_WaitHwDone(session);
    if (session->state != kVDecPaused && session->state != kVDecExecute) {
        reply(HFI_ERR_SESSION_INCORRECT_STATE);
        return 1;
    }
    QuarnMutex_Lock(session->stateMutex);
    // 0 means no valid type was found. Input, output and all become 1, 2 and 4; a flush of the
    // second output alone is refused like an unknown type.
    uint8_t subState = 0;
    switch (type) {
    case kFlushInput:
        subState = 1;
        break;
    case kFlushOutput:
        subState = 2;
        break;
    case kFlushAll:
        subState = 4;
        break;
    default:
        break;
    }
    if (subState == 0) {
        // The lock is released before logging and replying, so that neither happens while other
        // users of the state are held up.
        QuarnMutex_Unlock(session->stateMutex);
        if (type == kFlushOutput2) {
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Flush on Output2 is not valid", __func__, __LINE__);
        } else {
            QuarnDiag_Printf(QUARN_DBG_ERROR,
                             "%s(%d): QuarnDecoder: Flush Command with Invalid Flush Type %d ", __func__,
                             __LINE__, static_cast<int>(type));
        }
        reply(HFI_ERR_SESSION_INVALID_PARAMETER);
        return 1;
    }
    session->subState = subState;
    // The pending state remembers where the flush began, so that a paused session can be told from
    // an executing one when it ends. The signal is cleared with the lock still held:
    // vDec_CompleteTransition needs that lock first, so its completion cannot be erased.
    session->state = session->state == kVDecExecute ? kVDecFlushPendingExecute : kVDecFlushPendingPaused;
    (void)QuarnSignal_Clear(session->transitionDone);
    QuarnMutex_Unlock(session->stateMutex);
    vDec_Wake(session, kVDecStepForward);
    return 1;
}

// Resumes decoding after a sequence change once the host has supplied new buffers. Success has no
// reply of its own; the woken steps are the only effect. A failure is posted as an error event
// that names this command.
uint32_t vDec_SessionContinue(QuarnVideoDecoder* session, const uint32_t* packet) {
    if (SizeWrong(session, packet, kCommandSize,
                  "%s(%d): HostDriver: vDec_SessionContinue command size error!\n")) {
        return 0;
    }
    QuarnDec_WaitHwDone(session);
    SelectCore(session, "ThreadSet ID switched %d->%d\n ");
    // Each check runs only if the ones before it passed, so pools are not made from missing or
    // undersized buffers.
    bool ready = InternalBuffersSet(session);
    if (ready && !HostBuffersSuffice(session)) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Buffer size not set by host for Output/Output2.", __func__,
                         __LINE__);
        ready = false;
    }
    if (ready && vDec_CreateBufferPools(session) == 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Could not create Buffer pool(s).", __func__, __LINE__);
        ready = false;
    }
    if (ready) {
        session->seqChangeState = 0;
    }
    // This tests the outstanding change and not ready: if seqChangeState was already 0, the steps
    // are woken even when a check above failed.
    if (session->seqChangeState != 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): All Required Buffers are not set!", __func__, __LINE__);
        vDec_SessionError(session, HFI_ERR_SESSION_INSUFFICIENT_RESOURCES, HFI_CMD_SESSION_CONTINUE);
        return 0;
    }
    vDec_Wake(session, kVDecStepPixel);
    vDec_Wake(session, kVDecStepForward);
    return 1;
}

// Takes an idle session back to loaded, undoing the load. It is refused while either output still
// holds buffers.
uint32_t vDec_SessionReleaseResources(QuarnVideoDecoder* session, const uint32_t* packet) {
    (void)packet;
    QuarnDec_WaitHwDone(session);
    uint32_t status = 0;
    if (session->state == kVDecIdle) {
        if (session->outputsHeld != 0 || session->outputs2Held != 0) {
            // The host must have every output back (a flush) before the pools go.
            QuarnDiag_Printf(QUARN_DBG_ERROR,
                             "%s(%d): QuarnDecoder: Release Resources with output buffers held", __func__,
                             __LINE__);
            status = HFI_ERR_SESSION_INCORRECT_STATE;
        } else {
            DestroyInputQueue(session);
            // Back in loaded, the session can be loaded again with new settings or destroyed,
            // which vDec_SessionDestroy allows only in this state.
            vDec_SetState(session, kVDecLoaded);
            session->seqInit = 0;
        }
    } else if (session->state == kVDecLoaded) {
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         "%s(%d): QuarnDecoder: Release Resources Command received in LOADED state", __func__,
                         __LINE__);
        status = HFI_ERR_SESSION_SAME_STATE;
    } else {
        status = HFI_ERR_SESSION_INCORRECT_STATE;
    }
    // Also reached by a release in the loaded state, which is how the load counted by a failed
    // vDec_SessionLoadResources is given back. Clearing the flag prevents a second decrement.
    if (session->state == kVDecLoaded && session->loadCounted != 0) {
        QuarnCoreLoadDec(session->coreIndex);
        session->loadCounted = 0;
    }
    vDec_SendReply(session, HFI_MSG_SESSION_RELEASE_RESOURCES_DONE, status);
    return 1;
}

// The common start of a codec's release-buffers command: checks the packet length, then waits for
// a running transition. On false the error is already posted and the caller has only to stop.
bool vDec_BeginReleaseBuffers(QuarnVideoDecoder* session, const uint32_t* packet, const char* text) {
    const auto* command = reinterpret_cast<const VDecBuffersCmd*>(packet);
    // Computed without wrap; a count of 0 for a type whose first address is read is refused.
    const uint32_t expected = vDec_BuffersCmdSize(command->bufferType, command->count);
    if (expected == 0 || command->size != expected) {
        vDec_SessionError(session, HFI_ERR_SESSION_BAD_PACKET_SIZE, 0);
        QuarnDiag_Printf(QUARN_DBG_ERROR, text, __func__, __LINE__, static_cast<int>(command->size),
                         static_cast<int>(expected));
        return false;
    }
    QuarnDec_WaitHwDone(session);
    return true;
}

// Answers the release of internal buffers. It expects a packet that passed
// vDec_BeginReleaseBuffers, because the count is used here without being compared with the packet
// length again.
uint32_t vDec_SessionReleaseBuffers(QuarnVideoDecoder* session, const uint32_t* packet) {
    const auto* command = reinterpret_cast<const VDecBuffersCmd*>(packet);
    const uint32_t type = command->bufferType;
    // A range test, so the internal buffer types must be numbered without foreign values between
    // the two ends.
    if (type < HFI_BUFFER_INTERNAL_PERSIST || type > HFI_BUFFER_INTERNAL_SCRATCH_1) {
        vDec_SessionError(session, HFI_ERR_SESSION_UNSUPPORTED_BUFFER_TYPE, HFI_CMD_SESSION_RELEASE_BUFFERS);
        return 1;
    }
    // The reply is sent only when this word is 1; otherwise the command succeeds silently.
    if (command->word6 != 1) {
        return 1;
    }
    // The reply is a header plus one 4-byte address per buffer: with a 20-byte header and 3
    // buffers it takes 32 bytes. It must fit the session's message buffer.
    const uint32_t bytes = sizeof(VDecReleaseBuffersDoneMsg) + 4 * command->count;
    if (bytes > VDEC_MESSAGE_BUFFER_SIZE) {
        vDec_SessionError(session, HFI_ERR_SESSION_BAD_PACKET_SIZE, HFI_CMD_SESSION_RELEASE_BUFFERS);
        return 0;
    }
    auto* reply = reinterpret_cast<VDecReleaseBuffersDoneMsg*>(session->messageBuffer);
    *reply = VDecReleaseBuffersDoneMsg{bytes, HFI_MSG_SESSION_RELEASE_BUFFERS_DONE, session->sessionId, 0,
                                       command->count};
    // Copies the address list from behind the command header to behind the five reply words. The
    // header length is divided by 4 because packet points to words.
    std::memcpy(session->messageBuffer + 5, packet + VDEC_BUFFERS_CMD_HEADER / 4, 4 * command->count);
    QuarnHostDriver_SendSessionMsg(session->hostDriver, session->messageBuffer);
    return 1;
}

// Only a loaded session can be destroyed; otherwise nothing is freed and the error code is
// returned. After a return of 0 the session pointer is no longer valid.
uint32_t vDec_SessionDestroy(QuarnVideoDecoder* session) {
    QuarnDiag_Printf(QUARN_DBG_HIGH, "vDecoder: Destroying Session id %d\n",
                     static_cast<int>(session->sessionId));
    if (session->state != kVDecLoaded) {
        return HFI_ERR_SESSION_INCORRECT_STATE;
    }
    DestroyInputQueue(session);
    if (session->loadCounted != 0) {
        QuarnCoreLoadDec(session->coreIndex);
    }
    Teardown(session);
    return 0;
}

// Ends a session from any state: it lets a running transition finish, has the forward path
// complete the abort, then frees everything. The session pointer is no longer valid on return.
uint32_t vDec_SessionAbort(QuarnVideoDecoder* session) {
    QuarnDiag_Printf(QUARN_DBG_HIGH, "QuarnDecoder: ABORT ");
    QuarnDec_WaitHwDone(session);
    vDec_SetState(session, kVDecAbortPending);
    // Without an event the forward step cannot be woken, so nobody would complete the transition
    // and the wait would not end.
    if (session->forwardSignal->event != nullptr) {
        RunTransition(session);
    }
    // Comes after the transition, because the forward path may still be returning queued inputs
    // until it completes.
    DestroyInputQueue(session);
    if (session->loadCounted != 0) {
        QuarnCoreLoadDec(session->coreIndex);
    }
    Teardown(session);
    return 0;
}
