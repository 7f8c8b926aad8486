// The frame-type decision for H.264 and HEVC: before the Worker programs a frame it asks for the next
// picture to code. The decision walks the GOP structure of the motion-estimation context, decides IDR, I,
// P or B, takes the matching input out of the pending list (B frames are coded after the frames that
// follow them in display order), fills the picture's part of the frame decision (type, POC, GOP position,
// temporal id, NAL unit type, RPS index, QP) and advances the GOP position.
#pragma once

#include <cstdint>

#include "quarn_venc_decision.h"
#include "quarn_venc_input.h"
#include "quarn_venc_motion_estimate.h"
#include "quarn_venc_param.h"
#include "quarn_venc_rate_control.h"

struct QuarnVencSession;

// What the decision keeps of a frame beyond the frame decision's own fields.
struct VencFrameTypeState {
    uint8_t newInput;      // the GOP takes a new input at its next position (a new sub-GOP)
    uint8_t restartIdr;    // the first frame after a restart of a command-driven session
    uint8_t ltrPermit;     // the frame may be marked or used as a long-term reference
    uint8_t adaptive;      // the adaptive-B sub-GOP choice is on
    uint8_t repeatHeaders; // every IDR repeats the parameter sets
    uint8_t prevLayer;     // the previous frame's temporal id
    uint8_t layerValue;    // the layer the per-QP cost table is chosen by
    uint8_t usedRefs[2];   // the used references of the two lists
    uint32_t rpsOffsetIndex;
    // Rate control's block of the frame, and the frame's delta time with its anchors.
    VencRcDecision rc;
    uint32_t frameDeltaTime;
    uint32_t previousTime;
    uint32_t anchorTime;
    int32_t anchorPoc;
    uint8_t previousWasB;
};

// Everything the decision works on.
struct VencFrameTypeJob {
    VencSharedParam* param;
    VencMeContext* me;
    VencInputBookkeeping* input;
    VencFrameDecision* decision; // decision->inputDesc receives the taken input
    VencFrameTypeState* state;
    uint8_t* eosVariant;  // the Worker's end-of-stream variant: 1 an empty input, 2 an input without buffer
    uint32_t sessionKind; // 1 command-driven, 2 host-parsed
    RCCtrl* rc;           // null without rate control
    QuarnVencSession* session;
    const uint32_t* costTables; // the Worker's per-QP cost tables (five intra, six other); null: none
};

// 1: a picture was taken (the decision is filled); 0: the Worker waits for more input.
uint32_t QuarnVencDecideFrameType(const VencFrameTypeJob& job);

// The sub-GOP of the adaptive-B mode for an I-frame period P.
void QuarnVencUpdateSubGopSize(VencMeContext* me, uint32_t period, int32_t since);
// Entry i of the pending list has no buffer or a filled length of 0 (or does not exist).
[[nodiscard]] bool QuarnVencInputIsEmpty(VencInputBookkeeping* input, uint32_t position);
// The per-QP cost table of an HEVC 10-bit picture: the index into costTables.
[[nodiscard]] uint32_t QuarnVencSelectFrameRecordSimple(const VencSharedParam* param, uint32_t gopType,
                                                        uint32_t layerValue, uint32_t frameClass);
