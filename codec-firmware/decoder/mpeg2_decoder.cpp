// The MPEG-1/MPEG-2 session front end: creation and teardown of the session object around the generic
// decoder session, the operation table, the internal buffers, and the step dispatchers that run the
// pipeline and relay a state transition from the forward path through the driver and the reverse path.
#include <cstring>

#include "memheap.h"
#include "mp2_decoder.h"
#include "pmx_thread_info.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_frontend_table.h"
#include "quarn_main_task.h"
#include "quarn_msg.h"
#include "quarn_thread.h"
#include "vdec_session_ops.h"

namespace {

constexpr const char* kSource = "mpeg2_decoder";
constexpr uint32_t kCodecIndex = 2;

// The cast is unchecked, so each operation and step must be handed the Mpeg2Decoder itself, the
// pointer that mpeg2Dec_Initialize passes to vDec_Initialize and QuarnSession_Bind.
Mpeg2Decoder* Decoder(void* object) {
    QUARN_ASSERT(object != nullptr, kSource);
    return static_cast<Mpeg2Decoder*>(object);
}

// The pool and both queues are members of d, so d is freed last. The base session is not ended
// here: Destroy and Abort do that first, and neither may touch d afterwards.
void Teardown(Mpeg2Decoder* d) {
    VBUF_DestroyPool(&d->framePool);
    vsys_queue_Destroy(&d->spQueue);
    vsys_queue_Destroy(&d->reorderQueue);
    QuarnHeap_Free(d);
}

// In kVDecExecute this repeats the forward step until it returns nonzero; from kVDecAbortPending
// upwards it makes one transition call instead. A transition is relayed from here to Driver, then
// to ReversePath and back here, with transitionStep recording whose turn it is: Driver moves 1 to
// 2, 4 to 5 and 7 to 8, and ReversePath moves 2 to 3, 5 to 6 and 8 to 9.
void ForwardPath(void* object) {
    Mpeg2Decoder* d = Decoder(object);
    QuarnVideoDecoder* base = d->base;
    QuarnThread_SetInfo(kCodecIndex, base->sessionId, base->taskSlot);
    (void)QuarnSignal_Clear(base->forwardSignal);
    // Read after the signal is cleared, so a signal raised while the work below runs is not wiped
    // by this pass.
    const uint8_t state = base->state;
    // Depends on the numeric order of the state values, as do the < and >= tests in ReversePath. A
    // state inserted in the enumeration changes which branches it takes in both.
    if (state >= kVDecAbortPending) {
        mpeg2Dec_ForwardTransition(d);
        return;
    }
    if (state != kVDecExecute) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "MPEG2Decoder: State = PAUSED/IDLE/LOADED/ERROR");
        return;
    }
    while (mpeg2Dec_RunForwardStep(d) == 0) {
    }
}

// Outside kVDecExecute the driver does no decoding: it performs its share of the transition
// selected by transitionStep and wakes the reverse path.
void Driver(void* object) {
    Mpeg2Decoder* d = Decoder(object);
    QuarnVideoDecoder* base = d->base;
    QuarnThread_SetInfo(kCodecIndex, base->sessionId, base->taskSlot);
    (void)QuarnSignal_Clear(base->pixelSignal);
    if (base->state == kVDecExecute) {
        while (mpeg2Dec_RunDriverStep(d) == 0) {
        }
        return;
    }
    switch (d->transitionStep) {
    case 1:
        // Inputs are dropped here for sub-states 1 and 4 alone, whereas step 7 drops them
        // unconditionally. spStep restarts from 0 in both steps; step 4 leaves inputs and spStep
        // as they are.
        if (base->subState == 1 || base->subState == 4) {
            mpeg2Dec_DropInputs(d);
        }
        d->spStep = 0;
        d->transitionStep = 2;
        break;
    case 4:
        d->transitionStep = 5;
        break;
    case 7:
        mpeg2Dec_DropInputs(d);
        d->spStep = 0;
        d->transitionStep = 8;
        break;
    default:
        // It is not the driver's turn, so it leaves without a wake and the relay does not move on.
        return;
    }
    vDec_Wake(base, kVDecStepReverse);
}

