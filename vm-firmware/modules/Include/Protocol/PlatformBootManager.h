// The platform boot-manager interface: a platform driver's hook into boot option enumeration, which may
// replace the list of enumerated options (FrontMenu calls it when it exists; the platform provides it).
#pragma once

#include "Library/UefiBootManagerLib.h"

inline constexpr EFI_GUID gPlatformBootManagerProtocolGuid = {
    0xAA17ADD4, 0x756C, 0x460D, {0x94, 0xB8, 0x43, 0x88, 0xD7, 0xFB, 0x3E, 0x59}};

// On success *UpdatedBootOptions is a new array of *UpdatedBootOptionsCount records (pool memory of the
// records' owner, freed with LoadOptionArrayFree).
using PLATFORM_BOOT_MANAGER_REFRESH_ALL_BOOT_OPTIONS =
    EFI_STATUS(EFIAPI*)(IN CONST LoadOptionRecord* BootOptions, IN CONST UINTN BootOptionsCount,
                        OUT LoadOptionRecord** UpdatedBootOptions, OUT UINTN* UpdatedBootOptionsCount);

struct PLATFORM_BOOT_MANAGER_PROTOCOL {
    UINT64 Revision;
    PLATFORM_BOOT_MANAGER_REFRESH_ALL_BOOT_OPTIONS RefreshAllBootOptions;
};
