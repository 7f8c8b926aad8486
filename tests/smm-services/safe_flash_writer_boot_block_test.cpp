// SafeFlashWriter's boot-block road on a platform whose chipset swaps the boot block and its backup in the
// flash's address decoding: the spare area (blocks 0x42-0x43) is the backup, the boot block (blocks
// 0x44-0x45) lies directly above it, both on the one block device of the variable volume. A write of the
// whole boot block goes through the swap; any other write on the device stays on the normal road; a write
// that covers the boot block only in part is refused; a power cut at the program and erase commands of the
// update leaves a whole boot block, and the next start finishes an update the journal shows in the spare.
#include <cstring>
#include <memory>

#include "Protocol/FirmwareVolumeBlock.h"
#include "crash_walk.h"
#include "services_fixture.h"
#include "smm/ftw_client.h"
#include "uefi_extract.h"

namespace {

using services_tests::ServicesFixture;
using services_tests::TempFile;
using simvm::BootBlockSwap;
using simvm::ParallelFlash;
using simvm::smm::kSmmFtwProtocolGuid;
using simvm::smm::SmmServicesOptions;
using FtwProtocol = simvm::smm::FtwClientProtocol;

constexpr std::uint64_t kWorkSpaceOffset = 0x41000;
constexpr std::uint64_t kSpareOffset = 0x42000;
constexpr std::uint64_t kBootOffset = 0x44000;
constexpr std::uint64_t kBootBytes = 0x2000;
constexpr EFI_LBA kBootLba = 0x44;

std::vector<std::uint8_t> Pattern(std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(kBootBytes);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7 + seed);
    }
    return bytes;
}

class SafeFlashWriterBootBlockTest : public ServicesFixture {
protected:
    // A first start on erased flash with a new swap (off), and the factory's boot block in place.
    void Fresh() {
        Shutdown();
        std::filesystem::remove(File.path());
        SmmServicesOptions options;
        options.FlashFile = File.path();
        simvm::smm::NvFlashLayout layout;
        layout.SpareLength = 0x2000;
        options.FlashInfoHobs = {layout};
        Swap = std::make_shared<BootBlockSwap>(
            simvm::BootBlockSwapRanges{kBootOffset, kSpareOffset, kBootBytes});
        options.BootSwap = Swap;
        Start(options, {"FlashBlockService", "SafeFlashWriter"});
        ASSERT_EQ(Loaded["SafeFlashWriter"], EFI_SUCCESS) << Output();
        M->Flash().load(kBootOffset, OldBoot);
        Swap->clear_changes();
    }
    FtwProtocol* Ftw() { return Protocol<FtwProtocol>(kSmmFtwProtocolGuid); }
    EFI_HANDLE FlashHandle() {
        EFI_HANDLE flash = nullptr;
        UINTN size = sizeof(flash);
        EXPECT_EQ(M->Smm().LocateHandle(ByProtocol, &gEfiSmmFirmwareVolumeBlockProtocolGuid, &size, &flash),
                  EFI_SUCCESS);
        return flash;
    }
    EFI_STATUS Write(EFI_LBA lba, UINTN offset, std::vector<std::uint8_t> data) {
        FtwProtocol* ftw = Ftw();
        const EFI_HANDLE flash = FlashHandle();
        EFI_STATUS status = EFI_NOT_STARTED;
        InSmm([&] { status = ftw->Write(ftw, lba, offset, data.size(), nullptr, flash, data.data()); });
        return status;
    }
    // Cells of the flash as they lie (the swap off, they are also what the processor sees).
    std::vector<std::uint8_t> Cells(std::uint64_t offset, std::size_t length) const {
        const std::vector<std::uint8_t> volume = M->Flash().variable_volume();
        return {volume.begin() + static_cast<std::ptrdiff_t>(offset),
                volume.begin() + static_cast<std::ptrdiff_t>(offset + length)};
    }
    // The state byte of the first record behind the first write header.
    std::uint8_t FirstRecordState() const { return Cells(kWorkSpaceOffset + 32 + 40, 1)[0]; }
    void ExpectSoundStore() {
        const auto entries = services_tests::Extract(M->Flash().variable_volume());
        const auto stores = services_tests::FindEntries(entries, "FTW store");
        ASSERT_FALSE(stores.empty());
        EXPECT_EQ(stores[0]->Base, kWorkSpaceOffset);
        EXPECT_EQ(stores[0]->State, 0xFEu);
        EXPECT_EQ(stores[0]->HeaderCrc32.find("invalid"), std::string::npos);
    }

