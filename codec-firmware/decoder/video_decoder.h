// The generic decoder session record (QuarnVideoDecoder), as far as the buffer commands and messages, the
// buffer requirements, plane layouts and extradata of every generic decoder (MPEG-2, VP8/VP9) use it.
// The session's command handlers, step registration and properties build on the same record.
#pragma once

#include <cstdint>

#include "quarn_mutex.h"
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

struct QuarnVideoDecoder {
    uint32_t sessionId;
    uint32_t codec; // HFI codec word
    // Signals of the pipeline (filled by step registration) and the transition handshake.
    SignalRef* pixelSignal;
    SignalRef* forwardSignal;
    SignalRef* transitionDone;
    QuarnMutex stateMutex;
    uint8_t state;
    uint8_t subState;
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
    VbufPool* outputPool;
    VbufPool* output2Pool;
    uint32_t primaryOutputEnabled; // 1 at creation
    uint32_t secondOutputEnabled;
    uint32_t fieldLayout; // MPEG-2 field pictures: output sizes doubled
    uint32_t extradataMask;
    uint32_t extradataEnabled[2];
    // Picture size (aligned) and the second output's.
    uint32_t width;
    uint32_t height;
    uint32_t output2Width;
    uint32_t output2Height;
    uint32_t profile; // host profile and level codes of the stream
    uint32_t level;
    uint32_t protectionMode;
    uint8_t seqChangeState;
    uint32_t* messageBuffer; // VDEC_MESSAGE_BUFFER_SIZE bytes
};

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
