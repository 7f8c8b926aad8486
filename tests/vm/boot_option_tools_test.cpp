// What FrontMenu writes, read back by the system's own tools: the options it enumerates from disks made by
// sgdisk, sfdisk and mtools, a host folder and network cards, checked with libefiboot and libefivar's
// formatter and with efibootmgr over the legacy sysfs export of `vm-sim nv`; a short-form option that
// libefiboot makes is booted and its expansion kept in "HDDP".
#include "suite_support.h"

#include "devices/network_card.h"

extern "C" {
#include <efiboot.h>
#include <efivar.h>
}

#include <fstream>

namespace vm_suite {
namespace {

namespace dev = simvm::devices;
namespace images = simvm::devices::testing;

// Formats a path with libefivar. A refused path becomes a readable marker instead of an empty
// string, so a failed comparison shows the cause.
std::string Efidp(const std::vector<std::uint8_t>& path) {
    char text[4096];
    const ssize_t size = efidp_format_device_path(
        text, sizeof text, reinterpret_cast<const_efidp>(path.data()), static_cast<ssize_t>(path.size()));
    return size < 0 ? "<efivar refused the path>" : std::string(text);
}

// Both tests attach this disk; the short-form test also asks sgdisk for the details of its
// partition.
std::filesystem::path LoaderGptDisk() {
    return images::GptFatDisk("loader-gpt.img", 40, 33, "-F",
                              {{fp::LoaderImage().string(), "/EFI/BOOT/BOOTX64.EFI"}});
}

std::filesystem::path LoaderMbrDisk() {
    // The numbers depend on each other. The partition starts at sector 2048, which at 512 bytes a
    // sector is the 1M offset given to mtools. The 20M image has 40960 sectors, and 40960 - 2048
    // leaves the 38912 passed to mformat. Change one and the file system no longer fits its
    // partition.
    return images::ToolImage(
        "loader-mbr.img",
        "truncate -s 20M \"$OUT\"\n"
        "echo 'start=2048, type=ef' | sfdisk \"$OUT\"\n"
        "mformat -i \"$OUT\"@@1M -T 38912 ::\n" +
            images::FatCopyScript("\"$OUT\"@@1M", {{fp::LoaderImage().string(), "/EFI/BOOT/BOOTX64.EFI"}}));
}

// Every "Boot####" of a run, by number.
std::map<unsigned, std::vector<std::uint8_t>> BootOptions(const fp::RunReport& report) {
    std::map<unsigned, std::vector<std::uint8_t>> options;
    for (const auto& [key, variable] : report.variables) {
        const std::string name = fp::Utf8(key.first);
        // Eight characters rule out "BootOrder", and the last four must be upper-case hex digits.
        // "Boot001A" is therefore kept under number 26. The map sorts by number, and the checks
        // below rely on that order.
        if (name.size() == 8 && name.rfind("Boot", 0) == 0 && name != "BootNext" &&
            name.find_first_not_of("0123456789ABCDEF", 4) == std::string::npos) {
            options[std::stoul(name.substr(4), nullptr, 16)] = variable.data;
        }
    }
    return options;
}

TEST(BootOptionTools, EnumeratedOptionsReadBackWithLibefibootEfivarAndEfibootmgr) {
    // The efibootmgr checks need private mounts, so the test is skipped before it creates a folder
    // or a store.
    if (!PrivateMountsWork()) {
        GTEST_SKIP() << "private mount namespaces are not available (root is needed)";
    }
    // The process id in the name keeps test processes running at the same time out of each other's
    // folder.
    const auto folder = images::ImageCache() / ("volume-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder / "EFI" / "BOOT");
    std::filesystem::copy_file(fp::LoaderImage(), folder / "EFI" / "BOOT" / "BOOTX64.EFI",
                               std::filesystem::copy_options::overwrite_existing);
    MachineConfig config;
    config.nv = FreshStore("tools");
    config.disks = {{LoaderGptDisk(), false}, {LoaderMbrDisk(), true}};
    config.volumes = {folder};
    fp::NicConfig pxe;
    pxe.mac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    // Copied from the PXE card, so the two differ only in the last MAC byte and the boot method,
    // and each description can be traced to its card.
    fp::NicConfig http = pxe;
    http.mac[5] = 0x57;
    http.http = true;
    config.nics = {pxe, http};
    config.devices = [](Machine& machine) {
        dev::NetworkCardConfig tagged;
        // Only the last byte is set here. The other five keep the defaults of the configuration,
        // which the expected description shows as 5254001234.
        tagged.mac[5] = 0x58;
        tagged.pci_device = 9;
        tagged.vlan = 100;
        tagged.boots = {{}};
        machine.Add<dev::NetworkCard>(machine.Core(), tagged);
        // A next boot and a time-out that a tool set before: new options take no number BootNext names.
        const std::uint16_t next = 1;
        const std::uint16_t timeout = 5;
        machine.Core().Variables().Set(u"BootNext", &gEfiGlobalVariableGuid, 7, sizeof next, &next);
        machine.Core().Variables().Set(u"Timeout", &gEfiGlobalVariableGuid, 7, sizeof timeout, &timeout);
    };
    // The script opens the boot manager and leaves it without choosing anything, so the variables
    // show what the menu wrote and not the effects of a boot.
    const ScriptRun run = RunScript(config, "select \"Boot Manager\"\nkey esc\nselect \"Continue\"\n");
    // Removed before the assertion, because a failing ASSERT leaves the test at once and would
    // keep the folder in the cache.
    std::filesystem::remove_all(folder);
    ASSERT_EQ(run.report.exit_status, 0) << run.output;

    // Removable first; the names the enumeration gives, and the marker on every option it made.
    const auto options = BootOptions(run.report);
    std::vector<std::string> descriptions;
    for (const auto& [number, data] : options) {
        auto* option = reinterpret_cast<efi_load_option*>(const_cast<std::uint8_t*>(data.data()));
        // Each option is decoded twice, by libefiboot and by the suite's own decoder, and the two
        // must agree on attributes, path length, description and optional data. Validity is
        // asserted first, since the later calls read inside the data.
        ASSERT_TRUE(efi_loadopt_is_valid(option, data.size())) << number;
        const auto fields = fp::DecodeLoadOption(data);
        ASSERT_TRUE(fields);
        EXPECT_EQ(efi_loadopt_attrs(option), fields->attributes);
        EXPECT_EQ(efi_loadopt_pathlen(option, static_cast<ssize_t>(data.size())), fields->path.size());
        const auto* text = efi_loadopt_desc(option, static_cast<ssize_t>(data.size()));
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(text)), fp::Utf8(fields->description));
        unsigned char* optional = nullptr;
        size_t optional_size = 0;
        ASSERT_EQ(efi_loadopt_optional_data(option, data.size(), &optional, &optional_size), 0);
        EXPECT_EQ(std::vector<std::uint8_t>(optional, optional + optional_size), fields->optional_data);
        EXPECT_EQ(optional_size, 16u); // the marker of an enumerated option
        descriptions.push_back(fp::Utf8(fields->description));
    }
    // The descriptions were gathered by rising option number, so this comparison fixes the order
    // in which options were numbered as well as their names.
    EXPECT_EQ(descriptions,
              (std::vector<std::string>{"UEFI DVD/CDROM", "UEFI Hard Drive", "UEFI Non-Block Boot Device",
                                        "UEFI PXEv4 (MAC:525400123456)", "UEFI HTTPv6 (MAC:525400123457)",
                                        "UEFI PXEv4 (MAC:525400123458 VLAN100)"}));

