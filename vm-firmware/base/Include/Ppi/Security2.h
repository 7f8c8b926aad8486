// The security PPI (PI specification): decides from a file's authentication status whether it may run now.
#pragma once

#include "Pi/PiPeiCis.h"

// The PEI core passes a file's authentication status, with its volume and file handles, to a
// single policy function. The answer comes back in two parts, the returned status and the
// DeferExecution flag.
struct EFI_PEI_SECURITY2_PPI;
using EFI_PEI_SECURITY_AUTHENTICATION_STATE = EFI_STATUS(EFIAPI*)(IN CONST EFI_PEI_SERVICES** PeiServices,
                                                                  IN CONST EFI_PEI_SECURITY2_PPI* This,
                                                                  IN UINT32 AuthenticationStatus,
                                                                  IN EFI_PEI_FV_HANDLE FvHandle,
                                                                  IN EFI_PEI_FILE_HANDLE FileHandle,
                                                                  IN OUT BOOLEAN* DeferExecution);
struct EFI_PEI_SECURITY2_PPI {
    // A caller must look at both results: a file can be acceptable and yet have its execution put
    // off.
    EFI_PEI_SECURITY_AUTHENTICATION_STATE AuthenticationState;
};
inline constexpr EFI_GUID gEfiPeiSecurity2PpiGuid = {
    0xDCD0BE23, 0x9586, 0x40F4, {0xB6, 0x43, 0x06, 0x52, 0x2C, 0xED, 0x4E, 0xDE}};