    TempFile File{"ftwboot"};
    std::shared_ptr<BootBlockSwap> Swap;
    const std::vector<std::uint8_t> OldBoot = Pattern(0x5A);
    const std::vector<std::uint8_t> NewBoot = Pattern(0xC3);
};

TEST_F(SafeFlashWriterBootBlockTest, AWriteOfTheWholeBootBlockGoesThroughTheSwap) {
    ASSERT_NO_FATAL_FAILURE(Fresh());
    const std::vector<std::uint8_t> spare = Cells(kSpareOffset, kBootBytes);
    ASSERT_EQ(Write(kBootLba, 0, NewBoot), EFI_SUCCESS) << Output();
    EXPECT_EQ(Cells(kBootOffset, kBootBytes), NewBoot);
    EXPECT_EQ(Swap->changes(), (std::vector<bool>{true, false}));
    EXPECT_FALSE(Swap->swapped());
    // The record carries the boot-block mark with both written marks; the spare area holds again what it
    // held before.
    EXPECT_EQ(FirstRecordState(), 0xF8);
    EXPECT_EQ(Cells(kSpareOffset, kBootBytes), spare);
    EXPECT_TRUE(Stops.empty()) << Output();
    ExpectSoundStore();
}

// The boot block's device also holds the variable store and the work space: only the boot block's own
// range takes the swap road.
TEST_F(SafeFlashWriterBootBlockTest, AWriteElsewhereOnTheBootBlockDeviceStaysOnTheNormalRoad) {
    ASSERT_NO_FATAL_FAILURE(Fresh());
    ASSERT_EQ(Write(0x10, 0x100, std::vector<std::uint8_t>(0x20, 0x11)), EFI_SUCCESS) << Output();
    EXPECT_EQ(Cells(0x10100, 0x20), std::vector<std::uint8_t>(0x20, 0x11));
    EXPECT_TRUE(Swap->changes().empty());
    EXPECT_EQ(FirstRecordState(), 0xF9); // spare and target written, no boot-block mark
    EXPECT_EQ(Cells(kBootOffset, kBootBytes), OldBoot);
    EXPECT_TRUE(Stops.empty()) << Output();
}

// The boot block is replaced whole from the spare area: a write that covers it in part would put its
// blocks at the boot block's start or leave part of it erased, so it is refused before the spare area or
// the boot block is touched.
TEST_F(SafeFlashWriterBootBlockTest, AWriteThatCoversPartOfTheBootBlockIsRefused) {
    struct Case {
        EFI_LBA Lba;
        UINTN Length;
        bool Asserts; // the block count differs from the spare area's
    };
    for (const Case& c : {Case{kBootLba + 1, 0x1000, true}, Case{kBootLba + 1, 0x2000, false},
                          Case{kBootLba, 0x1000, true}}) {
        SCOPED_TRACE("LBA " + std::to_string(c.Lba) + ", length " + std::to_string(c.Length));
        ASSERT_NO_FATAL_FAILURE(Fresh());
        const std::vector<std::uint8_t> spare = Cells(kSpareOffset, kBootBytes);
        M->Flash().clear_log();
        EXPECT_EQ(Write(c.Lba, 0, std::vector<std::uint8_t>(c.Length, 0x77)), EFI_BAD_BUFFER_SIZE);
        EXPECT_EQ(Stops.size(), c.Asserts ? 1u : 0u) << Output();
        for (const ParallelFlash::WriteRecord& r : M->Flash().log()) {
            EXPECT_NE(r.Kind, ParallelFlash::WriteKind::Erase) << std::hex << r.Offset;
        }
        EXPECT_EQ(Cells(kBootOffset, kBootBytes), OldBoot);
        EXPECT_EQ(Cells(kSpareOffset, kBootBytes), spare);
        EXPECT_TRUE(Swap->changes().empty());
    }
}

