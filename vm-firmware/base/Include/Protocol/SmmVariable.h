// The SMM variable protocol, through which SMM code reads and writes UEFI variables, and the SMM variable
// check protocol, through which an SMM driver registers a handler that every write must pass.
#pragma once

#include "Uefi/UefiSpec.h"

inline constexpr EFI_GUID gEfiSmmVariableProtocolGuid = {
    0xED32D533, 0x99E6, 0x4209, {0x9C, 0xC0, 0x2D, 0x72, 0xCD, 0xD9, 0x98, 0xA7}};
inline constexpr EFI_GUID gSmmVarCheckProtocolGuid = {
    0xB0D8F3C1, 0xB7DE, 0x4C11, {0xBC, 0x89, 0x2F, 0xB5, 0x62, 0xC8, 0xC4, 0x11}};

struct EFI_SMM_VARIABLE_PROTOCOL {
    EFI_GET_VARIABLE SmmGetVariable;
    EFI_GET_NEXT_VARIABLE_NAME SmmGetNextVariableName;
    EFI_SET_VARIABLE SmmSetVariable;
    EFI_QUERY_VARIABLE_INFO SmmQueryVariableInfo;
};

// Called before every write; an error refuses it.
using VAR_CHECK_SET_VARIABLE_CHECK_HANDLER = EFI_STATUS(EFIAPI*)(IN CHAR16* VariableName,
                                                                 IN EFI_GUID* VendorGuid,
                                                                 IN UINT32 Attributes, IN UINTN DataSize,
                                                                 IN VOID* Data);

struct EFI_SMM_VAR_CHECK_PROTOCOL {
    EFI_STATUS(EFIAPI* SmmRegisterSetVariableCheckHandler)(IN VAR_CHECK_SET_VARIABLE_CHECK_HANDLER Handler);
    VOID* SmmVariablePropertySet; // not used here
    VOID* SmmVariablePropertyGet;
};
