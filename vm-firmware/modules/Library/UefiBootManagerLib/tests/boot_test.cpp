// Booting load options with the real test loader (a PE32+ application): "BootCurrent", the ready-to-boot
// groups, the watchdog and status codes; temporary options; auto-created options start without load options;
// images that are no application are not booted (the check agrees with python3-pefile); security violations;
// hard-drive, file-name, USB class and WWID short forms, the partition cache, network images and disk images
// through a RAM disk; stored fields read only within their nodes.
#include "boot_manager_fixture.h"

#include "devices/console_devices.h"
#include "devices/device_path_nodes.h"
#include "devices/disk.h"
#include "devices/firmware_volume.h"
#include "devices/folder_volume.h"
#include "devices/network_card.h"
#include "devices/ram_disk.h"
#include "devices/storage_drivers.h"
#include "devices/tests/tool_images.h"
#include "devices/usb_host_controller.h"
#include "dxe/device_path_size.h"
#include "dxe/pe_image.h"

#include "Protocol/LoadedImage.h"
#include "loader_abi.h"

#include <regex>

namespace {

namespace dev = simvm::devices;
using bm_test::Text;
using dev::testing::ReadFile;

// Boots load options through the probe protocol on a simulated machine and checks the traces they
// leave: status, exit data, variables, console text and status codes. Machine discards the
// previous machine and builds one with the devices a test adds in its callback, so variables,
// events and hooks must be set after it. BootPath then makes an option over a path, boots it and
// frees it. The loader that gets started writes its own path and load options into variables under
// this GUID, and the tests read them back to learn what was started and how.
const EFI_GUID kLoaderGuid = {0x7A3F2C61, 0x94D8, 0x4B1E, {0x8E, 0x07, 0x3C, 0x5D, 0x1A, 0x9B, 0x6F, 0x24}};
const EFI_GUID kFvGuid = {0x0A1B2C3D, 0x4E5F, 0x6071, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};

// Gives the characters as raw bytes without a terminator, so "status=0" becomes 16 bytes. A test
// can then compare them directly with the load options the loader reports.
std::vector<std::uint8_t> Ucs2(const std::u16string& text) {
    std::vector<std::uint8_t> bytes(text.size() * 2);
    std::memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
}

// A GPT disk image with one FAT partition holding `boot` as \EFI\BOOT\BOOTX64.EFI; `name` keeps each image
// (and its random partition GUID) apart.
std::filesystem::path BootDisk(const std::string& name, const std::filesystem::path& boot) {
    return dev::testing::GptFatDisk(name, 16, 8, "-v ESP", {{boot.string(), "/EFI/BOOT/BOOTX64.EFI"}});
}

// A 1440 KB image whose FAT file system begins at the first block, without a partition table. The
// loader is then found on the disk's own path, with no partition node in between.
std::filesystem::path Superfloppy(const std::string& name, const std::filesystem::path& boot) {
    return dev::testing::ToolImage(
        name, "mformat -C -f 1440 -i \"$OUT\" ::\n" +
                  dev::testing::FatCopyScript("\"$OUT\"", {{boot.string(), "/EFI/BOOT/BOOTX64.EFI"}}));
}

class BootTest : public bm_test::BootManagerFixture {
protected:
    // Replaces the fixture's SetUp, whose Boot call is made through Machine instead. The loader is
    // read first because the tests copy it into the volumes they add; if it is empty, the test
    // stops here.
    void SetUp() override {
        loader_ = ReadFile(VM_LOADER_IMAGE);
        ASSERT_FALSE(loader_.empty());
        Machine();
    }
    // A machine with consoles and storage drivers; `more` adds the devices of one test.
    void Machine(const std::function<void()>& more = {}) {
        // The callback runs when the new core exists and before the probe module starts, so the
        // library finds the devices present from its start. The core must be looked up inside the
        // callback, because Boot replaces it. References to devices of an earlier machine are
        // invalid after this call.
        Boot([&] {
            Add<dev::ConsoleDevices>(*core_);
            storage_ = &Add<dev::StorageDrivers>(*core_);
            if (more) {
                more();
            }
        });
    }
    dev::FolderVolume& Volume(std::map<std::string, std::vector<std::uint8_t>> files,
                              std::uint32_t index = 0) {
        return Add<dev::FolderVolume>(*core_, std::move(files), index);
    }
    // The port is the only part of the path that differs between disks, so two disks on one
    // machine need different ports.
    dev::Disk& AddDisk(const std::filesystem::path& image, std::uint16_t port, bool removable = false) {
        EXPECT_FALSE(image.empty()) << "the image tools failed";
        return Add<dev::Disk>(*core_,
                              dev::Path({dev::PciRootNode(), dev::PciNode(0x1F, 2), dev::SataNode(port)}),
                              dev::BlockMedia{512, removable}, ReadFile(image));
    }
    // A boot option record over `path`, made by the library itself.
    LoadOptionRecord Option(const dev::Bytes& path, const std::u16string& description = u"Test",
                            const std::vector<std::uint8_t>& optional = {},
                            UINTN number = LOAD_OPTION_NUMBER_UNASSIGNED,
                            UINT32 attributes = LOAD_OPTION_ACTIVE) {
        LoadOptionRecord option{};
        // EXPECT is used because an ASSERT cannot return from a function that has a result. Empty
        // optional data goes in as a null pointer with size 0. The record returned is the caller's
        // to free with LoadOptionFree.
        EXPECT_EQ(bm_->LoadOptionInit(&option, number, LoadOptionTypeBoot, attributes, description.c_str(),
                                      dev::AsPath(path), optional.empty() ? nullptr : optional.data(),
                                      static_cast<UINT32>(optional.size())),
                  EFI_SUCCESS);
        return option;
    }
    // Boots with an unassigned option number, which leaves the choice of a Boot#### number to the
    // library. Tests that need the record after the boot, for its number or exit data, use Option
    // directly.
    EFI_STATUS BootPath(const dev::Bytes& path, const std::vector<std::uint8_t>& optional = {}) {
        LoadOptionRecord option = Option(path, u"Test", optional);
        bm_->LoadOptionBoot(&option);
        // The status is taken out before the record is freed, and the exit data is freed on its
        // own through the core.
        const EFI_STATUS status = option.Status;
        if (option.ExitData != nullptr) {
            core_->FreePool(option.ExitData);
        }
        bm_->LoadOptionFree(&option);
        return status;
    }
    // No value means that the loader did not write this variable, which several tests take as
    // proof that it did not run or got no load options.
    std::optional<std::vector<std::uint8_t>> LoaderVariable(const std::u16string& name) const {
        const auto* variable = core_->Variables().Find(name, kLoaderGuid);
        return variable ? std::optional(variable->data) : std::nullopt;
    }
    // The device path the loader reports it was started from, as the device-path-to-text stand-in shows it.
    std::string LoaderPathText() const {
        const auto path = LoaderVariable(LOADER_PATH_VARIABLE);
        if (!path) {
            return "<not started>";
        }
        return simvm::devpath::PathToText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path->data()))
            .value_or("?");
    }
    static std::string PathText(const dev::Bytes& path) {
        return simvm::devpath::PathToText(dev::AsPath(path)).value_or("?");
    }
    // The text of `path` followed by the removable-media file.
    static std::string WithBootFile(const dev::Bytes& path) {
        return PathText(dev::Append(path, {dev::FilePathNode(u"\\EFI\\BOOT\\BOOTX64.EFI")}));
    }

    std::vector<std::uint8_t> loader_;
    dev::StorageDrivers* storage_ = nullptr;
};

