// Device path nodes (UEFI specification, device path protocol): a packed sequence of variable-length nodes,
// each starting with a 4-byte header, ended by an end node. Nodes are byte-aligned; multi-byte fields are
// read unaligned.
#pragma once

#include "Uefi/UefiBaseType.h"

#include <cstddef>

inline constexpr EFI_GUID gEfiDevicePathProtocolGuid = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

#pragma pack(push, 1)

struct EFI_DEVICE_PATH_PROTOCOL {
    UINT8 Type;
    UINT8 SubType;
    UINT8 Length[2]; // little-endian, the whole node including this header
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);

// Node types.
inline constexpr UINT8 HARDWARE_DEVICE_PATH = 0x01;
inline constexpr UINT8 ACPI_DEVICE_PATH = 0x02;
inline constexpr UINT8 MESSAGING_DEVICE_PATH = 0x03;
inline constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
inline constexpr UINT8 BBS_DEVICE_PATH = 0x05;
inline constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;

// End node subtypes: the end of the whole path, or the end of one instance of a multi-instance path.
inline constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;
inline constexpr UINT8 END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;
inline constexpr UINT16 END_DEVICE_PATH_LENGTH = sizeof(EFI_DEVICE_PATH_PROTOCOL);

// Hardware subtypes.
inline constexpr UINT8 HW_PCI_DP = 0x01;
inline constexpr UINT8 HW_MEMMAP_DP = 0x03;
inline constexpr UINT8 HW_VENDOR_DP = 0x04;
inline constexpr UINT8 HW_CONTROLLER_DP = 0x05;

// ACPI subtypes.
inline constexpr UINT8 ACPI_DP = 0x01;
inline constexpr UINT8 ACPI_ADR_DP = 0x03;

// Messaging subtypes.
inline constexpr UINT8 MSG_ATAPI_DP = 0x01;
inline constexpr UINT8 MSG_SCSI_DP = 0x02;
inline constexpr UINT8 MSG_USB_DP = 0x05;
inline constexpr UINT8 MSG_VENDOR_DP = 0x0A;
inline constexpr UINT8 MSG_MAC_ADDR_DP = 0x0B;
inline constexpr UINT8 MSG_IPv4_DP = 0x0C;
inline constexpr UINT8 MSG_IPv6_DP = 0x0D;
inline constexpr UINT8 MSG_UART_DP = 0x0E;
inline constexpr UINT8 MSG_USB_CLASS_DP = 0x0F;
inline constexpr UINT8 MSG_USB_WWID_DP = 0x10;
inline constexpr UINT8 MSG_DEVICE_LOGICAL_UNIT_DP = 0x11;
inline constexpr UINT8 MSG_SATA_DP = 0x12;
inline constexpr UINT8 MSG_VLAN_DP = 0x14;
inline constexpr UINT8 MSG_NVME_NAMESPACE_DP = 0x17;
inline constexpr UINT8 MSG_URI_DP = 0x18;
inline constexpr UINT8 MSG_SD_DP = 0x1A;
inline constexpr UINT8 MSG_WIFI_DP = 0x1C;
inline constexpr UINT8 MSG_EMMC_DP = 0x1D;
inline constexpr UINT8 MSG_DNS_DP = 0x1F;

// BBS subtypes.
inline constexpr UINT8 BBS_BBS_DP = 0x01;

// Media subtypes.
inline constexpr UINT8 MEDIA_HARDDRIVE_DP = 0x01;
inline constexpr UINT8 MEDIA_CDROM_DP = 0x02;
inline constexpr UINT8 MEDIA_VENDOR_DP = 0x03;
inline constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
inline constexpr UINT8 MEDIA_PIWG_FW_FILE_DP = 0x06;
inline constexpr UINT8 MEDIA_PIWG_FW_VOL_DP = 0x07;
inline constexpr UINT8 MEDIA_RAM_DISK_DP = 0x09;

