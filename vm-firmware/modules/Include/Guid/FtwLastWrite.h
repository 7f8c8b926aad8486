// The last fault-tolerant write that a reset interrupted after its spare copy was complete: the content that
// belongs at TargetAddress is held at SpareAddress, Length bytes long. The same GUID names the PPI (no
// interface) that says the check has run.
#pragma once

#include "Uefi/UefiBaseType.h"

inline constexpr EFI_GUID gFtwLastWriteGuid = {
    0x1D3E9CB8, 0x43AF, 0x490B, {0x83, 0x0A, 0x35, 0x16, 0xAA, 0x53, 0x20, 0x47}};

struct FtwLastWriteHob {
    UINT64 TargetAddress;
    UINT64 SpareAddress;
    UINT64 Length;
};
static_assert(sizeof(FtwLastWriteHob) == 24);
