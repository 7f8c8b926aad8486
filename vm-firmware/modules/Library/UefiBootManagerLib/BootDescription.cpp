// Descriptions of bootable devices, as the boot options and the menus show them: from USB string
// descriptors, disk information, the network path, the load file's file name, NVMe identify data, or the kind
// of device the path names; "UEFI " before it, and the description handlers (none in FrontMenu) after.
#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/DevicePathLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/PrintLib.h"
#include "Library/UefiServiceTables.h"
#include "Protocol/BlockIo.h"
#include "Protocol/DiskInfo.h"
#include "Protocol/LoadFile.h"
#include "Protocol/NvmExpressPassthru.h"
#include "Protocol/SimpleFileSystem.h"
#include "Protocol/UsbIo.h"

#include "InternalBm.h"

// Builds the text that names a bootable device from its handle. BootDescriptionGet tries a fixed
// row of builders, takes the first text that is not NULL, puts "UEFI " before it and then lets
// registered handlers replace it. A builder returns NULL when the handle is not of its kind, which
// passes the handle on to the next one. Texts are pool memory, and each step frees what it
// replaces. The handler list is the only state kept between calls; a head linked to itself is an
// empty list.
ListLink mBootDescriptionHandlers = {&mBootDescriptionHandlers, &mBootDescriptionHandlers};

