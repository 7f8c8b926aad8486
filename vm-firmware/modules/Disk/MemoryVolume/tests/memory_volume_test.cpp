// MemoryVolume: disk geometry, registration, Block I/O and Block I/O 2 checks (the range test that cannot
// wrap), removal, the NFIT of reserved-memory disks with its SSDT (disassembled by iasl), removals from a
// table the driver did not build, and unload.
#include "memory_volume_fixture.h"

#include "Library/DevicePathLib.h"
#include "Protocol/AcpiTable.h"

#include <array>
#include <cstdlib>
#include <filesystem>

namespace {

using namespace memory_volume_test;

// The second disk type. Register uses gEfiVirtualDiskGuid unless told otherwise, so passing this
// one gives a disk that differs in type alone.
constexpr EFI_GUID kOtherType = {
    0x5CEA02C9, 0x4D07, 0x69D3, {0x26, 0x9F, 0x44, 0x96, 0xFB, 0xE0, 0x96, 0xF9}};

// The disassembly iasl makes of a table file.
std::string Disassemble(const std::filesystem::path& table) {
    // iasl writes its result beside the table under the extension .dsl, which is the file read
    // back below. The path is not quoted, so the folder must have no spaces in its name.
    const std::string command = std::string(IASL) + " -d " + table.string() + " > /dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    auto dsl = table;
    dsl.replace_extension(".dsl");
    const auto bytes = ReadFile(dsl.string());
    return std::string(bytes.begin(), bytes.end());
}

class MemoryVolumeTest : public MemoryVolumeFixture {
protected:
    // The process id and the test's name keep runs in parallel apart. The folder is removed, not
    // created, so nothing from an earlier run is mistaken for new output.
    std::filesystem::path Folder() {
        auto folder = std::filesystem::temp_directory_path() /
                      ("memory_volume_" + std::to_string(::getpid()) + "_" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder);
        return folder;
    }
    // Collects the SPA range structures of the installed NFIT, or nothing if there is none. The
    // first is at offset 40 and each takes 56 bytes: a table of 152 bytes yields those at 40 and
    // 96, and the walk ends at 152. The step is fixed, so it suits tables that hold SPA ranges
    // alone.
    std::vector<EFI_ACPI_NFIT_SPA_RANGE> Spas() {
        std::vector<EFI_ACPI_NFIT_SPA_RANGE> spas;
        const auto* nfit = acpi_->Find("NFIT");
        for (std::size_t at = 40; nfit != nullptr && at + 56 <= nfit->bytes.size(); at += 56) {
            EFI_ACPI_NFIT_SPA_RANGE spa{};
            // Copied out because the bytes in the table need not be aligned for the structure.
            std::memcpy(&spa, nfit->bytes.data() + at, sizeof(spa));
            spas.push_back(spa);
        }
        return spas;
    }
};

TEST_F(MemoryVolumeTest, BlockSizeIsTheLargestPowerOfTwoUpTo512ThatDividesTheDisk) {
    ASSERT_EQ(Start(), EFI_SUCCESS);
    const std::uint64_t base = Pages(EfiBootServicesData, 4);
    // Worked values: 1000 is 125 blocks of 8, so the last is 124; 4097 is odd, which leaves blocks
    // of 1 byte; 1536 is 3 blocks of 512; 384 is 3 blocks of 128.
    const struct {
        std::uint64_t size;
        UINT32 block_size;
        EFI_LBA last_block;
    } cases[] = {{1000, 8, 124}, {4097, 1, 4096}, {1536, 512, 2}, {384, 128, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
        ASSERT_EQ(Register(base, c.size, &path), EFI_SUCCESS);
        auto* block = Interface<EFI_BLOCK_IO_PROTOCOL>(path, gEfiBlockIoProtocolGuid);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->Revision, 0x00010000u);
        EXPECT_EQ(block->Media->BlockSize, c.block_size);
        EXPECT_EQ(block->Media->LastBlock, c.last_block);
        EXPECT_TRUE(block->Media->MediaPresent);
        EXPECT_FALSE(block->Media->ReadOnly);
        // The path's RAM-disk node: start, end, type, instance 0.
        const auto* node = reinterpret_cast<const MEDIA_RAM_DISK_DEVICE_PATH*>(path);
        std::uint64_t start = 0, end = 0;
        std::memcpy(&start, node->StartingAddr, 8);
        std::memcpy(&end, node->EndingAddr, 8);
        EXPECT_EQ(node->Header.Type, MEDIA_DEVICE_PATH);
        EXPECT_EQ(node->Header.SubType, MEDIA_RAM_DISK_DP);
        EXPECT_EQ(start, base);
        // The end address in the node is inclusive, hence the - 1.
        EXPECT_EQ(end, base + c.size - 1);
        // The cases share one base, so each disk is removed before the next is registered.
        // Unregister reads the path, so it is freed afterwards.
        EXPECT_EQ(ram_disk_->Unregister(path), EFI_SUCCESS);
        core_->FreePool(path);
    }
    EXPECT_EQ(assertions_, 0u);
}

TEST_F(MemoryVolumeTest, RegistrationChecksAndASecondRegistrationOfOneDisk) {
    ASSERT_EQ(Start(), EFI_SUCCESS);
    const std::uint64_t base = Pages(EfiBootServicesData, 1);
    EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
    EXPECT_EQ(Register(base, 0, &path), EFI_INVALID_PARAMETER);
    // Calls the protocol directly because the fixture's Register takes the type by reference and
    // cannot pass null.
    EXPECT_EQ(ram_disk_->Register(base, 4096, nullptr, nullptr, &path), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Register(~std::uint64_t{0} - 100, 4096, &path), EFI_INVALID_PARAMETER); // passes 2^64
    ASSERT_EQ(Register(base, 4096, &path), EFI_SUCCESS);
    // Starts as a non-null value so that the null expected below shows the driver wrote to it,
    // rather than left it alone.
    EFI_DEVICE_PATH_PROTOCOL* again = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(1);
    EXPECT_EQ(Register(base, 4096, &again), EFI_ALREADY_STARTED);
    EXPECT_EQ(again, nullptr);
    // The refused registration must not leave a second handle behind.
    EXPECT_EQ(core_->HandlesWith(gEfiBlockIoProtocolGuid).size(), 1u);
    // Another type is another disk.
    EFI_DEVICE_PATH_PROTOCOL* other = nullptr;
    EXPECT_EQ(Register(base, 4096, &other, kOtherType), EFI_SUCCESS);
    EXPECT_EQ(core_->HandlesWith(gEfiBlockIoProtocolGuid).size(), 2u);
    core_->FreePool(path);
    core_->FreePool(other);
}

TEST_F(MemoryVolumeTest, ReadsAndWritesCheckTheirRequestAndNeverRunPastTheDisk) {
    ASSERT_EQ(Start(), EFI_SUCCESS);
    const std::uint64_t base = Pages(EfiBootServicesData, 2);
    EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
    ASSERT_EQ(Register(base, 4096, &path), EFI_SUCCESS);
    auto* block = Interface<EFI_BLOCK_IO_PROTOCOL>(path, gEfiBlockIoProtocolGuid);
    ASSERT_NE(block, nullptr);
    std::array<std::uint8_t, 1024> buffer{};
    // The disk has 8 blocks of 512 bytes, so the valid LBAs are 0 to 7. The cases also fix which
    // check comes first: a size of 0 succeeds even at LBA 100. The huge size is 2^64 - 512, a
    // multiple of 512, so it passes the whole-block check; added to the byte offset 512 of LBA 1
    // it gives 2^64, which is 0 in 64 bits, while counted in blocks it is 2^55 - 1 and plainly too
    // large.
    const struct {
        const char* name;
        UINT32 media;
        EFI_LBA lba;
        UINTN size;
        bool null_buffer;
        EFI_STATUS status;
    } cases[] = {
        {"media changed", 1, 0, 512, false, EFI_MEDIA_CHANGED},
        {"no buffer", 0, 0, 512, true, EFI_INVALID_PARAMETER},
        {"nothing to move beyond the disk", 0, 100, 0, false, EFI_SUCCESS},
        {"not whole blocks", 0, 0, 100, false, EFI_BAD_BUFFER_SIZE},
        {"one block past the last", 0, 8, 512, false, EFI_INVALID_PARAMETER},
        {"two blocks from the last", 0, 7, 1024, false, EFI_INVALID_PARAMETER},
        // Lba + BufferSize / BlockSize - 1 wraps to 0 here: the block count is what is compared.
        {"a size that wraps the end", 0, 1, ~UINTN{0} - 511, false, EFI_INVALID_PARAMETER},
        {"the last two blocks", 0, 6, 1024, false, EFI_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        void* data = c.null_buffer ? nullptr : buffer.data();
        // Both directions must give the same status. In the case that succeeds, the write puts
        // back the bytes the read has just fetched.
        EXPECT_EQ(block->ReadBlocks(block, c.media, c.lba, c.size, data), c.status);
        EXPECT_EQ(block->WriteBlocks(block, c.media, c.lba, c.size, data), c.status);
    }
    std::array<std::uint8_t, 512> pattern{};
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // The product is cut to 8 bits, so i = 37 gives 259 - 256 = 3. The values differ from the
        // 0x5A that Pages fills in, apart from chance matches, so a write that did nothing would
        // be noticed.
        pattern[i] = static_cast<std::uint8_t>(i * 7);
    }
    ASSERT_EQ(block->WriteBlocks(block, 0, 3, 512, pattern.data()), EFI_SUCCESS);
    // Looks at the memory behind the disk, not at a second read, so the write is checked on its
    // own: block 3 begins 1536 bytes in.
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(base + 3 * 512), pattern.data(), 512), 0);

    // Block I/O 2: the same checks; a request that completes signals its token.
    auto* block2 = Interface<EFI_BLOCK_IO2_PROTOCOL>(path, gEfiBlockIo2ProtocolGuid);
    ASSERT_NE(block2, nullptr);
    EFI_BLOCK_IO2_TOKEN token{};
    auto nothing = [](EFI_EVENT, void*) EFIAPI {};
    ASSERT_EQ(core_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nothing, nullptr, nullptr, &token.Event),
              EFI_SUCCESS);
    // Set to a value that success does not produce, so that it is visible whether the driver
    // touched the token.
    token.TransactionStatus = EFI_NOT_READY;
    EXPECT_EQ(block2->ReadBlocksEx(block2, 0, 8, &token, 512, buffer.data()), EFI_INVALID_PARAMETER);
    EXPECT_EQ(token.TransactionStatus, EFI_NOT_READY); // an error leaves the token alone
    std::array<std::uint8_t, 512> read{};
    // Block 3 still holds the pattern written through Block I/O, which shows that both interfaces
    // serve the same memory.
    EXPECT_EQ(block2->ReadBlocksEx(block2, 0, 3, &token, 512, read.data()), EFI_SUCCESS);
    EXPECT_EQ(token.TransactionStatus, EFI_SUCCESS);
    EXPECT_EQ(read, pattern);
    // Set back, since the read above left EFI_SUCCESS in it and the flush would otherwise prove
    // nothing.
    token.TransactionStatus = EFI_NOT_READY;
    EXPECT_EQ(block2->FlushBlocksEx(block2, &token), EFI_SUCCESS);
    EXPECT_EQ(token.TransactionStatus, EFI_SUCCESS);
    EXPECT_EQ(block2->WriteBlocksEx(block2, 0, 0, nullptr, 512, pattern.data()), EFI_SUCCESS); // no token
    core_->CloseEvent(token.Event);
    core_->FreePool(path);
}