TEST_F(BootTest, TheLoaderBootsWithBootCurrentEventsWatchdogAndStatusCodes) {
    dev::FolderVolume* volume = nullptr;
    // The volume has to be made on the new machine's core, so the pointer is filled inside the
    // callback and is valid once Machine returns.
    Machine([&] { volume = &Volume({{"EFI/BOOT/BOOTX64.EFI", loader_}}); });
    // The notify functions are plain function pointers, so their lambdas cannot capture and the
    // counters must be static. They are set to 0 by hand because statics outlive one run of the
    // test.
    static unsigned ready = 0;
    static unsigned after = 0;
    ready = after = 0;
    EFI_EVENT events[2] = {};
    core_->CreateEvent(
        EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, void*) EFIAPI { ++ready; }, nullptr,
        &gEfiEventReadyToBootGuid, &events[0]);
    core_->CreateEvent(
        EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, void*) EFIAPI { ++after; }, nullptr,
        &gEfiEventAfterReadyToBootGuid, &events[1]);

    const auto options = Ucs2(u"status=0");
    // The path names the volume without a file, while the loader reports one ending in
    // \EFI\BOOT\BOOTX64.EFI: the boot has to add the removable-media file itself.
    ASSERT_EQ(BootPath(volume->DevicePath(), options), EFI_SUCCESS);
    EXPECT_EQ(LoaderVariable(LOADER_OPTIONS_VARIABLE), options);
    EXPECT_EQ(LoaderPathText(), WithBootFile(volume->DevicePath()));
    EXPECT_EQ(ready, 1u);
    EXPECT_EQ(after, 1u);

    // "BootCurrent": written volatile, then deleted after the image returned. The option was stored nowhere,
    // so it was booted as a temporary Boot0000 that is in no order.
    std::vector<std::pair<UINT32, UINTN>> current;
    // The variable is gone when the boot returns, so the log of writes is searched. The first
    // write has boot-service and runtime access without the non-volatile bit and holds a 2-byte
    // number; the second, with size 0, is the deletion.
    for (const auto& write : core_->Variables().Writes()) {
        if (write.name == u"BootCurrent") {
            current.emplace_back(write.attributes, write.size);
        }
    }
    EXPECT_EQ(current, (std::vector<std::pair<UINT32, UINTN>>{{0x06, 2}, {0, 0}}));
    EXPECT_FALSE(Global(u"BootCurrent"));
    EXPECT_TRUE(Global(u"Boot0000"));
    EXPECT_FALSE(Global(u"BootOrder"));

    // The watchdog is set to 300 seconds for the start of the image and switched off with 0 after
    // it returned.
    ASSERT_EQ(core_->WatchdogCalls().size(), 2u);
    EXPECT_EQ(core_->WatchdogCalls()[0].timeout, 300u);
    EXPECT_EQ(core_->WatchdogCalls()[1].timeout, 0u);
    std::vector<UINT32> progress;
    for (const auto& code : core_->StatusCodes()) {
        // The low byte of the type tells progress codes from errors. The whole list is compared,
        // so a missing, extra or misplaced code fails the test.
        if ((code.type & 0xFF) == EFI_PROGRESS_CODE) {
            progress.push_back(code.value);
        }
    }
    EXPECT_EQ(progress, (std::vector<UINT32>{0x03051001, 0x03058000, 0x03058001}));
    EXPECT_NE(Console().find("[Bds]Booting Test\n"), std::string::npos);
    EXPECT_NE(Console().find("[Bds] Expand " + PathText(volume->DevicePath()) + " -> " +
                             WithBootFile(volume->DevicePath()) + "\n"),
              std::string::npos);
    EXPECT_NE(Console().find("Image Return Status = Success\n"), std::string::npos);
    core_->CloseEvent(events[0]);
    core_->CloseEvent(events[1]);
}

