// The local APIC pieces of the multiprocessor start-up: APIC mode changes, register access in both modes,
// virtual-wire mode, the timer's divide encoding, and the xAPIC limit of IPI destinations.
#include <gtest/gtest.h>

#include "Library/LocalApicLib.h"
#include "machine.h"

namespace {

// Runs the APIC library against a simulated machine and checks both the resulting registers and
// the recorded accesses. The machine is shared by all tests, so the fixture resets it before each
// one and removes its handler afterwards. The handler lets execution continue past a reported
// assertion, which is how the tests can count assertions and read their text from the debug
// console.
class LocalApicTest : public ::testing::Test {
protected:
    void SetUp() override {
        simvm::machine().reset();
        simvm::machine().set_dead_loop_handler([](const simvm::DeadLoopStop&) { return true; });
    }
    void TearDown() override { simvm::machine().set_dead_loop_handler(nullptr); }
    static simvm::Processor& Cpu() { return simvm::machine().processor(); }
};

TEST_F(LocalApicTest, TheDivideRegisterEncodesPowersOfTwo) {
    struct Case {
        std::uint32_t Register;
        UINTN Divide;
    };
    // Bit 2 is not part of the encoding, so the register values jump from 0x3 to 0x8.
    const Case cases[] = {{0xB, 1},  {0x0, 2},  {0x1, 4},  {0x2, 8},
                          {0x3, 16}, {0x8, 32}, {0x9, 64}, {0xA, 128}};
    for (const Case& c : cases) {
        // The simulated registers are indexed by offset divided by 16, in both APIC modes.
        Cpu().ApicRegisters[0x3E0 >> 4] = c.Register;
        UINTN divide = 0;
        GetApicTimerState(&divide, nullptr, nullptr);
        EXPECT_EQ(divide, c.Divide) << c.Register;
        InitializeApicTimer(c.Divide, 0x1234, TRUE, 0x30);
        EXPECT_EQ(Cpu().ApicRegisters[0x3E0 >> 4] & 0xB, c.Register) << c.Divide;
    }
    BOOLEAN periodic = FALSE;
    UINT8 vector = 0;
    // Reads what the last pass of the loop left behind.
    GetApicTimerState(nullptr, &periodic, &vector);
    EXPECT_TRUE(periodic);
    EXPECT_EQ(vector, 0x30);
    EXPECT_EQ(GetApicTimerInitCount(), 0x1234u);
    EXPECT_FALSE(GetApicTimerInterruptState()) << "the timer is left masked";
    EXPECT_NE(Cpu().ApicRegisters[0xF0 >> 4] & 0x100, 0u) << "the APIC is enabled for the timer";
    EXPECT_EQ(simvm::machine().dead_loop_entries(), 0u);

    // Kept after the check for zero assertions, since 3 is not a power of two and raises one.
    InitializeApicTimer(3, 1, FALSE, 0x30);
    EXPECT_NE(simvm::machine().debug_console().output().find("DivideValue == GetPowerOfTwo32"),
              std::string::npos);
}

TEST_F(LocalApicTest, VirtualWireModeInBothApicModes) {
    for (UINTN mode : {LOCAL_APIC_MODE_XAPIC, LOCAL_APIC_MODE_X2APIC}) {
        simvm::machine().reset();
        SetApicMode(mode);
        EXPECT_EQ(GetLocalApicMode(), mode);
        // Both entries start masked with delivery mode 0, so the values below show that the mask
        // was cleared and the mode set.
        Cpu().ApicRegisters[0x350 >> 4] = 0x10000;
        Cpu().ApicRegisters[0x360 >> 4] = 0x10000;
        ProgramVirtualWireMode();
        // 0x10F is the enable bit 0x100 plus vector 0x0F.
        EXPECT_EQ(ReadLocalApicReg(0xF0) & 0x1FF, 0x10Fu) << mode;
        EXPECT_EQ(Cpu().ApicRegisters[0x350 >> 4], 0x700u) << mode;
        EXPECT_EQ(Cpu().ApicRegisters[0x360 >> 4], 0x400u) << mode;
        DisableLvtInterrupts();
        EXPECT_EQ(ReadLocalApicReg(0x350), 0x10700u) << mode;
        EXPECT_EQ(ReadLocalApicReg(0x360), 0x10400u) << mode;
    }
    // Back from x2APIC to xAPIC through the disabled state.
    SetApicMode(LOCAL_APIC_MODE_XAPIC);
    EXPECT_EQ(GetLocalApicMode(), LOCAL_APIC_MODE_XAPIC);
    std::vector<std::uint64_t> writes;
    for (const simvm::Access& a : simvm::machine().trace().of(simvm::AccessKind::WriteMsr)) {
        if (a.Target == 0x1B) {
            // Keeps just the enable and x2APIC bits, so the address does not matter.
            writes.push_back(a.Value & 0xC00);
        }
    }
    ASSERT_GE(writes.size(), 2u);
    // Only the last two writes count, because the earlier switch into x2APIC mode writes the same
    // MSR. They must be fully disabled, then enabled without x2APIC.
    EXPECT_EQ(writes[writes.size() - 2], 0u);
    EXPECT_EQ(writes.back(), 0x800u);
}

TEST_F(LocalApicTest, AnIpiToApicId256InXapicModeIsAnAssertion) {
    LocalApicIpiSend(256, ICR_LOW_INIT);
    EXPECT_EQ(simvm::machine().dead_loop_entries(), 1u);
    EXPECT_NE(simvm::machine().debug_console().output().find("ApicId <= 0xff"), std::string::npos);
    SetApicMode(LOCAL_APIC_MODE_X2APIC);
    LocalApicIpiSend(256, ICR_LOW_SMI);
    // Still one: the same ID is valid as a 32-bit x2APIC destination and raises no second
    // assertion.
    EXPECT_EQ(simvm::machine().dead_loop_entries(), 1u);
    const std::vector<simvm::Access> ipis = simvm::machine().trace().of(simvm::AccessKind::IpiSend);
    ASSERT_FALSE(ipis.empty());
    EXPECT_EQ(ipis.back().Target, 256u);
    EXPECT_EQ(ipis.back().Value, ICR_LOW_SMI);
}

} // namespace
