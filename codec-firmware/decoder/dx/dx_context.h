// The host-parsed command layer (host mode 2): the host parses the bitstreams itself and sends, per
// picture, the parameters the firmware would otherwise parse. A context (one for the decoder on core 0,
// and one for the encoder on core 1 where the hardware routes both through the layer) owns up to 256
// sessions, a command queue served by its forward task, two stage queues, a forward feedback queue and a
// reverse queue that hands completions to the host strictly in the order of their sequence numbers.
#pragma once

#include <atomic>
#include <cstdint>

#include "quarn_host_driver.h"
#include "quarn_mutex.h"
#include "quarn_rrtask.h"
#include "quarn_signal.h"
#include "vsys_queue.h"

struct DxContext;

inline constexpr uint32_t DX_MAX_SESSIONS = 256;
inline constexpr uint32_t DX_MAX_ELEMENT_BYTES = 2048;
inline constexpr uint32_t DX_QUEUE_NODES = 128;
inline constexpr uint32_t DX_STAGING_BYTES = 32;

// Element of the SP-stage and AP-stage queues. work is the codec's per-picture record, or 0 when the
// picture failed and only an error completion is to be produced.
struct DxStageTask {
    uint32_t sessionId;
    uint32_t sequence;
    uint32_t work;
};
static_assert(sizeof(DxStageTask) == 12);

// Element of the reverse queue: {element size, sequence number, one HFI message as the host gets it}.
inline constexpr uint32_t DX_COMPLETION_HEADER_WORDS = 2;

// What a session's process-command operation did with the packet at the command queue's head.
enum class DxCommandResult : uint32_t {
    Done = 0,   // carried out (or refused with its completion): the packet leaves the queue
    NoRoom = 1, // a ring or pool of a stage had no room: the packet stays at the head, and the session
                // resumes it, the same packet, once a stage has freed room (dx_StageFreedRoom)
};

// The operation table of one codec's host-parsed sessions; entries 0 and 7 stay empty.
struct DxSessionOps {
    void* unused0;
    DxCommandResult (*processCommand)(DxContext* context, const uint32_t* packet);
    // Set buffers and set property: 0, or the HFI error the host is told of in a session-error event.
    uint32_t (*setBuffers)(void* session, const uint32_t* packet);
    uint32_t (*setProperty)(void* session, const uint32_t* packet);
    void (*apStageStep)(DxContext* context, const DxStageTask* task);
    void (*spStageStep)(DxContext* context, const DxStageTask* task);
    uint32_t (*destroy)(void* session); // HFI error code, 0 when destroyed
    void* unused7;
};

// The kind of session an operation table serves: a command is carried out only for a session of its kind.
enum class DxSessionKind : uint32_t { None = 0, Decoder = 1, Encoder = 2 };

struct DxSessionRecord {
    void* object; // the codec's session, null while the identifier is free
    const DxSessionOps* operations;
    uint8_t tagIndex; // index into the codec tag table, for the debug prefix
    DxSessionKind kind;
    uint32_t concealedMbs;    // last values of the codec's picture-done message
    uint32_t errorIndication; // read by the decode-statistics command
};

// A codec initialiser (session record, session id, codec, domain) fills the record's object and
// operations and returns an HFI error code, 0 on success.
using DxSessionInitialiser = uint32_t (*)(DxSessionRecord* record, uint32_t sessionId, uint32_t codec,
                                          uint32_t domain);

// The codec initialisers session creation calls; a null entry is a codec whose host-parsed session this
// firmware does not have (the initialisation is answered with an unsupported-session error).
struct DxCodecInitialisers {
    DxSessionInitialiser h264Decoder;
    DxSessionInitialiser vpxDecoder;
    DxSessionInitialiser h265Decoder;
    DxSessionInitialiser encoder;
    // The encoder's host-parsed handlers, each (context, packet); a null one drops its command. A handler
    // whose answers find no room in the reverse queue leaves the packet at the head (NoRoom).
    DxCommandResult (*encoderSequenceHeader)(DxContext* context, const uint32_t* packet); // 0x11003
    DxCommandResult (*encoderFlush)(DxContext* context, const uint32_t* packet);          // 0x111003
    DxCommandResult (*encoderEndOfStream)(DxContext* context, const uint32_t* packet);    // 0x111004
    DxCommandResult (*encoderStop)(DxContext* context, const uint32_t* packet);           // 0x111005
    DxCommandResult (*encoderStart)(DxContext* context, const uint32_t* packet);          // 0x111006
    void (*encoderFeedback)(DxContext* context, const uint32_t* element);                 // 8-byte feedback
};

// The hardware core's shared signal references the codec steps use (bound at start-up).
struct DxCoreSignals {
    const SignalRef* worker;
    const SignalRef* unused;
    const SignalRef* pixel20;
    const SignalRef* stream;
    const SignalRef* pixel8;
    const SignalRef* hwReset;
};

