// The boot manager menu in the simulated machine: options made by libefiboot listed and booted, legacy
// options grouped by device type in the menu and in "BootOrder", hidden options keeping their question id,
// a failed boot waiting for a key, question ids naming no option, and the menu's own option starting
// FrontMenu again.
#include "suite_support.h"

#include "devices/folder_volume.h"
#include "machine.h"

#include "Library/BootManagerUiLib.h"
#include "Protocol/HiiConfigAccess.h"

extern "C" {
#include <efiboot.h>
}

namespace vm_suite {
namespace {

namespace dev = simvm::devices;

// The node that ends a device path: type 0x7F, subtype 0xFF and a length of 4, low byte first. The
// length counts the header itself, so the node carries no data. Paths built by hand here must
// finish with it, or a reader would run past their last node.
const std::vector<std::uint8_t> kEnd = {0x7F, 0xFF, 4, 0};

// A legacy (BBS) path: the BBS node with its device type and an empty description, then the end node.
std::vector<std::uint8_t> LegacyPath(std::uint16_t type) {
    // The length of 9 is the 4-byte header, two bytes of device type, two of status and the single
    // zero byte that closes the empty description. The type is stored low byte first, so 0x80
    // becomes the bytes 0x80, 0x00.
    std::vector<std::uint8_t> path = {
        0x05, 0x01, 9, 0, static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(type >> 8), 0, 0, 0};
    path.insert(path.end(), kEnd.begin(), kEnd.end());
    return path;
}

// A load option as libefiboot makes it.
std::vector<std::uint8_t> LibefibootOption(std::uint32_t attributes, const std::string& description,
                                           std::vector<std::uint8_t> path) {
    // With no buffer and a size of 0, libefiboot only works out how many bytes the option needs.
    // The second call below then writes into a buffer of exactly that size and must report the
    // same number.
    const ssize_t size = efi_loadopt_create(
        nullptr, 0, attributes, reinterpret_cast<efidp>(path.data()), static_cast<ssize_t>(path.size()),
        reinterpret_cast<unsigned char*>(const_cast<char*>(description.c_str())), nullptr, 0);
    EXPECT_GT(size, 0);
    std::vector<std::uint8_t> option(static_cast<std::size_t>(size));
    EXPECT_EQ(efi_loadopt_create(option.data(), size, attributes, reinterpret_cast<efidp>(path.data()),
                                 static_cast<ssize_t>(path.size()),
                                 reinterpret_cast<unsigned char*>(const_cast<char*>(description.c_str())),
                                 nullptr, 0),
              size);
    return option;
}

// The number is written as four upper-case hex digits, so 5 gives "Boot0005". Attribute 7 joins
// non-volatile, boot service access and runtime access, as the UEFI specification asks of boot
// variables.
void SetOption(Machine& machine, unsigned number, const std::vector<std::uint8_t>& option) {
    char name[16];
    std::snprintf(name, sizeof name, "Boot%04X", number);
    const std::u16string wide = fp::Utf16(name);
    machine.Core().Variables().Set(wide.c_str(), &gEfiGlobalVariableGuid, 7, option.size(), option.data());
}

// "BootOrder" is a packed array of 16-bit option numbers, so the size passed is two bytes for each
// entry.
void SetOrder(Machine& machine, const std::vector<std::uint16_t>& order) {
    machine.Core().Variables().Set(u"BootOrder", &gEfiGlobalVariableGuid, 7, order.size() * 2, order.data());
}

// Reads "BootOrder" back from the variables left by a run. A missing variable gives an empty
// vector, the same result as a variable with no entries.
std::vector<std::uint16_t> Order(const std::map<std::pair<std::u16string, std::array<std::uint8_t, 16>>,
                                                simvm::dxe::VariableStore::Variable>& variables) {
    std::array<std::uint8_t, 16> key{};
    // The store is keyed by name and the vendor GUID as 16 raw bytes, so the GUID is copied as it
    // lies in memory, not formatted.
    std::memcpy(key.data(), &gEfiGlobalVariableGuid, 16);
    const auto found = variables.find({u"BootOrder", key});
    std::vector<std::uint16_t> order;
    if (found != variables.end()) {
        order.resize(found->second.data.size() / 2);
        std::memcpy(order.data(), found->second.data.data(), order.size() * 2);
    }
    return order;
}

// The menu as shown: subtitles and options between the fixed lines, with the question ids of the options.
std::vector<std::string> MenuLines(Machine& machine) {
    std::vector<std::string> lines;
    const auto view = machine.Hii().Forms().View();
    EXPECT_TRUE(view);
    // The expectation above records the failure but does not stop the function, so this return
    // keeps the loop from reading a view that is not there.
    if (!view) {
        return lines;
    }
    for (const auto& item : view->items) {
        // Hidden items, blank lines, the menu's heading and the help lines starting with "Use the"
        // are the same for every list, so they are dropped. What remains depends on the boot
        // options alone, and an empty list gives an empty vector.
        if (item.hidden || item.prompt.empty() || item.prompt == u"Boot Manager Menu" ||
            item.prompt.rfind(u"Use the", 0) == 0) {
            continue;
        }
        // An option becomes its prompt and question id, as in "HD A #1"; other items become
        // bracketed subtitles, as in "[Legacy CD ROM]". A test can therefore compare text,
        // grouping and ids in one vector.
        lines.push_back(item.kind == "action" ? fp::Utf8(item.prompt) + " #" + std::to_string(item.question)
                                              : "[" + fp::Utf8(item.prompt) + "]");
    }
    return lines;
}

// A volume holding the test loader where removable media keep their boot file.
dev::FolderVolume& LoaderVolume(Machine& machine, std::uint32_t index) {
    return machine.Add<dev::FolderVolume>(
        machine.Core(),
        std::map<std::string, std::vector<std::uint8_t>>{
            {"EFI/BOOT/BOOTX64.EFI", simvm::devices::testing::ReadFile(fp::LoaderImage())}},
        index);
}

// Leaves out the built-in volume, so that it adds no boot option to the list a test expects. The
// callback prepares the variables and devices; it may be empty, as in the test without
// "BootOrder".
MachineConfig WithoutVolume(std::function<void(Machine&)> devices) {
    MachineConfig config;
    config.builtin_volume = false;
    config.devices = std::move(devices);
    return config;
}

// The two hard drive options are stored at places 0 and 2 with a CD between them. Grouping must
// bring them together in the menu and also rewrite the order from 0,1,2,3,4,5 to 0,2,1,3,4,5.
TEST(BootManagerMenu, LegacyOptionsAreGatheredByDeviceTypeInTheMenuAndInBootOrder) {
    Drive drive(WithoutVolume([](Machine& machine) {
        SetOption(machine, 0, LibefibootOption(1, "HD A", LegacyPath(2)));
        SetOption(machine, 1, LibefibootOption(1, "CD B", LegacyPath(3)));
        SetOption(machine, 2, LibefibootOption(1, "HD C", LegacyPath(2)));
        SetOption(machine, 3, LibefibootOption(1, "BEV D", LegacyPath(0x80)));
        SetOption(machine, 4, LibefibootOption(1, "Odd E", LegacyPath(0xFF)));
        // A BBS node too short to hold a device type is no legacy option: it keeps its place, in no group.
        std::vector<std::uint8_t> short_bbs = {0x05, 0x01, 4, 0};
        short_bbs.insert(short_bbs.end(), kEnd.begin(), kEnd.end());
        SetOption(machine, 5, LibefibootOption(1, "Short F", short_bbs));
        SetOrder(machine, {0, 1, 2, 3, 4, 5});
    }));
    drive.Select("Boot Manager");
    drive.Then([](Machine& machine) {
        // Question ids follow the place in the grouped list, not the "Boot####" number: "CD B" is
        // Boot0001 but comes third, so its id is 3. Subtitles use up no id. "Short F" follows the
        // last group without a subtitle of its own.
        EXPECT_EQ(MenuLines(machine),
                  (std::vector<std::string>{"[Legacy Hard Drive]", "HD A #1", "HD C #2", "[Legacy CD ROM]",
                                            "CD B #3", "[Legacy BEV]", "BEV D #4", "[Legacy Unknown Device]",
                                            "Odd E #5", "Short F #6"}));
        // Escape leaves the boot manager, so that the next step can find "Continue" on the front
        // page.
        fp::PressKey(machine, SCAN_ESC, 0);
    });
    drive.Select("Continue");
    drive.Run([](Machine&) {
        EXPECT_NE(simvm::machine().debug_console().output().find(
                      "[BootManagerDxe] ==== Find Legacy Boot Option  0x0! ==== \r\n"),
                  std::string::npos);
    });
    // Checked after the run, on the variables it left, so this covers the stored order as well as
    // the one displayed.
    EXPECT_EQ(Order(drive.Variables()), (std::vector<std::uint16_t>{0, 2, 1, 3, 4, 5}));
}

TEST(BootManagerMenu, AHiddenOptionTakesAQuestionIdAndTheChoiceBootsTheOptionOfThatPlace) {
    std::vector<std::uint8_t> volume_path;
    Drive drive(WithoutVolume([&](Machine& machine) {
        // The volume has to be added first, because both options are built from its device path.
        volume_path = LoaderVolume(machine, 7).DevicePath();
        // Attribute 1 marks the option active and 8 marks it hidden, so "A" is a valid option that
        // the menu must not show, though it still takes question id 1.
        SetOption(machine, 0, LibefibootOption(1 | 8, "A", volume_path));
        SetOption(machine, 1, LibefibootOption(1, "B", volume_path));
        SetOrder(machine, {0, 1});
    }));
    drive.Select("Boot Manager");
    drive.Then([](Machine& machine) {
        const auto lines = MenuLines(machine);
        // Only the first line is compared, since the volume can bring an enumerated option of its
        // own after the stored ones. The id of 2 shows that hidden "A" was counted; without that,
        // choosing "B" would lead to the option before it.
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 1),
                  (std::vector<std::string>{"B #2"}));
        ASSERT_TRUE(fp::SelectItem(machine, "B"));
    });
    drive.Then([](Machine& machine) {
        EXPECT_EQ(machine.Hii().Forms().View()->title, u"Boot Manager"); // back in the menu after the boot
        fp::PressKey(machine, SCAN_ESC, 0);
    });
    drive.Select("Continue");
    drive.Run();
    EXPECT_NE(fp::Utf8(drive.Written()).find("Loader: started"), std::string::npos);
}

