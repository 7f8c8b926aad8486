// The parallel flash: its command set as the firmware's driver uses it, the read-only code volume, the
// probe answers of each mode, injected command failures, power cuts at a chosen command, the variable
// volume's file across devices, the guest-memory copy for readers of the array, and the chipset's
// boot-block swap in the address decoding.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <span>

#include "Platform/CpuInstructions.h"
#include "guest_memory.h"
#include "machine.h"
#include "parallel_flash.h"

namespace {

using simvm::FlashProbeMode;
using simvm::ParallelFlash;
using simvm::ParallelFlashOptions;

constexpr std::uint64_t kBase = 0xFFC00000;

class ParallelFlashTest : public ::testing::Test {
protected:
    void SetUp() override { simvm::machine().reset(); }
    void TearDown() override { Flash.reset(); }

    void Make(ParallelFlashOptions options = {}) {
        Flash.reset();
        Flash = std::make_unique<ParallelFlash>(simvm::machine().mmio(), std::move(options));
    }
    static void Program(std::uint64_t offset, std::uint8_t value) {
        CpuMmioStore8(kBase + offset, 0x10);
        CpuMmioStore8(kBase + offset, value);
    }
    static void Erase(std::uint64_t offset) {
        CpuMmioStore8(kBase + offset, 0x20);
        CpuMmioStore8(kBase + offset, 0xD0);
    }
    static std::uint8_t Status(std::uint64_t offset = 0) {
        CpuMmioStore8(kBase + offset, 0x70);
        const std::uint8_t status = CpuMmioLoad8(kBase + offset);
        CpuMmioStore8(kBase + offset, 0xFF);
        return status;
    }
    static std::uint8_t Read(std::uint64_t offset) { return CpuMmioLoad8(kBase + offset); }

