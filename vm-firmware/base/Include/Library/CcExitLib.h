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

// 0 when [Address, Address + Length) lies wholly in mapped pages without the encryption mask (walking
// five levels when CR4.LA57 is set); otherwise "MMIO using encrypted memory" and the #GP event.
UINT64 EFIAPI MmioRangeIsShared(IN UINT64 Address, IN UINT64 Length);

// TDX guests: an MMIO access of Size bytes (1, 2, 4 or 8) at the shared guest-physical Address through the
// host. EFI_INVALID_PARAMETER for another size, EFI_ABORTED when the host call fails.
EFI_STATUS EFIAPI TdxMmioReadWrite(IN UINT32 Size, IN BOOLEAN Write, IN UINT64 Address, IN OUT UINT64* Value);