namespace {

// One row of the tables that turn the manufacturer byte of a card's identification data into a
// name.
struct ManufacturerName {
    UINT8 Id;
    const CHAR16* Name;
};

constexpr ManufacturerName kSdManufacturers[] = {
    {0x01, u"Panasonic"},
    {0x02, u"Toshiba/Kingston/Viking"},
    {0x03, u"SanDisk"},
    {0x08, u"Silicon Power"},
    {0x18, u"Infineon"},
    {0x1B, u"Transcend/Samsung"},
    {0x1C, u"Transcend"},
    {0x1D, u"Corsair/AData"},
    {0x1E, u"Transcend"},
    {0x1F, u"Kingston"},
    {0x27, u"Delkin/Phison"},
    {0x28, u"Lexar"},
    {0x30, u"SanDisk"},
    {0x31, u"Silicon Power"},
    {0x33, u"STMicroelectronics"},
    {0x41, u"Kingston"},
    {0x6F, u"STMicroelectronics"},
    {0x74, u"Transcend"},
    {0x76, u"Patriot"},
    {0x82, u"Gobe/Sony"},
    {0x9C, u"Angelbird/Hoodman"},
};

// Kept apart from the SD table because the same number can mean another maker: 0x03 is SanDisk
// there and Toshiba here. The rows need no order, as the lookup goes through them one by one.
constexpr ManufacturerName kEmmcManufacturers[] = {
    {0x00, u"SanDisk"}, {0x02, u"Kingston/SanDisk"}, {0x03, u"Toshiba"},  {0x11, u"Toshiba"},
    {0x13, u"Micron"},  {0x15, u"Samsung"},          {0x37, u"KingMax"},  {0x44, u"ATP"},
    {0x45, u"SanDisk"}, {0x2C, u"Kingston"},         {0x70, u"Kingston"}, {0x88, u"Foresee"},
    {0x9B, u"YMTC"},    {0xD6, u"Foresee"},          {0xFE, u"Micron"},
};

// Takes the table by reference so that its length is known at compile time. An unlisted number
// gives "Generic", so callers never get NULL.
template <UINTN N> const CHAR16* ManufacturerOf(const ManufacturerName (&Table)[N], UINT8 Id) {
    for (const ManufacturerName& Entry : Table) {
        if (Entry.Id == Id) {
            return Entry.Name;
        }
    }
    return u"Generic";
}

// Literals go through here because BootDescriptionGet and UsbDescription free the texts they
// receive, which only pool memory allows.
CHAR16* Copy(CONST CHAR16* Text) {
    return static_cast<CHAR16*>(PoolAllocateCopy(StrSize(Text), Text));
}

template <typename T> BOOLEAN ProtocolOf(EFI_HANDLE Handle, CONST EFI_GUID& Guid, T** Interface) {
    return !EFI_ERROR(
        gBS->HandleProtocol(Handle, const_cast<EFI_GUID*>(&Guid), reinterpret_cast<VOID**>(Interface)));
}

// The string descriptor of a USB device, or an empty string when it has none or it cannot be read.
CHAR16* UsbString(EFI_USB_IO_PROTOCOL* UsbIo, UINT8 Index) {
    CHAR16* Text = NULL;
    // Index 0 is how a USB descriptor says it has no such string. 0x0409 asks for US English. A
    // NULL result is then left to mean only that the copy could not be allocated.
    if (Index == 0 || EFI_ERROR(UsbIo->UsbGetStringDescriptor(UsbIo, 0x0409, Index, &Text)) || Text == NULL) {
        return Copy(u"");
    }
    return Text;
}

// Two characters per 16-bit word, in the order ATA identify data keeps them (the high byte first).
VOID SwappedCopy(CHAR16* Out, CONST UINT8* Data, UINTN Count) {
    // Count must be even, since two characters are written per turn: the bytes 'T', 'S' come out
    // as "ST". No terminator is added; callers rely on a zeroed buffer.
    for (UINTN Index = 0; Index < Count; Index += 2) {
        Out[Index] = Data[Index + 1];
        Out[Index + 1] = Data[Index];
    }
}

// Widens each byte to one character without adding a terminator, so the target must be zeroed and
// one character longer than the text.
VOID NarrowCopy(CHAR16* Out, CONST UINT8* Data, UINTN Count) {
    for (UINTN Index = 0; Index < Count; Index++) {
        Out[Index] = Data[Index];
    }
}

// The first messaging node of a path, or NULL.
EFI_DEVICE_PATH_PROTOCOL* FirstMessagingNode(EFI_DEVICE_PATH_PROTOCOL* Path) {
    for (EFI_DEVICE_PATH_PROTOCOL* Node = Path; !IsDevicePathEnd(Node); Node = DevicePathNextNode(Node)) {
        if (DevicePathType(Node) == MESSAGING_DEVICE_PATH) {
            return Node;
        }
    }
    return NULL;
}

// The kind of card comes from the first messaging node of the path, the names and numbers from its
// 16-byte identification register. Other nodes give NULL.
CHAR16* SdMmcDescription(EFI_HANDLE Handle, EFI_DISK_INFO_PROTOCOL* DiskInfo) {
    EFI_DEVICE_PATH_PROTOCOL* Path = DevicePathOfHandle(Handle);
    EFI_DEVICE_PATH_PROTOCOL* Node = Path != NULL ? FirstMessagingNode(Path) : NULL;
    if (Node == NULL) {
        return NULL;
    }
    const BOOLEAN Sd = DevicePathSubType(Node) == MSG_SD_DP;
    if (!Sd && DevicePathSubType(Node) != MSG_EMMC_DP) {
        return NULL;
    }
    UINT8 Cid[16] = {};
    UINT32 Size = sizeof(Cid);
    if (EFI_ERROR(DiskInfo->Inquiry(DiskInfo, Cid, &Size))) {
        return NULL;
    }
    if (Sd) {
        // The register is read with its last byte first, so the manufacturer is in byte 15 and the
        // product name lies backwards in bytes 8 to 12.
        return SdMmcDescriptionFormat(ManufacturerOf(kSdManufacturers, Cid[15]), &Cid[8], 5, &Cid[3],
                                      u"SD Device");
    }
    const CHAR16* Kind = u"eMMC Device";
    EFI_DEVICE_PATH_PROTOCOL* Next = DevicePathNextNode(Node);
    // An eMMC partition shows up as a controller node after the eMMC node. The length is checked
    // before the number behind the 4-byte header is read.
    if (BmIsNode(Next, HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP) &&
        BmNodeCovers(Next, sizeof(CONTROLLER_DEVICE_PATH))) {
        UINT32 Controller = 0;
        CopyMem(&Controller, reinterpret_cast<UINT8*>(Next) + 4, sizeof(Controller));
        static const CHAR16* const kKinds[] = {
            u"eMMC User Data", u"eMMC Boot 1", u"eMMC Boot 2", NULL,
            u"eMMC GP 1",      u"eMMC GP 2",   u"eMMC GP 3",   u"eMMC GP 4"};
        // Number 4 gives "eMMC GP 1"; number 3 meets the NULL entry and 8 or more is outside the
        // table, so both keep "eMMC Device".
        if (Controller < ARRAY_SIZE(kKinds) && kKinds[Controller] != NULL) {
            Kind = kKinds[Controller];
        }
    }
    // The eMMC product name is one character longer than the SD one, so it starts a byte earlier,
    // at 7, and the serial number starts at 2 instead of 3.
    return SdMmcDescriptionFormat(ManufacturerOf(kEmmcManufacturers, Cid[15]), &Cid[7], 6, &Cid[2], Kind);
}

} // namespace

