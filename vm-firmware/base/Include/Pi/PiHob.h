// Hand-off blocks (PI specification): the list of typed records that earlier phases pass to DXE. Every HOB
// starts with the generic header; the list ends with a HOB of type EFI_HOB_TYPE_END_OF_HOB_LIST.
#pragma once

#include "Uefi/UefiBaseType.h"

#include <cstddef>

inline constexpr UINT16 EFI_HOB_TYPE_HANDOFF = 0x0001;
inline constexpr UINT16 EFI_HOB_TYPE_MEMORY_ALLOCATION = 0x0002;
inline constexpr UINT16 EFI_HOB_TYPE_RESOURCE_DESCRIPTOR = 0x0003;
inline constexpr UINT16 EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
inline constexpr UINT16 EFI_HOB_TYPE_CPU = 0x0006;
inline constexpr UINT16 EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

struct EFI_HOB_GENERIC_HEADER {
    UINT16 HobType;
    UINT16 HobLength; // of the whole HOB, header included
    UINT32 Reserved;
};
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8);
static_assert(offsetof(EFI_HOB_GENERIC_HEADER, HobLength) == 2);

// A GUID extension HOB: the header, the name GUID, then the data.
struct EFI_HOB_GUID_TYPE {
    EFI_HOB_GENERIC_HEADER Header;
    EFI_GUID Name;
};
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24);
static_assert(offsetof(EFI_HOB_GUID_TYPE, Name) == 8);

// The first HOB of every list.
struct EFI_HOB_HANDOFF_INFO_TABLE {
    EFI_HOB_GENERIC_HEADER Header;
    UINT32 Version;
    UINT32 BootMode;
    EFI_PHYSICAL_ADDRESS EfiMemoryTop;
    EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
    EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
    EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
    EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
};
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56);
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList) == 48);

// The processor's address spaces.
struct EFI_HOB_CPU {
    EFI_HOB_GENERIC_HEADER Header;
    UINT8 SizeOfMemorySpace; // address bits
    UINT8 SizeOfIoSpace;
    UINT8 Reserved[6];
};
static_assert(sizeof(EFI_HOB_CPU) == 16);

// The HOB list is published to DXE as this configuration table.
inline constexpr EFI_GUID gEfiHobListGuid = {
    0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
