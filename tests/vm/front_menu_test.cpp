// FrontMenu's entry and front page in the simulated machine: the main road in every build, the banner as
// dmidecode reads the same SMBIOS records, the language selector and "PlatformLang", front-page entries of
// other drivers, the reset prompt, the display-mode switches and their build settings, and the teardown.
#include "settings_driver.h"
#include "suite_support.h"

#include "devices/smbios_tables.h"
#include "hii/ifr_form_set.h"
#include "hii/tests/hii_test_support.h"
#include "hii/tests/ifr_builder.h"

#include "Library/BootManagerUiLib.h"
#include "Protocol/HiiConfigAccess.h"

#include <fstream>

namespace vm_suite {
namespace {

namespace dev = simvm::devices;

// LanguageOptions compares this GUID with that of each parsed form set to pick the front page out
// of the registered packages.
const EFI_GUID kFrontPageFormSet = {
    0x9E0C30BC, 0x3F06, 0x4BA6, {0x82, 0x88, 0x09, 0x17, 0x9B, 0x85, 0x5D, 0xBE}};
// Compared with the caller id of reported status codes, so that the progress check leaves out
// codes of other modules.
const EFI_GUID kFrontMenuId = {0x462CAA21, 0x7614, 0x4503, {0x83, 0x6E, 0x8A, 0xB6, 0xF4, 0x66, 0x23, 0x31}};

// The parameter is the build's name, copied into MachineConfig::build, so one test body runs once
// per build.
class MainRoad : public ::testing::TestWithParam<const char*> {};

// Runs the default script from start to end through RunScript, then judges the run by its report
// and its printed output. The exit status is checked first, with the output as its message, so a
// script that fails shows what it printed.
TEST_P(MainRoad, TheBuiltInScriptBootsTheLoaderFromTheBootManagerMenuAndContinues) {
    MachineConfig config;
    config.build = GetParam();
    const ScriptRun run = RunScript(config, fp::DefaultScript());
    EXPECT_EQ(run.report.exit_status, 0) << run.output;
    // Asserted, not just expected, because the lines below index boots[0].
    ASSERT_EQ(run.report.boots.size(), 1u);
    EXPECT_EQ(run.report.boots[0].kind, fp::BootEnd::Kind::Returned);
    EXPECT_EQ(run.report.boots[0].status, EFI_SUCCESS);
    // The script's output must show the variable in French with its attributes, while the check
    // below finds English in the final variables. Together they prove that the language was
    // changed during the run and then put back.
    EXPECT_NE(run.output.find("PlatformLang-8be4df61-93ca-11d2-aa0d-00e098032b8c NV,BS,RT \"fr-FR\""),
              std::string::npos);
    EXPECT_EQ(VariableOf(run.report, u"PlatformLang"),
              (std::vector<std::uint8_t>{'e', 'n', '-', 'U', 'S', 0})); // back in English for the next run
    EXPECT_NE(run.output.find("\"UEFI Non-Block Boot Device\""), std::string::npos);
    EXPECT_NE(run.output.find("returned EFI_SUCCESS"), std::string::npos);
}

// No name generator is given, so the cases are numbered by their place in this list, and
// reordering the builds renames them.
INSTANTIATE_TEST_SUITE_P(Builds, MainRoad, ::testing::Values("plain-tdx", "plain", "sev", "tdx"));

// The banner's figures as dmidecode reads the machine's SMBIOS dump.
struct DmiFigures {
    // Dmidecode fills these from text. A figure whose line does not appear keeps its empty or zero
    // default, which the ASSERT_EQ lines of the banner test catch for the first three.
    std::string product;
    // The processor and its speed belong to the first populated socket, not simply to the first
    // record.
    std::string processor;
    unsigned megahertz = 0;
    // The sum over the "Range Size" lines, in MB.
    std::uint64_t megabytes = 0;
};

// Writes the dump to a file, lets dmidecode print it, and scans the text line by line. No record
// structure is tracked: the result rests on the order in which dmidecode prints a processor's
// lines, which is Version, Current Speed, then Status.
DmiFigures Dmidecode(const std::vector<std::uint8_t>& dump) {
    // The process id keeps test processes that run at the same time from sharing one file.
    const auto file = simvm::devices::testing::ImageCache() / ("banner-" + std::to_string(getpid()) + ".bin");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // dmidecode opens the file. A named stream would have to be closed first.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(dump.data()), static_cast<std::streamsize>(dump.size()));
    std::istringstream text(
        simvm::devices::testing::CommandOutput("dmidecode --from-dump '" + file.string() + "'"));
    std::filesystem::remove(file);
    DmiFigures figures;
    std::string line;
    std::string version;
    // Set at the first populated processor. From then on, later processors change neither the
    // speed nor the name.
    bool populated_seen = false;
    while (std::getline(text, line)) {
        // Gives the text after the key if the line contains it, and otherwise nothing, so each
        // branch below both tests the line and takes its value.
        const auto value = [&](const char* key) -> std::optional<std::string> {
            const auto at = line.find(key);
            return at == std::string::npos ? std::nullopt
                                           : std::optional<std::string>(line.substr(at + std::strlen(key)));
        };
        if (auto product = value("Product Name: ")) {
            // The leading tab limits the match to a field named exactly "Version", not one that
            // ends in that word. The value is only held here, because whether its processor is
            // populated is known a few lines later.
            figures.product = *product;
        } else if (auto v = value("\tVersion: ")) {
            version = *v;
        } else if (auto speed = value("Current Speed: ")) {
            // Speed comes before status, so it is stored on trial and overwritten by the next
            // processor until a populated one is found. With the records of the banner test, 1000
            // is stored for the absent socket 0, then 3150 for socket 1, whose status line ends
            // the search, and 1800 is ignored.
            if (!populated_seen) {
                // stoul reads the leading digits and stops at the unit that follows them.
                figures.megahertz = static_cast<unsigned>(std::stoul(*speed));
            }
        } else if (auto status = value("Status: Populated")) {
            if (!populated_seen) {
                figures.processor = version;
                populated_seen = true;
            }
        } else if (auto range = value("Range Size: ")) {
            std::istringstream parts(*range);
            std::uint64_t amount = 0;
            std::string unit;
            parts >> amount >> unit;
            // Brings each range to MB before adding: "2 GB" gives 2 * 1024 = 2048. Amounts in
            // neither GB nor TB are added as they are.
            figures.megabytes += unit == "GB" ? amount * 1024 : unit == "TB" ? amount * 1024 * 1024 : amount;
        }
    }
    return figures;
}

// One set of records feeds both sides: the machine shows its banner from them, and dmidecode reads
// their dump. The figures read by dmidecode are checked first, so that a parsing error there is
// not taken for a banner error.
TEST(FrontPage, TheBannerShowsWhatDmidecodeReadsFromTheSameRecords) {
    MachineConfig config;
    // Leaves out the machine's own SMBIOS tables, so the records added below are the ones in use.
    config.smbios = false;
    std::vector<std::uint8_t> dump;
    config.devices = [&](Machine& machine) {
        auto& smbios = machine.Add<dev::SmbiosStandIn>(
            machine.Core(),
            std::vector<dev::SmbiosRecord>{dev::SmbiosFirmwareRecord("Vendor", "9.9", "02/03/2024"),
                                           dev::SmbiosSystemRecord("Maker", "Banner Test Machine"),
                                           dev::SmbiosProcessorRecord("Socket 0", "Absent CPU", 1000, false),
                                           dev::SmbiosProcessorRecord("Socket 1", "Test CPU", 3150, true),
                                           dev::SmbiosProcessorRecord("Socket 2", "Second CPU", 1800, true),
                                           dev::SmbiosMemoryRangeRecord(0, 0x7FFFFFFF),
                                           dev::SmbiosMemoryRangeRecord(0x100000000ull, 0x47FFFFFFFFFull)});
        // The dump is copied out while the machine is being set up, because it is needed after the
        // run has ended.
        dump = smbios.Dump();
        // This setting is what brings up the test key warning expected in row 5.
        machine.Core().Pcd().Set(machine.Build().TestKeyToken, 1);
    };
    std::string screen;
    Drive drive(config);
    drive.Then([&](Machine& machine) {
        // The screen is kept as text before Escape leaves the front page and ends the boot.
        screen = Drive::Screen(machine);
        fp::PressKey(machine, SCAN_ESC, 0);
    });
    drive.Run();
    const DmiFigures dmi = Dmidecode(dump);
    ASSERT_EQ(dmi.product, "Banner Test Machine");
    ASSERT_EQ(dmi.processor, "Test CPU");
    ASSERT_EQ(dmi.megahertz, 3150u);
    const auto rows = [&] {
        std::vector<std::string> out;
        std::istringstream in(screen);
        for (std::string row; std::getline(in, row);) {
            out.push_back(row);
        }
        return out;
    }();
    // Stops here if the screen is too short, since rows up to index 5 are read below.
    ASSERT_GE(rows.size(), 6u);
    EXPECT_EQ(rows[1], " " + dmi.product);
    // Just the start of the row is compared, one blank plus the name, because the same row carries
    // the speed at its right end.
    EXPECT_EQ(rows[2].substr(0, 1 + dmi.processor.size()), " " + dmi.processor);
    // The 3150 MHz of the record are shown as "3.15 GHz", which is 8 characters, hence the cut at
    // 8 from the end.
    EXPECT_EQ(rows[2].substr(rows[2].size() - 8), "3.15 GHz"); // right-aligned
    EXPECT_NE(rows[3].find(std::to_string(dmi.megabytes) + " MB RAM"), std::string::npos);
    // The first range is 2 GB, or 2048 MB. The second runs from 4 GB up to 0x48000000000, which is
    // 4608 - 4 = 4604 GB, or 4604 * 1024 = 4714496 MB.
    EXPECT_EQ(dmi.megabytes, 2048u + 4714496u);
    EXPECT_EQ(rows[5], " WARNING: Test key detected.");
}

TEST(FrontPage, WithoutSmbiosTheBannerStaysEmpty) {
    MachineConfig config;
    config.smbios = false;
    Drive drive(config);
    drive.Then([](Machine& machine) {
        const auto rows = fp::ScreenRows(machine.Core().Screen());
        // Rows 1 to 5 are those the banner test above finds filled; row 0 is not part of the
        // check.
        for (int row = 1; row <= 5; ++row) {
            EXPECT_EQ(rows[row], "") << row;
        }
        fp::PressKey(machine, SCAN_ESC, 0);
    });
    EXPECT_EQ(drive.Run().kind, fp::BootEnd::Kind::Returned);
}

// The language options of the front page's one-of as its form now holds them.
std::vector<std::pair<std::u16string, bool>> LanguageOptions(Machine& machine) {
    std::vector<std::pair<std::u16string, bool>> out;
    auto& database = machine.Hii().Database();
    for (EFI_HII_HANDLE handle : database.Handles()) {
        // Reads the forms from the HII database, not from the screen, because the default flag of
        // an option is not part of what the screen shows. If the form set or the question is not
        // found, the result is empty.
        for (const auto& package : database.FormsPackages(handle)) {
            for (const auto& set : simvm::hii::ParseFormSets(package).form_sets) {
                if (std::memcmp(&set.guid, &kFrontPageFormSet, sizeof(EFI_GUID)) != 0) {
                    continue;
                }
                // 0x1002 is the question id of the language one-of and has to match the one in the
                // front page's form.
                if (const auto* question = set.Question(0x1002)) {
                    for (const auto& option : question->options) {
                        // An option holds a string id, which is looked up in English. A missing
                        // string becomes "?", so it shows up in a comparison instead of being
                        // skipped.
                        out.emplace_back(database.String(handle, "en-US", option.text).value_or(u"?"),
                                         (option.flags & EFI_IFR_OPTION_DEFAULT) != 0);
                    }
                }
            }
        }
    }
    return out;
}

// The first boot goes through a successful write and then a failing one; the second starts with
// both language variables already set.
TEST(FrontPage, TheLanguageSelectorOffersTheCodesInTheirOwnLanguageAndWritesPlatformLang) {
    Drive drive{MachineConfig{}};
    drive.Select("Select Language");
    drive.Then([](Machine& machine) {
        const auto view = machine.Hii().Forms().View();
        ASSERT_TRUE(view);
        std::vector<std::u16string> shown;
        for (const auto& item : view->items) {
            shown.push_back(item.prompt);
        }
        EXPECT_EQ(shown, (std::vector<std::u16string>{u"Standard English", u"Standard Fran\u00E7ais",
                                                      u"English", u"Fran\u00E7ais"}));
        // No "PlatformLang" yet: no option is the default.
        for (const auto& [text, is_default] : LanguageOptions(machine)) {
            EXPECT_FALSE(is_default) << fp::Utf8(text);
        }
        ASSERT_TRUE(fp::SelectItem(machine, "English"));
    });
    drive.Then([](Machine& machine) {
        // The choice made in the step before must have caused the latest write, so the last entry
        // of the log is the one examined.
        const auto& writes = machine.Core().Variables().Writes();
        ASSERT_FALSE(writes.empty());
        EXPECT_EQ(writes.back().name, u"PlatformLang");
        EXPECT_EQ(writes.back().attributes, 0x07u);
        // The stored value includes its terminating zero: five letters and one zero byte make 6.
        EXPECT_EQ(writes.back().data, (std::vector<std::uint8_t>{'e', 'n', '-', 'U', 'S', 0}));
        // A write that fails leaves the language as it was.
        machine.Core().Variables().FailWrites(u"PlatformLang", EFI_DEVICE_ERROR);
        ASSERT_TRUE(fp::SelectItem(machine, "Select Language"));
    });
    drive.Select("Fran\u00E7ais");
    drive.Then([](Machine& machine) {
        // The prompt itself is still in English too, so the failed write changed neither the
        // selected option nor the language of the page.
        EXPECT_TRUE(Drive::Shows(machine, "Select Language"));
        EXPECT_TRUE(Drive::Shows(machine, "<English>"));
        fp::PressKey(machine, SCAN_ESC, 0);
    });
    EXPECT_EQ(drive.Run().kind, fp::BootEnd::Kind::Returned);
    // Saved variables are keyed by name and the GUID's 16 raw bytes, so the GUID is copied into an
    // array for the lookup.
    std::array<std::uint8_t, 16> global{};
    std::memcpy(global.data(), &gEfiGlobalVariableGuid, 16);
    EXPECT_EQ(drive.Variables().at({u"PlatformLang", global}).data,
              (std::vector<std::uint8_t>{'e', 'n', '-', 'U', 'S', 0}));

    // The codes of "PlatformLangCodes"; "PlatformLang" marks its option as the default.
    MachineConfig config;
    config.devices = [](Machine& machine) {
        // The sizes count the terminating zero: "en-US;fr-FR" is 11 characters, so 12 bytes. Both
        // variables are set while the devices are added, so they exist when the front page first
        // builds its options.
        machine.Core().Variables().Set(u"PlatformLangCodes", &gEfiGlobalVariableGuid, 6, 12, "en-US;fr-FR");
        machine.Core().Variables().Set(u"PlatformLang", &gEfiGlobalVariableGuid, 7, 6, "fr-FR");
    };
    Drive second(config);
    second.Then([](Machine& machine) {
        // Two codes in the variable give two options, in place of the four offered in the first
        // boot.
        EXPECT_EQ(LanguageOptions(machine), (std::vector<std::pair<std::u16string, bool>>{
                                                {u"English", false}, {u"Fran\u00E7ais", true}}));
        EXPECT_TRUE(Drive::Shows(machine, "Choisir la Langue"));
        fp::PressKey(machine, SCAN_ESC, 0);
    });
    second.Run();
}

const EFI_GUID kSettingsSet = {0x5E77E5E7, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
// Names the variable "Opt" of the settings driver, and also serves as the GUID of the second form
// set below, which just needs one that differs from kSettingsSet.
const EFI_GUID kSettingsVariable = {0x5E77E5E8, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

MachineConfig WithSettingsDriver() {
    MachineConfig config;
    config.devices = [](Machine& machine) {
        using namespace simvm::hii::testing;
        // The front-page class makes this form set an entry of the front page, and the
        // reset-required flag on its check box leads to the reset prompt once a change is saved.
        machine.Add<SettingsDriver>(machine, 0x60,
                                    Cat({FormSet(kSettingsSet, 1, 2, {gFrontPageClassGuid}),
                                         VariableStore(1, kSettingsVariable, 7, 1, "Opt"), Form(1, 1),
                                         CheckBox(1, 1, 0, 3, 0, EFI_IFR_FLAG_RESET_REQUIRED), End(), End()}),
                                    std::vector<std::u16string>{u"Test Driver Settings",
                                                                u"Settings of the test driver",
                                                                u"Fast start"});
        // A form set whose flags announce three class GUIDs it does not hold: nothing past it is read as one.
        Bytes announcing = FormSet(kSettingsVariable, 1, 1);
        // Byte 22 of the form set opcode is its flags, after 2 bytes of header, 16 of GUID and 2
        // each for title and help. The low two bits give the number of class GUIDs, so 3 is the
        // largest count that can be announced.
        announcing[22] = 3;
        machine.Add<SettingsDriver>(machine, 0x70, Cat({announcing, Form(1, 1), End(), End()}),
                                    std::vector<std::u16string>{u"Not An Entry"});
    };
    return config;
}

TEST(FrontPage, ADriverFormSetOfTheFrontPageClassIsAnEntryAndASavedResetSettingEndsInTheResetPrompt) {
    Drive drive(WithSettingsDriver());
    drive.Then([](Machine& machine) {
        const auto view = machine.Hii().Forms().View();
        ASSERT_TRUE(view);
        std::vector<std::u16string> selectable;
        for (const auto& item : view->items) {
            if (item.selectable) {
                // Because the whole list is compared, this also proves that "Not An Entry" is
                // absent.
                selectable.push_back(item.prompt);
            }
        }
        // Entries in the order their package lists were registered (the driver's before FrontMenu's own).
        EXPECT_EQ(selectable, (std::vector<std::u16string>{
                                  u"Select Language", u"Test Driver Settings", u"Device Manager",
                                  u"Boot Manager", u"Boot Maintenance Manager", u"Continue", u"Reset"}));
        ASSERT_TRUE(fp::SelectItem(machine, "Test Driver Settings"));
    });
    drive.Then([](Machine& machine) {
        EXPECT_EQ(machine.Hii().Forms().View()->title, u"Test Driver Settings");
        // The three keys are handled in order: the space bar ticks the box, F10 saves, and Escape
        // goes back to the front page. Without F10 the value would not be stored as the last check
        // expects.
        fp::PressKey(machine, 0, u' ');
        fp::PressKey(machine, SCAN_F10, 0);
        fp::PressKey(machine, SCAN_ESC, 0);
    });
    drive.Select("Continue");
    int prompts = 0;
    drive.Then([&](Machine& machine) {
        EXPECT_TRUE(Drive::Shows(machine, "Configuration changed. Reset to apply it Now."));
        ++prompts;
        fp::PressKey(machine, 0, u'x'); // any other key shows the prompt again
    });
    drive.Then([&](Machine& machine) {
        EXPECT_TRUE(Drive::Shows(machine, "Press ENTER to reset"));
        ++prompts;
        fp::PressKey(machine, 0, u'\r');
    });
    const fp::BootEnd end = drive.Run();
    // One prompt answered with "x" and one with Enter. The count also shows that both steps really
    // ran.
    EXPECT_EQ(prompts, 2);
    EXPECT_EQ(end.kind, fp::BootEnd::Kind::Reset);
    EXPECT_EQ(end.reset, EfiResetCold);
    std::array<std::uint8_t, 16> key{};
    std::memcpy(key.data(), &kSettingsVariable, 16);
    // The ticked box was stored as 1 and outlives the reset.
    EXPECT_EQ(drive.Variables().at({u"Opt", key}).data, (std::vector<std::uint8_t>{1}));
}

TEST(FrontMenuEntry, WithoutResetItRemovesEverythingItRegisteredAndReportsItsProgress) {
    MachineConfig only_front_menu;
    only_front_menu.configuration_drivers = false; // FrontMenu's own registrations only
    Drive drive{only_front_menu};
    drive.Select("Continue");
    // The function given to Run looks at the machine after the module has returned, so whatever is
    // still registered there was left behind.
    const fp::BootEnd end = drive.Run([](Machine& machine) {
        auto& core = machine.Core();
        EXPECT_TRUE(machine.Hii().Database().Handles().empty());
        EXPECT_TRUE(core.HandlesWith(gEfiHiiConfigAccessProtocolGuid).empty());
        ASSERT_FALSE(core.WatchdogCalls().empty());
        // A timeout of 0 turns the watchdog off, and this has to be the first call, before a user
        // can linger in the menu.
        EXPECT_EQ(core.WatchdogCalls().front().timeout, 0u);
        std::vector<EFI_STATUS_CODE_VALUE> progress;
        for (const auto& code : core.StatusCodes()) {
            // The caller id is optional, so its presence is tested before it is read.
            if (code.caller_id && std::memcmp(&*code.caller_id, &kFrontMenuId, sizeof(EFI_GUID)) == 0) {
                progress.push_back(code.value);
            }
        }
        // Exactly these two codes, in this order, may come from FrontMenu; an extra or repeated
        // one fails too.
        EXPECT_EQ(progress, (std::vector<EFI_STATUS_CODE_VALUE>{0x03050007, 0x03050006}));
    });
    EXPECT_EQ(end.kind, fp::BootEnd::Kind::Returned);
    EXPECT_EQ(end.status, EFI_SUCCESS);

    // Without a form browser the file explorer, constructed first, stops the module: it cannot do without.
    MachineConfig config;
    config.form_browser = false;
    Drive quiet(config);
    const fp::BootEnd stopped = quiet.Run();
    // The run has to end as a stop that names the file explorer, not as a normal return.
    EXPECT_EQ(stopped.kind, fp::BootEnd::Kind::Stopped);
    EXPECT_NE(stopped.text.find("FileExplorer"), std::string::npos) << stopped.text;
}

// Whether a build setting was written, from the PCD call log.
bool Written(Machine& machine, UINTN token) {
    // The call log is searched because reading the setting back would not reveal a write of the
    // value it already had.
    for (const auto& call : machine.Core().Pcd().Calls()) {
        if (call.token == token && call.slot >= 15) { // the set slots
            return true;
        }
    }
    return false;
}

TEST(ScreenModes, WithoutGraphicsOutputNoDisplaySettingIsWritten) {
    MachineConfig config;
    config.console.graphics_output = false;
    Drive drive(config);
    drive.Select("Continue");
    drive.Run([](Machine& machine) {
        // 32 and 33 are the setup columns and rows, 46 and 47 the horizontal and vertical
        // resolution, as the tests below use them.
        for (UINTN token : {32, 33, 46, 47}) {
            EXPECT_FALSE(Written(machine, token)) << token;
        }
    });
}

TEST(ScreenModes, OnlyTheTextModeDifferingWritesTheSetupColumnsAndRows) {
    MachineConfig config;
    config.console.text_modes = {{100, 31}, {80, 25}}; // the machine starts in 100 x 31
    Drive drive(config);
    drive.Then([](Machine& machine) {
        EXPECT_EQ(machine.Core().Screen().Columns(), 80u);
        EXPECT_EQ(machine.Core().Pcd().Get(32), 80u);
        EXPECT_EQ(machine.Core().Pcd().Get(33), 25u);
        ASSERT_TRUE(fp::SelectItem(machine, "Continue"));
    });
    drive.Run([](Machine& machine) {
        // Mode numbers are positions in text_modes: 1 is 80 x 25 for the setup, and 0 is the 100 x
        // 31 the machine started in, restored on leaving.
        EXPECT_EQ(machine.Core().Console().SetModeCalls(), (std::vector<unsigned>{1, 0}));
        EXPECT_EQ(machine.Core().Screen().Columns(), 100u);
        EXPECT_EQ(machine.Core().Pcd().Get(32), 80u); // the setup size, also after switching back
        EXPECT_EQ(machine.Core().Pcd().Get(33), 25u);
        // The graphics resolution did not differ, so its two settings must stay untouched even
        // though the text mode was switched twice.
        EXPECT_FALSE(Written(machine, 46));
        EXPECT_FALSE(Written(machine, 47));
    });
}

TEST(ScreenModes, ASetupResolutionChangeWritesTheResolutionSettingsOfTheBuild) {
    for (const char* build : {"plain-tdx", "plain"}) {
        MachineConfig config;
        config.build = build;
        config.devices = [](Machine& machine) {
            // The setup resolution is made to differ from the 800 pixel wide boot resolution; this
            // difference is what triggers the change of mode.
            machine.Core().Pcd().Set(machine.Build().SetupHorizontalResolutionToken, 1024);
            machine.Core().Pcd().Set(machine.Build().SetupVerticalResolutionToken, 768);
        };
        // The number of the setting depends on the build, 41 in "plain" and 46 in "plain-tdx", and
        // the vertical one is the next number in both.
        const UINTN horizontal = std::string(build) == "plain" ? 41 : 46;
        Drive drive(config);
        drive.Then([&](Machine& machine) {
            EXPECT_EQ(machine.Core().Pcd().Get(horizontal), 1024u) << build;
            EXPECT_EQ(machine.Core().Pcd().Get(horizontal + 1), 768u) << build;
            ASSERT_TRUE(fp::SelectItem(machine, "Continue"));
        });
        drive.Run([&](Machine& machine) {
            EXPECT_EQ(machine.Core().Pcd().Get(horizontal), 800u) << build; // the boot resolution again
            bool reconnected = false;
            for (const auto& call : machine.Core().DriverModelCalls()) {
                // A single Disconnect call anywhere in the log is enough: the new resolution takes
                // effect by taking drivers off their devices and connecting them again.
                reconnected = reconnected || call.service == "Disconnect";
            }
            EXPECT_TRUE(reconnected) << build;
        });
    }
}

} // namespace
} // namespace vm_suite

namespace vm_suite {
namespace {

TEST(FrontMenuEntry, AnAssertionStopsTheRunWithTheModuleAndItsText) {
    MachineConfig config;
    config.configuration_drivers = false; // a driver would stop first without the HII database
    config.devices = [](Machine& machine) {
        // The HII database is required: without it the entry frame stops the module.
        auto& core = machine.Core();
        for (EFI_HANDLE handle : core.HandlesWith(gEfiHiiDatabaseProtocolGuid)) {
            // Uninstalling takes the same interface pointer that was installed. The database
            // object itself stays in the machine; modules just can no longer find its protocol.
            core.UninstallProtocol(handle, gEfiHiiDatabaseProtocolGuid,
                                   machine.Hii().Database().DatabaseProtocol());
        }
    };
    const ScriptRun run = RunScript(config, "screen\n");
    // A stopped module must make the whole script run fail, not just be noted in its report.
    EXPECT_EQ(run.report.exit_status, 1);
    ASSERT_EQ(run.report.boots.size(), 1u);
    EXPECT_EQ(run.report.boots[0].kind, fp::BootEnd::Kind::Stopped);
    EXPECT_EQ(run.report.boots[0].module, "FrontMenu");
    // Searching backwards from position 0 can match at the very start alone, so this tests that
    // the text begins with "ASSERT ".
    EXPECT_EQ(run.report.boots[0].text.rfind("ASSERT ", 0), 0u) << run.report.boots[0].text;
    EXPECT_NE(run.output.find("stopped FrontMenu: ASSERT "), std::string::npos) << run.output;
}

} // namespace
} // namespace vm_suite
