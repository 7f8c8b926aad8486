// MemoryVolume: the RAM disk driver. Every range registered through the RAM disk protocol becomes a handle
// with Block I/O, Block I/O 2 and a device path ending in a RAM-disk node; disks in reserved memory are
// described in the ACPI NFIT from ready-to-boot on.
#include "MemoryVolume.h"

#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/DevicePathLib.h"
#include "Library/FileExplorerLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/ModuleEntryFrame.h"
#include "Library/UefiHiiServicesLib.h"
#include "Library/UefiServiceTables.h"
#include "Protocol/LoadedImage.h"

// The disks now registered, linked through their Link member. RamDiskAdd appends a disk once its
// protocols are installed and RamDiskFree takes it out after uninstalling them. The head is set up
// in MemoryVolumeMain, before the protocol that leads here is published.
ListLink mRegisteredRamDisks;

namespace {

constexpr EFI_GUID kEventReadyToBootGuid = {
    0x7CE88FB3, 0x4BD7, 0x4679, {0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}};
constexpr UINT64 kDefaultRawSize = 4096;

EFI_RAM_DISK_PROTOCOL mRamDiskProtocol = {RamDiskAdd, RamDiskRemove};

// A device path node holds its addresses as two 32-bit halves and may lie at any byte offset, so
// the value is copied and not read through a 64-bit pointer. The low half comes first: {0x1000,
// 0x1} gives 0x100001000.
UINT64 ReadUnaligned64(const UINT32 Halves[2]) {
    UINT64 Value = 0;
    CopyMem(&Value, Halves, sizeof(Value));
    return Value;
}

// Uninstalls the disk's protocols, unlinks it and frees it (and its memory when the form made it).
VOID RamDiskFree(RamDiskPrivate* Disk) {
    // Uninstalling needs the same interface pointers that were installed, so this comes before the
    // path and the record are freed.
    gBS->UninstallMultipleProtocolInterfaces(Disk->Handle, &gEfiBlockIoProtocolGuid, &Disk->BlockIo,
                                             &gEfiBlockIo2ProtocolGuid, &Disk->BlockIo2,
                                             &gEfiDevicePathProtocolGuid, Disk->DevicePath, NULL);
    ListRemoveEntry(&Disk->Link);
    // Memory of a disk that was registered through the protocol belongs to whoever registered it
    // and is left alone.
    if (Disk->CreatedByForm == 1) {
        PoolFree(reinterpret_cast<VOID*>(static_cast<UINTN>(Disk->DiskStart)));
    }
    PoolFree(Disk->DevicePath);
    PoolFree(Disk);
}

// Comparing the sizes first keeps CompareMem from reading past the end of the shorter path.
BOOLEAN SamePath(const EFI_DEVICE_PATH_PROTOCOL* A, const EFI_DEVICE_PATH_PROTOCOL* B) {
    const UINTN Size = DevicePathGetSize(A);
    return Size == DevicePathGetSize(B) && CompareMem(A, B, Size) == 0 ? TRUE : FALSE;
}

} // namespace

