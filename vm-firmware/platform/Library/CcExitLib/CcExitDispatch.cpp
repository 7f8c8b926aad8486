// Entry points of the confidential-guest exception support.
#include "Library/CcExitLib.h"

// Neither handler decodes anything: each rewrites the vector to #GP and returns EFI_UNSUPPORTED,
// leaving the caller an unhandled general-protection fault.
EFI_STATUS EFIAPI CcExitHandleVc(IN OUT EFI_EXCEPTION_TYPE* ExceptionType, IN OUT EFI_SYSTEM_CONTEXT) {
    *ExceptionType = EXCEPT_X64_GP_FAULT;
    return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI CcExitHandleVe(IN OUT EFI_EXCEPTION_TYPE* ExceptionType, IN OUT EFI_SYSTEM_CONTEXT) {
    *ExceptionType = EXCEPT_X64_GP_FAULT;
    return EFI_UNSUPPORTED;
}
