// Opening a file that a device path names: the simple file system the path reaches, then one file-path node
// after another from the volume's root, each name copied out first (a node may stand at an odd address and
// need not end in a terminator).
#include "Library/BaseMemoryLib.h"
#include "Library/DevicePathLib.h"
#include "Library/FileExplorerLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiServiceTables.h"

EFI_FILE_PROTOCOL* EFIAPI FileOpenByDevicePath(IN EFI_DEVICE_PATH_PROTOCOL* FilePath) {
    EFI_DEVICE_PATH_PROTOCOL* Node = FilePath;
    EFI_HANDLE Handle = NULL;
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* Volume = NULL;
    if (EFI_ERROR(gBS->LocateDevicePath(const_cast<EFI_GUID*>(&gEfiSimpleFileSystemProtocolGuid), &Node,
                                        &Handle)) ||
        EFI_ERROR(gBS->OpenProtocol(Handle, const_cast<EFI_GUID*>(&gEfiSimpleFileSystemProtocolGuid),
                                    reinterpret_cast<VOID**>(&Volume), gImageHandle, NULL,
                                    EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
        return NULL;
    }
    EFI_FILE_PROTOCOL* File = NULL;
    if (EFI_ERROR(Volume->OpenVolume(Volume, &File))) {
        return NULL;
    }
    for (; !IsDevicePathEnd(Node); Node = DevicePathNextNode(Node)) {
        if (DevicePathType(Node) != MEDIA_DEVICE_PATH || DevicePathSubType(Node) != MEDIA_FILEPATH_DP ||
            DevicePathNodeLengthOf(Node) < SIZE_OF_FILEPATH_DEVICE_PATH) {
            File->Close(File);
            return NULL;
        }
        // The name is copied out: a node may stand at an odd address and need not end in a terminator.
        const UINTN Bytes = DevicePathNodeLengthOf(Node) - SIZE_OF_FILEPATH_DEVICE_PATH;
        auto* Name = static_cast<CHAR16*>(PoolAllocateZeroed(Bytes + sizeof(CHAR16)));
        EFI_FILE_PROTOCOL* Next = NULL;
        EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
        if (Name != NULL) {
            CopyMem(Name, reinterpret_cast<UINT8*>(Node) + SIZE_OF_FILEPATH_DEVICE_PATH, Bytes & ~UINTN{1});
            Status = File->Open(File, &Next, Name, EFI_FILE_MODE_READ, 0);
            PoolFree(Name);
        }
        File->Close(File);
        if (EFI_ERROR(Status)) {
            return NULL;
        }
        File = Next;
    }
    return File;
}
