// EFI_SMM_BASE2_PROTOCOL (PI specification): tells a driver whether it runs in SMRAM and where the SMM
// system table is.
#pragma once

#include "Pi/PiSmmCis.h"

inline constexpr EFI_GUID gEfiSmmBase2ProtocolGuid = {
    0xF4CCBFB7, 0xF6E0, 0x47FD, {0x9D, 0xD4, 0x10, 0xA8, 0xF1, 0x50, 0xC1, 0x91}};

struct EFI_SMM_BASE2_PROTOCOL {
    EFI_STATUS(EFIAPI* InSmm)(IN CONST EFI_SMM_BASE2_PROTOCOL* This, OUT BOOLEAN* InSmram);
    EFI_STATUS(EFIAPI* GetSmstLocation)
    (IN CONST EFI_SMM_BASE2_PROTOCOL* This, OUT EFI_SMM_SYSTEM_TABLE2** Smst);
};
