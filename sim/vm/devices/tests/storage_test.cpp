// The storage stand-ins on disks made by sgdisk, sfdisk and mtools: GPT and MBR partitions become children
// with the hard-drive nodes the tools describe, FAT12, FAT16 and FAT32 volumes (long names included) are read
// back as the tools wrote them, damaged tables are refused, media come and go, and host folders are volumes.
// Files and folders made and written through the file protocol on FAT volumes are what mtools lists and types
// and what fsck.fat finds sound.
#include "devices/disk.h"
#include "devices/folder_volume.h"
#include "devices/storage_drivers.h"
#include "devices/tests/tool_images.h"
#include "dxe/dxe_core.h"
#include "machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <sstream>

namespace {

namespace dev = simvm::devices;
using dev::testing::CommandOutput;
using dev::testing::ImageCache;
using dev::testing::ReadFile;
using dev::testing::ToolImage;

// Returns a file of `size` bytes in the image cache, making it on first use. Byte i is (i * 7 +
// size) & 0xFF, so 3000 bytes start with 184, 191, 198. A file already there is taken by its name
// alone: another size or pattern needs another name.
std::filesystem::path Payload(const std::string& name, std::size_t size) {
    const auto path = ImageCache() / name;
    if (!std::filesystem::exists(path)) {
        // Written under a name of this process's own first, so that no other test process finds a
        // half-written payload under the final name.
        const auto temporary = ImageCache() / (name + ".tmp" + std::to_string(getpid()));
        {
            // The inner scope closes the stream, so all bytes are in the file before it is
            // published.
            std::ofstream out(temporary, std::ios::binary);
            for (std::size_t i = 0; i < size; ++i) {
                out.put(static_cast<char>((i * 7 + size) & 0xFF));
            }
        }
        dev::testing::PublishOnce(temporary, path);
    }
    return path;
}

// One GPT or MBR disk per FAT width, its partition from block 2048, as the tools lay them out.
struct FatImage {
    std::filesystem::path image;
    unsigned fat_bits;
    // The MBRType expected in the partition's hard-drive node: 1 for an MBR table, 2 for GPT.
    std::uint8_t mbr_type;
};

// The images come in the order FAT12, FAT16, FAT32. The full-volume test takes the first and
// counts on its 8 MiB size, so the order matters.
std::vector<FatImage> FatImages() {
    const auto loader = Payload("payload-3000.bin", 3000);
    const std::vector<std::pair<std::string, std::string>> files = {
        {loader.string(), "/EFI/BOOT/BOOTX64.EFI"}};
    // @@1M is the mtools notation for an offset into the image: block 2048 times 512 bytes is 1
    // MiB, the start of the partition.
    const std::string copy = dev::testing::FatCopyScript("\"$OUT\"@@1M", files);
    // The number of clusters decides the FAT width. With one sector per cluster, 40960 blocks stay
    // below the 65525 clusters where FAT32 begins, which gives FAT16, and 81920 blocks lie above
    // it. Changing a size or -c can change the width.
    return {
        {dev::testing::GptFatDisk("gpt-fat12.img", 16, 8, "-v ESP", files), 12, 2},
        {ToolImage("mbr-fat16.img",
                   "truncate -s 24M \"$OUT\"\nprintf 'label: dos\\nlabel-id: 0x1234abcd\\nstart=2048, "
                   "size=40960, type=ef\\n' | sfdisk \"$OUT\"\nmformat -i \"$OUT\"@@1M -T 40960 -c 1 ::\n" +
                       copy),
         16, 1},
        {ToolImage("gpt-fat32.img",
                   "truncate -s 48M \"$OUT\"\nsgdisk -n 1:2048:+40M -t 1:ef00 \"$OUT\"\nmformat -i "
                   "\"$OUT\"@@1M -T 81920 -F -c 1 ::\n" +
                       copy),
         32, 2},
    };
}

// Owns a core, the storage drivers and the disks of one test. A test adds a disk and connects its
// controller, upon which the drivers make partition children and file systems; the helpers then
// open, write and read files by path through the file protocol. What was written can be checked on
// the disk's image with the host tools.
class StorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        simvm::machine().reset();
        core_ = std::make_unique<simvm::dxe::DxeCore>();
        drivers_ = std::make_unique<dev::StorageDrivers>(*core_);
    }
    // Disks and drivers were built on the core and go while it is still there. RestartWithDisk
    // also calls this in the middle of a test.
    void TearDown() override {
        disks_.clear();
        drivers_.reset();
        core_.reset();
    }
    // An image the tools could not make fails the test here, but an empty disk is still added so
    // that the caller gets a valid reference.
    dev::Disk& AddDisk(const std::filesystem::path& image, dev::BlockMedia media = {},
                       std::uint16_t port = 0) {
        EXPECT_FALSE(image.empty()) << "the image tools failed";
        return AddDisk(image.empty() ? std::vector<std::uint8_t>{} : ReadFile(image), media, port);
    }
    // A fresh machine with only the disk `image`, connected.
    dev::Disk& RestartWithDisk(const std::filesystem::path& image) {
        // Disks, handles and open files from before this call are gone afterwards; a test that
        // loops over images has to look them up anew each time.
        TearDown();
        SetUp();
        dev::Disk& disk = AddDisk(image);
        EXPECT_EQ(core_->ConnectController(disk.Handle(), nullptr, nullptr, true), EFI_SUCCESS);
        return disk;
    }
    // Each disk is held by pointer, so references returned earlier stay valid when the vector
    // grows. Two disks in one test need different ports, as the port is what tells their device
    // paths apart.
    dev::Disk& AddDisk(std::vector<std::uint8_t> image, dev::BlockMedia media = {}, std::uint16_t port = 0) {
        disks_.push_back(std::make_unique<dev::Disk>(
            *core_, dev::Path({dev::PciRootNode(), dev::PciNode(0x1F, 2), dev::SataNode(port)}), media,
            std::move(image)));
        return *disks_.back();
    }
    // The whole file through the file protocol of the volume on `handle`.
    std::optional<std::vector<std::uint8_t>> ReadVolumeFile(EFI_HANDLE handle, const std::u16string& name) {
        void* interface = nullptr;
        // A handle without a file system gives nullopt, just as a missing file or a failed read
        // does.
        if (core_->HandleProtocol(handle, gEfiSimpleFileSystemProtocolGuid, &interface) != EFI_SUCCESS) {
            return std::nullopt;
        }
        auto* fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(interface);
        EFI_FILE_PROTOCOL* root = nullptr;
        EFI_FILE_PROTOCOL* file = nullptr;
        EXPECT_EQ(fs->OpenVolume(fs, &root), EFI_SUCCESS);
        const EFI_STATUS status =
            root->Open(root, &file, const_cast<CHAR16*>(name.c_str()), EFI_FILE_MODE_READ, 0);
        // The root can be closed at once: an open file does not depend on the handle it was opened
        // from.
        root->Close(root);
        if (status != EFI_SUCCESS) {
            return std::nullopt;
        }
        // The fixed part of EFI_FILE_INFO takes 80 bytes, which leaves room for a name of 215
        // characters and its null.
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
        // Read sets size to the bytes it delivered, so a short read shows up as a shorter result
        // and not as trailing zeros.
        data.resize(size);
        return data;
    }
    // Opens `name` from the root of the volume on `handle`; nullptr (and the status in `status`) on failure.
    EFI_FILE_PROTOCOL* OpenFile(EFI_HANDLE handle, const std::u16string& name, UINT64 mode,
                                UINT64 attributes = 0, EFI_STATUS* status = nullptr) {
        void* interface = nullptr;
        EFI_FILE_PROTOCOL* root = nullptr;
        EFI_FILE_PROTOCOL* file = nullptr;
        // On this way out `status` is left untouched, so a caller that checks it should give it a
        // value first.
        if (core_->HandleProtocol(handle, gEfiSimpleFileSystemProtocolGuid, &interface) != EFI_SUCCESS) {
            return nullptr;
        }
        auto* fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(interface);
        EXPECT_EQ(fs->OpenVolume(fs, &root), EFI_SUCCESS);
        const EFI_STATUS opened =
            root->Open(root, &file, const_cast<CHAR16*>(name.c_str()), mode, attributes);
        root->Close(root);
        if (status != nullptr) {
            *status = opened;
        }
        // The caller has to close the file it gets.
        return opened == EFI_SUCCESS ? file : nullptr;
    }
    // The file protocol accepts the create bit only together with read and write. A file that
    // exists is opened, not replaced, which the test with two handles on one file relies on.
    static constexpr UINT64 kCreate = EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
    // Makes the folder `name`; true when it was made.
    bool MakeFolder(EFI_HANDLE handle, const std::u16string& name) {
        // The directory attribute is what makes this a folder; without it the same call would make
        // a file.
        EFI_FILE_PROTOCOL* folder = OpenFile(handle, name, kCreate, EFI_FILE_DIRECTORY);
        return folder != nullptr && folder->Close(folder) == EFI_SUCCESS;
    }
    // Writes `data` at `position` of an open file; the status of the write.
    static EFI_STATUS WriteAt(EFI_FILE_PROTOCOL* file, UINT64 position,
                              const std::vector<std::uint8_t>& data) {
        // Position ~0ull is the file protocol's notation for the end of the file, so the same
        // helper also appends.
        EXPECT_EQ(file->SetPosition(file, position), EFI_SUCCESS);
        UINTN size = data.size();
        const EFI_STATUS status = file->Write(file, &size, const_cast<std::uint8_t*>(data.data()));
        EXPECT_EQ(size, status == EFI_SUCCESS ? data.size() : 0u); // a failed write writes nothing
        return status;
    }
    // Makes (or opens) the file `name` and writes `data` from its start.
    bool MakeFile(EFI_HANDLE handle, const std::u16string& name, const std::vector<std::uint8_t>& data) {
        EFI_FILE_PROTOCOL* file = OpenFile(handle, name, kCreate);
        if (file == nullptr) {
            return false;
        }
        // Empty data makes an empty file without any write. Nothing is cut off either: a longer
        // file that exists keeps the bytes behind `data`.
        const bool written = data.empty() || WriteAt(file, 0, data) == EFI_SUCCESS;
        // Close stands first so that it runs even when the write failed.
        return file->Close(file) == EFI_SUCCESS && written;
    }
    static UINT64 FileSizeOf(EFI_FILE_PROTOCOL* file) {
        std::vector<std::uint8_t> info(512);
        UINTN size = info.size();
        EXPECT_EQ(file->GetInfo(file, const_cast<EFI_GUID*>(&gEfiFileInfoGuid), &size, info.data()),
                  EFI_SUCCESS);
        return reinterpret_cast<EFI_FILE_INFO*>(info.data())->FileSize;
    }

    // A copy of the hard-drive node of a partition's path (the node itself is packed and unaligned).
    static std::optional<HARDDRIVE_DEVICE_PATH> HardDriveOf(simvm::dxe::DxeCore& core, EFI_HANDLE partition) {
        void* interface = nullptr;
        core.HandleProtocol(partition, gEfiDevicePathProtocolGuid, &interface);
        // Steps from node to node by each node's own little-endian length until the end node, type
        // 0x7F. The partition must have a device path, and the first hard-drive node wins.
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
    // Null entries do not occur; each entry is made in place and stays until TearDown clears the
    // list.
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
    // Captures only the GUID, to be compared with the text built from the node below.
    ASSERT_TRUE(std::regex_search(info, unique, std::regex("Partition unique GUID: ([0-9A-F-]+)")));
    const auto node = HardDriveOf(*core_, partitions[0]);
    ASSERT_TRUE(node);
    // The braces make a copy of the packed field, since the EXPECT macros bind their arguments by
    // reference.
    EXPECT_EQ(UINT32{node->PartitionNumber}, 1u);
    EXPECT_EQ(UINT64{node->PartitionStart}, 2048u);
    // 16384 blocks of 512 bytes are 8 MiB.
    EXPECT_EQ(UINT64{node->PartitionSize}, 16384u);
    // MBRType 2 stands for a GPT disk and SignatureType 2 for a GUID signature.
    EXPECT_EQ(node->MBRType, 2);
    EXPECT_EQ(node->SignatureType, 2);
    EFI_GUID guid;
    // The signature holds the GUID in its binary layout, first three fields little-endian, so a
    // plain copy gives the right field values.
    std::memcpy(&guid, node->Signature, 16);
    char text[40];
    // Upper-case hexadecimal in the usual grouping, the form the expression above took from
    // sgdisk.
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.Data1,
                  guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                  guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    EXPECT_EQ(text, unique[1].str());

    // The files as mtools wrote them; names are matched without regard to case.
    EXPECT_TRUE(drivers_->HasFileSystem(partitions[0]));
    // The file system sits on the partition's handle, not on the disk's.
    EXPECT_FALSE(drivers_->HasFileSystem(disk.Handle()));
    EXPECT_EQ(ReadVolumeFile(partitions[0], u"\\EFI\\BOOT\\BOOTX64.EFI"), ReadFile(loader));
    EXPECT_EQ(ReadVolumeFile(partitions[0], u"\\efi\\boot\\bootx64.efi"), ReadFile(loader));
    EXPECT_EQ(ReadVolumeFile(partitions[0], u"\\Boot Notes\\LONG-NAME-OF-A-FILE.BIN"), ReadFile(note));
    // Dot and dot-dot parts are resolved on the way: \EFI\.. is the root again, and the dot stays
    // in \EFI.
    EXPECT_EQ(ReadVolumeFile(partitions[0], u"\\EFI\\..\\EFI\\.\\BOOT\\BOOTX64.EFI"), ReadFile(loader));
    EXPECT_FALSE(ReadVolumeFile(partitions[0], u"\\EFI\\BOOT\\MISSING.EFI"));
}

