// The Worker's reset at session start and after every end of stream: the applied run-time configuration
// is refreshed, the frame decision starts a new sequence (frame number -2: the next picture is an IDR),
// the reference layer, rate control and the statistics restart, and the per-QP cost tables are loaded.
// Also the per-core address set that pair processing makes active before each frame.
#pragma once

#include <cstdint>

struct QuarnVencSession;
struct VencWorkerContext;
struct VencSharedParam;

// The display frame number of the first picture after a restart.
inline constexpr int32_t QUARN_VENC_RESTART_FRAME = -2;
// The per-QP cost tables: bytes per table (52 QPs, 64 with 10-bit input).
inline constexpr uint32_t QUARN_VENC_COST_TABLE_QPS = 52;
inline constexpr uint32_t QUARN_VENC_COST_TABLE_QPS_10BIT = 64;
inline constexpr uint32_t QUARN_VENC_COST_TABLE_BYTES = 128;

void QuarnVencWorkerRestart(QuarnVencSession* session);
// Clears the cost-table region and writes the tables of the session's codec.
void QuarnVencWorkerLoadQpTables(VencWorkerContext* worker);
// Pair processing: makes the next core's twinned buffers the active ones and flips pairSlot.
void QuarnVencSwapPairSet(VencSharedParam* param);