struct DxContext {
    TaskClosure reverseClosure;
    TaskClosure forwardClosure;
    TaskClosure spStageClosure;
    TaskClosure apStageClosure;
    vsys_queue commandQueue;
    vsys_queue apStageQueue;
    vsys_queue spStageQueue;
    vsys_queue reverseQueue;
    vsys_queue feedbackQueue;
    SignalRef* apStageSignal;
    SignalRef* spStageSignal;
    SignalRef* forwardSignal;
    SignalRef* reverseSignal;
    DxCoreSignals coreSignals;
    QuarnHostDriver* hostDriver;
    DxSessionRecord sessions[DX_MAX_SESSIONS];
    std::atomic<uint32_t> sequence; // the next completion's sequence number
    uint32_t expected;              // the reverse task's next number to deliver
    uint32_t staging[DX_STAGING_BYTES / 4];
    uint32_t copyBuffer[DX_MAX_ELEMENT_BYTES / 4];
    // Sequence numbers taken whose completion the full reverse queue could not hold: the reverse task
    // passes over them, so that one lost completion does not hold back every later one.
    QuarnMutex lostGuard;
    uint32_t lostSequences[DX_QUEUE_NODES];
    uint32_t lostCount;
    uint32_t syncObject; // shared-memory address set by command 0x10009
    uint32_t feedback;   // 1 when the forward feedback queue exists
    uint32_t core;
    const DxCodecInitialisers* initialisers;
    // A command at the head of the command queue waits for room in the reverse queue: the reverse task
    // signals the forward task once it has delivered a completion.
    std::atomic<uint32_t> waitsForReverseRoom;
};

// dx_CreateContext (core, record, feedback): allocates the context, registers its four tasks in slot core
// of the core's round-robin tasks and creates its queues. 1 on success, 0 when memory ran out.
int dx_CreateContext(uint32_t core, QuarnDxRecord* record, uint32_t feedback);
// The same context without the round-robin tasks: the four signal references are bits 0-3 (forward,
// reverse, AP stage, SP stage) of the event given, and the rounds are run by whoever waits on it.
DxContext* dx_CreateDetachedContext(QuarnHostDriver* driver, SignalEvent* event, uint32_t feedback);

// The context whose session table holds the record (an initialiser is given the record only).
DxContext* dx_ContextOfRecord(DxSessionRecord* record, uint32_t sessionId);

// Installs the layer's functions for the host driver (QuarnDxLayer_Install).
void dx_InstallLayer();

// Routing when the hardware routes both codecs through the layer (from the host-driver task).
void dx_ProcessCommand(DxContext* decoder, DxContext* encoder, const uint32_t* packet);
// 1 when queued, 0 when the command queue is full.
int dx_QueueCommand(DxContext* context, const uint32_t* packet);
// Session initialisation (0x10007).
void dx_createSession(DxContext* context, const uint32_t* packet);

// System commands, each from the forward task.
void dx_sysSetResource(DxContext* context, const uint32_t* packet);
void dx_sysReleaseResource(DxContext* context, const uint32_t* packet);
void dx_SysGetProperty(DxContext* context, const uint32_t* packet);
void dx_sysCopyData(DxContext* context, const uint32_t* packet);

// Takes the next sequence number, indivisibly (the host-driver task, the forward task and codec steps
// take them).
uint32_t dx_TakeSequence(DxContext* context);
// Builds a completion {size, sequence, message} in the buffer and returns it.
uint32_t* dx_BuildCompletion(uint32_t* buffer, uint32_t sequence, const uint32_t* message, uint32_t words);
// 1 queued (the reverse task is signalled), 0 the reverse queue is full: the completion is lost, and its
// sequence number is noted so that the reverse task does not wait for it.
int dx_QueueToReorder(DxContext* context, const uint32_t* completion);
// The command at the head of the command queue waits for room in the reverse queue (it returned NoRoom).
void dx_WaitForReverseRoom(DxContext* context);
// The same without signalling, for the reverse task putting back an early completion.
int dx_RequeueToReorder(DxContext* context, const uint32_t* completion);

// Passes over the sequence numbers whose completions were lost (from the reverse task): true when the
// expected number moved.
bool dx_PassLostSequences(DxContext* context);

// A stage step freed room in a ring or pool: a command waiting at the head of the command queue is tried
// again (the forward task is signalled).
void dx_StageFreedRoom(DxContext* context);

// One round of each task (what the task does each time its signal is set).
void dx_ForwardRound(DxContext* context);
void dx_ReverseRound(DxContext* context);
void dx_SpStageRound(DxContext* context);
void dx_ApStageRound(DxContext* context);
// The task step functions registered with the round-robin tasks.
void dx_ForwardPathTask(void* context);
void dx_ReversePath(void* context);
void dx_SpStageTask(void* context);
void dx_ApStageTask(void* context);

// True when [address, address + length) is a whole, word-aligned extent inside the host's shared window
// that leaves the host interface's queue table, headers, queues and failure-reason buffer alone.
bool dx_HostExtentValid(uint32_t address, uint32_t length);
