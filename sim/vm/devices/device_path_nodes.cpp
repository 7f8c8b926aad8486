/*
 * Builds UEFI device paths as plain byte vectors. Each node function packs its fields and hands
 * them to Node, which adds the four-byte header; Path and Append join finished nodes and close
 * them with an end node. The node functions add no end node themselves, so their results become a
 * valid path only through one of those two. Fields wider than a byte are written lowest byte
 * first.
 */
#include "devices/device_path_nodes.h"

#include <cstring>

namespace simvm::devices {

namespace {

// Le(0x0A03, 4) gives 03 0A 00 00. Bits above the requested width are dropped.
Bytes Le(std::uint64_t value, int bytes) {
    Bytes out;
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

} // namespace

// Copies the GUID as it lies in memory, so its fields keep the machine's byte order and not the
// order of the printed form.
Bytes GuidBytes(const EFI_GUID& guid) {
    Bytes out(16);
    std::memcpy(out.data(), &guid, 16);
    return out;
}

// The length counts the four header bytes: 6 bytes of data give 10, stored as 0A 00. It has 16
// bits, so data must not exceed 65531 bytes.
Bytes Node(std::uint8_t type, std::uint8_t sub_type, const Bytes& data) {
    const auto length = static_cast<std::uint16_t>(4 + data.size());
    Bytes out = {type, sub_type, static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8)};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// The end node is 4 bytes long, including its length field. An empty list gives a path of just
// that node.
Bytes Path(std::initializer_list<Bytes> nodes) {
    Bytes out = Cat(nodes);
    out.insert(out.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
    return out;
}

// Takes the last four bytes to be the end node without looking at them, so pass a finished path
// and not bare nodes. Anything shorter gives an empty result.
Bytes WithoutEnd(const Bytes& path) {
    return path.size() >= 4 ? Bytes(path.begin(), path.end() - 4) : Bytes{};
}

// The input is left alone and the result has exactly one end node. A PCI root and PCI node path
// has 12 + 6 + 4 = 22 bytes; adding an 8-byte ACPI _ADR node makes 30.
Bytes Append(const Bytes& path, std::initializer_list<Bytes> nodes) {
    Bytes out = WithoutEnd(path);
    for (const auto& node : nodes) {
        out.insert(out.end(), node.begin(), node.end());
    }
    out.insert(out.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
    return out;
}

// A view, not a copy: it is valid only while the vector lives and is not resized.
const EFI_DEVICE_PATH_PROTOCOL* AsPath(const Bytes& path) {
    return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data());
}

EFI_DEVICE_PATH_PROTOCOL* AsPath(Bytes& path) {
    return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data());
}

Bytes PciRootNode(std::uint32_t uid) {
    return AcpiNode(0x0A03, uid);
}

// Callers pass the plain product number, such as 0x0303; the conversion to the packed EISA form
// happens here. The uid follows as four bytes.
Bytes AcpiNode(std::uint32_t pnp_product, std::uint32_t uid) {
    return Node(ACPI_DEVICE_PATH, ACPI_DP, Cat({Le(PNP_EISA_ID(pnp_product), 4), Le(uid, 4)}));
}

// The function byte comes before the device byte in the node, the reverse of the parameter order.
Bytes PciNode(std::uint8_t device, std::uint8_t function) {
    return Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {function, device});
}

Bytes AcpiAdrNode(std::uint32_t adr) {
    return Node(ACPI_DEVICE_PATH, ACPI_ADR_DP, Le(adr, 4));
}

Bytes ControllerNode(std::uint32_t number) {
    return Node(HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, Le(number, 4));
}

Bytes VendorHardwareNode(const EFI_GUID& guid) {
    return Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, GuidBytes(guid));
}

Bytes SataNode(std::uint16_t port, std::uint16_t multiplier, std::uint16_t lun) {
    return Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, Cat({Le(port, 2), Le(multiplier, 2), Le(lun, 2)}));
}

Bytes ScsiNode(std::uint16_t target, std::uint16_t lun) {
    return Node(MESSAGING_DEVICE_PATH, MSG_SCSI_DP, Cat({Le(target, 2), Le(lun, 2)}));
}

Bytes UsbNode(std::uint8_t port, std::uint8_t interface) {
    return Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {port, interface});
}

// Vendor and product take two bytes each and the three class codes one each, so the node is 4 + 7
// = 11 bytes long.
Bytes UsbClassNode(std::uint16_t vendor, std::uint16_t product, std::uint8_t device_class,
                   std::uint8_t sub_class, std::uint8_t protocol) {
    return Node(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP,
                Cat({Le(vendor, 2), Le(product, 2), {device_class, sub_class, protocol}}));
}