int Region(std::uint64_t offset) {
    if (offset >= kWorkSpaceOffset && offset < kSpareOffset) {
        return 0;
    }
    if (offset >= kSpareOffset && offset < kBootOffset) {
        return 1;
    }
    return offset >= kBootOffset && offset < kBootOffset + kBootBytes ? 2 : 3;
}

TEST_F(SafeFlashWriterBootBlockTest, APowerCutAnywhereInABootBlockUpdateLeavesAWholeBootBlock) {
    ASSERT_NO_FATAL_FAILURE(Fresh());
    const std::uint64_t first = M->Flash().commands() + 1;
    M->Flash().clear_log();
    ASSERT_EQ(Write(kBootLba, 0, NewBoot), EFI_SUCCESS) << Output();
    const std::vector<std::uint64_t> cuts = services_tests::CutPoints(M->Flash().log(), first, Region);
    // Record, spare erase and program, spare-written mark, the boot block's cells erased and programmed
    // (swapped), the two marks, the spare's own contents back.
    EXPECT_GE(cuts.size(), 20u);

    unsigned finished_at_start = 0;
    for (const std::uint64_t cut : cuts) {
        SCOPED_TRACE("power cut at command " + std::to_string(cut) + " of the write");
        ASSERT_NO_FATAL_FAILURE(Fresh());
        M->Flash().cut_power_at(M->Flash().commands() + cut);
        (void)Write(kBootLba, 0, NewBoot);
        const bool swapped_at_cut = Swap->swapped();
        Restart();
        ASSERT_EQ(Loaded["SafeFlashWriter"], EFI_SUCCESS) << Output();
        EXPECT_TRUE(Stops.empty()) << Output();
        EXPECT_FALSE(Swap->swapped());
        const std::vector<std::uint8_t> boot = Cells(kBootOffset, kBootBytes);
        EXPECT_TRUE(boot == OldBoot || boot == NewBoot);
        // Cut in the swapped half, the new boot block is what the processor started from; the journal
        // shows it in the spare, so the start finishes the update.
        if (swapped_at_cut) {
            EXPECT_EQ(boot, NewBoot);
        }
        if (Logged("Ftw: Restart boot block update - Success\r\n")) {
            ++finished_at_start;
            EXPECT_EQ(boot, NewBoot);
        }
        ExpectSoundStore();
        // Nothing is left open: the next update succeeds.
        const std::vector<std::uint8_t> later = Pattern(0x21);
        EXPECT_EQ(Write(kBootLba, 0, later), EFI_SUCCESS) << Output();
        EXPECT_EQ(Cells(kBootOffset, kBootBytes), later);
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    EXPECT_GT(finished_at_start, 0u);
}

// A boot-block update the journal shows in the spare area, found by a start on a platform that has lost
// its swap: the start cannot finish it, fails its assertion and drops the sequence.
TEST_F(SafeFlashWriterBootBlockTest, ABootBlockUpdateFoundWithoutTheSwapServiceIsAnAssertion) {
    ASSERT_NO_FATAL_FAILURE(Fresh());
    const std::uint64_t first = M->Flash().commands() + 1;
    M->Flash().clear_log();
    ASSERT_EQ(Write(kBootLba, 0, NewBoot), EFI_SUCCESS) << Output();
    // The first command on the boot block's own cells: the spare-written mark is set by then.
    std::uint64_t cut = 0;
    for (const ParallelFlash::WriteRecord& r : M->Flash().log()) {
        if (cut == 0 && r.Command != 0 && Region(r.Offset) == 2) {
            cut = r.Command - first + 1;
        }
    }
    ASSERT_NE(cut, 0u);
    ASSERT_NO_FATAL_FAILURE(Fresh());
    M->Flash().cut_power_at(M->Flash().commands() + cut);
    (void)Write(kBootLba, 0, NewBoot);
    Options.BootSwap = nullptr;
    Restart();
    EXPECT_TRUE(Logged("Ftw: Restart boot block update - Not Found\r\n")) << Output();
    EXPECT_EQ(Stops.size(), 1u) << Output();
    // The sequence is closed: the header's completed mark is set.
    EXPECT_EQ(Cells(kWorkSpaceOffset + 32, 1)[0] & 0x04, 0);
}

} // namespace
