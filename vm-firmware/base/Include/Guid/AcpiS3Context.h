// The ACPI variable HOB: one SMRAM descriptor whose CpuStart is where the SMM S3 resume state lives.
#pragma once

#include "Uefi/UefiBaseType.h"

inline constexpr EFI_GUID gEfiAcpiVariableGuid = {
    0xAF9FFD67, 0xEC10, 0x488A, {0x9D, 0xFC, 0x6C, 0xBF, 0x5E, 0xE2, 0x2C, 0x2E}};