// Works in place, which is possible because Out never passes In. Leading spaces vanish and runs
// shrink to one, but a single space at the end stays: "  AB  C " becomes "AB C " and the result is
// 5.
UINTN EFIAPI DescriptionSpacesCollapse(IN OUT CHAR16* String) {
    UINTN Out = 0;
    for (UINTN In = 0; String[In] != 0; In++) {
        if (String[In] == u' ' && (Out == 0 || String[Out - 1] == u' ')) {
            continue;
        }
        String[Out++] = String[In];
    }
    String[Out] = 0;
    return Out;
}

// Reverses the product name inside the caller's buffer, so that buffer is changed afterwards.
// SerialBytes must hold at least four bytes.
CHAR16* EFIAPI SdMmcDescriptionFormat(IN CONST CHAR16* ManufacturerName, IN UINT8* ProductBytes,
                                      IN UINTN ProductLength, IN CONST UINT8* SerialBytes,
                                      IN CONST CHAR16* KindName) {
    // Half the length is enough, as each turn swaps a pair: for 5 bytes, 0 with 4 and 1 with 3,
    // while the middle one stays.
    for (UINTN Index = 0; Index < ProductLength / 2; Index++) {
        const UINT8 Saved = ProductBytes[Index];
        ProductBytes[Index] = ProductBytes[ProductLength - 1 - Index];
        ProductBytes[ProductLength - 1 - Index] = Saved;
    }
    // This fits exactly. Besides the names and the product, the text needs three spaces, eight
    // serial digits and a terminator, 12 characters or 24 bytes; the two counted terminators give
    // 4 and the constant gives 20.
    const UINTN Size = StrSize(ManufacturerName) + StrSize(KindName) + 2 * ProductLength + 20;
    auto* Text = static_cast<CHAR16*>(PoolAllocateZeroed(Size));
    if (Text != NULL) {
        // The product bytes have no terminator, so the precision is what ends them.
        WideFormat(Text, Size, u"%s %.*a %02x%02x%02x%02x %s", ManufacturerName,
                   static_cast<UINT32>(ProductLength), ProductBytes, SerialBytes[0], SerialBytes[1],
                   SerialBytes[2], SerialBytes[3], KindName);
    }
    return Text;
}

// Joins manufacturer, product and serial number. If the strings are all empty it returns NULL, so
// that a later builder can name the device.
CHAR16* EFIAPI UsbDescription(IN EFI_HANDLE Handle) {
    EFI_USB_IO_PROTOCOL* UsbIo = NULL;
    EFI_USB_DEVICE_DESCRIPTOR Device;
    if (!ProtocolOf(Handle, gEfiUsbIoProtocolGuid, &UsbIo) ||
        EFI_ERROR(UsbIo->UsbGetDeviceDescriptor(UsbIo, &Device))) {
        return NULL;
    }
    CHAR16* Manufacturer = UsbString(UsbIo, Device.StrManufacturer);
    CHAR16* Product = UsbString(UsbIo, Device.StrProduct);
    CHAR16* Serial = UsbString(UsbIo, Device.StrSerialNumber);
    CHAR16* Description = NULL;
    if (Manufacturer != NULL && Product != NULL && Serial != NULL &&
        (Manufacturer[0] != 0 || Product[0] != 0 || Serial[0] != 0)) {
        // Each StrSize counts a terminator, and those three characters pay for the two spaces and
        // the one terminator of the joined text.
        const UINTN Size = StrSize(Manufacturer) + StrSize(Product) + StrSize(Serial);
        Description = static_cast<CHAR16*>(PoolAllocateZeroed(Size));
        // clang-format off
        ASSERT(Description != ((void *) 0));
        // clang-format on
        if (Description != NULL) {
            WideFormat(Description, Size, u"%s %s %s", Manufacturer, Product, Serial);
            DescriptionSpacesCollapse(Description);
        }
    }
    // Freed on every way out of the block above, since the joined text holds its own copy.
    CHAR16* const Texts[] = {Manufacturer, Product, Serial};
    for (CHAR16* Text : Texts) {
        if (Text != NULL) {
            PoolFree(Text);
        }
    }
    return Description;
}

