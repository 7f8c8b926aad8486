// Driver binding protocol (UEFI specification): how a driver tells the core which controllers it can manage
// and starts or stops managing them.
#pragma once

#include "Protocol/DevicePath.h"
#include "Uefi/UefiSpec.h"

// Defines the table a driver publishes so that the core can pair it with controllers. The core
// calls Supported as a probe, calls Start if that succeeds, and later calls Stop to undo the work,
// passing the same ControllerHandle.
inline constexpr EFI_GUID gEfiDriverBindingProtocolGuid = {
    0x18A031AB, 0xB443, 0x4D1A, {0xA5, 0xC0, 0x0C, 0x09, 0x26, 0x1E, 0x9F, 0x71}};

struct EFI_DRIVER_BINDING_PROTOCOL;

using EFI_DRIVER_BINDING_SUPPORTED =
    EFI_STATUS(EFIAPI*)(IN EFI_DRIVER_BINDING_PROTOCOL* This, IN EFI_HANDLE ControllerHandle,
                        IN EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath OPTIONAL);
using EFI_DRIVER_BINDING_START =
    EFI_STATUS(EFIAPI*)(IN EFI_DRIVER_BINDING_PROTOCOL* This, IN EFI_HANDLE ControllerHandle,
                        IN EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath OPTIONAL);
using EFI_DRIVER_BINDING_STOP = EFI_STATUS(EFIAPI*)(IN EFI_DRIVER_BINDING_PROTOCOL* This,
                                                    IN EFI_HANDLE ControllerHandle, IN UINTN NumberOfChildren,
                                                    IN EFI_HANDLE* ChildHandleBuffer OPTIONAL);

struct EFI_DRIVER_BINDING_PROTOCOL {
    EFI_DRIVER_BINDING_SUPPORTED Supported;
    EFI_DRIVER_BINDING_START Start;
    // With NumberOfChildren 0 the driver lets go of the controller itself; otherwise it stops only
    // the listed children.
    EFI_DRIVER_BINDING_STOP Stop;
    // When several drivers could manage a controller, higher versions are generally tried first.
    UINT32 Version;
    EFI_HANDLE ImageHandle;
    EFI_HANDLE DriverBindingHandle;
};
