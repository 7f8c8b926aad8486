// The SMRAM description HOB: the SMRAM ranges of the platform, written before DXE.
#pragma once

#include "Pi/PiMultiPhase.h"

inline constexpr EFI_GUID gEfiSmmSmramMemoryGuid = {
    0x6DADF1D1, 0xD4CC, 0x4910, {0xBB, 0x6E, 0x82, 0xB1, 0xFD, 0x80, 0xFF, 0x3D}};

struct EFI_SMRAM_HOB_DESCRIPTOR_BLOCK {
    UINT32 NumberOfSmmReservedRegions;
    EFI_SMRAM_DESCRIPTOR Descriptor[1];
};
static_assert(offsetof(EFI_SMRAM_HOB_DESCRIPTOR_BLOCK, Descriptor) == 8);
