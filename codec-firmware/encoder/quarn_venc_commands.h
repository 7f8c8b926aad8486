// The encode session's command handlers (the operation table's slots) and the codes they report. A
// handler checks the packet size first and the state second; a wrong size is session event 2 with 0x100e
// and no reply, a wrong state a reply with 0x1006 (0x1001002 when the session is already there).
#pragma once

#include <cstdint>

struct QuarnVencSession;

inline constexpr uint32_t QUARN_VENC_OK = 0;
inline constexpr uint32_t QUARN_VENC_ERR_FATAL = 0x1001;
inline constexpr uint32_t QUARN_VENC_ERR_BAD_PARAMETER = 0x1002;
inline constexpr uint32_t QUARN_VENC_ERR_NULL_POINTER = 0x1003;
inline constexpr uint32_t QUARN_VENC_ERR_WRONG_STATE = 0x1006;
inline constexpr uint32_t QUARN_VENC_ERR_UNSUPPORTED = 0x1007;
inline constexpr uint32_t QUARN_VENC_ERR_OUT_OF_RANGE = 0x1008;
inline constexpr uint32_t QUARN_VENC_ERR_TOO_SMALL = 0x1009;
inline constexpr uint32_t QUARN_VENC_ERR_BEYOND_CAPABILITY = 0x100d;
inline constexpr uint32_t QUARN_VENC_ERR_PACKET_SIZE = 0x100e;
inline constexpr uint32_t QUARN_VENC_ERR_SECURE_BUFFER = 0x1010;
inline constexpr uint32_t QUARN_VENC_ALREADY_IN_STATE = 0x1001002;

// Flush codes of the flush command and its completion message.
inline constexpr uint32_t QUARN_VENC_FLUSH_CODE_INPUT = 0x1000001;
inline constexpr uint32_t QUARN_VENC_FLUSH_CODE_OUTPUT = 0x1000002;
inline constexpr uint32_t QUARN_VENC_FLUSH_CODE_ALL = 0x1000004;

// Lifecycle (slots 0 to 4, 6, 7).
uint32_t venc_SessionLoadResources(void* session, const uint32_t* packet);
uint32_t venc_SessionStart(void* session, const uint32_t* packet);
uint32_t venc_SessionSuspend(void* session, const uint32_t* packet);
uint32_t venc_SessionResume(void* session, const uint32_t* packet);
uint32_t venc_SessionFlush(void* session, const uint32_t* packet);
uint32_t venc_SessionStop(void* session, const uint32_t* packet);
uint32_t venc_SessionReleaseResources(void* session, const uint32_t* packet);
// Properties (slots 8, 10).
uint32_t venc_SessionSetProperty(void* session, const uint32_t* packet);
uint32_t venc_SessionGetProperty(void* session, const uint32_t* packet);
// Buffers (slots 11 to 14).
uint32_t venc_SessionSetBuffers(void* session, const uint32_t* packet);
uint32_t venc_SessionReleaseBuffers(void* session, const uint32_t* packet);
uint32_t venc_EmptyThisBuffer(void* session, const uint32_t* packet);
uint32_t venc_FillThisBuffer(void* session, const uint32_t* packet);

// Hands a transition to the components: acknowledgements reset, the session signal cleared, the state
// set, then the Reorder, the VSPAP (when present) and the VPPSG signalled in that order; with wait the
// handler then waits until the Worker has completed it.
void QuarnVencBeginTransition(QuarnVencSession* session, uint8_t state);
void QuarnVencRunTransition(QuarnVencSession* session, uint8_t state);

void QuarnVencCreateComponents(QuarnVencSession* session);
void QuarnVencDestroyComponents(QuarnVencSession* session);
// Returns every output buffer the firmware holds (output-buffer done, status 0): the number returned.
uint32_t QuarnVencFWFlushBitstreamBuffers(QuarnVencSession* session);