    std::unique_ptr<ParallelFlash> Flash;
};

TEST_F(ParallelFlashTest, ProgrammingOnlyClearsBitsAndAnEraseSetsTheWholeBlock) {
    Make();
    EXPECT_EQ(Read(0x1234), 0xFF);
    Program(0x1234, 0xF0);
    // The device stays in status mode after a program: reads give the status until read-array.
    EXPECT_EQ(Read(0x1234), 0x80);
    CpuMmioStore8(kBase + 0x1234, 0xFF);
    EXPECT_EQ(Read(0x1234), 0xF0);
    Program(0x1234, 0x3C); // 0xF0 AND 0x3C
    CpuMmioStore8(kBase, 0xFF);
    EXPECT_EQ(Read(0x1234), 0x30);
    Program(0x1FFF, 0x00);
    Erase(0x1000);
    EXPECT_EQ(Status(), 0x80);
    EXPECT_EQ(Read(0x1234), 0xFF);
    EXPECT_EQ(Read(0x1FFF), 0xFF);
    EXPECT_EQ(Flash->commands(), 4u);
    // 0x50 clears the status to 0, as the probe needs.
    CpuMmioStore8(kBase, 0x50);
    EXPECT_EQ(Status(), 0x00);
}

TEST_F(ParallelFlashTest, TheCodeVolumeRefusesProgramsAndErasesWithTheirStatusBits) {
    Make();
    const std::vector<std::uint8_t> code(16, 0x90);
    Flash->load(0x84000, code);
    Program(0x84000, 0x00);
    EXPECT_EQ(Status(0x84000), 0x90);
    CpuMmioStore8(kBase, 0x50);
    Erase(0x85000);
    EXPECT_EQ(Status(0x85000), 0xA0);
    EXPECT_EQ(Read(0x84000), 0x90);
    ASSERT_GE(Flash->log().size(), 2u);
    int refused = 0;
    for (const auto& record : Flash->log()) {
        refused += record.Kind == ParallelFlash::WriteKind::Refused ? 1 : 0;
    }
    EXPECT_EQ(refused, 2);
}

TEST_F(ParallelFlashTest, EachModeAnswersTheProbeAsItsKindOfDevice) {
    struct Case {
        FlashProbeMode mode;
        std::uint8_t after_clear;   // read after 0x50
        std::uint8_t after_status;  // read after 0x70
        std::uint8_t after_program; // status after programming the byte again
    };
    // The byte under the probe is 0x5A.
    for (const Case c :
         {Case{FlashProbeMode::Writable, 0x5A, 0x00, 0x80},
          Case{FlashProbeMode::WriteProtected, 0x5A, 0x00, 0x90}, Case{FlashProbeMode::Rom, 0x5A, 0x5A, 0x5A},
          Case{FlashProbeMode::Ram, 0x50, 0x70, 0x70}}) {
        ParallelFlashOptions options;
        options.Mode = c.mode;
        Make(options);
        Flash->load(0, std::vector<std::uint8_t>{0x5A});
        CpuMmioStore8(kBase, 0x50);
        EXPECT_EQ(Read(0), c.after_clear) << static_cast<int>(c.mode);
        CpuMmioStore8(kBase, 0x70);
        EXPECT_EQ(Read(0), c.after_status) << static_cast<int>(c.mode);
        CpuMmioStore8(kBase, 0x10);
        CpuMmioStore8(kBase, 0x5A);
        CpuMmioStore8(kBase, 0x70);
        EXPECT_EQ(Read(0), c.after_program) << static_cast<int>(c.mode);
    }
}

TEST_F(ParallelFlashTest, AnInjectedFailureSetsItsBitAndChangesNothing) {
    Make();
    Flash->fail_command(2);
    Program(0x10, 0x00);
    Program(0x11, 0x00);
    Program(0x12, 0x00);
    EXPECT_EQ(Status(), 0x90);
    EXPECT_EQ(Read(0x10), 0x00);
    EXPECT_EQ(Read(0x11), 0xFF);
    EXPECT_EQ(Read(0x12), 0x00);
}

TEST_F(ParallelFlashTest, APowerCutAppliesItsCommandPartlyAndNothingAfterIt) {
    Make();
    Flash->cut_power_at(3);
    Program(0x20, 0x00); // 1
    Program(0x21, 0xFE); // 2: a single bit
    Program(0x22, 0x00); // 3: cut, four of the eight bits
    Program(0x23, 0x00); // refused: no power
    Erase(0x1000);
    EXPECT_TRUE(Flash->power_lost());
    EXPECT_EQ(Flash->commands(), 3u);
    EXPECT_EQ(Flash->array()[0x20], 0x00);
    EXPECT_EQ(Flash->array()[0x21], 0xFE);
    EXPECT_EQ(Flash->array()[0x22], 0xF0);
    EXPECT_EQ(Flash->array()[0x23], 0xFF);
    // A dead device reports both errors.
    EXPECT_EQ(Status(), 0xB0);

    // A cut erase leaves the second half of the block as it was.
    Make();
    Program(0x2000, 0x00);
    Program(0x2FFF, 0x00);
    Flash->cut_power_at(3);
    Erase(0x2000);
    EXPECT_EQ(Flash->array()[0x2000], 0xFF);
    EXPECT_EQ(Flash->array()[0x27FF], 0xFF);
    EXPECT_EQ(Flash->array()[0x2FFF], 0x00);
    // A single-bit program cut short leaves the bit as it was.
    Make();
    Flash->cut_power_at(1);
    Program(0x30, 0xFB);
    EXPECT_EQ(Flash->array()[0x30], 0xFF);
}

TEST_F(ParallelFlashTest, TheVariableVolumeSurvivesInItsFileAndTheCodeVolumeDoesNot) {
    const auto file = std::filesystem::path(::testing::TempDir()) /
                      ("parallel_flash_test_" + std::to_string(::getpid()) + ".fd");
    std::filesystem::remove(file);
    ParallelFlashOptions options;
    options.VariableFile = file;
    Make(options);
    EXPECT_EQ(std::filesystem::file_size(file), 0x84000u);
    Program(0x83FFF, 0x12);
    Flash->load(0x84000, std::vector<std::uint8_t>{0x34});
    Make(options);
    EXPECT_EQ(Flash->array()[0x83FFF], 0x12);
    EXPECT_EQ(Flash->array()[0x84000], 0xFF);
    EXPECT_EQ(ParallelFlash::check_file(file), "");
    std::filesystem::resize_file(file, 0x1000);
    EXPECT_NE(ParallelFlash::check_file(file).find("0x1000"), std::string::npos);
    std::filesystem::remove(file);
}

TEST_F(ParallelFlashTest, TheGuestMemoryCopyFollowsEveryChange) {
    Make();
    constexpr std::uint64_t kCopy = 0x20000000;
    Flash->mirror_to(kCopy);
    EXPECT_EQ(*simvm::GuestMemory::pointer(kCopy + 0x100), 0xFF);
    Program(0x100, 0x42);
    EXPECT_EQ(*simvm::GuestMemory::pointer(kCopy + 0x100), 0x42);
    Erase(0);
    EXPECT_EQ(*simvm::GuestMemory::pointer(kCopy + 0x100), 0xFF);
}

TEST_F(ParallelFlashTest, TheBootBlockSwapExchangesTheTwoRangesForReadsProgramsAndErases) {
    auto swap = std::make_shared<simvm::BootBlockSwap>(simvm::BootBlockSwapRanges{0x44000, 0x42000, 0x2000});
    ParallelFlashOptions options;
    options.Swap = swap;
    Make(options);
    const std::uint8_t boot[] = {0xB0, 0xB1};
    const std::uint8_t backup[] = {0xA0, 0xA1};
    Flash->load(0x44FFF, boot);
    Flash->load(0x42FFF, backup);
    const std::uint8_t edges[] = {0xA2, 0xC0}; // the backup's last byte; the first byte past the boot block
    Flash->load(0x43FFF, std::span(edges, 1));
    Flash->load(0x46000, std::span(edges + 1, 1));
    EXPECT_EQ(Read(0x44FFF), 0xB0);
    swap->set_swapped(true);
    EXPECT_EQ(CpuMmioLoad16(kBase + 0x44FFF), 0xA1A0);
    EXPECT_EQ(Read(0x42FFF), 0xB0);
    // Each byte of a wider read is decoded on its own; addresses outside both ranges are not moved.
    EXPECT_EQ(CpuMmioLoad16(kBase + 0x45FFF), 0xC0A2);
    // A program and an erase at the boot block's address reach the backup's cells, and the log names them.
    Program(0x44000, 0x12);
    EXPECT_EQ(Flash->log().back().Offset, 0x42000u);
    CpuMmioStore8(kBase, 0xFF);
    EXPECT_EQ(Flash->array()[0x42000], 0x12);
    Erase(0x43000);
    CpuMmioStore8(kBase, 0xFF);
    EXPECT_EQ(Flash->array()[0x45FFF], 0xFF);
    EXPECT_EQ(Flash->array()[0x42FFF], 0xA0);
    swap->set_swapped(false);
    EXPECT_EQ(Read(0x42000), 0x12);
    EXPECT_EQ(swap->changes(), (std::vector<bool>{true, false}));
}

} // namespace
