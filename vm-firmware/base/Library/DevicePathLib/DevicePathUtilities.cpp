// Sizes, copies and joins of device paths, delegated to the firmware's device path utilities protocol.
#include "Library/DevicePathLib.h"
#include "Library/UefiServiceTables.h"

#include "DevicePathDebug.h"

// Filled by the constructor, which must succeed before any wrapper below is used, as they call
// through it unchecked.
EFI_DEVICE_PATH_UTILITIES_PROTOCOL* mDevicePathLibDevicePathUtilities = NULL;

EFI_STATUS EFIAPI DevicePathLibConstructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable) {
    (void)ImageHandle;
    (void)SystemTable;
    EFI_GUID Guid = gEfiDevicePathUtilitiesProtocolGuid;
    EFI_STATUS Status =
        gBS->LocateProtocol(&Guid, NULL, reinterpret_cast<VOID**>(&mDevicePathLibDevicePathUtilities));
    // In builds without the debug library these assertions do nothing, and the returned status
    // alone reports a failed lookup.
    ASSERT_EFI_ERROR(Status);
    // clang-format off
    ASSERT(mDevicePathLibDevicePathUtilities != ((void *) 0));
    // clang-format on
    return Status;
}

UINTN EFIAPI DevicePathGetSize(IN CONST EFI_DEVICE_PATH_PROTOCOL* DevicePath) {
    return mDevicePathLibDevicePathUtilities->GetDevicePathSize(DevicePath);
}

// The copy is newly allocated and the caller frees it.
EFI_DEVICE_PATH_PROTOCOL* EFIAPI DevicePathDuplicate(IN CONST EFI_DEVICE_PATH_PROTOCOL* DevicePath) {
    return mDevicePathLibDevicePathUtilities->DuplicateDevicePath(DevicePath);
}

// Builds a new path and leaves both inputs alone, which is why FilePathDevicePath can free its
// node right after the call.
EFI_DEVICE_PATH_PROTOCOL* EFIAPI
DevicePathAppend(IN CONST EFI_DEVICE_PATH_PROTOCOL* FirstDevicePath OPTIONAL,
                 IN CONST EFI_DEVICE_PATH_PROTOCOL* SecondDevicePath OPTIONAL) {
    return mDevicePathLibDevicePathUtilities->AppendDevicePath(FirstDevicePath, SecondDevicePath);
}

// Takes a single node, with no end node needed behind it, where DevicePathAppend takes a whole
// path.
EFI_DEVICE_PATH_PROTOCOL* EFIAPI
DevicePathAppendNode(IN CONST EFI_DEVICE_PATH_PROTOCOL* DevicePath OPTIONAL,
                     IN CONST EFI_DEVICE_PATH_PROTOCOL* DevicePathNode OPTIONAL) {
    return mDevicePathLibDevicePathUtilities->AppendDeviceNode(DevicePath, DevicePathNode);
}

// The new instance becomes an alternative path behind an end-of-instance node, not a continuation
// of the last one.
EFI_DEVICE_PATH_PROTOCOL* EFIAPI
DevicePathAppendInstance(IN CONST EFI_DEVICE_PATH_PROTOCOL* DevicePath OPTIONAL,
                         IN CONST EFI_DEVICE_PATH_PROTOCOL* DevicePathInstance OPTIONAL) {
    return mDevicePathLibDevicePathUtilities->AppendDevicePathInstance(DevicePath, DevicePathInstance);
}

// Returns a copy that the caller frees and moves *DevicePath on to the following instance, or to
// NULL after the last, so keep the original pointer elsewhere if it is still needed.
EFI_DEVICE_PATH_PROTOCOL* EFIAPI DevicePathNextInstance(IN OUT EFI_DEVICE_PATH_PROTOCOL** DevicePath,
                                                        OUT UINTN* Size) {
    return mDevicePathLibDevicePathUtilities->GetNextDevicePathInstance(DevicePath, Size);
}
