// Text forms of the node kinds the firmware builds and meets: ACPI roots and addresses, PCI, controller,
// memory-mapped and vendor nodes, ATA, USB (with the class and WWID short forms), SCSI, SATA, NVMe, SD, eMMC,
// logical units, MAC, VLAN, IPv4, IPv6 and URI, hard-drive and CD-ROM partitions, RAM disks, BBS, file paths
// and firmware-volume files. Other nodes use the generic forms (HardwarePath, AcpiPath, Msg, MediaPath, Path)
// with their data in hex.
#include "devpath/device_path_text.h"

#include "devpath/device_path_bytes.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace simvm::devpath {
namespace {

// The offset counts from the start of the node, header included, so the first data byte is at 4.
// The copy by memcpy is needed because nodes are packed back to back and their fields may be
// unaligned. There is no length check here: callers rely on LongEnough having passed the node.
template <typename T> T Field(const EFI_DEVICE_PATH_PROTOCOL* node, std::size_t offset) {
    T value{};
    std::memcpy(&value, reinterpret_cast<const std::uint8_t*>(node) + offset, sizeof(T));
    return value;
}

// The arguments go through C varargs, so they must be scalars or char pointers that match the
// format; this is why 64-bit fields are cast to unsigned long long for %llx. A result holds at
// most 255 characters.
std::string Format(const char* format, auto... args) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, format, args...);
    return buffer;
}

// Two lower-case digits per byte without separators: 0x0A, 0xFF gives "0aff". A count of 0 gives
// an empty string.
std::string Hex(const std::uint8_t* bytes, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += Format("%02x", bytes[i]);
    }
    return text;
}

