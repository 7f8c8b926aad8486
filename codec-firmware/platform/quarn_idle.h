// The idle loop: runs in the kernel's idle task, tells the host when every hardware unit is idle and
// sleeps until an interrupt.
#pragma once

#include <cstdint>

inline constexpr uint32_t QUARN_IDLE_HW_IDLE_STATUS = 1u << 30;
inline constexpr uint32_t QUARN_IDLE_POWER_REGISTER = 0xE00E0050u;
inline constexpr uint32_t QUARN_IDLE_POWER_SLEEP = 0x20;
inline constexpr uint32_t QUARN_IDLE_POWER_AWAKE = 1;
inline constexpr uint32_t QUARN_WATCHDOG_RESTART_TICKS = 46'000'000;

// One pass of the idle loop; the kernel calls it for ever. Returns 0.
int QuarnIdle_Loop();
// The idle indicator (on from the start; system property 4 switches it on).
void QuarnIdle_SetIndicator(bool on);
[[nodiscard]] bool QuarnIdle_Indicator();
