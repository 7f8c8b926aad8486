// The file system of the NV firmware volume that holds the variable store (older fault-tolerant-write
// work blocks carried it as their signature).
#pragma once

#include "Uefi/UefiBaseType.h"

inline constexpr EFI_GUID gNvVariableFileSystemGuid = {
    0xFFF12B8D, 0x7696, 0x4C8B, {0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50}};