// The first three GUID fields are little-endian in memory, so the bytes 53 47 c1 e0 print as
// "e0c14753", while Data4 prints in byte order. The copy into a local avoids reading an unaligned
// GUID in place.
std::string GuidText(const std::uint8_t* g) {
    EFI_GUID guid;
    std::memcpy(&guid, g, sizeof guid);
    return Format("%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", guid.Data1, guid.Data2, guid.Data3,
                  guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
}

// Data bytes after a fixed part of the node (never reading past the node's length).
std::pair<const std::uint8_t*, std::size_t> Tail(const EFI_DEVICE_PATH_PROTOCOL* node, std::size_t offset) {
    std::size_t length = NodeLength(node);
    const auto* base = reinterpret_cast<const std::uint8_t*>(node);
    // Without the comparison the unsigned subtraction would wrap: a 4-byte node with offset 20
    // must give a count of 0, not a huge one. With a count of 0 the pointer must not be read.
    return {base + offset, length > offset ? length - offset : 0};
}

// The fallback for kinds NodeToText does not know and for known kinds that are too short. It needs
// no more than a valid header: type 3, subtype 99 with data 01 02 gives "Msg(99,0102)", and
// without data "Msg(99,)".
std::string Generic(const EFI_DEVICE_PATH_PROTOCOL* node) {
    auto [data, count] = Tail(node, sizeof(EFI_DEVICE_PATH_PROTOCOL));
    std::string hex = Hex(data, count);
    switch (node->Type) {
    case HARDWARE_DEVICE_PATH:
        return Format("HardwarePath(%u,%s)", node->SubType, hex.c_str());
    case ACPI_DEVICE_PATH:
        return Format("AcpiPath(%u,%s)", node->SubType, hex.c_str());
    case MESSAGING_DEVICE_PATH:
        return Format("Msg(%u,%s)", node->SubType, hex.c_str());
    case MEDIA_DEVICE_PATH:
        return Format("MediaPath(%u,%s)", node->SubType, hex.c_str());
    default:
        return Format("Path(%u,%u,%s)", node->Type, node->SubType, hex.c_str());
    }
}

// The GUID follows the 4-byte header, and whatever lies past the fixed structure is appended in
// hex. The comma is added just when there is such data, so a bare node reads "VenHw(<guid>)".
std::string Vendor(const char* kind, const EFI_DEVICE_PATH_PROTOCOL* node) {
    auto [data, count] = Tail(node, sizeof(VENDOR_DEVICE_PATH));
    std::string text = std::string(kind) + "(" + GuidText(reinterpret_cast<const std::uint8_t*>(node) + 4);
    if (count > 0) {
        text += "," + Hex(data, count);
    }
    return text + ")";
}

std::string Acpi(const EFI_DEVICE_PATH_PROTOCOL* node) {
    auto hid = Field<UINT32>(node, 4);
    auto uid = Field<UINT32>(node, 8);
    // PNP_EISA_ID puts the product number in the upper 16 bits above the packed "PNP" code, so
    // 0x0A03 is stored as 0x0A0341D0. With uid 0 that node reads "PciRoot(0x0)". Identifiers not
    // listed here are printed raw by the last line.
    if (hid == PNP_EISA_ID(0x0A03)) {
        return Format("PciRoot(0x%x)", uid);
    }
    if (hid == PNP_EISA_ID(0x0A08)) {
        return Format("PcieRoot(0x%x)", uid);
    }
    if (hid == PNP_EISA_ID(0x0604)) {
        return Format("Floppy(0x%x)", uid);
    }
    if (hid == PNP_EISA_ID(0x0501)) {
        return Format("Serial(0x%x)", uid);
    }
    return Format("Acpi(0x%08x,0x%x)", hid, uid);
}

std::string HardDrive(const EFI_DEVICE_PATH_PROTOCOL* node) {
    auto number = Field<UINT32>(node, 4);
    auto start = Field<UINT64>(node, 8);
    auto size = Field<UINT64>(node, 16);
    // The signature field takes 16 bytes whatever its type, and the type byte comes behind it at
    // 41, so the type has to be read before the signature can be interpreted.
    const auto* signature = reinterpret_cast<const std::uint8_t*>(node) + 24;
    auto signature_type = Field<UINT8>(node, 41);
    std::string kind;
    // Type 2 uses all 16 bytes as a GUID and type 1 just the first 4 as a number. For example,
    // partition 1 of type 2 starting at 2048 with 204800 blocks reads
    // "HD(1,GPT,<guid>,0x800,0x32000)".
    if (signature_type == 2) {
        kind = "GPT," + GuidText(signature);
    } else if (signature_type == 1) {
        kind = Format("MBR,0x%08x", Field<UINT32>(node, 24));
    } else {
        // An unknown type keeps its number and the whole signature in hex, so no information is
        // lost.
        kind = Format("%u,", signature_type) + Hex(signature, 16);
    }
    return Format("HD(%u,", number) + kind +
           Format(",0x%llx,0x%llx)", static_cast<unsigned long long>(start),
                  static_cast<unsigned long long>(size));
}

std::string FilePath(const EFI_DEVICE_PATH_PROTOCOL* node) {
    auto [data, count] = Tail(node, SIZE_OF_FILEPATH_DEVICE_PATH);
    std::string name;
    // Takes whole UTF-16 units, low byte first, so an odd last byte is ignored. The end of the
    // node bounds the loop even when the name has no terminating zero.
    for (std::size_t i = 0; i + 1 < count; i += 2) {
        char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (c == 0) {
            break;
        }
        // The result is plain ASCII: any unit from 0x80 up becomes "?", and a surrogate pair
        // therefore gives two of them.
        name += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return "File(" + name + ")";
}

std::string Uart(const EFI_DEVICE_PATH_PROTOCOL* node) {
    static const char* const kParity[] = {"D", "N", "E", "O", "M", "S"};
    static const char* const kStopBits[] = {"D", "1", "1.5", "2"};
    // The fields start at 8 because 4 reserved bytes follow the header. A node with 115200, 8,
    // parity 1 and stop bits 1 reads "Uart(115200,8,N,1)".
    const auto baud = Field<UINT64>(node, 8);
    const auto data_bits = Field<UINT8>(node, 16);
    const auto parity = Field<UINT8>(node, 17);
    const auto stop_bits = Field<UINT8>(node, 18);
    std::string text =
        baud == 0 ? "Uart(DEFAULT," : Format("Uart(%llu,", static_cast<unsigned long long>(baud));
    text += data_bits == 0 ? std::string("DEFAULT,") : Format("%u,", data_bits);
    // Parity and stop bits index the tables above, so the limits must match the table sizes.
    // Values past the end are shown in hex instead, and 0 selects "D" for the default.
    text += parity < 6 ? std::string(kParity[parity]) + "," : Format("0x%x,", parity);
    text += stop_bits < 4 ? std::string(kStopBits[stop_bits]) : Format("0x%x", stop_bits);
    return text + ")";
}

// The terminal types have names of their own; any other messaging vendor node is VenMsg.
std::string VendorMessaging(const EFI_DEVICE_PATH_PROTOCOL* node) {
    static const std::pair<const char*, const char*> kTerminals[] = {
        {"e0c14753-f9be-11d2-9a0c-0090273fc14d", "VenPcAnsi()"},
        {"dfa66065-b419-11d3-9a2d-0090273fc14d", "VenVt100()"},
        {"7baec70b-57e0-4c76-8e87-2f9e28088343", "VenVt100Plus()"},
        {"ad15a0d6-8bec-4acf-a073-d01de77e2d88", "VenUtf8()"}};
    // Just a node without extra data can take a short name. A terminal GUID with data behind it
    // falls through to VenMsg, which shows that data.
    if (NodeLength(node) == sizeof(VENDOR_DEVICE_PATH)) {
        const std::string guid = GuidText(reinterpret_cast<const std::uint8_t*>(node) + 4);
        for (const auto& [known, name] : kTerminals) {
            // Compared as text, so the table entries must be in the lower-case form GuidText
            // produces.
            if (guid == known) {
                return name;
            }
        }
    }
    return Vendor("VenMsg", node);
}

std::string Mac(const EFI_DEVICE_PATH_PROTOCOL* node) {
    // The type lies behind the 32-byte address field that starts at 4, so it is at 36 however many
    // address bytes are in use.
    auto if_type = Field<UINT8>(node, 36);
    // Ethernet-like interfaces (types 0 and 1) have 6-byte addresses; others show the whole field.
    std::size_t count = if_type <= 1 ? 6 : 32;
    return "MAC(" + Hex(reinterpret_cast<const std::uint8_t*>(node) + 4, count) + Format(",%u)", if_type);
}

std::string Ipv4Address(const std::uint8_t* at) {
    return Format("%u.%u.%u.%u", at[0], at[1], at[2], at[3]);
}

std::string Ipv6Address(const std::uint8_t* at) {
    std::string text;
    for (int i = 0; i < 16; i += 2) {
        // Each pair of bytes is one big-endian group: 0x20, 0x01 gives "2001". Leading zeros are
        // dropped but runs of zero groups are not shortened, so the loopback address reads
        // "0:0:0:0:0:0:0:1".
        text += Format(i == 0 ? "%x" : ":%x", (at[i] << 8) | at[i + 1]);
    }
    return text;
}

std::string Protocol(UINT16 protocol) {
    // 6 and 17 are the IP protocol numbers of TCP and UDP.
    return protocol == 6 ? "TCP" : protocol == 17 ? "UDP" : Format("0x%x", protocol);
}

// IPv4(RemoteIp,Protocol,Static|DHCP,LocalIp,GatewayIp,SubnetMask), as the UEFI specification writes it.
std::string Ipv4(const EFI_DEVICE_PATH_PROTOCOL* node) {
    const auto* raw = reinterpret_cast<const std::uint8_t*>(node);
    // The text order differs from the node order: the node has the local address at 4 and the
    // remote one at 8, but the remote one is written first. The two ports at 12 and 14 are not
    // shown.
    return "IPv4(" + Ipv4Address(raw + 8) + "," + Protocol(Field<UINT16>(node, 16)) + "," +
           (raw[18] ? "Static" : "DHCP") + "," + Ipv4Address(raw + 4) + "," + Ipv4Address(raw + 19) + "," +
           Ipv4Address(raw + 23) + ")";
}

std::string Ipv6(const EFI_DEVICE_PATH_PROTOCOL* node) {
    const auto* raw = reinterpret_cast<const std::uint8_t*>(node);
    static const char* const kOrigins[] = {"Static", "StatelessAutoConfigure", "StatefulAutoConfigure"};
    // The range test keeps the origin byte inside the table; values from 3 up are written as
    // "Static".
    const char* origin = raw[42] < 3 ? kOrigins[raw[42]] : "Static";
    // As for IPv4, the remote address at 20 is written ahead of the local one at 4, and the ports
    // at 36 and 38 are left out. The prefix length at 43 precedes the gateway at 44 in the node
    // but follows it in the text.
    return "IPv6(" + Ipv6Address(raw + 20) + "," + Protocol(Field<UINT16>(node, 40)) + "," + origin + "," +
           Ipv6Address(raw + 4) + "," + Ipv6Address(raw + 44) + Format(",%u)", raw[43]);
}

std::string Text8(const EFI_DEVICE_PATH_PROTOCOL* node, std::size_t offset) {
    auto [data, count] = Tail(node, offset);
    std::string text(reinterpret_cast<const char*>(data), count);
    // Cuts the text at the first zero byte, if there is one. Both the copy and the search are
    // bounded by the node's length, so an unterminated string is taken whole.
    text.resize(strnlen(text.c_str(), count));
    return text;
}

std::string UsbClass(const EFI_DEVICE_PATH_PROTOCOL* node) {
    const auto* raw = reinterpret_cast<const std::uint8_t*>(node);
    static const struct {
        std::uint8_t device_class;
        const char* name;
    } kClasses[] = {{1, "UsbAudio"},      {2, "UsbCDCControl"},  {3, "UsbHID"},          {6, "UsbImage"},
                    {7, "UsbPrinter"},    {8, "UsbMassStorage"}, {9, "UsbHub"},          {10, "UsbCDCData"},
                    {11, "UsbSmartCard"}, {14, "UsbVideo"},      {0xDC, "UsbDiagnostic"}};
    const auto vendor = Field<UINT16>(node, 4);
    const auto product = Field<UINT16>(node, 6);
    for (const auto& known : kClasses) {
        // Bytes 8, 9 and 10 are class, subclass and protocol. A known class is expressed by the
        // name and its number is dropped: class 8, subclass 6, protocol 80 gives
        // "UsbMassStorage(...,6,80)". Other classes show the number in UsbClass.
        if (known.device_class == raw[8]) {
            return Format("%s(0x%x,0x%x,%u,%u)", known.name, vendor, product, raw[9], raw[10]);
        }
    }
    return Format("UsbClass(0x%x,0x%x,0x%x,%u,%u)", vendor, product, raw[8], raw[9], raw[10]);
}

std::string UsbWwid(const EFI_DEVICE_PATH_PROTOCOL* node) {
    auto [data, count] = Tail(node, sizeof(USB_WWID_DEVICE_PATH));
    std::string serial;
    // The serial number is UTF-16 and is read as in FilePath: it ends at a zero unit or at the end
    // of the node, and units outside ASCII become "?".
    for (std::size_t i = 0; i + 1 < count; i += 2) {
        const char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (c == 0) {
            break;
        }
        serial += c < 0x80 ? static_cast<char>(c) : '?';
    }
    // The interface number is stored first, at 4, but is written after the vendor and product ids.
    return Format("UsbWwid(0x%x,0x%x,0x%x,", Field<UINT16>(node, 6), Field<UINT16>(node, 8),
                  Field<UINT16>(node, 4)) +
           serial + ")";
}

std::string RamDisk(const EFI_DEVICE_PATH_PROTOCOL* node) {
    const auto* raw = reinterpret_cast<const std::uint8_t*>(node);
    static constexpr std::uint8_t kVirtualDisk[16] = {0x5A, 0x53, 0xAB, 0x77, 0xFC, 0x45, 0x4B, 0x62,
                                                      0x55, 0x60, 0xF7, 0xB2, 0x81, 0xD1, 0xF9, 0x6E};
    const auto start = static_cast<unsigned long long>(Field<UINT64>(node, 4));
    const auto end = static_cast<unsigned long long>(Field<UINT64>(node, 12));
    const auto instance = Field<UINT16>(node, 36);
    // The disk type GUID at 20 is compared as raw bytes, so the constant has to be in memory
    // order. On a match the name stands for the type; otherwise the GUID is added at the end of
    // the RamDisk form.
    if (std::memcmp(raw + 20, kVirtualDisk, 16) == 0) {
        return Format("VirtualDisk(0x%llx,0x%llx,%u)", start, end, instance);
    }
    return Format("RamDisk(0x%llx,0x%llx,%u,", start, end, instance) + GuidText(raw + 20) + ")";
}

std::string Bbs(const EFI_DEVICE_PATH_PROTOCOL* node) {
    static const char* const kTypes[] = {nullptr, "Floppy", "HD", "CDROM", "PCMCIA", "USB", "Network"};
    const auto type = Field<UINT16>(node, 4);
    // Type 0 has no name and types from 7 up lie past the table, so both are shown as numbers:
    // type 2 gives "HD", type 128 gives "128". The range test must come before the table lookup.
    const std::string kind = type < 7 && kTypes[type] != nullptr ? kTypes[type] : Format("%u", type);
    // The description at 8 is written before the status flags at 6.
    return "BBS(" + kind + "," + Text8(node, 8) + Format(",0x%x)", Field<UINT16>(node, 6));
}

// The minimum length of each known node; a shorter node is shown in the generic form.
struct Known {
    UINT8 type;
    UINT8 sub_type;
    std::size_t min_length;
};
// Guards the fixed offsets that NodeToText and its helpers read. A new node kind needs an entry
// here as well as a case in the switch: without the entry LongEnough refuses it and the generic
// form is used, without the case the default does the same. The BBS minimum stops at its string,
// so an empty description is accepted.
constexpr Known kKnown[] = {
    {ACPI_DEVICE_PATH, ACPI_DP, sizeof(ACPI_HID_DEVICE_PATH)},
    {HARDWARE_DEVICE_PATH, HW_PCI_DP, sizeof(PCI_DEVICE_PATH)},
    {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, sizeof(MEMMAP_DEVICE_PATH)},
    {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH)},
    {MESSAGING_DEVICE_PATH, MSG_SCSI_DP, sizeof(SCSI_DEVICE_PATH)},
    {MESSAGING_DEVICE_PATH, MSG_USB_DP, sizeof(USB_DEVICE_PATH)},
    {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, sizeof(MAC_ADDR_DEVICE_PATH)},
    {MESSAGING_DEVICE_PATH, MSG_SATA_DP, sizeof(SATA_DEVICE_PATH)},
    {MESSAGING_DEVICE_PATH, MSG_VLAN_DP, sizeof(VLAN_DEVICE_PATH)},
    {MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, sizeof(NVME_NAMESPACE_DEVICE_PATH)},
    {HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, sizeof(CONTROLLER_DEVICE_PATH)},
    {ACPI_DEVICE_PATH, ACPI_ADR_DP, sizeof(ACPI_ADR_DEVICE_PATH)},
    {MESSAGING_DEVICE_PATH, MSG_ATAPI_DP, sizeof(ATAPI_DEVICE_PATH)},
    {MESSAGING_DEVICE_PATH, MSG_IPv4_DP, sizeof(IPv4_DEVICE_PATH)},
    {MESSAGING_DEVICE_PATH, MSG_IPv6_DP, sizeof(IPv6_DEVICE_PATH)},
    {MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, sizeof(USB_CLASS_DEVICE_PATH)},
    {MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, sizeof(USB_WWID_DEVICE_PATH)},
    {MESSAGING_DEVICE_PATH, MSG_DEVICE_LOGICAL_UNIT_DP, sizeof(DEVICE_LOGICAL_UNIT_DEVICE_PATH)},
    {MESSAGING_DEVICE_PATH, MSG_URI_DP, sizeof(URI_DEVICE_PATH)},
    {MESSAGING_DEVICE_PATH, MSG_SD_DP, sizeof(SD_DEVICE_PATH)},
    {MESSAGING_DEVICE_PATH, MSG_EMMC_DP, sizeof(SD_DEVICE_PATH)},
    {MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP, sizeof(MEDIA_RAM_DISK_DEVICE_PATH)},
    {BBS_DEVICE_PATH, BBS_BBS_DP, offsetof(BBS_BBS_DEVICE_PATH, String)},
    {MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH)},
    {MESSAGING_DEVICE_PATH, MSG_UART_DP, sizeof(UART_DEVICE_PATH)},
    {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, sizeof(HARDDRIVE_DEVICE_PATH)},
    {MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, sizeof(CDROM_DEVICE_PATH)},
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH)},
    {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, SIZE_OF_FILEPATH_DEVICE_PATH},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH)},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, sizeof(MEDIA_FW_VOL_DEVICE_PATH)},
};

