// System properties: the host's set-property (0x10005) and get-property (0x10006) commands.
#pragma once

#include <cstdint>

#include "quarn_host_driver.h"

inline constexpr uint32_t HFI_PROPERTY_SYS_DEBUG_CONFIG = 1;
inline constexpr uint32_t HFI_PROPERTY_SYS_COMMON_IDLE_INDICATOR = 4;
inline constexpr uint32_t HFI_PROPERTY_SYS_POWER_COLLAPSE = 5;
// Read-only: SysGetProperty answers it, while SetSysProperty treats it as unsupported.
inline constexpr uint32_t HFI_PROPERTY_SYS_IMAGE_VERSION = 6;
inline constexpr uint32_t HFI_PROPERTY_SYS_MEMORY_BANK = 8;

// Memory-bank configuration, kept for the life of the firmware.
struct QuarnMemBankConfig {
    uint32_t flags;
    // value[0] is the second payload word, after flags, so the check tied to
    // QUARN_MEMBANK_FLAG_WORD3 concerns value[2].
    uint32_t value[5];
};
// The payload is copied in as a block, so this size has to equal the six words PayloadWords gives
// for the property.
static_assert(sizeof(QuarnMemBankConfig) == 24);

inline constexpr uint32_t QUARN_MEMBANK_FLAG_BANK_TABLE = 1u << 1;
inline constexpr uint32_t QUARN_MEMBANK_FLAG_WORD3 = 1u << 2;

void QuarnHostDriver_SetSysProperty(QuarnHostDriver* driver, const uint32_t* packet);
void QuarnHostDriver_SysGetProperty(QuarnHostDriver* driver, const uint32_t* packet);

[[nodiscard]] const QuarnMemBankConfig* QuarnSysProp_GetMemBankConfig();
[[nodiscard]] uint32_t QuarnSysProp_GetPowerCollapseEnable();
[[nodiscard]] bool QuarnSysProp_IdleIndicatorOn();
