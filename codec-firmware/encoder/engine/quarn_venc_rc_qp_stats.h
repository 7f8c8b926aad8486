// The session's QP statistics object: a five-frame ring of content measurements (texture, luma,
// frame difference and a logarithmic complexity of the coded frame) from which the H.264/HEVC frame
// setup picks a QP offset in a table of complexities by row QP.
#pragma once

#include <array>
#include <cstdint>

#include "quarn_venc_param.h"
#include "quarn_venc_records.h"

inline constexpr uint32_t QUARN_RC_STATS_ENTRIES = 5;

struct RCQpStatsEntry {
    uint64_t texture;
    uint64_t lumaInQ16;
    uint64_t frameDiff;
    uint64_t spare;
    uint64_t logComplexity;
    uint64_t savedProduct; // the stream-side measurement's factor
    uint8_t qpOut;
    uint8_t qpIn;
};

// The defaults of one width class: texture, luma, frame difference, spare, complexity.
struct RCQpStatsDefaults {
    uint32_t texture;
    uint32_t luma;
    uint32_t frameDiff;
    uint32_t spare;
    uint32_t complexity;
};

struct RCQpStats {
    RCQpStatsEntry entries[QUARN_RC_STATS_ENTRIES];
    RCQpStatsDefaults defaults;
    const std::array<uint32_t, 9>* complexityTable; // 10 rows by the row QP list, 9 delta-QP columns
    const uint32_t* auxTable;
    const uint8_t* rowQps;
    uint32_t cleared;
    uint32_t appliedCount;
    uint32_t recordIndex;
    uint32_t vppIndex;
    uint32_t vspIndex;
};

// The measurements of one input frame.
struct RCQpMeasurements {
    uint32_t luma;
    uint32_t texture;
    uint32_t frameDiff;
};

RCQpStats* QuarnRCStatsCreate();
void QuarnRCStatsDestroy(RCQpStats* stats);
void QuarnRCResetTables(const VencSharedParam* param, RCQpStats* stats);
void QuarnRCStatsFromVppFeedback(RCQpStats* stats, const VencSharedParam* param,
                                 const VencVppFeedback* feedback);
void QuarnRCStatsFromVppFeedbackSplit(RCQpStats* stats, const VencSharedParam* param,
                                      const VencVppFeedback* feedback);
void QuarnRCStatsFromVspFeedback(RCQpStats* stats, const uint32_t values[2]);
void QuarnRCStatsRecordFrame(RCQpStats* stats, uint32_t qp, const RCQpMeasurements* measurements);
// The QP of the next frame: the recorded QP, plus the delta-QP index when the frame asks for adjustment.
[[nodiscard]] uint32_t QuarnRCStatsApplyDeltaQp(RCQpStats* stats, uint32_t adjust,
                                                const VencSharedParam* param);
[[nodiscard]] uint32_t QuarnRCStatsDeltaQpIndex(const RCQpStats* stats);