TEST_F(BootTest, AStoredOptionKeepsItsNumberAndAnAutoCreatedOneStartsWithoutLoadOptions) {
    dev::FolderVolume* volume = nullptr;
    Machine([&] { volume = &Volume({{"EFI/BOOT/BOOTX64.EFI", loader_}}); });
    // The 16 raw bytes of the GUID, given as optional data, are what marks an option as created by
    // the library.
    const std::vector<std::uint8_t> marker(
        reinterpret_cast<const std::uint8_t*>(&gBootManagerAutoCreatedGuid),
        reinterpret_cast<const std::uint8_t*>(&gBootManagerAutoCreatedGuid) + 16);
    // Agrees with the record booted below in attributes, description, path and optional data, so
    // the boot can recognise the record as Boot0005 although it carries no number.
    SetGlobal(u"Boot0005", bm_test::LoadOptionBytes(1, u"Stored", volume->DevicePath(), marker));
    SetOrder(u"BootOrder", {5});
    LoadOptionRecord option = Option(volume->DevicePath(), u"Stored", marker);
    bm_->LoadOptionBoot(&option);
    EXPECT_EQ(option.Status, EFI_SUCCESS);
    // The number found is used for "BootCurrent" alone; the caller's record is left as it was.
    EXPECT_EQ(option.OptionNumber, LOAD_OPTION_NUMBER_UNASSIGNED);
    bm_->LoadOptionFree(&option);
    EXPECT_FALSE(LoaderVariable(LOADER_OPTIONS_VARIABLE)); // the marker is not handed to the image
    bool current_five = false;
    for (const auto& write : core_->Variables().Writes()) {
        // The number is stored low byte first, so option 5 is the bytes 5 and 0. One matching
        // write is enough, since the variable is also written when it is deleted.
        current_five |= write.name == u"BootCurrent" && write.data == std::vector<std::uint8_t>{5, 0};
    }
    EXPECT_TRUE(current_five);
    EXPECT_FALSE(Global(u"Boot0000")); // no temporary option was needed

    // A stored option whose path is shorter than the one booted is another option (its path is not read past
    // its end): the boot goes through a temporary option.
    const auto short_path = dev::Path({dev::VendorHardwareNode(dev::FolderVolume::kVendorGuid)});
    SetGlobal(u"Boot0003", bm_test::LoadOptionBytes(1, u"Test", short_path));
    // Asks for number 3 with the same description as the stored Boot0003, so the path is what
    // tells the two apart.
    LoadOptionRecord numbered = Option(volume->DevicePath(), u"Test", {}, 3);
    bm_->LoadOptionBoot(&numbered);
    EXPECT_EQ(numbered.Status, EFI_SUCCESS);
    EXPECT_EQ(numbered.OptionNumber, 3u);
    bm_->LoadOptionFree(&numbered);
    // It was absent after the first boot, so its presence now shows that the second one went
    // through a temporary option. The record still keeps its number 3.
    EXPECT_TRUE(Global(u"Boot0000"));

    // An image that fails: its status, exit data and the failure status code.
    LoadOptionRecord failing =
        Option(volume->DevicePath(), u"Failing", Ucs2(u"status=8000000000000015 exit=Oops"));
    bm_->LoadOptionBoot(&failing);
    // The loader returns the status from its load options: the top bit marks an error and 0x15 is
    // 21, which is EFI_ABORTED.
    EXPECT_EQ(failing.Status, EFI_ABORTED);
    ASSERT_NE(failing.ExitData, nullptr);
    EXPECT_EQ(Text(failing.ExitData), u"Oops");
    // The exit data outlives the boot and is not released with the record, so it has its own free.
    core_->FreePool(failing.ExitData);
    bm_->LoadOptionFree(&failing);
    const auto& last = core_->StatusCodes().back();
    EXPECT_EQ(last.type, 0x40000002u);
    EXPECT_EQ(last.value, 0x03051003u);
    // The data is 12 bytes with the image's 8-byte status at offset 4. That offset is not aligned
    // for a UINT64, so the value is copied out.
    ASSERT_EQ(last.data.size(), 12u);
    UINT64 reported = 0;
    std::memcpy(&reported, last.data.data() + 4, 8);
    EXPECT_EQ(reported, EFI_ABORTED);
}

