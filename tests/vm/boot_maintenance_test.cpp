// The boot maintenance manager in the simulated machine, driven through the runner with the scripts a user
// writes: a boot option added from a file picked in the file explorer, moved first in "BootOrder", the
// time-out set, options deleted, a file booted directly, the console output modes offered, a serial terminal
// chosen as console output and its COM settings changed, folders and files made on a FAT disk in the
// explorer; what it wrote is read back with libefiboot, with efibootmgr over the exported store and with
// mtools.
#include "suite_support.h"

#include "devices/serial_port.h"

#include <regex>

extern "C" {
#include <efiboot.h>
#include <efivar.h>
}

namespace vm_suite {
namespace {

// The script the README shows.
constexpr const char* kAddMoveTimeout =
    R"(# Add a boot option from a file, move it first in BootOrder and set the time-out.
select "Boot Maintenance Manager"
select "Boot Options"
select "Add Boot Option"
select "NO VOLUME LABEL"
select "<EFI>"
select "<BOOT>"
select "BOOTX64.EFI"
select "Input the description"
type "Simulated Loader"
key enter
select "Commit Changes and Exit"
select "Change Boot Order"
select "Change the order"
key down
type "+"
key enter
select "Commit Changes and Exit"
select "Go Back To Main Page"
select "Auto Boot Time-out"
type "5"
key enter
key f10
expect "[5]"
)";

// A GPT disk with the test loader as \EFI\BOOT\BOOTX64.EFI on its FAT32 system partition (cached, shared).
std::filesystem::path LoaderGptDisk() {
    // The pair gives the host file and its path on the disk. Tests share the cached image by its
    // name, so one that writes to the disk must work on a copy, as the explorer test does.
    return simvm::devices::testing::GptFatDisk("bmm-gpt.img", 40, 33, "-F",
                                               {{fp::LoaderImage().string(), "/EFI/BOOT/BOOTX64.EFI"}});
}

// The statements that open \EFI of the GPT disk's partition in the explorer of "Add Boot Option".
constexpr const char* kExplorerAtGptEfi = R"(select "Boot Maintenance Manager"
select "Boot Options"
select "Add Boot Option"
select "HD("
select "<EFI>"
)";

// Decodes an order variable as little-endian 16-bit option numbers: the bytes 01 00 00 00 give {1,
// 0}. A missing variable gives an empty list, the same as an empty one, so callers that take an
// element check for that first.
std::vector<UINT16> Order(const fp::RunReport& report, const std::u16string& name = u"BootOrder") {
    const auto bytes = VariableOf(report, name);
    std::vector<UINT16> order;
    if (bytes) {
        // The division drops an odd last byte, and the copy below uses the rounded size, so it
        // stays within both buffers.
        order.resize(bytes->size() / 2);
        std::memcpy(order.data(), bytes->data(), order.size() * 2);
    }
    return order;
}

// Formats a binary device path with libefivar, an implementation independent of the firmware under
// test. A negative length means that the path was refused and the buffer may hold no text, so a
// fixed message is returned to show up in the failed comparison.
std::string Efidp(const std::uint8_t* path, std::size_t size) {
    char text[4096];
    const ssize_t length = efidp_format_device_path(text, sizeof text, reinterpret_cast<const_efidp>(path),
                                                    static_cast<ssize_t>(size));
    return length < 0 ? "<efivar refused the path>" : std::string(text);
}

