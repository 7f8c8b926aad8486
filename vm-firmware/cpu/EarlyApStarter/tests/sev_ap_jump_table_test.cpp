// The SEV-ES AP jump table at 0x80B004: the real-mode far jump through 0x80B00C, aimed at the wake-up
// buffer's segment; an SEV-ES AP that a start-up IPI starts goes where the table points.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "Library/LocalApicLib.h"
#include "Platform/CpuInstructions.h"
#include "SevApJumpTable.h"
#include "machine.h"
#include "mp_machine_fixture.h"

namespace {

TEST(SevApJumpTableTest, TheJumpAimsAtTheWakeupBuffer) {
    simvm::machine().reset();
    PointApJumpTable(0x87000);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(0x80B004);
    const std::uint8_t jump[] = {0x2E, 0xFF, 0x2E, 0x0C, 0xB0};
    EXPECT_EQ(std::memcmp(bytes, jump, sizeof(jump)), 0);
    std::uint16_t offset = 0xFFFF, segment = 0;
    std::memcpy(&offset, reinterpret_cast<const void*>(0x80B00C), 2);
    std::memcpy(&segment, reinterpret_cast<const void*>(0x80B00E), 2);
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(segment, 0x8700);
}

std::atomic<unsigned> StartedAtBuffer{0};
void __attribute__((ms_abi)) AtBuffer(std::uint64_t, std::uint32_t) {
    StartedAtBuffer.fetch_add(1);
    simvm::machine().processors().halt_until_started(simvm::machine().processors().current());
}

// Without the far jump the AP's reset code goes nowhere (the reset vector holds no code: a triple fault);
// once the table points at the wake-up buffer the next INIT-SIPI-SIPI starts it there.
class SevEsApStartTest : public mp_test::MpMachineTest {};

TEST_F(SevEsApStartTest, AnSevEsApStartsWhereTheTablePoints) {
    Processors({0, 1});
    simvm::machine().processors().set_reset_through_jump_table(true);
    simvm::machine().processors().announce_code(0x87000, 0x1000, AtBuffer);
    StartedAtBuffer = 0;
    std::memset(reinterpret_cast<void*>(0x80B004), 0, 12);
    simvm::Processor& ap = simvm::machine().processors().at(1);
    SendInitSipiSipi(1, 0x87000);
    while (ap.TripleFaults.load() == 0) {
        CpuPause();
    }
    EXPECT_EQ(StartedAtBuffer.load(), 0u);

    PointApJumpTable(0x87000);
    SendInitSipiSipi(1, 0x87000);
    while (StartedAtBuffer.load() == 0) {
        CpuPause();
    }
    EXPECT_EQ(ap.TripleFaults.load(), 1u);
    const auto startups = simvm::machine().processors().startup_ipis();
    ASSERT_FALSE(startups.empty());
    EXPECT_TRUE(startups.back().ThroughJumpTable);
    EXPECT_EQ(startups.back().Start, 0x87000u);
}

} // namespace