TEST_F(BootTest, OnlyEfiApplicationsAreBootedAsPythonPefileReadsThem) {
    const auto driver = ReadFile(VM_LOADER_DRIVER_IMAGE);
    // Offset 60 of the DOS header holds the position of the PE header. Two of its four bytes are
    // read, which is enough for a position below 65536.
    const auto pe = static_cast<std::size_t>(loader_[60] | loader_[61] << 8);
    auto pe32 = loader_;
    // The optional header begins 24 bytes into the PE header, after the 4-byte signature and the
    // 20-byte file header. Its first two bytes become 0x010B, the mark of a PE32 image, in place
    // of the one for PE32+.
    pe32[pe + 24] = 0x0B;
    pe32[pe + 25] = 0x01;
    auto past_end = loader_;
    // Moves the PE header's position to 0x4000, or 16384, by its three low bytes; the headers
    // themselves stay where they were.
    past_end[60] = 0x00;
    past_end[61] = 0x40;
    past_end[62] = 0x00;
    const std::vector<std::uint8_t> stub = simvm::dxe::ModuleStubImage("/none/Module.so");
    struct Case {
        const char* name;
        const std::vector<std::uint8_t>& image;
    } cases[] = {
        {"application", loader_}, {"driver", driver}, {"pe32", pe32}, {"past-end", past_end}, {"stub", stub}};
    for (const auto& c : cases) {
        // Each case has a file name of its own, because pefile reads the image from disk while the
        // library gets the same bytes from memory.
        const auto file = dev::testing::ImageCache() / (std::string("check-") + c.name + ".efi");
        // The stream is a temporary that closes at the end of the statement, so the whole file is
        // written before Python opens it.
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(c.image.data()), c.image.size());
        // Prints 1 for a PE32 or PE32+ image of subsystem 10, an EFI application, and 0 for
        // another kind or one that pefile cannot parse. Empty output means that the command itself
        // failed, which must not pass for a verdict of 0.
        const std::string verdict =
            dev::testing::CommandOutput("/usr/bin/python3 -c \"import pefile,sys\ntry:\n "
                                        "p=pefile.PE(sys.argv[1])\n print(int(p.OPTIONAL_HEADER.Magic in "
                                        "(0x10b,0x20b) and p.OPTIONAL_HEADER.Subsystem==10))\nexcept "
                                        "pefile.PEFormatError:\n print(0)\" '" +
                                        file.string() + "'");
        ASSERT_FALSE(verdict.empty()) << "python3-pefile is missing";
        EXPECT_EQ(bm_->BootImageCheck(c.image.data(), c.image.size()) != 0, verdict[0] == '1') << c.name;
    }
    // The DOS header takes 64 bytes and its last field, at 60 to 63, gives the PE header's
    // position. With 63 bytes that field is cut short, so the image must be refused.
    EXPECT_FALSE(bm_->BootImageCheck(loader_.data(), 63));

    // A disk whose default file is a driver is not booted.
    dev::Disk* disk = nullptr;
    // Builds a new machine, because devices are added before the probe module starts. The driver
    // is stored under the default boot file name, so only its subsystem speaks against it.
    Machine([&] { disk = &AddDisk(Superfloppy("floppy-driver.img", VM_LOADER_DRIVER_IMAGE), 0); });
    EXPECT_EQ(BootPath(disk->DevicePath()), EFI_NOT_FOUND);
    // This code differs from the one reported for an image that ran and returned an error, which
    // ends in 3.
    EXPECT_EQ(core_->StatusCodes().back().value, 0x03051002u);
}

