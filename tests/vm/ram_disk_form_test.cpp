// The RAM disk driver in the machine of `vm-sim frontpage`: its configuration form reached from the device
// manager (a raw disk of the default size listed with its range and a virtual-disk path as libefivar
// formats it, removal of ticked disks renumbering the rest, a disk made from a FAT image made by mtools that
// the boot manager menu boots the loader from), and an HTTP boot's disk image held as one of its disks for
// the length of that boot.
#include "suite_support.h"

#include "devices/network_card.h"
#include "dxe/device_path_size.h"
#include "machine.h"

#include "Protocol/BlockIo.h"
#include "loader/loader_abi.h"

extern "C" {
#include <efivar.h>
}

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace vm_suite {
namespace {

namespace images = simvm::devices::testing;

struct ListedDisk {
    unsigned index = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

// The disks the main form lists now, from the prompts of its check boxes.
std::vector<ListedDisk> ListedDisks(Machine& machine) {
    std::vector<ListedDisk> disks;
    const auto view = machine.Hii().Forms().View();
    EXPECT_TRUE(view);
    if (!view) {
        return disks;
    }
    for (const auto& item : view->items) {
        if (item.kind != "checkbox" || item.hidden) {
            continue;
        }
        const std::string prompt = fp::Utf8(item.prompt);
        ListedDisk disk;
        EXPECT_EQ(std::sscanf(prompt.c_str(), "  RAM Disk %u: [0x%" SCNx64 ", 0x%" SCNx64 "]", &disk.index,
                              &disk.start, &disk.end),
                  3)
            << prompt;
        // The line ends as the print functions write "\n".
        EXPECT_EQ(prompt.substr(prompt.find(']')), "]\r\n") << prompt;
        disks.push_back(disk);
    }
    return disks;
}

// libefivar's text of every device path that ends in a RAM disk node, in handle order.
std::vector<std::string> RamDiskPaths(Machine& machine) {
    std::vector<std::string> paths;
    for (EFI_HANDLE handle : machine.Core().HandlesWith(gEfiBlockIoProtocolGuid)) {
        void* path = nullptr;
        if (machine.Core().HandleProtocol(handle, gEfiDevicePathProtocolGuid, &path) != EFI_SUCCESS) {
            continue;
        }
        const auto size = simvm::dxe::BoundedDevicePathSize(static_cast<const std::uint8_t*>(path));
        if (!size) {
            continue;
        }
        char text[4096];
        const ssize_t length = efidp_format_device_path(text, sizeof text, static_cast<const_efidp>(path),
                                                        static_cast<ssize_t>(*size));
        if (length > 0 && std::string(text).find("VirtualDisk(") != std::string::npos) {
            paths.emplace_back(text);
        }
    }
    return paths;
}

// The description of the boot option enumerated for a RAM disk (its path starts with the RAM disk node).
std::string RamDiskOptionDescription(Machine& machine) {
    for (const auto& [key, variable] : machine.Core().Variables().All()) {
        const std::u16string& name = key.first;
        const auto& data = variable.data;
        if (name.size() != 8 || name.rfind(u"Boot", 0) != 0 ||
            name.substr(4).find_first_not_of(u"0123456789ABCDEF") != std::u16string::npos ||
            data.size() < 8) {
            continue;
        }
        std::u16string description;
        std::size_t at = 6;
        for (; at + 1 < data.size() && (data[at] | data[at + 1]) != 0; at += 2) {
            description.push_back(static_cast<char16_t>(data[at] | data[at + 1] << 8));
        }
        at += 2;
        if (at + 2 <= data.size() && data[at] == MEDIA_DEVICE_PATH && data[at + 1] == MEDIA_RAM_DISK_DP) {
            return fp::Utf8(description);
        }
    }
    return {};
}

std::string Hex(std::uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

MachineConfig WithoutVolumes() {
    MachineConfig config;
    config.builtin_volume = false;
    return config;
}

// Opens the form and makes one raw disk of the default size; the main form is shown again afterwards.
void CreateRawDisk(Drive& drive) {
    drive.Select("Create raw");
    drive.Then([](Machine& machine) {
        const auto view = machine.Hii().Forms().View();
        ASSERT_TRUE(view);
        EXPECT_EQ(view->title, u"Add A Raw RAM Disk");
        ASSERT_TRUE(fp::SelectItem(machine, "Create & Exit"));
    });
}

TEST(RamDiskForm, ADefaultRawDiskIsListedWithItsRangeAndAVirtualDiskPath) {
    Drive drive(WithoutVolumes());
    drive.Select("Device Manager").Select("RAM Disk Configuration");
    drive.Then([](Machine& machine) {
        EXPECT_TRUE(ListedDisks(machine).empty());
        EXPECT_TRUE(Drive::Shows(machine, "<Boot Service Data>"));
        ASSERT_TRUE(fp::SelectItem(machine, "Create raw"));
    });
    drive.Then([](Machine& machine) {
        EXPECT_TRUE(Drive::Shows(machine, "[0x1000]")); // the size returns to 4096 on every visit
        ASSERT_TRUE(fp::SelectItem(machine, "Create & Exit"));
    });
    std::vector<ListedDisk> listed;
    std::vector<std::string> paths;
    drive.Then([&](Machine& machine) {
        listed = ListedDisks(machine);
        paths = RamDiskPaths(machine);
        throw fp::BootInterrupt{"looked"};
    });
    drive.Run();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].index, 0u);
    EXPECT_EQ(listed[0].end - listed[0].start, 0xFFFu);
    EXPECT_EQ(paths, (std::vector<std::string>{"VirtualDisk(" + Hex(listed[0].start) + "," +
                                               Hex(listed[0].end) + ",0)"}));
}

TEST(RamDiskForm, RemovingTwoTickedDisksRenumbersTheRestFromZero) {
    Drive drive(WithoutVolumes());
    drive.Select("Device Manager").Select("RAM Disk Configuration");
    for (int disk = 0; disk < 3; disk++) {
        CreateRawDisk(drive);
    }
    std::vector<ListedDisk> before, after;
    std::size_t paths_after = 0;
    drive.Then([&](Machine& machine) {
        before = ListedDisks(machine);
        ASSERT_TRUE(fp::SelectItem(machine, "RAM Disk 0:"));
    });
    drive.Select("RAM Disk 1:").Select("Remove selected RAM disk(s).");
    drive.Then([&](Machine& machine) {
        after = ListedDisks(machine);
        paths_after = RamDiskPaths(machine).size();
        throw fp::BootInterrupt{"looked"};
    });
    drive.Run();
    ASSERT_EQ(before.size(), 3u);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].index, 0u);
    EXPECT_EQ(after[0].start, before[2].start);
    EXPECT_EQ(after[0].end, before[2].end);
    EXPECT_EQ(paths_after, 1u);
}

