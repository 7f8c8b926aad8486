// The control processor's one-level translation table: 4096 one-megabyte identity sections at
// 0x4F0000, fault sections where the secure-range registers say the processor must not reach, the first
// megabyte (code) read-only, and the host's shared window uncached.
#pragma once

#include <cstdint>

inline constexpr uint32_t QUARN_MMU_SECTIONS = 4096;
inline constexpr uint32_t QUARN_MMU_SECTION_SHIFT = 20;
inline constexpr uint32_t QUARN_MMU_SECTION_SIZE = 1u << QUARN_MMU_SECTION_SHIFT;
inline constexpr uint32_t QUARN_MMU_REGISTER_SECTION = 0xE00; // 0xE0000000: registers from here on

// Section entry bits.
inline constexpr uint32_t QUARN_MMU_SECTION = 0x2;
inline constexpr uint32_t QUARN_MMU_BUFFERABLE = 1u << 2;
inline constexpr uint32_t QUARN_MMU_CACHEABLE = 1u << 3;
inline constexpr uint32_t QUARN_MMU_DOMAIN_SHIFT = 5;
inline constexpr uint32_t QUARN_MMU_DOMAIN = 15;
inline constexpr uint32_t QUARN_MMU_AP_ALL = 3u << 10;
inline constexpr uint32_t QUARN_MMU_AP_MASK = 3u << 10;
// Domain 15 client, every other domain no access.
inline constexpr uint32_t QUARN_MMU_DOMAIN_ACCESS = 1u << (2 * QUARN_MMU_DOMAIN);

// Secure-range registers that bound the table's fault sections.
inline constexpr uint32_t QUARN_SECURE_CP_END = 0xE00E1024u; // also the queue lower limit
inline constexpr uint32_t QUARN_SECURE_FW_END = 0xE00E102Cu;
inline constexpr uint32_t QUARN_SECURE_NONPIXEL_START = 0xE00E1030u;
inline constexpr uint32_t QUARN_SECURE_NONPIXEL_END = 0xE00E1034u;

// Entry for megabyte i given the section limits (A, B, C, D as the table builder derives them).
[[nodiscard]] uint32_t QuarnMmu_SectionEntry(uint32_t i, uint32_t a, uint32_t b, uint32_t c, uint32_t d);
// Builds the table in memory from the secure-range registers; entry 0 loses its access bits.
void QuarnMmu_BuildTable();
// Makes the shared window (0xE00D2064, 0xE00D2068) and the megabyte at 0x500000 uncached. A start or
// size that is zero or not a multiple of 1 MB sets status bit 2, raises the host interrupt and spins
// for ever.
void QuarnMmu_SetUncachedWindow();
// Domain access and control register (translation and read-only protection on, caches off).
void QuarnMmu_Enable();