TEST_F(BootTest, AnImageRefusedForSecurityIsUnloadedAndLegacyPathsAreNotBooted) {
    dev::FolderVolume* volume = nullptr;
    Machine([&] { volume = &Volume({{"EFI/BOOT/BOOTX64.EFI", loader_}}); });
    // Makes the core report a security violation for every image. It is set after Machine, since
    // it belongs to this core and the probe module must load first.
    core_->SetSecurityViolation([](const std::vector<std::uint8_t>&) { return true; });
    // LoadImage can leave a loaded image behind even when it returns a security violation. The
    // count before the boot includes the probe module, so an equal count afterwards shows that the
    // refused image was unloaded.
    const auto before = core_->HandlesWith(gEfiLoadedImageProtocolGuid).size();
    EXPECT_EQ(BootPath(volume->DevicePath()), EFI_SECURITY_VIOLATION);
    EXPECT_EQ(core_->HandlesWith(gEfiLoadedImageProtocolGuid).size(), before);
    EXPECT_FALSE(LoaderVariable(LOADER_PATH_VARIABLE));

    // A BBS node names a legacy BIOS device, for which there is no EFI image to load.
    EXPECT_EQ(BootPath(dev::Path({dev::BbsNode(2, "Disk")})), EFI_UNSUPPORTED);
    EXPECT_TRUE(Global(u"BootCurrent")); // a legacy boot attempt leaves it
}

