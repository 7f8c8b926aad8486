// Device paths: direct node access, and sizes, copies and joins through the firmware's device path utilities
// protocol, which the module entry frame locates (DevicePathLibConstructor) before any other code runs.
#pragma once

#include "Protocol/DevicePath.h"
#include "Protocol/DevicePathUtilities.h"
#include "Uefi/UefiSpec.h"

// Filled by DevicePathLibConstructor.
extern EFI_DEVICE_PATH_UTILITIES_PROTOCOL* mDevicePathLibDevicePathUtilities;

// The 4-byte node that ends a whole device path.
extern const EFI_DEVICE_PATH_PROTOCOL mDevicePathEndTemplate;

// ---- Node access (each asserts that Node is not NULL) ----
UINT8 EFIAPI DevicePathType(IN CONST VOID* Node);
UINT8 EFIAPI DevicePathSubType(IN CONST VOID* Node);
UINTN EFIAPI DevicePathNodeLengthOf(IN CONST VOID* Node);
// Asserts that 4 <= Length < 0x10000.
UINT16 EFIAPI DevicePathNodeLengthSet(IN OUT VOID* Node, IN UINTN Length);
EFI_DEVICE_PATH_PROTOCOL* EFIAPI DevicePathNextNode(IN CONST VOID* Node);
// TRUE for every end node: the end of the whole path and the end of one instance.
BOOLEAN EFIAPI DevicePathIsEndType(IN CONST VOID* Node);
// TRUE only for the end of the whole path (0x7F, 0xFF).
BOOLEAN EFIAPI IsDevicePathEnd(IN CONST VOID* Node);
VOID EFIAPI DevicePathEndNodeSet(OUT VOID* Node);

// ---- Through the utilities protocol; new paths are pool memory the caller frees ----
UINTN EFIAPI DevicePathGetSize(IN CONST EFI_DEVICE_PATH_PROTOCOL* DevicePath);
EFI_DEVICE_PATH_PROTOCOL* EFIAPI DevicePathDuplicate(IN CONST EFI_DEVICE_PATH_PROTOCOL* DevicePath);
EFI_DEVICE_PATH_PROTOCOL* EFIAPI
DevicePathAppend(IN CONST EFI_DEVICE_PATH_PROTOCOL* FirstDevicePath OPTIONAL,
                 IN CONST EFI_DEVICE_PATH_PROTOCOL* SecondDevicePath OPTIONAL);
EFI_DEVICE_PATH_PROTOCOL* EFIAPI
DevicePathAppendNode(IN CONST EFI_DEVICE_PATH_PROTOCOL* DevicePath OPTIONAL,
                     IN CONST EFI_DEVICE_PATH_PROTOCOL* DevicePathNode OPTIONAL);
EFI_DEVICE_PATH_PROTOCOL* EFIAPI
DevicePathAppendInstance(IN CONST EFI_DEVICE_PATH_PROTOCOL* DevicePath OPTIONAL,
                         IN CONST EFI_DEVICE_PATH_PROTOCOL* DevicePathInstance OPTIONAL);
EFI_DEVICE_PATH_PROTOCOL* EFIAPI DevicePathNextInstance(IN OUT EFI_DEVICE_PATH_PROTOCOL** DevicePath,
                                                        OUT UINTN* Size);

// ---- Helpers ----
// The device path installed on Handle (it belongs to the handle), or NULL.
EFI_DEVICE_PATH_PROTOCOL* EFIAPI DevicePathOfHandle(IN EFI_HANDLE Handle);
// Device's path (when Device is given) followed by one media file-path node for FileName and the end node.
EFI_DEVICE_PATH_PROTOCOL* EFIAPI FilePathDevicePath(IN EFI_HANDLE Device OPTIONAL, IN CONST CHAR16* FileName);
// The name GUID of a firmware-volume file node, or NULL for any other node.
EFI_GUID* EFIAPI FvFileNodeName(IN CONST MEDIA_FW_VOL_FILEPATH_DEVICE_PATH* FvDevicePathNode);
// The path as text (pool memory the caller frees), or NULL when the device-path-to-text protocol is absent.
CHAR16* EFIAPI DevicePathToTextString(IN CONST EFI_DEVICE_PATH_PROTOCOL* DevicePath);

// Entry-frame constructor: locates the utilities protocol; a missing protocol is an assertion.
EFI_STATUS EFIAPI DevicePathLibConstructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable);