// The serial number is stored as UTF-16 units with no terminator, so its length follows from the
// node length: three characters give 4 + 6 + 6 = 16 bytes.
Bytes UsbWwidNode(std::uint16_t interface, std::uint16_t vendor, std::uint16_t product,
                  std::u16string_view serial) {
    Bytes data = Cat({Le(interface, 2), Le(vendor, 2), Le(product, 2)});
    for (char16_t ch : serial) {
        data.push_back(static_cast<std::uint8_t>(ch));
        data.push_back(static_cast<std::uint8_t>(ch >> 8));
    }
    return Node(MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, data);
}

Bytes NvmeNode(std::uint32_t namespace_id, std::uint64_t eui) {
    return Node(MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, Cat({Le(namespace_id, 4), Le(eui, 8)}));
}

Bytes SdNode(std::uint8_t slot) {
    return Node(MESSAGING_DEVICE_PATH, MSG_SD_DP, {slot});
}

Bytes EmmcNode(std::uint8_t slot) {
    return Node(MESSAGING_DEVICE_PATH, MSG_EMMC_DP, {slot});
}

// The address field is 32 bytes wide. A MAC address fills the first 6, the rest stay zero, and the
// interface type follows at index 32.
Bytes MacNode(const std::uint8_t (&mac)[6], std::uint8_t if_type) {
    Bytes data(33, 0);
    std::memcpy(data.data(), mac, 6);
    data[32] = if_type;
    return Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, data);
}

// The four zero bytes in front are the node's reserved field; without them the baud rate would be
// read from the wrong place.
Bytes UartNode(std::uint64_t baud_rate, std::uint8_t data_bits, std::uint8_t parity, std::uint8_t stop_bits) {
    return Node(MESSAGING_DEVICE_PATH, MSG_UART_DP,
                Cat({Le(0, 4), Le(baud_rate, 8), {data_bits, parity, stop_bits}}));
}

Bytes VendorMessagingNode(const EFI_GUID& guid) {
    return Node(MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, GuidBytes(guid));
}

Bytes VlanNode(std::uint16_t vlan) {
    return Node(MESSAGING_DEVICE_PATH, MSG_VLAN_DP, Le(vlan, 2));
}

// The size comes from the structure less its 4-byte header, so the node has the full length with
// all its address fields zero.
Bytes Ipv4Node() {
    return Node(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, Bytes(sizeof(IPv4_DEVICE_PATH) - 4, 0));
}

Bytes Ipv6Node() {
    return Node(MESSAGING_DEVICE_PATH, MSG_IPv6_DP, Bytes(sizeof(IPv6_DEVICE_PATH) - 4, 0));
}

// The text is stored without a terminator; a reader has to take its length from the node.
Bytes UriNode(std::string_view uri) {
    return Node(MESSAGING_DEVICE_PATH, MSG_URI_DP, Bytes(uri.begin(), uri.end()));
}

// A single zero byte and no server addresses behind it.
Bytes DnsNode() {
    return Node(MESSAGING_DEVICE_PATH, MSG_DNS_DP, {0});
}

// All 16 signature bytes are copied whatever the signature type, which keeps the node at 4 + 36 +
// 2 = 42 bytes. The partition format comes before the signature type.
Bytes HardDriveNode(std::uint32_t partition, std::uint64_t start, std::uint64_t size,
                    const std::uint8_t (&signature)[16], std::uint8_t mbr_type, std::uint8_t signature_type) {
    return Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP,
                Cat({Le(partition, 4),
                     Le(start, 8),
                     Le(size, 8),
                     Bytes(signature, signature + 16),
                     {mbr_type, signature_type}}));
}

// Unlike the USB WWID serial, the name ends with a two-byte null: four characters give 4 + 8 + 2 =
// 14 bytes.
Bytes FilePathNode(std::u16string_view name) {
    Bytes data;
    for (char16_t ch : name) {
        data.push_back(static_cast<std::uint8_t>(ch));
        data.push_back(static_cast<std::uint8_t>(ch >> 8));
    }
    data.insert(data.end(), {0, 0});
    return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, data);
}

Bytes FvNode(const EFI_GUID& volume) {
    return Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, GuidBytes(volume));
}

Bytes FvFileNode(const EFI_GUID& file) {
    return Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, GuidBytes(file));
}

// Start and end are both addresses; the second is not a size.
Bytes RamDiskNode(std::uint64_t start, std::uint64_t end, const EFI_GUID& type, std::uint16_t instance) {
    return Node(MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP,
                Cat({Le(start, 8), Le(end, 8), GuidBytes(type), Le(instance, 2)}));
}

// The two zero bytes after the device type are the status flags. The description is 8-bit text
// with a closing null, so "HD" gives 4 + 4 + 3 = 11 bytes.
Bytes BbsNode(std::uint16_t device_type, std::string_view description) {
    Bytes data = Cat({Le(device_type, 2), Le(0, 2), Bytes(description.begin(), description.end()), {0}});
    return Node(BBS_DEVICE_PATH, BBS_BBS_DP, data);
}

} // namespace simvm::devices