// Each branch that does work falls through to the wake of the forward path, which closes the
// relay. The state is sampled once, so all the tests below judge the same value.
void ReversePath(void* object) {
    Mpeg2Decoder* d = Decoder(object);
    QuarnVideoDecoder* base = d->base;
    QuarnThread_SetInfo(kCodecIndex, base->sessionId, base->taskSlot);
    (void)QuarnSignal_Clear(base->reverseSignal);
    const uint8_t state = base->state;
    // On this route the step is just acknowledged: neither the reverse path nor the drain runs,
    // unlike steps 2 and 8.
    if (state == kVDecSuspendPending && d->transitionStep == 5) {
        d->transitionStep = 6;
    } else if (state == kVDecAbortPending && d->transitionStep == 8) {
        mpeg2Dec_ReverseDrain(d);
        d->transitionStep = 9;
    } else if (state < kVDecExecute) {
        return;
    } else {
        mpeg2Dec_RunReversePath(d);
        // The reverse path runs once more before the drain, and step 3 is set after both, so the
        // forward path sees 3 when the reverse side has finished its part.
        if (state >= kVDecAbortPending && d->transitionStep == 2) {
            mpeg2Dec_ReverseDrain(d);
            d->transitionStep = 3;
        }
    }
    vDec_Wake(base, kVDecStepForward);
}

// The initialiser is positional: the reverse path comes second and the driver third, although a
// transition visits the driver first.
constexpr DecTaskFns kSteps = {ForwardPath, ReversePath, Driver, nullptr};

QuarnVideoDecoder* Base(void* object) {
    return Decoder(object)->base;
}

// Each path returns 1, so the return value does not tell whether the buffers were accepted. The
// generic session handles the packet first; this function then validates the entries and records
// the internal buffers.
uint32_t SetBuffers(void* object, const uint32_t* packet) {
    Mpeg2Decoder* d = Decoder(object);
    QuarnVideoDecoder* base = d->base;
    if (vDec_SessionSetBuffers(base, packet) == 0) {
        return 1;
    }
    const auto* command = reinterpret_cast<const VDecBuffersCmd*>(packet);
    // The header constant is in bytes and packet counts 32-bit words, hence the division by 4.
    const uint32_t* entries = packet + VDEC_BUFFERS_CMD_HEADER / 4;
    if (vDec_validateBuffer(base, entries, command->count, command->bufferType) == 0) {
        return 1;
    }
    auto internal = [&](VDecInternalKind kind, VDecBufferKind requirement, const char* text) {
        // A buffer of exactly the required size passes. A smaller one is reported to the host and
        // puts the session in the error state, leaving the recorded size, address and set flag
        // untouched.
        if (command->bufferSize < vDec_Req(base, requirement).size) {
            const uint32_t message[7] = {28,
                                         HFI_MSG_EVENT_NOTIFY,
                                         base->sessionId,
                                         HFI_EVENT_SESSION_ERROR,
                                         HFI_ERR_SESSION_INSUFFICIENT_RESOURCES,
                                         HFI_CMD_SESSION_SET_BUFFERS,
                                         0};
            QuarnHostDriver_SendSessionMsg(base->hostDriver, message);
            QuarnDiag_Printf(QUARN_DBG_ERROR, text, __func__, __LINE__);
            vDec_SetState(base, kVDecError);
            return;
        }
        base->internalSize[kind] = command->bufferSize;
        base->internalAddress[kind] = entries[0];
        base->internalSet[kind] = 1;
    };
    switch (command->bufferType) {
    case HFI_BUFFER_INTERNAL_SCRATCH_1:
        internal(kVDecScratch1, VDecBufferKind::Scratch1,
                 "%s(%d): Mpeg4 Decoder:  mpeg2Dec_SessionSetBuffers.  nBufferSize is insuffiencet!");
        break;
    case HFI_BUFFER_INTERNAL_PERSIST_1:
        // Called before internal() because the Persist requirement is looked up at the moment of
        // the comparison.
        mpeg2Dec_CalcBufSize(base);
        internal(kVDecPersist, VDecBufferKind::Persist,
                 "%s(%d): Mpeg4 Decoder:  mpeg2Dec_SessionSetBuffers.  Internal Persist nBufferSize is "
                 "insuffiencet!");
        break;
    // Picture and stream buffers need nothing beyond the generic handling and the validation
    // above.
    case HFI_BUFFER_INPUT:
    case HFI_BUFFER_OUTPUT:
    case HFI_BUFFER_OUTPUT2:
        break;
    default:
        vDec_SessionError(base, HFI_ERR_SESSION_UNSUPPORTED_SETTING, HFI_CMD_SESSION_SET_BUFFERS);
        QuarnDiag_Printf(
            QUARN_DBG_ERROR,
            "%s(%d): HostDriver: mpeg2Dec_SessionSetBuffers. HFI_ERR_SESSION_UNSUPPORTED_SETTING!", __func__,
            __LINE__);
        vDec_SetState(base, kVDecError);
        break;
    }
    return 1;
}

