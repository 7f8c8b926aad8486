// Confidential-guest exception support: the #VC handler of SEV-ES and SEV-SNP guests and the #VE handler
// of TDX guests, which emulate the instruction that raised them through the GHCB protocol or TDVMCALL.
// The exception library calls them for vectors 29 and 20 before anything else.
#pragma once

#include "Protocol/DebugSupport.h"

// EFI_SUCCESS when the instruction was emulated (the context's RIP is past it); otherwise *ExceptionType
// and the context's ExceptionData name the exception to raise instead.
EFI_STATUS EFIAPI CcExitHandleVc(IN OUT EFI_EXCEPTION_TYPE* ExceptionType,
                                 IN OUT EFI_SYSTEM_CONTEXT SystemContext);
EFI_STATUS EFIAPI CcExitHandleVe(IN OUT EFI_EXCEPTION_TYPE* ExceptionType,
                                 IN OUT EFI_SYSTEM_CONTEXT SystemContext);
