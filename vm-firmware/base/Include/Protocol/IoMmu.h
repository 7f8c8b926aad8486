// The IOMMU protocol: lets a driver hand memory to a device. On confidential guests it turns private
// guest memory into pages shared with the host (bounce buffers), which is what DMA to hypervisor devices
// needs.
#pragma once

#include "Uefi/UefiSpec.h"

inline constexpr EFI_GUID gIoMmuProtocolGuid = {
    0x4E939DE9, 0xD948, 0x4B0F, {0x88, 0xED, 0xE6, 0xE1, 0xCE, 0x51, 0x7C, 0x1E}};

enum IOMMU_OPERATION : UINT32 {
    IoMmuOperationBusMasterRead,
    IoMmuOperationBusMasterWrite,
    IoMmuOperationBusMasterCommonBuffer,
    IoMmuOperationBusMasterRead64,
    IoMmuOperationBusMasterWrite64,
    IoMmuOperationBusMasterCommonBuffer64,
    IoMmuOperationMaximum
};

// AllocateBuffer attribute: the buffer is mapped as a common buffer with 64-bit device addresses.
inline constexpr UINT64 IOMMU_ATTRIBUTE_DUAL_ADDRESS_CYCLE = 0x8000;

struct IOMMU_PROTOCOL;

struct IOMMU_PROTOCOL {
    UINT64 Revision;
    EFI_STATUS(EFIAPI* SetAttribute)
    (IN IOMMU_PROTOCOL* This, IN EFI_HANDLE DeviceHandle, IN VOID* Mapping, IN UINT64 IoMmuAccess);
    EFI_STATUS(EFIAPI* Map)
    (IN IOMMU_PROTOCOL* This, IN IOMMU_OPERATION Operation, IN VOID* HostAddress, IN OUT UINTN* NumberOfBytes,
     OUT EFI_PHYSICAL_ADDRESS* DeviceAddress, OUT VOID** Mapping);
    EFI_STATUS(EFIAPI* Unmap)(IN IOMMU_PROTOCOL* This, IN VOID* Mapping);
    EFI_STATUS(EFIAPI* AllocateBuffer)
    (IN IOMMU_PROTOCOL* This, IN EFI_ALLOCATE_TYPE Type, IN EFI_MEMORY_TYPE MemoryType, IN UINTN Pages,
     IN OUT VOID** HostAddress, IN UINT64 Attributes);
    EFI_STATUS(EFIAPI* FreeBuffer)(IN IOMMU_PROTOCOL* This, IN UINTN Pages, IN VOID* HostAddress);
};
static_assert(offsetof(IOMMU_PROTOCOL, Map) == 16);
static_assert(offsetof(IOMMU_PROTOCOL, FreeBuffer) == 40);
