// Turning a load option's device path into full device paths, one after another: media paths get the
// removable-media file, hard-drive short forms are found through the partition cache and every block device,
// file names through every file system, URIs through every load file, USB short forms through every USB
// device, firmware-volume paths through the firmware volumes, and load files may answer with a disk image.
#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/DevicePathLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiLib.h"
#include "Library/UefiServiceTables.h"
#include "Protocol/BlockIo.h"
#include "Protocol/FirmwareVolume2.h"
#include "Protocol/LoadFile.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/SimpleFileSystem.h"
#include "Protocol/UsbIo.h"

#include "InternalBm.h"

namespace {

// The handle LocateDevicePath reaches for the protocol, with only the end node left when `Full`.
EFI_HANDLE LocatedHandle(CONST EFI_GUID& Protocol, EFI_DEVICE_PATH_PROTOCOL* Path, BOOLEAN Full,
                         EFI_DEVICE_PATH_PROTOCOL** Remaining = NULL) {
    // LocateDevicePath moves the pointer it is given past the part it matched, so a local copy is
    // used and the caller's path pointer stays put. What remains in Node tells an exact hit (end
    // node) from a handle that is merely a parent of the path.
    EFI_DEVICE_PATH_PROTOCOL* Node = Path;
    EFI_HANDLE Handle = NULL;
    if (EFI_ERROR(gBS->LocateDevicePath(const_cast<EFI_GUID*>(&Protocol), &Node, &Handle))) {
        return NULL;
    }
    if (Full && !IsDevicePathEnd(Node)) {
        return NULL;
    }
    if (Remaining != NULL) {
        *Remaining = Node;
    }
    return Handle;
}

// Sizes are compared first, so CompareMem does not read past the shorter path. Equality is byte
// for byte, which means an expansion has to produce the same bytes again for CandidatePicker to
// find its place.
BOOLEAN SamePath(CONST EFI_DEVICE_PATH_PROTOCOL* A, CONST EFI_DEVICE_PATH_PROTOCOL* B) {
    const UINTN Size = DevicePathGetSize(A);
    return Size == DevicePathGetSize(B) && CompareMem(A, B, Size) == 0;
}

// Takes candidates in order: the first when there is no previous path, otherwise the one after the
// candidate equal to the previous path. Offer() returns TRUE when the candidate is the result (the caller
// keeps it); a candidate that is not kept is given to Release (when set) and freed here.
struct CandidatePicker {
    EFI_DEVICE_PATH_PROTOCOL* Previous;
    BOOLEAN TakeNext;
    VOID (*Release)(EFI_DEVICE_PATH_PROTOCOL* Candidate);
    // With candidates P1, P2, P3 and Previous equal to P1, the first offer sets TakeNext and frees
    // P1, and the second returns TRUE for P2. A previous path that matches no candidate gives no
    // result at all. NULL candidates are passed over without changing the state.
    BOOLEAN Offer(EFI_DEVICE_PATH_PROTOCOL* Candidate) {
        if (Candidate == NULL) {
            return FALSE;
        }
        if (TakeNext) {
            return TRUE;
        }
        // The comparison has to come before Release and PoolFree, since it reads the candidate's
        // bytes.
        TakeNext = SamePath(Candidate, Previous);
        if (Release != NULL) {
            Release(Candidate);
        }
        PoolFree(Candidate);
        return FALSE;
    }
};

// Destroys the RAM disk a path leads to, if any: a load file's result that is not booted gives it back.
VOID RamDiskRelease(EFI_DEVICE_PATH_PROTOCOL* Candidate) {
    EFI_DEVICE_PATH_PROTOCOL* RamDisk = RamDiskPathGet(Candidate);
    if (RamDisk != NULL) {
        RamDiskDestroy(RamDisk);
        PoolFree(RamDisk);
    }
}

// The handle's path followed by the nodes of `Rest` (up to its end).
EFI_DEVICE_PATH_PROTOCOL* HandlePathWith(EFI_HANDLE Handle, CONST EFI_DEVICE_PATH_PROTOCOL* Rest) {
    // DevicePathOfHandle returns the handle's own path, which is not freed here; DevicePathAppend
    // builds a new one that belongs to the caller.
    EFI_DEVICE_PATH_PROTOCOL* Path = DevicePathOfHandle(Handle);
    return Path == NULL ? NULL : DevicePathAppend(Path, Rest);
}

// "HDDP" as a device path, or NULL; a value that is not a valid device path within its size is deleted.
EFI_DEVICE_PATH_PROTOCOL* PartitionCacheRead() {
    VOID* Value = NULL;
    UINTN Size = 0;
    if (EFI_ERROR(ReadVariableAlloc(u"HDDP", &gPartitionPathCacheGuid, &Value, &Size)) || Value == NULL) {
        return NULL;
    }
    if (!BmDevicePathValid(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(Value), Size)) {
        // Setting a variable with size 0 deletes it, so a damaged value is dropped once and the
        // next lookup starts without a cache.
        EFI_STATUS Status = gRT->SetVariable(const_cast<CHAR16*>(u"HDDP"),
                                             const_cast<EFI_GUID*>(&gPartitionPathCacheGuid), 0, 0, NULL);
        ASSERT_EFI_ERROR(Status);
        PoolFree(Value);
        return NULL;
    }
    return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(Value);
}

// Updates the cache in memory through the caller's pointer, then stores it. Cache may point to a
// different buffer afterwards, so pointers into the old one must not be used again.
VOID PartitionCacheRemember(EFI_DEVICE_PATH_PROTOCOL** Cache, EFI_DEVICE_PATH_PROTOCOL* BlockIoPath) {
    PartitionPathCacheUpdate(Cache, BlockIoPath);
    if (*Cache != NULL) {
        gRT->SetVariable(const_cast<CHAR16*>(u"HDDP"), const_cast<EFI_GUID*>(&gPartitionPathCacheGuid), 0x03,
                         DevicePathGetSize(*Cache), *Cache);
    }
}

// Tries the cached paths first, because that avoids connecting every controller, then falls back
// to scanning block devices. A match on the partition node alone is not enough: the joined path
// must also expand through NextFullDevicePath. The joined path begins with the device's own nodes
// instead of the hard-drive node, so that nested call does not come back here for the same short
// form.
EFI_DEVICE_PATH_PROTOCOL* ExpandHardDrive(EFI_DEVICE_PATH_PROTOCOL* FilePath) {
    EFI_DEVICE_PATH_PROTOCOL* Rest = DevicePathNextNode(FilePath);
    EFI_DEVICE_PATH_PROTOCOL* Cache = PartitionCacheRead();
    EFI_DEVICE_PATH_PROTOCOL* Result = NULL;
    UINTN Index = 0;
    for (EFI_DEVICE_PATH_PROTOCOL* Cursor = Cache; Cursor != NULL && Result == NULL; Index++) {
        UINTN Size = 0;
        EFI_DEVICE_PATH_PROTOCOL* Instance = DevicePathNextInstance(&Cursor, &Size);
        if (Instance == NULL) {
            break;
        }
        // The cached device may not be connected yet or may be gone; a failed connect moves on to
        // the next instance.
        if (HardDriveNodeMatch(FilePath, Instance) && !EFI_ERROR(DevicePathConnect(Instance, NULL))) {
            EFI_DEVICE_PATH_PROTOCOL* Candidate = DevicePathAppend(Instance, Rest);
            if (Candidate != NULL) {
                Result = NextFullDevicePath(Candidate, NULL);
                PoolFree(Candidate);
            }
            // A hit at index 0 is already in front, so the variable is not rewritten. For a later
            // hit the update may replace the buffer Cursor points into, which is harmless because
            // a non-NULL Result ends the loop.
            if (Result != NULL && Index != 0) {
                PartitionCacheRemember(&Cache, Instance);
            }
        }
        PoolFree(Instance);
    }
    // Not in the cache: every block device, a second time after connecting everything.
    for (UINTN Pass = 0; Pass < 2 && Result == NULL; Pass++) {
        if (Pass == 1) {
            AllControllersConnect();
        }
        UINTN Count = 0;
        // Fetched again in each pass, since connecting the controllers can create block devices
        // that the first list did not hold.
        EFI_HANDLE* Handles = BmHandlesWith(gEfiBlockIoProtocolGuid, &Count);
        for (UINTN Handle = 0; Handle < Count && Result == NULL; Handle++) {
            EFI_DEVICE_PATH_PROTOCOL* Path = DevicePathOfHandle(Handles[Handle]);
            if (Path == NULL || !HardDriveNodeMatch(FilePath, Path)) {
                continue;
            }
            EFI_DEVICE_PATH_PROTOCOL* Candidate = DevicePathAppend(Path, Rest);
            if (Candidate != NULL) {
                Result = NextFullDevicePath(Candidate, NULL);
                PoolFree(Candidate);
            }
            if (Result != NULL) {
                PartitionCacheRemember(&Cache, Path);
            }
        }
        if (Handles != NULL) {
            PoolFree(Handles);
        }
    }
    if (Cache != NULL) {
        PoolFree(Cache);
    }
    return Result;
}

// A file name without a device: the name on every file system, removable media first.
EFI_DEVICE_PATH_PROTOCOL* ExpandFileName(EFI_DEVICE_PATH_PROTOCOL* FilePath,
                                         EFI_DEVICE_PATH_PROTOCOL* Previous) {
    AllControllersConnect();
    UINTN Count = 0;
    EFI_HANDLE* Handles = BmHandlesWith(gEfiSimpleFileSystemProtocolGuid, &Count);
    CandidatePicker Picker = {Previous, Previous == NULL, NULL};
    EFI_DEVICE_PATH_PROTOCOL* Result = NULL;
    for (UINTN Pass = 0; Pass < 3 && Result == NULL; Pass++) {
        for (UINTN Index = 0; Index < Count && Result == NULL; Index++) {
            // Reset for each handle, because NULL after the call is what sorts a file system into
            // the last pass.
            EFI_BLOCK_IO_PROTOCOL* BlockIo = NULL;
            gBS->HandleProtocol(Handles[Index], const_cast<EFI_GUID*>(&gEfiBlockIoProtocolGuid),
                                reinterpret_cast<VOID**>(&BlockIo));
            // Pass 0 takes removable media, pass 1 fixed media, pass 2 file systems without block
            // I/O. The three conditions exclude one another, so a handle is offered in one pass
            // only.
            const BOOLEAN InPass = Pass == 0   ? BlockIo != NULL && BlockIo->Media->RemovableMedia
                                   : Pass == 1 ? BlockIo != NULL && !BlockIo->Media->RemovableMedia
                                               : BlockIo == NULL;
            if (!InPass) {
                continue;
            }
            EFI_DEVICE_PATH_PROTOCOL* Candidate = HandlePathWith(Handles[Index], FilePath);
            if (Picker.Offer(Candidate)) {
                Result = Candidate;
            }
        }
    }
    if (Handles != NULL) {
        PoolFree(Handles);
    }
    return Result;
}

EFI_DEVICE_PATH_PROTOCOL* ExpandUri(EFI_DEVICE_PATH_PROTOCOL* FilePath, EFI_DEVICE_PATH_PROTOCOL* Previous) {
    AllControllersConnect();
    UINTN Count = 0;
    EFI_HANDLE* Handles = BmHandlesWith(gEfiLoadFileProtocolGuid, &Count);
    // A load file may answer by creating a RAM disk, so a candidate that is passed over has to
    // give it back through RamDiskRelease. Asking for the path after Previous therefore loads the
    // earlier candidates again and discards them.
    CandidatePicker Picker = {Previous, Previous == NULL, RamDiskRelease};
    EFI_DEVICE_PATH_PROTOCOL* Result = NULL;
    for (UINTN Index = 0; Index < Count && Result == NULL; Index++) {
        EFI_DEVICE_PATH_PROTOCOL* Candidate = BmExpandLoadFile(Handles[Index], FilePath);
        if (Picker.Offer(Candidate)) {
            Result = Candidate;
        }
    }
    if (Handles != NULL) {
        PoolFree(Handles);
    }
    return Result;
}

// The USB class or WWID node of a USB short form, or NULL.
EFI_DEVICE_PATH_PROTOCOL* UsbShortFormNode(EFI_DEVICE_PATH_PROTOCOL* FilePath) {
    for (EFI_DEVICE_PATH_PROTOCOL* Node = FilePath; !IsDevicePathEnd(Node); Node = DevicePathNextNode(Node)) {
        if (BmIsNode(Node, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP) ||
            BmIsNode(Node, MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP)) {
            return Node;
        }
    }
    return NULL;
}

// Compares only the tail of the device's serial number: for "ABC123" and a Serial of "123", the
// three characters from offset 3 are compared. The device may hold the string in several
// languages, and one match is enough.
BOOLEAN UsbSerialEndsWith(EFI_USB_IO_PROTOCOL* UsbIo, UINT8 SerialIndex, CONST CHAR16* Serial,
                          UINTN SerialLength) {
    UINT16* Languages = NULL;
    UINT16 TableSize = 0;
    if (EFI_ERROR(UsbIo->UsbGetSupportedLanguages(UsbIo, &Languages, &TableSize)) || Languages == NULL) {
        return FALSE;
    }
    // TableSize counts bytes, so 4 means two language identifiers.
    for (UINTN Index = 0; Index < TableSize / sizeof(UINT16); Index++) {
        CHAR16* Text = NULL;
        if (EFI_ERROR(UsbIo->UsbGetStringDescriptor(UsbIo, Languages[Index], SerialIndex, &Text)) ||
            Text == NULL) {
            continue;
        }
        const UINTN Length = WideStrLength(Text);
        const BOOLEAN Match = Length >= SerialLength && CompareMem(Text + Length - SerialLength, Serial,
                                                                   SerialLength * sizeof(CHAR16)) == 0;
        PoolFree(Text);
        if (Match) {
            return TRUE;
        }
    }
    return FALSE;
}

// Whether the USB device matches a class or WWID node; the fixed fields are read only when the node holds
// them.
BOOLEAN UsbDeviceMatches(EFI_USB_IO_PROTOCOL* UsbIo, CONST EFI_DEVICE_PATH_PROTOCOL* Node) {
    // The descriptor calls fill local copies. A missing interface descriptor is tolerated at
    // first, because a class node can be decided from the device descriptor alone; a WWID node
    // cannot.
    EFI_USB_DEVICE_DESCRIPTOR Device;
    if (EFI_ERROR(UsbIo->UsbGetDeviceDescriptor(UsbIo, &Device))) {
        return FALSE;
    }
    EFI_USB_INTERFACE_DESCRIPTOR Interface;
    const BOOLEAN HasInterface = !EFI_ERROR(UsbIo->UsbGetInterfaceDescriptor(UsbIo, &Interface));
    if (BmIsNode(Node, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP)) {
        if (!BmNodeCovers(Node, sizeof(USB_CLASS_DEVICE_PATH))) {
            return FALSE;
        }
        USB_CLASS_DEVICE_PATH Class;
        // Nodes in a device path are packed without regard to alignment, so the fields are read
        // from a local copy.
        CopyMem(&Class, Node, sizeof(Class));
        UINT8 DeviceClass = Device.DeviceClass;
        UINT8 SubClass = Device.DeviceSubClass;
        UINT8 Protocol = Device.DeviceProtocol;
        // In USB, device class 0 means that the interfaces define the class. All three values are
        // then taken from the interface, so the subclass and protocol belong to the same
        // descriptor as the class.
        if (DeviceClass == 0) {
            if (!HasInterface) {
                return FALSE;
            }
            DeviceClass = Interface.InterfaceClass;
            SubClass = Interface.InterfaceSubClass;
            Protocol = Interface.InterfaceProtocol;
        }
        // 0xFFFF in an identifier and 0xFF in a class field are wildcards. A node with both
        // identifiers 0xFFFF, class 0x08 and 0xFF in the other two fields accepts any device of
        // class 0x08.
        return (Class.VendorId == 0xFFFF || Class.VendorId == Device.IdVendor) &&
               (Class.ProductId == 0xFFFF || Class.ProductId == Device.IdProduct) &&
               (Class.DeviceClass == 0xFF || Class.DeviceClass == DeviceClass) &&
               (Class.DeviceSubClass == 0xFF || Class.DeviceSubClass == SubClass) &&
               (Class.DeviceProtocol == 0xFF || Class.DeviceProtocol == Protocol);
    }
    if (!BmNodeCovers(Node, sizeof(USB_WWID_DEVICE_PATH)) || !HasInterface) {
        return FALSE;
    }
    USB_WWID_DEVICE_PATH Wwid;
    CopyMem(&Wwid, Node, sizeof(Wwid));
    // Unlike the class node, this one has no wildcards. String index 0 means that the device
    // reports no serial number, so there is nothing to compare.
    if (Wwid.VendorId != Device.IdVendor || Wwid.ProductId != Device.IdProduct ||
        Wwid.InterfaceNumber != Interface.InterfaceNumber || Device.StrSerialNumber == 0) {
        return FALSE;
    }
    // The serial number is the rest of the node, less a terminating 0.
    UINTN Length = (DevicePathNodeLengthOf(Node) - sizeof(USB_WWID_DEVICE_PATH)) / sizeof(CHAR16);
    auto* Serial = static_cast<CHAR16*>(PoolAllocateZeroed((Length + 1) * sizeof(CHAR16)));
    if (Serial == NULL) {
        return FALSE;
    }
    CopyMem(Serial, reinterpret_cast<CONST UINT8*>(Node) + sizeof(USB_WWID_DEVICE_PATH),
            Length * sizeof(CHAR16));
    if (Length != 0 && Serial[Length - 1] == 0) {
        Length--;
    }
    const BOOLEAN Match = UsbSerialEndsWith(UsbIo, Device.StrSerialNumber, Serial, Length);
    PoolFree(Serial);
    return Match;
}

EFI_DEVICE_PATH_PROTOCOL* ExpandUsbShortForm(EFI_DEVICE_PATH_PROTOCOL* FilePath,
                                             EFI_DEVICE_PATH_PROTOCOL* UsbNode,
                                             EFI_DEVICE_PATH_PROTOCOL* Previous) {
    // When the short form stands first, nothing in the path says where the device is, so the USB
    // devices have to be connected by the node itself before the handles are listed.
    if (UsbNode == FilePath) {
        UsbShortFormConnect(FilePath);
    }
    // Number of bytes before the USB node, which a device's own path must begin with. It is 0 when
    // the node comes first, and then every USB device passes the prefix test. The size check keeps
    // CompareMem inside the shorter path.
    const UINTN PrefixSize =
        static_cast<UINTN>(reinterpret_cast<UINT8*>(UsbNode) - reinterpret_cast<UINT8*>(FilePath));
    EFI_DEVICE_PATH_PROTOCOL* Rest = DevicePathNextNode(UsbNode);
    UINTN Count = 0;
    EFI_HANDLE* Handles = BmHandlesWith(gEfiUsbIoProtocolGuid, &Count);
    CandidatePicker Picker = {Previous, Previous == NULL, NULL};
    EFI_DEVICE_PATH_PROTOCOL* Result = NULL;
    for (UINTN Index = 0; Index < Count && Result == NULL; Index++) {
        EFI_DEVICE_PATH_PROTOCOL* Path = DevicePathOfHandle(Handles[Index]);
        EFI_USB_IO_PROTOCOL* UsbIo = NULL;
        if (Path == NULL || DevicePathGetSize(Path) < PrefixSize ||
            CompareMem(Path, FilePath, PrefixSize) != 0 ||
            EFI_ERROR(gBS->HandleProtocol(Handles[Index], const_cast<EFI_GUID*>(&gEfiUsbIoProtocolGuid),
                                          reinterpret_cast<VOID**>(&UsbIo))) ||
            !UsbDeviceMatches(UsbIo, UsbNode)) {
            continue;
        }
        EFI_DEVICE_PATH_PROTOCOL* Candidate = DevicePathAppend(Path, Rest);
        // The nested call gets no previous path, so each matching device offers only its first
        // expansion, and a request for the next path moves on to the next device.
        EFI_DEVICE_PATH_PROTOCOL* Expanded = Candidate != NULL ? NextFullDevicePath(Candidate, NULL) : NULL;
        if (Candidate != NULL) {
            PoolFree(Candidate);
        }
        // Offer frees Expanded when it turns it down, so Expanded must not be touched after a
        // FALSE.
        if (Picker.Offer(Expanded)) {
            Result = Expanded;
        }
    }
    if (Handles != NULL) {
        PoolFree(Handles);
    }
    return Result;
}

// Node-by-node comparison of a load file's path with an option's: messaging nodes that differ are still
// equal when both are IPv4, both IPv6 or both URI nodes after skipping a DNS node on either side.
BOOLEAN LoadFilePathMatches(EFI_DEVICE_PATH_PROTOCOL* Path, EFI_DEVICE_PATH_PROTOCOL* FilePath) {
    EFI_DEVICE_PATH_PROTOCOL* A = Path;
    EFI_DEVICE_PATH_PROTOCOL* B = FilePath;
    while (!IsDevicePathEnd(A) && !IsDevicePathEnd(B)) {
        const UINTN LengthA = DevicePathNodeLengthOf(A);
        // Equal nodes go straight to the step at the bottom; only differing ones are examined. Two
        // IPv4 nodes with different addresses thus count as equal, while two differing MAC nodes
        // do not.
        if (LengthA != DevicePathNodeLengthOf(B) || CompareMem(A, B, LengthA) != 0) {
            if (DevicePathType(A) != MESSAGING_DEVICE_PATH || DevicePathType(B) != MESSAGING_DEVICE_PATH) {
                return FALSE;
            }
            // Only the side with the DNS node advances, and the loop condition then checks again
            // for the end before the nodes are compared.
            if (BmIsNode(A, MESSAGING_DEVICE_PATH, MSG_DNS_DP)) {
                A = DevicePathNextNode(A);
                continue;
            }
            if (BmIsNode(B, MESSAGING_DEVICE_PATH, MSG_DNS_DP)) {
                B = DevicePathNextNode(B);
                continue;
            }
            const UINT8 Kind = DevicePathSubType(A);
            if (Kind != DevicePathSubType(B) ||
                (Kind != MSG_IPv4_DP && Kind != MSG_IPv6_DP && Kind != MSG_URI_DP)) {
                return FALSE;
            }
        }
        A = DevicePathNextNode(A);
        B = DevicePathNextNode(B);
    }
    return IsDevicePathEnd(A) && IsDevicePathEnd(B);
}

// Handles the paths that are no short form, and is reached only without a previous path, since
// each has a single expansion. Firmware volumes are tried first, then load files; a path that lies
// on a file system is already full and is returned as a copy.
EFI_DEVICE_PATH_PROTOCOL* ExpandOther(EFI_DEVICE_PATH_PROTOCOL* FilePath) {
    if (LocatedHandle(gEfiFirmwareVolume2ProtocolGuid, FilePath, FALSE) != NULL) {
        return FvFilePathAdjust(FilePath);
    }
    EFI_DEVICE_PATH_PROTOCOL* Second = DevicePathNextNode(FilePath);
    // A memory-mapped volume is recognised by its exact shape, one memory-map node and one
    // firmware file node. The volume's address may differ from the one stored in the option, so
    // LocateDevicePath can fail for it.
    if (BmIsNode(FilePath, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP) && !IsDevicePathEnd(FilePath) &&
        BmIsNode(Second, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP) &&
        IsDevicePathEnd(DevicePathNextNode(Second))) {
        return FvFilePathAdjust(FilePath);
    }
    if (LocatedHandle(gEfiSimpleFileSystemProtocolGuid, FilePath, FALSE) == NULL) {
        EFI_DEVICE_PATH_PROTOCOL* Remaining = NULL;
        // An exact hit leaves only the end node in Remaining, and that is what the load file is
        // given. A hit through LoadFilePathMatches passes the whole option path instead, so that
        // the load file sees the addresses or URI in which it differs.
        EFI_HANDLE Handle = LocatedHandle(gEfiLoadFileProtocolGuid, FilePath, TRUE, &Remaining);
        if (Handle != NULL) {
            return BmExpandLoadFile(Handle, Remaining);
        }
        UINTN Count = 0;
        EFI_HANDLE* Handles = BmHandlesWith(gEfiLoadFileProtocolGuid, &Count);
        for (UINTN Index = 0; Index < Count && Handle == NULL; Index++) {
            EFI_DEVICE_PATH_PROTOCOL* Path = DevicePathOfHandle(Handles[Index]);
            if (Path != NULL && LoadFilePathMatches(Path, FilePath)) {
                Handle = Handles[Index];
            }
        }
        if (Handles != NULL) {
            PoolFree(Handles);
        }
        return Handle != NULL ? BmExpandLoadFile(Handle, FilePath) : NULL;
    }
    return DevicePathDuplicate(FilePath);
}

} // namespace

