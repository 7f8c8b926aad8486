// Context creation, the layer's installation for the host driver, sequence numbers and the reverse
// queue's insertions.
#include "dx_context.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "dx_quarn_venc_host_driver.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_image_components.h"
#include "quarn_main_task.h"
#include "quarn_mem.h"

namespace {

// A context is built in a fixed order: zeroed memory, signal references, closures, binding of the
// references, then the queues, which need the bound event and mask. In use, an answer to the host
// takes a number from sequence, is wrapped with it by dx_BuildCompletion and is pushed to the
// reverse queue, while the reverse task waits for the number in expected. Both counters start at
// 0. A number once taken must reach that queue or be noted in lostSequences, or delivery stops at
// it. The counter is atomic and the lost list has a mutex because different tasks produce
// completions.
constexpr const char* kSource = "dxva_quarn";
constexpr uint32_t kStagePriorityGroup = 1;
constexpr uint32_t kFeedbackBytes = 8;

// The host-parsed sessions this firmware has; the initialisation of any other codec is answered with an
// unsupported-session error.
constexpr DxCodecInitialisers kInitialisers = {nullptr,
                                               nullptr,
                                               nullptr,
                                               QuarnVencDxSessionCreate,
                                               dx_Venc_GetSeqHeader,
                                               dx_sessionEcodeFlush,
                                               dx_sessionEcodeEosDone,
                                               dx_Venc_SessionStop,
                                               dx_Venc_SessionStart,
                                               dx_Venc_RunFeedback};

RoundRobinTask* Task(uint32_t core, QuarnRRKind kind) {
    return static_cast<RoundRobinTask*>(QuarnMain_Tasks().rr[core][static_cast<uint32_t>(kind)]);
}

DxContext* AllocateContext(QuarnHostDriver* driver, uint32_t core) {
    auto* context = static_cast<DxContext*>(QuarnMem_Alloc(sizeof(DxContext)));
    if (context == nullptr) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "QuarnDX: No memory to create the DXVA Framework\n");
        return nullptr;
    }
    // The zeroes are the starting state the layer relies on: session objects null (identifier
    // free), sequence and expected both 0, no lost numbers, no feedback queue, and null signal
    // pointers, which AllocateSignals tests when it undoes a partial allocation.
    std::memset(static_cast<void*>(context), 0, sizeof(DxContext));
    context->hostDriver = driver;
    context->core = core;
    context->initialisers = &kInitialisers;
    return context;
}

// The four signal references (forward, reverse, AP stage, SP stage), each in its own heap block.
bool AllocateSignals(DxContext* context) {
    SignalRef** references[] = {&context->forwardSignal, &context->reverseSignal, &context->apStageSignal,
                                &context->spStageSignal};
    for (SignalRef** reference : references) {
        *reference = static_cast<SignalRef*>(QuarnMem_Alloc(sizeof(SignalRef)));
        if (*reference == nullptr) {
            // References not reached yet are still null from the zeroed context, so just the
            // blocks already taken are freed: when the third allocation fails, the first two go
            // back. The context itself stays with the caller, which frees it.
            for (SignalRef** taken : references) {
                if (*taken != nullptr) {
                    QuarnMem_Free(*taken);
                }
            }
            return false;
        }
        **reference = SignalRef{nullptr, 0};
    }
    return true;
}

void FillClosures(DxContext* context) {
    QuarnTaskClosure_Init(&context->forwardClosure, context, dx_ForwardPathTask);
    QuarnTaskClosure_Init(&context->reverseClosure, context, dx_ReversePath);
    QuarnTaskClosure_Init(&context->spStageClosure, context, dx_SpStageTask);
    QuarnTaskClosure_Init(&context->apStageClosure, context, dx_ApStageTask);
}

// The signal's event and mask are read at this call, so the reference must be bound first;
// AllocateSignals leaves it with a null event and mask 0. A queue that can't be created is treated
// as fatal, not reported to the caller.
void CreateQueue(vsys_queue* queue, VsysInsertFn insert, uint32_t elementSize, const SignalRef* signal,
                 const char* failure) {
    if (vsys_queue_Create(queue, insert, elementSize, DX_QUEUE_NODES, signal->event, signal->mask) != 1) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "%s", failure);
        QUARN_ASSERT(false, kSource);
    }
}

