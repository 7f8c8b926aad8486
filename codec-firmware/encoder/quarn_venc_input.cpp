// The pending list of raw input frames.
#include "quarn_venc_input.h"

#include <cstddef>
#include <cstring>

#include "quarn_debuglog.h"
#include "quarn_venc_buffer_msgs.h"
#include "quarn_venc_components.h"
#include "quarn_venc_motion_estimate.h"
#include "quarn_venc_session.h"

namespace {

// Keeps the used descriptors packed at the front of a pointer array, so the next free one sits at
// position nUsedInputs. Queueing fills that descriptor from one of two command layouts, adds the
// long-term-reference requests and QPs waiting in the dynamic configuration, and gives it the next
// frame number. Taking copies a pending frame out and moves the later pointers down, which puts
// the freed descriptor behind the used ones. hInputMutex guards the array and its counters;
// queueing locks hDynCfgMutex inside it, so code that needs both must keep that order.
constexpr uint32_t kNone = 255;
constexpr uint8_t kDxNoFrame = 1u << 0; // the Worker's host-parsed flag: the last command had no frame

// {mark slot, use mask} by the position in the hybrid hier-P pattern.
struct LtrPattern {
    uint8_t markSlot;
    uint8_t useMask;
};

// The table spans the 32 positions of a six-layer period; shorter periods use its first 4, 8 or 16
// entries. Position 8 marks slot 1 while using mask 1, position 9 then uses mask 2, and position 3
// falls to the default with no request at all.
constexpr LtrPattern MakeEntry(uint32_t position) {
    switch (position) {
    case 0:
        return {0, 1};
    case 8:
    case 16:
        return {1, 1};
    case 24:
        return {1, 2};
    case 1:
    case 2:
    case 4:
        return {kNone, 1};
    case 9:
    case 10:
    case 12:
    case 17:
    case 18:
    case 20:
    case 25:
    case 26:
    case 28:
        return {kNone, 2};
    default:
        return {kNone, kNone};
    }
}

uint64_t FrameTime(const VencInputFrame* frame) {
    return (uint64_t{frame->nTimeStampHi} << 32) | frame->nTimeStampLo;
}

bool IsFree(const VencInputFrame* frame) {
    return frame->inputFrameNumber == QUARN_VENC_INPUT_FREE;
}

// Runs with hDynCfgMutex held. With a non-zero rcFrameMode it returns at once and the descriptor's
// QP words stay as they were.
void FillQps(QuarnVencSession* s, VencInputFrame* frame) {
    const VencSharedParam& p = s->param;
    if (p.rcFrameMode != 0) {
        return;
    }
    if ((QuarnVencDynPending(s) & QUARN_VENC_DYN_FRAME_QP) != 0) {
        // A value below 256 is one QP for all three frame types; a larger one packs I, P and B in
        // its low three bytes. For example 0x201E1C gives I 28, P 30 and B 32.
        const uint32_t qp = s->dynCfg.pending.runFrameQp;
        if (qp < 256) {
            frame->frameQpI = frame->frameQpP = frame->frameQpB = qp;
        } else {
            frame->frameQpI = qp & 0xFF;
            frame->frameQpP = (qp >> 8) & 0xFF;
            frame->frameQpB = (qp >> 16) & 0xFF;
        }
        return;
    }
    frame->frameQpI = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(p.initQpI)));
    frame->frameQpP = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(p.initQpP)));
    frame->frameQpB = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(p.initQpB)));
}

// The pending LTR requests travel with the frame (outside hybrid hier-P).
void TakeLtrRequests(QuarnVencSession* s, VencInputFrame* frame) {
    // Each request bit is cleared once it is copied, so a request reaches one frame only. The
    // caller holds hDynCfgMutex across the test and the clearing.
    VencRunConfig& run = s->dynCfg.pending;
    frame->markLtrFlag = (run.runChangeMask & QUARN_VENC_DYN_MARK_LTR) != 0 ? 1 : 0;
    if (frame->markLtrFlag != 0) {
        frame->markLtrSlot = run.runMarkLtrIndex;
    }
    run.runChangeMask &= ~QUARN_VENC_DYN_MARK_LTR;
    frame->useLtrFlag = (run.runChangeMask & QUARN_VENC_DYN_USE_LTR) != 0 ? 1 : 0;
    if (frame->useLtrFlag != 0) {
        frame->useLtrMask = run.runUseLtrRef;
        frame->useLtrConstraint = run.runUseLtrConstraint;
        frame->useLtrFrames = run.runUseLtrFrames;
    }
    run.runChangeMask &= ~QUARN_VENC_DYN_USE_LTR;
}

