// EFI_SMM_CONFIGURATION_PROTOCOL (PI specification): installed in DXE by the SMM processor driver; the SMM
// core finds it and registers its entry point, which the driver calls at every SMI.
#pragma once

#include "Pi/PiSmmCis.h"

inline constexpr EFI_GUID gEfiSmmConfigurationProtocolGuid = {
    0x26EEB3DE, 0xB689, 0x492E, {0x80, 0xF0, 0xBE, 0x8B, 0xD7, 0xDA, 0x4B, 0xA7}};

struct EFI_SMM_RESERVED_SMRAM_REGION {
    EFI_PHYSICAL_ADDRESS SmramReservedStart;
    UINT64 SmramReservedSize;
};

struct EFI_SMM_CONFIGURATION_PROTOCOL;
using EFI_SMM_REGISTER_SMM_ENTRY = EFI_STATUS(EFIAPI*)(IN CONST EFI_SMM_CONFIGURATION_PROTOCOL* This,
                                                       IN EFI_SMM_ENTRY_POINT SmmEntryPoint);

struct EFI_SMM_CONFIGURATION_PROTOCOL {
    EFI_SMM_RESERVED_SMRAM_REGION* SmramReservedRegions;
    EFI_SMM_REGISTER_SMM_ENTRY RegisterSmmEntry;
};
