// A power cut at the program and erase commands of a fault-tolerant write on the parallel flash: after the
// restart the target holds all its old or all its new contents, no sequence is left open (or the open one
// is reported by GetLastWrite and finished by Restart), UEFIExtract accepts the FTW store, and a further
// write succeeds. A one-record write is cut at the first, middle and last command of every run of
// commands of one kind in one region (work space, spare area, target); a three-record sequence (a target
// in the variable store, one inside the working block, the reservation compacting a full work space) at
// the same points.
#include <array>
#include <cstring>

#include "Protocol/FirmwareVolumeBlock.h"
#include "crash_walk.h"
#include "services_fixture.h"
#include "smm/ftw_client.h"
#include "uefi_extract.h"

namespace {

using services_tests::ServicesFixture;
using services_tests::TempFile;
using simvm::ParallelFlash;
using simvm::smm::SmmServicesOptions;

using simvm::smm::kSmmFtwProtocolGuid;
constexpr std::uint64_t kWorkSpaceOffset = 0x41000;
constexpr std::uint64_t kSpareOffset = 0x42000;
constexpr std::uint64_t kTargetLba = 0x10;

using FtwProtocol = simvm::smm::FtwClientProtocol;

class SafeFlashWriterCrashTest : public ServicesFixture {
protected:
    void Fresh() {
        Shutdown();
        std::filesystem::remove(File.path());
        SmmServicesOptions options;
        options.FlashFile = File.path();
        Start(options, {"FlashBlockService", "SafeFlashWriter"});
        ASSERT_EQ(Loaded["SafeFlashWriter"], EFI_SUCCESS) << Output();
    }
    EFI_STATUS WriteTarget(std::uint8_t value) {
        EFI_HANDLE flash = nullptr;
        UINTN size = sizeof(flash);
        EXPECT_EQ(M->Smm().LocateHandle(ByProtocol, &gEfiSmmFirmwareVolumeBlockProtocolGuid, &size, &flash),
                  EFI_SUCCESS);
        void* interface = nullptr;
        EXPECT_EQ(M->Smm().LocateProtocol(kSmmFtwProtocolGuid, &interface), EFI_SUCCESS);
        auto* ftw = static_cast<FtwProtocol*>(interface);
        std::vector<std::uint8_t> data(0x20, value);
        EFI_STATUS status = EFI_NOT_STARTED;
        InSmm([&] { status = ftw->Write(ftw, kTargetLba, 0x100, data.size(), nullptr, flash, data.data()); });
        return status;
    }
    std::vector<std::uint8_t> TargetBlock() const {
        const std::vector<std::uint8_t> volume = M->Flash().variable_volume();
        const auto from = volume.begin() + static_cast<std::ptrdiff_t>(kTargetLba * 0x1000);
        return {from, from + 0x1000};
    }
    TempFile File{"ftwcut"};
};

int Region(std::uint64_t offset) {
    return offset >= kWorkSpaceOffset && offset < kSpareOffset ? 0 : offset >= kSpareOffset ? 1 : 2;
}

TEST_F(SafeFlashWriterCrashTest, APowerCutAtAnyStepOfAWriteLeavesTheTargetOldOrNew) {
    ASSERT_NO_FATAL_FAILURE(Fresh());
    const std::vector<std::uint8_t> old_block = TargetBlock();
    M->Flash().clear_log();
    ASSERT_EQ(WriteTarget(0x11), EFI_SUCCESS) << Output();
    std::vector<std::uint8_t> new_block = old_block;
    std::memset(new_block.data() + 0x100, 0x11, 0x20);
    ASSERT_EQ(TargetBlock(), new_block);
    // The commands of the write, in runs of one kind in one region.
    std::vector<std::pair<ParallelFlash::WriteKind, std::uint64_t>> commands;
    for (const ParallelFlash::WriteRecord& r : M->Flash().log()) {
        if (r.Kind == ParallelFlash::WriteKind::Program || r.Kind == ParallelFlash::WriteKind::Erase) {
            commands.emplace_back(r.Kind, r.Offset);
        }
    }
    std::vector<std::uint64_t> numbers;
    for (const ParallelFlash::WriteRecord& r : M->Flash().log()) {
        if (r.Kind == ParallelFlash::WriteKind::Program || r.Kind == ParallelFlash::WriteKind::Erase) {
            numbers.push_back(r.Command);
        }
    }
    ASSERT_FALSE(numbers.empty());
    std::vector<std::uint64_t> cuts;
    for (std::size_t start = 0; start < commands.size();) {
        std::size_t end = start;
        while (end + 1 < commands.size() && commands[end + 1].first == commands[start].first &&
               Region(commands[end + 1].second) == Region(commands[start].second)) {
            ++end;
        }
        for (std::size_t i : {start, (start + end) / 2, end}) {
            if (cuts.empty() || cuts.back() != numbers[i]) {
                cuts.push_back(numbers[i]);
            }
        }
        start = end + 1;
    }
    EXPECT_GE(cuts.size(), 9u);

    for (const std::uint64_t cut : cuts) {
        SCOPED_TRACE("power cut at command " + std::to_string(cut));
        ASSERT_NO_FATAL_FAILURE(Fresh());
        M->Flash().cut_power_at(cut);
        (void)WriteTarget(0x11);
        Restart();
        ASSERT_EQ(Loaded["SafeFlashWriter"], EFI_SUCCESS) << Output();
        EXPECT_TRUE(Stops.empty()) << Output();
        const std::vector<std::uint8_t> block = TargetBlock();
        EXPECT_TRUE(block == old_block || block == new_block);
        const auto entries = services_tests::Extract(M->Flash().variable_volume());
        const auto stores = services_tests::FindEntries(entries, "FTW store");
        ASSERT_EQ(stores.size(), 1u);
        EXPECT_EQ(stores[0]->Base, kWorkSpaceOffset);
        EXPECT_EQ(stores[0]->State, 0xFEu);
        EXPECT_EQ(stores[0]->HeaderCrc32.find("invalid"), std::string::npos);
        // Nothing is left open: a further write succeeds.
        EXPECT_EQ(WriteTarget(0x22), EFI_SUCCESS) << Output();
        std::vector<std::uint8_t> later = block;
        std::memset(later.data() + 0x100, 0x22, 0x20);
        EXPECT_EQ(TargetBlock(), later);
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
}

// The three-record sequence: a work space of half a block with a spare area of one block, so that the
// working block region is the one block holding the work space (block 0x41) and a target there goes
// through the restore of that region.
class SafeFlashWriterSequenceCrashTest : public SafeFlashWriterCrashTest {
protected:
    struct Target {
        EFI_LBA Lba;
        UINTN Offset;
        std::uint8_t Value;
    };
    static constexpr UINTN kLength = 0x20;
    static constexpr std::array<Target, 3> kTargets = {
        {{0x10, 0x100, 0x31}, {0x41, 0x900, 0x32}, {0x11, 0x40, 0x33}}};
    // Nearly full: 24 completed one-record sequences leave 96 bytes, too few for the 160 of three records.
    static constexpr unsigned kClosedSequences = 24;

    SmmServicesOptions Layout() const {
        SmmServicesOptions options;
        options.FlashFile = File.path();
        simvm::smm::NvFlashLayout layout;
        layout.WorkLength = 0x800;
        layout.SpareLength = 0x1000;
        options.FlashInfoHobs = {layout};
        return options;
    }
    // The flash after a first start with the closed sequences programmed behind the work-space header.
    std::vector<std::uint8_t> PreparedImage() {
        Shutdown();
        std::filesystem::remove(File.path());
        Start(Layout(), {"FlashBlockService", "SafeFlashWriter"});
        EXPECT_EQ(Loaded["SafeFlashWriter"], EFI_SUCCESS) << Output();
        Shutdown();
        std::vector<std::uint8_t> image = services_tests::ReadFileBytes(File.path());
        for (unsigned i = 0; i < kClosedSequences; ++i) {
            std::uint8_t* header = image.data() + kWorkSpaceOffset + 32 + i * 80;
            std::memset(header, 0xFF, 80);
            header[0] = 0xF8; // allocated, records allocated, completed
            header[24] = 1;   // one write, no private data
            std::memset(header + 25, 0, 15);
            header[40] = 0xF9; // the record: spare and target written
            std::memset(header + 41, 0, 7);
        }
        return image;
    }
    void StartFrom(const std::vector<std::uint8_t>& image) {
        Shutdown();
        services_tests::WriteFileBytes(File.path(), image);
        Start(Layout(), {"FlashBlockService", "SafeFlashWriter"});
        ASSERT_EQ(Loaded["SafeFlashWriter"], EFI_SUCCESS) << Output();
    }
    FtwProtocol* Ftw() {
        void* interface = nullptr;
        EXPECT_EQ(M->Smm().LocateProtocol(kSmmFtwProtocolGuid, &interface), EFI_SUCCESS);
        return static_cast<FtwProtocol*>(interface);
    }
    EFI_HANDLE Flash() {
        EFI_HANDLE flash = nullptr;
        UINTN size = sizeof(flash);
        EXPECT_EQ(M->Smm().LocateHandle(ByProtocol, &gEfiSmmFirmwareVolumeBlockProtocolGuid, &size, &flash),
                  EFI_SUCCESS);
        return flash;
    }
    // The client: Allocate three records, then each Write; the first failure ends it.
    EFI_STATUS RunSequence() {
        FtwProtocol* ftw = Ftw();
        const EFI_HANDLE flash = Flash();
        EFI_GUID caller = kSmmFtwProtocolGuid;
        EFI_STATUS status = EFI_NOT_STARTED;
        InSmm([&] { status = ftw->Allocate(ftw, &caller, 0, kTargets.size()); });
        for (const Target& t : kTargets) {
            if (status != EFI_SUCCESS) {
                break;
            }
            std::vector<std::uint8_t> data(kLength, t.Value);
            InSmm([&] { status = ftw->Write(ftw, t.Lba, t.Offset, kLength, nullptr, flash, data.data()); });
        }
        return status;
    }
    std::vector<std::uint8_t> Bytes(const Target& t) const {
        const std::vector<std::uint8_t> volume = M->Flash().variable_volume();
        const auto from = volume.begin() + static_cast<std::ptrdiff_t>(t.Lba * 0x1000 + t.Offset);
        return {from, from + kLength};
    }
};

TEST_F(SafeFlashWriterSequenceCrashTest, APowerCutAnywhereInAThreeRecordSequenceLeavesEachTargetOldOrNew) {
    const std::vector<std::uint8_t> image = PreparedImage();
    ASSERT_NO_FATAL_FAILURE(StartFrom(image));
    std::vector<std::vector<std::uint8_t>> old_bytes;
    for (const Target& t : kTargets) {
        old_bytes.push_back(Bytes(t));
    }
    const std::uint64_t first = M->Flash().commands() + 1;
    M->Flash().clear_log();
    ASSERT_EQ(RunSequence(), EFI_SUCCESS) << Output();
    EXPECT_TRUE(Logged("Ftw: reclaim work space successfully\r\n")) << "the reservation did not compact";
    for (const Target& t : kTargets) {
        EXPECT_EQ(Bytes(t), std::vector<std::uint8_t>(kLength, t.Value));
    }
    const std::vector<std::uint64_t> cuts = services_tests::CutPoints(M->Flash().log(), first, Region);
    EXPECT_GE(cuts.size(), 30u);

    for (const std::uint64_t cut : cuts) {
        SCOPED_TRACE("power cut at command " + std::to_string(cut) + " of the sequence");
        ASSERT_NO_FATAL_FAILURE(StartFrom(image));
        M->Flash().cut_power_at(M->Flash().commands() + cut);
        (void)RunSequence();
        Restart();
        ASSERT_EQ(Loaded["SafeFlashWriter"], EFI_SUCCESS) << Output();
        EXPECT_TRUE(Stops.empty()) << Output();
        for (std::size_t i = 0; i < kTargets.size(); ++i) {
            const std::vector<std::uint8_t> now = Bytes(kTargets[i]);
            EXPECT_TRUE(now == old_bytes[i] || now == std::vector<std::uint8_t>(kLength, kTargets[i].Value))
                << "target " << i;
        }
        // The client after the restart: a record the journal shows in the spare is finished, the rest of an
        // open sequence dropped.
        FtwProtocol* ftw = Ftw();
        const EFI_HANDLE flash = Flash();
        EFI_GUID caller{};
        EFI_LBA lba = 0;
        UINTN offset = 0, length = 0, private_size = 0;
        BOOLEAN complete = TRUE;
        EFI_STATUS last = EFI_NOT_STARTED;
        InSmm([&] {
            last = ftw->GetLastWrite(ftw, &caller, &lba, &offset, &length, &private_size, nullptr, &complete);
        });
        if (last == EFI_SUCCESS) {
            EFI_STATUS status = EFI_NOT_STARTED;
            if (!complete) {
                InSmm([&] { status = ftw->Restart(ftw, flash); });
                EXPECT_EQ(status, EFI_SUCCESS) << Output();
            }
            InSmm([&] { status = ftw->Abort(ftw); });
            EXPECT_TRUE(status == EFI_SUCCESS || status == EFI_NOT_FOUND);
        } else {
            EXPECT_EQ(last, EFI_NOT_FOUND);
        }
        // One valid store at the work space; a compaction cut short may leave its copy in the spare area
        // (start-up restores from it and leaves it there).
        const auto entries = services_tests::Extract(M->Flash().variable_volume());
        const auto stores = services_tests::FindEntries(entries, "FTW store");
        ASSERT_FALSE(stores.empty());
        EXPECT_EQ(stores[0]->Base, kWorkSpaceOffset);
        EXPECT_EQ(stores[0]->FullSize, 0x800u);
        EXPECT_EQ(stores[0]->State, 0xFEu);
        EXPECT_EQ(stores[0]->HeaderCrc32.find("invalid"), std::string::npos);
        for (std::size_t i = 1; i < stores.size(); ++i) {
            EXPECT_EQ(stores[i]->Base, kSpareOffset);
        }
        EXPECT_LE(stores.size(), 2u);
        // A further write succeeds.
        std::vector<std::uint8_t> data(kLength, 0x44);
        EFI_STATUS further = EFI_NOT_STARTED;
        InSmm([&] { further = ftw->Write(ftw, 0x12, 0, kLength, nullptr, flash, data.data()); });
        EXPECT_EQ(further, EFI_SUCCESS) << Output();
        EXPECT_EQ(Bytes({0x12, 0, 0}), data);
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
}

} // namespace