void CreateQueues(DxContext* context, uint32_t feedback) {
    if (QuarnMutex_Create(&context->lostGuard) != 0) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "%s", "QuarnDX: Failed to create the lost-completion guard.");
        QUARN_ASSERT(false, kSource);
    }
    CreateQueue(&context->spStageQueue, nullptr, sizeof(DxStageTask), context->spStageSignal,
                "vpxDecoder: Failed to create SPSG Task queue. ");
    CreateQueue(&context->apStageQueue, nullptr, sizeof(DxStageTask), context->apStageSignal,
                "vpxDecoder: Failed to create AP Task queue.");
    if (feedback != 0) {
        // Feedback shares the forward signal with the command queue, so a wake-up doesn't tell
        // which of the two has work and dx_ForwardRound looks at both. The feedback flag is set
        // only after the queue exists, because the forward task tests it before touching the
        // queue.
        CreateQueue(&context->feedbackQueue, nullptr, kFeedbackBytes, context->forwardSignal,
                    "vpxDecoder: Failed to create Forward Path Feedback queue.");
        context->feedback = 1;
    }
    // Completions and commands vary in length and carry their size in bytes in word 0, hence the
    // sized insertion and nodes of the largest element, 2048 bytes. The stage and feedback queues
    // hold fixed-size elements and pass no insertion function.
    CreateQueue(&context->reverseQueue, vsys_queue_InsertSized, DX_MAX_ELEMENT_BYTES, context->reverseSignal,
                "vpxDecoder: Failed to create Reverse Path Feedback queue.");
    CreateQueue(&context->commandQueue, vsys_queue_InsertSized, DX_MAX_ELEMENT_BYTES, context->forwardSignal,
                "vpxDecoder: Failed to create Command queue.");
}

void SetAllSignals(DxContext* context) {
    (void)QuarnSignal_Set(context->forwardSignal);
    (void)QuarnSignal_Set(context->reverseSignal);
    (void)QuarnSignal_Set(context->apStageSignal);
    (void)QuarnSignal_Set(context->spStageSignal);
}

int CreateContext(uint32_t core, QuarnDxRecord* record, uint32_t feedback) {
    DxContext* context = AllocateContext(static_cast<QuarnHostDriver*>(record->hostDriver), core);
    if (context == nullptr) {
        return 0;
    }
    record->context = context;
    if (!AllocateSignals(context)) {
        QuarnMem_Free(context);
        // The record was given the context before the signals were allocated, so it is reset here;
        // otherwise it would keep a pointer to freed memory.
        record->context = nullptr;
        return 0;
    }
    FillClosures(context);
    QuarnRRTask_AddToGroup(core, kStagePriorityGroup);
    const auto slot = static_cast<int32_t>(core);
    // The registrations are handed the still unbound signal references, so they have to come
    // before CreateQueues, which takes event and mask out of them. The slot number equals the core
    // number.
    QUARN_ASSERT(QuarnRRTask_RegisterTaskFunction(Task(core, QuarnRRKind::Worker), slot,
                                                  &context->forwardClosure, context->forwardSignal) != -1,
                 kSource);
    QUARN_ASSERT(QuarnRRTask_RegisterTaskFunction(Task(core, QuarnRRKind::Backward), slot,
                                                  &context->reverseClosure, context->reverseSignal) != -1,
                 kSource);
    QUARN_ASSERT(QuarnRRTask_RegisterTaskFunction(Task(core, QuarnRRKind::StreamEngine), slot,
                                                  &context->apStageClosure, context->apStageSignal) != -1,
                 kSource);
    QUARN_ASSERT(QuarnRRTask_RegisterTaskFunction(Task(core, QuarnRRKind::PixelEngine), slot,
                                                  &context->spStageClosure, context->spStageSignal) != -1,
                 kSource);
    const QuarnImageSignals* signals = QuarnImage_Signals(core);
    context->coreSignals = DxCoreSignals{&signals->worker, nullptr,          &signals->pixel20,
                                         &signals->stream, &signals->pixel8, QuarnImage_HwResetSignal()};
    CreateQueues(context, feedback);
    // Done last, when the queues exist: each of the four tasks gets a first round without waiting
    // for a producer.
    SetAllSignals(context);
    return 1;
}

void ProcessCommand(void* decoder, void* encoder, const uint32_t* packet) {
    dx_ProcessCommand(static_cast<DxContext*>(decoder), static_cast<DxContext*>(encoder), packet);
}

int QueueCommand(void* context, const uint32_t* packet) {
    return dx_QueueCommand(static_cast<DxContext*>(context), packet);
}

constexpr QuarnDxLayer kLayer = {CreateContext, ProcessCommand, QueueCommand};

} // namespace

int dx_CreateContext(uint32_t core, QuarnDxRecord* record, uint32_t feedback) {
    return CreateContext(core, record, feedback);
}

// All four references share the one event and differ by bit (1, 2, 4, 8), so the waiter can tell
// from the bits which round to run. The core is set to 0, no signal is raised here, and the caller
// gets the context directly instead of through a record. Returns null when memory ran out.
DxContext* dx_CreateDetachedContext(QuarnHostDriver* driver, SignalEvent* event, uint32_t feedback) {
    DxContext* context = AllocateContext(driver, 0);
    if (context == nullptr) {
        return nullptr;
    }
    if (!AllocateSignals(context)) {
        QuarnMem_Free(context);
        return nullptr;
    }
    FillClosures(context);
    QuarnSignal_Bind(context->forwardSignal, event, 0x1);
    QuarnSignal_Bind(context->reverseSignal, event, 0x2);
    QuarnSignal_Bind(context->apStageSignal, event, 0x4);
    QuarnSignal_Bind(context->spStageSignal, event, 0x8);
    CreateQueues(context, feedback);
    return context;
}