EFI_STATUS EFIAPI RamDiskAdd(IN UINT64 RamDiskBase, IN UINT64 RamDiskSize, IN EFI_GUID* RamDiskType,
                             IN EFI_DEVICE_PATH_PROTOCOL* ParentDevicePath OPTIONAL,
                             OUT EFI_DEVICE_PATH_PROTOCOL** DevicePath) {
    // The last test refuses a range whose end would wrap: base 0xFFFFFFFFFFFFF000 with size 0x1000
    // fails. It also guarantees that the last address plus 1, which RamDiskRemove computes, fits
    // in 64 bits.
    if (RamDiskSize == 0 || RamDiskType == NULL || DevicePath == NULL ||
        RamDiskBase > ~UINT64{0} - RamDiskSize) {
        return EFI_INVALID_PARAMETER;
    }
    // Zeroed memory matters here: the NULL handle makes the installation create a new one, and the
    // form and NFIT marks start out unset.
    auto* Disk = static_cast<RamDiskPrivate*>(PoolAllocateZeroed(sizeof(RamDiskPrivate)));
    if (Disk == NULL) {
        return EFI_OUT_OF_RESOURCES;
    }
    Disk->Signature = RAM_DISK_PRIVATE_DATA_SIGNATURE;
    Disk->DiskStart = RamDiskBase;
    Disk->DiskSize = RamDiskSize;
    CopyMem(&Disk->DiskTypeGuid, RamDiskType, sizeof(EFI_GUID));
    ListHeadInit(&Disk->Link);

    auto* Node =
        static_cast<MEDIA_RAM_DISK_DEVICE_PATH*>(PoolAllocateZeroed(sizeof(MEDIA_RAM_DISK_DEVICE_PATH)));
    if (Node == NULL) {
        PoolFree(Disk);
        return EFI_OUT_OF_RESOURCES;
    }
    Node->Header.Type = MEDIA_DEVICE_PATH;
    Node->Header.SubType = MEDIA_RAM_DISK_DP;
    DevicePathNodeLengthSet(Node, sizeof(*Node));
    // The node stores the last byte of the disk, not the one after it: base 0x100000 and size
    // 0x1000 end at 0x100FFF.
    const UINT64 End = RamDiskBase + RamDiskSize - 1;
    CopyMem(Node->StartingAddr, &RamDiskBase, sizeof(RamDiskBase));
    CopyMem(Node->EndingAddr, &End, sizeof(End));
    CopyMem(&Node->TypeGuid, RamDiskType, sizeof(EFI_GUID));
    // Still zero from the allocation, so the same range and type under the same parent give an
    // identical path. The duplicate search below relies on that.
    Node->Instance = Disk->DiskInstance;
    *DevicePath = DevicePathAppendNode(ParentDevicePath, &Node->Header);
    PoolFree(Node);
    if (*DevicePath == NULL) {
        PoolFree(Disk);
        return EFI_OUT_OF_RESOURCES;
    }
    // The caller owns the path it is handed (and may free it): the record keeps its own copy.
    Disk->DevicePath = DevicePathDuplicate(*DevicePath);
    if (Disk->DevicePath == NULL) {
        PoolFree(*DevicePath);
        *DevicePath = NULL;
        PoolFree(Disk);
        return EFI_OUT_OF_RESOURCES;
    }

    // Compares whole paths, so the same range is accepted again under another parent or with
    // another type. On a duplicate both copies of the path and the record are freed, and the
    // caller gets NULL.
    for (ListLink* Link = ListFirstNode(&mRegisteredRamDisks); !ListIsNull(&mRegisteredRamDisks, Link);
         Link = ListNextNode(&mRegisteredRamDisks, Link)) {
        if (SamePath(RamDiskFromLink(Link)->DevicePath, *DevicePath)) {
            PoolFree(*DevicePath);
            PoolFree(Disk->DevicePath);
            PoolFree(Disk);
            *DevicePath = NULL;
            return EFI_ALREADY_STARTED;
        }
    }

    // Comes before the installation, since others may use the interfaces as soon as they are
    // published.
    RamDiskInitBlockIo(Disk);
    const EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(
        &Disk->Handle, &gEfiBlockIoProtocolGuid, &Disk->BlockIo, &gEfiBlockIo2ProtocolGuid, &Disk->BlockIo2,
        &gEfiDevicePathProtocolGuid, Disk->DevicePath, NULL);
    // The installation is all or nothing, so after a failure there is only memory to give back.
    if (EFI_ERROR(Status)) {
        PoolFree(Disk->DevicePath);
        PoolFree(Disk);
        PoolFree(*DevicePath);
        *DevicePath = NULL;
        return Status;
    }
    ListInsertTail(&mRegisteredRamDisks, &Disk->Link);
    // Lets drivers bind to the new disk and, recursively, to what they create on it. The result is
    // not used: a disk to which nothing binds is still registered.
    gBS->ConnectController(Disk->Handle, NULL, NULL, TRUE);
    // Both pointers start as NULL. Once both are set, a disk added later is described right away
    // and need not wait for the event.
    if (mAcpiTableProtocol != NULL && mAcpiSdtProtocol != NULL) {
        RamDiskPublishNfit(Disk);
    }
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RamDiskRemove(IN EFI_DEVICE_PATH_PROTOCOL* DevicePath) {
    if (DevicePath == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    const EFI_DEVICE_PATH_PROTOCOL* Node = DevicePath;
    // Parent nodes may precede the RAM-disk node, so the path is walked up to it. An end node
    // before that means the path names no RAM disk.
    while (!(DevicePathType(Node) == MEDIA_DEVICE_PATH && DevicePathSubType(Node) == MEDIA_RAM_DISK_DP)) {
        if (DevicePathType(Node) == END_DEVICE_PATH_TYPE) {
            return EFI_UNSUPPORTED;
        }
        Node = DevicePathNextNode(Node);
    }
    MEDIA_RAM_DISK_DEVICE_PATH RamDiskNode{};
    CopyMem(&RamDiskNode, Node, sizeof(RamDiskNode));
    const UINT64 Start = ReadUnaligned64(RamDiskNode.StartingAddr);
    const UINT64 End = ReadUnaligned64(RamDiskNode.EndingAddr);
    if (IsListEmpty(&mRegisteredRamDisks)) {
        return EFI_NOT_FOUND;
    }
    for (ListLink* Link = ListFirstNode(&mRegisteredRamDisks); !ListIsNull(&mRegisteredRamDisks, Link);
         Link = ListNextNode(&mRegisteredRamDisks, Link)) {
        RamDiskPrivate* Disk = RamDiskFromLink(Link);
        // Matches by range and type; the parent nodes are ignored. For a node ending at 0x100FFF,
        // End + 1 is 0x101000, which equals start 0x100000 plus size 0x1000.
        if (Disk->DiskStart == Start && Disk->DiskStart + Disk->DiskSize == End + 1 &&
            CompareGuid(&Disk->DiskTypeGuid, &RamDiskNode.TypeGuid)) {
            if (Disk->NfitPublished) {
                // Done while the record still exists, as the NFIT entry is found through it.
                RamDiskUnpublishNfit(Disk);
            }
            RamDiskFree(Disk);
            // Returns at once, because Link lies in the record just freed and the loop could not
            // step on from it.
            return EFI_SUCCESS;
        }
    }
    return EFI_NOT_FOUND;
}

namespace {

RamDiskConfigPrivate* mConfigPrivate;

EFI_STATUS EFIAPI MemoryVolumeUnload(IN EFI_HANDLE ImageHandle) {
    RamDiskConfigPrivate* ConfigPrivate = NULL;
    // MemoryVolumeMain installed the configuration record on the image handle under this GUID. If
    // it isn't there, the unload fails before anything is undone.
    EFI_STATUS Status = gBS->HandleProtocol(ImageHandle, const_cast<EFI_GUID*>(&gMemoryVolumeFileGuid),
                                            reinterpret_cast<VOID**>(&ConfigPrivate));
    if (EFI_ERROR(Status)) {
        return Status;
    }
    if (ConfigPrivate->Signature != RAM_DISK_CONFIG_PRIVATE_DATA_SIGNATURE) {
        ReportAssert(__FILE__, __LINE__,
                     "ConfigPrivate->Signature == ((('R') | ('C' << 8)) | ((('F') | ('G' << 8)) << 16))");
    }
    // Takes the first disk each time, since RamDiskFree unlinks it; following its link afterwards
    // would read freed memory. A disk not made by the form keeps its NFIT entry, as its memory is
    // not freed here.
    while (!IsListEmpty(&mRegisteredRamDisks)) {
        RamDiskPrivate* Disk = RamDiskFromLink(ListFirstNode(&mRegisteredRamDisks));
        // The operating system must not be handed memory that is freed here as a disk.
        if (Disk->NfitPublished && Disk->CreatedByForm == 1) {
            RamDiskUnpublishNfit(Disk);
        }
        RamDiskFree(Disk);
    }
    // Withdrawn before the record is freed, so the handle doesn't offer a pointer to freed memory.
    gBS->UninstallMultipleProtocolInterfaces(ImageHandle, &gEfiRamDiskProtocolGuid, &mRamDiskProtocol,
                                             &gMemoryVolumeFileGuid, ConfigPrivate, NULL);
    RamDiskFormUnregister(ConfigPrivate);
    PoolFree(ConfigPrivate);
    mConfigPrivate = NULL;
    // The counterpart of the constructor listed in kLibraries.
    FileExplorerLibDestructor(ImageHandle, gST);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MemoryVolumeMain(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable) {
    VOID* Present = NULL;
    // One instance serves the system: if the protocol is already there, this image leaves without
    // having changed anything.
    if (!EFI_ERROR(gBS->LocateProtocol(const_cast<EFI_GUID*>(&gEfiRamDiskProtocolGuid), NULL, &Present))) {
        DEBUG((DEBUG_INFO, "Driver already started!\n"));
        return EFI_ALREADY_STARTED;
    }
    mConfigPrivate = static_cast<RamDiskConfigPrivate*>(PoolAllocateZeroed(sizeof(RamDiskConfigPrivate)));
    if (mConfigPrivate == NULL) {
        return EFI_OUT_OF_RESOURCES;
    }
    mConfigPrivate->Signature = RAM_DISK_CONFIG_PRIVATE_DATA_SIGNATURE;
    mConfigPrivate->RawSize = kDefaultRawSize;
    EFI_STATUS Status = RamDiskFormRegister(mConfigPrivate);
    if (EFI_ERROR(Status)) {
        PoolFree(mConfigPrivate);
        mConfigPrivate = NULL;
        return Status;
    }
    // The list and the two ACPI pointers are set before the protocol is installed, because
    // RamDiskAdd uses them and can be called from then on.
    ListHeadInit(&mRegisteredRamDisks);
    mAcpiTableProtocol = NULL;
    mAcpiSdtProtocol = NULL;
    // A copy, since the installation takes the handle by address. It isn't NULL, so the protocols
    // go onto the image handle, where the unload looks for them.
    EFI_HANDLE Handle = ImageHandle;
    Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiRamDiskProtocolGuid, &mRamDiskProtocol,
                                                    &gMemoryVolumeFileGuid, mConfigPrivate, NULL);
    if (EFI_ERROR(Status)) {
        RamDiskFormUnregister(mConfigPrivate);
        PoolFree(mConfigPrivate);
        mConfigPrivate = NULL;
        return Status;
    }
    // The major version is in the upper 16 bits, so this asks for 2.0 (0x20000) or later, the
    // first with CreateEventEx.
    if (SystemTable->Hdr.Revision > 0x1FFFF) {
        EFI_EVENT Event = NULL;
        Status = gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RamDiskAcpiCheck, NULL,
                                    &kEventReadyToBootGuid, &Event);
        ASSERT_EFI_ERROR(Status);
    } else {
        DEBUG((DEBUG_ERROR, "EFI1.1 can't support ReadyToBootEvent!"));
        ASSERT(FALSE);
    }
    return EFI_SUCCESS;
}

// The HII services constructor is listed with no check of its result, the file explorer's with a
// check for an EFI error.
constexpr ENTRY_FRAME_LIBRARY kLibraries[] = {ENTRY_FRAME_DEVICE_PATHS,
                                              ENTRY_FRAME_RUNTIME_SERVICES,
                                              {HiiServicesLibConstructor, ENTRY_FRAME_CHECK::None},
                                              {FileExplorerLibConstructor, ENTRY_FRAME_CHECK::EfiError}};
constexpr ENTRY_FRAME kFrame = {ENTRY_FRAME_KIND::Driver, TRUE, kLibraries, MemoryVolumeMain,
                                MemoryVolumeUnload,       {}};

} // namespace

// C linkage and default visibility keep the symbol's plain name visible outside the module.
// MemoryVolumeMain and MemoryVolumeUnload are reached through kFrame.
extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI
MemoryVolumeEntry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable) {
    return EntryFrameRun(&kFrame, ImageHandle, SystemTable);
}