// Scratch 1 is checked here against the address SetBuffers recorded; a mismatch posts a session
// error and returns 1 without reaching the generic release. Other buffer types go straight to it.
uint32_t ReleaseBuffers(void* object, const uint32_t* packet) {
    Mpeg2Decoder* d = Decoder(object);
    QuarnVideoDecoder* base = d->base;
    if (!vDec_BeginReleaseBuffers(
            base, packet, "%s(%d): mpeg2Dec_SessionReleaseBuffers packet size %d wrong -- expect %d !\n")) {
        return 0;
    }
    const auto* command = reinterpret_cast<const VDecBuffersCmd*>(packet);
    if (command->bufferType == HFI_BUFFER_INTERNAL_SCRATCH_1) {
        const uint32_t address = packet[VDEC_BUFFERS_CMD_HEADER / 4];
        // Tested before the comparison: with nothing held the recorded address is 0, and a packet
        // carrying address 0 would otherwise match it.
        if (base->internalAddress[kVDecScratch1] == 0) {
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Internal Scratch Address is NULL.", __func__,
                             __LINE__);
            vDec_SessionError(base, HFI_ERR_SESSION_INVALID_PARAMETER, HFI_CMD_SESSION_RELEASE_BUFFERS);
            return 1;
        }
        if (address != base->internalAddress[kVDecScratch1]) {
            QuarnDiag_Printf(QUARN_DBG_ERROR,
                             "%s(%d): Invalid Internal Scratch address received in ReleaseBuffers command",
                             __func__, __LINE__);
            vDec_SessionError(base, HFI_ERR_SESSION_INVALID_PARAMETER, HFI_CMD_SESSION_RELEASE_BUFFERS);
            return 1;
        }
        // Released: a second release of the same address finds none held.
        base->internalSet[kVDecScratch1] = 0;
        base->internalAddress[kVDecScratch1] = 0;
    }
    return vDec_SessionReleaseBuffers(base, packet);
}

// The decoder is freed only when the base session reports 0. On another status the object stays
// whole, and the caller gets that status.
uint32_t Destroy(void* object) {
    Mpeg2Decoder* d = Decoder(object);
    const uint32_t status = vDec_SessionDestroy(d->base);
    if (status == 0) {
        Teardown(d);
    }
    return status;
}

// Unlike Destroy, this has no path that keeps the object: a nonzero status fails the assertion,
// and Teardown follows.
uint32_t Abort(void* object) {
    Mpeg2Decoder* d = Decoder(object);
    QuarnDiag_Printf(QUARN_DBG_HIGH, "mpeg2Decoder: Aborting Session ");
    const uint32_t status = vDec_SessionAbort(d->base);
    QUARN_ASSERT(status == 0, kSource);
    Teardown(d);
    return 0;
}