// Checks one result twice: first the raw variables through libefiboot, then the stored file
// through efibootmgr.
TEST(BootMaintenance, AddedOptionMovedFirstWithTimeoutAsEfibootmgrShows) {
    MachineConfig config;
    // The store outlives the run, which lets efibootmgr open it afterwards.
    config.nv = FreshStore("bmm-add");
    const ScriptRun run = RunScript(config, kAddMoveTimeout);
    ASSERT_EQ(run.report.exit_status, 0) << run.report.failure << run.output;
    // The new option takes number 1 because 0 is in use, and it starts at the end of the list.
    // Moving it up turns {0, 1} into {1, 0}.
    EXPECT_EQ(Order(run.report), (std::vector<UINT16>{1, 0}));
    // "Timeout" is a 16-bit little-endian value, so 5 seconds is stored as the bytes 5, 0.
    EXPECT_EQ(VariableOf(run.report, u"Timeout"), (std::vector<std::uint8_t>{5, 0}));

    const auto option = VariableOf(run.report, u"Boot0001");
    ASSERT_TRUE(option);
    // The library's accessors take a non-const pointer. The cast only satisfies their signatures,
    // and the validity check has to come before the fields are read.
    auto* loadopt = reinterpret_cast<efi_load_option*>(const_cast<std::uint8_t*>(option->data()));
    const auto size = static_cast<ssize_t>(option->size());
    ASSERT_TRUE(efi_loadopt_is_valid(loadopt, option->size()));
    // Bit 0 is the active flag. efibootmgr shows the same flag as the asterisk after the option's
    // number.
    EXPECT_EQ(efi_loadopt_attrs(loadopt), 0x1u);
    EXPECT_STREQ(reinterpret_cast<const char*>(efi_loadopt_desc(loadopt, size)), "Simulated Loader");
    const std::string path = Efidp(reinterpret_cast<const std::uint8_t*>(efi_loadopt_path(loadopt, size)),
                                   efi_loadopt_pathlen(loadopt, size));
    EXPECT_NE(path.find("File(\\EFI\\BOOT\\BOOTX64.EFI)"), std::string::npos) << path;
    std::uint8_t* data = nullptr;
    // Starts at 1 so that the 0 checked below must have been written by the library.
    size_t data_size = 1;
    ASSERT_EQ(efi_loadopt_optional_data(loadopt, option->size(), &data, &data_size), 0);
    EXPECT_EQ(data_size, 0u); // no optional data was typed

    // GTEST_SKIP leaves the test at once, so it stands after all the checks that need no mount.
    // The tests with further steps to run use a plain condition instead.
    if (!PrivateMountsWork()) {
        GTEST_SKIP() << "efibootmgr needs a private mount namespace";
    }
    const std::string shown = Efibootmgr(config.nv, "-v");
    EXPECT_NE(shown.find("BootOrder: 0001,0000"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Timeout: 5 seconds"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Boot0001* Simulated Loader"), std::string::npos) << shown;
}

TEST(BootMaintenance, AnOptionAddedFromAGptDiskNamesThePartitionAndTheFileAsEfivarFormatsThem) {
    MachineConfig config;
    // Without the built-in volume the loader has to be picked from the GPT disk, whose explorer
    // entry begins with "HD(" and not with a volume label.
    config.builtin_volume = false;
    config.disks = {{LoaderGptDisk(), false}};
    // The shared opening ends with a newline inside \EFI, so the statements that follow can be
    // appended directly.
    const ScriptRun run = RunScript(config, std::string(kExplorerAtGptEfi) + R"(select "<BOOT>"
select "BOOTX64.EFI"
expect "BOOTX64.EFI"
select "Input Optional Data"
type "abc"
key enter
select "Commit Changes and Exit"
)");
    ASSERT_EQ(run.report.exit_status, 0) << run.report.failure << run.output;
    const std::vector<UINT16> order = Order(run.report);
    // Calling back() on an empty vector is undefined, so the test has to stop here if no order was
    // written.
    ASSERT_FALSE(order.empty());
    // Optional data without a description: the option is named after its number.
    const UINT16 added = order.back();
    EXPECT_EQ(added, 1);
    char name[16];
    // Option numbers are written as four upper-case hex digits, so the name has exactly 8
    // characters: 1 gives "Boot0001". They are all ASCII, which makes the character-by-character
    // widening on the next line correct.
    std::snprintf(name, sizeof name, "Boot%04X", added);
    const auto option = VariableOf(run.report, std::u16string(name, name + 8));
    ASSERT_TRUE(option);
    auto* loadopt = reinterpret_cast<efi_load_option*>(const_cast<std::uint8_t*>(option->data()));
    const auto size = static_cast<ssize_t>(option->size());
    ASSERT_TRUE(efi_loadopt_is_valid(loadopt, option->size()));
    EXPECT_STREQ(reinterpret_cast<const char*>(efi_loadopt_desc(loadopt, size)), name);
    const std::string path = Efidp(reinterpret_cast<const std::uint8_t*>(efi_loadopt_path(loadopt, size)),
                                   efi_loadopt_pathlen(loadopt, size));
    // The slash before HD shows that further nodes precede the partition, so this is the full path
    // from the root bridge. The partition's GUID and extent, which stand between this match and
    // the next, are left unchecked.
    EXPECT_NE(path.find("/HD(1,GPT,"), std::string::npos) << path;
    EXPECT_NE(path.find(")/File(\\EFI\\BOOT\\BOOTX64.EFI)"), std::string::npos) << path;
    std::uint8_t* data = nullptr;
    size_t data_size = 0;
    ASSERT_EQ(efi_loadopt_optional_data(loadopt, option->size(), &data, &data_size), 0);
    // The typed text is stored as 16-bit characters: "abc" and its terminator take 4 * 2 = 8
    // bytes.
    const std::vector<std::uint8_t> typed = {'a', 0, 'b', 0, 'c', 0, 0, 0}; // with its terminator
    EXPECT_EQ(std::vector<std::uint8_t>(data, data + data_size), typed);
}

