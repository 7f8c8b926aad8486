// The simulated machine's memory and buses, as the firmware's instructions reach them.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "Platform/CpuInstructions.h"
#include "local_apic.h"
#include "machine.h"

namespace {

TEST(MachineTest, ResetGivesZeroedMemoryAndTheWorkAreaOfTheGuestKind) {
    simvm::machine().reset(simvm::GuestConfig::of(simvm::GuestKind::Plain));
    std::uint8_t* fixed = simvm::GuestMemory::pointer(0x810000);
    fixed[0] = 0x5A;
    simvm::machine().reset(simvm::GuestConfig::of(simvm::GuestKind::Tdx));
    EXPECT_EQ(fixed[0], 0);
    EXPECT_EQ(*simvm::GuestMemory::pointer(simvm::kWorkAreaAddress), 2);
    EXPECT_FALSE(simvm::GuestMemory::contains(0x8000, 1));
    EXPECT_FALSE(simvm::GuestMemory::contains(simvm::GuestMemory::kEnd - 2, 4));
}

TEST(MachineTest, UnclaimedPortsAndRegistersReadAllOnesAndRamBacksUnclaimedMmio) {
    simvm::machine().reset();
    EXPECT_EQ(CpuIoIn16(0x1234), 0xFFFF);
    EXPECT_EQ(CpuMmioLoad32(0xFEC00000), 0xFFFFFFFFu);
    CpuMmioStore32(0x100000, 0x12345678);
    EXPECT_EQ(*reinterpret_cast<std::uint32_t*>(simvm::GuestMemory::pointer(0x100000)), 0x12345678u);
    EXPECT_EQ(simvm::machine().trace().count(simvm::AccessKind::MmioStore), 1u);
}

TEST(MachineTest, TdCallIsRefusedOutsideATrustDomainAndChecksTheExposedRegisters) {
    simvm::machine().reset();
    TDCALL_REGISTERS registers{};
    registers.Rax = 1;
    CpuTdCall(&registers);
    EXPECT_NE(registers.Rax, 0u);

    simvm::machine().reset(simvm::GuestConfig::of(simvm::GuestKind::Tdx));
    registers = TDCALL_REGISTERS{};
    registers.R11 = 12; // halt, but without handing R10 to R15 to the host
    CpuTdCall(&registers);
    EXPECT_NE(registers.Rax, 0u);
}

TEST(MachineTest, ControlAndDescriptorRegistersHoldWhatWasLoadedUntilReset) {
    simvm::machine().reset();
    EXPECT_EQ(CpuReadCr0(), 0x80010033u);
    CpuWriteCr3(0x800000);
    CpuWriteCr4(0x620);
    const IA32_DESCRIPTOR idt{0x0FFF, 0x7F0000};
    CpuWriteIdtr(&idt);
    IA32_DESCRIPTOR read{};
    CpuReadIdtr(&read);
    // Copies: the packed fields cannot bind to the references the assertions take.
    const UINT16 limit = read.Limit;
    const UINTN base = read.Base;
    EXPECT_EQ(limit, 0x0FFF);
    EXPECT_EQ(base, 0x7F0000u);
    EXPECT_EQ(CpuReadCr3(), 0x800000u);
    EXPECT_EQ(simvm::machine().trace().count(simvm::AccessKind::WriteDescriptor), 1u);
    simvm::machine().reset();
    CpuReadGdtr(&read);
    const UINTN gdtBase = read.Base;
    EXPECT_EQ(gdtBase, 0u);
    EXPECT_EQ(CpuReadCr4(), 0u);
}

} // namespace

namespace {

std::atomic<int> gStartedAt{-1};
std::atomic<std::uint32_t> gStartedBist{0};

VOID EFIAPI RecordStart(UINT64 Address, UINT32 Eax) {
    gStartedBist.store(Eax);
    gStartedAt.store(static_cast<int>(Address));
    CpuInterruptsDisable();
    for (;;) {
        CpuHalt(); // waits for the next INIT and start-up IPI, or the machine's end
    }
}

void WaitFor(const std::function<bool()>& done) {
    while (!done()) {
        std::this_thread::yield();
    }
}

// A start-up IPI starts an AP only after an INIT, at the code announced at the page it names; a page
// without announced code is a triple fault the AP records; an AP that ignores start-up IPIs stays put.
TEST(MachineTest, StartupIpisStartAnnouncedCodeAfterAnInit) {
    simvm::machine().reset();
    gStartedAt.store(-1);
    simvm::machine().processors().start(3, simvm::machine().config(), {0, 4, 6});
    simvm::Processor& ap = simvm::machine().processors().at(1);
    ap.Bist = 0x40;
    CpuAnnounceCode(0x9F000, 57, RecordStart);

    simvm::SendIpi(simvm::machine().processor(), 4, 0x4600 | 0x9F); // no INIT before it: ignored
    simvm::SendIpi(simvm::machine().processor(), 4, 0x4500);
    simvm::SendIpi(simvm::machine().processor(), 4, 0x4600 | 0x9F);
    WaitFor([] { return gStartedAt.load() >= 0; });
    EXPECT_EQ(gStartedAt.load(), 0x9F000);
    EXPECT_EQ(gStartedBist.load(), 0x40u);

    simvm::Processor& other = simvm::machine().processors().at(2);
    simvm::SendIpi(simvm::machine().processor(), 6, 0x4500);
    simvm::SendIpi(simvm::machine().processor(), 6, 0x4600 | 0x50); // nothing announced at 0x50000
    WaitFor([&] { return other.TripleFaults.load() == 1; });

    other.IgnoresSipi.store(true);
    simvm::SendIpi(simvm::machine().processor(), 6, 0x4500);
    simvm::SendIpi(simvm::machine().processor(), 6, 0x4600 | 0x50);
    EXPECT_EQ(other.TripleFaults.load(), 1u);
    simvm::machine().processors().reset(simvm::machine().config());
}

} // namespace