CHAR16* EFIAPI DiskInfoDescription(IN EFI_HANDLE Handle) {
    EFI_DISK_INFO_PROTOCOL* DiskInfo = NULL;
    if (!ProtocolOf(Handle, gEfiDiskInfoProtocolGuid, &DiskInfo)) {
        return NULL;
    }
    // IDE and AHCI disks share the ATA identify layout: the model number is 40 bytes from offset
    // 54, the serial number 20 bytes from offset 20, both with swapped bytes.
    if (CompareGuid(&DiskInfo->Interface, &gEfiDiskInfoIdeInterfaceGuid) ||
        CompareGuid(&DiskInfo->Interface, &gEfiDiskInfoAhciInterfaceGuid)) {
        UINT8 Identify[512] = {};
        UINT32 Size = sizeof(Identify);
        if (EFI_ERROR(DiskInfo->Identify(DiskInfo, Identify, &Size))) {
            return NULL;
        }
        // 62 characters are 40 for the model, a space, 20 for the serial number and the terminator
        // left by the zeroed allocation.
        auto* Text = static_cast<CHAR16*>(PoolAllocateZeroed(62 * sizeof(CHAR16)));
        if (Text == NULL) {
            return NULL;
        }
        SwappedCopy(Text, &Identify[54], 40);
        Text[40] = u' ';
        SwappedCopy(Text + 41, &Identify[20], 20);
        DescriptionSpacesCollapse(Text);
        return Text;
    }
    if (CompareGuid(&DiskInfo->Interface, &gEfiDiskInfoScsiInterfaceGuid) ||
        CompareGuid(&DiskInfo->Interface, &gEfiDiskInfoUfsInterfaceGuid)) {
        UINT8 Inquiry[96] = {};
        UINT32 Size = sizeof(Inquiry);
        if (EFI_ERROR(DiskInfo->Inquiry(DiskInfo, Inquiry, &Size))) {
            return NULL;
        }
        // SCSI inquiry data has the vendor in 8 bytes from offset 8 and the product in 16 bytes
        // from offset 16, in plain order. With a space and a terminator that makes 26 characters.
        auto* Text = static_cast<CHAR16*>(PoolAllocateZeroed(26 * sizeof(CHAR16)));
        if (Text == NULL) {
            return NULL;
        }
        NarrowCopy(Text, &Inquiry[8], 8);
        Text[8] = u' ';
        NarrowCopy(Text + 9, &Inquiry[16], 16);
        DescriptionSpacesCollapse(Text);
        return Text;
    }
    if (CompareGuid(&DiskInfo->Interface, &gEfiDiskInfoSdMmcInterfaceGuid)) {
        return SdMmcDescription(Handle, DiskInfo);
    }
    return NULL;
}