TEST_F(StorageTest, VolumesOfEveryFatWidthAndTableKindAreRead) {
    const auto loader = Payload("payload-3000.bin", 3000);
    for (const auto& c : FatImages()) {
        SCOPED_TRACE(c.image.filename().string());
        // A new machine for each image, so that the partition found can only come from this disk.
        dev::Disk& disk = RestartWithDisk(c.image);
        const auto partitions = drivers_->PartitionsOf(disk.Handle());
        ASSERT_EQ(partitions.size(), 1u);
        const auto node = HardDriveOf(*core_, partitions[0]);
        ASSERT_TRUE(node);
        EXPECT_EQ(node->MBRType, c.mbr_type);
        if (c.mbr_type == 1) {
            // SignatureType 1 is the 32-bit disk signature of an MBR, kept in the first four bytes
            // of the field.
            EXPECT_EQ(node->SignatureType, 1);
            UINT32 signature = 0;
            std::memcpy(&signature, node->Signature, 4);
            EXPECT_EQ(signature, 0x1234ABCDu); // sfdisk's label-id
        }
        EXPECT_EQ(ReadVolumeFile(partitions[0], u"\\EFI\\BOOT\\BOOTX64.EFI"), ReadFile(loader));
    }
}

std::vector<std::uint8_t> Bytes(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Byte i is i * 13 + seed modulo 256; seed 1 starts 1, 14, 27. Two different seeds below 256
// differ at each position, so data from the wrong write is noticed.
std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 13 + seed);
    }
    return bytes;
}