TEST_F(MemoryVolumeTest, UnregisterFindsTheDiskByItsRamDiskNode) {
    ASSERT_EQ(Start(), EFI_SUCCESS);
    const std::uint64_t base = Pages(EfiBootServicesData, 1);
    EXPECT_EQ(ram_disk_->Unregister(nullptr), EFI_INVALID_PARAMETER);
    // A path of just an end node, 4 bytes long. It is well formed but has no RAM disk node, so the
    // answer is EFI_UNSUPPORTED and not EFI_NOT_FOUND.
    std::array<std::uint8_t, 4> end{END_DEVICE_PATH_TYPE, 0xFF, 4, 0};
    EXPECT_EQ(ram_disk_->Unregister(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(end.data())),
              EFI_UNSUPPORTED);
    EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
    ASSERT_EQ(Register(base, 4096, &path), EFI_SUCCESS);
    EFI_DEVICE_PATH_PROTOCOL* other = nullptr;
    // Same base and type as the first disk, but half the size, so the end address is what tells
    // the two apart.
    ASSERT_EQ(Register(base, 2048, &other), EFI_SUCCESS);
    EXPECT_EQ(ram_disk_->Unregister(other), EFI_SUCCESS);
    // The path outlives its disk, so it can be used again. Here the search fails with another disk
    // still registered; further down it fails with none left.
    EXPECT_EQ(ram_disk_->Unregister(other), EFI_NOT_FOUND);
    EXPECT_EQ(core_->HandlesWith(gEfiBlockIoProtocolGuid).size(), 1u);
    EXPECT_EQ(ram_disk_->Unregister(path), EFI_SUCCESS);
    EXPECT_EQ(ram_disk_->Unregister(path), EFI_NOT_FOUND); // none registered
    EXPECT_TRUE(core_->HandlesWith(gEfiBlockIo2ProtocolGuid).empty());
    core_->FreePool(path);
    core_->FreePool(other);
}

