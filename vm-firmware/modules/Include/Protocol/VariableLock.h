// The variable-lock protocol: after RequestToLock a variable (name and vendor GUID) refuses every later
// write until the next boot.
#pragma once

#include "Uefi/UefiSpec.h"

inline constexpr EFI_GUID gVariableLockProtocolGuid = {
    0xCD3D0A05, 0x9E24, 0x437C, {0xA8, 0x91, 0x1E, 0xE0, 0x53, 0xDB, 0x76, 0x38}};

struct VARIABLE_LOCK_PROTOCOL;
using VARIABLE_LOCK_REQUEST_TO_LOCK = EFI_STATUS(EFIAPI*)(IN CONST VARIABLE_LOCK_PROTOCOL* This,
                                                          IN CONST CHAR16* VariableName,
                                                          IN CONST EFI_GUID* VendorGuid);
struct VARIABLE_LOCK_PROTOCOL {
    VARIABLE_LOCK_REQUEST_TO_LOCK RequestToLock;
};
static_assert(sizeof(VARIABLE_LOCK_PROTOCOL) == 8);
