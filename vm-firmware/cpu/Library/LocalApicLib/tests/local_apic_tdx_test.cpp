// The local APIC of a TDX guest: the x2APIC registers the TDX module does not virtualise are read and
// written with the host's MSR requests (31 and 32), the others directly; the xAPIC registers with the host's
// MMIO request at the shared address, and directly when that request fails. (A binary of its own: the TDX
// detection is made once per process.)
#include <gtest/gtest.h>

#include <vector>

#include "Library/LocalApicLib.h"
#include "machine.h"

namespace {

std::vector<simvm::Access> HostCalls(std::uint64_t sub_function) {
    std::vector<simvm::Access> calls;
    for (const simvm::Access& call : simvm::machine().trace().of(simvm::AccessKind::TdCall)) {
        if (call.Target == 0 && call.SubFunction == sub_function) {
            calls.push_back(call);
        }
    }
    return calls;
}

TEST(LocalApicTdxTest, ApicRegistersTakeTheHostRoadWhereATrustDomainMust) {
    simvm::GuestConfig config = simvm::GuestConfig::of(simvm::GuestKind::Tdx);
    // "GenuineIntel", leaf 0x21 "IntelTDX    ".
    config.Cpuid[{0, 0}] = simvm::CpuidResult{0x21, 0x756E6547, 0x6C65746E, 0x49656E69};
    config.Cpuid[{0x21, 0}] = simvm::CpuidResult{0, 0x65746E49, 0x20202020, 0x5844546C};
    simvm::machine().reset(config);
    simvm::machine().set_dead_loop_handler([](const simvm::DeadLoopStop&) { return true; });
    simvm::Processor& cpu = simvm::machine().processor();

    // xAPIC: the version register through the host's MMIO request at the shared address.
    cpu.ApicRegisters[0x30 >> 4] = 0x50014;
    EXPECT_EQ(ReadLocalApicReg(0x30), 0x50014u);
    auto mmio = HostCalls(48);
    ASSERT_EQ(mmio.size(), 1u);
    EXPECT_EQ(mmio[0].Args[0], 4u); // size
    EXPECT_EQ(mmio[0].Args[2], 0xFEE00030u | (1ull << 51));
    // A failed request: the register is read directly.
    simvm::machine().fail_next_host_calls(1);
    EXPECT_EQ(ReadLocalApicReg(0x30), 0x50014u);

    // x2APIC: the spurious-vector register (0x80F) through the host, the TPR (0x808) directly.
    SetApicMode(LOCAL_APIC_MODE_X2APIC);
    simvm::machine().trace().clear();
    WriteLocalApicReg(0xF0, 0x1FF);
    EXPECT_EQ(cpu.ApicRegisters[0xF0 >> 4], 0x1FFu);
    EXPECT_EQ(ReadLocalApicReg(0xF0), 0x1FFu);
    WriteLocalApicReg(0x80, 0x10);
    EXPECT_EQ(ReadLocalApicReg(0x80), 0x10u);
    const auto writes = HostCalls(32);
    const auto reads = HostCalls(31);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].Args[0], 0x80Fu);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].Args[0], 0x80Fu);
    simvm::machine().set_dead_loop_handler(nullptr);
}

} // namespace