TEST_F(MemoryVolumeTest, ReservedDisksAreDescribedInTheNfitFromReadyToBootOn) {
    ASSERT_EQ(Start(), EFI_SUCCESS);
    // The disk in boot-services memory must stay out of the NFIT; the sizes checked below count
    // the reserved disks alone.
    const std::uint64_t boot = Pages(EfiBootServicesData, 1);
    const std::uint64_t first = Pages(EfiReservedMemoryType, 2);
    const std::uint64_t second = Pages(EfiReservedMemoryType, 1);
    EFI_DEVICE_PATH_PROTOCOL* boot_path = nullptr;
    EFI_DEVICE_PATH_PROTOCOL* first_path = nullptr;
    EFI_DEVICE_PATH_PROTOCOL* second_path = nullptr;
    ASSERT_EQ(Register(boot, 4096, &boot_path), EFI_SUCCESS);
    ASSERT_EQ(Register(first, 8192, &first_path), EFI_SUCCESS);
    EXPECT_EQ(acpi_->Find("NFIT"), nullptr); // nothing before ready-to-boot
    ReadyToBoot();
    ASSERT_NE(acpi_->Find("NFIT"), nullptr);
    // 40 bytes before the first structure and 56 for one SPA range make 96, though two disks are
    // registered.
    EXPECT_EQ(acpi_->Find("NFIT")->bytes.size(), 96u);
    // A reserved disk registered after ready-to-boot is in the NFIT at once, behind the first.
    ASSERT_EQ(Register(second, 4096, &second_path, kOtherType), EFI_SUCCESS);
    // A second structure adds 56 to the 96 bytes.
    ASSERT_EQ(acpi_->Find("NFIT")->bytes.size(), 152u);
    auto spas = Spas();
    ASSERT_EQ(spas.size(), 2u);
    EXPECT_EQ(spas[0].SystemPhysicalAddressRangeBase, first);
    EXPECT_EQ(spas[0].SystemPhysicalAddressRangeLength, 8192u);
    EXPECT_EQ(spas[1].SystemPhysicalAddressRangeBase, second);
    EXPECT_EQ(std::memcmp(&spas[1].AddressRangeTypeGuid, &kOtherType, 16), 0);

    // The SSDT is the section that carries "RamDisk ", not the one before it.
    const auto* ssdt = acpi_->Find("SSDT");
    ASSERT_NE(ssdt, nullptr);
    EXPECT_EQ(std::string(ssdt->bytes.begin() + 16, ssdt->bytes.begin() + 24), "RamDisk ");

    // iasl reads both tables: lengths, a checksum it does not complain about, the SPA ranges.
    const auto folder = Folder();
    // Writes the tables out as files, NFIT.dat and SSDT.dat among them, for iasl to read.
    acpi_->Export(folder);
    const std::string nfit = Disassemble(folder / "NFIT.dat");
    EXPECT_NE(nfit.find("[NFIT]"), std::string::npos) << nfit;
    // 0x98 is 152, the size checked above.
    EXPECT_NE(nfit.find("Table Length : 00000098"), std::string::npos) << nfit;
    EXPECT_EQ(nfit.find("Incorrect checksum"), std::string::npos) << nfit;
    char base_text[64];
    std::snprintf(base_text, sizeof(base_text), "Address Range Base : %016llX",
                  static_cast<unsigned long long>(first));
    EXPECT_NE(nfit.find(base_text), std::string::npos) << nfit;
    // 0x2000 is the 8192 bytes of the first disk. The GUID looked for next is the type that disk
    // was registered with by default.
    EXPECT_NE(nfit.find("Address Range Length : 0000000000002000"), std::string::npos) << nfit;
    EXPECT_NE(nfit.find("77AB535A-45FC-624B-5560-F7B281D1F96E"), std::string::npos) << nfit;
    const std::string ssdt_text = Disassemble(folder / "SSDT.dat");
    EXPECT_NE(ssdt_text.find("ACPI0012"), std::string::npos) << ssdt_text;

    // Removing the first leaves a table of one structure: the second disk's.
    EXPECT_EQ(ram_disk_->Unregister(first_path), EFI_SUCCESS);
    ASSERT_NE(acpi_->Find("NFIT"), nullptr);
    EXPECT_EQ(acpi_->Find("NFIT")->bytes.size(), 96u);
    spas = Spas();
    ASSERT_EQ(spas.size(), 1u);
    EXPECT_EQ(spas[0].SystemPhysicalAddressRangeBase, second);
    // The folder is emptied before the second export, so the text read next cannot be the
    // disassembly of the old table.
    std::filesystem::remove_all(folder);
    acpi_->Export(folder);
    const std::string after = Disassemble(folder / "NFIT.dat");
    // 0x60 is 96: 40 bytes and one structure of 56.
    EXPECT_NE(after.find("Table Length : 00000060"), std::string::npos) << after;
    EXPECT_EQ(after.find("Incorrect checksum"), std::string::npos) << after;

    // The last removal takes the NFIT and the SSDT away.
    EXPECT_EQ(ram_disk_->Unregister(second_path), EFI_SUCCESS);
    // The disk in boot-services memory is still registered here, so it is the last reserved disk
    // that decides when the tables go.
    EXPECT_EQ(acpi_->Find("NFIT"), nullptr);
    EXPECT_EQ(acpi_->Find("SSDT"), nullptr);
    EXPECT_EQ(ram_disk_->Unregister(boot_path), EFI_SUCCESS);
    EXPECT_EQ(assertions_, 0u);
    std::filesystem::remove_all(folder);
    for (auto* p : {boot_path, first_path, second_path}) {
        core_->FreePool(p);
    }
}