TEST_F(BootTest, HardDriveShortFormsFindTheirPartitionAndKeepThePartitionCacheInOrder) {
    dev::Disk* first = nullptr;
    dev::Disk* second = nullptr;
    Machine([&] {
        first = &AddDisk(BootDisk("boot-disk-a.img", VM_LOADER_IMAGE), 0);
        second = &AddDisk(BootDisk("boot-disk-b.img", VM_LOADER_IMAGE), 1);
    });
    for (dev::Disk* disk : {first, second}) {
        // Connects recursively, so that the partition handles exist before their paths are read
        // below. The two images have different partition GUIDs, so a short form can match just one
        // of them.
        ASSERT_EQ(core_->ConnectController(disk->Handle(), nullptr, nullptr, true), EFI_SUCCESS);
    }
    auto partition_path = [&](dev::Disk* disk) {
        void* interface = nullptr;
        core_->HandleProtocol(storage_->PartitionsOf(disk->Handle())[0], gEfiDevicePathProtocolGuid,
                              &interface);
        const auto* bytes = static_cast<const std::uint8_t*>(interface);
        // Copies the path with its end node, since the protocol's memory belongs to the handle and
        // the bytes are needed for later comparisons.
        return dev::Bytes(bytes, bytes + *simvm::dxe::BoundedDevicePathSize(bytes));
    };
    // The short form: the hard-drive node of disk b's partition, then the file.
    const dev::Bytes b_partition = partition_path(second);
    // The path ends with a 4-byte end node and before it the 42-byte hard-drive node. These 42
    // bytes alone, without the disk's hardware nodes, begin the short form.
    const dev::Bytes hd_node(b_partition.end() - 4 - 42, b_partition.end() - 4);
    const dev::Bytes short_form =
        dev::Append(dev::Path({hd_node}), {dev::FilePathNode(u"\\EFI\\BOOT\\BOOTX64.EFI")});
    auto cache_bytes = [&] {
        const auto* variable = core_->Variables().Find(u"HDDP", gPartitionPathCacheGuid);
        return variable ? std::optional(variable->data) : std::nullopt;
    };
    // No cache exists yet, so the partition has to be found among the disks. Its full path then
    // becomes the single entry of the new cache.
    ASSERT_EQ(BootPath(short_form), EFI_SUCCESS);
    EXPECT_EQ(LoaderPathText(), WithBootFile(b_partition));
    EXPECT_EQ(cache_bytes(), b_partition);
    EXPECT_EQ(core_->Variables().Find(u"HDDP", gPartitionPathCacheGuid)->attributes, 0x03u);

    // With disk b's partition second in the cache, it moves to the front.
    const dev::Bytes a_partition = partition_path(first);
    // Joins two paths into one of two instances: the end node of disk a's path gives way to an
    // end-instance node, and disk b's path follows with its own end node.
    dev::Bytes cache = dev::WithoutEnd(a_partition);
    cache.insert(cache.end(), {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 4, 0});
    cache.insert(cache.end(), b_partition.begin(), b_partition.end());
    ASSERT_EQ(core_->Variables().Set(u"HDDP", &gPartitionPathCacheGuid, 3, cache.size(), cache.data()),
              EFI_SUCCESS);
    // The same short form now matches the second entry. The expected bytes have both paths in
    // exchanged order, each of them once.
    ASSERT_EQ(BootPath(short_form), EFI_SUCCESS);
    dev::Bytes moved = dev::WithoutEnd(b_partition);
    moved.insert(moved.end(), {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 4, 0});
    moved.insert(moved.end(), a_partition.begin(), a_partition.end());
    EXPECT_EQ(cache_bytes(), moved);

    // A damaged cache is deleted; a hard-drive node too short for its fields matches nothing.
    const dev::Bytes damaged = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 0, 0, 0x7F, 0xFF, 4, 0};
    ASSERT_EQ(core_->Variables().Set(u"HDDP", &gPartitionPathCacheGuid, 3, damaged.size(), damaged.data()),
              EFI_SUCCESS);
    ASSERT_EQ(BootPath(short_form), EFI_SUCCESS);
    // Disk a's path is gone as well, so the cache was built afresh from the partition just booted.
    EXPECT_EQ(cache_bytes(), b_partition);
    // Keeps 26 of the 38 bytes after the header, so the node is 30 bytes long instead of 42. Its
    // fields agree with disk b's partition as far as they go, and it still must not match.
    dev::Bytes truncated = dev::Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP,
                                     dev::Bytes(hd_node.begin() + 4, hd_node.begin() + 30));
    EXPECT_EQ(BootPath(dev::Append(dev::Path({truncated}), {dev::FilePathNode(u"\\EFI\\BOOT\\BOOTX64.EFI")})),
              EFI_NOT_FOUND);
}

TEST_F(BootTest, AFileNameIsLookedForOnRemovableMediaFirst) {
    dev::Disk* fixed = nullptr;
    dev::Disk* removable = nullptr;
    Machine([&] {
        // The fixed disk is added first and has the lower port, so finding the other one cannot
        // come from the order of the disks. Both hold the loader under the same file name, and the
        // path it reports tells which one was used.
        fixed = &AddDisk(BootDisk("boot-disk-a.img", VM_LOADER_IMAGE), 0);
        removable = &AddDisk(Superfloppy("floppy-loader.img", VM_LOADER_IMAGE), 1, true);
    });
    ASSERT_EQ(BootPath(dev::Path({dev::FilePathNode(u"\\EFI\\BOOT\\BOOTX64.EFI")})), EFI_SUCCESS);
    EXPECT_EQ(LoaderPathText(), WithBootFile(removable->DevicePath()));
    (void)fixed;
}

