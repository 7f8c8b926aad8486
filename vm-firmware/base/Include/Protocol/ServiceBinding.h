// Service binding protocol (UEFI specification): creates and destroys the child handles of a service.
#pragma once

#include "Uefi/UefiSpec.h"

struct EFI_SERVICE_BINDING_PROTOCOL;

using EFI_SERVICE_BINDING_CREATE_CHILD = EFI_STATUS(EFIAPI*)(IN EFI_SERVICE_BINDING_PROTOCOL* This,
                                                             IN OUT EFI_HANDLE* ChildHandle);
using EFI_SERVICE_BINDING_DESTROY_CHILD = EFI_STATUS(EFIAPI*)(IN EFI_SERVICE_BINDING_PROTOCOL* This,
                                                              IN EFI_HANDLE ChildHandle);

struct EFI_SERVICE_BINDING_PROTOCOL {
    EFI_SERVICE_BINDING_CREATE_CHILD CreateChild;
    EFI_SERVICE_BINDING_DESTROY_CHILD DestroyChild;
};
