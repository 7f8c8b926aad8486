// Device path to text protocol (UEFI specification). The text is new boot-services pool memory that the
// caller frees.
#pragma once

#include "Protocol/DevicePath.h"

inline constexpr EFI_GUID gEfiDevicePathToTextProtocolGuid = {
    0x8B843E20, 0x8132, 0x4852, {0x90, 0xCC, 0x55, 0x1A, 0x4E, 0x4A, 0x7F, 0x1C}};

using EFI_DEVICE_PATH_TO_TEXT_NODE = CHAR16*(EFIAPI*)(const EFI_DEVICE_PATH_PROTOCOL* DeviceNode,
                                                      BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
using EFI_DEVICE_PATH_TO_TEXT_PATH = CHAR16*(EFIAPI*)(const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                                      BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);

struct EFI_DEVICE_PATH_TO_TEXT_PROTOCOL {
    EFI_DEVICE_PATH_TO_TEXT_NODE ConvertDeviceNodeToText;
    EFI_DEVICE_PATH_TO_TEXT_PATH ConvertDevicePathToText;
};