// A FAT volume of 2 MiB without a partition table, holding the loader where removable media keep it, in a
// folder of its own.
std::filesystem::path LoaderFatImage() {
    std::filesystem::create_directories(images::ImageCache() / "ram-disk-source");
    return images::ToolImage(
        "ram-disk-source/fat.img",
        "truncate -s 2M \"$OUT\"\nmformat -i \"$OUT\" ::\n" +
            images::FatCopyScript("\"$OUT\"", {{fp::LoaderImage().string(), "/EFI/BOOT/BOOTX64.EFI"}}));
}

TEST(RamDiskForm, ADiskMadeFromAFatImageIsABootOptionThatBootsTheLoader) {
    const auto image = LoaderFatImage();
    ASSERT_FALSE(image.empty()) << "mtools could not make the image";
    const auto folder = image.parent_path();
    MachineConfig config;
    config.volumes = {folder};
    Drive drive(config);
    drive.Select("Device Manager").Select("RAM Disk Configuration").Select("Create from file");
    drive.Select("NO VOLUME LABEL").Select("fat.img");
    std::vector<ListedDisk> listed;
    drive.Then([&](Machine& machine) {
        listed = ListedDisks(machine);
        fp::PressKey(machine, SCAN_ESC, 0, 2); // to the front page
    });
    drive.Select("Boot Manager");
    std::string chosen;
    drive.Then([&](Machine& machine) {
        chosen = RamDiskOptionDescription(machine);
        ASSERT_FALSE(chosen.empty()) << Drive::Screen(machine);
        ASSERT_TRUE(fp::SelectItem(machine, chosen));
    });
    drive.Key(0, u'\r'); // past the loader's prompt
    drive.Then([](Machine& machine) {
        EXPECT_EQ(machine.Hii().Forms().View()->title, u"Boot Manager"); // back in the menu after the boot
        throw fp::BootInterrupt{"booted"};
    });
    drive.Run();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].end - listed[0].start + 1, std::filesystem::file_size(image));
    EXPECT_NE(fp::Utf8(drive.Written()).find("Loader: started"), std::string::npos) << chosen;
}

TEST(RamDiskDriver, AnHttpBootsDiskImageIsADiskForThatBootOnly) {
    const auto image = LoaderFatImage();
    ASSERT_FALSE(image.empty()) << "mtools could not make the image";
    MachineConfig config = WithoutVolumes();
    config.devices = [&](Machine& machine) {
        simvm::devices::NetworkCardConfig card;
        simvm::devices::NetworkBootConfig boot;
        boot.http = true;
        boot.ipv6 = true;
        boot.image = images::ReadFile(image);
        boot.disk_image = true;
        card.boots = {boot};
        machine.Add<simvm::devices::NetworkCard>(machine.Core(), card);
    };
    Drive drive(config);
    drive.Select("Boot Manager").Select("HTTP");
    drive.Key(0, u'\r'); // past the loader's prompt
    std::vector<std::string> after;
    std::vector<std::uint8_t> loader_path;
    drive.Then([&](Machine& machine) {
        after = RamDiskPaths(machine);
        const std::string debug = simvm::machine().debug_console().output();
        EXPECT_EQ(debug.find("ASSERT"), std::string::npos) << debug;
        const std::uint8_t vendor[] = LOADER_VENDOR_GUID_BYTES;
        EFI_GUID guid;
        std::memcpy(&guid, vendor, sizeof(guid));
        UINTN size = 512;
        loader_path.resize(size);
        UINT32 attributes = 0;
        if (machine.Core().Variables().Get(LOADER_PATH_VARIABLE, &guid, &attributes, &size,
                                           loader_path.data()) == EFI_SUCCESS) {
            loader_path.resize(size);
        } else {
            loader_path.clear();
        }
        throw fp::BootInterrupt{"booted"};
    });
    drive.Run();
    const std::string written = fp::Utf8(drive.Written());
    EXPECT_NE(written.find("Loader: started"), std::string::npos) << written;
    // The loader came from the RAM disk, which was unregistered when the boot ended.
    const std::uint8_t ram_disk_node[] = {MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP, 38, 0};
    EXPECT_NE(std::search(loader_path.begin(), loader_path.end(), std::begin(ram_disk_node),
                          std::end(ram_disk_node)),
              loader_path.end());
    EXPECT_TRUE(after.empty()) << after.front();
}

} // namespace
} // namespace vm_suite