// False for an unknown kind as well as for a short node, since both end in the generic form.
// Longer nodes pass, which leaves room for trailing strings and vendor data.
bool LongEnough(const EFI_DEVICE_PATH_PROTOCOL* node) {
    for (const auto& known : kKnown) {
        if (known.type == node->Type && known.sub_type == node->SubType) {
            return NodeLength(node) >= known.min_length;
        }
    }
    return false;
}

} // namespace

std::string NodeToText(const EFI_DEVICE_PATH_PROTOCOL* node) {
    // Has to run before the switch, because the cases read fields without checking the length
    // again.
    if (!LongEnough(node)) {
        return Generic(node);
    }
    const auto* raw = reinterpret_cast<const std::uint8_t*>(node);
    // Type and subtype are joined into one number so that a single switch covers both: ACPI type 2
    // with subtype 1 gives 0x0201.
    switch ((node->Type << 8) | node->SubType) {
    case (ACPI_DEVICE_PATH << 8) | ACPI_DP:
        return Acpi(node);
    case (HARDWARE_DEVICE_PATH << 8) | HW_PCI_DP:
        // The function is stored before the device, but the text puts the device first: bytes 2
        // and 0x1f at 4 and 5 give "Pci(0x1f,0x2)".
        return Format("Pci(0x%x,0x%x)", Field<UINT8>(node, 5), Field<UINT8>(node, 4));
    case (HARDWARE_DEVICE_PATH << 8) | HW_MEMMAP_DP:
        return Format("MemoryMapped(%u,0x%llx,0x%llx)", Field<UINT32>(node, 4),
                      static_cast<unsigned long long>(Field<UINT64>(node, 8)),
                      static_cast<unsigned long long>(Field<UINT64>(node, 16)));
    case (HARDWARE_DEVICE_PATH << 8) | HW_VENDOR_DP:
        return Vendor("VenHw", node);
    case (MESSAGING_DEVICE_PATH << 8) | MSG_VENDOR_DP:
        return VendorMessaging(node);
    case (MESSAGING_DEVICE_PATH << 8) | MSG_UART_DP:
        return Uart(node);
    case (MEDIA_DEVICE_PATH << 8) | MEDIA_VENDOR_DP:
        return Vendor("VenMedia", node);
    case (MESSAGING_DEVICE_PATH << 8) | MSG_SCSI_DP:
        return Format("SCSI(%u,%u)", Field<UINT16>(node, 4), Field<UINT16>(node, 6));
    case (MESSAGING_DEVICE_PATH << 8) | MSG_USB_DP:
        return Format("USB(%u,%u)", Field<UINT8>(node, 4), Field<UINT8>(node, 5));
    case (MESSAGING_DEVICE_PATH << 8) | MSG_MAC_ADDR_DP:
        return Mac(node);
    case (MESSAGING_DEVICE_PATH << 8) | MSG_SATA_DP:
        return Format("Sata(%u,%u,%u)", Field<UINT16>(node, 4), Field<UINT16>(node, 6),
                      Field<UINT16>(node, 8));
    case (MESSAGING_DEVICE_PATH << 8) | MSG_VLAN_DP:
        return Format("Vlan(%u)", Field<UINT16>(node, 4));
    case (MESSAGING_DEVICE_PATH << 8) | MSG_NVME_NAMESPACE_DP: {
        std::string eui;
        for (int i = 0; i < 8; ++i) {
            // The 8 identifier bytes are written in memory order, with a dash before each but the
            // first.
            eui += Format(i == 0 ? "%02x" : "-%02x", raw[8 + i]);
        }
        return Format("NVMe(0x%x,", Field<UINT32>(node, 4)) + eui + ")";
    }
    case (MEDIA_DEVICE_PATH << 8) | MEDIA_HARDDRIVE_DP:
        return HardDrive(node);
    case (MEDIA_DEVICE_PATH << 8) | MEDIA_CDROM_DP:
        return Format("CDROM(%u,0x%llx,0x%llx)", Field<UINT32>(node, 4),
                      static_cast<unsigned long long>(Field<UINT64>(node, 8)),
                      static_cast<unsigned long long>(Field<UINT64>(node, 16)));
    case (MEDIA_DEVICE_PATH << 8) | MEDIA_FILEPATH_DP:
        return FilePath(node);
    case (MEDIA_DEVICE_PATH << 8) | MEDIA_PIWG_FW_FILE_DP:
        return "FvFile(" + GuidText(raw + 4) + ")";
    case (MEDIA_DEVICE_PATH << 8) | MEDIA_PIWG_FW_VOL_DP:
        return "FvVol(" + GuidText(raw + 4) + ")";
    case (HARDWARE_DEVICE_PATH << 8) | HW_CONTROLLER_DP:
        return Format("Ctrl(0x%x)", Field<UINT32>(node, 4));
    case (ACPI_DEVICE_PATH << 8) | ACPI_ADR_DP:
        return Format("AcpiAdr(0x%x)", Field<UINT32>(node, 4));
    case (MESSAGING_DEVICE_PATH << 8) | MSG_ATAPI_DP:
        // The first two values are single bytes and the third is a 16-bit field at 6.
        return Format("Ata(%u,%u,%u)", raw[4], raw[5], Field<UINT16>(node, 6));
    case (MESSAGING_DEVICE_PATH << 8) | MSG_IPv4_DP:
        return Ipv4(node);
    case (MESSAGING_DEVICE_PATH << 8) | MSG_IPv6_DP:
        return Ipv6(node);
    case (MESSAGING_DEVICE_PATH << 8) | MSG_USB_CLASS_DP:
        return UsbClass(node);
    case (MESSAGING_DEVICE_PATH << 8) | MSG_USB_WWID_DP:
        return UsbWwid(node);
    case (MESSAGING_DEVICE_PATH << 8) | MSG_DEVICE_LOGICAL_UNIT_DP:
        return Format("Unit(%u)", raw[4]);
    case (MESSAGING_DEVICE_PATH << 8) | MSG_URI_DP:
        return "Uri(" + Text8(node, 4) + ")";
    case (MESSAGING_DEVICE_PATH << 8) | MSG_SD_DP:
        return Format("SD(%u)", raw[4]);
    case (MESSAGING_DEVICE_PATH << 8) | MSG_EMMC_DP:
        return Format("eMMC(%u)", raw[4]);
    case (MEDIA_DEVICE_PATH << 8) | MEDIA_RAM_DISK_DP:
        return RamDisk(node);
    case (BBS_DEVICE_PATH << 8) | BBS_BBS_DP:
        return Bbs(node);
    default:
        return Generic(node);
    }
}

