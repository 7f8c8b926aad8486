// The generic decoder session record (QuarnVideoDecoder), as far as the buffer commands and messages, the
// buffer requirements, plane layouts and extradata of every generic decoder (MPEG-2, VP8/VP9) use it.
// The session's command handlers, step registration and properties build on the same record.
#pragma once

#include <cstdint>

#include "quarn_mutex.h"
#include "quarn_rrtask.h"
#include "quarn_signal.h"
#include "vbuffer.h"
#include "vdec_buffer_req.h"
#include "vdec_messages.h"
#include "vsys_queue.h"

struct QuarnHostDriver;

// Session states; 6 to 10 are transitions that the codec's forward path completes.
enum QuarnVDecState : uint8_t {
    kVDecLoaded = 0,
    kVDecIdle = 1,
    kVDecPaused = 2,
    kVDecAborted = 3,
    kVDecError = 4,
    kVDecExecute = 5,
    kVDecAbortPending = 6,
    kVDecFlushPendingPaused = 7,
    kVDecStopPending = 8,
    kVDecFlushPendingExecute = 9,
    kVDecSuspendPending = 10,
};

// Protection mode of a session whose protection was never set.
inline constexpr uint32_t VDEC_PROTECTION_UNKNOWN = 0x7FFFFFFF;
inline constexpr uint32_t VDEC_MESSAGE_BUFFER_SIZE = 2048;

struct QuarnVideoDecoder;

// The codec's steps, in this order: forward path, reverse path, pixel-engine driver, and the optional
// stream-engine step (null when the codec has none).
struct DecTaskFns {
    QuarnStepFunction forward;
    QuarnStepFunction reverse;
    QuarnStepFunction pixel;
    QuarnStepFunction stream;
};
// The codec's buffer-size computation; it runs the generic one first.
using VDecBufSizeHook = void (*)(QuarnVideoDecoder* session);

// Internal buffer kinds a codec may require: scratch 1 (type 7), scratch (6), persistent (5).
enum VDecInternalKind : uint32_t {
    kVDecScratch1 = 0,
    kVDecScratch = 1,
    kVDecPersist = 2,
    kVDecInternalKinds = 3
};
// Step closures in registration order.
enum VDecStep : uint32_t {
    kVDecStepReverse = 0,
    kVDecStepForward,
    kVDecStepPixel,
    kVDecStepStream,
    kVDecSteps
};