TEST_F(MemoryVolumeTest, WithoutTheSsdtSectionOrAcpiProtocolsNoNfitIsMade) {
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        // The framework has already run SetUp once, so each pass first takes that state down and
        // starts from a fresh core.
        TearDown();
        SetUp();
        VolumeSetup setup;
        setup.with_ssdt = variant != 0;
        setup.acpi = variant != 2;
        ASSERT_EQ(Start(setup), EFI_SUCCESS);
        if (variant == 1) {
            // Must follow Start, which is what creates volume_.
            volume_->FailSectionReads(EFI_DEVICE_ERROR);
        }
        const std::uint64_t base = Pages(EfiReservedMemoryType, 1);
        EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
        ASSERT_EQ(Register(base, 4096, &path), EFI_SUCCESS);
        ReadyToBoot();
        // In variant 2 acpi_ is null, so there are no tables to look at.
        if (acpi_) {
            EXPECT_TRUE(acpi_->Tables().empty());
        }
        // The raw sections were read until one failed (variant 0: past the last, variant 1: the first).
        const auto& reads = volume_->SectionReadLog();
        if (variant != 2) {
            // A log with entries shows that the absence of tables comes from a search that failed,
            // not from one that was never made.
            ASSERT_FALSE(reads.empty());
            EXPECT_EQ(reads.back().status, variant == 0 ? EFI_NOT_FOUND : EFI_DEVICE_ERROR);
        }
        EXPECT_EQ(ram_disk_->Unregister(path), EFI_SUCCESS);
        core_->FreePool(path);
    }
}

