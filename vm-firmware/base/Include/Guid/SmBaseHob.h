// The SMBASE HOBs: the SMBASE that an earlier phase relocated each processor's SMRAM tile to, in chunks.
#pragma once

#include "Uefi/UefiBaseType.h"

inline constexpr EFI_GUID gSmmBaseHobGuid = {
    0xC2217BA7, 0x03BB, 0x4F63, {0xA6, 0x47, 0x7C, 0x25, 0xC5, 0xFC, 0x9D, 0x73}};

struct SMM_BASE_HOB_DATA {
    UINT32 ProcessorIndex;
    UINT32 NumberOfProcessors;
    UINT64 SmBase[1];
};
static_assert(offsetof(SMM_BASE_HOB_DATA, SmBase) == 8);