// Three runs share one store, each starting from what the previous one left: the first adds option
// 1, the second makes it BootNext, the third deletes it.
TEST(BootMaintenance, BootNextIsSetAndDeletingItsOptionDeletesItToo) {
    MachineConfig config;
    config.nv = FreshStore("bmm-delete");
    const ScriptRun added = RunScript(config, kAddMoveTimeout);
    ASSERT_EQ(added.report.exit_status, 0) << added.report.failure << added.output;

    // The next boot lists both options on the main page: the added one becomes BootNext.
    const ScriptRun next = RunScript(config, R"(select "Boot Maintenance Manager"
select "Boot Next Value"
select "Simulated Loader"
key f10
)");
    ASSERT_EQ(next.report.exit_status, 0) << next.report.failure << next.output;
    // BootNext holds a single 16-bit option number, here 1.
    EXPECT_EQ(VariableOf(next.report, u"BootNext"), (std::vector<std::uint8_t>{1, 0}));
    if (PrivateMountsWork()) {
        const std::string shown = Efibootmgr(config.nv, "-v");
        EXPECT_NE(shown.find("BootNext: 0001"), std::string::npos) << shown;
    }

    // A discarded order change writes nothing; the deleted option takes "BootNext" with it.
    const ScriptRun deleted = RunScript(config, R"(select "Boot Maintenance Manager"
select "Boot Options"
select "Change Boot Order"
select "Change the order"
key down
type "+"
key enter
select "Discard Changes and Exit"
expect "Delete Boot Option"
var BootOrder
select "Delete Boot Option"
select "Simulated Loader"
select "Commit Changes and Exit"
)");
    ASSERT_EQ(deleted.report.exit_status, 0) << deleted.report.failure << deleted.output;
    // This is the output of the script's var statement, which ran after the discard. Had the
    // change been kept, the order would read 0000,0001.
    EXPECT_NE(deleted.output.find("NV,BS,RT 0001,0000"), std::string::npos) << deleted.output;
    // Only the deleted number leaves the order. The remaining option keeps its number 0.
    EXPECT_EQ(Order(deleted.report), (std::vector<UINT16>{0}));
    EXPECT_FALSE(VariableOf(deleted.report, u"Boot0001"));
    EXPECT_FALSE(VariableOf(deleted.report, u"BootNext"));
    if (PrivateMountsWork()) {
        const std::string shown = Efibootmgr(config.nv, "-v");
        // The comparison is with npos for equality, so these two lines require the names to be
        // absent.
        EXPECT_EQ(shown.find("Boot0001"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("BootNext"), std::string::npos) << shown;
        EXPECT_NE(shown.find("BootOrder: 0000"), std::string::npos) << shown;
    }
}

TEST(BootMaintenance, ADriverOptionAddedFromAFileReconnectsAsEfibootmgrShows) {
    MachineConfig config;
    config.nv = FreshStore("bmm-driver");
    const ScriptRun run = RunScript(config, R"(select "Boot Maintenance Manager"
select "Driver Options"
select "Add Driver Option"
select "Add Driver Option Using File"
select "NO VOLUME LABEL"
select "<EFI>"
select "<BOOT>"
select "BOOTX64.EFI"
select "Input the description"
type "Simulated Driver"
key enter
select "Commit Changes and Exit"
expect "Add Driver Option"
)");
    ASSERT_EQ(run.report.exit_status, 0) << run.report.failure << run.output;
    // Driver options are numbered apart from boot options, so the first one gets 0 even though a
    // Boot0000 exists.
    EXPECT_EQ(Order(run.report, u"DriverOrder"), (std::vector<UINT16>{0}));
    const auto option = VariableOf(run.report, u"Driver0000");
    ASSERT_TRUE(option);
    auto* loadopt = reinterpret_cast<efi_load_option*>(const_cast<std::uint8_t*>(option->data()));
    ASSERT_TRUE(efi_loadopt_is_valid(loadopt, option->size()));
    // Bit 0 is active and bit 1 is force reconnect, which together give 3.
    EXPECT_EQ(efi_loadopt_attrs(loadopt), 0x3u); // active, and "Load Option Reconnect" is on by default
    EXPECT_STREQ(
        reinterpret_cast<const char*>(efi_loadopt_desc(loadopt, static_cast<ssize_t>(option->size()))),
        "Simulated Driver");
    if (PrivateMountsWork()) {
        // The -r switch makes efibootmgr work on the Driver variables in place of the Boot ones.
        const std::string shown = Efibootmgr(config.nv, "-r -v");
        EXPECT_NE(shown.find("DriverOrder: 0000"), std::string::npos) << shown;
        EXPECT_NE(shown.find("Driver0000* Simulated Driver"), std::string::npos) << shown;
    }
}

// An empty configuration is enough, since the default machine has the built-in volume with the
// loader. The expectations after the loader's message show that control came back to the explorer.
TEST(BootMaintenance, BootFromFileStartsTheLoaderAndReturnsToTheExplorer) {
    const ScriptRun run = RunScript({}, R"(select "Boot Maintenance Manager"
select "Boot From File"
select "NO VOLUME LABEL"
select "<EFI>"
select "<BOOT>"
select "BOOTX64.EFI"
expect "Loader: started"
expect "File Explorer"
expect "BOOTX64.EFI"
)");
    EXPECT_EQ(run.report.exit_status, 0) << run.report.failure << run.output;
    // The file is booted without becoming an option.
    EXPECT_EQ(Order(run.report), (std::vector<UINT16>{0}));
}

TEST(BootMaintenance, OutputModePageOffersOnlyTheModesThatAnswer) {
    MachineConfig config;
    // The middle mode, the one marked true, is the one the page has to leave out. The modes on
    // both sides of it must still be listed, so the page cannot simply stop at the first that
    // fails.
    config.console.text_modes = {{80, 25}, {80, 50, true}, {100, 31}};
    const ScriptRun run = RunScript(config, R"(select "Boot Maintenance Manager"
select "Console Options"
select "Console Output Mode Select"
select "Set Console Output Mode"
expect "80 x 25"
expect "100 x 31"
screen
)");
    EXPECT_EQ(run.report.exit_status, 0) << run.report.failure << run.output;
    // Text missing from the output proves something only if the page was drawn. The expect
    // statements and the exit status checked above establish that.
    EXPECT_EQ(run.output.find("80 x 50"), std::string::npos) << run.output;
}

TEST(BootMaintenance, ChosenOutputDeviceIsWrittenToConOutAndDeselectingEveryDeviceDeletesIt) {
    MachineConfig config;
    config.nv = FreshStore("bmm-console");
    // The same statements serve both runs because selecting the device flips its check box: the
    // first run sets it, the second, starting from the stored "ConOut", clears it.
    const std::string toggle = "select \"Boot Maintenance Manager\"\n"
                               "select \"Console Options\"\n"
                               "select \"Console Output Device Select\"\n"
                               "select \"AcpiAdr\"\n"
                               "select \"Commit Changes and Exit\"\n";
    const ScriptRun chosen = RunScript(config, toggle);
    ASSERT_EQ(chosen.report.exit_status, 0) << chosen.report.failure << chosen.output;
    const auto con_out = VariableOf(chosen.report, u"ConOut");
    ASSERT_TRUE(con_out);
    EXPECT_EQ(Efidp(con_out->data(), con_out->size()), "PciRoot(0x0)/Pci(0x2,0x0)/AcpiAdr(0x80010100)");

    const ScriptRun cleared = RunScript(config, "expect \"Continue\"\n" + toggle);
    ASSERT_EQ(cleared.report.exit_status, 0) << cleared.report.failure << cleared.output;
    // With no device left the variable itself must be gone, not stored with an empty value.
    EXPECT_FALSE(VariableOf(cleared.report, u"ConOut"));
}

TEST(BootMaintenance, ATerminalChosenAsOutputAndItsComSettingsAreWrittenAsEfivarFormatsThem) {
    MachineConfig config;
    config.nv = FreshStore("bmm-terminal");
    // The hook is part of the configuration, so both runs get the serial port and the second can
    // find the terminal again under the same path.
    config.devices = [](Machine& machine) { machine.Add<simvm::devices::SerialPort>(machine.Core()); };
    // A terminal in no console variable is a PC_ANSI terminal until its type is set.
    const ScriptRun chosen = RunScript(config, R"script(select "Boot Maintenance Manager"
select "Console Options"
select "COM Attribute Setup Page"
select "Serial(0x1)"
select "Set COM Terminal Type"
select "VT_100"
select "Commit Changes and Exit"
key esc
select "Console Output Device Select"
select "Serial(0x1)"
select "Commit Changes and Exit"
)script");
    ASSERT_EQ(chosen.report.exit_status, 0) << chosen.report.failure << chosen.output;
    const auto con_out = VariableOf(chosen.report, u"ConOut");
    ASSERT_TRUE(con_out) << chosen.output;
    // Each setting is a node of the path: Uart carries the baud rate, data bits, parity and stop
    // bits, and the last node carries the terminal type.
    EXPECT_EQ(Efidp(con_out->data(), con_out->size()),
              "PciRoot(0x0)/Pci(0x1f,0x0)/Serial(0x1)/Uart(115200,8,N,1)/VenVt100()");

    // The next boot finds the terminal in "ConOut"; 9600 baud rewrites it there.
    const ScriptRun changed = RunScript(config, R"script(select "Boot Maintenance Manager"
select "Console Options"
select "COM Attribute Setup Page"
select "Serial(0x1)"
select "Set COM Baud Rate"
select "9600"
select "Commit Changes and Exit"
)script");
    ASSERT_EQ(changed.report.exit_status, 0) << changed.report.failure << changed.output;
    const auto rewritten = VariableOf(changed.report, u"ConOut");
    ASSERT_TRUE(rewritten) << changed.output;
    // Only the Uart node differs from the first run. The VT100 type set there has to survive the
    // change of baud rate.
    EXPECT_EQ(Efidp(rewritten->data(), rewritten->size()),
              "PciRoot(0x0)/Pci(0x1f,0x0)/Serial(0x1)/Uart(9600,8,N,1)/VenVt100()");
}

TEST(BootMaintenance, TheExplorerMakesAFolderAndAFileOnAFatDiskUnderTheNamesItsPathTidyGives) {
    namespace images = simvm::devices::testing;
    // The test writes to its disk, so it takes a copy of the shared image. The process id in the
    // name keeps test processes running at the same time apart.
    const auto disk = images::ImageCache() / ("bmm-explorer-" + std::to_string(getpid()) + ".img");
    // Overwriting matters when a file of the same name is left from an earlier process, since the
    // copy would otherwise throw.
    std::filesystem::copy_file(images::GptFatDisk("bmm-gpt.img", 40, 33, "-F",
                                                  {{fp::LoaderImage().string(), "/EFI/BOOT/BOOTX64.EFI"}}),
                               disk, std::filesystem::copy_options::overwrite_existing);
    MachineConfig config;
    config.builtin_volume = false;
    config.disks = {{disk, false}};
    // The folder is made from \EFI\BOOT\.. (which the tidy step turns into \EFI), the file in \EFI\Tools.
    const std::string script = std::string(kExplorerAtGptEfi) + R"(select "<BOOT>"
select "<..>"
select "***NEW FOLDER***"
select "Folder Name"
type "Tools"
key enter
select "Create Folder and Exit"
select "Add Boot Option"
select "HD("
select "<EFI>"
select "<Tools>"
select "***NEW FILE***"
select "File Name"
type "shell-launcher.efi"
key enter
select "Create File and Exit"
select "Add Boot Option"
select "HD("
select "<EFI>"
select "<Tools>"
expect "shell-launcher.efi"
)";
    const ScriptRun run = RunScript(config, script);
    ASSERT_EQ(run.report.exit_status, 0) << run.report.failure << run.output;
    // The @@1M suffix tells mtools where the partition begins, 1 MiB into the disk. The quotes
    // guard a path with spaces, and the trailing space separates the argument that follows.
    const std::string at = "-i '" + disk.string() + "@@1M' ";
    // The listing is recursive and bare, one full path per line. Comparing it whole also shows
    // that nothing was created in the wrong folder or under an untidied name such as one
    // containing "..".
    const std::string listed = images::CommandOutput("mdir " + at + "-/ -b ::/EFI");
    EXPECT_EQ(listed,
              "::/EFI/BOOT/\n::/EFI/Tools/\n::/EFI/BOOT/BOOTX64.EFI\n::/EFI/Tools/shell-launcher.efi\n");
    const std::string tools = images::CommandOutput("mdir " + at + "::/EFI/Tools");
    // Looks for a size of 0 and the long name in one row, since the character class cannot cross a
    // newline. The name does not fit the 8.3 form, so finding it whole shows that its long entry
    // was written.
    EXPECT_TRUE(std::regex_search(tools, std::regex(" 0 [^\\n]* shell-launcher\\.efi"))) << tools;
    std::filesystem::remove(disk);
}

} // namespace
} // namespace vm_suite
