// Session binding: ties a host session identifier to a codec front end's object and operation table.
// The host driver keeps one binding per open session in its sixteen slots and forwards every session
// command through the binding's table.
#pragma once

#include <cstdint>

struct QuarnHostDriver;

using QuarnSessionOp = uint32_t (*)(void* codecObject, const uint32_t* packet);
using QuarnSessionObjectOp = uint32_t (*)(void* codecObject);

// Operation table of a codec front end; slots in the order the dispatcher numbers them. A slot that no
// command of the codec uses may be null.
struct SessionOps {
    QuarnSessionOp LoadResources;     // 0
    QuarnSessionOp Start;             // 1
    QuarnSessionOp Suspend;           // 2
    QuarnSessionOp Resume;            // 3
    QuarnSessionOp Flush;             // 4
    QuarnSessionOp Continue;          // 5
    QuarnSessionOp Stop;              // 6
    QuarnSessionOp ReleaseResources;  // 7
    QuarnSessionOp SetProperty;       // 8
    QuarnSessionOp GetSequenceHeader; // 9
    QuarnSessionOp GetProperty;       // 10
    QuarnSessionOp SetBuffers;        // 11
    QuarnSessionOp ReleaseBuffers;    // 12
    QuarnSessionOp EmptyBuffer;       // 13
    QuarnSessionOp FillBuffer;        // 14
    QuarnSessionObjectOp Destroy;     // 15
    QuarnSessionOp GetCapabilities;   // 16
    QuarnSessionObjectOp Abort;       // 17
    QuarnSessionOp Sync;              // 18
};
static_assert(sizeof(SessionOps) == 19 * sizeof(void*));

inline constexpr uint32_t QUARN_SESSION_OP_COUNT = 19;
inline constexpr uint32_t QUARN_SESSION_COPY_SIZE = 24;

struct SessionBinding {
    void* codecObject;
    const SessionOps* ops;
    uint32_t sessionId;
    uint8_t codecIndex;
    uint8_t* commandCopy[2]; // latest session commands, written alternately
    uint32_t commandToggle;
    uint8_t* messageCopy[2]; // latest session messages, written alternately
    uint32_t messageToggle;
};

// Session-initialisation domain bits (word 3 of the command).
inline constexpr uint32_t QUARN_SESSION_DOMAIN_ENCODER = 1u << 0;
inline constexpr uint32_t QUARN_SESSION_DOMAIN_DECODER = 1u << 1;
inline constexpr uint32_t QUARN_SESSION_DOMAIN_VPE = 1u << 2;

// Codec words of the session-initialisation command.
inline constexpr uint32_t QUARN_CODEC_H264 = 0x2;
inline constexpr uint32_t QUARN_CODEC_MPEG1 = 0x8;
inline constexpr uint32_t QUARN_CODEC_MPEG2 = 0x10;
inline constexpr uint32_t QUARN_CODEC_VP8 = 0x1000;
inline constexpr uint32_t QUARN_CODEC_HEVC = 0x2000;
inline constexpr uint32_t QUARN_CODEC_VP9 = 0x4000;
inline constexpr uint32_t QUARN_CODEC_HEIC = 0x8000;

// Status words of the session-initialisation reply.
inline constexpr uint32_t QUARN_SESSION_STATUS_OK = 0;

// Fills the binding's object, table and id, allocates its four copies and sets both toggles to 0. Every
// codec front end calls it from its session creation.
void QuarnSession_Bind(void* codecObject, const SessionOps* ops, SessionBinding* binding, uint32_t sessionId);
// Frees the four copies and the binding itself.
void QuarnSession_Free(SessionBinding* binding);

// Keeps the first min(size, 24) bytes of the packet in the copy the toggle selects, then flips it (also
// when that copy was never allocated).
void QuarnSession_SaveCommand(SessionBinding* binding, const uint32_t* packet);
void QuarnSession_SaveMessage(SessionBinding* binding, const uint32_t* message);

// One forwarder per slot: calls the binding's operation with its codec object and the packet. A slot the
// front end left empty answers HFI_ERR_SYS_UNSUPPORTED_COMMAND without calling anything.
uint32_t QuarnSession_LoadResources(SessionBinding* binding, const uint32_t* packet);
uint32_t QuarnSession_Start(SessionBinding* binding, const uint32_t* packet);
uint32_t QuarnSession_Suspend(SessionBinding* binding, const uint32_t* packet);
uint32_t QuarnSession_Resume(SessionBinding* binding, const uint32_t* packet);
uint32_t QuarnSession_Flush(SessionBinding* binding, const uint32_t* packet);
uint32_t QuarnSession_Continue(SessionBinding* binding, const uint32_t* packet);
uint32_t QuarnSession_Stop(SessionBinding* binding, const uint32_t* packet);
uint32_t QuarnSession_ReleaseResources(SessionBinding* binding, const uint32_t* packet);
uint32_t QuarnSession_SetProperty(SessionBinding* binding, const uint32_t* packet);
uint32_t QuarnSession_GetSequenceHeader(SessionBinding* binding, const uint32_t* packet);
uint32_t QuarnSession_GetProperty(SessionBinding* binding, const uint32_t* packet);
uint32_t QuarnSession_SetBuffers(SessionBinding* binding, const uint32_t* packet);
uint32_t QuarnSession_ReleaseBuffers(SessionBinding* binding, const uint32_t* packet);
uint32_t QuarnSession_EmptyBuffer(SessionBinding* binding, const uint32_t* packet);
uint32_t QuarnSession_FillBuffer(SessionBinding* binding, const uint32_t* packet);
uint32_t QuarnSession_Destroy(SessionBinding* binding);
uint32_t QuarnSession_GetCapabilities(SessionBinding* binding, const uint32_t* packet);
uint32_t QuarnSession_Abort(SessionBinding* binding);
uint32_t QuarnSession_Sync(SessionBinding* binding, const uint32_t* packet);

// The slot of the first binding with that id: 1 and *slot set; otherwise *slot = -1, a session error
// (0x1004) is posted and the result is 0.
int HostDriver_GetSessionIdx(QuarnHostDriver* driver, int32_t* slot, uint32_t sessionId);

// The three system commands that open and close sessions.
void QuarnHostDriver_CreateSession(QuarnHostDriver* driver, const uint32_t* packet);
void QuarnHostDriver_DestroySession(QuarnHostDriver* driver, const uint32_t* packet);
void QuarnHostDriver_AbortSession(QuarnHostDriver* driver, const uint32_t* packet);
