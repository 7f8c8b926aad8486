// The storage stand-ins on disks made by sgdisk, sfdisk and mtools: GPT and MBR partitions become children
// with the hard-drive nodes the tools describe, FAT12, FAT16 and FAT32 volumes (long names included) are read
// back as the tools wrote them, damaged tables are refused, media come and go, and host folders are volumes.
#include "devices/disk.h"
#include "devices/folder_volume.h"
#include "devices/storage_drivers.h"
#include "devices/tests/tool_images.h"
#include "dxe/dxe_core.h"
#include "machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>

namespace {

namespace dev = simvm::devices;
using dev::testing::CommandOutput;
using dev::testing::ImageCache;
using dev::testing::ReadFile;
using dev::testing::ToolImage;

std::filesystem::path Payload(const std::string& name, std::size_t size) {
    const auto path = ImageCache() / name;
    if (!std::filesystem::exists(path)) {
        const auto temporary = ImageCache() / (name + ".tmp" + std::to_string(getpid()));
        {
            std::ofstream out(temporary, std::ios::binary);
            for (std::size_t i = 0; i < size; ++i) {
                out.put(static_cast<char>((i * 7 + size) & 0xFF));
            }
        }
        dev::testing::PublishOnce(temporary, path);
    }
    return path;
}

class StorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        simvm::machine().reset();
        core_ = std::make_unique<simvm::dxe::DxeCore>();
        drivers_ = std::make_unique<dev::StorageDrivers>(*core_);
    }
    void TearDown() override {
        disks_.clear();
        drivers_.reset();
        core_.reset();
    }
    dev::Disk& AddDisk(const std::filesystem::path& image, dev::BlockMedia media = {},
                       std::uint16_t port = 0) {
        EXPECT_FALSE(image.empty()) << "the image tools failed";
        return AddDisk(image.empty() ? std::vector<std::uint8_t>{} : ReadFile(image), media, port);
    }
    dev::Disk& AddDisk(std::vector<std::uint8_t> image, dev::BlockMedia media = {}, std::uint16_t port = 0) {
        disks_.push_back(std::make_unique<dev::Disk>(
            *core_, dev::Path({dev::PciRootNode(), dev::PciNode(0x1F, 2), dev::SataNode(port)}), media,
            std::move(image)));
        return *disks_.back();
    }
    // The whole file through the file protocol of the volume on `handle`.
    std::optional<std::vector<std::uint8_t>> ReadVolumeFile(EFI_HANDLE handle, const std::u16string& name) {
        void* interface = nullptr;
        if (core_->HandleProtocol(handle, gEfiSimpleFileSystemProtocolGuid, &interface) != EFI_SUCCESS) {
            return std::nullopt;
        }
        auto* fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(interface);
        EFI_FILE_PROTOCOL* root = nullptr;
        EFI_FILE_PROTOCOL* file = nullptr;
        EXPECT_EQ(fs->OpenVolume(fs, &root), EFI_SUCCESS);
        const EFI_STATUS status =
            root->Open(root, &file, const_cast<CHAR16*>(name.c_str()), EFI_FILE_MODE_READ, 0);
        root->Close(root);
        if (status != EFI_SUCCESS) {
            return std::nullopt;
        }
        std::vector<std::uint8_t> info(512);
        UINTN size = info.size();
        EXPECT_EQ(file->GetInfo(file, const_cast<EFI_GUID*>(&gEfiFileInfoGuid), &size, info.data()),
                  EFI_SUCCESS);
        std::vector<std::uint8_t> data(reinterpret_cast<EFI_FILE_INFO*>(info.data())->FileSize);
        size = data.size();
        const EFI_STATUS read = file->Read(file, &size, data.data());
        file->Close(file);
        if (read != EFI_SUCCESS) {
            return std::nullopt;
        }
        data.resize(size);
        return data;
    }
    // A copy of the hard-drive node of a partition's path (the node itself is packed and unaligned).
    static std::optional<HARDDRIVE_DEVICE_PATH> HardDriveOf(simvm::dxe::DxeCore& core, EFI_HANDLE partition) {
        void* interface = nullptr;
        core.HandleProtocol(partition, gEfiDevicePathProtocolGuid, &interface);
        for (auto* node = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(interface); node->Type != 0x7F;
             node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(
                 reinterpret_cast<const std::uint8_t*>(node) + (node->Length[0] | node->Length[1] << 8))) {
            if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_HARDDRIVE_DP) {
                HARDDRIVE_DEVICE_PATH copy;
                std::memcpy(&copy, node, sizeof copy);
                return copy;
            }
        }
        return std::nullopt;
    }

    std::unique_ptr<simvm::dxe::DxeCore> core_;
    std::unique_ptr<dev::StorageDrivers> drivers_;
    std::vector<std::unique_ptr<dev::Disk>> disks_;
};

