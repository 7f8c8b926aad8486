// Which status codes a module reports, the same in the DXE and PEI forms of the library: progress codes
// always, error and debug codes while their reports are enabled (each form defines the two switches); any
// other type is no status code.
#pragma once

#include "Protocol/StatusCode.h"

BOOLEAN EFIAPI StatusErrorCodeEnabled();
BOOLEAN EFIAPI StatusDebugCodeEnabled();

inline BOOLEAN StatusCodeTypeReported(EFI_STATUS_CODE_TYPE Type) {
    switch (Type & EFI_STATUS_CODE_TYPE_MASK) {
    case EFI_PROGRESS_CODE:
        return TRUE;
    case EFI_ERROR_CODE:
        return StatusErrorCodeEnabled();
    case EFI_DEBUG_CODE:
        return StatusDebugCodeEnabled();
    default:
        return FALSE;
    }
}
