// Device path utilities protocol (UEFI specification): sizes, copies and joins of device paths. Every path
// the protocol returns is new boot-services pool memory that the caller frees.
#pragma once

#include "Protocol/DevicePath.h"

inline constexpr EFI_GUID gEfiDevicePathUtilitiesProtocolGuid = {
    0x0379BE4E, 0xD706, 0x437D, {0xB0, 0x37, 0xED, 0xB8, 0x2F, 0xB7, 0x72, 0xA4}};

// Bytes of the whole path including its end node; 0 for NULL.
using EFI_DEVICE_PATH_UTILS_GET_DEVICE_PATH_SIZE = UINTN(EFIAPI*)(const EFI_DEVICE_PATH_PROTOCOL* DevicePath);
using EFI_DEVICE_PATH_UTILS_DUP_DEVICE_PATH =
    EFI_DEVICE_PATH_PROTOCOL*(EFIAPI*)(const EFI_DEVICE_PATH_PROTOCOL* DevicePath);
// Src1 followed by Src2 with one end node; a NULL side counts as the empty path.
using EFI_DEVICE_PATH_UTILS_APPEND_PATH = EFI_DEVICE_PATH_PROTOCOL*(
    EFIAPI*)(const EFI_DEVICE_PATH_PROTOCOL* Src1, const EFI_DEVICE_PATH_PROTOCOL* Src2);
using EFI_DEVICE_PATH_UTILS_APPEND_NODE = EFI_DEVICE_PATH_PROTOCOL*(
    EFIAPI*)(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, const EFI_DEVICE_PATH_PROTOCOL* DeviceNode);
using EFI_DEVICE_PATH_UTILS_APPEND_INSTANCE = EFI_DEVICE_PATH_PROTOCOL*(
    EFIAPI*)(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, const EFI_DEVICE_PATH_PROTOCOL* DevicePathInstance);
// Copies the instance at *DevicePathInstance, advances the cursor past it (NULL after the last) and reports
// the copy's size including its end node.
using EFI_DEVICE_PATH_UTILS_GET_NEXT_INSTANCE = EFI_DEVICE_PATH_PROTOCOL*(
    EFIAPI*)(EFI_DEVICE_PATH_PROTOCOL** DevicePathInstance, UINTN* DevicePathInstanceSize);
using EFI_DEVICE_PATH_UTILS_IS_MULTI_INSTANCE = BOOLEAN(EFIAPI*)(const EFI_DEVICE_PATH_PROTOCOL* DevicePath);
using EFI_DEVICE_PATH_UTILS_CREATE_NODE = EFI_DEVICE_PATH_PROTOCOL*(EFIAPI*)(UINT8 NodeType,
                                                                             UINT8 NodeSubType,
                                                                             UINT16 NodeLength);

struct EFI_DEVICE_PATH_UTILITIES_PROTOCOL {
    EFI_DEVICE_PATH_UTILS_GET_DEVICE_PATH_SIZE GetDevicePathSize;
    EFI_DEVICE_PATH_UTILS_DUP_DEVICE_PATH DuplicateDevicePath;
    EFI_DEVICE_PATH_UTILS_APPEND_PATH AppendDevicePath;
    EFI_DEVICE_PATH_UTILS_APPEND_NODE AppendDeviceNode;
    EFI_DEVICE_PATH_UTILS_APPEND_INSTANCE AppendDevicePathInstance;
    EFI_DEVICE_PATH_UTILS_GET_NEXT_INSTANCE GetNextDevicePathInstance;
    EFI_DEVICE_PATH_UTILS_IS_MULTI_INSTANCE IsDevicePathMultiInstance;
    EFI_DEVICE_PATH_UTILS_CREATE_NODE CreateDeviceNode;
};
static_assert(sizeof(EFI_DEVICE_PATH_UTILITIES_PROTOCOL) == 8 * sizeof(void*));
