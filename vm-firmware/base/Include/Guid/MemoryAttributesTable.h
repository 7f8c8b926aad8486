// The memory attributes tables (UEFI specification): the UEFI one is a system configuration table, the
// SMM one an SMM configuration table; both are a header followed by memory descriptors.
#pragma once

#include "Uefi/UefiSpec.h"

inline constexpr EFI_GUID gEfiMemoryAttributesTableGuid = {
    0xDCFA911D, 0x26EB, 0x469F, {0xA2, 0x20, 0x38, 0xB7, 0xDC, 0x46, 0x12, 0x20}};
inline constexpr EFI_GUID gSmmMemoryAttributesTableGuid = {
    0x6B9FD3F7, 0x16DF, 0x45E8, {0xBD, 0x39, 0xB9, 0x4A, 0x66, 0x54, 0x1A, 0x5D}};

struct EFI_MEMORY_ATTRIBUTES_TABLE {
    UINT32 Version;
    UINT32 NumberOfEntries;
    UINT32 DescriptorSize;
    UINT32 Flags;
    // NumberOfEntries descriptors of DescriptorSize bytes follow.
};
static_assert(sizeof(EFI_MEMORY_ATTRIBUTES_TABLE) == 16);
