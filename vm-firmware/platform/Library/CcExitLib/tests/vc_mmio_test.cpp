// MMIO through the #VC handler: the access the instruction makes reaches the device through the GHCB, only
// where the page tables map the range shared, and the result lands in the register as the instruction
// would leave it.
#include "cc_exit_fixture.h"

namespace {

using namespace cc_test;

constexpr std::uint64_t kNpf = 0x400, kMmioRead = 0x80000001, kMmioWrite = 0x80000002;

class VcMmioTest : public CcExitFixture {
protected:
    void SetUp() override {
        CcExitFixture::SetUp();
        build_tables();
        simvm::machine().mmio().claim(kSharedMmio, 0x1000, Device);
        simvm::machine().set_dead_loop_handler([](const simvm::DeadLoopStop&) { return true; });
    }
    void TearDown() override {
        simvm::machine().set_dead_loop_handler(nullptr);
        simvm::machine().mmio().release(Device);
        CcExitFixture::TearDown();
    }
    MmioRegister Device;
};

TEST_F(VcMmioTest, AStoreOfAFourByteImmediateAtOperandSize64WritesEightBytesSignExtended) {
    EFI_SYSTEM_CONTEXT_X64 context =
        At({0x48, 0xC7, 0x00, 0xFE, 0xFF, 0xFF, 0xFF}, kNpf); // mov qword [rax], -2
    context.Rax = kSharedMmio + 0x10;
    const Outcome out = vc(context);
    ASSERT_EQ(out.Status, EFI_SUCCESS);
    EXPECT_EQ(Device.LastWrite, 0xFFFFFFFFFFFFFFFEull);
    EXPECT_EQ(Device.LastWidth, 8u);
    EXPECT_EQ(Device.LastOffset, 0x10u);
    EXPECT_EQ(out.Context.Rip, kCode + 7);
    const auto exits = Hypervisor->exits_of(kMmioWrite);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].Info1, kSharedMmio + 0x10);
    EXPECT_EQ(exits[0].Info2, 8u);
    EXPECT_EQ(exits[0].Scratch, kGhcb + 0x800);
}

TEST_F(VcMmioTest, ARipRelativeReadAddressesTheDisplacementFromTheNextInstruction) {
    // mov eax, [rip + disp32]: the next instruction is at kCode + 6.
    const std::uint64_t target = kSharedMmio + 0x20;
    const auto disp = static_cast<std::uint32_t>(target - (kCode + 6));
    EFI_SYSTEM_CONTEXT_X64 context =
        At({0x8B, 0x05, static_cast<std::uint8_t>(disp), static_cast<std::uint8_t>(disp >> 8),
            static_cast<std::uint8_t>(disp >> 16), static_cast<std::uint8_t>(disp >> 24)},
           kNpf);
    context.Rax = 0xFFFFFFFF00000000ull;
    Device.Value = 0x12345678;
    const Outcome out = vc(context);
    ASSERT_EQ(out.Status, EFI_SUCCESS);
    EXPECT_EQ(Device.LastOffset, 0x20u);
    EXPECT_EQ(out.Context.Rax, 0x12345678u); // a 4-byte read clears the upper half
    EXPECT_EQ(out.Context.Rip, kCode + 6);
    EXPECT_EQ(Hypervisor->exits_of(kMmioRead).at(0).Info1, target);
}

struct ReadCase {
    const char* Name;
    std::vector<std::uint8_t> Bytes;
    std::uint64_t RegisterBefore, DeviceValue, RegisterAfter;
    unsigned Width;
};

