// The file a full device path names, read whole, and the check that it is an EFI application.
#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/DevicePathLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiServiceTables.h"
#include "Protocol/FirmwareVolume2.h"
#include "Protocol/LoadFile.h"
#include "Protocol/SimpleFileSystem.h"

#include "InternalBm.h"

namespace {

// BootFileRead turns a full device path into a pool buffer with the file's contents by trying
// three sources in turn: a firmware volume, a file system and the load-file protocol. Each reader
// advances its own copy of the path pointer and answers NULL when it cannot serve the path, which
// sends control on to the next reader with the path unchanged. BootImageCheck stands apart from
// this: it takes bytes already in memory and looks at their headers only. The caller owns the
// returned buffer, and the size means something only when that buffer is not NULL.
constexpr UINT16 kSubsystemEfiApplication = 10;

// The offset comes from the image and may not be aligned, so the bytes are copied out instead of
// read through a cast pointer. The caller must have checked that four bytes are there.
UINT32 Read32(CONST UINT8* At) {
    UINT32 Value;
    CopyMem(&Value, At, sizeof(Value));
    return Value;
}

UINT16 Read16(CONST UINT8* At) {
    UINT16 Value;
    CopyMem(&Value, At, sizeof(Value));
    return Value;
}

VOID* ReadFromFirmwareVolume(EFI_DEVICE_PATH_PROTOCOL* FullPath, UINTN* FileSize) {
    EFI_DEVICE_PATH_PROTOCOL* Node = FullPath;
    EFI_HANDLE Handle = NULL;
    // LocateDevicePath moves Node past the part of the path that leads to the volume. What remains
    // has to start with a firmware file node long enough to hold the name GUID copied below.
    if (EFI_ERROR(
            gBS->LocateDevicePath(const_cast<EFI_GUID*>(&gEfiFirmwareVolume2ProtocolGuid), &Node, &Handle)) ||
        !BmIsNode(Node, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP) ||
        !BmNodeCovers(Node, sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH))) {
        return NULL;
    }
    EFI_FIRMWARE_VOLUME2_PROTOCOL* Fv = NULL;
    if (EFI_ERROR(gBS->HandleProtocol(Handle, const_cast<EFI_GUID*>(&gEfiFirmwareVolume2ProtocolGuid),
                                      reinterpret_cast<VOID**>(&Fv)))) {
        return NULL;
    }
    EFI_GUID Name;
    CopyMem(&Name, FvFileNodeName(reinterpret_cast<MEDIA_FW_VOL_FILEPATH_DEVICE_PATH*>(Node)), sizeof(Name));
    VOID* Buffer = NULL;
    UINT32 Authentication = 0;
    // The PE32 section is the bare image, so it is tried first; a file without one is read as a
    // whole below. Buffer goes in as NULL, which makes the volume allocate it.
    if (!EFI_ERROR(Fv->ReadSection(Fv, &Name, EFI_SECTION_PE32, 0, &Buffer, FileSize, &Authentication))) {
        return Buffer;
    }
    // ReadFile, too, allocates only when Buffer starts as NULL, so whatever the failed call left
    // there is cleared.
    Buffer = NULL;
    EFI_FV_FILETYPE Type = 0;
    EFI_FV_FILE_ATTRIBUTES Attributes = 0;
    if (!EFI_ERROR(Fv->ReadFile(Fv, &Name, &Buffer, FileSize, &Type, &Attributes, &Authentication))) {
        return Buffer;
    }
    return NULL;
}

// The name of a file-path node as a terminated string in new pool memory: a stored path's name need not be
// terminated inside its node.
CHAR16* FileNodeName(CONST EFI_DEVICE_PATH_PROTOCOL* Node) {
    // With a node length of 9 and a 4-byte header, 5 name bytes remain: 7 are allocated and 4 are
    // copied. An odd last byte is dropped, and the zeroed tail ends the string.
    const UINTN Bytes = DevicePathNodeLengthOf(Node) - SIZE_OF_FILEPATH_DEVICE_PATH;
    auto* Name = static_cast<CHAR16*>(PoolAllocateZeroed(Bytes + sizeof(CHAR16)));
    if (Name != NULL) {
        CopyMem(Name, reinterpret_cast<CONST UINT8*>(Node) + SIZE_OF_FILEPATH_DEVICE_PATH, Bytes & ~UINTN{1});
    }
    return Name;
}