struct PCI_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    UINT8 Function;
    UINT8 Device;
};
static_assert(sizeof(PCI_DEVICE_PATH) == 6);

struct MEMMAP_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    UINT32 MemoryType;
    EFI_PHYSICAL_ADDRESS StartingAddress;
    EFI_PHYSICAL_ADDRESS EndingAddress;
};
static_assert(sizeof(MEMMAP_DEVICE_PATH) == 24);
static_assert(offsetof(MEMMAP_DEVICE_PATH, StartingAddress) == 8);

struct CONTROLLER_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    UINT32 ControllerNumber;
};
static_assert(sizeof(CONTROLLER_DEVICE_PATH) == 8);

struct VENDOR_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    EFI_GUID Guid; // vendor-defined data may follow
};
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20);

struct ACPI_HID_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    UINT32 HID; // compressed EISA id: vendor letters in bits 0-15, product number in bits 16-31
    UINT32 UID;
};
static_assert(sizeof(ACPI_HID_DEVICE_PATH) == 12);

// The compressed EISA id of a PNP device: PNP_EISA_ID(0x0A03) is PNP0A03, the PCI root bridge.
constexpr UINT32 PNP_EISA_ID(UINT32 Product) {
    return 0x41D0u | (Product << 16);
}

struct ACPI_ADR_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    UINT32 ADR; // further _ADR values may follow
};
static_assert(sizeof(ACPI_ADR_DEVICE_PATH) == 8);

struct ATAPI_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    UINT8 PrimarySecondary;
    UINT8 SlaveMaster;
    UINT16 Lun;
};
static_assert(sizeof(ATAPI_DEVICE_PATH) == 8);

struct SCSI_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    UINT16 Pun;
    UINT16 Lun;
};
static_assert(sizeof(SCSI_DEVICE_PATH) == 8);

// A serial line's settings: parity and stop bits take the values of the serial I/O protocol's types.
struct UART_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    UINT32 Reserved;
    UINT64 BaudRate;
    UINT8 DataBits;
    UINT8 Parity;
    UINT8 StopBits;
};
static_assert(sizeof(UART_DEVICE_PATH) == 19);
static_assert(offsetof(UART_DEVICE_PATH, BaudRate) == 8);
static_assert(offsetof(UART_DEVICE_PATH, DataBits) == 16);

struct USB_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    UINT8 ParentPortNumber;
    UINT8 InterfaceNumber;
};
static_assert(sizeof(USB_DEVICE_PATH) == 6);

struct MAC_ADDR_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    UINT8 MacAddress[32];
    UINT8 IfType;
};
static_assert(sizeof(MAC_ADDR_DEVICE_PATH) == 37);

struct IPv4_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    UINT8 LocalIpAddress[4];
    UINT8 RemoteIpAddress[4];
    UINT16 LocalPort;
    UINT16 RemotePort;
    UINT16 Protocol;
    BOOLEAN StaticIpAddress;
    UINT8 GatewayIpAddress[4];
    UINT8 SubnetMask[4];
};
static_assert(sizeof(IPv4_DEVICE_PATH) == 27);
static_assert(offsetof(IPv4_DEVICE_PATH, StaticIpAddress) == 18);

struct IPv6_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    UINT8 LocalIpAddress[16];
    UINT8 RemoteIpAddress[16];
    UINT16 LocalPort;
    UINT16 RemotePort;
    UINT16 Protocol;
    UINT8 IpAddressOrigin;
    UINT8 PrefixLength;
    UINT8 GatewayIpAddress[16];
};
static_assert(sizeof(IPv6_DEVICE_PATH) == 60);
static_assert(offsetof(IPv6_DEVICE_PATH, IpAddressOrigin) == 42);

// A USB device named by its identity instead of its place (a USB short form); 0xFFFF and 0xFF match any.
struct USB_CLASS_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    UINT16 VendorId;
    UINT16 ProductId;
    UINT8 DeviceClass;
    UINT8 DeviceSubClass;
    UINT8 DeviceProtocol;
};
static_assert(sizeof(USB_CLASS_DEVICE_PATH) == 11);