void FillFromEtb(QuarnVencSession* s, VencInputFrame* frame, const uint32_t* packet) {
    const VencSharedParam& p = s->param;
    // The 16 words run up to and including inputChromaAddr, which the next statement replaces with
    // an address computed from the plane layout. The LTR fields are not touched; taking and
    // flushing clear the two LTR flags.
    std::memcpy(frame, packet, 16 * sizeof(uint32_t));
    frame->inputChromaAddr =
        QuarnVencAlign(p.plane0Stride * p.plane0Height + frame->inputAddr + frame->offset, p.plane1Align);
    frame->commandWords16[0] = frame->commandWords16[1] = 0;
    frame->commandWord20 = 0;
    frame->commandCount = 0;
    frame->commandWords25[0] = frame->commandWords25[1] = 0;
    frame->frameWidth = p.outputWidth;
    frame->frameHeight = p.outputHeight;
    frame->rawTimeHi = packet[4];
    frame->rawTimeLo = packet[5];
    if (p.sliceModeLive != 0) {
        frame->frameSliceSize = s->settings.hostSliceSize;
        if (p.mode2D == 1) {
            // The host's size is divided by the blocks in a row: 240 at 120 per row gives 2, and
            // 100 gives 0, which is raised to 1. A zero blocksWide also ends at 1.
            const uint32_t perRow = p.blocksWide != 0 ? frame->frameSliceSize / p.blocksWide : 0;
            frame->frameSliceSize = perRow < 1 ? 1 : perRow;
        }
    } else {
        frame->frameSliceSize = p.codec == QUARN_VENC_CODEC_H264 ? 1 : 0;
    }
}

// A host-parsed command without a frame is not queued again while the last one carried none either.
bool QueuesFrameCommand(const QuarnVencSession* s, const uint32_t* command) {
    return command[7] != 0 || s->pWorker == nullptr || (s->pWorker->dxFlags & kDxNoFrame) == 0;
}

// The descriptor from a host-parsed frame command (26 words); the command counter is the caller's.
void FillFromFrameCommand(QuarnVencSession* s, VencInputFrame* frame, const uint32_t* command) {
    const VencSharedParam& p = s->param;
    // Clearing stops before markLtrFlag, so the LTR words and inputFrameNumber survive; the
    // queueing function sets the number at the end.
    std::memset(frame, 0, offsetof(VencInputFrame, markLtrFlag));
    frame->size = command[0];
    frame->type = command[1];
    frame->sessionId = command[2];
    // The command's time is divided by 10 for the list, so 333330 becomes 33333, while rawTimeHi
    // and rawTimeLo keep the undivided value.
    const uint64_t time = ((uint64_t{command[3]} << 32) | command[4]) / 10;
    frame->nTimeStampHi = static_cast<uint32_t>(time >> 32);
    frame->nTimeStampLo = static_cast<uint32_t>(time);
    frame->nFlags = command[15];
    frame->allocLen = command[11];
    frame->nFilledLen = command[7];
    frame->inputTag = command[14];
    frame->inputAddr = command[7];
    frame->inputChromaAddr = command[8];
    frame->commandWords16[0] = command[12];
    frame->commandWords16[1] = command[13];
    frame->frameWidth = command[5];
    frame->frameHeight = command[6];
    frame->commandWord20 = command[25];
    frame->rawTimeHi = command[3];
    frame->rawTimeLo = command[4];
    frame->commandWords25[0] = command[9];
    frame->commandWords25[1] = command[10];
    // Eight words cover the three frame QPs and the five qpWords, which must stay adjacent in
    // VencInputFrame.
    std::memcpy(&frame->frameQpI, command + 16, 8 * sizeof(uint32_t));
    if (p.sliceModeLive != 0) {
        frame->frameSliceSize = command[24] * (p.sliceModeLive == 2 ? 8 : 1);
        if (frame->frameSliceSize == 0) {
            frame->frameSliceSize = s->settings.hostSliceSize;
        }
    } else {
        frame->frameSliceSize = p.codec == QUARN_VENC_CODEC_H264 ? 1 : 0;
    }
    // The second list only records the frames' times; when it is full the oldest records stay.
    (void)QuarnVencInputListPush(&s->dxInputLists[1], 0, command[4], command[3], nullptr);
}

} // namespace

