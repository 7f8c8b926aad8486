// DMA channel descriptor tables of the video cores: built once at start-up, loaded into a core's
// descriptor registers by the unit starts (unit-0 table by the copy-engine starts, unit-1 table by the
// stream- and pixel-engine starts, the shared table by the decoder pixel-engine and downscaler starts).
#pragma once

#include <cstdint>

// One descriptor in the hardware's two-word format.
struct QuarnDmaDescriptor {
    uint32_t word0; // unit (bits 0-3), channel (bits 4-11), direction (bit 12 and up)
    uint32_t word1; // offset in the unit's channel area (bits 0-15), size (bit 16 and up)
};
static_assert(sizeof(QuarnDmaDescriptor) == 8);

inline constexpr uint32_t QUARN_DMA_UNIT0_COUNT = 17;
inline constexpr uint32_t QUARN_DMA_UNIT1_COUNT = 27;
inline constexpr uint32_t QUARN_DMA_SHARED_COUNT = 45;
// Values of a session's register record that the shared-table load writes after the table.
inline constexpr uint32_t QUARN_DMA_SESSION_WORDS = 14;

// Core register offsets of the descriptor ports (word 0, word 1).
inline constexpr uint32_t QUARN_DMA_UNIT0_WORD0 = 0x3A94;
inline constexpr uint32_t QUARN_DMA_UNIT0_WORD1 = 0x3A90;
inline constexpr uint32_t QUARN_DMA_UNIT1_WORD0 = 0x3A8C;
inline constexpr uint32_t QUARN_DMA_UNIT1_WORD1 = 0x3A88;
inline constexpr uint32_t QUARN_DMA_SHARED_WORD0 = 0x3A84;
inline constexpr uint32_t QUARN_DMA_SHARED_WORD1 = 0x3A80;

struct QuarnDmaTable {
    const QuarnDmaDescriptor* descriptors;
    uint32_t count;
};

void QuarnDma_BuildTables();
[[nodiscard]] QuarnDmaTable QuarnDma_Unit0Table();
[[nodiscard]] QuarnDmaTable QuarnDma_Unit1Table();
[[nodiscard]] QuarnDmaTable QuarnDma_SharedTable();

void QuarnDma_LoadUnit0Table(uint32_t core);
void QuarnDma_LoadUnit1Table(uint32_t core);
// sessionWords: QUARN_DMA_SESSION_WORDS values, or null for none (the registers are then left alone).
void QuarnDma_LoadSharedTable(uint32_t core, const uint32_t* sessionWords);