TEST_F(StorageTest, FilesAndFoldersMadeOnEveryFatWidthAreWhatMtoolsListsAndFsckFindsSound) {
    for (const auto& c : FatImages()) {
        SCOPED_TRACE(c.image.filename().string());
        dev::Disk& disk = RestartWithDisk(c.image);
        const EFI_HANDLE volume = drivers_->PartitionsOf(disk.Handle()).at(0);

        // A long name in mixed case, a name with a space, 8.3 names in upper and in lower case, and a dozen
        // long names sharing one alias stem (more entries than a one-sector directory cluster holds).
        ASSERT_TRUE(MakeFolder(volume, u"\\Tools"));
        ASSERT_TRUE(MakeFolder(volume, u"\\Tools\\Nested Folder"));
        EFI_FILE_PROTOCOL* log = OpenFile(volume, u"\\Tools\\a-long-file-name.txt", kCreate);
        ASSERT_NE(log, nullptr);
        const auto first = Pattern(3000, 1);
        const auto second = Pattern(2000, 2);
        const auto tail = Pattern(10, 3);
        EXPECT_EQ(WriteAt(log, 0, first), EFI_SUCCESS);
        EXPECT_EQ(WriteAt(log, 3000, second), EFI_SUCCESS);
        // The first two writes end at 3000 + 2000 = 5000, so this one leaves a gap of 2000 bytes
        // and ends at 7010.
        EXPECT_EQ(WriteAt(log, 7000, tail), EFI_SUCCESS); // past the end: the gap reads as zeros
        EXPECT_EQ(FileSizeOf(log), 7010u);
        log->Close(log);
        ASSERT_TRUE(MakeFile(volume, u"\\README", Bytes("hello\n")));
        ASSERT_TRUE(MakeFile(volume, u"\\notes.txt", Bytes("x")));
        // Written as mdir prints them: the drive prefix, forward slashes and a slash behind each
        // folder. The twelve numbered files are added in the loop below.
        std::vector<std::string> expected = {"::/EFI/",
                                             "::/EFI/BOOT/",
                                             "::/EFI/BOOT/BOOTX64.EFI",
                                             "::/README",
                                             "::/Tools/",
                                             "::/Tools/Nested Folder/",
                                             "::/notes.txt",
                                             "::/Tools/a-long-file-name.txt"};
        for (int i = 1; i <= 12; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "file-number-%02d.bin", i);
            // The names are plain ASCII, so widening them character by character gives the right
            // UTF-16.
            ASSERT_TRUE(MakeFile(volume, u"\\Tools\\" + std::u16string(name, name + std::strlen(name)),
                                 {static_cast<std::uint8_t>(i)}));
            expected.push_back(std::string("::/Tools/") + name);
        }
        std::vector<std::uint8_t> log_bytes = first;
        log_bytes.insert(log_bytes.end(), second.begin(), second.end());
        // Grows the 5000 bytes to 7000 with zeros, which is the gap the file is expected to show.
        log_bytes.resize(7000, 0);
        log_bytes.insert(log_bytes.end(), tail.begin(), tail.end());
        // Asks in upper case for names made in mixed case.
        EXPECT_EQ(ReadVolumeFile(volume, u"\\TOOLS\\A-LONG-FILE-NAME.TXT"), log_bytes);

        // The disk as the tools see it.
        const auto written = ImageCache() / ("fat-written-" + std::to_string(getpid()) + ".img");
        const auto partition = ImageCache() / ("fat-written-" + std::to_string(getpid()) + ".part");
        {
            // The inner scope closes the stream, so the image is complete before the tools open
            // it.
            std::ofstream out(written, std::ios::binary);
            out.write(reinterpret_cast<const char*>(disk.Block().Image().data()),
                      static_cast<std::streamsize>(disk.Block().Image().size()));
        }
        const std::string at = "-i '" + written.string() + "@@1M' ";
        // The -/ option descends into the folders and -b prints bare paths, one to a line.
        std::istringstream listing(CommandOutput("mdir " + at + "-/ -b ::"));
        std::vector<std::string> listed;
        for (std::string line; std::getline(listing, line);) {
            listed.push_back(line);
        }
        // mdir lists in directory order, so both sides are sorted before the comparison.
        std::sort(listed.begin(), listed.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(listed, expected);
        const std::string tools = CommandOutput("mdir " + at + "::/Tools");
        // mdir groups the digits of a size, so 7010 may appear as 7 010. The long name at the end
        // of the line shows that it was stored along with the short one.
        EXPECT_TRUE(std::regex_search(tools, std::regex(" 7 ?010 [^\\n]* a-long-file-name\\.txt"))) << tools;
        EXPECT_EQ(Bytes(CommandOutput("mtype " + at + "'::/Tools/a-long-file-name.txt'")), log_bytes);
        EXPECT_EQ(CommandOutput("mtype " + at + "::/README"), "hello\n");
        // File 12 holds the single byte 12, which is 0x0c.
        EXPECT_EQ(CommandOutput("mtype " + at + "::/Tools/file-number-12.bin"), "\x0c");
        const auto blocks = HardDriveOf(*core_, volume)->PartitionSize;
        // fsck.fat is given a bare volume, so dd first cuts the partition out of the disk, from
        // block 2048 for its length. With -n nothing is repaired. The exit status is echoed
        // because only output comes back, and a failing dd shows up there too.
        const std::string fsck =
            CommandOutput("dd if='" + written.string() + "' of='" + partition.string() +
                          "' bs=512 skip=2048 count=" + std::to_string(blocks) +
                          " status=none && fsck.fat -n '" + partition.string() + "' 2>&1; echo status $?");
        // fsck.fat exits with 0 only when it found no errors.
        EXPECT_NE(fsck.find("status 0"), std::string::npos) << fsck;
        std::filesystem::remove(written);
        std::filesystem::remove(partition);
    }
}