// The returned descriptor still belongs to the list, and its contents may be overwritten once the
// frame has been taken or flushed. Null leaves the list unchanged.
VencInputFrame* QuarnVencQueueInputFrame(QuarnVencSession* s, VencInputBookkeeping* input,
                                         const uint32_t* packet) {
    QuarnMutex_Lock(input->hInputMutex);
    const uint32_t position = input->nUsedInputs;
    const bool hostParsed = input->nKindCopy != 1;
    if (position >= input->nInputFrames || !IsFree(input->ppInputFrames[position]) ||
        (hostParsed && !QueuesFrameCommand(s, packet))) {
        QuarnMutex_Unlock(input->hInputMutex);
        return nullptr;
    }
    VencInputFrame* frame = input->ppInputFrames[position];
    frame->frameSliceSize = 0;
    if (hostParsed) {
        FillFromFrameCommand(s, frame, packet);
    } else {
        FillFromEtb(s, frame, packet);
    }
    const VencSharedParam& p = s->param;
    QuarnMutex_Lock(s->dynCfg.hDynCfgMutex);
    if (!hostParsed) {
        FillQps(s, frame); // a host-parsed command carries its own
    }
    if (p.hybridEnable == 0) {
        TakeLtrRequests(s, frame);
    }
    QuarnMutex_Unlock(s->dynCfg.hDynCfgMutex);
    if (input->nFrameIndex == 0 && p.frameIntervalUs != 0) {
        if (VencMeContext* me = QuarnVencSessionMe(s)) {
            // The first frame of a numbering sets the clock to its own time rounded down to a
            // whole interval: 100000 with an interval of 33333 gives 99999.
            me->frameClock = FrameTime(frame) / p.frameIntervalUs * p.frameIntervalUs;
        }
    }
    frame->inputFrameNumber = input->nFrameIndex;
    ++input->nFrameIndex;
    ++input->nUsedInputs;
    // The test comes before this frame's own end-of-stream flag is looked at, so the frame that
    // carries the flag still counts as pending. Frames queued after it use descriptors without
    // being counted, and their numbers start again from 0.
    if (input->bEosQueued == 0) {
        ++input->nPendingInputs;
    }
    if ((frame->nFlags & QUARN_VENC_FLAG_EOS) != 0) {
        input->bEosQueued = 1;
        input->nFrameIndex = 0;
    }
    QuarnMutex_Unlock(input->hInputMutex);
    return frame;
}

uint32_t QuarnVencTakeInputFrame(VencInputBookkeeping* input, uint32_t position,
                                 VencInputFrame* destination) {
    QuarnMutex_Lock(input->hInputMutex);
    if (position >= input->nPendingInputs) {
        QuarnMutex_Unlock(input->hInputMutex);
        return 0;
    }
    VencInputFrame** frames = input->ppInputFrames;
    VencInputFrame* taken = frames[position];
    *destination = *taken;
    uint32_t at = position;
    // With A, B and C queued, taking position 1 leaves A, C and then B's freed descriptor. The
    // loop stops at the first free entry or at the capacity, so frames behind an end of stream
    // move down too.
    while (at + 1 < input->nInputFrames && !IsFree(frames[at + 1])) {
        frames[at] = frames[at + 1];
        ++at;
    }
    taken->inputFrameNumber = QUARN_VENC_INPUT_FREE;
    // With hybrid hier-P enabled, queueing does not write these flags, so a reused descriptor
    // would otherwise carry the old request.
    taken->markLtrFlag = 0;
    taken->useLtrFlag = 0;
    frames[at] = taken;
    --input->nUsedInputs;
    --input->nPendingInputs;
    QuarnMutex_Unlock(input->hInputMutex);
    return 1;
}

uint32_t QuarnVencInputFrameNumber(VencInputBookkeeping* input, uint32_t position) {
    QuarnMutex_Lock(input->hInputMutex);
    const uint32_t number = position < input->nPendingInputs
                                ? input->ppInputFrames[position]->inputFrameNumber
                                : input->nFrameIndex;
    QuarnMutex_Unlock(input->hInputMutex);
    return number;
}

