// The APs of an SEV-ES guest parked in the hypervisor's AP reset hold: each counted AP takes its own GHCB
// (registered first under SEV-SNP), asks for the reset hold (exit 0x80000004) and, woken by the next
// INIT-SIPI-SIPI, comes back through real mode to the start-up code in the wake-up buffer on its 128-byte
// reset stack; the wake-up buffer stays in place for them; the reset stacks must lie below it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "MpBuildSettings.h"
#include "MpServices.h"
#include "guest_config.h"
#include "mp_machine_fixture.h"
#include "sev_hypervisor.h"

namespace {

constexpr std::uint64_t kWakeupBuffer = 0x9F000;
constexpr std::uint64_t kBspGhcb = 0x800000;
constexpr std::uint64_t kGhcbBase = 0xE00000;
constexpr std::uint64_t kApResetHold = 0x80000004;

// Null, null, 32-bit code and data, null, 16-bit code and data, 64-bit code.
constexpr std::uint64_t kGdt[8] = {0,
                                   0,
                                   0x00CF9B000000FFFF,
                                   0x00CF93000000FFFF,
                                   0,
                                   0x008F9B000000FFFF,
                                   0x008F93000000FFFF,
                                   0x00AF9B000000FFFF};

class SevEsApParkTest : public mp_test::MpMachineTest {
protected:
    void SetUp() override {
        MpMachineTest::SetUp();
        Settings = *MpBuildSettings();
    }
    void TearDown() override {
        MpBuildSettingsSet(&Settings);
        MpMachineTest::TearDown();
        Model.reset();
    }
    // A guest of that kind with these processors, its hypervisor, the BSP's GHCB and the firmware's GDT.
    void Guest(simvm::GuestKind kind, const std::vector<std::uint32_t>& apic_ids) {
        const simvm::GuestConfig config = simvm::GuestConfig::of(kind);
        for (const auto& [leaf, value] : config.Cpuid) {
            simvm::machine().set_cpuid(leaf.first, leaf.second, value);
        }
        IA32_DESCRIPTOR idt{};
        CpuReadIdtr(&idt);
        simvm::machine().processors().start(static_cast<unsigned>(apic_ids.size()), config, apic_ids);
        CpuWriteIdtr(&idt);
        simvm::machine().processors().set_reset_through_jump_table(true);
        Model.emplace();
        simvm::machine().processor().write_msr(0xC0010130, kBspGhcb);
        std::memcpy(reinterpret_cast<void*>(0x880000), kGdt, sizeof(kGdt));
        const IA32_DESCRIPTOR gdtr{sizeof(kGdt) - 1, 0x880000};
        CpuWriteGdtr(&gdtr);
    }
    // Waits until every AP sits in the reset hold for the Count-th time.
    static void WaitForResetHolds(unsigned count) {
        simvm::ProcessorSet& processors = simvm::machine().processors();
        for (unsigned i = 1; i < processors.count(); ++i) {
            while (processors.at(i).ResetHolds.load() < count || !processors.at(i).Halted.load()) {
                CpuPause();
            }
        }
    }

    MP_BUILD_SETTINGS Settings{};
    std::optional<simvm::SevHypervisor> Model;
};

std::atomic<unsigned> Ran{0};
VOID EFIAPI CountRun(VOID*) {
    Ran.fetch_add(1);
}

TEST_F(SevEsApParkTest, ParkedApsComeBackThroughRealModeToTheWakeupBuffer) {
    LowMemory(0, 0xA0000);
    Guest(simvm::GuestKind::SevEs, {0, 6, 2, 4});
    // Two reset holds come back without a wake-up: the AP that got each asks again.
    Model->leave_reset_holds_early(2);
    CPU_MP_DATA* data = nullptr;
    ASSERT_EQ(MpInitLibInitialize(4, &data), EFI_SUCCESS);
    ASSERT_EQ(data->CpuCount, 4u);
    EXPECT_EQ(data->UseSevEsAPMethod, 1u);
    EXPECT_EQ(data->WakeupBuffer, kWakeupBuffer);
    // The reset stacks: one page right below the wake-up buffer, each AP's 128 bytes from its top down.
    EXPECT_EQ(data->SevEsAPResetStackStart, kWakeupBuffer);
    // Parked after counting, woken for the microcode and MTRRs, parked again.
    WaitForResetHolds(2);

    simvm::ProcessorSet& processors = simvm::machine().processors();
    std::set<std::uint64_t> ghcbs;
    for (unsigned i = 1; i < 4; ++i) {
        ghcbs.insert(processors.at(i).read_msr(0xC0010130));
    }
    EXPECT_EQ(ghcbs, (std::set<std::uint64_t>{kGhcbBase + 0x2000, kGhcbBase + 0x4000, kGhcbBase + 0x6000}));
    const auto holds = Model->exits_of(kApResetHold);
    EXPECT_EQ(holds.size(), 3u * 2u + 2u);
    for (const simvm::SevExit& exit : holds) {
        EXPECT_NE(exit.Processor, 0u);
        EXPECT_EQ(exit.Info1, 0u);
        EXPECT_EQ(exit.Info2, 0u);
    }
    // Each wake-up left long mode for the wake-up buffer through the 16-bit code segment of the GDT, on
    // the AP's reset stack (processor numbers after the sort: APIC ID 2 is 1, 4 is 2, 6 is 3).
    std::set<std::pair<std::uint64_t, std::uint64_t>> jumps;
    for (const simvm::Access& jump : simvm::machine().trace().of(simvm::AccessKind::ModeJump)) {
        EXPECT_EQ(jump.Target, kWakeupBuffer);
        EXPECT_EQ(jump.SubFunction, 0x28u);
        jumps.insert({processors.at(jump.Processor).apic_id(), jump.Value});
    }
    EXPECT_EQ(jumps, (std::set<std::pair<std::uint64_t, std::uint64_t>>{
                         {2, kWakeupBuffer - 128}, {4, kWakeupBuffer - 256}, {6, kWakeupBuffer - 384}}));
    // The wake-up buffer keeps the start-up code: the parked APs come back through it.
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(kWakeupBuffer),
                          reinterpret_cast<const void*>(data->AddressMap.RendezvousFunnelAddress), 57),
              0);

    // The MP services reach the parked APs the same way.
    Ran = 0;
    ASSERT_EQ(StartupAllCPUsWorker(CountRun, FALSE, TRUE, 0, nullptr), EFI_SUCCESS);
    EXPECT_EQ(Ran.load(), 3u);
    WaitForResetHolds(3);
}