TEST_F(BootTest, UsbShortFormsNameTheDeviceByClassOrSerialNumber) {
    dev::UsbHostController* usb = nullptr;
    Machine([&] {
        dev::UsbDeviceConfig stick;
        stick.port = 3;
        stick.vendor = 0x0781;
        stick.product = 0x5567;
        // A serial-number node may hold just the end of the serial number: "00017123" is its last
        // eight characters and "7123" its last four, while "99" does not end it.
        stick.serial = u"AA04012700017123";
        stick.storage = ReadFile(Superfloppy("floppy-loader.img", VM_LOADER_IMAGE));
        usb = &Add<dev::UsbHostController>(*core_, 0x1D, std::vector<dev::UsbDeviceConfig>{stick});
    });
    // In the class nodes 0xFFFF stands for any vendor or product, so class, subclass and protocol
    // decide: 8, 6, 0x50 is the stick's mass storage and 3, 1, 1 a keyboard. The two short nodes
    // have 8 bytes, where the fixed fields need 11 for a class node and 10 for a serial-number
    // node.
    struct Case {
        const char* what;
        dev::Bytes node;
        EFI_STATUS status;
    } cases[] = {
        {"class", dev::UsbClassNode(0xFFFF, 0xFFFF, 8, 6, 0x50), EFI_SUCCESS},
        {"class of another device", dev::UsbClassNode(0xFFFF, 0xFFFF, 3, 1, 1), EFI_NOT_FOUND},
        {"serial number", dev::UsbWwidNode(0, 0x0781, 0x5567, u"00017123"), EFI_SUCCESS},
        {"serial number with terminator",
         dev::UsbWwidNode(0, 0x0781, 0x5567, std::u16string(u"7123") + u'\0'), EFI_SUCCESS},
        {"another serial number", dev::UsbWwidNode(0, 0x0781, 0x5567, u"99"), EFI_NOT_FOUND},
        // Nodes too short for their fixed fields match nothing.
        {"class node of 8 bytes",
         dev::Node(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, {0xFF, 0xFF, 0xFF, 0xFF}), EFI_NOT_FOUND},
        {"serial node of 8 bytes", dev::Node(MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, {0, 0, 0x81, 0x07}),
         EFI_NOT_FOUND},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BootPath(dev::Path({c.node})), c.status) << c.what;
    }
    ASSERT_NE(usb->Child(3), nullptr);
    // Searching at position 0 alone makes this a test of how the path starts: the controller, then
    // port 3. The path comes from the last case that started the loader, since the failed ones
    // after it wrote nothing.
    EXPECT_EQ(LoaderPathText().rfind(PathText(dev::Append(usb->ControllerPath(), {dev::UsbNode(3)})), 0), 0u);
}