// Call with NULL for the first path, then with the last result for the one after it, until NULL
// comes back. The result is a new buffer that the caller frees. The order of the tests matters: an
// exact handle wins before the short forms, which are recognised by their first node, apart from
// the USB ones.
EFI_DEVICE_PATH_PROTOCOL* EFIAPI NextFullDevicePath(IN EFI_DEVICE_PATH_PROTOCOL* FilePath,
                                                    IN EFI_DEVICE_PATH_PROTOCOL* PreviousFullPath OPTIONAL) {
    // clang-format off
    ASSERT(FilePath != ((void *) 0));
    // clang-format on
    if (FilePath == NULL) {
        return NULL;
    }
    if (LocatedHandle(gEfiSimpleFileSystemProtocolGuid, FilePath, TRUE) != NULL ||
        LocatedHandle(gEfiBlockIoProtocolGuid, FilePath, TRUE) != NULL) {
        return MediaPathExpand(FilePath, PreviousFullPath);
    }
    if (BmIsNode(FilePath, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) {
        // A hard-drive short form names one partition, so there is no second expansion to ask for.
        return PreviousFullPath != NULL ? NULL : ExpandHardDrive(FilePath);
    }
    if (BmIsNode(FilePath, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP)) {
        return ExpandFileName(FilePath, PreviousFullPath);
    }
    if (BmIsNode(FilePath, MESSAGING_DEVICE_PATH, MSG_URI_DP)) {
        return ExpandUri(FilePath, PreviousFullPath);
    }
    EFI_DEVICE_PATH_PROTOCOL* UsbNode = UsbShortFormNode(FilePath);
    // A path that LocateDevicePath can follow to a USB device is a real location and not a short
    // form, even if a class or WWID node occurs in it.
    if (UsbNode != NULL && LocatedHandle(gEfiUsbIoProtocolGuid, FilePath, FALSE) == NULL) {
        return ExpandUsbShortForm(FilePath, UsbNode, PreviousFullPath);
    }
    return PreviousFullPath != NULL ? NULL : ExpandOther(FilePath);
}

// For a file system's own path there is a single answer. For a block device, each file system
// whose path begins with the device's path gives a candidate, so a disk with two of them yields
// two results over successive calls.
EFI_DEVICE_PATH_PROTOCOL* EFIAPI MediaPathExpand(IN EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                                 IN EFI_DEVICE_PATH_PROTOCOL* PreviousFullPath OPTIONAL) {
    EFI_HANDLE Handle = LocatedHandle(gEfiSimpleFileSystemProtocolGuid, DevicePath, TRUE);
    if (Handle != NULL) {
        return PreviousFullPath != NULL ? NULL : FilePathDevicePath(Handle, EFI_REMOVABLE_MEDIA_FILE_NAME);
    }
    EFI_DEVICE_PATH_PROTOCOL* Remaining = NULL;
    Handle = LocatedHandle(gEfiBlockIoProtocolGuid, DevicePath, FALSE, &Remaining);
    // clang-format off
    ASSERT(Handle != ((void *) 0));
    // clang-format on
    if (Handle == NULL) {
        return NULL;
    }
    // Connect the device and read its first block, so that a removable medium reports its current state.
    gBS->ConnectController(Handle, NULL, NULL, TRUE);
    EFI_BLOCK_IO_PROTOCOL* BlockIo = NULL;
    if (!EFI_ERROR(gBS->HandleProtocol(Handle, const_cast<EFI_GUID*>(&gEfiBlockIoProtocolGuid),
                                       reinterpret_cast<VOID**>(&BlockIo)))) {
        VOID* Block = PoolAllocate(BlockIo->Media->BlockSize);
        if (Block != NULL) {
            // The status is ignored because the data is not wanted; the read is made for its
            // effect on the driver.
            BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, 0, BlockIo->Media->BlockSize, Block);
            PoolFree(Block);
        }
    }
    // The end node is left out so that a longer path can match: for a device path of 30 bytes the
    // first 26 are compared, and a partition's path carries on from there with its own node.
    const UINTN PrefixSize = DevicePathGetSize(DevicePath) - END_DEVICE_PATH_LENGTH;
    UINTN Count = 0;
    EFI_HANDLE* Handles = BmHandlesWith(gEfiSimpleFileSystemProtocolGuid, &Count);
    CandidatePicker Picker = {PreviousFullPath, PreviousFullPath == NULL, NULL};
    EFI_DEVICE_PATH_PROTOCOL* Result = NULL;
    for (UINTN Index = 0; Index < Count && Result == NULL; Index++) {
        EFI_DEVICE_PATH_PROTOCOL* Path = DevicePathOfHandle(Handles[Index]);
        if (Path == NULL || DevicePathGetSize(Path) < PrefixSize ||
            CompareMem(Path, DevicePath, PrefixSize) != 0) {
            continue;
        }
        EFI_DEVICE_PATH_PROTOCOL* Candidate =
            FilePathDevicePath(Handles[Index], EFI_REMOVABLE_MEDIA_FILE_NAME);
        if (Picker.Offer(Candidate)) {
            Result = Candidate;
        }
    }
    if (Handles != NULL) {
        PoolFree(Handles);
    }
    return Result;
}

