// Boot option enumeration and descriptions (hexadecimal digits print in upper case): what each builder makes
// of USB string descriptors, ATA and SCSI disk information, SD and eMMC card registers, NVMe identify data,
// network paths and plain paths; equal descriptions numbered up to ten; removable devices first and empty
// drives skipped; options the enumeration made follow their devices while options the user made stay; the
// platform hook may change the list.
#include "boot_manager_fixture.h"

#include "devices/console_devices.h"
#include "devices/device_path_nodes.h"
#include "devices/disk.h"
#include "devices/folder_volume.h"
#include "devices/network_card.h"
#include "devices/platform_services.h"
#include "devices/storage_drivers.h"
#include "devices/usb_host_controller.h"

namespace {

namespace dev = simvm::devices;
using bm_test::Text;

// SataDisk() uses this as its default image, and the USB stick and the NVMe namespace carry it
// too. That it is not empty is what matters: a removable drive with an empty image is the case
// that the refresh skips.
const std::vector<std::uint8_t> kSector(4096, 0); // a medium without partitions or file system

// The tests share helpers that boot a machine with chosen devices, add SATA disks, and read
// descriptions back as strings, freeing what the library allocated.
class EnumerationTest : public bm_test::BootManagerFixture {
protected:
    // Left empty so that nothing boots before the test body. The devices differ per test, so a
    // test has to call Machine() or Boot() itself before it touches core_ or bm_.
    void SetUp() override {}
    // The devices are added from inside the Boot() callback, where core_ is already usable, and
    // the consoles come first. The order of calls in the callback is the order in which the
    // devices are added.
    void Machine(const std::function<void()>& devices) {
        Boot([&] {
            Add<dev::ConsoleDevices>(*core_);
            devices();
        });
    }
    // The port number alone tells two of these disks apart, since the PCI part of the path is
    // fixed. Without disk information the description falls back to a general one such as "UEFI
    // Hard Drive". An empty image stands for a drive without a medium.
    dev::Disk& SataDisk(std::uint16_t port, std::optional<dev::DiskInfoData> info = std::nullopt,
                        dev::BlockMedia media = {}, std::vector<std::uint8_t> image = kSector) {
        return Add<dev::Disk>(*core_,
                              dev::Path({dev::PciRootNode(), dev::PciNode(0x1F, 2), dev::SataNode(port)}),
                              media, std::move(image), std::move(info));
    }
    // The library hands out a pool buffer that the caller owns, so the text is copied before the
    // buffer is freed. A null result is not freed.
    std::u16string Describe(EFI_HANDLE handle) {
        CHAR16* text = bm_->BootDescriptionGet(handle);
        std::u16string out = Text(text);
        if (text != nullptr) {
            core_->FreePool(text);
        }
        return out;
    }
    // The descriptions of the options in "BootOrder" order.
    std::vector<std::u16string> Listed() {
        // The listing goes through the stored variables, so it shows what a refresh really wrote
        // and not what it held in memory. It also checks that the attributes are exactly
        // LOAD_OPTION_ACTIVE, so a test with hidden or inactive options cannot use it as it
        // stands.
        UINTN count = 0;
        LoadOptionRecord* options = bm_->BootOptionsGet(&count);
        std::vector<std::u16string> out;
        for (UINTN i = 0; i < count; ++i) {
            out.push_back(Text(options[i].Description));
            EXPECT_EQ(options[i].Attributes, LOAD_OPTION_ACTIVE);
        }
        // BootOptionsGet returns null when there is nothing to list, and LoadOptionArrayFree
        // answers null with an error, hence the check.
        if (options != nullptr) {
            bm_->LoadOptionArrayFree(options, count);
        }
        return out;
    }
};

TEST_F(EnumerationTest, EachBuilderDescribesItsDevice) {
    dev::Disk* ata = nullptr;
    dev::Disk* scsi = nullptr;
    dev::Disk* sd = nullptr;
    dev::Disk* emmc = nullptr;
    dev::Disk* emmc_boot = nullptr;
    dev::Disk* plain = nullptr;
    dev::Disk* cdrom = nullptr;
    dev::UsbHostController* usb = nullptr;
    dev::NvmeController* nvme = nullptr;
    dev::NetworkCard* nic = nullptr;
    dev::NetworkCard* vlan = nullptr;
    dev::FolderVolume* folder = nullptr;
    Machine([&] {
        // ATA identify strings are padded with spaces to a fixed width. The expected text
        // therefore ends in one space: the padding after "QM00005" is collapsed, not cut off.
        ata = &SataDisk(0, dev::DiskInfoData{gEfiDiskInfoAhciInterfaceGuid,
                                             {},
                                             dev::AtaIdentifyData("QEMU HARDDISK", "QM00005")});
        scsi =
            &SataDisk(1, dev::DiskInfoData{
                             gEfiDiskInfoScsiInterfaceGuid, dev::ScsiInquiryData("QEMU", "QEMU CD-ROM"), {}});
        // The serial number is printed low byte first, so 0x12345678 is expected as 78563412.
        // Manufacturer 0x03 becomes "SanDisk".
        sd = &Add<dev::Disk>(
            *core_, dev::Path({dev::PciRootNode(), dev::PciNode(6), dev::SdNode(0)}), dev::BlockMedia{},
            kSector,
            dev::DiskInfoData{gEfiDiskInfoSdMmcInterfaceGuid, dev::SdCidData(0x03, "SU08G", 0x12345678), {}});
        emmc = &Add<dev::Disk>(*core_, dev::Path({dev::PciRootNode(), dev::PciNode(7), dev::EmmcNode(0)}),
                               dev::BlockMedia{}, kSector,
                               dev::DiskInfoData{gEfiDiskInfoSdMmcInterfaceGuid,
                                                 dev::EmmcCidData(0x15, "BJTD4R", 0xA1B2C3D4),
                                                 {}});
        // This is the path of the eMMC disk above plus a controller node, and the value 1 in that
        // node gives "eMMC Boot 1". Manufacturer 0x99 has no name in the library and becomes
        // "Generic". The name "X" keeps its padding to six characters here, so six spaces stand
        // before the serial: five of padding and one separator.
        emmc_boot = &Add<dev::Disk>(
            *core_,
            dev::Path({dev::PciRootNode(), dev::PciNode(7), dev::EmmcNode(0), dev::ControllerNode(1)}),
            dev::BlockMedia{}, kSector,
            dev::DiskInfoData{gEfiDiskInfoSdMmcInterfaceGuid, dev::EmmcCidData(0x99, "X", 1), {}});
        plain = &SataDisk(2);
        cdrom = &SataDisk(3, std::nullopt, dev::BlockMedia{2048, true}, std::vector<std::uint8_t>(4096, 0));
        // The strings are padded on purpose: leading spaces go and inner runs shrink to one. The
        // empty serial still leaves its separator, which is why "UEFI Generic Flash Disk " ends in
        // a space.
        dev::UsbDeviceConfig stick;
        stick.manufacturer = u"  Generic ";
        stick.product_name = u"  Flash    Disk";
        stick.serial = u"";
        stick.storage = kSector;
        usb = &Add<dev::UsbHostController>(*core_, 0x1D, std::vector<dev::UsbDeviceConfig>{stick});
        // The namespace has identifier 7 but index 0. The description must end in 7, which shows
        // that the identifier is printed.
        nvme = &Add<dev::NvmeController>(*core_, 4, "QEMU NVMe Ctrl", "deadbeef",
                                         std::vector<dev::NvmeNamespaceConfig>{{7, kSector}});
        dev::NetworkCardConfig pxe;
        // The first entry keeps the defaults and is described as PXEv4, the second as HTTPv6. Both
        // belong to one card and so show the same MAC address.
        pxe.boots = {{}, dev::NetworkBootConfig{.http = true, .ipv6 = true}};
        nic = &Add<dev::NetworkCard>(*core_, pxe);
        dev::NetworkCardConfig tagged;
        // Changing the last byte is enough to tell the cards apart: the address ends in 57 where
        // the first card has 56. The VLAN number is printed in decimal, after the address.
        tagged.mac[5] = 0x57;
        tagged.pci_device = 5;
        tagged.vlan = 100;
        tagged.boots = {{}};
        vlan = &Add<dev::NetworkCard>(*core_, tagged);
        folder =
            &Add<dev::FolderVolume>(*core_, std::map<std::string, std::vector<std::uint8_t>>{{"x", {1}}}, 0);
    });
    // The stick's child handle is looked up below, so the host controller has to be connected
    // first, recursively, to reach the device behind it.
    ASSERT_EQ(core_->ConnectController(usb->Controller(), nullptr, nullptr, true), EFI_SUCCESS);
    EXPECT_EQ(Describe(ata->Handle()), u"UEFI QEMU HARDDISK QM00005 ");
    EXPECT_EQ(Describe(scsi->Handle()), u"UEFI QEMU QEMU CD-ROM ");
    EXPECT_EQ(Describe(sd->Handle()), u"UEFI SanDisk SU08G 78563412 SD Device");
    EXPECT_EQ(Describe(emmc->Handle()), u"UEFI Samsung BJTD4R D4C3B2A1 eMMC Device");
    EXPECT_EQ(Describe(emmc_boot->Handle()), u"UEFI Generic X      01000000 eMMC Boot 1");
    EXPECT_EQ(Describe(plain->Handle()), u"UEFI Hard Drive");
    EXPECT_EQ(Describe(cdrom->Handle()), u"UEFI DVD/CDROM");
    EXPECT_EQ(Describe(usb->Child(1)), u"UEFI Generic Flash Disk ");
    EXPECT_EQ(Describe(nvme->Namespace(0)), u"UEFI QEMU NVMe Ctrl deadbeef 7");
    EXPECT_EQ(Describe(nic->LoadFile(0)), u"UEFI PXEv4 (MAC:525400123456)");
    EXPECT_EQ(Describe(nic->LoadFile(1)), u"UEFI HTTPv6 (MAC:525400123456)");
    EXPECT_EQ(Describe(vlan->LoadFile(0)), u"UEFI PXEv4 (MAC:525400123457 VLAN100)");
    EXPECT_EQ(Describe(folder->Handle()), u"UEFI Non-Block Boot Device");
    // The first command sent must be an NVMe Identify (opcode 6) for the controller (CDW10 is 1),
    // which is why the namespace is 0. The UEFI timeout counts units of 100 ns, so 50000000 is 5
    // seconds, and 4096 bytes is the size of the identify data.
    ASSERT_FALSE(nvme->Commands().empty());
    const auto& identify = nvme->Commands().front();
    EXPECT_EQ(identify.opcode, 6);
    EXPECT_EQ(identify.nsid, 0u);
    EXPECT_EQ(identify.cdw10, 1u);
    EXPECT_EQ(identify.timeout, 50000000u);
    EXPECT_EQ(identify.transfer_length, 4096u);
    EXPECT_EQ(identify.flags, CDW10_VALID);
}

// A run of spaces becomes one, except at the start, where it disappears. A trailing run keeps one
// space, so "  a   b " becomes "a b " and a text of spaces alone becomes empty.
TEST_F(EnumerationTest, SpacesAreCollapsedAndNeverLead) {
    Boot();
    struct Case {
        std::u16string in;
        std::u16string out;
    } cases[] = {{u"  a   b ", u"a b "}, {u"   ", u""}, {u"ab", u"ab"}, {u" a  b  c", u"a b c"}};
    for (auto& c : cases) {
        std::u16string text = c.in;
        // The text is shortened in place and the result is its new length without the terminator.
        // The std::u16string keeps its old size, so the next check reads up to the terminator
        // through c_str().
        EXPECT_EQ(bm_->DescriptionSpacesCollapse(text.data()), c.out.size());
        EXPECT_EQ(std::u16string(text.c_str()), c.out);
    }
}

TEST_F(EnumerationTest, EqualDescriptionsAreNumberedAndRemovableDevicesComeFirst) {
    Machine([&] {
        for (std::uint16_t port = 0; port < 10; ++port) {
            SataDisk(port);
        }
        SataDisk(20, std::nullopt, dev::BlockMedia{512, true}, {}); // an empty removable drive: skipped
        SataDisk(21, std::nullopt, dev::BlockMedia{512, true});
    });
    bm_->BootOptionsRefresh();
    // The removable drive on port 21 was added last but is expected first. It is called
    // "DVD/CDROM" although its blocks are 512 bytes, so being removable decides the name and not
    // the block size.
    std::vector<std::u16string> expected = {u"UEFI DVD/CDROM", u"UEFI Hard Drive"};
    // The first of the equal disks keeps the bare name and numbering starts at 2 with the second.
    // Ten disks carry it to a number with two digits.
    for (int rank = 2; rank <= 10; ++rank) {
        const std::string digits = std::to_string(rank);
        expected.push_back(u"UEFI Hard Drive " + std::u16string(digits.begin(), digits.end()));
    }
    EXPECT_EQ(Listed(), expected);
    // Eleven options: one removable drive and ten hard drives. The empty drive on port 20 uses up
    // no number.
    EXPECT_EQ(Order(u"BootOrder"), (std::vector<UINT16>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    // Every enumerated option carries the marker.
    const auto option = *Global(u"Boot0003");
    // The marker is the option's optional data, which is the last part of a load option, so it is
    // the final 16 bytes of the variable.
    EXPECT_EQ(std::memcmp(option.data() + option.size() - 16, &gBootManagerAutoCreatedGuid, 16), 0);
}

TEST_F(EnumerationTest, EnumeratedOptionsFollowTheirDevicesAndUserOptionsStay) {
    dev::Disk* drive = nullptr;
    dev::Disk* second = nullptr;
    Machine([&] {
        SataDisk(0);
        drive = &SataDisk(1, std::nullopt, dev::BlockMedia{512, true}, {}); // no medium yet
    });
    // A user option for a device that is not there, and an enumerated one whose device is gone.
    SetGlobal(u"Boot0007",
              bm_test::LoadOptionBytes(1, u"Mine", dev::Path({dev::PciRootNode(), dev::PciNode(9)})));
    // Optional data equal to this GUID is what marks an option as made by the enumeration.
    // Boot0007 is stored without it and survives although its device is absent; Boot0004 carries
    // it and is deleted.
    const std::vector<std::uint8_t> marker(
        reinterpret_cast<const std::uint8_t*>(&gBootManagerAutoCreatedGuid),
        reinterpret_cast<const std::uint8_t*>(&gBootManagerAutoCreatedGuid) + 16);
    SetGlobal(u"Boot0004", bm_test::LoadOptionBytes(
                               1, u"UEFI Gone", dev::Path({dev::PciRootNode(), dev::PciNode(8)}), marker));
    SetOrder(u"BootOrder", {7, 4});
    bm_->BootOptionsRefresh();
    EXPECT_EQ(Listed(), (std::vector<std::u16string>{u"Mine", u"UEFI Hard Drive"}));
    // Number 4 left the order with its option, and the new hard drive takes 0, the lowest free
    // number, behind the user's option.
    EXPECT_EQ(Order(u"BootOrder"), (std::vector<UINT16>{7, 0}));

    // The medium arrives: the next refresh adds it at the end.
    drive->Block().ChangeMedia(kSector);
    bm_->BootOptionsRefresh();
    EXPECT_EQ(Listed(), (std::vector<std::u16string>{u"Mine", u"UEFI Hard Drive", u"UEFI DVD/CDROM"}));
    // Removable devices come first only among options added together. An order that already exists
    // is kept, so the late medium lands behind the hard drive.
    EXPECT_EQ(Order(u"BootOrder"), (std::vector<UINT16>{7, 0, 1}));

    // A changed description of the same device: the old option goes and a new one comes with a new number.
    Shutdown();
    Machine([&] {
        SataDisk(
            0, dev::DiskInfoData{gEfiDiskInfoAhciInterfaceGuid, {}, dev::AtaIdentifyData("NEW DISK", "S1")});
        second = &SataDisk(1, std::nullopt, dev::BlockMedia{512, true});
    });
    // Same path and marker as the disk on port 0, but with the description the disk had before.
    // The path alone is not enough for a match, so the refresh has to treat this option as stale.
    SetGlobal(u"Boot0000",
              bm_test::LoadOptionBytes(
                  1, u"UEFI Hard Drive",
                  dev::Path({dev::PciRootNode(), dev::PciNode(0x1F, 2), dev::SataNode(0)}), marker));
    SetOrder(u"BootOrder", {0});
    bm_->BootOptionsRefresh();
    EXPECT_EQ(Listed(), (std::vector<std::u16string>{u"UEFI DVD/CDROM", u"UEFI NEW DISK S1 "}));
    // Removing the stale option frees number 0, which goes to the removable drive as the first new
    // option. The renamed disk follows with 1.
    EXPECT_EQ(Order(u"BootOrder"), (std::vector<UINT16>{0, 1}));
    // Comparing the whole variable also covers the trailing space of the description, the full
    // path and the marker at the end.
    EXPECT_EQ(*Global(u"Boot0001"),
              bm_test::LoadOptionBytes(
                  1, u"UEFI NEW DISK S1 ",
                  dev::Path({dev::PciRootNode(), dev::PciNode(0x1F, 2), dev::SataNode(0)}), marker));
    (void)second;
}

TEST_F(EnumerationTest, ThePlatformHookMayReplaceTheList) {
    dev::PlatformBootManagerStandIn* hook = nullptr;
    Machine([&] {
        SataDisk(0);
        SataDisk(1);
        // The hook runs inside BootOptionsRefresh() and sees the enumerated list; its last entry
        // is the disk on port 1.
        hook = &Add<dev::PlatformBootManagerStandIn>(*core_, [&](const LoadOptionRecord* options, UINTN count,
                                                                 LoadOptionRecord** updated,
                                                                 UINTN* updated_count) {
            // Keep the last option only, renamed.
            void* block = nullptr;
            // The replacement record lives in a pool block that is not freed here: it passes to
            // the caller through *updated.
            core_->AllocatePool(EfiBootServicesData, sizeof(LoadOptionRecord), &block);
            auto* kept = static_cast<LoadOptionRecord*>(block);
            // The number is left unassigned because it is chosen when the option is stored. The
            // optional data is passed on, so the renamed option keeps the marker of an enumerated
            // one.
            bm_->LoadOptionInit(kept, LOAD_OPTION_NUMBER_UNASSIGNED, LoadOptionTypeBoot,
                                options[count - 1].Attributes, u"Platform Disk", options[count - 1].FilePath,
                                options[count - 1].OptionalData, options[count - 1].OptionalDataSize);
            *updated = kept;
            *updated_count = 1;
            return true;
        });
    });
    bm_->BootOptionsRefresh();
    EXPECT_EQ(hook->Calls(), 1u);
    // The disk on port 0 must be missing as well: the list from the hook replaces the enumerated
    // one and is not merged with it.
    EXPECT_EQ(Listed(), (std::vector<std::u16string>{u"Platform Disk"}));
}

} // namespace