TEST(BootManagerMenu, AFailedBootWaitsForAKeyAndTheMenuComesBack) {
    Drive drive(WithoutVolume([](Machine& machine) {
        // A file path node (type 4, subtype 4) for the name "none". Its length of 14 is the 4-byte
        // header plus five UTF-16 units, the closing zero included. The machine has no volume that
        // could hold such a file, so the boot must fail.
        std::vector<std::uint8_t> missing = {0x04, 0x04, 14, 0, 'n', 0, 'o', 0, 'n', 0, 'e', 0, 0, 0};
        missing.insert(missing.end(), kEnd.begin(), kEnd.end());
        SetOption(machine, 0, LibefibootOption(1, "Broken", missing));
        SetOrder(machine, {0});
    }));
    drive.Select("Boot Manager");
    drive.Select("Broken");
    drive.Then([](Machine& machine) {
        EXPECT_TRUE(Drive::Shows(machine, "Press any key to continue...")) << Drive::Screen(machine);
        EXPECT_FALSE(machine.Hii().Forms().View()->kind.empty());
        // An ordinary character with scan code 0 is enough to go on; the prompt asks for no
        // special key.
        fp::PressKey(machine, 0, u'q');
    });
    drive.Then([](Machine& machine) {
        EXPECT_TRUE(Drive::Shows(machine, "Boot Manager Menu"));
        fp::PressKey(machine, SCAN_ESC, 0);
    });
    drive.Select("Continue");
    EXPECT_EQ(drive.Run().kind, fp::BootEnd::Kind::Returned);
}

