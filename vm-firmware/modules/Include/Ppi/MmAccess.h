// The PEI MM access PPI (PI specification) and the SMRAM descriptors it hands out.
#pragma once

#include "Pi/PiMultiPhase.h"
#include "Pi/PiPeiCis.h"

struct EFI_MMRAM_DESCRIPTOR {
    EFI_PHYSICAL_ADDRESS PhysicalStart;
    EFI_PHYSICAL_ADDRESS CpuStart;
    UINT64 PhysicalSize;
    UINT64 RegionState;
};
static_assert(sizeof(EFI_MMRAM_DESCRIPTOR) == 32);


struct EFI_PEI_MM_ACCESS_PPI;
using EFI_PEI_MM_OPEN = EFI_STATUS(EFIAPI*)(IN EFI_PEI_SERVICES** PeiServices, IN EFI_PEI_MM_ACCESS_PPI* This,
                                            IN UINTN DescriptorIndex);
using EFI_PEI_MM_CAPABILITIES = EFI_STATUS(EFIAPI*)(IN EFI_PEI_SERVICES** PeiServices,
                                                    IN EFI_PEI_MM_ACCESS_PPI* This,
                                                    IN OUT UINTN* MmramMapSize,
                                                    IN OUT EFI_MMRAM_DESCRIPTOR* MmramMap);
struct EFI_PEI_MM_ACCESS_PPI {
    EFI_PEI_MM_OPEN Open;
    EFI_PEI_MM_OPEN Close;
    EFI_PEI_MM_OPEN Lock;
    EFI_PEI_MM_CAPABILITIES GetCapabilities;
    BOOLEAN LockState;
    BOOLEAN OpenState;
};
static_assert(offsetof(EFI_PEI_MM_ACCESS_PPI, LockState) == 32);

inline constexpr EFI_GUID gEfiPeiMmAccessPpiGuid = {
    0x268F33A9, 0xCCCD, 0x48BE, {0x88, 0x17, 0x86, 0x05, 0x3A, 0xC3, 0x2E, 0xD6}};

// The SMRAM description HOB that the platform's memory initialisation builds: the number of regions (UINT32)
// and, from data offset 8, that many descriptors.
inline constexpr EFI_GUID gSmramDescriptionHobGuid = {
    0x6DADF1D1, 0xD4CC, 0x4910, {0xBB, 0x6E, 0x82, 0xB1, 0xFD, 0x80, 0xFF, 0x3D}};
