// Input-frame bookkeeping: the pending list of raw input frames of an encode session. Frames are queued
// one by one (empty-buffer commands) into a fixed array of descriptors; the frame-type decision takes them
// out by position, so that B frames can be coded after the frames that follow them. Also the frame
// numbering that the dynamic configuration times its changes by, the timestamp-driven frame clock and the
// long-term-reference pattern of hybrid hier-P coding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quarn_mutex.h"
#include "quarn_venc_param.h"

struct QuarnVencSession;
struct VencMeContext;

inline constexpr uint32_t QUARN_VENC_INPUT_FREE = 0xFFFFFFFFu;

// nFlags bits of an input frame.
inline constexpr uint32_t QUARN_VENC_FLAG_EOS = 1u << 0;
inline constexpr uint32_t QUARN_VENC_FLAG_SYNC = 1u << 5;
inline constexpr uint32_t QUARN_VENC_FLAG_EXTRADATA = 1u << 6;

// One queued input frame (43 words). Words 0 to 15 are the empty-buffer command as the host sent it.
struct VencInputFrame {
    uint32_t size;
    uint32_t type;
    uint32_t sessionId;
    uint32_t viewId;
    uint32_t nTimeStampHi;
    uint32_t nTimeStampLo;
    uint32_t nFlags;
    uint32_t markTarget;
    uint32_t markData;
    uint32_t allocLen;
    uint32_t nFilledLen;
    uint32_t offset;
    uint32_t inputTag;
    uint32_t inputAddr;
    uint32_t extradataAddr;
    uint32_t inputChromaAddr;
    uint32_t commandWords16[2];
    uint32_t frameWidth;
    uint32_t frameHeight;
    uint32_t commandWord20;
    uint32_t frameSliceSize;
    uint32_t commandCount;
    uint32_t rawTimeHi;
    uint32_t rawTimeLo;
    uint32_t commandWords25[2];
    uint32_t frameQpI;
    uint32_t frameQpP;
    uint32_t frameQpB;
    uint32_t qpWords[5];
    uint32_t markLtrFlag;
    uint32_t useLtrFlag;
    uint32_t markLtrSlot;
    uint32_t syncValue;
    uint32_t useLtrMask;
    uint32_t useLtrConstraint;
    uint32_t useLtrFrames;
    uint32_t inputFrameNumber; // QUARN_VENC_INPUT_FREE: the descriptor is free
};
static_assert(sizeof(VencInputFrame) == 172);
static_assert(offsetof(VencInputFrame, inputChromaAddr) == 15 * 4 &&
              offsetof(VencInputFrame, syncValue) == 38 * 4);

// The session's bookkeeping fields; hInputMutex guards them and the descriptors.
struct VencInputBookkeeping {
    VencInputFrame** ppInputFrames;
    uint32_t nInputFrames; // capacity
    uint32_t nFrameIndex;  // the number the next queued frame gets
    QuarnMutex hInputMutex;
    uint32_t nPendingInputs; // queued, not yet taken, up to and including the first end of stream
    uint32_t nUsedInputs;    // descriptors in use: positions 0 .. nUsedInputs - 1
    uint32_t bEosQueued;
    uint32_t nKindCopy; // 1: descriptors from empty-buffer commands
};

// Fills the next free descriptor from an empty-buffer command: the descriptor, or null when there is
// none free (every descriptor in use, or the one at the next position still in use).
VencInputFrame* QuarnVencQueueInputFrame(QuarnVencSession* session, VencInputBookkeeping* input,
                                         const uint32_t* packet);
// Copies position i out and closes the gap: 1, or 0 when i is not below nPendingInputs.
uint32_t QuarnVencTakeInputFrame(VencInputBookkeeping* input, uint32_t position, VencInputFrame* destination);
// The frame number of position i, or nFrameIndex when i is not pending.
[[nodiscard]] uint32_t QuarnVencInputFrameNumber(VencInputBookkeeping* input, uint32_t position);
// The 64-bit time of position i (i must be below nUsedInputs).
[[nodiscard]] uint64_t QuarnVencInputQueueTimestamp(VencInputBookkeeping* input, uint32_t position);
// Advances the frame clock of the motion-estimation context to the time of position 0 in steps of the
// frame interval: 1 when it advanced.
uint32_t QuarnVencAdvanceFrameClock(const VencSharedParam* param, VencMeContext* me,
                                    VencInputBookkeeping* input);
// Sets the descriptor's LTR request from the hybrid hier-P pattern.
void QuarnVencGetLtrPattern(VencInputFrame* frame, uint32_t position, uint32_t layers);
// Returns every queued input frame to the host (input-buffer done, status 0): the number returned.
uint32_t QuarnVencFWFlushYUVBufferList(QuarnVencSession* session);
// An empty per-frame step of the frame-type decision.
void QuarnVencFrameHookNoOp();