VOID* ReadFromFileSystem(EFI_DEVICE_PATH_PROTOCOL* FullPath, UINTN* FileSize) {
    EFI_DEVICE_PATH_PROTOCOL* Node = FullPath;
    EFI_HANDLE Handle = NULL;
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* Volume = NULL;
    if (EFI_ERROR(gBS->LocateDevicePath(const_cast<EFI_GUID*>(&gEfiSimpleFileSystemProtocolGuid), &Node,
                                        &Handle)) ||
        EFI_ERROR(gBS->HandleProtocol(Handle, const_cast<EFI_GUID*>(&gEfiSimpleFileSystemProtocolGuid),
                                      reinterpret_cast<VOID**>(&Volume)))) {
        return NULL;
    }
    EFI_FILE_PROTOCOL* File = NULL;
    if (EFI_ERROR(Volume->OpenVolume(Volume, &File))) {
        return NULL;
    }
    EFI_STATUS Status = EFI_SUCCESS;
    BOOLEAN Opened = FALSE;
    // A file name may be spread over several nodes, directory by directory, so each name is opened
    // relative to the file opened before it, starting at the volume root.
    for (; !IsDevicePathEnd(Node); Node = DevicePathNextNode(Node)) {
        if (!BmIsNode(Node, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP)) {
            Status = EFI_UNSUPPORTED;
            break;
        }
        CHAR16* Name = FileNodeName(Node);
        EFI_FILE_PROTOCOL* Next = NULL;
        Status = Name == NULL ? EFI_OUT_OF_RESOURCES : File->Open(File, &Next, Name, EFI_FILE_MODE_READ, 0);
        if (Name != NULL) {
            PoolFree(Name);
        }
        // The parent is closed whether or not the child opened, so one file at most stays open
        // from one round to the next. After a failed open nothing is left to close, hence the
        // direct return.
        File->Close(File);
        File = Next;
        if (EFI_ERROR(Status)) {
            return NULL;
        }
        Opened = TRUE;
    }
    VOID* Buffer = NULL;
    // A path that ends at the volume itself leaves Opened FALSE, which keeps the root directory
    // from being read as a file.
    if (!EFI_ERROR(Status) && Opened) {
        UINTN InfoSize = 0;
        EFI_FILE_INFO* Info = NULL;
        // The information record ends with the file name and so varies in length; this first call
        // only asks for the size.
        Status = File->GetInfo(File, const_cast<EFI_GUID*>(&gEfiFileInfoGuid), &InfoSize, NULL);
        if (Status == EFI_BUFFER_TOO_SMALL) {
            Info = static_cast<EFI_FILE_INFO*>(PoolAllocate(InfoSize));
            Status = Info == NULL
                         ? EFI_OUT_OF_RESOURCES
                         : File->GetInfo(File, const_cast<EFI_GUID*>(&gEfiFileInfoGuid), &InfoSize, Info);
        }
        if (!EFI_ERROR(Status) && Info != NULL && (Info->Attribute & EFI_FILE_DIRECTORY) == 0) {
            UINTN Size = Info->FileSize;
            // An empty file still gets a one-byte buffer, because NULL would tell BootFileRead
            // that the read failed.
            Buffer = PoolAllocate(Size == 0 ? 1 : Size);
            // Read sets Size to the bytes it delivered, so a short read is caught by comparing it
            // with the recorded file size.
            if (Buffer != NULL && (EFI_ERROR(File->Read(File, &Size, Buffer)) || Size != Info->FileSize)) {
                PoolFree(Buffer);
                Buffer = NULL;
            }
            *FileSize = Size;
        }
        if (Info != NULL) {
            PoolFree(Info);
        }
    }
    File->Close(File);
    return Buffer;
}

VOID* ReadFromLoadFile(EFI_DEVICE_PATH_PROTOCOL* FullPath, UINTN* FileSize) {
    EFI_DEVICE_PATH_PROTOCOL* Node = FullPath;
    EFI_HANDLE Handle = NULL;
    EFI_LOAD_FILE_PROTOCOL* LoadFile = NULL;
    if (EFI_ERROR(gBS->LocateDevicePath(const_cast<EFI_GUID*>(&gEfiLoadFileProtocolGuid), &Node, &Handle)) ||
        EFI_ERROR(gBS->HandleProtocol(Handle, const_cast<EFI_GUID*>(&gEfiLoadFileProtocolGuid),
                                      reinterpret_cast<VOID**>(&LoadFile)))) {
        return NULL;
    }
    UINTN Size = 0;
    // Without a buffer the call can only report the size it needs, so any status but
    // EFI_BUFFER_TOO_SMALL means there is nothing to load.
    if (LoadFile->LoadFile(LoadFile, Node, TRUE, &Size, NULL) != EFI_BUFFER_TOO_SMALL) {
        return NULL;
    }
    VOID* Buffer = PoolAllocate(Size);
    if (Buffer != NULL && EFI_ERROR(LoadFile->LoadFile(LoadFile, Node, TRUE, &Size, Buffer))) {
        PoolFree(Buffer);
        return NULL;
    }
    *FileSize = Size;
    return Buffer;
}

} // namespace

VOID* EFIAPI BootFileRead(IN EFI_DEVICE_PATH_PROTOCOL* FullPath, OUT UINTN* FileSize) {
    *FileSize = 0;
    VOID* Buffer = ReadFromFirmwareVolume(FullPath, FileSize);
    if (Buffer == NULL) {
        Buffer = ReadFromFileSystem(FullPath, FileSize);
    }
    if (Buffer == NULL) {
        Buffer = ReadFromLoadFile(FullPath, FileSize);
    }
    return Buffer;
}

BOOLEAN EFIAPI BootImageCheck(IN CONST VOID* Image, IN UINTN Size) {
    CONST UINT8* Bytes = static_cast<CONST UINT8*>(Image);
    // The four-byte header offset at 60 ends at byte 63, so 64 bytes are the least that can be
    // examined.
    if (Image == NULL || Size <= 63) {
        return FALSE;
    }
    const UINT32 PeOffset = Read32(Bytes + 60);
    // The sum is made in UINTN so that a large 32-bit offset does not wrap. With PeOffset 128 the
    // image needs at least 392 bytes, which covers every read below.
    if (PeOffset >= Size || Bytes[0] != 'M' || Bytes[1] != 'Z' || Size < UINTN{PeOffset} + 264) {
        return FALSE;
    }
    CONST UINT8* Pe = Bytes + PeOffset;
    if (Pe[0] != 'P' || Pe[1] != 'E' || Pe[2] != 0 || Pe[3] != 0) {
        return FALSE;
    }
    // The optional header starts after the 4-byte signature and the 20-byte file header, at 24.
    // PE32 (0x10B) and PE32+ (0x20B) both keep the subsystem 68 bytes into it, which gives 92.
    const UINT16 Magic = Read16(Pe + 24);
    return (Magic == 0x10B || Magic == 0x20B) && Read16(Pe + 92) == kSubsystemEfiApplication;
}
