// RAM disks made for a boot from a load file that answers with a disk image: the path up to the RAM disk
// node, and the disk's removal with its memory.
#include "Protocol/RamDisk.h"
#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/DevicePathLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiServiceTables.h"
#include "Protocol/LoadFile.h"

#include "InternalBm.h"

namespace {

// Located on first use and kept.
EFI_RAM_DISK_PROTOCOL* mRamDisk = NULL;

// The start and end addresses sit at offsets 4 and 12 of the node: it must be long enough for both.
constexpr UINTN kRamDiskAddressBytes = 20;

} // namespace

EFI_DEVICE_PATH_PROTOCOL* EFIAPI RamDiskPathGet(IN EFI_DEVICE_PATH_PROTOCOL* FilePath) {
    EFI_DEVICE_PATH_PROTOCOL* Node = FilePath;
    EFI_HANDLE Handle = NULL;
    if (EFI_ERROR(gBS->LocateDevicePath(const_cast<EFI_GUID*>(&gEfiLoadFileProtocolGuid), &Node, &Handle)) ||
        !BmIsNode(Node, MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP) || !BmNodeCovers(Node, kRamDiskAddressBytes)) {
        return NULL;
    }
    EFI_DEVICE_PATH_PROTOCOL* After = DevicePathNextNode(Node);
    const UINTN Bytes =
        static_cast<UINTN>(reinterpret_cast<UINT8*>(After) - reinterpret_cast<UINT8*>(FilePath));
    auto* Copy = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(PoolAllocate(Bytes + END_DEVICE_PATH_LENGTH));
    if (Copy != NULL) {
        CopyMem(Copy, FilePath, Bytes);
        DevicePathEndNodeSet(reinterpret_cast<UINT8*>(Copy) + Bytes);
    }
    return Copy;
}

VOID EFIAPI RamDiskDestroy(IN EFI_DEVICE_PATH_PROTOCOL* RamDiskDevicePath) {
    // clang-format off
    ASSERT(RamDiskDevicePath != ((void *) 0));
    // clang-format on
    if (RamDiskDevicePath == NULL) {
        return;
    }
    EFI_DEVICE_PATH_PROTOCOL* Node = RamDiskDevicePath;
    EFI_HANDLE Handle = NULL;
    EFI_STATUS Status =
        gBS->LocateDevicePath(const_cast<EFI_GUID*>(&gEfiLoadFileProtocolGuid), &Node, &Handle);
    ASSERT_EFI_ERROR(Status);
    if (EFI_ERROR(Status)) {
        return;
    }
    // clang-format off
    ASSERT((DevicePathType (Node) == 0x04) && (DevicePathSubType (Node) == 0x09));
    // clang-format on
    if (!BmIsNode(Node, MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP) || !BmNodeCovers(Node, kRamDiskAddressBytes)) {
        return;
    }
    UINT64 Start = 0;
    UINT64 End = 0;
    CopyMem(&Start, reinterpret_cast<UINT8*>(Node) + 4, sizeof(Start));
    CopyMem(&End, reinterpret_cast<UINT8*>(Node) + 12, sizeof(End));
    if (mRamDisk == NULL) {
        Status = gBS->LocateProtocol(const_cast<EFI_GUID*>(&gEfiRamDiskProtocolGuid), NULL,
                                     reinterpret_cast<VOID**>(&mRamDisk));
        ASSERT_EFI_ERROR(Status);
        if (EFI_ERROR(Status)) {
            return;
        }
    }
    Status = mRamDisk->Unregister(RamDiskDevicePath);
    ASSERT_EFI_ERROR(Status);
    if (End >= Start) {
        gBS->FreePages(Start, EFI_SIZE_TO_PAGES(End - Start + 1));
    }
}
