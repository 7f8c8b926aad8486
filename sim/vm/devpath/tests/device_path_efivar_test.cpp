// The text form of the device-path-to-text stand-in, checked against the system's libefivar formatter on the
// same bytes.
#include "device_path_builder.h"
#include "devpath/device_path_text.h"

extern "C" {
#include <efivar/efivar.h>
}

#include <gtest/gtest.h>

#include <string>

namespace simvm::devpath {
namespace {

using testing::Cat;
using testing::GuidBytes;
using testing::Le;
using testing::PathBuilder;
using testing::Wide;

// Formats the bytes with libefivar to get the expected text. A formatter error is recorded with
// EXPECT_GE rather than an ASSERT, because a fatal assertion cannot be used in a function that
// returns a value; the empty string then returned keeps the unfilled buffer from being read.
std::string OracleText(const std::vector<std::uint8_t>& bytes) {
    char buffer[2048];
    ssize_t written =
        efidp_format_device_path(buffer, sizeof buffer, reinterpret_cast<const_efidp>(bytes.data()),
                                 static_cast<ssize_t>(bytes.size()));
    EXPECT_GE(written, 0);
    return written >= 0 ? std::string(buffer) : std::string();
}

// Returns the open builder, not a finished path, so that a case can chain further nodes onto the
// root. The node data is the 4-byte hardware id followed by the 4-byte uid, which makes a 12-byte
// node.
PathBuilder PciRoot(std::uint32_t uid) {
    return PathBuilder().Node(ACPI_DEVICE_PATH, ACPI_DP, Cat({Le(PNP_EISA_ID(0x0A03), 4), Le(uid, 4)}));
}

// Data of a hard drive node, without its header: number, start and size, a 16-byte signature and
// two format bytes, 4 + 8 + 8 + 16 + 2 = 38 bytes in all. The fixed signature 00 to 0F makes a
// wrong byte order in the printed GUID visible.
std::vector<std::uint8_t> GptPartition(std::uint32_t number) {
    return Cat({Le(number, 4), Le(0x800, 8), Le(0x100000, 8), GuidBytes(0), {2, 2}});
}

// The name becomes part of the test's name, so it must be unique within the list and hold only
// letters, digits and underscores.
struct OracleCase {
    const char* name;
    std::vector<std::uint8_t> path;
};

class DevicePathTextOracle : public ::testing::TestWithParam<OracleCase> {};

// The same bytes go through both formatters, so a case needs no expected text of its own. The
// ASSERT has to come before the comparison, since reading an empty optional is undefined.
TEST_P(DevicePathTextOracle, MatchesLibefivar) {
    const auto& path = GetParam().path;
    auto ours = PathToText(testing::AsPath(path));
    ASSERT_TRUE(ours.has_value());
    EXPECT_EQ(*ours, OracleText(path));
}

std::vector<OracleCase> Cases() {
    std::vector<std::uint8_t> mac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    // The address field is 32 bytes wide whatever the address length, so the 6 bytes are padded
    // with zeros. The interface type follows as byte 33.
    mac.resize(32, 0);
    // These two nodes differ only in the interface type, so any difference in their text comes
    // from that byte.
    auto mac_ethernet = Cat({mac, {1}});
    auto mac_other = Cat({mac, {6}});
    // The layout is that of GptPartition with a 4-byte signature. The 12 zero bytes fill the rest
    // of the 16-byte signature field, so the data is again 38 bytes long.
    auto mbr = Cat({Le(1, 4),
                    Le(0x3F, 8),
                    Le(0x100000, 8),
                    Le(0x12345678, 4),
                    std::vector<std::uint8_t>(12, 0),
                    {1, 1}});
    // PCI data holds the function before the device, so {0x02, 0x1F} is device 0x1F, function 2.
    // Several cases pair a node with a near twin to reach another form: a vendor node with and
    // without data after its GUID, a URI node with and without text, serial settings with
    // different parity and stop bits. UnknownNodes keeps a known type with an unlisted subtype
    // apart from a type that is itself unknown. A new case needs only a name and a finished path.
    return {
        {"PciRootOnly", PciRoot(0).End()},
        {"SataDiskFile",
         PciRoot(0)
             .Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0x02, 0x1F})
             .Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, Cat({Le(0, 2), Le(0xFFFF, 2), Le(0, 2)}))
             .Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, GptPartition(1))
             .Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Wide("\\EFI\\BOOT\\BOOTX64.EFI"))
             .End()},
        {"MbrPartition", PathBuilder().Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, mbr).End()},
        {"PcieRootNvme",
         PathBuilder()
             .Node(ACPI_DEVICE_PATH, ACPI_DP, Cat({Le(PNP_EISA_ID(0x0A08), 4), Le(3, 4)}))
             .Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0x00, 0x04})
             .Node(MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, Cat({Le(1, 4), {1, 2, 3, 4, 5, 6, 7, 8}}))
             .End()},
        {"OtherAcpiDevices", PathBuilder()
                                 .Node(ACPI_DEVICE_PATH, ACPI_DP, Cat({Le(PNP_EISA_ID(0x0604), 4), Le(0, 4)}))
                                 .Node(ACPI_DEVICE_PATH, ACPI_DP, Cat({Le(PNP_EISA_ID(0x0501), 4), Le(1, 4)}))
                                 .Node(ACPI_DEVICE_PATH, ACPI_DP, Cat({Le(PNP_EISA_ID(0x0303), 4), Le(0, 4)}))
                                 .Node(ACPI_DEVICE_PATH, ACPI_DP, Cat({Le(0x44332211, 4), Le(0x10, 4)}))
                                 .End()},
        {"NetworkWithVlan", PciRoot(0)
                                .Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0x00, 0x02})
                                .Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, mac_ethernet)
                                .Node(MESSAGING_DEVICE_PATH, MSG_VLAN_DP, Le(100, 2))
                                .End()},
        {"MacOfOtherInterface", PathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, mac_other).End()},
        {"UsbAndScsi", PathBuilder()
                           .Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {1, 0})
                           .Node(MESSAGING_DEVICE_PATH, MSG_SCSI_DP, Cat({Le(1, 2), Le(2, 2)}))
                           .End()},
        {"FirmwareVolumeFile", PathBuilder()
                                   .Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, GuidBytes(0x10))
                                   .Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, GuidBytes(0xA0))
                                   .End()},
        {"VendorNodes", PathBuilder()
                            .Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, GuidBytes(0x30))
                            .Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, Cat({GuidBytes(0x30), {0xAB}}))
                            .Node(MESSAGING_DEVICE_PATH, 10, Cat({GuidBytes(0x40), {1, 2}}))
                            .Node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, GuidBytes(0x50))
                            .End()},
        {"SerialTerminal",
         PciRoot(0)
             .Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0x00, 0x1F})
             .Node(ACPI_DEVICE_PATH, ACPI_DP, Cat({Le(PNP_EISA_ID(0x0501), 4), Le(1, 4)}))
             .Node(MESSAGING_DEVICE_PATH, MSG_UART_DP, Cat({Le(0, 4), Le(115200, 8), {8, 1, 1}}))
             .Node(MESSAGING_DEVICE_PATH, MSG_VENDOR_DP,
                   {0x65, 0x60, 0xA6, 0xDF, 0x19, 0xB4, 0xD3, 0x11, 0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1,
                    0x4D})
             .End()},
        {"SerialTerminalSettings",
         PathBuilder()
             .Node(MESSAGING_DEVICE_PATH, MSG_UART_DP, Cat({Le(0, 4), Le(9600, 8), {7, 2, 3}}))
             .Node(MESSAGING_DEVICE_PATH, MSG_VENDOR_DP,
                   {0x53, 0x47, 0xC1, 0xE0, 0xBE, 0xF9, 0xD2, 0x11, 0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1,
                    0x4D})
             .End()},
        {"MemoryMappedAndCdrom",
         PathBuilder()
             .Node(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, Cat({Le(11, 4), Le(0x80000000, 8), Le(0x807FFFFF, 8)}))
             .Node(MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, Cat({Le(0, 4), Le(0x10, 8), Le(0x20, 8)}))
             .End()},
        {"ShortFormsAndNetwork",
         PathBuilder()
             .Node(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, {0xFF, 0xFF, 0xFF, 0xFF, 3, 1, 1})
             .Node(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, {0x81, 0x07, 0x67, 0x55, 8, 6, 0x50})
             .Node(MESSAGING_DEVICE_PATH, MSG_URI_DP, {'h', 't', 't', 'p', ':', '/', '/', 'a'})
             .Node(MESSAGING_DEVICE_PATH, MSG_URI_DP)
             .End()},
        {"ConsolesAndCards", PciRoot(0)
                                 .Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0x00, 0x02})
                                 .Node(ACPI_DEVICE_PATH, ACPI_ADR_DP, Le(0x80010100, 4))
                                 .Node(HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, Le(2, 4))
                                 .Node(MESSAGING_DEVICE_PATH, MSG_SD_DP, {1})
                                 .Node(MESSAGING_DEVICE_PATH, MSG_EMMC_DP, {0})
                                 .Node(MESSAGING_DEVICE_PATH, MSG_DEVICE_LOGICAL_UNIT_DP, {2})
                                 .Node(MESSAGING_DEVICE_PATH, MSG_ATAPI_DP, {0, 1, 0, 0})
                                 .End()},
        {"RamDiskAndLegacy", PathBuilder()
                                 .Node(MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP,
                                       Cat({Le(0x1000, 8),
                                            Le(0x1FFF, 8),
                                            {0x5A, 0x53, 0xAB, 0x77, 0xFC, 0x45, 0x4B, 0x62, 0x55, 0x60, 0xF7,
                                             0xB2, 0x81, 0xD1, 0xF9, 0x6E},
                                            Le(0, 2)}))
                                 .Node(BBS_DEVICE_PATH, BBS_BBS_DP, {2, 0, 0, 0, 'D', 'i', 's', 0})
                                 .Node(BBS_DEVICE_PATH, BBS_BBS_DP, {3, 0, 0, 0, 'C', 'D', 0})
                                 .End()},
        {"TwoFileNodes", PathBuilder()
                             .Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Wide("ab"))
                             .Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Wide("c"))
                             .End()},
        {"UnknownNodes", PathBuilder()
                             .Node(HARDWARE_DEVICE_PATH, 0x77, {1, 2, 3})
                             .Node(MESSAGING_DEVICE_PATH, 0x7E, {1, 2})
                             .Node(0x33, 0x7E, {1, 2})
                             .End()},
    };
}