// Needs both the load-file protocol and a MAC address node. From that node on it steps over the
// optional nodes in a fixed order: VLAN, Wi-Fi, IP, DNS. A URI node at the place reached makes it
// "HTTP", and anything else "PXE".
CHAR16* EFIAPI NetworkDescription(IN EFI_HANDLE Handle) {
    EFI_LOAD_FILE_PROTOCOL* LoadFile = NULL;
    EFI_DEVICE_PATH_PROTOCOL* Node = DevicePathOfHandle(Handle);
    if (!ProtocolOf(Handle, gEfiLoadFileProtocolGuid, &LoadFile) || Node == NULL) {
        return NULL;
    }
    while (!IsDevicePathEnd(Node) && !BmIsNode(Node, MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP)) {
        Node = DevicePathNextNode(Node);
    }
    if (IsDevicePathEnd(Node) || !BmNodeCovers(Node, sizeof(MAC_ADDR_DEVICE_PATH))) {
        return NULL;
    }
    UINT8 Mac[6];
    // Copied from behind the 4-byte header rather than read through a typed pointer, because
    // device path nodes need not be aligned.
    CopyMem(Mac, reinterpret_cast<UINT8*>(Node) + 4, sizeof(Mac));
    Node = DevicePathNextNode(Node);
    BOOLEAN HasVlan = FALSE;
    UINT16 Vlan = 0;
    if (BmIsNode(Node, MESSAGING_DEVICE_PATH, MSG_VLAN_DP) && BmNodeCovers(Node, sizeof(VLAN_DEVICE_PATH))) {
        HasVlan = TRUE;
        CopyMem(&Vlan, reinterpret_cast<UINT8*>(Node) + 4, sizeof(Vlan));
        Node = DevicePathNextNode(Node);
    }
    // Each of these steps moves on only from a node that matched, so the walk cannot run past the
    // end node.
    if (BmIsNode(Node, MESSAGING_DEVICE_PATH, MSG_WIFI_DP)) {
        Node = DevicePathNextNode(Node);
    }
    BOOLEAN Ipv6 = FALSE;
    if (BmIsNode(Node, MESSAGING_DEVICE_PATH, MSG_IPv4_DP) ||
        BmIsNode(Node, MESSAGING_DEVICE_PATH, MSG_IPv6_DP)) {
        Ipv6 = DevicePathSubType(Node) == MSG_IPv6_DP;
        Node = DevicePathNextNode(Node);
    }
    if (BmIsNode(Node, MESSAGING_DEVICE_PATH, MSG_DNS_DP)) {
        Node = DevicePathNextNode(Node);
    }
    const BOOLEAN Http = BmIsNode(Node, MESSAGING_DEVICE_PATH, MSG_URI_DP);
    // In bytes, so 36 characters. The longest text, such as "HTTPv6 (MAC:001122334455 VLAN65535)",
    // has 35 characters and leaves one for the terminator.
    constexpr UINTN Size = 72;
    auto* Text = static_cast<CHAR16*>(PoolAllocateZeroed(Size));
    if (Text == NULL) {
        return NULL;
    }
    if (HasVlan) {
        WideFormat(Text, Size, u"%sv%d (MAC:%02x%02x%02x%02x%02x%02x VLAN%d)", Http ? u"HTTP" : u"PXE",
                   Ipv6 ? 6 : 4, Mac[0], Mac[1], Mac[2], Mac[3], Mac[4], Mac[5], static_cast<UINT32>(Vlan));
    } else {
        WideFormat(Text, Size, u"%sv%d (MAC:%02x%02x%02x%02x%02x%02x)", Http ? u"HTTP" : u"PXE", Ipv6 ? 6 : 4,
                   Mac[0], Mac[1], Mac[2], Mac[3], Mac[4], Mac[5]);
    }
    return Text;
}

// Uses the first file path node as the description. NetworkDescription runs earlier, so a network
// handle with a MAC address node normally does not get this far.
CHAR16* EFIAPI LoadFileDescription(IN EFI_HANDLE Handle) {
    EFI_LOAD_FILE_PROTOCOL* LoadFile = NULL;
    EFI_DEVICE_PATH_PROTOCOL* Node = DevicePathOfHandle(Handle);
    if (!ProtocolOf(Handle, gEfiLoadFileProtocolGuid, &LoadFile) || Node == NULL) {
        return NULL;
    }
    for (; !IsDevicePathEnd(Node); Node = DevicePathNextNode(Node)) {
        if (BmIsNode(Node, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP)) {
            // Rounded down to whole 16-bit characters. The extra zeroed character allocated next
            // ends the text even if the node's own string has no terminator.
            const UINTN Bytes = (DevicePathNodeLengthOf(Node) - SIZE_OF_FILEPATH_DEVICE_PATH) & ~UINTN{1};
            auto* Text = static_cast<CHAR16*>(PoolAllocateZeroed(Bytes + sizeof(CHAR16)));
            if (Text != NULL) {
                CopyMem(Text, reinterpret_cast<UINT8*>(Node) + SIZE_OF_FILEPATH_DEVICE_PATH, Bytes);
            }
            return Text;
        }
    }
    return NULL;
}