// A later instance that takes the processors over from the hand-off HOBs leaves its record in the earlier
// one: the parked APs, woken by its first broadcast, come back into it.
TEST_F(SevEsApParkTest, ALaterInstanceWakesTheParkedApsIntoItsOwnRecord) {
    LowMemory(0, 0xA0000);
    Guest(simvm::GuestKind::SevEs, {0, 1, 2});
    CPU_MP_DATA* first = nullptr;
    ASSERT_EQ(MpInitLibInitialize(4, &first), EFI_SUCCESS);
    WaitForResetHolds(2);
    CPU_MP_DATA* second = nullptr;
    ASSERT_EQ(MpInitLibInitialize(64, &second), EFI_SUCCESS);
    ASSERT_EQ(second->CpuCount, 3u);
    EXPECT_EQ(first->NewCpuMpData, reinterpret_cast<std::uintptr_t>(second));
    WaitForResetHolds(3);
    Ran = 0;
    ASSERT_EQ(StartupAllCPUsWorker(CountRun, FALSE, TRUE, 0, nullptr), EFI_SUCCESS);
    EXPECT_EQ(Ran.load(), 2u);
    for (unsigned n = 1; n < 3; ++n) {
        EXPECT_EQ(MpApData(second, n)->State, static_cast<UINT32>(CpuStateIdle)) << n;
    }
}

TEST_F(SevEsApParkTest, TheResetStacksMustLieBelowTheWakeupBuffer) {
    LowMemory(0x9F000, 0x1000); // room for the wake-up buffer alone
    Guest(simvm::GuestKind::SevEs, {0, 1});
    CPU_MP_DATA* data = nullptr;
    ASSERT_EQ(MpInitLibInitialize(4, &data), EFI_SUCCESS);
    EXPECT_EQ(data->CpuCount, 1u);
    EXPECT_NE(Console().find("SEV-ES AP reset stack is not below wakeup buffer\n"), std::string::npos);
    EXPECT_TRUE(simvm::machine().processors().startup_ipis().empty());
}

// Under SEV-SNP each AP registers its GHCB with the hypervisor before using it (and parks in HLT: the
// hypervisor creates it again from its VMSA); the build must know that the hypervisor can create APs.
TEST_F(SevEsApParkTest, SevSnpApsRegisterTheirGhcbsAndTheHypervisorMustCreateAps) {
    LowMemory(0, 0xA0000);
    Guest(simvm::GuestKind::SevSnp, {0, 3, 5});
    MP_BUILD_SETTINGS without = Settings;
    without.GhcbHypervisorFeatures = 0x1; // SEV-SNP, but no AP creation
    MpBuildSettingsSet(&without);
    CPU_MP_DATA* data = nullptr;
    ASSERT_EQ(MpInitLibInitialize(4, &data), EFI_SUCCESS);
    EXPECT_NE(Console().find("(LibPcdGet64(18U) & (0x00000001 | 0x00000002)) == (0x00000001 | 0x00000002)"),
              std::string::npos);
    ASSERT_EQ(data->CpuCount, 3u);
    EXPECT_EQ(data->UseSevEsAPMethod, 0u);
    std::set<std::uint64_t> registered;
    for (const simvm::SevExit& exit : Model->exits()) {
        if (exit.MsrProtocol && exit.Code == 0x012) {
            registered.insert(exit.Info1 & ~std::uint64_t{0xFFF});
        }
    }
    EXPECT_EQ(registered, (std::set<std::uint64_t>{kGhcbBase + 0x2000, kGhcbBase + 0x4000}));
    EXPECT_TRUE(Model->exits_of(kApResetHold).empty());
}

} // namespace