// Without the name generator the tests would be numbered by position, and inserting a case would
// rename those after it. With it a test is called
// Paths/DevicePathTextOracle.MatchesLibefivar/PciRootOnly.
INSTANTIATE_TEST_SUITE_P(Paths, DevicePathTextOracle, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DevicePathText, InstancesAreSeparatedByCommas) {
    // The oracle stops at the first instance end, so each instance is compared on its own.
    auto first = PciRoot(0).Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0, 1});
    auto second = PciRoot(1);
    // PciRoot starts a builder of its own and cannot extend this one, so the second root is
    // written out as a node. It must stay equal to PciRoot(1), which supplies the expected text.
    auto both = PciRoot(0)
                    .Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0, 1})
                    .EndInstance()
                    .Node(ACPI_DEVICE_PATH, ACPI_DP, Cat({Le(PNP_EISA_ID(0x0A03), 4), Le(1, 4)}));
    // The vector returned by End() is a temporary that lives until the end of the full expression,
    // long enough for PathToText to return its own string. Keeping the AsPath pointer in a
    // variable would leave it dangling. The first half of the expected text is
    // PciRoot(0x0)/Pci(0x1,0x0).
    EXPECT_EQ(PathToText(testing::AsPath(both.End())),
              OracleText(first.End()) + "," + OracleText(second.End()));
}

TEST(DevicePathText, MalformedPathHasNoText) {
    // Only the length of the first node is wrong; a correct end node follows. The path must be
    // rejected for that zero length, at which a walk by length would stand still.
    std::vector<std::uint8_t> zero_length = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 0, 0, 0x7F, 0xFF, 4, 0};
    EXPECT_FALSE(PathToText(testing::AsPath(zero_length)).has_value());
}

TEST(DevicePathText, ShortKnownNodeUsesTheGenericForm) {
    // A PCI node two bytes short must not be read past its end.
    auto path = PathBuilder().Node(HARDWARE_DEVICE_PATH, HW_PCI_DP).End();
    // The expected text is written out here instead of coming from libefivar. The 1 is the subtype
    // HW_PCI_DP, and nothing follows the comma because the node is only its 4-byte header, with no
    // data to print.
    EXPECT_EQ(PathToText(testing::AsPath(path)), "HardwarePath(1,)");
}

} // namespace
} // namespace simvm::devpath
