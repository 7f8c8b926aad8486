// The driver health manager form in the machine of `vm-sim frontpage`, reached from the device manager:
// empty without a driver-health driver; every controller listed with its driver's and its own name and its
// state (healthy ones as text, those needing configuration as a goto to the driver's form set of the
// driver-health class, the others as actions); a repair from the list, fresh states and no strings left over
// when the form is opened again, names cut at 512 characters; and the configuration form set, which the boot
// manager opens before a boot, listing only the controllers that need configuration.
#include "suite_support.h"

#include "devices/driver_health_driver.h"

namespace vm_suite {
namespace {

namespace dev = simvm::devices;

constexpr EFI_GUID kHealthClassGuid = {
    0xF22FC20C, 0x8CF4, 0x45EB, {0x8E, 0x06, 0xAD, 0x4E, 0x50, 0xB9, 0x5D, 0xD3}};
constexpr EFI_GUID kDriverFormSetGuid = {
    0x1B2C3D4E, 0x5F60, 0x4172, {0x83, 0x94, 0xA5, 0xB6, 0xC7, 0xD8, 0xE9, 0xFA}};
constexpr EFI_GUID kPackageListGuid = {
    0xEBF8ED7C, 0x0DD1, 0x4787, {0x84, 0xF1, 0xF4, 0x8D, 0x53, 0x7D, 0xCA, 0xCF}};

struct Entry {
    std::string kind;
    std::string prompt;
};

std::vector<Entry> Entries(Machine& machine) {
    std::vector<Entry> out;
    const auto view = machine.Hii().Forms().View();
    if (view) {
        for (const auto& item : view->items) {
            if (!item.hidden) {
                out.push_back({item.kind, fp::Utf8(item.prompt)});
            }
        }
    }
    return out;
}

// The number of English strings of HealthRepairForm's package list.
std::size_t FormStrings(Machine& machine) {
    auto& database = machine.Hii().Database();
    for (EFI_HII_HANDLE handle : database.Handles()) {
        const auto* record = database.Find(handle);
        if (record != nullptr && std::memcmp(&record->guid, &kPackageListGuid, sizeof(EFI_GUID)) == 0) {
            std::size_t count = 0;
            while (database.String(handle, "en-US", static_cast<EFI_STRING_ID>(count + 1))) {
                count++;
            }
            return count;
        }
    }
    return 0;
}

TEST(DriverHealthForm, WithoutADriverHealthDriverTheManagerFormIsEmpty) {
    MachineConfig config;
    config.builtin_volume = false;
    Drive drive(config);
    drive.Select("Device Manager").Select("Driver Health Manager");
    std::vector<Entry> entries;
    drive.Then([&](Machine& machine) {
        entries = Entries(machine);
        throw fp::BootInterrupt{"looked"};
    });
    drive.Run();
    EXPECT_TRUE(entries.empty());
}

TEST(DriverHealthForm, TheManagerListsEveryControllerByStateAndRepairsFromTheList) {
    dev::DriverHealthDriver* driver = nullptr;
    MachineConfig config;
    config.builtin_volume = false;
    config.devices = [&](Machine& machine) {
        dev::DriverHealthConfig health;
        health.controllers = {
            {EfiDriverHealthStatusHealthy,
             EfiDriverHealthStatusHealthy,
             EfiDriverHealthStatusHealthy,
             {},
             u"Disk A"},
            {EfiDriverHealthStatusConfigurationRequired,
             EfiDriverHealthStatusHealthy,
             EfiDriverHealthStatusHealthy,
             {u"Needs settings"},
             u"Disk B"},
            {EfiDriverHealthStatusRepairRequired,
             EfiDriverHealthStatusHealthy,
             EfiDriverHealthStatusHealthy,
             {},
             u"Disk C"},
            {EfiDriverHealthStatusFailed,
             EfiDriverHealthStatusFailed,
             EfiDriverHealthStatusFailed,
             {},
             std::u16string(600, u'x')},
        };
        health.configuration_form_set = kDriverFormSetGuid;
        health.configuration_class = kHealthClassGuid;
        driver = &machine.Add<dev::DriverHealthDriver>(machine.Core(), machine.Hii().Database(), health);
    };
    Drive drive(config);
    drive.Select("Device Manager");
    std::size_t strings_built = 0;
    drive.Then([&](Machine& machine) {
        strings_built = FormStrings(machine);
        ASSERT_TRUE(fp::SelectItem(machine, "Driver Health Manager"));
    });
    std::vector<Entry> first;
    std::size_t strings_shown = 0;
    drive.Then([&](Machine& machine) {
        first = Entries(machine);
        strings_shown = FormStrings(machine);
        ASSERT_TRUE(fp::SelectItem(machine, "Health driver    Disk C"));
    });
    std::vector<Entry> after_repair;
    bool repaired = false;
    drive.Then([&](Machine& machine) {
        after_repair = Entries(machine);
        const auto& calls = driver->Calls();
        repaired = std::find(calls.begin(), calls.end(), "Repair") != calls.end();
        fp::PressKey(machine, SCAN_ESC, 0);
    });
    std::size_t strings_closed = 0;
    drive.Then([&](Machine& machine) {
        strings_closed = FormStrings(machine);
        ASSERT_TRUE(fp::SelectItem(machine, "Driver Health Manager"));
    });
    std::size_t strings_reopened = 0;
    drive.Then([&](Machine& machine) {
        strings_reopened = FormStrings(machine);
        throw fp::BootInterrupt{"looked"};
    });
    drive.Run();
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(first[0].kind, "text");
    EXPECT_EQ(first[0].prompt, "Health driver    Disk A");
    EXPECT_EQ(first[1].kind, "goto");
    EXPECT_EQ(first[1].prompt, "Health driver    Disk B");
    EXPECT_EQ(first[2].kind, "action");
    EXPECT_EQ(first[3].kind, "text");
    EXPECT_LE(first[3].prompt.size(), 512u); // the name is cut
    EXPECT_EQ(first[3].prompt.substr(0, 20), "Health driver    xxx");
    ASSERT_EQ(after_repair.size(), 4u);
    EXPECT_EQ(after_repair[2].kind, "text"); // repaired: healthy now
    EXPECT_TRUE(repaired);
    EXPECT_EQ(strings_closed, strings_built);
    EXPECT_GT(strings_shown, strings_built);
    // Reopened: the strings of the entries shown now, none left from the first visit (the repaired entry's
    // text is the same size as before).
    EXPECT_EQ(strings_reopened, strings_shown);
}

TEST(DriverHealthForm, NamesAreTakenInThePlatformLanguageWhereTheDriverHasThem) {
    MachineConfig config;
    config.builtin_volume = false;
    config.devices = [&](Machine& machine) {
        dev::DriverHealthConfig health;
        health.controllers = {
            // Failed: the controller is listed on its own (a wholly healthy driver is one entry).
            {EfiDriverHealthStatusFailed,
             EfiDriverHealthStatusFailed,
             EfiDriverHealthStatusFailed,
             {},
             u"Disk A",
             {{"fr-FR", u"Disque A"}}},
        };
        health.driver_names_in = {{"fr-FR", u"Pilote"}};
        machine.Add<dev::DriverHealthDriver>(machine.Core(), machine.Hii().Database(), health);
    };
    Drive drive(config);
    drive.Select("Device Manager");
    std::vector<Entry> english;
    drive.Then([&](Machine& machine) { ASSERT_TRUE(fp::SelectItem(machine, "Driver Health Manager")); });
    drive.Then([&](Machine& machine) {
        english = Entries(machine);
        fp::PressKey(machine, SCAN_ESC, 0);
    });
    std::vector<Entry> french;
    drive.Then([&](Machine& machine) {
        // "PlatformLang" is read each time the form opens.
        machine.Core().Variables().Set(u"PlatformLang", &gEfiGlobalVariableGuid, 6, 6, "fr-FR");
        ASSERT_TRUE(fp::SelectItem(machine, "Driver Health Manager"));
    });
    drive.Then([&](Machine& machine) {
        french = Entries(machine);
        throw fp::BootInterrupt{"looked"};
    });
    drive.Run();
    ASSERT_EQ(english.size(), 1u);
    EXPECT_EQ(english[0].prompt, "Health driver    Disk A");
    ASSERT_EQ(french.size(), 1u);
    EXPECT_EQ(french[0].prompt, "Pilote    Disque A");
}

// The boot manager opens the configuration form set before a boot when a controller asks for
// configuration: it lists only the entries in that state, as gotos to their drivers' form sets.
TEST(DriverHealthForm, TheConfigurationFormSetTheBootManagerOpensListsOnlyEntriesNeedingConfiguration) {
    constexpr EFI_GUID kConfigurationFormSetGuid = {
        0x4296D9F4, 0xF6FC, 0x4DDE, {0x86, 0x85, 0x8C, 0xE2, 0xD7, 0x9D, 0x90, 0xF0}};
    MachineConfig config;
    config.devices = [&](Machine& machine) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&kConfigurationFormSetGuid);
        machine.Core().Pcd().SetPtr(machine.Build().DriverHealthFormSetToken,
                                    std::vector<std::uint8_t>(bytes, bytes + sizeof(EFI_GUID)));
        dev::DriverHealthConfig health;
        health.controllers = {
            {EfiDriverHealthStatusConfigurationRequired,
             EfiDriverHealthStatusHealthy,
             EfiDriverHealthStatusHealthy,
             {},
             u"Disk B"},
            {EfiDriverHealthStatusFailed,
             EfiDriverHealthStatusFailed,
             EfiDriverHealthStatusFailed,
             {},
             u"Disk D"},
        };
        health.configuration_form_set = kDriverFormSetGuid;
        health.configuration_class = kHealthClassGuid;
        machine.Add<dev::DriverHealthDriver>(machine.Core(), machine.Hii().Database(), health);
    };
    Drive drive(config);
    drive.Select("Boot Manager");
    drive.Then([](Machine& machine) {
        const auto view = machine.Hii().Forms().View();
        ASSERT_TRUE(view);
        for (const auto& item : view->items) {
            if (item.selectable && !item.hidden) {
                ASSERT_TRUE(fp::SelectItem(machine, fp::Utf8(item.prompt)));
                return;
            }
        }
        FAIL() << Drive::Screen(machine);
    });
    std::vector<Entry> entries;
    std::u16string title;
    drive.Then([&](Machine& machine) {
        entries = Entries(machine);
        title = machine.Hii().Forms().View()->title;
        throw fp::BootInterrupt{"looked"};
    });
    drive.Run();
    EXPECT_EQ(title, u"Driver Health Manager");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].kind, "goto");
    EXPECT_EQ(entries[0].prompt, "Health driver    Disk B");
}

} // namespace
} // namespace vm_suite