TEST_F(StorageTest, WritesAreRefusedAsTheMediumAndHandleSayAndAFullVolumeChangesNothing) {
    const auto image = FatImages().at(0).image; // 8 MiB of FAT12
    dev::Disk& disk = AddDisk(image);
    // Block size 512, not removable, read-only; port 1 keeps its path apart from that of the
    // writable disk with the same image.
    dev::Disk& read_only = AddDisk(image, dev::BlockMedia{512, false, true}, 1);
    ASSERT_EQ(core_->ConnectController(disk.Handle(), nullptr, nullptr, true), EFI_SUCCESS);
    ASSERT_EQ(core_->ConnectController(read_only.Handle(), nullptr, nullptr, true), EFI_SUCCESS);
    const EFI_HANDLE volume = drivers_->PartitionsOf(disk.Handle()).at(0);
    const EFI_HANDLE locked = drivers_->PartitionsOf(read_only.Handle()).at(0);

    EFI_STATUS status = EFI_SUCCESS;
    EXPECT_EQ(OpenFile(locked, u"\\new.txt", kCreate, 0, &status), nullptr);
    EXPECT_EQ(status, EFI_WRITE_PROTECTED);
    EFI_FILE_PROTOCOL* loader = OpenFile(locked, u"\\EFI\\BOOT\\BOOTX64.EFI", EFI_FILE_MODE_READ);
    ASSERT_NE(loader, nullptr);
    // This handle is open for reading only as well, but the medium's answer comes first; on the
    // writable disk below, the same write gives EFI_ACCESS_DENIED.
    EXPECT_EQ(WriteAt(loader, 0, {1}), EFI_WRITE_PROTECTED);
    loader->Close(loader);

    // A handle opened for reading, a directory, and names FAT cannot hold.
    loader = OpenFile(volume, u"\\EFI\\BOOT\\BOOTX64.EFI", EFI_FILE_MODE_READ);
    ASSERT_NE(loader, nullptr);
    EXPECT_EQ(WriteAt(loader, 0, {1}), EFI_ACCESS_DENIED);
    loader->Close(loader);
    EFI_FILE_PROTOCOL* boot = OpenFile(volume, u"\\EFI\\BOOT", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE);
    ASSERT_NE(boot, nullptr);
    UINTN size = 1;
    std::uint8_t byte = 0;
    // Asking for write access to a directory is allowed; writing bytes to it is not.
    EXPECT_EQ(boot->Write(boot, &size, &byte), EFI_UNSUPPORTED);
    boot->Close(boot);
    // A colon is not allowed in a FAT name, a name may not end in a dot, and the last path uses a
    // file as if it were a folder.
    for (const char16_t* name : {u"\\a:b", u"\\trailing.", u"\\EFI\\BOOT\\BOOTX64.EFI\\x"}) {
        EXPECT_EQ(OpenFile(volume, name, kCreate), nullptr);
    }

    // More than the volume holds: nothing is taken, and the file takes what fits afterwards.
    EFI_FILE_PROTOCOL* big = OpenFile(volume, u"\\big.bin", kCreate);
    ASSERT_NE(big, nullptr);
    // 9 MiB cannot fit in a partition of 8 MiB.
    EXPECT_EQ(WriteAt(big, 0, std::vector<std::uint8_t>(9u << 20, 0xAB)), EFI_VOLUME_FULL);
    EXPECT_EQ(FileSizeOf(big), 0u);
    // 6 MiB fit only if the refused write gave back the space it may have taken, so this checks
    // more than the unchanged size.
    EXPECT_EQ(WriteAt(big, 0, Pattern(6u << 20, 4)), EFI_SUCCESS);
    big->Close(big);
    EXPECT_EQ(ReadVolumeFile(volume, u"\\big.bin"), Pattern(6u << 20, 4));

    // Two handles of one file: each write lands behind the other's, nothing is lost.
    EFI_FILE_PROTOCOL* one = OpenFile(volume, u"\\shared.log", kCreate);
    // The file exists by now, so kCreate opens it a second time. Both handles are opened while it
    // is empty.
    EFI_FILE_PROTOCOL* two = OpenFile(volume, u"\\shared.log", kCreate);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(WriteAt(one, 0, Pattern(3000, 5)), EFI_SUCCESS);
    // The append has to use the file's current size of 3000; a size remembered from opening would
    // be 0 and overwrite the first data.
    EXPECT_EQ(WriteAt(two, ~0ull, Pattern(3000, 6)), EFI_SUCCESS); // the end as the first handle left it
    one->Close(one);
    two->Close(two);
    auto both = Pattern(3000, 5);
    const auto second = Pattern(3000, 6);
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(ReadVolumeFile(volume, u"\\shared.log"), both);

    // Blocks that cannot be written fail the write.
    disk.Block().FailWrites(0, disk.Block().Media().LastBlock);
    EFI_FILE_PROTOCOL* again = OpenFile(volume, u"\\big.bin", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(WriteAt(again, 0, {1, 2, 3}), EFI_DEVICE_ERROR);
    again->Close(again);
    // A new file needs a directory entry on the disk, so making it fails as well.
    EXPECT_EQ(OpenFile(volume, u"\\other.bin", kCreate), nullptr);
}

TEST_F(StorageTest, AWholeDiskVolumeHasNoPartitions) {
    const auto loader = Payload("payload-3000.bin", 3000);
    // mformat -C makes a 1440 KB floppy image that starts with the FAT volume itself, without a
    // partition table. The file system therefore belongs on the disk's own handle.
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
    // With the table refused and no volume at the start of the disk, no driver has anything to
    // connect.
    EXPECT_EQ(core_->ConnectController(disks_.back()->Handle(), nullptr, nullptr, true), EFI_NOT_FOUND);
    EXPECT_TRUE(drivers_->PartitionsOf(disks_.back()->Handle()).empty());

    // Blocks of the file that cannot be read: the read fails instead of giving wrong bytes.
    dev::Disk& disk = AddDisk(image, {}, 2);
    ASSERT_EQ(core_->ConnectController(disk.Handle(), nullptr, nullptr, true), EFI_SUCCESS);
    // Set after connecting, so the partition and its file system already exist. The first 40
    // blocks of the partition stay readable, so that the volume still opens, and everything from
    // there to its last block, 18431, fails.
    disk.Block().FailReads(2048 + 40, 2048 + 16383);
    EXPECT_FALSE(ReadVolumeFile(drivers_->PartitionsOf(disk.Handle())[0], u"\\EFI\\BOOT\\BOOTX64.EFI"));
}

TEST_F(StorageTest, ARemovableDriveGetsItsPartitionsWhenMediaArrive) {
    const auto loader = Payload("payload-3000.bin", 3000);
    const auto image = dev::testing::GptFatDisk("gpt-fat12.img", 16, 8, "-v ESP",
                                                {{loader.string(), "/EFI/BOOT/BOOTX64.EFI"}});
    // An empty image stands for an empty drive; the second media value marks it as removable.
    dev::Disk& drive = AddDisk(std::vector<std::uint8_t>{}, {512, true}); // no medium yet
    EXPECT_FALSE(drive.Block().Media().MediaPresent);
    // Without a medium there is no table to read, so connecting finds nothing, and the drive must
    // be connected again later.
    EXPECT_EQ(core_->ConnectController(drive.Handle(), nullptr, nullptr, true), EFI_NOT_FOUND);
    // The new medium alone makes no partitions; the connect that follows does.
    drive.Block().ChangeMedia(ReadFile(image));
    ASSERT_EQ(core_->ConnectController(drive.Handle(), nullptr, nullptr, true), EFI_SUCCESS);
    const auto partitions = drivers_->PartitionsOf(drive.Handle());
    ASSERT_EQ(partitions.size(), 1u);
    void* interface = nullptr;
    ASSERT_EQ(core_->HandleProtocol(partitions[0], gEfiBlockIoProtocolGuid, &interface), EFI_SUCCESS);
    // The partition takes over the removable flag of its drive, and is marked as a partition
    // besides.
    EXPECT_TRUE(static_cast<EFI_BLOCK_IO_PROTOCOL*>(interface)->Media->RemovableMedia);
    EXPECT_TRUE(static_cast<EFI_BLOCK_IO_PROTOCOL*>(interface)->Media->LogicalPartition);
    // Disconnecting the drive takes the partition and its file system away again.
    EXPECT_EQ(core_->DisconnectController(drive.Handle(), nullptr, nullptr), EFI_SUCCESS);
    EXPECT_TRUE(drivers_->PartitionsOf(drive.Handle()).empty());
    // The child's handle itself is gone, not just its entry in the drivers' list, so the saved
    // value must not be used again.
    EXPECT_FALSE(core_->IsHandle(partitions[0]));
}

TEST_F(StorageTest, HostFoldersAndFilesInMemoryAreVolumesWithoutBlockIo) {
    // The process id keeps parallel test processes from filling and removing the same folder.
    const auto folder = ImageCache() / ("folder-volume-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder / "EFI" / "BOOT");
    std::filesystem::copy_file(Payload("payload-3000.bin", 3000), folder / "EFI" / "BOOT" / "BOOTX64.EFI",
                               std::filesystem::copy_options::overwrite_existing);
    {
        // The inner scope ends both volumes before the host folder is removed.
        dev::FolderVolume volume(*core_, folder, 0);
        EXPECT_EQ(ReadVolumeFile(volume.Handle(), u"\\EFI\\BOOT\\BOOTX64.EFI"),
                  ReadFile(folder / "EFI/BOOT/BOOTX64.EFI"));
        void* interface = nullptr;
        // A folder volume has a file system but no blocks beneath it, so code that expects block
        // I/O on each volume finds none here.
        EXPECT_NE(core_->HandleProtocol(volume.Handle(), gEfiBlockIoProtocolGuid, &interface), EFI_SUCCESS);
        // The index 1, against 0 for the first volume, gives this one a device path of its own, as
        // checked below.
        dev::FolderVolume memory(
            *core_, std::map<std::string, std::vector<std::uint8_t>>{{"EFI/x.bin", {1, 2, 3}}}, 1);
        EXPECT_EQ(ReadVolumeFile(memory.Handle(), u"\\efi\\X.BIN"), (std::vector<std::uint8_t>{1, 2, 3}));
        EXPECT_NE(volume.DevicePath(), memory.DevicePath());
    }
    std::filesystem::remove_all(folder);
}

} // namespace
