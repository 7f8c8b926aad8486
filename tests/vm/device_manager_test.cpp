// The device manager in the simulated machine: drivers' platform-setup form sets listed with their titles
// ("Missing String" for a title their package lacks), other classes left out, and network drivers' form
// sets gathered under one entry per MAC address (and VLAN), found through the driver's own path or through
// the children that opened the card's PCI I/O; a package without the title's first half leaves the device
// form as it was.
#include "settings_driver.h"
#include "suite_support.h"

#include "devices/network_card.h"
#include "hii/hii_database.h"

#include "Library/BootManagerUiLib.h"
#include "Library/DeviceManagerUiLib.h"
#include "Protocol/PciIo.h"

namespace vm_suite {
namespace {

namespace dev = simvm::devices;

const EFI_GUID kBootMaintenanceClass = {
    0xB2DEDC91, 0xD59F, 0x48D2, {0x89, 0x8A, 0x12, 0x49, 0x0C, 0x74, 0xA4, 0xE0}};

EFI_GUID SetGuid(std::uint8_t mark) {
    return {0x5E75E700u + mark, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
}

// A form set of one form with these classes; string 1 is its title.
std::vector<std::uint8_t> Forms(std::uint8_t mark, std::initializer_list<EFI_GUID> classes,
                                EFI_STRING_ID title = 1) {
    return ifr::Cat(
        {ifr::FormSet(SetGuid(mark), title, 1, classes), ifr::Form(1, 1), ifr::End(), ifr::End()});
}

std::vector<std::u16string> Items(Machine& machine) {
    std::vector<std::u16string> items;
    const auto view = machine.Hii().Forms().View();
    EXPECT_TRUE(view);
    if (view) {
        for (const auto& item : view->items) {
            if (item.selectable && !item.hidden) {
                items.push_back(item.prompt);
            }
        }
    }
    return items;
}

MachineConfig WithDrivers() {
    MachineConfig config;
    config.builtin_volume = false;
    config.configuration_drivers = false; // the settings drivers below only
    config.devices = [](Machine& machine) {
        dev::NetworkCardConfig card_config;
        card_config.vlan = 5;
        card_config.boots = {dev::NetworkBootConfig{}};
        auto& card = machine.Add<dev::NetworkCard>(machine.Core(), card_config);
        // Two drivers whose own paths end at the card's MAC node: one entry for both.
        machine.Add<SettingsDriver>(machine, card.MacPath(), Forms(1, {gEfiHiiPlatformSetupFormsetGuid}),
                                    std::vector<std::u16string>{u"Port Settings"});
        machine.Add<SettingsDriver>(machine, card.MacPath(), Forms(2, {gEfiHiiPlatformSetupFormsetGuid}),
                                    std::vector<std::u16string>{u"Port Extras"});
        // A driver on the card's PCI path whose child (the VLAN 5 interface) opened the card's PCI I/O.
        auto& vlan =
            machine.Add<SettingsDriver>(machine, card.PciPath(), Forms(3, {gEfiHiiPlatformSetupFormsetGuid}),
                                        std::vector<std::u16string>{u"Vlan Settings"});
        void* pci_io = nullptr;
        EXPECT_EQ(machine.Core().OpenProtocol(card.Pci(), gEfiPciIoProtocolGuid, &pci_io, vlan.Handle(),
                                              card.LoadFile(0), EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
                  EFI_SUCCESS);
        // Drivers without a MAC: listed by title, "Missing String" for a title the package lacks, and
        // form sets of other classes left out.
        machine.Add<SettingsDriver>(machine, 0x80, Forms(4, {gEfiHiiPlatformSetupFormsetGuid}),
                                    std::vector<std::u16string>{u"Disk Settings"});
        machine.Add<SettingsDriver>(machine, 0x90,
                                    Forms(5, {kBootMaintenanceClass, gEfiHiiPlatformSetupFormsetGuid}, 9),
                                    std::vector<std::u16string>{u"Untitled"});
        machine.Add<SettingsDriver>(machine, 0xA0, Forms(6, {kBootMaintenanceClass}),
                                    std::vector<std::u16string>{u"Maintenance Only"});
    };
    return config;
}

TEST(DeviceManager, ListsSetupFormSetsAndGathersNetworkFormsByMacAddress) {
    Drive drive(WithDrivers());
    drive.Select("Device Manager");
    drive.Then([](Machine& machine) {
        EXPECT_EQ(Items(machine),
                  (std::vector<std::u16string>{u"Network Device List", u"Disk Settings", u"Missing String"}));
        ASSERT_TRUE(fp::SelectItem(machine, "Network Device List"));
    });
    drive.Then([](Machine& machine) {
        EXPECT_EQ(Items(machine),
                  (std::vector<std::u16string>{u"MAC:52:54:00:12:34:56", u"MAC:52:54:00:12:34:56\\0005"}));
        ASSERT_TRUE(fp::SelectItem(machine, "MAC:52:54:00:12:34:56"));
    });
    drive.Then([](Machine& machine) {
        EXPECT_EQ(machine.Hii().Forms().View()->title, u"Network Device MAC:52:54:00:12:34:56");
        EXPECT_EQ(Items(machine), (std::vector<std::u16string>{u"Port Settings", u"Port Extras"}));
        fp::PressKey(machine, SCAN_ESC, 0);
    });
    drive.Then([](Machine& machine) { ASSERT_TRUE(fp::SelectItem(machine, "MAC:52:54:00:12:34:56\\0005")); });
    drive.Then([](Machine& machine) {
        EXPECT_EQ(Items(machine), (std::vector<std::u16string>{u"Vlan Settings"}));
        fp::PressKey(machine, SCAN_ESC, 0, 3);
    });
    drive.Select("Continue");
    EXPECT_EQ(drive.Run().kind, fp::BootEnd::Kind::Returned);
}

// Drops string Id from every language of the device manager's package, as a package that lacks it.
void DeviceManagerStringDrop(Machine& machine, EFI_STRING_ID id) {
    auto& database = machine.Hii().Database();
    for (EFI_HII_HANDLE handle : database.Handles()) {
        const auto* record = database.Find(handle);
        if (std::memcmp(&record->guid, &gDeviceManagerFormSetGuid, sizeof(EFI_GUID)) != 0) {
            continue;
        }
        std::vector<std::uint8_t> list(sizeof(EFI_HII_PACKAGE_LIST_HEADER));
        for (simvm::hii::LanguageStrings strings : record->languages) {
            ASSERT_GE(strings.strings.size(), id);
            strings.strings[id - 1].reset();
            const auto package = simvm::hii::EncodeStringPackage(strings);
            list.insert(list.end(), package.begin(), package.end());
        }
        list.insert(list.end(), {4, 0, 0, EFI_HII_PACKAGE_END});
        EFI_HII_PACKAGE_LIST_HEADER header{record->guid, static_cast<UINT32>(list.size())};
        std::memcpy(list.data(), &header, sizeof header);
        ASSERT_EQ(
            database.UpdatePackageList(handle, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(list.data())),
            EFI_SUCCESS);
        return;
    }
    ADD_FAILURE() << "no device manager package";
}

TEST(DeviceManager, WithoutTheTitleHeadStringChoosingAMacEntryLeavesTheDeviceFormAsItWas) {
    Drive drive(WithDrivers());
    drive.Select("Device Manager");
    drive.Select("Network Device List");
    drive.Select("MAC:52:54:00:12:34:56");
    drive.Then([](Machine& machine) {
        EXPECT_EQ(Items(machine), (std::vector<std::u16string>{u"Port Settings", u"Port Extras"}));
        DeviceManagerStringDrop(machine, 8); // "Network Device", the head of the form's title
        fp::PressKey(machine, SCAN_ESC, 0);
    });
    drive.Then([](Machine& machine) { ASSERT_TRUE(fp::SelectItem(machine, "MAC:52:54:00:12:34:56\\0005")); });
    drive.Then([](Machine& machine) {
        EXPECT_EQ(machine.Hii().Forms().View()->title, u"Network Device MAC:52:54:00:12:34:56");
        EXPECT_EQ(Items(machine), (std::vector<std::u16string>{u"Port Settings", u"Port Extras"}));
        fp::PressKey(machine, SCAN_ESC, 0, 3);
    });
    drive.Select("Continue");
    EXPECT_EQ(drive.Run().kind, fp::BootEnd::Kind::Returned);
}

} // namespace
} // namespace vm_suite
