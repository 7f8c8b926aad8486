// EFI_SMM_ACCESS2_PROTOCOL (PI specification): opens, closes and locks SMRAM and lists its ranges.
#pragma once

#include "Pi/PiMultiPhase.h"

// Declares the table that controls whether SMRAM is visible outside SMM and reports its layout.
inline constexpr EFI_GUID gEfiSmmAccess2ProtocolGuid = {
    0xC2702B74, 0x800C, 0x4131, {0x87, 0x46, 0x8F, 0xB5, 0xB8, 0x9C, 0xE4, 0xAC}};

struct EFI_SMM_ACCESS2_PROTOCOL {
    EFI_STATUS(EFIAPI* Open)(IN EFI_SMM_ACCESS2_PROTOCOL* This);
    EFI_STATUS(EFIAPI* Close)(IN EFI_SMM_ACCESS2_PROTOCOL* This);
    EFI_STATUS(EFIAPI* Lock)(IN EFI_SMM_ACCESS2_PROTOCOL* This);
    // SmramMapSize is in bytes, not descriptors; when the map does not fit, it returns the size
    // needed for a second call.
    EFI_STATUS(EFIAPI* GetCapabilities)
    (IN CONST EFI_SMM_ACCESS2_PROTOCOL* This, IN OUT UINTN* SmramMapSize,
     IN OUT EFI_SMRAM_DESCRIPTOR* SmramMap);
    BOOLEAN LockState;
    BOOLEAN OpenState;
};