TEST_F(BootTest, NetworkCardsBootImagesAndDiskImagesThroughARamDisk) {
    dev::NetworkCard* card = nullptr;
    dev::RamDiskStandIn* ram_disks = nullptr;
    const auto disk_image = ReadFile(Superfloppy("floppy-loader.img", VM_LOADER_IMAGE));
    Machine([&] {
        ram_disks = &Add<dev::RamDiskStandIn>(*core_);
        dev::NetworkCardConfig config;
        // The order matters, because LoadFilePath takes the index in this list: 0 gives the loader
        // itself, 1 a disk image over HTTP and 2 an answer of size 0.
        config.boots = {{.http = false, .image = loader_},
                        {.http = true, .ipv6 = true, .image = disk_image, .disk_image = true},
                        {.http = true, .zero_size = true}};
        card = &Add<dev::NetworkCard>(*core_, config);
    });
    // PXE: the load file's own path gives the image.
    ASSERT_EQ(BootPath(card->LoadFilePath(0)), EFI_SUCCESS);
    // The load file's own path is reported without a file node, since it yields the image
    // directly.
    EXPECT_EQ(LoaderPathText(), PathText(card->LoadFilePath(0)));

    // HTTP through a URI short form: the first load file answering is the disk image, which becomes a RAM
    // disk for the boot and goes again after it.
    ASSERT_EQ(BootPath(dev::Path({dev::UriNode("http://192.168.0.1/disk.img")})), EFI_SUCCESS);
    // If the loader did not start, an empty list takes the variable's place and the search below
    // fails in the normal way.
    const auto started = LoaderVariable(LOADER_PATH_VARIABLE).value_or(std::vector<std::uint8_t>{});
    // The header of a RAM disk node with its length of 38. The search looks for these four bytes,
    // because the addresses after them are not known beforehand.
    const std::uint8_t ram_disk_node[] = {MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP, 38, 0};
    EXPECT_NE(std::search(started.begin(), started.end(), std::begin(ram_disk_node), std::end(ram_disk_node)),
              started.end());
    // Guards the element accesses below. The first call must be the registration and the last one
    // the removal, with no disk left over.
    ASSERT_GE(ram_disks->Calls().size(), 2u);
    EXPECT_TRUE(ram_disks->Calls()[0].register_call);
    EXPECT_FALSE(ram_disks->Calls().back().register_call);
    EXPECT_EQ(ram_disks->Calls().back().status, EFI_SUCCESS);
    EXPECT_EQ(ram_disks->Disks(), 0u);

    // A RAM-disk node after the load file names a RAM disk only when it holds both addresses.
    const auto header_only =
        dev::Append(card->LoadFilePath(0), {dev::Node(MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP)});
    // The node is its 4-byte header alone, short of the 20 bytes that reach the end of both
    // addresses.
    EXPECT_EQ(bm_->RamDiskPathGet(const_cast<EFI_DEVICE_PATH_PROTOCOL*>(dev::AsPath(header_only))), nullptr);
    const auto whole = dev::Append(card->LoadFilePath(0),
                                   {dev::Node(MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP, dev::Bytes(34, 0))});
    // With 34 bytes of data the node has its full 38. The addresses are all zero, which does not
    // matter here because the path is only copied up to and including this node.
    EFI_DEVICE_PATH_PROTOCOL* ram_disk_path =
        bm_->RamDiskPathGet(const_cast<EFI_DEVICE_PATH_PROTOCOL*>(dev::AsPath(whole)));
    ASSERT_NE(ram_disk_path, nullptr);
    // Nothing but the end node follows the RAM disk node, so the copy has as many bytes as the
    // path given.
    EXPECT_EQ(PathText(dev::Bytes(reinterpret_cast<const std::uint8_t*>(ram_disk_path),
                                  reinterpret_cast<const std::uint8_t*>(ram_disk_path) + whole.size())),
              PathText(whole));
    // The path was allocated for the caller, who has to free it.
    core_->FreePool(ram_disk_path);

    // A disk image of size 0 cannot be held: the message names the load file and the path.
    EXPECT_EQ(BootPath(card->LoadFilePath(2)), EFI_NOT_FOUND);
    EXPECT_NE(Console().find(
                  "FrontMenu:BmExpandLoadFile: failed to allocate reserved pages: BufferSize=0 LoadFile=\"" +
                  PathText(card->LoadFilePath(2)) + "\" FilePath=\"\"\n"),
              std::string::npos);
}

TEST_F(BootTest, TheBootManagerMenuSignalsNoReadyToBootAndFirmwareVolumeNodesAreReadWithinTheirLength) {
    dev::FirmwareVolume* fv = nullptr;
    Machine([&] {
        // Stores the loader under the boot manager menu's file GUID, so that booting the menu
        // starts an image whose run can be observed.
        fv = &Add<dev::FirmwareVolume>(*core_, kFvGuid,
                                       std::vector<dev::FirmwareVolumeFile>{
                                           {gBootManagerMenuFileGuid, EFI_FV_FILETYPE_APPLICATION, loader_}});
    });
    static unsigned ready = 0;
    // Cleared because the static keeps its value between runs of the test in one process.
    ready = 0;
    EFI_EVENT event = nullptr;
    core_->CreateEvent(
        EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, void*) EFIAPI { ++ready; }, nullptr,
        &gEfiEventReadyToBootGuid, &event);
    auto menu = fv->FilePath(gBootManagerMenuFileGuid);
    // The menu is recognised by its path alone; the boot below depends on that to take the menu's
    // route.
    EXPECT_TRUE(bm_->BootManagerMenuPathCheck(dev::AsPath(menu)));
    ASSERT_EQ(BootPath(menu), EFI_SUCCESS);
    // The event was registered before the boot, so a count of 0 means that the ready-to-boot group
    // was not signalled, unlike for an ordinary option.
    EXPECT_EQ(ready, 0u);
    EXPECT_NE(Console().find("[Bds] Booting Boot Manager Menu.\n[Bds]Stop Hotkey Service!\n"),
              std::string::npos);
    // A file node too short for its GUID names no file.
    auto short_node =
        dev::Append(fv->DevicePath(), {dev::Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, {0x21, 0xAA})});
    // The node has 2 bytes after its 4-byte header, while a GUID needs 16, so there is no whole
    // name to compare.
    EXPECT_FALSE(bm_->BootManagerMenuPathCheck(dev::AsPath(short_node)));
    core_->CloseEvent(event);
}

} // namespace