struct QuarnVideoDecoder {
    uint32_t sessionId;
    uint32_t taskSlot;
    uint32_t coreIndex;     // the core whose tasks run the session
    uint32_t requestedCore; // property 0x2002; 1 places the session on core 1 at load resources
    uint32_t codec;         // HFI codec word
    uint8_t hwStandard;     // 3 MPEG-1, 4 MPEG-2
    // Signals of the pipeline (filled by step registration) and the transition handshake.
    SignalRef* streamSignal;
    SignalRef* pixelSignal;
    SignalRef* forwardSignal;
    SignalRef* reverseSignal;
    SignalRef* transitionDone;
    // The core's completion signals, taken at load resources.
    const SignalRef* coreWorker;
    const SignalRef* coreStream;
    const SignalRef* corePixel8;
    const SignalRef* corePixel20;
    const SignalRef* hwResetSignal;
    TaskClosure closures[kVDecSteps];
    uint32_t hasStreamStep;
    uint32_t registered; // the steps are registered with the core's tasks
    uint32_t loadCounted;
    QuarnMutex stateMutex;
    QuarnMutex output2Mutex;
    QuarnMutex codecMutex;
    uint8_t state;
    uint8_t subState; // flush type of a pending flush or stop: 1 input, 2 output, 4 all
    VDecBufSizeHook bufSizeHook;
    vsys_queue* inputQueue; // 60-byte copies of empty-buffer packets
    uint32_t emptyBufferCount;
    uint32_t emptyInputCount; // empty inputs answered at once
    uint32_t outputsHeld;
    uint32_t outputs2Held;
    uint32_t fillBufferCount;
    QuarnHostDriver* hostDriver;
    // Buffer requirements, layouts and pools (index by VDecBufferKind; ports 2 and 3 as 0 and 1).
    BufferRequirement bufReq[static_cast<uint32_t>(VDecBufferKind::Count)];
    PlaneConstraints constraints[2];
    PlaneLayout layouts[2];
    uint32_t layoutComputed[2];
    uint32_t hostOutputCount;
    uint32_t hostOutput2Count;
    uint32_t hostOutputMinCount;
    uint32_t hostOutput2MinCount;
    uint32_t hostBufferSize[2]; // the host's buffer size of the output and second-output ports
    VbufPool* outputPool;
    VbufPool* output2Pool;
    uint32_t primaryOutputEnabled; // 1 at creation
    uint32_t secondOutputEnabled;
    uint32_t downscalerEnabled;
    uint32_t keepAspectRatio;
    uint32_t fieldLayout; // MPEG-2 field pictures: output sizes doubled
    uint32_t extradataMask;
    uint32_t extradataEnabled[2];
    // Internal buffers: required by the codec, set by the host (size and address).
    uint32_t internalRequired[kVDecInternalKinds];
    uint32_t internalSet[kVDecInternalKinds];
    uint32_t internalSize[kVDecInternalKinds];
    uint32_t internalAddress[kVDecInternalKinds];
    // Picture size: in pixels, in macroblocks, aligned (macroblocks x 16), and the second output's.
    uint32_t frameWidth;
    uint32_t frameHeight;
    uint32_t widthMbs;
    uint32_t heightMbs;
    uint32_t width;
    uint32_t height;
    uint32_t output2Width;
    uint32_t output2Height;
    uint32_t maxWidth;
    uint32_t maxHeight;
    uint32_t maxMbs;
    uint32_t inputCount; // input buffers of the host
    uint32_t profile;    // host profile and level codes of the stream
    uint32_t level;
    uint32_t protectionMode;
    uint8_t seqChangeState;
    uint8_t firstFrame;
    uint8_t seqInit;
    uint8_t streamStart;
    // Settings of the properties.
    uint32_t thumbnail;
    uint32_t realtime;
    uint32_t frameRateClass;
    uint32_t priorityGroup;
    uint32_t workMode;
    uint32_t pictureTypes; // 1 intra, 2 predicted, 4 bidirectional
    uint32_t decodeOrder;  // 0x1000001 display order, 0x1000002 decode order
    uint32_t smallerFrameReport;
    uint32_t storedWords[8];
    uint32_t* messageBuffer; // VDEC_MESSAGE_BUFFER_SIZE bytes
};

// Creates the generic session for a codec front end: null after an allocation failure.
QuarnVideoDecoder* vDec_Initialize(void* codecObject, uint32_t sessionId, uint32_t taskSlot, uint32_t codec,
                                   const DecTaskFns* steps, QuarnHostDriver* hostDriver);
