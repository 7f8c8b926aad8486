// VP8 encoding support: the references of a VP8 frame are the three slots last, golden and altref (their
// DPB entries); the temporal-layer tables say which slot a P frame of each layer predicts from and which
// slots it refreshes; the four probability buffers rotate frame by frame so that an adapting frame reads
// what the previous one wrote; and the frame tag and frame header (RFC 6386, sections 9.1 to 9.11) are
// written by the firmware up to the point where the hardware continues the boolean coder. The header is
// written twice from the same fields: by the Worker from the decision and by the hardware layer from the
// frame task, whose copy the hardware reads.
#pragma once

#include <cstdint>

#include "quarn_venc_bitstream.h"
#include "quarn_venc_decision.h"
#include "quarn_venc_motion_estimate.h"
#include "quarn_venc_param.h"

inline constexpr uint32_t QUARN_VENC_VP8_PROB_BYTES = 1632;
inline constexpr uint32_t QUARN_VENC_VP8_FRAME_SIZE_BYTES = 12; // filled by the Reorder
inline constexpr uint32_t QUARN_VENC_VP8_HEADER_OFFSET = 15;    // after the frame-size header and the tag
inline constexpr uint8_t QUARN_VENC_VP8_NO_SLOT = 255;
inline constexpr uint32_t QUARN_VENC_VP8_SLOT_LAST = 0;
inline constexpr uint32_t QUARN_VENC_VP8_SLOT_GOLDEN = 1;
inline constexpr uint32_t QUARN_VENC_VP8_SLOT_ALTREF = 2;
inline constexpr uint8_t QUARN_VENC_VP8_KEY = 0;
inline constexpr uint8_t QUARN_VENC_VP8_INTER = 1;
inline constexpr uint8_t QUARN_VENC_VP8_INTER_TWO = 2;

// Refresh word bits.
inline constexpr uint32_t QUARN_VENC_VP8_REFRESH_LAST = 1u << 0;
inline constexpr uint32_t QUARN_VENC_VP8_REFRESH_GOLDEN = 1u << 1;
inline constexpr uint32_t QUARN_VENC_VP8_REFRESH_ALTREF = 1u << 2;
inline constexpr uint32_t QUARN_VENC_VP8_LAST_TO_GOLDEN = 1u << 4;
inline constexpr uint32_t QUARN_VENC_VP8_ALTREF_TO_GOLDEN = 1u << 5;
inline constexpr uint32_t QUARN_VENC_VP8_LAST_TO_ALTREF = 1u << 7;
inline constexpr uint32_t QUARN_VENC_VP8_GOLDEN_TO_ALTREF = 1u << 8;

// The session's VP8 coding switches.
struct VencVp8Controls {
    uint8_t probAdaptation; // frames adapt the probabilities of the previous frame
    uint8_t explicitSlots;  // the references follow the two slot modes
    uint8_t slotModes[2];   // {a, b}: slot a - 1 and slot b - 1
    uint8_t segmentFilter;  // segments have their own loop-filter levels
    uint8_t segmentFilterLevel[4];
    uint8_t segmentProb[3]; // segment-map tree probabilities; 255 leaves the default
};

// The temporal-layer tables: row L = temporalLayers (1 to 6), column the frame's temporal id (0 to 5).
[[nodiscard]] uint8_t QuarnVencVp8LayerRefSlot(uint32_t layers, uint32_t temporalId);
[[nodiscard]] uint8_t QuarnVencVp8LayerRefresh(uint32_t layers, uint32_t temporalId);
// The temporal id of GOP position q in an L-layer pattern: the top layer is never referenced.
[[nodiscard]] uint32_t QuarnVencVp8TemporalId(uint32_t position, uint32_t layers);

// Loop filter of a frame at quantiser index qp: level min(qp * 3 / 8, 63); version 1 the simple filter,
// versions above 1 none; tuning loopFilterDisable switches it off.
void QuarnVencVp8LoopFilter(const VencSharedParam* param, uint32_t qp, VencFrameDecision* decision);
// The four segment QPs (clipped to the quantiser range) and whether segmentation is on (a segment's QP
// differs from the frame's).
void QuarnVencVp8SegmentQps(const VencSharedParam* param, VencFrameDecision* decision);

// Reference slots and refresh.
void QuarnVencVp8ChooseReferences(VencMeContext* me, const VencSharedParam* param,
                                  const VencVp8Controls& controls, VencFrameDecision* decision);
// Updates the slots for the current entry and returns the refresh word.
uint32_t QuarnVencVp8UpdateSlots(VencMeContext* me, const VencSharedParam* param,
                                 const VencVp8Controls& controls, VencFrameDecision* decision);

// Probability buffers.
void QuarnVencVp8WriteDefaultProbs(uint8_t* buffer);
// Assigns the frame's input, previous and output buffers (the parameter block's vp8ProbBufs).
// defaults: the firmware view of buffer 3, written the first time.
void QuarnVencVp8RotateProbBuffers(VencVp8Block* block, VencSharedParam* param,
                                   const VencVp8Controls& controls, uint8_t* defaults);

// Frame tag and header. buffer: the header buffer (capacity bytes).
uint32_t QuarnVencVp8WriteFrameTag(uint8_t* buffer, const VencVp8Block& block, const VencSharedParam* param);
// Copies the decision's header fields (segment QPs, loop filter, QP) into its VP8 block.
void QuarnVencVp8FillBlock(VencFrameDecision* decision);
uint32_t QuarnVencVp8WriteHeaderFromDecision(QuarnVencBoolWriter* writer, const VencFrameDecision* decision,
                                             const VencSharedParam* param, const VencVp8Controls& controls);
uint32_t QuarnVencVp8WriteFrameHeader(QuarnVencBoolWriter* writer, const VencFrameTask* task,
                                      const VencSharedParam* param, const VencVp8Controls& controls);
// The Worker's path: tag, header and hand-over state in the decision's header buffer.
void QuarnVencVp8BuildHeader(VencFrameDecision* decision, const VencSharedParam* param,
                             const VencVp8Controls& controls, uint8_t* buffer, uint32_t capacity);
// The hardware layer's path: the same in the task's header buffer.
void QuarnVencVp8WriteHeaders(VencFrameTask* task, const VencSharedParam* param,
                              const VencVp8Controls& controls, uint8_t* buffer, uint32_t capacity);
