/*
 * Moves the forced-intra blocks of one control map forward by a frame's share. Each map has a list
 * of the entries set in it last time; these are cleared first, and a P frame then sets and records
 * the next ones, continuing from hal->irPosition. Maps are used in rotation, so the list must be
 * the one with the map's own index.
 */
#include "quarn_venc_intra_refresh.h"

#include "hal_memory.h"
#include "quarn_cache.h"
#include "quarn_debuglog.h"

// For 10 blocks across, 5 down and tiles 4 wide, the third tile column is 2 wide. Index 19 is row
// 1, column 9, so it maps to 5*4*2 + 1*2 + 1 = 43.
uint32_t QuarnVencRefreshIndexToMb(uint32_t n, const VencSharedParam* p) {
    const uint32_t tileBlocks = p->ctbSize != 0 ? p->tileWidth / p->ctbSize : 0;
    if (p->tilesEnable == 0 || tileBlocks == 0 || p->blocksWide == 0) {
        return n;
    }
    const uint32_t wide = p->blocksWide;
    const uint32_t last = wide % tileBlocks != 0 ? wide % tileBlocks : tileBlocks;
    const uint32_t row = n / wide;
    const uint32_t column = n % wide;
    const uint32_t tile = column / tileBlocks;
    const uint32_t inTile = column % tileBlocks;
    const uint32_t rowWidth = tile + 1 < p->tileColumns ? tileBlocks : last;
    return p->blocksHigh * tileBlocks * tile + row * rowWidth + inTile;
}

void workerProgramIR_OverRide(const VencSharedParam* p, VencIrMapRecord* maps, uint8_t* mapIndex,
                              VencFrameDecision* d, QuarnVencHalCtx* hal) {
    const uint32_t i = *mapIndex % QUARN_VENC_IR_MAPS;
    const uint32_t mapAddr = maps[i].words[0];
    d->irMap = mapAddr;
    d->controlMap = mapAddr;
    auto* map = hal_fw_ptr_as<uint16_t>(mapAddr);
    uint16_t* refreshed = i < QUARN_VENC_IR_UNIT_LISTS ? hal->irUnitLists[i] : nullptr;
    const uint32_t blocks = p->blockCount;
    // The decision already points at the map here, but neither the map nor its index changes.
    if (map == nullptr || refreshed == nullptr) {
        return;
    }
    for (uint32_t k = 0; k < p->irUnitsPerFrame; ++k) {
        // The bound keeps an entry that names no block of this picture from being written.
        if (refreshed[k] < blocks) {
            map[refreshed[k]] = 0;
        }
    }
    if (d->frame_type != QUARN_VENC_FRAME_P) {
        return; // the next P frame uses the same map
    }
    const bool cyclic = p->irMode == QUARN_VENC_IR_CYCLIC;
    const bool random = p->irMode == QUARN_VENC_IR_RANDOM && hal->irRandomOrder != nullptr;
    if ((cyclic || random) && blocks != 0) {
        int64_t position = hal->irPosition;
        for (uint32_t k = 0; k < p->irUnitsPerFrame; ++k) {
            // The position is that of the last refreshed block, so it advances before use. With
            // 100 blocks, 95 is followed by 96 to 99 and then 0.
            position = (position + 1) % blocks;
            const auto at = static_cast<uint32_t>(position);
            const uint32_t block = cyclic ? QuarnVencRefreshIndexToMb(at, p) : hal->irRandomOrder[at];
            if (block < blocks) {
                map[block] = QUARN_VENC_MAP_FORCE_INTRA;
            }
            refreshed[k] = static_cast<uint16_t>(block);
        }
        hal->irPosition = static_cast<int32_t>(position);
    } else {
        QuarnDiag_Printf(QUARN_DBG_FATAL, "%s(%d): Intra refresh mode: %d not supported yet!\n",
                         "workerProgramIR_OverRide", __LINE__, static_cast<int>(p->irMode));
    }
    // Writes cached map entries back to memory, so it has to follow the last write to the map.
    QuarnCache_CleanRange(mapAddr, p->irMapSize);
    *mapIndex = static_cast<uint8_t>(p->irMapCount != 0 ? (i + 1) % p->irMapCount : 0);
}
