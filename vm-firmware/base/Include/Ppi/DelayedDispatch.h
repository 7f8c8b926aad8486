// The delayed-dispatch PPI of the PEI core: PEIMs register callbacks to run after a delay (in microseconds),
// optionally in a group that a PEIM can wait for.
#pragma once

#include "Pi/PiPeiCis.h"

// A callback gets its context by address and may store a new delay; a delay of 0 removes the entry.
using EFI_DELAYED_DISPATCH_FUNCTION = VOID(EFIAPI*)(IN OUT UINT64* Context, OUT UINT32* NewDelay);

struct EFI_DELAYED_DISPATCH_PPI;
using EFI_DELAYED_DISPATCH_REGISTER = EFI_STATUS(EFIAPI*)(IN EFI_DELAYED_DISPATCH_PPI* This,
                                                          IN EFI_DELAYED_DISPATCH_FUNCTION Function,
                                                          IN UINT64 Context,
                                                          IN EFI_GUID* DelayedGroupId OPTIONAL,
                                                          IN UINT32 Delay);
using EFI_DELAYED_DISPATCH_WAIT_ON_EVENT = EFI_STATUS(EFIAPI*)(IN EFI_DELAYED_DISPATCH_PPI* This,
                                                               IN EFI_GUID DelayedGroupId);
struct EFI_DELAYED_DISPATCH_PPI {
    EFI_DELAYED_DISPATCH_REGISTER Register;
    EFI_DELAYED_DISPATCH_WAIT_ON_EVENT WaitOnEvent;
};
inline constexpr EFI_GUID gEfiPeiDelayedDispatchPpiGuid = {
    0x869C711D, 0x649C, 0x44FE, {0x8B, 0x9E, 0x2C, 0xBB, 0x29, 0x11, 0xC3, 0xE6}};
