// The DXE services table (PI specification), found as a configuration table; the global coherency domain
// (GCD) memory map is read through it.
#pragma once

#include "Uefi/UefiSpec.h"

inline constexpr EFI_GUID gEfiDxeServicesTableGuid = {
    0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}};

inline constexpr UINT64 DXE_SERVICES_SIGNATURE = SIGNATURE_64('D', 'X', 'E', '_', 'S', 'E', 'R', 'V');

enum EFI_GCD_MEMORY_TYPE : UINT32 {
    EfiGcdMemoryTypeNonExistent,
    EfiGcdMemoryTypeReserved,
    EfiGcdMemoryTypeSystemMemory,
    EfiGcdMemoryTypeMemoryMappedIo,
    EfiGcdMemoryTypePersistent,
    EfiGcdMemoryTypeMoreReliable,
    EfiGcdMemoryTypeUnaccepted,
    EfiGcdMemoryTypeMaximum
};

// Capabilities of GCD memory space (beside the cacheability bits of the UEFI memory attributes).
inline constexpr UINT64 EFI_MEMORY_PRESENT = 0x0000100000000000ull;
inline constexpr UINT64 EFI_MEMORY_INITIALIZED = 0x0000200000000000ull;
inline constexpr UINT64 EFI_MEMORY_TESTED = 0x0000400000000000ull;

struct EFI_GCD_MEMORY_SPACE_DESCRIPTOR {
    EFI_PHYSICAL_ADDRESS BaseAddress;
    UINT64 Length;
    UINT64 Capabilities;
    UINT64 Attributes;
    EFI_GCD_MEMORY_TYPE GcdMemoryType;
    EFI_HANDLE ImageHandle;
    EFI_HANDLE DeviceHandle;
};
static_assert(sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR) == 56);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, GcdMemoryType) == 32);

using EFI_GET_MEMORY_SPACE_MAP = EFI_STATUS(EFIAPI*)(OUT UINTN* NumberOfDescriptors,
                                                     OUT EFI_GCD_MEMORY_SPACE_DESCRIPTOR** MemorySpaceMap);

// The table; services this system never calls are kept as untyped slots so that the layout holds.
struct EFI_DXE_SERVICES {
    EFI_TABLE_HEADER Hdr;
    VOID* AddMemorySpace;
    VOID* AllocateMemorySpace;
    VOID* FreeMemorySpace;
    VOID* RemoveMemorySpace;
    VOID* GetMemorySpaceDescriptor;
    VOID* SetMemorySpaceAttributes;
    EFI_GET_MEMORY_SPACE_MAP GetMemorySpaceMap;
    VOID* AddIoSpace;
    VOID* AllocateIoSpace;
    VOID* FreeIoSpace;
    VOID* RemoveIoSpace;
    VOID* GetIoSpaceDescriptor;
    VOID* GetIoSpaceMap;
    VOID* Dispatch;
    VOID* Schedule;
    VOID* Trust;
    VOID* ProcessFirmwareVolume;
    VOID* SetMemorySpaceCapabilities;
};
static_assert(offsetof(EFI_DXE_SERVICES, GetMemorySpaceMap) == 24 + 6 * 8);
static_assert(sizeof(EFI_DXE_SERVICES) == 24 + 18 * 8);
