// Hand-off blocks (PI specification): the list of typed records that earlier phases pass to DXE. Every HOB
// starts with the generic header; the list ends with a HOB of type EFI_HOB_TYPE_END_OF_HOB_LIST.
#pragma once

#include "Uefi/UefiBaseType.h"

#include <cstddef>

inline constexpr UINT16 EFI_HOB_TYPE_HANDOFF = 0x0001;
inline constexpr UINT16 EFI_HOB_TYPE_MEMORY_ALLOCATION = 0x0002;
inline constexpr UINT16 EFI_HOB_TYPE_RESOURCE_DESCRIPTOR = 0x0003;
inline constexpr UINT16 EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
inline constexpr UINT16 EFI_HOB_TYPE_FV = 0x0005;
inline constexpr UINT16 EFI_HOB_TYPE_CPU = 0x0006;
inline constexpr UINT16 EFI_HOB_TYPE_MEMORY_POOL = 0x0007;
inline constexpr UINT16 EFI_HOB_TYPE_FV2 = 0x0009;
inline constexpr UINT16 EFI_HOB_TYPE_FV3 = 0x000C;
inline constexpr UINT16 EFI_HOB_TYPE_UNUSED = 0xFFFE;
inline constexpr UINT16 EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

// The end HOB as one 64-bit value: type 0xFFFF, length 8, reserved 0.
inline constexpr UINT64 EFI_HOB_END_OF_LIST_VALUE = 0x000000000008FFFFull;
// Version of the phase hand-off HOB.
inline constexpr UINT32 EFI_HOB_HANDOFF_TABLE_VERSION = 0x0009;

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

struct EFI_HOB_MEMORY_ALLOCATION_HEADER {
    EFI_GUID Name;
    EFI_PHYSICAL_ADDRESS MemoryBaseAddress;
    UINT64 MemoryLength;
    UINT32 MemoryType; // EFI_MEMORY_TYPE
    UINT8 Reserved[4];
};
static_assert(sizeof(EFI_HOB_MEMORY_ALLOCATION_HEADER) == 40);

// A range of the physical address space and what it is (resource type 0: system memory).
struct EFI_HOB_RESOURCE_DESCRIPTOR {
    EFI_HOB_GENERIC_HEADER Header;
    EFI_GUID Owner;
    UINT32 ResourceType;
    UINT32 ResourceAttribute;
    EFI_PHYSICAL_ADDRESS PhysicalStart;
    UINT64 ResourceLength;
};
static_assert(sizeof(EFI_HOB_RESOURCE_DESCRIPTOR) == 48);
static_assert(offsetof(EFI_HOB_RESOURCE_DESCRIPTOR, PhysicalStart) == 32);
inline constexpr UINT32 EFI_RESOURCE_SYSTEM_MEMORY = 0;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_READ_PROTECTED = 0x80;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_WRITE_PROTECTED = 0x100;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_EXECUTION_PROTECTED = 0x200;

// A range of pages that a phase allocated (memory type 7 once freed again in PEI).
struct EFI_HOB_MEMORY_ALLOCATION {
    EFI_HOB_GENERIC_HEADER Header;
    EFI_HOB_MEMORY_ALLOCATION_HEADER AllocDescriptor;
};
static_assert(sizeof(EFI_HOB_MEMORY_ALLOCATION) == 48);
static_assert(offsetof(EFI_HOB_MEMORY_ALLOCATION, AllocDescriptor.MemoryBaseAddress) == 24);
static_assert(offsetof(EFI_HOB_MEMORY_ALLOCATION, AllocDescriptor.MemoryType) == 40);

// The name of the memory allocation HOB that describes the stack of the PEI phase in permanent memory.
inline constexpr EFI_GUID gEfiHobMemoryAllocStackGuid = {
    0x4ED4BF27, 0x4092, 0x42E9, {0x80, 0x7D, 0x52, 0x7B, 0x1D, 0x00, 0xC9, 0xBD}};

struct EFI_HOB_FIRMWARE_VOLUME {
    EFI_HOB_GENERIC_HEADER Header;
    EFI_PHYSICAL_ADDRESS BaseAddress;
    UINT64 Length;
};
static_assert(sizeof(EFI_HOB_FIRMWARE_VOLUME) == 24);

struct EFI_HOB_FIRMWARE_VOLUME2 {
    EFI_HOB_GENERIC_HEADER Header;
    EFI_PHYSICAL_ADDRESS BaseAddress;
    UINT64 Length;
    EFI_GUID FvName;
    EFI_GUID FileName;
};
static_assert(sizeof(EFI_HOB_FIRMWARE_VOLUME2) == 56);

struct EFI_HOB_FIRMWARE_VOLUME3 {
    EFI_HOB_GENERIC_HEADER Header;
    EFI_PHYSICAL_ADDRESS BaseAddress;
    UINT64 Length;
    UINT32 AuthenticationStatus;
    BOOLEAN ExtractedFv;
    EFI_GUID FvName;
    EFI_GUID FileName;
};
static_assert(sizeof(EFI_HOB_FIRMWARE_VOLUME3) == 64);
static_assert(offsetof(EFI_HOB_FIRMWARE_VOLUME3, FvName) == 32);

// A memory pool HOB is its header followed directly by the pool block.
struct EFI_HOB_MEMORY_POOL {
    EFI_HOB_GENERIC_HEADER Header;
};
static_assert(sizeof(EFI_HOB_MEMORY_POOL) == 8);
