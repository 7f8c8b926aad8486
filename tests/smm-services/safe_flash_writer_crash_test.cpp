// A power cut at the program and erase commands of a fault-tolerant write on the parallel flash: after the
// restart the target block holds all its old or all its new contents, no sequence is left open, UEFIExtract
// accepts the FTW store, and a further write succeeds. The cut points are the first, middle and last
// command of every run of commands of one kind in one region (work space, spare area, target).
#include <cstring>

#include "Protocol/FirmwareVolumeBlock.h"
#include "services_fixture.h"
#include "uefi_extract.h"

namespace {

using services_tests::ServicesFixture;
using services_tests::TempFile;
using simvm::ParallelFlash;
using simvm::smm::SmmServicesOptions;

constexpr EFI_GUID kSmmFtwProtocolGuid = {
    0x3868FC3B, 0x7E45, 0x43A7, {0x90, 0x6C, 0x4B, 0xA4, 0x7D, 0xE1, 0x75, 0x4D}};
constexpr std::uint64_t kWorkSpaceOffset = 0x41000;
constexpr std::uint64_t kSpareOffset = 0x42000;
constexpr std::uint64_t kTargetLba = 0x10;

struct FtwProtocol {
    EFI_STATUS(EFIAPI* GetMaxBlockSize)(FtwProtocol*, UINTN*);
    EFI_STATUS(EFIAPI* Allocate)(FtwProtocol*, EFI_GUID*, UINTN, UINTN);
    EFI_STATUS(EFIAPI* Write)(FtwProtocol*, EFI_LBA, UINTN, UINTN, VOID*, EFI_HANDLE, VOID*);
    EFI_STATUS(EFIAPI* Restart)(FtwProtocol*, EFI_HANDLE);
    EFI_STATUS(EFIAPI* Abort)(FtwProtocol*);
    void* GetLastWrite;
};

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

} // namespace