// Base lets the generic operations reach the base session from the bound object; the four
// functions listed replace the generic handling with the versions above.
constexpr SessionOps kMpeg2Ops = vDec_GenericSessionOps<Base>({SetBuffers, ReleaseBuffers, Destroy, Abort});

} // namespace

// Builds the decoder in stages and returns 1, or 0 after undoing the stages already completed. A
// new resource needs its release in each later failure branch as well as in Teardown.
uint32_t mpeg2Dec_Initialize(SessionBinding* binding, uint32_t sessionId, uint32_t slot, uint32_t codec) {
    auto* d = static_cast<Mpeg2Decoder*>(QuarnHeap_Malloc(sizeof(Mpeg2Decoder)));
    if (d == nullptr) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): MPEG2Decoder: No memory to create the decoder instance!",
                         __func__, __LINE__);
        return 0;
    }
    std::memset(d, 0, sizeof *d);
    auto* driver = static_cast<QuarnHostDriver*>(QuarnMain_Tasks().hostDriver);
    d->base = vDec_Initialize(d, sessionId, slot, codec, &kSteps, driver);
    if (d->base == nullptr) {
        QuarnDiag_Printf(QUARN_DBG_FATAL, "%s(%d): MPEG2Decoder: Decoder Initilization failed!", __func__,
                         __LINE__);
        QUARN_ASSERT(false, kSource);
    }
    QuarnVideoDecoder* base = d->base;
    base->internalRequired[kVDecPersist] = 1;
    if (codec == QUARN_CODEC_MPEG1) {
        base->hwStandard = 3;
        base->fieldLayout = 0;
    } else if (codec == QUARN_CODEC_MPEG2) {
        base->hwStandard = 4;
        base->fieldLayout = 1;
    } else {
        // The codec is checked before the pool and queues exist, so the base session and the
        // decoder are all there is to undo.
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): MPEG2Decoder: Invalid sessionType!", __func__, __LINE__);
        (void)vDec_SessionDestroy(base);
        QuarnHeap_Free(d);
        return 0;
    }
    base->profile = 1;
    base->level = 1;
    QuarnSession_Bind(d, &kMpeg2Ops, binding, sessionId);
    base->bufSizeHook = mpeg2Dec_CalcBufSize;
    // The || skips the queue when the pool fails. The branch serves both failures and leaves
    // spQueue out of the cleanup, since it was not created in either case.
    if (VBUF_CreatePool(MP2_RECORDS, MP2_RECORD_SIZE, &d->framePool, VBUF_POOL_OWNED) == 0 ||
        vsys_queue_Create(&d->spQueue, nullptr, sizeof(uint32_t), MP2_QUEUE_DEPTH, nullptr, 0) == 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): MPEG2Decoder: Failed to create SP Task queue!", __func__,
                         __LINE__);
        VBUF_DestroyPool(&d->framePool);
        (void)vDec_SessionDestroy(base);
        QuarnHeap_Free(d);
        return 0;
    }
    if (vsys_queue_Create(&d->reorderQueue, nullptr, sizeof(uint32_t), MP2_QUEUE_DEPTH, nullptr, 0) == 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): MPEG2Decoder: Failed to create Reorder Task queue!",
                         __func__, __LINE__);
        vsys_queue_Destroy(&d->spQueue);
        VBUF_DestroyPool(&d->framePool);
        (void)vDec_SessionDestroy(base);
        QuarnHeap_Free(d);
        return 0;
    }
    // The memset left these at 0, so both directions have to be marked corrupt explicitly for a
    // new session.
    d->corruptForward = 1;
    d->corruptBackward = 1;
    mpeg2Dec_SetSequenceDefaults(&d->seq);
    // Set after the defaults so that they cannot overwrite it.
    d->seq.mpeg1 = codec == QUARN_CODEC_MPEG1 ? 1 : 0;
    return 1;
}

uint32_t mpeg2Dec_FrontEndCreate(SessionBinding* binding, uint32_t sessionId, uint32_t slot, uint32_t codec) {
    return mpeg2Dec_Initialize(binding, sessionId, slot, codec);
}