// Ids start at 1, so 0 lies before the list and 3 lies after its two entries. The test calls the
// callback directly, because the browser only sends ids of items that are on the form.
TEST(BootManagerMenu, AQuestionIdOfZeroOrPastTheListBootsNothing) {
    Drive drive(WithoutVolume([](Machine& machine) {
        SetOption(machine, 0, LibefibootOption(1, "Only", LoaderVolume(machine, 3).DevicePath()));
        SetOrder(machine, {0});
    }));
    drive.Then([](Machine& machine) {
        // The menu's callback, called as the browser would with a choice of question 0 and of question 3.
        EFI_HII_CONFIG_ACCESS_PROTOCOL* access = nullptr;
        // More than one handle can publish config access, so the menu's is found by its device
        // path. The path pointer starts as null for each handle, and one that stays null is passed
        // over.
        for (EFI_HANDLE handle : machine.Core().HandlesWith(gEfiHiiConfigAccessProtocolGuid)) {
            void* path = nullptr;
            machine.Core().HandleProtocol(handle, gEfiDevicePathProtocolGuid, &path);
            const EFI_GUID kMenuPathGuid = {
                0x1DDDBE15, 0x481D, 0x4D2B, {0x82, 0x77, 0xB1, 0x91, 0xEA, 0xF6, 0x65, 0x25}};
            if (path != nullptr &&
                std::memcmp(static_cast<std::uint8_t*>(path) + 4, &kMenuPathGuid, 16) == 0) {
                void* interface = nullptr;
                machine.Core().HandleProtocol(handle, gEfiHiiConfigAccessProtocolGuid, &interface);
                access = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(interface);
            }
        }
        ASSERT_NE(access, nullptr);
        // The callback returns success even when it boots nothing, so its status cannot tell the
        // cases apart. The number of image loads before and after does.
        const std::size_t loads = machine.Core().LoadImageCalls().size();
        EFI_IFR_TYPE_VALUE value{};
        EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
        // The list holds the stored option and the one enumerated for the volume: 3 is past it.
        for (EFI_QUESTION_ID id : {0, 3}) {
            EXPECT_EQ(access->Callback(access, EFI_BROWSER_ACTION_CHANGED, id, EFI_IFR_TYPE_ACTION, &value,
                                       &request),
                      EFI_SUCCESS);
        }
        EXPECT_EQ(machine.Core().LoadImageCalls().size(), loads);
        // The counterpart to the loop above: id 1 is in the list and must raise the load count,
        // which shows that the unchanged count really came from the ids.
        EXPECT_EQ(
            access->Callback(access, EFI_BROWSER_ACTION_CHANGED, 1, EFI_IFR_TYPE_ACTION, &value, &request),
            EFI_SUCCESS);
        EXPECT_GT(machine.Core().LoadImageCalls().size(), loads);
        // A null value is refused even with a valid id, and an action other than a change is
        // reported as unsupported.
        EXPECT_EQ(
            access->Callback(access, EFI_BROWSER_ACTION_CHANGED, 1, EFI_IFR_TYPE_ACTION, nullptr, &request),
            EFI_INVALID_PARAMETER);
        EXPECT_EQ(
            access->Callback(access, EFI_BROWSER_ACTION_RETRIEVE, 1, EFI_IFR_TYPE_ACTION, &value, &request),
            EFI_UNSUPPORTED);
        ASSERT_TRUE(fp::SelectItem(machine, "Continue"));
    });
    EXPECT_EQ(drive.Run().kind, fp::BootEnd::Kind::Returned);
}

