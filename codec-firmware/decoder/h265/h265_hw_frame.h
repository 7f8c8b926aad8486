// The picture-level engine words of an H.265 picture: the stream-engine (VSP) and pixel-engine (VPP)
// register values built from the active SPS and PPS, the scaling-list words, the tile word with its
// column and row start tables, and the tile start table of the session's tile region.
#pragma once

#include <cstdint>

#include "h265_param_sets.h"

inline constexpr uint32_t H265_MAX_TILE_STARTS = 160; // values the engines' tile FIFOs take
inline constexpr uint32_t H265_TILE_TABLE_WORDS = 4097;

struct H265RegisterValue {
    uint32_t offset;
    uint32_t value;
};

inline constexpr uint32_t H265_VSP_FRAME_WORDS = 8;
inline constexpr uint32_t H265_VPP_FRAME_WORDS = 13;

struct H265FrameWords {
    H265RegisterValue vsp[H265_VSP_FRAME_WORDS];
    H265RegisterValue vpp[H265_VPP_FRAME_WORDS];
    uint32_t scaling[3];             // VPP 0x15A4, 0x15A8, 0x15AC
    const VbufHandle* scalingBuffer; // the parameter set's list buffer the picture refers to (null: none)
    // Tiles (tileWord 0: tiles off for this picture): VSP 0xC20, then the starts for 0xC24 and 0xC28.
    uint32_t tileWord;
    uint32_t columns;
    uint32_t rows;
    uint16_t columnStart[H265_MAX_TILE_STARTS]; // luma samples
    uint16_t rowStart[H265_MAX_TILE_STARTS];
};

// The settings of a picture beside its parameter sets.
struct H265FrameSettings {
    uint32_t singleStage;   // the pixel step runs both engines
    uint32_t outputModeBit; // VPP 0x2004 bit 22
    uint32_t skipped;       // a skipped picture programs no tiles
};

// The words of a picture whose tile sizes were completed against the active SPS.
void h265HWFillFrame(const H265Sps* sps, const H265Pps* pps, const H265FrameSettings& settings,
                     H265FrameWords* words);
// The tile start table: word 0 = 0, word t + 1 the tile-scan address of the first CTB of tile t + 1, the
// last word the picture's CTB count. False (nothing written) for a grid of 4,096 tiles or more.
bool h265HWBuildTileStartTable(const H265Pps* pps, uint32_t* table);
// The value of a register among a picture's words (0 when it has none).
[[nodiscard]] uint32_t h265HWFrameWord(const H265FrameWords& words, bool vsp, uint32_t offset);
