// The host-parsed (DX) encode session: the same encode session object, driven by the host-parsed layer's
// context instead of command packets. Frames arrive as frame commands (0x111002), results leave as
// fixed-size messages pushed into the context's reverse queue, which hands them to the host in the order
// of the commands they answer. The pipeline components run from the context's tasks: the VPPSG on the
// SP-stage queue, the VSPAP on the AP-stage queue and the Worker on the forward feedback queue.
#pragma once

#include <cstdint>

#include "dx_context.h"

struct QuarnVencSession;
struct VencInputFrame;

// The words of a frame command the session reads.
inline constexpr uint32_t QUARN_VENC_DX_FRAME_COMMAND_WORDS = 26;
inline constexpr uint32_t QUARN_VENC_DX_WORD_ID_HIGH = 3; // the two identifier words (the time)
inline constexpr uint32_t QUARN_VENC_DX_WORD_ID_LOW = 4;
inline constexpr uint32_t QUARN_VENC_DX_WORD_FRAME = 7;  // frame (luma plane) address
inline constexpr uint32_t QUARN_VENC_DX_WORD_CHROMA = 8; // second plane address
inline constexpr uint32_t QUARN_VENC_DX_WORD_LENGTH = 11;
inline constexpr uint32_t QUARN_VENC_DX_WORD_FRAME_ID = 12;
inline constexpr uint32_t QUARN_VENC_DX_WORD_13 = 13;
inline constexpr uint32_t QUARN_VENC_DX_WORD_THIRD = 14; // the third address word
inline constexpr uint32_t QUARN_VENC_DX_WORD_END = 15;   // 1: the command carries the end of stream

// Messages: frame done (68 bytes), flush done and end-of-stream done (16 bytes each).
inline constexpr uint32_t QUARN_VENC_DX_FRAME_DONE_WORDS = 17;
inline constexpr uint32_t QUARN_VENC_DX_STATUS_WORDS = 4;
// A frame command that finds the session's 32-entry input list full is answered with this status.
inline constexpr uint32_t QUARN_VENC_DX_LIST_FULL = 0x1009;

// The forward feedback element {session id, component}: the component whose step is to run.
inline constexpr uint32_t QUARN_VENC_DX_RUN_WORKER = 1;

// Worker host-parsed flags.
inline constexpr uint8_t QUARN_VENC_DX_NO_FRAME = 1u << 0;
inline constexpr uint8_t QUARN_VENC_DX_EOS_REQUESTED = 1u << 1;
inline constexpr uint8_t QUARN_VENC_DX_FLUSH_REQUESTED = 1u << 2;

// Session initialiser of the layer (record, session id, codec, domain): 0.
uint32_t QuarnVencDxSessionCreate(DxSessionRecord* record, uint32_t sessionId, uint32_t codec,
                                  uint32_t domain);
[[nodiscard]] const DxSessionOps* QuarnVencDxSessionOps();

// Operation table entries.
DxCommandResult dx_Venc_ProcessFrame(DxContext* context, const uint32_t* packet);
void dx_Venc_ApStageStep(DxContext* context, const DxStageTask* task);
void dx_Venc_SpStageStep(DxContext* context, const DxStageTask* task);
uint32_t dx_Venc_Destroy(void* session);
// Direct entry points of the forward task.
void dx_Venc_RunFeedback(DxContext* context, const uint32_t* element);
DxCommandResult dx_Venc_GetSeqHeader(DxContext* context, const uint32_t* packet);
DxCommandResult dx_Venc_SessionStart(DxContext* context, const uint32_t* packet);
DxCommandResult dx_Venc_SessionStop(DxContext* context, const uint32_t* packet);
DxCommandResult dx_sessionEcodeFlush(DxContext* context, const uint32_t* packet);
DxCommandResult dx_sessionEcodeEosDone(DxContext* context, const uint32_t* packet);

// 0 when the frame command is usable, else its status after the frame done carrying it was queued.
uint32_t dx_Venc_CheckFrameCmd(QuarnVencSession* session, const uint32_t* packet, uint32_t counter);

// From the pipeline.
// Completes a flush once every component has acknowledged (the Worker, states 7 to 9).
void dx_venc_SessionFlush(QuarnVencSession* session);
// Returns every input the session holds with a frame done.
void dx_Venc_ReturnPendingInputs(QuarnVencSession* session);
// Pushes the end-of-stream done of the command whose counter is given.
void dx_sessionEcodeEosCompleteDone(QuarnVencSession* session, uint32_t counter);
// A frame the Worker refuses (it cannot be scaled to the output, it does not fit): its frame done carries
// the status and the frame's address words.
void dx_Venc_RefuseFrame(QuarnVencSession* session, const VencInputFrame* frame, uint32_t status);
// Runs the Worker from the forward task (a feedback element naming it); a full feedback queue is fatal.
void dx_Venc_WakeWorker(QuarnVencSession* session);