    // "BootNext" holds 1, and a new option under that number would become the target of the next
    // boot without being asked for.
    EXPECT_EQ(options.count(1), 0u);

    // efibootmgr reads the same order and options through the legacy export.
    const std::string listing = Efibootmgr(config.nv, "-v");
    EXPECT_NE(listing.find("BootNext: 0001\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Timeout: 5 seconds\n"), std::string::npos) << listing;
    // Builds the list from the rising option numbers, with a comma before each one but the first.
    // The match thus also requires "BootOrder" to name exactly these options in that order.
    std::string expected_order = "BootOrder: ";
    for (const auto& [number, data] : options) {
        char text[8];
        std::snprintf(text, sizeof text, "%04X", number);
        expected_order += (number == options.begin()->first ? "" : ",") + std::string(text);
    }
    EXPECT_NE(listing.find(expected_order + "\n"), std::string::npos) << listing;
    for (const auto& [number, data] : options) {
        const auto fields = fp::DecodeLoadOption(data);
        char head[16];
        // The star is how efibootmgr marks an active option. A tab separates the description from
        // the path, which Efidp formats with libefivar.
        std::snprintf(head, sizeof head, "Boot%04X* ", number);
        const std::string line = head + fp::Utf8(fields->description) + "\t" + Efidp(fields->path);
        EXPECT_NE(listing.find(line), std::string::npos) << line << "\n" << listing;
    }
    EXPECT_NE(Efibootmgr(config.nv, "-r -v").find("No"), std::string::npos); // no platform recovery options
    std::filesystem::remove(config.nv);
}

// A short-form path begins at the partition and does not say which controller or port the disk is
// on. The firmware has to find the disk by the partition's GUID before it can load the file.
TEST(BootOptionTools, ALibefibootShortFormOptionBootsAndKeepsItsExpansionInHddp) {
    const auto disk = LoaderGptDisk();
    ASSERT_FALSE(disk.empty());
    // The partition as sgdisk describes it.
    const std::string info = images::CommandOutput("sgdisk -i 1 '" + disk.string() + "'");
    // Returns the rest of the line after the key. A missing key gives an empty string, which for
    // the GUID makes the parse below fail and prints the sgdisk output. Text after a number does
    // no harm, because stoull stops at the first character that is not a digit.
    const auto field = [&](const std::string& key) {
        const auto at = info.find(key);
        return at == std::string::npos ? std::string()
                                       : info.substr(at + key.size(), info.find('\n', at) - at - key.size());
    };
    efi_guid_t unique{};
    ASSERT_EQ(efi_str_to_guid(field("Partition unique GUID: ").c_str(), &unique), 0) << info;
    const std::uint64_t first = std::stoull(field("First sector: "));
    const std::uint64_t sectors = std::stoull(field("Partition size: "));

    std::vector<std::uint8_t> path(512);
    // Partition 1, with its start and size in sectors as sgdisk reported them. The last two
    // arguments say that the table is GPT and that the signature is a GUID.
    ssize_t at =
        efidp_make_hd(path.data(), 512, 1, first, sectors, reinterpret_cast<uint8_t*>(&unique), 2, 2);
    ASSERT_GT(at, 0);
    char file[] = "\\EFI\\BOOT\\BOOTX64.EFI";
    // Each node is written where the one before it ended, and the space left shrinks by the same
    // amount. The file name is a plain array because libefivar takes a non-const pointer.
    const ssize_t file_size = efidp_make_file(path.data() + at, 512 - at, file);
    ASSERT_GT(file_size, 0);
    at += file_size;
    at += efidp_make_end_entire(path.data() + at, 512 - at);
    path.resize(static_cast<std::size_t>(at));
    unsigned char description[] = "Short Form";
    std::vector<std::uint8_t> option(1024);
    // The option is written into the full 1024 bytes before the vector shrinks to the size
    // returned, so the resize only cuts off the unused tail.
    option.resize(static_cast<std::size_t>(efi_loadopt_create(
        option.data(), 1024, 1, reinterpret_cast<efidp>(path.data()), at, description, nullptr, 0)));

    MachineConfig config;
    config.builtin_volume = false;
    config.disks = {{disk, false}};
    config.devices = [&](Machine& machine) {
        // Variable names use hex digits, so "Boot0042" matches the order entry 0x42 and not
        // decimal 42.
        machine.Core().Variables().Set(u"Boot0042", &gEfiGlobalVariableGuid, 7, option.size(), option.data());
        const std::uint16_t order[] = {0x42};
        machine.Core().Variables().Set(u"BootOrder", &gEfiGlobalVariableGuid, 7, sizeof order, order);
    };
    const ScriptRun run =
        RunScript(config, "select \"Boot Manager\"\nselect \"Short Form\"\nexpect \"Loader: started\"\n"
                          "key esc\nselect \"Continue\"\n");
    ASSERT_EQ(run.report.exit_status, 0) << run.output;
    // Left empty when the run wrote no "HDDP", so the assertion below can tell a missing variable
    // from one with unexpected contents.
    std::optional<std::vector<std::uint8_t>> hddp;
    for (const auto& [key, variable] : run.report.variables) {
        if (key.first == u"HDDP") {
            hddp = variable.data;
        }
    }
    ASSERT_TRUE(hddp);
    const std::string text = Efidp(*hddp);
    // Searching backwards from position 0 makes this a prefix test. The stored path must start
    // with the controller and port that the short form left out, followed by the partition node.
    // The partition's GUID comes after the compared text, so the expected string need not contain
    // it.
    EXPECT_EQ(text.rfind("PciRoot(0x0)/Pci(0x1f,0x2)/Sata(0,65535,0)/HD(1,GPT,", 0), 0u) << text;
}

} // namespace
} // namespace vm_suite
