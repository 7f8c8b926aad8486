// The video core's wrapper registers as the firmware's host interface uses them.
#pragma once

#include <cstdint>

inline constexpr uint32_t QUARN_WRAPPER_DOORBELL_READY = 0xE00D2010u;
inline constexpr uint32_t QUARN_WRAPPER_HOST_INTERRUPT = 0xE00D2018u;
inline constexpr uint32_t QUARN_WRAPPER_RELEASE = 0xE00D2048u;
// Bit field of the QUARN_FW_STATUS_ values; the two setters OR their bit in and leave the others
// as they were.
inline constexpr uint32_t QUARN_WRAPPER_FW_STATUS = 0xE00D204Cu;
inline constexpr uint32_t QUARN_WRAPPER_QUEUES_READY = 0xE00D2050u;
inline constexpr uint32_t QUARN_WRAPPER_QUEUE_TABLE = 0xE00D2054u;
inline constexpr uint32_t QUARN_WRAPPER_STARTUP_STAGE = 0xE00D2058u;
inline constexpr uint32_t QUARN_WRAPPER_SFR_ADDRESS = 0xE00D205Cu;
inline constexpr uint32_t QUARN_WRAPPER_DRIVER_CONFIG = 0xE00D2060u;
inline constexpr uint32_t QUARN_WRAPPER_UNCACHED_START = 0xE00D2064u;
inline constexpr uint32_t QUARN_WRAPPER_UNCACHED_SIZE = 0xE00D2068u;
inline constexpr uint32_t QUARN_WRAPPER_DOORBELL_READY2 = 0xE00D2100u;
inline constexpr uint32_t QUARN_WRAPPER_DOORBELL_ACK = 0xE00DF01Cu;
inline constexpr uint32_t QUARN_WRAPPER_QUEUE_LOWER_LIMIT = 0xE00E1024u;

// Firmware status bits.
inline constexpr uint32_t QUARN_FW_STATUS_READY = 1u << 0;
inline constexpr uint32_t QUARN_FW_STATUS_FATAL = 1u << 1;

// Counted in 32-bit words. QuarnBootParam_Read does not use this constant: its bound is
// FW_BOOT_PARAMS_SIZE / 4.
inline constexpr uint32_t QUARN_BOOT_PARAM_WORDS = 8;

// True when the low byte of the register is exactly 1. The upper 24 bits are ignored, so 0x101
// counts as ready and 2 does not.
[[nodiscard]] bool QuarnWrapper_QueuesReady();
[[nodiscard]] uint32_t QuarnWrapper_GetQueueTable();
void QuarnWrapper_SetFwReady();
// ORs in the fatal bit without clearing ready, so a reader must test the fatal bit by itself.
void QuarnWrapper_SetFatal();
[[nodiscard]] uint32_t QuarnWrapper_GetDriverConfig();
void QuarnHostDriver_RaiseHostInterrupt();
// Word `index` of the boot parameter block; 0 for an index outside the block.
[[nodiscard]] uint32_t QuarnBootParam_Read(uint32_t index);