// An NFIT another driver installed: its structures stay, and a walk by structure length never leaves it.
TEST_F(MemoryVolumeTest, RemovalFromAForeignNfitTakesOutOnlyTheDisksStructure) {
    ASSERT_EQ(Start(), EFI_SUCCESS);
    for (bool zero_length : {false, true}) {
        SCOPED_TRACE(zero_length ? "a structure of length 0" : "a foreign SPA range");
        // 96 bytes are the 40 before the first structure and one structure of 56. The type field
        // at offset 40 stays 0, an SPA range.
        std::vector<std::uint8_t> foreign(96, 0);
        std::memcpy(foreign.data(), "NFIT", 4);
        foreign[4] = 96;
        foreign[8] = 1;
        // The length is 2 bytes into the structure, and its low byte is enough for 56. With 0, a
        // walk that adds the length would stay at offset 40 for ever.
        foreign[40 + 2] = zero_length ? 0 : 56; // structure length
        foreign[40 + 32] = 0x42;                // another range's base
        auto* table = reinterpret_cast<EFI_ACPI_TABLE_PROTOCOL*>(1);
        void* found = nullptr;
        ASSERT_EQ(core_->LocateProtocol(gEfiAcpiTableProtocolGuid, nullptr, &found), EFI_SUCCESS);
        table = static_cast<EFI_ACPI_TABLE_PROTOCOL*>(found);
        UINTN key = 0;
        ASSERT_EQ(table->InstallAcpiTable(table, foreign.data(), foreign.size(), &key), EFI_SUCCESS);
        // Signalled before the disk is registered, so that the registration goes straight into the
        // table already installed.
        ReadyToBoot();
        const std::uint64_t base = Pages(EfiReservedMemoryType, 1);
        EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
        ASSERT_EQ(Register(base, 4096, &path), EFI_SUCCESS);
        // The disk's structure is added behind the foreign one: 96 + 56 = 152.
        ASSERT_EQ(acpi_->Find("NFIT")->bytes.size(), 152u);
        // Succeeds in both passes: the disk is removed even when its structure cannot be found in
        // the table.
        EXPECT_EQ(ram_disk_->Unregister(path), EFI_SUCCESS);
        ASSERT_NE(acpi_->Find("NFIT"), nullptr);
        // The walk stops at a structure of length 0: the disk's structure is not found and the table stays.
        EXPECT_EQ(acpi_->Find("NFIT")->bytes.size(), zero_length ? 152u : 96u);
        // The foreign structure is still first and its base unchanged, whichever way the removal
        // went.
        EXPECT_EQ(acpi_->Find("NFIT")->bytes[40 + 32], 0x42);
        core_->FreePool(path);
        // A new core for the next pass, so that the foreign table of this one is gone. After the
        // last pass the module is left started, for the framework's TearDown.
        TearDown();
        SetUp();
        ASSERT_EQ(Start(), EFI_SUCCESS);
    }
    EXPECT_EQ(assertions_, 0u);
}

