// The MM CPU I/O protocol (PI specification): memory-mapped and port I/O for MM code, the same four
// services as the I/O member of the MM system table.
#pragma once

#include "Pi/PiSmmCis.h"

inline constexpr EFI_GUID gEfiMmCpuIoProtocolGuid = {
    0x3242A9D8, 0xCE70, 0x4AA0, {0x95, 0x5D, 0x5E, 0x7B, 0x14, 0x0D, 0xE4, 0xD2}};

using EFI_MM_IO_WIDTH = EFI_SMM_IO_WIDTH;
inline constexpr EFI_MM_IO_WIDTH MM_IO_UINT8 = SMM_IO_UINT8;
inline constexpr EFI_MM_IO_WIDTH MM_IO_UINT16 = SMM_IO_UINT16;
inline constexpr EFI_MM_IO_WIDTH MM_IO_UINT32 = SMM_IO_UINT32;
inline constexpr EFI_MM_IO_WIDTH MM_IO_UINT64 = SMM_IO_UINT64;

using EFI_MM_CPU_IO_PROTOCOL = EFI_SMM_CPU_IO2_PROTOCOL;
static_assert(sizeof(EFI_MM_CPU_IO_PROTOCOL) == 32);