std::optional<std::string> PathToText(const EFI_DEVICE_PATH_PROTOCOL* path) {
    // PathSize checks the whole path first, so the loop below can trust that each node moves it
    // forward and that an end node comes. A null or malformed path gives no text, while a path of
    // just the end node gives an empty string.
    if (path == nullptr || !PathSize(path)) {
        return std::nullopt;
    }
    std::string text;
    bool start_of_instance = true;
    for (const auto* node = path; !IsEndEntire(node); node = NextNode(node)) {
        // An end node that does not close the whole path separates two instances. It becomes a
        // comma, and the flag keeps the next node from getting a slash:
        // "PciRoot(0x0)/Pci(0x1f,0x2),PciRoot(0x1)".
        if (node->Type == END_DEVICE_PATH_TYPE) {
            text += ",";
            start_of_instance = true;
            continue;
        }
        if (!start_of_instance) {
            text += "/";
        }
        text += NodeToText(node);
        start_of_instance = false;
    }
    return text;
}

namespace {

CHAR16* ToPoolText(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    // Widens each char to a 16-bit unit by adding a zero high byte, low byte first: "A" becomes 41
    // 00. The two zero bytes after the loop are the terminator, so an empty text still takes 2
    // bytes.
    for (char c : text) {
        bytes.push_back(static_cast<std::uint8_t>(c));
        bytes.push_back(0);
    }
    bytes.push_back(0);
    bytes.push_back(0);
    // Null when the pool allocation fails; otherwise the buffer passes to the caller.
    return static_cast<CHAR16*>(PoolCopy(bytes));
}

// The two flags are unnamed and have no effect, so callers get the same text whatever they pass.
CHAR16* EFIAPI ConvertDeviceNodeToText(const EFI_DEVICE_PATH_PROTOCOL* node, BOOLEAN, BOOLEAN) {
    // NodeToText itself needs a full header, as Generic subtracts it from the length; a shorter
    // node is refused here. No end node is needed, since a single node is converted.
    if (node == nullptr || NodeLength(node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
        return nullptr;
    }
    return ToPoolText(NodeToText(node));
}

CHAR16* EFIAPI ConvertDevicePathToText(const EFI_DEVICE_PATH_PROTOCOL* path, BOOLEAN, BOOLEAN) {
    // Null needs no test here because PathToText turns it into no value, which becomes a null
    // result.
    auto text = PathToText(path);
    if (!text) {
        return nullptr;
    }
    return ToPoolText(*text);
}

// The initializer is positional, so the node function must stay ahead of the path function as in
// the protocol structure.
EFI_DEVICE_PATH_TO_TEXT_PROTOCOL gToText = {ConvertDeviceNodeToText, ConvertDevicePathToText};

} // namespace

std::string GuidText(const EFI_GUID& guid) {
    // The cast to bytes selects the overload in the unnamed namespace; passing the GUID itself
    // would call this function again.
    return GuidText(reinterpret_cast<const std::uint8_t*>(&guid));
}

// Each call returns the address of the same static table, so the caller must not free it.
EFI_DEVICE_PATH_TO_TEXT_PROTOCOL* DevicePathToText() {
    return &gToText;
}

} // namespace simvm::devpath