// A USB device named by its interface, identity and serial number; the serial number's 16-bit characters
// fill the rest of the node.
struct USB_WWID_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    UINT16 InterfaceNumber;
    UINT16 VendorId;
    UINT16 ProductId;
};
static_assert(sizeof(USB_WWID_DEVICE_PATH) == 10);

struct DEVICE_LOGICAL_UNIT_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    UINT8 Lun;
};
static_assert(sizeof(DEVICE_LOGICAL_UNIT_DEVICE_PATH) == 5);

// SD and eMMC slots share this layout.
struct SD_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    UINT8 SlotNumber;
};
static_assert(sizeof(SD_DEVICE_PATH) == 5);

// A URI: its 8-bit characters, without terminator, fill the rest of the node.
struct URI_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
};

struct SATA_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    UINT16 HBAPortNumber;
    UINT16 PortMultiplierPortNumber;
    UINT16 Lun;
};
static_assert(sizeof(SATA_DEVICE_PATH) == 10);

struct VLAN_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    UINT16 VlanId;
};
static_assert(sizeof(VLAN_DEVICE_PATH) == 6);

struct NVME_NAMESPACE_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    UINT32 NamespaceId;
    UINT64 NamespaceUuid;
};
static_assert(sizeof(NVME_NAMESPACE_DEVICE_PATH) == 16);

struct HARDDRIVE_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    UINT32 PartitionNumber;
    UINT64 PartitionStart;
    UINT64 PartitionSize;
    UINT8 Signature[16];
    UINT8 MBRType;       // 1 legacy MBR, 2 GUID partition table
    UINT8 SignatureType; // 0 none, 1 32-bit MBR signature, 2 GUID
};
static_assert(sizeof(HARDDRIVE_DEVICE_PATH) == 42);
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, Signature) == 24);

struct CDROM_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    UINT32 BootEntry;
    UINT64 PartitionStart;
    UINT64 PartitionSize;
};
static_assert(sizeof(CDROM_DEVICE_PATH) == 24);

// Media file path: a 0-terminated 16-bit file name fills the rest of the node.
struct FILEPATH_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    CHAR16 PathName[1];
};
inline constexpr UINTN SIZE_OF_FILEPATH_DEVICE_PATH = offsetof(FILEPATH_DEVICE_PATH, PathName);
static_assert(SIZE_OF_FILEPATH_DEVICE_PATH == 4);

// A file inside a firmware volume, named by its file GUID; the volume node carries the volume's GUID.
struct MEDIA_FW_VOL_FILEPATH_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    EFI_GUID FvFileName;
};
static_assert(sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) == 20);

struct MEDIA_FW_VOL_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    EFI_GUID FvName;
};
static_assert(sizeof(MEDIA_FW_VOL_DEVICE_PATH) == 20);

// A disk image in memory: the first and last byte addresses (64-bit each, stored as two 32-bit halves so
// that the node stays byte-aligned), the disk type and an instance number.
struct MEDIA_RAM_DISK_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    UINT32 StartingAddr[2];
    UINT32 EndingAddr[2];
    EFI_GUID TypeGuid;
    UINT16 Instance;
};
static_assert(sizeof(MEDIA_RAM_DISK_DEVICE_PATH) == 38);
static_assert(offsetof(MEDIA_RAM_DISK_DEVICE_PATH, EndingAddr) == 12);
static_assert(offsetof(MEDIA_RAM_DISK_DEVICE_PATH, TypeGuid) == 20);

// A legacy boot device (BBS): its device type, status flags and an 8-bit description.
struct BBS_BBS_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    UINT16 DeviceType;
    UINT16 StatusFlag;
    CHAR8 String[1];
};
static_assert(offsetof(BBS_BBS_DEVICE_PATH, DeviceType) == 4);
static_assert(offsetof(BBS_BBS_DEVICE_PATH, String) == 8);

#pragma pack(pop)
