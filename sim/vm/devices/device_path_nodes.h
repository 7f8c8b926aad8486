// Device paths of the simulated machine's devices, built node by node: each function gives one node's bytes,
// Path() joins nodes and ends the path.
#pragma once

#include "Protocol/DevicePath.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace simvm::devices {

using Bytes = std::vector<std::uint8_t>;

Bytes Node(std::uint8_t type, std::uint8_t sub_type, const Bytes& data = {});
// The nodes one after another, then the end-of-path node.
Bytes Path(std::initializer_list<Bytes> nodes);
// A path (with its end node) followed by more nodes, ended again.
Bytes Append(const Bytes& path, std::initializer_list<Bytes> nodes);
// The bytes of a path before its end node.
Bytes WithoutEnd(const Bytes& path);
const EFI_DEVICE_PATH_PROTOCOL* AsPath(const Bytes& path);
EFI_DEVICE_PATH_PROTOCOL* AsPath(Bytes& path);

Bytes PciRootNode(std::uint32_t uid = 0);
Bytes AcpiNode(std::uint32_t pnp_product, std::uint32_t uid = 0);
Bytes PciNode(std::uint8_t device, std::uint8_t function = 0);
Bytes AcpiAdrNode(std::uint32_t adr);
Bytes ControllerNode(std::uint32_t number);
Bytes VendorHardwareNode(const EFI_GUID& guid);
Bytes SataNode(std::uint16_t port, std::uint16_t multiplier = 0xFFFF, std::uint16_t lun = 0);
Bytes ScsiNode(std::uint16_t target, std::uint16_t lun);
Bytes UsbNode(std::uint8_t port, std::uint8_t interface = 0);
Bytes UsbClassNode(std::uint16_t vendor, std::uint16_t product, std::uint8_t device_class,
                   std::uint8_t sub_class, std::uint8_t protocol);
Bytes UsbWwidNode(std::uint16_t interface, std::uint16_t vendor, std::uint16_t product,
                  std::u16string_view serial);
Bytes NvmeNode(std::uint32_t namespace_id, std::uint64_t eui);
Bytes SdNode(std::uint8_t slot);
Bytes EmmcNode(std::uint8_t slot);
Bytes MacNode(const std::uint8_t (&mac)[6], std::uint8_t if_type = 1);
Bytes VlanNode(std::uint16_t vlan);
// A serial line's settings (parity and stop bits as the serial I/O protocol numbers them).
Bytes UartNode(std::uint64_t baud_rate, std::uint8_t data_bits, std::uint8_t parity, std::uint8_t stop_bits);
// A messaging vendor node (a terminal type, for one).
Bytes VendorMessagingNode(const EFI_GUID& guid);
Bytes Ipv4Node();
Bytes Ipv6Node();
Bytes UriNode(std::string_view uri);
Bytes DnsNode();
Bytes HardDriveNode(std::uint32_t partition, std::uint64_t start, std::uint64_t size,
                    const std::uint8_t (&signature)[16], std::uint8_t mbr_type, std::uint8_t signature_type);
Bytes FilePathNode(std::u16string_view name);
Bytes FvNode(const EFI_GUID& volume);
Bytes FvFileNode(const EFI_GUID& file);
Bytes RamDiskNode(std::uint64_t start, std::uint64_t end, const EFI_GUID& type, std::uint16_t instance = 0);
Bytes BbsNode(std::uint16_t device_type, std::string_view description);

Bytes GuidBytes(const EFI_GUID& guid);

} // namespace simvm::devices