// With no built-in volume, no added devices and no stored options there is nothing to list. The
// menu must then leave "BootOrder" alone and not create an empty one, so the log of writes is
// searched rather than the final variables.
TEST(BootManagerMenu, WithoutBootOrderNothingIsWrittenAndTheListIsEmpty) {
    Drive drive(WithoutVolume({}));
    drive.Select("Boot Manager");
    drive.Then([](Machine& machine) {
        EXPECT_TRUE(MenuLines(machine).empty());
        for (const auto& write : machine.Core().Variables().Writes()) {
            EXPECT_NE(write.name, u"BootOrder");
        }
        fp::PressKey(machine, SCAN_ESC, 0);
    });
    drive.Select("Continue");
    drive.Run();
}

// The option's path names FrontMenu itself, so booting it runs a second FrontMenu while the first
// is still waiting in its boot manager.
TEST(BootManagerMenu, TheMenusOwnOptionStartsFrontMenuAgain) {
    Drive drive(WithoutVolume([](Machine& machine) {
        SetOption(machine, 0, LibefibootOption(1, "Front Menu", machine.FrontMenuPath()));
        SetOrder(machine, {0});
    }));
    drive.Select("Boot Manager");
    drive.Select("Front Menu");
    drive.Then([](Machine& machine) {
        EXPECT_EQ(machine.Hii().Forms().Depth(), 2u); // the front page of the second FrontMenu
        EXPECT_EQ(machine.Hii().Forms().View()->title, u"Front Page");
        // This "Continue" ends only the second FrontMenu. The depth then falls from 2 to 1 and the
        // first one's boot manager is on top again, so the outer menu still needs its own escape
        // and "Continue".
        ASSERT_TRUE(fp::SelectItem(machine, "Continue"));
    });
    drive.Then([](Machine& machine) {
        EXPECT_EQ(machine.Hii().Forms().Depth(), 1u);
        EXPECT_EQ(machine.Hii().Forms().View()->title, u"Boot Manager");
        fp::PressKey(machine, SCAN_ESC, 0);
    });
    drive.Select("Continue");
    const fp::BootEnd end = drive.Run([](Machine&) {
        const std::string& debug = simvm::machine().debug_console().output();
        EXPECT_NE(debug.find("[Bds] Booting Boot Manager Menu.\r\n"), std::string::npos);
    });
    EXPECT_EQ(end.kind, fp::BootEnd::Kind::Returned);
    EXPECT_EQ(end.status, EFI_SUCCESS);
}

} // namespace
} // namespace vm_suite