uint64_t QuarnVencInputQueueTimestamp(VencInputBookkeeping* input, uint32_t position) {
    QuarnMutex_Lock(input->hInputMutex);
    // The bound is nUsedInputs and not nPendingInputs, so frames behind an end of stream can be
    // read too.
    const uint64_t time = position < input->nUsedInputs ? FrameTime(input->ppInputFrames[position]) : 0;
    QuarnMutex_Unlock(input->hInputMutex);
    return time;
}

uint32_t QuarnVencAdvanceFrameClock(const VencSharedParam* p, VencMeContext* me,
                                    VencInputBookkeeping* input) {
    const uint64_t interval = p->frameIntervalUs;
    if (interval == 0) {
        return 0;
    }
    const uint64_t time = QuarnVencInputQueueTimestamp(input, 0);
    uint32_t advanced = 0;
    // A clock of 99999 with an interval of 33333 and a time of 170000 steps to 133332 and 166665,
    // then stops because 199998 is later. An empty list gives time 0 and leaves the clock alone. A
    // zero interval would never leave the loop, hence the return above.
    while (me->frameClock + interval <= time) {
        me->frameClock += interval;
        advanced = 1;
    }
    return advanced;
}

void QuarnVencGetLtrPattern(VencInputFrame* frame, uint32_t position, uint32_t layers) {
    frame->markLtrFlag = 0;
    frame->useLtrFlag = 0;
    if (layers < 3 || layers > 6) {
        return;
    }
    // The mask reduces the position to a period of 2^(layers-1). Position 24 with five layers
    // becomes 8, which marks slot 1 and uses mask 1; with six layers it stays 24 and uses mask 2.
    const LtrPattern entry = MakeEntry(position & ((1u << (layers - 1)) - 1));
    if (entry.markSlot != kNone) {
        frame->markLtrFlag = 1;
        frame->markLtrSlot = entry.markSlot;
    }
    if (entry.useMask != kNone) {
        frame->useLtrFlag = 1;
        frame->useLtrMask = entry.useMask;
        frame->useLtrConstraint = 0;
        frame->useLtrFrames = 0;
    }
}

uint32_t QuarnVencFWFlushYUVBufferList(QuarnVencSession* s) {
    VencInputBookkeeping* input = &s->input;
    uint32_t returned = 0;
    // Used descriptors are packed at the front, so the first free one ends the walk. The lock is
    // taken anew for each frame and released before the message is sent.
    for (uint32_t position = 0; position < input->nInputFrames; ++position) {
        QuarnMutex_Lock(input->hInputMutex);
        input->nFrameIndex = 0;
        VencInputFrame* frame = input->ppInputFrames[position];
        if (IsFree(frame)) {
            QuarnMutex_Unlock(input->hInputMutex);
            break;
        }
        const VencEbdMessage ebd = QuarnVencMakeEbd(s->nSessionId, 0, frame->offset, frame->nFilledLen,
                                                    frame->inputTag, frame->inputAddr, frame->extradataAddr);
        frame->inputFrameNumber = QUARN_VENC_INPUT_FREE;
        frame->markLtrFlag = 0;
        frame->useLtrFlag = 0;
        QuarnMutex_Unlock(input->hInputMutex);
        if (s->nKind == QUARN_VENC_KIND_COMMANDS) {
            QuarnVencSendMsg(s, ebd.words);
            QuarnDiag_Printf(
                QUARN_DBG_PERF,
                "QuarnVencFWFlushYUVBufferList OX Session %x, EBD msg  Addr %x. size %d  flag: %x \n",
                static_cast<unsigned>(s->nSessionId), static_cast<unsigned>(frame->inputAddr),
                static_cast<int>(frame->nFilledLen), 0u);
            QuarnDiag_Printf(QUARN_DBG_PERF, "\n");
        }
        ++returned;
    }
    QuarnMutex_Lock(input->hInputMutex);
    input->nPendingInputs = 0;
    input->nUsedInputs = 0;
    input->bEosQueued = 0;
    QuarnMutex_Unlock(input->hInputMutex);
    return returned;
}

void QuarnVencFrameHookNoOp() {}
