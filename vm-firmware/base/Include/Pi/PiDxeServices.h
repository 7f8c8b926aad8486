// The DXE services table (PI specification), found as a configuration table and kept in gDS. The global
// coherency domain services keep their slots with untyped descriptor arguments until a caller needs them
// (the memory space map and descriptors are read); the dispatcher services are typed.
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

using EFI_GET_MEMORY_SPACE_DESCRIPTOR = EFI_STATUS(EFIAPI*)(IN EFI_PHYSICAL_ADDRESS BaseAddress,
                                                            OUT EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Descriptor);
using EFI_GET_MEMORY_SPACE_MAP = EFI_STATUS(EFIAPI*)(OUT UINTN* NumberOfDescriptors,
                                                     OUT EFI_GCD_MEMORY_SPACE_DESCRIPTOR** MemorySpaceMap);

// Starts the drivers found since the last call: EFI_SUCCESS when one or more were started, EFI_NOT_FOUND
// when there was nothing new, EFI_ALREADY_STARTED when called from inside a dispatch.
using EFI_DISPATCH = EFI_STATUS(EFIAPI*)();
using EFI_SCHEDULE = EFI_STATUS(EFIAPI*)(IN EFI_HANDLE FirmwareVolumeHandle, IN CONST EFI_GUID* FileName);
using EFI_TRUST = EFI_STATUS(EFIAPI*)(IN EFI_HANDLE FirmwareVolumeHandle, IN CONST EFI_GUID* FileName);
using EFI_PROCESS_FIRMWARE_VOLUME = EFI_STATUS(EFIAPI*)(IN CONST VOID* FirmwareVolumeHeader, IN UINTN Size,
                                                        OUT EFI_HANDLE* FirmwareVolumeHandle);

struct EFI_DXE_SERVICES {
    EFI_TABLE_HEADER Hdr;
    // Global coherency domain: memory space, then I/O space.
    VOID* AddMemorySpace;
    VOID* AllocateMemorySpace;
    VOID* FreeMemorySpace;
    VOID* RemoveMemorySpace;
    EFI_GET_MEMORY_SPACE_DESCRIPTOR GetMemorySpaceDescriptor;
    VOID* SetMemorySpaceAttributes;
    EFI_GET_MEMORY_SPACE_MAP GetMemorySpaceMap;
    VOID* AddIoSpace;
    VOID* AllocateIoSpace;
    VOID* FreeIoSpace;
    VOID* RemoveIoSpace;
    VOID* GetIoSpaceDescriptor;
    VOID* GetIoSpaceMap;
    // Dispatcher.
    EFI_DISPATCH Dispatch;
    EFI_SCHEDULE Schedule;
    EFI_TRUST Trust;
    EFI_PROCESS_FIRMWARE_VOLUME ProcessFirmwareVolume;
    VOID* SetMemorySpaceCapabilities;
};
static_assert(offsetof(EFI_DXE_SERVICES, GetMemorySpaceMap) == 24 + 6 * 8);
static_assert(offsetof(EFI_DXE_SERVICES, Dispatch) == 24 + 13 * 8);
static_assert(sizeof(EFI_DXE_SERVICES) == 24 + 18 * 8);