TEST_F(MemoryVolumeTest, UnloadRemovesEveryDiskAndTheProtocol) {
    ASSERT_EQ(Start(), EFI_SUCCESS);
    const std::uint64_t base = Pages(EfiBootServicesData, 1);
    EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
    ASSERT_EQ(Register(base, 4096, &path), EFI_SUCCESS);
    core_->FreePool(path);
    // The same base with another size is a second disk, so the unload has two to remove.
    ASSERT_EQ(Register(base, 2048, &path), EFI_SUCCESS);
    // The paths are freed while both disks are registered: they are the caller's copies, and the
    // unload does not need them.
    core_->FreePool(path);
    EXPECT_EQ(core_->BootServices()->UnloadImage(image_), EFI_SUCCESS);
    // After the unload ram_disk_ points to a protocol that is no longer installed, so the checks
    // go through the core.
    EXPECT_TRUE(core_->HandlesWith(gEfiBlockIoProtocolGuid).empty());
    void* found = nullptr;
    EXPECT_EQ(core_->LocateProtocol(gEfiRamDiskProtocolGuid, nullptr, &found), EFI_NOT_FOUND);
}

TEST_F(MemoryVolumeTest, EveryBuildServesDisks) {
    // These three go with "plain_tdx", the build Start loads by default and the other tests run
    // on. Each gets a fresh core and has to load, start and register one disk.
    for (const char* build : {"plain", "sev", "tdx"}) {
        SCOPED_TRACE(build);
        TearDown();
        SetUp();
        ASSERT_EQ(Start({}, build), EFI_SUCCESS);
        EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
        // The path is passed to FreePool without a check, so it starts as null in each pass and is
        // set by the registration.
        EXPECT_EQ(Register(Pages(EfiBootServicesData, 1), 4096, &path), EFI_SUCCESS);
        core_->FreePool(path);
    }
}

} // namespace
