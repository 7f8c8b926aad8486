// Register addresses and offsets the core controller programs.
#pragma once

#include <cstdint>

namespace quarn_corectrl {

inline constexpr uint32_t kCoreBlockBase = 0xE0000000u;
inline constexpr uint32_t kCoreBlockStride = 0x8000u;
// Does not check the core number, so callers validate it first. CoreReg(1, 0x400) gives
// 0xE0008400.
constexpr uint32_t CoreReg(uint32_t core, uint32_t offset) {
    return kCoreBlockBase + core * kCoreBlockStride + offset;
}

// Core block offsets.
inline constexpr uint32_t kSummary = 0x000;
inline constexpr uint32_t kStatusUnits = 0x400;
inline constexpr uint32_t kStatusPixel = 0x1000;
inline constexpr uint32_t kStatusWatchdog = 0x34;
inline constexpr uint32_t kWatchdogClear = 0x3C;
inline constexpr uint32_t kCceWatchdog = 0x14;
inline constexpr uint32_t kVppWatchdog = 0x18;
inline constexpr uint32_t kSdeWatchdog = 0x1C;
inline constexpr uint32_t kHaltRequest = 0x3BDC;
inline constexpr uint32_t kHaltStatus = 0x50;
inline constexpr uint32_t kHaltAck = 1u << 22;
inline constexpr uint32_t kPowerRequest = 0x40;
// Only the low two bits are used: 0 means no answer yet, 1 lets the power-down go on, and another
// value makes it ask again.
inline constexpr uint32_t kPowerAnswer = 0x44;

// Power and reset block.
inline constexpr uint32_t kWrapperBase = 0xE00E0000u;
inline constexpr uint32_t kPerCoreStride = 0x80;
// Takes the full address of core 0's register, not an offset: WrapperReg(1, kPowerStatus) is
// 0xE00E0090 + 0x80 = 0xE00E0110.
constexpr uint32_t WrapperReg(uint32_t core, uint32_t core0Address) {
    return core0Address + core * kPerCoreStride;
}
inline constexpr uint32_t kBusErrorRecord = 0xE00E000Cu;
inline constexpr uint32_t kWrapperControl = 0xE00E0018u;
inline constexpr uint32_t kCoreWrapperA = 0xE00E0080u;
inline constexpr uint32_t kCoreWrapperB = 0xE00E0088u;
inline constexpr uint32_t kPowerStatus = 0xE00E0090u;
inline constexpr uint32_t kPowerControl = 0xE00E0094u;
inline constexpr uint32_t kResetRegister = 0xE00E0098u;
inline constexpr uint32_t kCceMode = 0xE00E00B4u;
inline constexpr uint32_t kSdeMode = 0xE00E00B8u;
inline constexpr uint32_t kVppMode = 0xE00E00BCu;
inline constexpr uint32_t kVppMode2 = 0xE00E00C0u;
// Bits of kPowerStatus. With collapse enabled, both power votes wait for this one before they look
// at the vote count.
inline constexpr uint32_t kPowerReady = 1u << 0;
inline constexpr uint32_t kPowerOn = 1u << 1;
// Read as off by the power votes and as reset in progress by ResetCore, so a running core needs
// kPowerOn set and this bit clear.
inline constexpr uint32_t kPowerOffOrReset = 1u << 2;

// Secure-range block.
inline constexpr uint32_t kSecureCpStart = 0xE00E1020u;
inline constexpr uint32_t kSecureCpEnd = 0xE00E1024u;
inline constexpr uint32_t kSecureFwStart = 0xE00E1028u;
inline constexpr uint32_t kSecureFwEnd = 0xE00E102Cu;
inline constexpr uint32_t kSecureNonPixelStart = 0xE00E1030u;
inline constexpr uint32_t kSecureNonPixelEnd = 0xE00E1034u;
inline constexpr uint32_t kSecCsr1 = 0xE00E1084u;
inline constexpr uint32_t kSecCsr2 = 0xE00E1088u;
inline constexpr uint32_t kSecCsr1SecureChannel = 1u << 2;

// System watchdog and free-running timer.
inline constexpr uint32_t kWatchdogLoad = 0xE00C1000u;
inline constexpr uint32_t kWatchdogControl = 0xE00C1008u;
inline constexpr uint32_t kWatchdogRestart = 0xE00C100Cu;
inline constexpr uint32_t kTimerSetup20 = 0xE00C2020u;
inline constexpr uint32_t kTimerCount = 0xE00C2024u;
inline constexpr uint32_t kTimerSetup28 = 0xE00C2028u;
inline constexpr uint32_t kTimerSetup38 = 0xE00C2038u;

// Subsystem wrapper words the start-up programs.
inline constexpr uint32_t kSubsystem2110 = 0xE00D2110u;
inline constexpr uint32_t kSubsystem2004 = 0xE00D2004u;

// Unit reset masks.
inline constexpr uint32_t kResetCceMask = 0xC20;
inline constexpr uint32_t kResetVppMask = 0x7FFC090;
inline constexpr uint32_t kResetSdeMask = 0x3040;
// Bits 0 to 26 except bit 2. It contains the three unit masks and also bits 0, 1, 3, 8 and 9,
// which no unit reset touches.
inline constexpr uint32_t kResetAllMask = 0x7FFFFFB;
// Counts register reads, not time, and covers both the assert and the release phase of one
// ResetCore call.
inline constexpr uint32_t kResetPollLimit = 10000;

} // namespace quarn_corectrl