// Steps back from the record to sessions[0], then by the table's offset to the start of the
// context. With sessionId 3 the record must be &sessions[3]; an identifier that isn't the record's
// own index gives a wrong address, and nothing here checks it.
DxContext* dx_ContextOfRecord(DxSessionRecord* record, uint32_t sessionId) {
    static_assert(std::is_standard_layout_v<DxContext>);
    auto* table = reinterpret_cast<char*>(record - sessionId);
    return reinterpret_cast<DxContext*>(table - offsetof(DxContext, sessions));
}

void dx_InstallLayer() {
    QuarnDxLayer_Install(&kLayer);
}

// Returns the value before the increment, so the first completion gets 0, the number expected
// starts with. Relaxed order is enough for the numbers to be unique; the queue carries the data
// itself.
uint32_t dx_TakeSequence(DxContext* context) {
    return context->sequence.fetch_add(1, std::memory_order_relaxed);
}

// The size word counts the two header words too: a message of 4 words gives (2 + 4) * 4 = 24
// bytes. The buffer must have room for words + 2 words and must not overlap the message.
uint32_t* dx_BuildCompletion(uint32_t* buffer, uint32_t sequence, const uint32_t* message, uint32_t words) {
    buffer[0] = (DX_COMPLETION_HEADER_WORDS + words) * 4;
    buffer[1] = sequence;
    std::memcpy(buffer + DX_COMPLETION_HEADER_WORDS, message, words * 4);
    return buffer;
}

namespace {

// The number was taken and its completion is lost: without a note the reverse task would wait for it for
// ever and hold back every later completion.
void NoteLost(DxContext* context, uint32_t sequence) {
    // Producers add to the list while the reverse task removes from it, so both hold the guard.
    // The signal is raised after the note is in place, so that the woken task finds it.
    QuarnMutex_Lock(context->lostGuard);
    const bool noted = context->lostCount < DX_QUEUE_NODES;
    if (noted) {
        context->lostSequences[context->lostCount++] = sequence;
    }
    QuarnMutex_Unlock(context->lostGuard);
    if (!noted) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): QuarnDX: lost completion %d not noted\n", __func__,
                         __LINE__, static_cast<int>(sequence));
    }
    (void)QuarnSignal_Set(context->reverseSignal);
}

} // namespace

// Word 1 is the sequence number, which is all that is kept of a completion that finds the queue
// full. Callers may ignore the result, since the loss has been noted by then.
int dx_QueueToReorder(DxContext* context, const uint32_t* completion) {
    if (vsys_queue_Push(&context->reverseQueue, completion) == 1) {
        return 1;
    }
    QuarnDiag_Printf(QUARN_DBG_HIGH, "QuarnDX:Reorder taskQ is full\n");
    NoteLost(context, completion[1]);
    return 0;
}

// A match is overwritten by the last entry and the scan restarts. With expected 5 and the list {7,
// 5, 6}, removing 5 leaves {7, 6}, removing 6 leaves {7}, then 7 goes too and expected ends at 8.
// Numbers not yet due stay in the list for a later call.
bool dx_PassLostSequences(DxContext* context) {
    bool moved = false;
    QuarnMutex_Lock(context->lostGuard);
    for (uint32_t i = 0; i < context->lostCount;) {
        if (context->lostSequences[i] != context->expected) {
            ++i;
            continue;
        }
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): QuarnDX: completion %d was lost, passed over\n", __func__,
                         __LINE__, static_cast<int>(context->expected));
        context->lostSequences[i] = context->lostSequences[--context->lostCount];
        ++context->expected;
        moved = true;
        i = 0; // the next expected number may be noted earlier in the list
    }
    QuarnMutex_Unlock(context->lostGuard);
    return moved;
}

// Only raises the flag; what keeps the packet in the command queue is the NoRoom result returned
// to dx_ForwardRound.
void dx_WaitForReverseRoom(DxContext* context) {
    context->waitsForReverseRoom.store(1, std::memory_order_relaxed);
}

void dx_StageFreedRoom(DxContext* context) {
    (void)QuarnSignal_Set(context->forwardSignal);
}

// The completion being put back isn't due yet, so its return to the queue is no reason to wake the
// reverse task. If it is lost instead, NoteLost does raise the signal, because its number can now
// be passed over.
int dx_RequeueToReorder(DxContext* context, const uint32_t* completion) {
    // A producer may have taken the node the reverse task freed: the completion is then lost like one
    // that found the queue full.
    if (vsys_queue_PushNoSignal(&context->reverseQueue, completion) == 1) {
        return 1;
    }
    QuarnDiag_Printf(QUARN_DBG_HIGH, "QuarnDX:Reorder taskQ is full\n");
    NoteLost(context, completion[1]);
    return 0;
}