TEST_F(StorageTest, GptPartitionsCarryTheNodesSgdiskDescribesAndFatFilesReadBack) {
    const auto loader = Payload("payload-3000.bin", 3000);
    const auto note = Payload("payload-70000.bin", 70000);
    const auto image = dev::testing::GptFatDisk(
        "gpt-fat12-notes.img", 16, 8, "-v ESP",
        {{loader.string(), "/EFI/BOOT/BOOTX64.EFI"}, {note.string(), "/Boot Notes/long-name-of-a-file.bin"}});
    dev::Disk& disk = AddDisk(image);
    ASSERT_EQ(core_->ConnectController(disk.Handle(), nullptr, nullptr, true), EFI_SUCCESS);
    const auto partitions = drivers_->PartitionsOf(disk.Handle());
    ASSERT_EQ(partitions.size(), 1u);

    // The node against sgdisk's own description of the partition.
    const std::string info = CommandOutput("sgdisk -i 1 '" + image.string() + "'");
    std::smatch unique;
    ASSERT_TRUE(std::regex_search(info, unique, std::regex("Partition unique GUID: ([0-9A-F-]+)")));
    const auto node = HardDriveOf(*core_, partitions[0]);
    ASSERT_TRUE(node);
    EXPECT_EQ(UINT32{node->PartitionNumber}, 1u);
    EXPECT_EQ(UINT64{node->PartitionStart}, 2048u);
    EXPECT_EQ(UINT64{node->PartitionSize}, 16384u);
    EXPECT_EQ(node->MBRType, 2);
    EXPECT_EQ(node->SignatureType, 2);
    EFI_GUID guid;
    std::memcpy(&guid, node->Signature, 16);
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.Data1,
                  guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                  guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    EXPECT_EQ(text, unique[1].str());

    // The files as mtools wrote them; names are matched without regard to case.
    EXPECT_TRUE(drivers_->HasFileSystem(partitions[0]));
    EXPECT_FALSE(drivers_->HasFileSystem(disk.Handle()));
    EXPECT_EQ(ReadVolumeFile(partitions[0], u"\\EFI\\BOOT\\BOOTX64.EFI"), ReadFile(loader));
    EXPECT_EQ(ReadVolumeFile(partitions[0], u"\\efi\\boot\\bootx64.efi"), ReadFile(loader));
    EXPECT_EQ(ReadVolumeFile(partitions[0], u"\\Boot Notes\\LONG-NAME-OF-A-FILE.BIN"), ReadFile(note));
    EXPECT_EQ(ReadVolumeFile(partitions[0], u"\\EFI\\..\\EFI\\.\\BOOT\\BOOTX64.EFI"), ReadFile(loader));
    EXPECT_FALSE(ReadVolumeFile(partitions[0], u"\\EFI\\BOOT\\MISSING.EFI"));
}

