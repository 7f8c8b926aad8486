// Intra refresh: every P frame forces a band of blocks to intra coding through the per-block control map
// (bit 10 of a block's 16-bit entry), in raster order (cyclic mode 2) or in a shuffled order (mode 5), so
// that a decoder joining the stream or losing a frame is whole again after a full cycle. The previous
// frame's refreshed blocks are cleared from the map first; I and B frames keep the map and its index.
#pragma once

#include <cstdint>

#include "quarn_venc_components.h"
#include "quarn_venc_decision.h"
#include "quarn_venc_hal.h"
#include "quarn_venc_param.h"

inline constexpr uint16_t QUARN_VENC_MAP_FORCE_INTRA = 1u << 10;
inline constexpr uint32_t QUARN_VENC_IR_CYCLIC = 2;
inline constexpr uint32_t QUARN_VENC_IR_RANDOM = 5;

// The map address of the block at raster index n: the raster index itself, or, with tiles, its place in
// a map stored tile column by tile column.
[[nodiscard]] uint32_t QuarnVencRefreshIndexToMb(uint32_t n, const VencSharedParam* param);

// Programs the frame's intra refresh into control map *mapIndex (both decision map pointers take it);
// *mapIndex advances, wrapping at irMapCount, after a P frame.
void workerProgramIR_OverRide(const VencSharedParam* param, VencIrMapRecord* maps, uint8_t* mapIndex,
                              VencFrameDecision* decision, QuarnVencHalCtx* hal);