CHAR16* EFIAPI NvmeDescription(IN EFI_HANDLE Handle) {
    EFI_DEVICE_PATH_PROTOCOL* Node = DevicePathOfHandle(Handle);
    EFI_HANDLE Controller = NULL;
    // LocateDevicePath moves Node to the part of the path behind the controller that was found, so
    // a namespace node has to come next. Its 8 bytes are the 4-byte header and the 4-byte
    // namespace number.
    if (Node == NULL ||
        EFI_ERROR(gBS->LocateDevicePath(const_cast<EFI_GUID*>(&gEfiNvmExpressPassThruProtocolGuid), &Node,
                                        &Controller)) ||
        !BmIsNode(Node, MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP) || !BmNodeCovers(Node, 8)) {
        return NULL;
    }
    EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* PassThru = NULL;
    EFI_STATUS Status =
        gBS->HandleProtocol(Controller, const_cast<EFI_GUID*>(&gEfiNvmExpressPassThruProtocolGuid),
                            reinterpret_cast<VOID**>(&PassThru));
    ASSERT_EFI_ERROR(Status);
    if (EFI_ERROR(Status)) {
        return NULL;
    }
    UINT32 NamespaceId = 0;
    CopyMem(&NamespaceId, reinterpret_cast<UINT8*>(Node) + 4, sizeof(NamespaceId));
    auto* Identify = static_cast<UINT8*>(PoolAllocateZeroed(4096));
    if (Identify == NULL) {
        return NULL;
    }
    EFI_NVM_EXPRESS_COMMAND Command = {};
    EFI_NVM_EXPRESS_COMPLETION Completion = {};
    EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET Packet = {};
    Command.Cdw0.Opcode = NVME_ADMIN_IDENTIFY_CMD;
    // The identify command asks about the controller as a whole, so the namespace stays 0 here;
    // the number from the path is used only in the text.
    Command.Nsid = 0;
    Command.Cdw10 = NVME_IDENTIFY_CONTROLLER_STRUCT;
    // Marks Cdw10 as filled in; it carries the choice of the controller structure.
    Command.Flags = CDW10_VALID;
    Packet.NvmeCmd = &Command;
    Packet.NvmeCompletion = &Completion;
    Packet.TransferBuffer = Identify;
    Packet.TransferLength = 4096;
    Packet.CommandTimeout = 50000000; // 5 seconds in units of 100 ns
    Packet.QueueType = NVME_ADMIN_QUEUE;
    CHAR16* Text = NULL;
    if (!EFI_ERROR(PassThru->PassThru(PassThru, 0, &Packet, NULL))) {
        // 40 characters of model, a space, 20 of serial number and another space fill 62, which
        // leaves 39 for the namespace number and the terminator.
        Text = static_cast<CHAR16*>(PoolAllocateZeroed(101 * sizeof(CHAR16)));
        if (Text != NULL) {
            NarrowCopy(Text, &Identify[24], 40);
            Text[40] = u' ';
            NarrowCopy(Text + 41, &Identify[4], 20);
            Text[61] = u' ';
            WideValueToStringS(Text + 62, (101 - 62) * sizeof(CHAR16), 0, NamespaceId, 0);
            DescriptionSpacesCollapse(Text);
        }
    }
    PoolFree(Identify);
    return Text;
}

