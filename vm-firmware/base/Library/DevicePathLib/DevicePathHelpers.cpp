// Device paths of handles and files, and their text form.
#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DevicePathLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiServiceTables.h"
#include "Protocol/DevicePathToText.h"

#include "DevicePathDebug.h"

namespace {

// Cached after the first successful lookup; a failed lookup is retried on the next call.
EFI_DEVICE_PATH_TO_TEXT_PROTOCOL* mDevicePathLibToText = NULL;

} // namespace

EFI_DEVICE_PATH_PROTOCOL* EFIAPI DevicePathOfHandle(IN EFI_HANDLE Handle) {
    EFI_GUID Guid = gEfiDevicePathProtocolGuid;
    EFI_DEVICE_PATH_PROTOCOL* DevicePath = NULL;
    EFI_STATUS Status = gBS->HandleProtocol(Handle, &Guid, reinterpret_cast<VOID**>(&DevicePath));
    if (EFI_ERROR(Status)) {
        return NULL;
    }
    return DevicePath;
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI FilePathDevicePath(IN EFI_HANDLE Device OPTIONAL,
                                                    IN CONST CHAR16* FileName) {
    UINTN Size = StrSize(FileName);
    // File names come from media and load options: one too long for the node's 16-bit length field would
    // give a node whose length does not cover its name, so there is no path for it.
    if (Size + SIZE_OF_FILEPATH_DEVICE_PATH > MAX_UINT16) {
        return NULL;
    }
    auto* FileNode = static_cast<FILEPATH_DEVICE_PATH*>(
        PoolAllocate(Size + SIZE_OF_FILEPATH_DEVICE_PATH + END_DEVICE_PATH_LENGTH));
    if (FileNode == NULL) {
        return NULL;
    }
    FileNode->Header.Type = MEDIA_DEVICE_PATH;
    FileNode->Header.SubType = MEDIA_FILEPATH_DP;
    CopyMem(reinterpret_cast<UINT8*>(FileNode) + SIZE_OF_FILEPATH_DEVICE_PATH, FileName, Size);
    DevicePathNodeLengthSet(&FileNode->Header, Size + SIZE_OF_FILEPATH_DEVICE_PATH);
    DevicePathEndNodeSet(DevicePathNextNode(&FileNode->Header));

    EFI_DEVICE_PATH_PROTOCOL* DevicePath = NULL;
    if (Device != NULL) {
        DevicePath = DevicePathOfHandle(Device);
    }
    EFI_DEVICE_PATH_PROTOCOL* Result = DevicePathAppend(DevicePath, &FileNode->Header);
    PoolFree(FileNode);
    return Result;
}

CHAR16* EFIAPI DevicePathToTextString(IN CONST EFI_DEVICE_PATH_PROTOCOL* DevicePath) {
    if (mDevicePathLibToText == NULL) {
        EFI_GUID Guid = gEfiDevicePathToTextProtocolGuid;
        EFI_DEVICE_PATH_TO_TEXT_PROTOCOL* ToText = NULL;
        if (EFI_ERROR(gBS->LocateProtocol(&Guid, NULL, reinterpret_cast<VOID**>(&ToText))) ||
            ToText == NULL) {
            return NULL;
        }
        mDevicePathLibToText = ToText;
    }
    return mDevicePathLibToText->ConvertDevicePathToText(DevicePath, FALSE, FALSE);
}
