// Long-term references and the H.264 reference syntax of the reference layer: the host's run-time LTR
// mark and use requests travel with each input frame and become the slot the frame is marked into or the
// slot it predicts from; auto-marking fills the empty slots after an IDR; the H.264 memory-management
// operations and the reference-list modification tell a decoder what the firmware's DPB did.
#pragma once

#include <cstdint>

#include "quarn_venc_decision.h"
#include "quarn_venc_input.h"
#include "quarn_venc_motion_estimate.h"
#include "quarn_venc_param.h"

// The Worker's pending LTR word: bit 6 a mark request, bit 7 a use request of the current input.
inline constexpr uint32_t QUARN_VENC_LTR_PENDING_MARK = 1u << 6;
inline constexpr uint32_t QUARN_VENC_LTR_PENDING_USE = 1u << 7;
// The decision's LTR word (ltrInfo) without a marked slot or a used one.
inline constexpr uint32_t QUARN_VENC_LTR_WORD_NONE = 0xFFFF;

// Per frame, after the input is taken: the mark and use requests of the input (of the hybrid hier-P
// pattern with hybridEnable).
void QuarnVencMEPopLTR(const VencSharedParam* param, VencMeContext* me, VencFrameDecision* decision);
// After an IDR, marks every base-layer frame into the first empty slot until the slots are full.
void QuarnVencMeAutoMarkLtr(VencMeContext* me, const VencFrameDecision* decision);
// Chooses the slot an LTR use predicts from: the newest picture among the slots of the use mask.
void QuarnVencLTRtoUse(VencMeContext* me, VencFrameDecision* decision);
// Marks the current picture into the slot a mark asked for (H.264 through memory management).
void QuarnVencMeMarkCurrentLtr(const VencSharedParam* param, VencMeContext* me, VencFrameDecision* decision);
// Appends memory_management_control_operation `operation` on DPB entry `entry` and applies it to the
// entry: 1 unmark short-term, 2 unmark long-term, 4 the number of slots, 6 mark the current long-term.
void QuarnVencMeAddMmco(VencMeContext* me, VencFrameDecision* decision, uint32_t operation, uint32_t entry);
// Unmarks, through operation 1, every short-term entry but the current picture.
void QuarnVencMeUnmarkOtherShortTerm(VencMeContext* me, VencFrameDecision* decision);
// The newest short-term reference (its POC), before the current picture joins the DPB.
void QuarnVencMeUpdateMaxPoc(VencMeContext* me);
// The list-0 modification of the current entry: long_term_pic_num of a used LTR, or, with layering, the
// distance to a list-0 reference that is not the newest reference picture.
void QuarnVencH264RefListModification(VencMeContext* me, VencFrameDecision* decision, int32_t l0Entry);
