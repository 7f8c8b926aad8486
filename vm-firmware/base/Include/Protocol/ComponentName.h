// Component name protocols (UEFI specification): the names of a driver and of the controllers it manages,
// in ISO 639-2 languages (component name) or RFC 4646 languages (component name 2).
#pragma once

#include "Uefi/UefiSpec.h"

inline constexpr EFI_GUID gEfiComponentNameProtocolGuid = {
    0x107A772C, 0xD5E1, 0x11D4, {0x9A, 0x46, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID gEfiComponentName2ProtocolGuid = {
    0x6A7A5CFF, 0xE8D9, 0x4F70, {0xBA, 0xDA, 0x75, 0xAB, 0x30, 0x25, 0xCE, 0x14}};

// Both protocols share this layout; only the form of the language codes differs.
struct EFI_COMPONENT_NAME_PROTOCOL;

using EFI_COMPONENT_NAME_GET_DRIVER_NAME = EFI_STATUS(EFIAPI*)(IN EFI_COMPONENT_NAME_PROTOCOL* This,
                                                               IN CHAR8* Language, OUT CHAR16** DriverName);
using EFI_COMPONENT_NAME_GET_CONTROLLER_NAME = EFI_STATUS(EFIAPI*)(IN EFI_COMPONENT_NAME_PROTOCOL* This,
                                                                   IN EFI_HANDLE ControllerHandle,
                                                                   IN EFI_HANDLE ChildHandle OPTIONAL,
                                                                   IN CHAR8* Language,
                                                                   OUT CHAR16** ControllerName);

struct EFI_COMPONENT_NAME_PROTOCOL {
    EFI_COMPONENT_NAME_GET_DRIVER_NAME GetDriverName;
    EFI_COMPONENT_NAME_GET_CONTROLLER_NAME GetControllerName;
    CHAR8* SupportedLanguages;
};
using EFI_COMPONENT_NAME2_PROTOCOL = EFI_COMPONENT_NAME_PROTOCOL;
