// The read-only variable PPI of PEI (PI specification): UEFI variables before the variable services exist.
#pragma once

#include "Pi/PiPeiCis.h"

struct EFI_PEI_READ_ONLY_VARIABLE2_PPI;

using EFI_PEI_GET_VARIABLE2 = EFI_STATUS(EFIAPI*)(IN CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI* This,
                                                  IN CONST CHAR16* VariableName,
                                                  IN CONST EFI_GUID* VariableGuid,
                                                  OUT UINT32* Attributes OPTIONAL, IN OUT UINTN* DataSize,
                                                  OUT VOID* Data OPTIONAL);
using EFI_PEI_GET_NEXT_VARIABLE_NAME2 = EFI_STATUS(EFIAPI*)(IN CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI* This,
                                                            IN OUT UINTN* VariableNameSize,
                                                            IN OUT CHAR16* VariableName,
                                                            IN OUT EFI_GUID* VariableGuid);

struct EFI_PEI_READ_ONLY_VARIABLE2_PPI {
    EFI_PEI_GET_VARIABLE2 GetVariable;
    EFI_PEI_GET_NEXT_VARIABLE_NAME2 NextVariableName;
};
static_assert(sizeof(EFI_PEI_READ_ONLY_VARIABLE2_PPI) == 16);

inline constexpr EFI_GUID gEfiPeiReadOnlyVariable2PpiGuid = {
    0x2AB86EF5, 0xECB5, 0x4134, {0xB5, 0x56, 0x38, 0x54, 0xCA, 0x1F, 0xE1, 0xB4}};
