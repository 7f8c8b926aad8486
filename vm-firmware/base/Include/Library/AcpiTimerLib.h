// The ACPI power-management timer of the chipset (24 bits, 3579545 Hz, counting up). The constructor finds
// the power-management base register of the host bridge's chipset; the DXE modules only run it, the SMM
// processor driver then reads the counter.
#pragma once

#include "Uefi/UefiSpec.h"

// The platform information HOB written before DXE; the host bridge device ID is at byte 24 of its data.
inline constexpr EFI_GUID gPlatformInfoHobGuid = {
    0xDEC9B486, 0x1F16, 0x47C7, {0x8F, 0x68, 0xDF, 0x1A, 0x41, 0x88, 0x8B, 0xA5}};
inline constexpr UINTN PLATFORM_INFO_HOST_BRIDGE_DEVICE_ID_OFFSET = 24;

// The power-management base register (PMBA) of each chipset.
inline constexpr UINT16 POWER_MANAGEMENT_BASE_REGISTER = 0x40;

inline constexpr UINT32 ACPI_TIMER_COUNT_MASK = 0xFFFFFF;

// The counter (24 bits) at the power-management base + 8; 0 before the constructor found the base.
UINT32 EFIAPI AcpiTimerCounterRead();

// Success, or unsupported when the platform information HOB is missing or names an unknown host bridge.
RETURN_STATUS EFIAPI AcpiTimerLibConstructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable);
