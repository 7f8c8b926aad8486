// The control processor's memory map. Fixed by the image layout; the simulator backs the same ranges.
//
//   0x00000000 - 0x000FFFFF  code (read-only after start-up)
//   0x00100000 - 0x001FFFFF  firmware data: statics whose address the hardware or the host sees
//   0x00200000 - 0x003FFFFF  system heap region (memheap)
//   0x00400000 - 0x004DFFFF  work-loop area: thread control blocks and stacks, grows upwards, bounded
//   0x004E0000 - 0x004EC097  supervisor stack (grows down from 0x4EC098)
//   0x004EC098 - 0x004EC717  mode stacks: system 1024, undefined 128, abort 128, interrupt 256, FIQ 128
//   0x004EC71C               start-up marker word (0x01000202)
//   0x004F0000 - 0x004F3FFF  translation table, 4096 one-megabyte section entries
//   0x004FF000 - 0x004FF01F  boot parameter block, written by the host before release
//   0x00500000 - 0x005FFFFF  uncached megabyte
//   0xE0000000 -             registers
#pragma once

#include <cstdint>

inline constexpr uint32_t FW_CODE_BASE = 0x00000000u;
inline constexpr uint32_t FW_DATA_BASE = 0x00100000u;
inline constexpr uint32_t FW_DATA_END = 0x00200000u;
inline constexpr uint32_t FW_HEAP_BASE = 0x00200000u;
inline constexpr uint32_t FW_HEAP_END = 0x00400000u;
inline constexpr uint32_t FW_WORKLOOP_AREA_BASE = FW_HEAP_END;
inline constexpr uint32_t FW_WORKLOOP_AREA_END = 0x004E0000u;
inline constexpr uint32_t FW_SVC_STACK_LIMIT = 0x004E0000u;
inline constexpr uint32_t FW_SVC_STACK_TOP = 0x004EC098u;
inline constexpr uint32_t FW_MODE_STACKS_TOP = 0x004EC718u;
inline constexpr uint32_t FW_STARTUP_MARKER_ADDR = 0x004EC71Cu;
inline constexpr uint32_t FW_STARTUP_MARKER = 0x01000202u;
inline constexpr uint32_t FW_TRANSLATION_TABLE = 0x004F0000u;
inline constexpr uint32_t FW_BOOT_PARAMS = 0x004FF000u;
inline constexpr uint32_t FW_BOOT_PARAMS_SIZE = 0x20u;
inline constexpr uint32_t FW_UNCACHED_MEGABYTE = 0x00500000u;
inline constexpr uint32_t FW_RAM_END = 0x00600000u;
