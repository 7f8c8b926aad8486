// Registers every trace component shares: the claim tags and the lock-access register. A component's
// registers take writes only while it is unlocked, so every access is bracketed by unlocking and locking.
#pragma once

#include <cstdint>

#include "hal_cpu.h"
#include "hal_memory.h"

inline constexpr uint32_t XTRC_CS_CLAIM_SET = 0xFA0;
inline constexpr uint32_t XTRC_CS_CLAIM_CLEAR = 0xFA4; // reads the claim tags
inline constexpr uint32_t XTRC_CS_LOCK_ACCESS = 0xFB0;
// The unlock value the ARM CoreSight architecture defines for the lock-access register; any other value
// locks.
inline constexpr uint32_t XTRC_CS_UNLOCK_KEY = 0xC5ACCE55u;
inline constexpr uint32_t XTRC_CS_LOCK_KEY = 0;

inline void XtrcCs_Unlock(uint32_t base) {
    hal_reg_write(base + XTRC_CS_LOCK_ACCESS, XTRC_CS_UNLOCK_KEY);
}
inline void XtrcCs_Lock(uint32_t base) {
    hal_reg_write(base + XTRC_CS_LOCK_ACCESS, XTRC_CS_LOCK_KEY);
}
inline uint32_t XtrcCs_Read(uint32_t base, uint32_t offset) {
    return hal_reg_read(base + offset);
}
// A write inside an unlock/lock bracket.
inline void XtrcCs_Write(uint32_t base, uint32_t offset, uint32_t value) {
    XtrcCs_Unlock(base);
    hal_reg_write(base + offset, value);
    XtrcCs_Lock(base);
}
// Read-modify-write inside an unlock/lock bracket: bits of mask become value's.
inline void XtrcCs_Update(uint32_t base, uint32_t offset, uint32_t mask, uint32_t value) {
    XtrcCs_Unlock(base);
    hal_reg_write(base + offset, (hal_reg_read(base + offset) & ~mask) | (value & mask));
    XtrcCs_Lock(base);
}