// The command handlers: 1 when handled, 0 when refused by the size check.
uint32_t vDec_SessionLoadResources(QuarnVideoDecoder* session, const uint32_t* packet);
uint32_t vDec_SessionStart(QuarnVideoDecoder* session, const uint32_t* packet);
uint32_t vDec_SessionStop(QuarnVideoDecoder* session, const uint32_t* packet);
uint32_t vDec_SessionSuspend(QuarnVideoDecoder* session, const uint32_t* packet);
uint32_t vDec_SessionResume(QuarnVideoDecoder* session, const uint32_t* packet);
uint32_t vDec_SessionFlush(QuarnVideoDecoder* session, const uint32_t* packet);
uint32_t vDec_SessionContinue(QuarnVideoDecoder* session, const uint32_t* packet);
uint32_t vDec_SessionReleaseResources(QuarnVideoDecoder* session, const uint32_t* packet);
uint32_t vDec_SessionReleaseBuffers(QuarnVideoDecoder* session, const uint32_t* packet);
// The start of a codec's release-buffers handler, before it reads the command's first address: false
// after the bad-packet-size error (the text, with the packet's size and the expected one, goes to the
// log); true once a pending transition is done.
bool vDec_BeginReleaseBuffers(QuarnVideoDecoder* session, const uint32_t* packet, const char* text);
uint32_t vDec_SessionSetProperty(QuarnVideoDecoder* session, const uint32_t* packet);
uint32_t vDec_SessionGetProperty(QuarnVideoDecoder* session, const uint32_t* packet);
uint32_t vDec_SessionGetCapabilities(QuarnVideoDecoder* session, const uint32_t* packet);
// Destroy (LOADED only: 0x1006 otherwise) and abort tear the session down and free it; 0 on success.
uint32_t vDec_SessionDestroy(QuarnVideoDecoder* session);
uint32_t vDec_SessionAbort(QuarnVideoDecoder* session);
// Sends a command-done reply {16, type, session, status}.
void vDec_SendReply(QuarnVideoDecoder* session, uint32_t type, uint32_t status);
// The session error event {id 2, code, argument}.
void vDec_SessionError(QuarnVideoDecoder* session, uint32_t code, uint32_t argument);
// Sets the step's signal when the step is registered.
void vDec_Wake(QuarnVideoDecoder* session, VDecStep step);
// The state under the state mutex.
void vDec_SetState(QuarnVideoDecoder* session, uint8_t state);
// The picture size in pixels: macroblock counts, aligned size and the output layout.
void vDec_SetFrameSize(QuarnVideoDecoder* session, uint32_t width, uint32_t height);

// Port index (0 output, 1 second output) of a port number 2 or 3.
[[nodiscard]] inline uint32_t vDec_PortIndex(uint32_t port) {
    return port == 3 ? 1 : 0;
}
[[nodiscard]] inline BufferRequirement& vDec_Req(QuarnVideoDecoder* session, VDecBufferKind kind) {
    return session->bufReq[static_cast<uint32_t>(kind)];
}

// Waits until a pending transition (states 7 to 10) has been completed by the forward path.
void QuarnDec_WaitHwDone(QuarnVideoDecoder* session);
// 1 when the buffers may be used; 0 after the session error event when the session's protection was
// never set (the session then goes to ERROR).
int vDec_validateBuffer(QuarnVideoDecoder* session, const uint32_t* addresses, uint32_t count, uint32_t port);

// The generic empty-buffer and fill-buffer handlers: 1 when the buffer was taken, 0 otherwise.
int vDec_EmptyThisBuffer(QuarnVideoDecoder* session, const uint32_t* packet);
int vDec_FillThisBuffer(QuarnVideoDecoder* session, const uint32_t* packet);
// Returns every output buffer the decoder holds for a port (0 output, 1 second output) to the host.
void vDec_FlushOutput(QuarnVideoDecoder* session, uint32_t port);
// The generic checks of set-buffers, run first by the codec's handler: 1 when the codec may go on with the
// buffers (types 4, 5 and 7), 0 when the command is done here.
int vDec_SessionSetBuffers(QuarnVideoDecoder* session, const uint32_t* packet);
// Release of an output buffer by a codec; returns the remaining reference count.
uint32_t vDec_ReleaseOutputBuffer(QuarnVideoDecoder* session, VbufHandle* buffer);

// Values of the sequence-changed event that the codec gives.
struct VDecSeqChangeValues {
    uint16_t packedLow;
    uint16_t packedHigh;
    uint32_t record1003009;
    uint32_t cropLeft;
    uint32_t cropTop;
    uint32_t cropWidth;
    uint32_t cropHeight;
    uint32_t colour[4];
};
// Sends the sequence-changed event (or the unsupported-stream event when the new size is beyond the
// hardware), then recomputes the output plane layout.
void vDec_SendSequenceChangedMsg(QuarnVideoDecoder* session, uint32_t reason, uint32_t withFormatSelect,
                                 uint32_t formatSelect, const VDecSeqChangeValues* values,
                                 uint32_t record1204004, uint32_t record202001Word);
