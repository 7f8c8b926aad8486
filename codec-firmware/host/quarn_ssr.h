// The host's tests of the firmware's failure handling: the subsystem-restart command (0x10101) makes the
// firmware fail through the fatal path or the watchdog, the security self-test command (0x10102) provokes
// one of its protections. Every test that works ends the firmware's run.
#pragma once

#include <cstdint>

inline constexpr uint32_t HFI_CMD_SYS_TEST_SSR = 0x10101;
inline constexpr uint32_t HFI_CMD_SYS_TEST_SEC = 0x10102;
inline constexpr uint32_t QUARN_SSR_PACKET_SIZE = 12;
inline constexpr uint32_t QUARN_SSR_TRIGGER_FATAL = 1;
inline constexpr uint32_t QUARN_SSR_TRIGGER_NONE = 2;
inline constexpr uint32_t QUARN_SSR_TRIGGER_WATCHDOG = 3;
inline constexpr uint32_t QUARN_SSR_WATCHDOG_LOAD = 0x1000;

// {size 12, 0x10101, trigger}: 1 when nothing was done, otherwise the HFI error code to post (a size
// other than 12 gives 0xd); a trigger that works does not return.
uint32_t QuarnHostDriver_ssr(const uint32_t* packet);
// {size, 0x10102, test id}: runs one test; returns only when the test was not caught (or for test 2,
// which only looks at the stack guard).
void QuarnHostDriver_testSecAssurance(const uint32_t* packet);