TEST_F(VcMmioTest, ReadsExtendAsTheInstructionSays) {
    const ReadCase cases[] = {
        {"movzx ecx, byte [rax]", {0x0F, 0xB6, 0x08}, ~0ull, 0x80, 0x80, 1},
        {"movsx ecx, byte [rax]", {0x0F, 0xBE, 0x08}, ~0ull, 0x80, 0xFFFFFF80, 1},
        {"movsx rcx, word [rax]", {0x48, 0x0F, 0xBF, 0x08}, 0, 0x8001, 0xFFFFFFFFFFFF8001ull, 2},
        {"mov ch, [rax]", {0x8A, 0x28}, 0x1111, 0xAB, 0xAB11, 1},
        {"mov cx, [rax]", {0x66, 0x8B, 0x08}, 0x1111111111111111ull, 0xBEEF, 0x111111111111BEEFull, 2},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EFI_SYSTEM_CONTEXT_X64 context = At(c.Bytes, kNpf);
        context.Rax = kSharedMmio;
        context.Rcx = c.RegisterBefore;
        Device.Value = c.DeviceValue;
        const Outcome out = vc(context);
        ASSERT_EQ(out.Status, EFI_SUCCESS);
        EXPECT_EQ(out.Context.Rcx, c.RegisterAfter);
        EXPECT_EQ(Device.LastWidth, c.Width);
        EXPECT_EQ(out.Context.Rip, kCode + c.Bytes.size());
    }
}

TEST_F(VcMmioTest, ARangeThatReachesAnEncryptedPageIsAGeneralProtectionFault) {
    // mov [rax], ecx at the last two bytes of the shared page: the access runs into the encrypted one.
    EFI_SYSTEM_CONTEXT_X64 context = At({0x89, 0x08}, kNpf);
    context.Rax = kEncryptedPage - 2;
    const Outcome out = vc(context);
    EXPECT_TRUE(EFI_ERROR(out.Status));
    EXPECT_EQ(out.Type, EXCEPT_X64_GP_FAULT);
    EXPECT_NE(console().find("MMIO using encrypted memory: A01000"), std::string::npos) << console();
    EXPECT_TRUE(Hypervisor->exits_of(kMmioWrite).empty());
    EXPECT_EQ(out.Context.Rip, kCode);
}

TEST_F(VcMmioTest, TheRangeCheckWalksFiveLevelsWhenTheTablesHaveThem) {
    EXPECT_EQ(MmioRangeIsShared(kSharedMmio, 0x1000), 0u);
    EXPECT_EQ(MmioRangeIsShared(kEncryptedPage, 4), 0x8000030Du);
    EXPECT_EQ(MmioRangeIsShared(0x200000, 4), 0x8000030Du); // an encrypted 2 MiB page
    build_tables(true);
    EXPECT_EQ(MmioRangeIsShared(kSharedMmio, 0x1000), 0u);
    EXPECT_EQ(MmioRangeIsShared(kEncryptedPage, 4), 0x8000030Du);
    EXPECT_EQ(MmioRangeIsShared(0x200000, 4), 0x8000030Du);
    EXPECT_EQ(MmioRangeIsShared(0x80000000, 4), 0x8000030Du); // not mapped at all
}

TEST_F(VcMmioTest, AnInstructionThatIsNoMmioMoveIsInvalid) {
    const std::vector<std::vector<std::uint8_t>> cases = {
        {0x01, 0x08}, // add [rax], ecx
        {0x89, 0xC8}, // mov eax, ecx: a register, no memory
    };
    for (const auto& bytes : cases) {
        EFI_SYSTEM_CONTEXT_X64 context = At(bytes, kNpf);
        context.Rax = kSharedMmio;
        const Outcome out = vc(context);
        EXPECT_EQ(out.Type, EXCEPT_X64_GP_FAULT);
        EXPECT_EQ(out.Context.Rip, kCode);
    }
    EXPECT_NE(console().find("MmioExit: Invalid MMIO opcode (1)"), std::string::npos) << console();
    EXPECT_EQ(simvm::machine().dead_loop_entries(), 2u); // an assertion for each
    EXPECT_TRUE(Hypervisor->exits_of(kMmioWrite).empty());
}

} // namespace