TEST_F(StorageTest, VolumesOfEveryFatWidthAndTableKindAreRead) {
    const auto loader = Payload("payload-3000.bin", 3000);
    struct Case {
        const char* name;
        std::string script;
        unsigned fat_bits;
        std::uint8_t mbr_type;
    } cases[] = {
        {"mbr-fat16.img",
         "truncate -s 24M \"$OUT\"\nprintf 'label: dos\\nlabel-id: 0x1234abcd\\nstart=2048, size=40960, "
         "type=ef\\n' | "
         "sfdisk \"$OUT\"\nmformat -i \"$OUT\"@@1M -T 40960 -c 1 ::\n" +
             dev::testing::FatCopyScript("\"$OUT\"@@1M", {{loader.string(), "/EFI/BOOT/BOOTX64.EFI"}}),
         16, 1},
        {"gpt-fat32.img",
         "truncate -s 48M \"$OUT\"\nsgdisk -n 1:2048:+40M -t 1:ef00 \"$OUT\"\nmformat -i \"$OUT\"@@1M -T "
         "81920 -F -c 1 "
         "::\n" +
             dev::testing::FatCopyScript("\"$OUT\"@@1M", {{loader.string(), "/EFI/BOOT/BOOTX64.EFI"}}),
         32, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        dev::Disk& disk = AddDisk(ToolImage(c.name, c.script));
        ASSERT_EQ(core_->ConnectController(disk.Handle(), nullptr, nullptr, true), EFI_SUCCESS);
        const auto partitions = drivers_->PartitionsOf(disk.Handle());
        ASSERT_EQ(partitions.size(), 1u);
        const auto node = HardDriveOf(*core_, partitions[0]);
        ASSERT_TRUE(node);
        EXPECT_EQ(node->MBRType, c.mbr_type);
        if (c.mbr_type == 1) {
            EXPECT_EQ(node->SignatureType, 1);
            UINT32 signature = 0;
            std::memcpy(&signature, node->Signature, 4);
            EXPECT_EQ(signature, 0x1234ABCDu); // sfdisk's label-id
        }
        EXPECT_EQ(ReadVolumeFile(partitions[0], u"\\EFI\\BOOT\\BOOTX64.EFI"), ReadFile(loader));
    }
}

TEST_F(StorageTest, AWholeDiskVolumeHasNoPartitions) {
    const auto loader = Payload("payload-3000.bin", 3000);
    const auto image =
        ToolImage("floppy.img", "mformat -C -f 1440 -i \"$OUT\" ::\n" +
                                    dev::testing::FatCopyScript("\"$OUT\"", {{loader.string(), "/a.efi"}}));
    dev::Disk& disk = AddDisk(image);
    EXPECT_EQ(core_->ConnectController(disk.Handle(), nullptr, nullptr, true), EFI_SUCCESS);
    EXPECT_TRUE(drivers_->PartitionsOf(disk.Handle()).empty());
    EXPECT_EQ(ReadVolumeFile(disk.Handle(), u"\\A.EFI"), ReadFile(loader));
}

TEST_F(StorageTest, DamagedTablesAndReadErrorsGiveNothing) {
    const auto loader = Payload("payload-3000.bin", 3000);
    const auto image = dev::testing::GptFatDisk("gpt-fat12.img", 16, 8, "-v ESP",
                                                {{loader.string(), "/EFI/BOOT/BOOTX64.EFI"}});
    auto bytes = ReadFile(image);
    bytes[512 + 40] ^= 1; // first usable block: the header's CRC no longer holds
    disks_.push_back(std::make_unique<dev::Disk>(*core_, dev::Path({dev::PciRootNode(), dev::SataNode(1)}),
                                                 dev::BlockMedia{}, bytes));
    EXPECT_EQ(core_->ConnectController(disks_.back()->Handle(), nullptr, nullptr, true), EFI_NOT_FOUND);
    EXPECT_TRUE(drivers_->PartitionsOf(disks_.back()->Handle()).empty());

    // Blocks of the file that cannot be read: the read fails instead of giving wrong bytes.
    dev::Disk& disk = AddDisk(image, {}, 2);
    ASSERT_EQ(core_->ConnectController(disk.Handle(), nullptr, nullptr, true), EFI_SUCCESS);
    disk.Block().FailReads(2048 + 40, 2048 + 16383);
    EXPECT_FALSE(ReadVolumeFile(drivers_->PartitionsOf(disk.Handle())[0], u"\\EFI\\BOOT\\BOOTX64.EFI"));
}

TEST_F(StorageTest, ARemovableDriveGetsItsPartitionsWhenMediaArrive) {
    const auto loader = Payload("payload-3000.bin", 3000);
    const auto image = dev::testing::GptFatDisk("gpt-fat12.img", 16, 8, "-v ESP",
                                                {{loader.string(), "/EFI/BOOT/BOOTX64.EFI"}});
    dev::Disk& drive = AddDisk(std::vector<std::uint8_t>{}, {512, true}); // no medium yet
    EXPECT_FALSE(drive.Block().Media().MediaPresent);
    EXPECT_EQ(core_->ConnectController(drive.Handle(), nullptr, nullptr, true), EFI_NOT_FOUND);
    drive.Block().ChangeMedia(ReadFile(image));
    ASSERT_EQ(core_->ConnectController(drive.Handle(), nullptr, nullptr, true), EFI_SUCCESS);
    const auto partitions = drivers_->PartitionsOf(drive.Handle());
    ASSERT_EQ(partitions.size(), 1u);
    void* interface = nullptr;
    ASSERT_EQ(core_->HandleProtocol(partitions[0], gEfiBlockIoProtocolGuid, &interface), EFI_SUCCESS);
    EXPECT_TRUE(static_cast<EFI_BLOCK_IO_PROTOCOL*>(interface)->Media->RemovableMedia);
    EXPECT_TRUE(static_cast<EFI_BLOCK_IO_PROTOCOL*>(interface)->Media->LogicalPartition);
    // Disconnecting the drive takes the partition and its file system away again.
    EXPECT_EQ(core_->DisconnectController(drive.Handle(), nullptr, nullptr), EFI_SUCCESS);
    EXPECT_TRUE(drivers_->PartitionsOf(drive.Handle()).empty());
    EXPECT_FALSE(core_->IsHandle(partitions[0]));
}

TEST_F(StorageTest, HostFoldersAndFilesInMemoryAreVolumesWithoutBlockIo) {
    const auto folder = ImageCache() / ("folder-volume-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder / "EFI" / "BOOT");
    std::filesystem::copy_file(Payload("payload-3000.bin", 3000), folder / "EFI" / "BOOT" / "BOOTX64.EFI",
                               std::filesystem::copy_options::overwrite_existing);
    {
        dev::FolderVolume volume(*core_, folder, 0);
        EXPECT_EQ(ReadVolumeFile(volume.Handle(), u"\\EFI\\BOOT\\BOOTX64.EFI"),
                  ReadFile(folder / "EFI/BOOT/BOOTX64.EFI"));
        void* interface = nullptr;
        EXPECT_NE(core_->HandleProtocol(volume.Handle(), gEfiBlockIoProtocolGuid, &interface), EFI_SUCCESS);
        dev::FolderVolume memory(
            *core_, std::map<std::string, std::vector<std::uint8_t>>{{"EFI/x.bin", {1, 2, 3}}}, 1);
        EXPECT_EQ(ReadVolumeFile(memory.Handle(), u"\\efi\\X.BIN"), (std::vector<std::uint8_t>{1, 2, 3}));
        EXPECT_NE(volume.DevicePath(), memory.DevicePath());
    }
    std::filesystem::remove_all(folder);
}

} // namespace