// The last resort, which names only the kind of device. The first node that settles the question
// decides, so the order of the checks within the loop matters. It returns NULL only if the copy
// cannot be allocated.
CHAR16* EFIAPI GenericDescription(IN EFI_HANDLE Handle) {
    EFI_DEVICE_PATH_PROTOCOL* Path = DevicePathOfHandle(Handle);
    // clang-format off
    ASSERT(Path != ((void *) 0));
    // clang-format on
    if (Path == NULL) {
        return Copy(u"Misc Device");
    }
    EFI_BLOCK_IO_PROTOCOL* BlockIo = NULL;
    const BOOLEAN HasBlockIo = ProtocolOf(Handle, gEfiBlockIoProtocolGuid, &BlockIo);
    for (EFI_DEVICE_PATH_PROTOCOL* Node = Path; !IsDevicePathEnd(Node); Node = DevicePathNextNode(Node)) {
        if (DevicePathType(Node) == ACPI_DEVICE_PATH && BmNodeCovers(Node, sizeof(ACPI_HID_DEVICE_PATH))) {
            UINT32 Hid = 0;
            CopyMem(&Hid, reinterpret_cast<UINT8*>(Node) + 4, sizeof(Hid));
            // The upper half of the hardware ID is the product number, so the floppy controller
            // PNP0604 is recognised whatever the vendor code in the lower half.
            if ((Hid >> 16) == 0x0604) {
                return Copy(u"Floppy");
            }
            continue;
        }
        if (BmIsNode(Node, HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP)) {
            // The media data may be read only when the block I/O protocol was found, because
            // BlockIo is otherwise not set.
            if (HasBlockIo) {
                return Copy(BlockIo->Media->RemovableMedia ? u"Removable Disk" : u"Hard Drive");
            }
            return Copy(u"Misc Device");
        }
        if (DevicePathType(Node) != MESSAGING_DEVICE_PATH) {
            continue;
        }
        // The messaging node must be the last device node, logical-unit nodes after it aside.
        EFI_DEVICE_PATH_PROTOCOL* After = DevicePathNextNode(Node);
        while (BmIsNode(After, MESSAGING_DEVICE_PATH, MSG_DEVICE_LOGICAL_UNIT_DP)) {
            After = DevicePathNextNode(After);
        }
        // A messaging node with other devices behind it, such as a bridge, does not describe the
        // boot device itself, so the walk goes on.
        if (!IsDevicePathEnd(After)) {
            continue;
        }
        switch (DevicePathSubType(Node)) {
        case MSG_ATAPI_DP:
        case MSG_SATA_DP:
            ASSERT(HasBlockIo);
            return Copy(HasBlockIo && BlockIo->Media->RemovableMedia ? u"DVD/CDROM" : u"Hard Drive");
        case MSG_SCSI_DP:
            return Copy(u"SCSI Device");
        case MSG_USB_DP:
            return Copy(u"USB Device");
        default:
            break;
        }
    }
    // Reached when no node gave an answer; a file system on the handle still shows that it can be
    // booted from.
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* FileSystem = NULL;
    return Copy(ProtocolOf(Handle, gEfiSimpleFileSystemProtocolGuid, &FileSystem) ? u"Non-Block Boot Device"
                                                                                  : u"Misc Device");
}

CHAR16* EFIAPI BootDescriptionGet(IN EFI_HANDLE Handle) {
    using Builder = CHAR16*(EFIAPI*)(EFI_HANDLE);
    // The order is the priority. Specific sources come first, and GenericDescription must stay
    // last because it answers for nearly any handle and would hide what follows it.
    static const Builder kBuilders[] = {UsbDescription,      DiskInfoDescription, NetworkDescription,
                                        LoadFileDescription, NvmeDescription,     GenericDescription};
    CHAR16* DefaultDescription = NULL;
    for (Builder Build : kBuilders) {
        CHAR16* Text = Build(Handle);
        if (Text != NULL) {
            // StrSize already includes the terminator, and "UEFI " takes 10 of the 12 added bytes.
            const UINTN Size = StrSize(Text) + 12;
            auto* Temp = static_cast<CHAR16*>(PoolAllocateZeroed(Size));
            // clang-format off
            ASSERT(Temp != ((void *) 0));
            // clang-format on
            if (Temp != NULL) {
                WideFormat(Temp, Size, u"UEFI %s", Text);
            }
            PoolFree(Text);
            DefaultDescription = Temp;
            break;
        }
    }
    // clang-format off
    ASSERT(DefaultDescription != ((void *) 0));
    // clang-format on
    for (ListLink* Link = ListFirstNode(&mBootDescriptionHandlers);
         !ListIsNull(&mBootDescriptionHandlers, Link); Link = ListNextNode(&mBootDescriptionHandlers, Link)) {
        BOOT_DESCRIPTION_ENTRY* Entry =
            CR(Link, BOOT_DESCRIPTION_ENTRY, Link, BOOT_DESCRIPTION_ENTRY_SIGNATURE);
        // The first handler to return a text ends the search. Its text is used as it is, without
        // "UEFI " added, and must be a buffer of its own, since the default passed to it is freed
        // next.
        CHAR16* Replacement = Entry->Handler(Handle, DefaultDescription);
        if (Replacement != NULL) {
            if (DefaultDescription != NULL) {
                PoolFree(DefaultDescription);
            }
            return Replacement;
        }
    }
    return DefaultDescription;
}