// Asks the load file twice: first without a buffer, to learn from the status whether it offers an
// image or a disk image, then, for a disk image only, with memory to load it into. An image yields
// the load file's own path, a disk image the path of the boot file on the resulting RAM disk. The
// caller frees the result.
EFI_DEVICE_PATH_PROTOCOL* EFIAPI BmExpandLoadFile(IN EFI_HANDLE LoadFileHandle,
                                                  IN EFI_DEVICE_PATH_PROTOCOL* FilePath) {
    EFI_LOAD_FILE_PROTOCOL* LoadFile = NULL;
    EFI_STATUS Status = gBS->HandleProtocol(LoadFileHandle, const_cast<EFI_GUID*>(&gEfiLoadFileProtocolGuid),
                                            reinterpret_cast<VOID**>(&LoadFile));
    ASSERT_EFI_ERROR(Status);
    if (EFI_ERROR(Status)) {
        return NULL;
    }
    UINTN BufferSize = 0;
    Status = LoadFile->LoadFile(LoadFile, FilePath, TRUE, &BufferSize, NULL);
    if (Status == EFI_BUFFER_TOO_SMALL) {
        // An image: it is read later through the load file itself.
        return DevicePathDuplicate(DevicePathOfHandle(LoadFileHandle));
    }
    if (Status != EFI_WARN_FILE_SYSTEM) {
        return NULL;
    }
    // A disk image: it goes into reserved pages, and the load file registers it as a RAM disk.
    EFI_PHYSICAL_ADDRESS Pages = 0;
    // Reserved memory is left alone by the operating system too, so the disk's contents can
    // outlast the boot services.
    if (BufferSize == 0 || EFI_ERROR(gBS->AllocatePages(AllocateAnyPages, EfiReservedMemoryType,
                                                        EFI_SIZE_TO_PAGES(BufferSize), &Pages))) {
        CHAR16* HandleText = DevicePathToTextString(DevicePathOfHandle(LoadFileHandle));
        CHAR16* PathText = DevicePathToTextString(FilePath);
        DEBUG((DEBUG_ERROR,
               "%a:%a: failed to allocate reserved pages: BufferSize=%Lu LoadFile=\"%s\" FilePath=\"%s\"\n",
               "FrontMenu", "BmExpandLoadFile", static_cast<UINT64>(BufferSize),
               HandleText != NULL ? HandleText : u"", PathText != NULL ? PathText : u""));
        if (HandleText != NULL) {
            PoolFree(HandleText);
        }
        if (PathText != NULL) {
            PoolFree(PathText);
        }
        return NULL;
    }
    // Kept before the second call, which may change BufferSize; FreePages has to get the count
    // that was allocated. A size of 4097 bytes takes 2 pages.
    const UINTN PageCount = EFI_SIZE_TO_PAGES(BufferSize);
    Status = LoadFile->LoadFile(LoadFile, FilePath, TRUE, &BufferSize, reinterpret_cast<VOID*>(Pages));
    // EFI_ERROR is false for warnings, so EFI_WARN_FILE_SYSTEM counts as success here.
    if (EFI_ERROR(Status)) {
        gBS->FreePages(Pages, PageCount);
        return NULL;
    }
    // The block device of the RAM disk sits under this load file, with a RAM disk node after its path.
    UINTN Count = 0;
    EFI_HANDLE* Handles = BmHandlesWith(gEfiBlockIoProtocolGuid, &Count);
    EFI_DEVICE_PATH_PROTOCOL* Result = NULL;
    BOOLEAN Found = FALSE;
    for (UINTN Index = 0; Index < Count && !Found; Index++) {
        EFI_DEVICE_PATH_PROTOCOL* Path = DevicePathOfHandle(Handles[Index]);
        EFI_DEVICE_PATH_PROTOCOL* Remaining = NULL;
        // Comparing the handle keeps out RAM disks that other load files have made. Partitions of
        // this disk can pass the test as well, and the loop stops at the first match.
        if (Path == NULL ||
            LocatedHandle(gEfiLoadFileProtocolGuid, Path, FALSE, &Remaining) != LoadFileHandle ||
            !BmIsNode(Remaining, MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP)) {
            continue;
        }
        Found = TRUE;
        Result = MediaPathExpand(Path, NULL);
        if (Result == NULL) {
            // No boot file was found on the disk, so it is destroyed at once: the caller gets NULL
            // and would have no path by which to release it later.
            RamDiskRelease(Path);
        }
    }
    if (Handles != NULL) {
        PoolFree(Handles);
    }
    if (!Found) {
        gBS->FreePages(Pages, PageCount); // nobody registered the disk: its memory is ours to give back
    }
    return Result;
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI FvFilePathAdjust(IN EFI_DEVICE_PATH_PROTOCOL* FilePath) {
    if (LocatedHandle(gEfiFirmwareVolume2ProtocolGuid, FilePath, FALSE) != NULL) {
        return DevicePathDuplicate(FilePath);
    }
    if (!BmIsNode(FilePath, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP)) {
        return NULL;
    }
    EFI_DEVICE_PATH_PROTOCOL* Rest = DevicePathNextNode(FilePath);
    // FrontMenu's own volume first, then every other firmware volume.
    EFI_LOADED_IMAGE_PROTOCOL* Loaded = NULL;
    EFI_HANDLE Own = NULL;
    if (!EFI_ERROR(gBS->HandleProtocol(gImageHandle, const_cast<EFI_GUID*>(&gEfiLoadedImageProtocolGuid),
                                       reinterpret_cast<VOID**>(&Loaded)))) {
        Own = Loaded->DeviceHandle;
    }
    UINTN Count = 0;
    EFI_HANDLE* Handles = BmHandlesWith(gEfiFirmwareVolume2ProtocolGuid, &Count);
    EFI_DEVICE_PATH_PROTOCOL* Result = NULL;
    // Index 0 stands for the own volume and Index n for Handles[n - 1], hence the limit of Count
    // inclusive. The own volume is also in the handle list and is skipped there, so it is not
    // tried twice.
    for (UINTN Index = 0; Index <= Count && Result == NULL; Index++) {
        EFI_HANDLE Volume = Index == 0 ? Own : Handles[Index - 1];
        if (Volume == NULL || (Index != 0 && Volume == Own)) {
            continue;
        }
        EFI_DEVICE_PATH_PROTOCOL* Candidate = HandlePathWith(Volume, Rest);
        if (Candidate != NULL && LocatedHandle(gEfiFirmwareVolume2ProtocolGuid, Candidate, FALSE) != NULL) {
            Result = Candidate;
        } else if (Candidate != NULL) {
            PoolFree(Candidate);
        }
    }
    if (Handles != NULL) {
        PoolFree(Handles);
    }
    return Result;
}

// EnumerateBootOptions uses this to keep the boot manager menu out of the boot options.
// BmNodeCovers checks the node's length before the file name is read, so a truncated node gives
// FALSE.
BOOLEAN EFIAPI BootManagerMenuPathCheck(IN EFI_DEVICE_PATH_PROTOCOL* FilePath) {
    EFI_DEVICE_PATH_PROTOCOL* Remaining = NULL;
    if (LocatedHandle(gEfiFirmwareVolume2ProtocolGuid, FilePath, FALSE, &Remaining) == NULL ||
        !BmIsNode(Remaining, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP) ||
        !BmNodeCovers(Remaining, sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH))) {
        return FALSE;
    }
    EFI_GUID Name;
    // The GUID is copied out because it may lie unaligned inside the packed path.
    CopyMem(&Name, FvFileNodeName(reinterpret_cast<MEDIA_FW_VOL_FILEPATH_DEVICE_PATH*>(Remaining)),
            sizeof(Name));
    return CompareGuid(&Name, &gBootManagerMenuFileGuid);
}
