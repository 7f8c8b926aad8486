// The #VE handler of TDX guests against the simulated TDX module and host: the #VE information decides
// the host call, RIP moves by the reported (or, for MMIO, the decoded) length, and what cannot be emulated
// ends in the halt request.
#include "cc_exit_fixture.h"

namespace {

using namespace cc_test;

constexpr std::uint64_t kDebugPort = 0x402;
constexpr std::uint64_t kSharedBit = 1ull << 51; // a guest-physical width of 52 bits

class VeHandlerTest : public CcExitFixture {
protected:
    void SetUp() override { boot(Guest::Tdx); }
    void TearDown() override {
        // Device is a member of the fixture and is destroyed with it, so its claim is given back
        // here, also after tests that never made one.
        simvm::machine().mmio().release(Device);
        CcExitFixture::TearDown();
    }
    // Plants the #VE record that the next ve() call finds; the leading true marks it as present.
    // The whole record is replaced, so a test that raises several exceptions calls this before
    // each ve().
    static void pending(std::uint32_t reason, std::uint64_t qualification, std::uint32_t length,
                        std::uint64_t gpa = 0) {
        simvm::VeInfo& info = simvm::machine().processor().PendingVeInfo;
        info = simvm::VeInfo{true, reason, qualification, 0, gpa, length, 0};
    }
    // Collects, in trace order, the TDCALLs of leaf 0, which are the requests to the host, that
    // carry the given sub-function. The sub-function has the number of the exit reason, such as 10
    // for CPUID or 30 for port I/O.
    static std::vector<simvm::Access> host_calls(std::uint64_t sub_function) {
        std::vector<simvm::Access> found;
        for (const simvm::Access& a : simvm::machine().trace().of(simvm::AccessKind::TdCall)) {
            if (a.Target == 0 && a.SubFunction == sub_function) {
                found.push_back(a);
            }
        }
        return found;
    }
    MmioRegister Device;
};

TEST_F(VeHandlerTest, CpuidIsTheHostsAnswer) {
    pending(10, 0, 2);
    EFI_SYSTEM_CONTEXT_X64 context = At({0x0F, 0xA2});
    context.Rax = 1;
    // RBX and RDX start as all ones, so the exact comparisons below also show that their upper
    // halves are cleared.
    context.Rbx = context.Rdx = ~0ull;
    const Outcome out = ve(context);
    ASSERT_EQ(out.Status, EFI_SUCCESS);
    EXPECT_EQ(out.Context.Rax, 0x00A00F11u);
    EXPECT_EQ(out.Context.Rbx, 0x00010800u);
    EXPECT_EQ(out.Context.Rcx, 0x80000000u);
    EXPECT_EQ(out.Context.Rdx, 0x178BFBFFu);
    EXPECT_EQ(out.Context.Rip, kCode + 2);
    EXPECT_EQ(host_calls(10).size(), 1u);
}

// The qualification holds the port from bit 16 up, the access size minus one in bits 0-2, and 8
// for an input; 0x30 marks a repeated string instruction. (0x80 << 16) | 8 | 3 is thus a four-byte
// read of port 0x80.
TEST_F(VeHandlerTest, PortIoIsOneHostCallPerElement) {
    // out dx, al
    pending(30, (kDebugPort << 16) | 0, 1);
    EFI_SYSTEM_CONTEXT_X64 context = At({0xEE});
    context.Rax = 'T';
    ASSERT_EQ(ve(context).Status, EFI_SUCCESS);
    // in al, dx and in eax, dx (nothing at port 0x80: all ones; the upper half of RAX is cleared)
    pending(30, (kDebugPort << 16) | 8, 1);
    context = At({0xEC});
    context.Rax = 0x1234;
    Outcome out = ve(context);
    ASSERT_EQ(out.Status, EFI_SUCCESS);
    // A byte input replaces AL alone: the 0x12 above it survives from 0x1234, and 0xE9 is what the
    // debug port answers.
    EXPECT_EQ(out.Context.Rax, 0x12E9u);
    pending(30, (0x80 << 16) | 8 | 3, 1);
    context = At({0xED});
    context.Rax = 0x5555555555555555ull;
    out = ve(context);
    ASSERT_EQ(out.Status, EFI_SUCCESS);
    EXPECT_EQ(out.Context.Rax, 0xFFFFFFFFu);
    // rep outsb of three bytes
    std::memcpy(simvm::GuestMemory::pointer(kData), "DX!", 3);
    pending(30, (kDebugPort << 16) | 0x30, 2);
    context = At({0xF3, 0x6E});
    context.Rcx = 3;
    context.Rsi = kData;
    out = ve(context);
    ASSERT_EQ(out.Status, EFI_SUCCESS);
    EXPECT_EQ(out.Context.Rcx, 0u);
    EXPECT_EQ(out.Context.Rsi, kData + 3);
    EXPECT_EQ(out.Context.Rip, kCode + 2);
    EXPECT_EQ(console(), "TDX!");
    const auto calls = host_calls(30);
    // The trace covers the whole test: call 0 writes 'T', calls 1 and 2 are the two reads, and
    // calls 3 to 5 write 'D', 'X' and '!'. The indexes below rely on this order.
    ASSERT_EQ(calls.size(), 1u + 2u + 3u);
    EXPECT_EQ(calls[3].Args[1], 1u); // a write
    EXPECT_EQ(calls[3].Args[2], kDebugPort);
    EXPECT_EQ(calls[5].Args[3], 0x21u); // '!'
    EXPECT_EQ(calls[2].Args[0], 4u);    // the 32-bit read
}

TEST_F(VeHandlerTest, MsrsGoThroughTheHost) {
    pending(32, 0, 2);
    EFI_SYSTEM_CONTEXT_X64 context = At({0x0F, 0x30});
    // WRMSR takes the MSR number from RCX and the value from EDX:EAX, so the two halves below must
    // arrive joined as 0x0123456789ABCDEF.
    context.Rcx = 0xC0000100;
    context.Rax = 0x89ABCDEF;
    context.Rdx = 0x01234567;
    ASSERT_EQ(ve(context).Status, EFI_SUCCESS);
    EXPECT_EQ(simvm::machine().read_msr(0xC0000100), 0x0123456789ABCDEFull);
    pending(31, 0, 2);
    context = At({0x0F, 0x32});
    context.Rcx = 0xC0000100;
    const Outcome out = ve(context);
    ASSERT_EQ(out.Status, EFI_SUCCESS);
    EXPECT_EQ(out.Context.Rax, 0x89ABCDEFu);
    EXPECT_EQ(out.Context.Rdx, 0x01234567u);
    EXPECT_EQ(out.Context.Rip, kCode + 2);
}

TEST_F(VeHandlerTest, HltAsksTheHostToHaltAndTheOthersNeedNothing) {
    pending(12, 0, 1);
    Outcome out = ve(At({0xF4}));
    ASSERT_EQ(out.Status, EFI_SUCCESS);
    EXPECT_EQ(host_calls(12).size(), 1u);
    EXPECT_EQ(out.Context.Rip, kCode + 1);
    // The same three bytes serve for every reason, and RIP advances by the reported length of 3.
    for (const std::uint32_t reason : {13u, 15u, 18u, 36u, 39u, 54u}) {
        pending(reason, 0, 3);
        out = ve(At({0x0F, 0x01, 0xC9}));
        ASSERT_EQ(out.Status, EFI_SUCCESS) << reason;
        EXPECT_EQ(out.Context.Rip, kCode + 3) << reason;
    }
}

TEST_F(VeHandlerTest, MmioOnSharedMemoryIsDecodedAndTheDecodedLengthIsUsed) {
    simvm::machine().mmio().claim(kSharedMmio, 0x1000, Device);
    Device.Value = 0xCAFEF00D;
    // mov ecx, [rax + 8]; the #VE information reports no length for EPT violations.
    pending(48, 0, 0, (kSharedMmio + 8) | kSharedBit);
    // ModRM byte 0x48 selects ECX as the destination and RAX plus an 8-bit displacement as the
    // address; with opcode and displacement the instruction is 3 bytes long, which is how far RIP
    // must move although the reported length is 0.
    EFI_SYSTEM_CONTEXT_X64 context = At({0x8B, 0x48, 0x08});
    context.Rax = kSharedMmio;
    // A 32-bit load clears the upper half of its register, which shows only if those bits were set
    // before.
    context.Rcx = ~0ull;
    Outcome out = ve(context);
    ASSERT_EQ(out.Status, EFI_SUCCESS);
    EXPECT_EQ(out.Context.Rcx, 0xCAFEF00Du);
    EXPECT_EQ(Device.LastOffset, 8u);
    EXPECT_EQ(out.Context.Rip, kCode + 3);
    // mov qword [rax], -2 writes eight bytes
    pending(48, 0, 0, kSharedMmio | kSharedBit);
    // The immediate is the 32-bit value 0xFFFFFFFE, which the REX.W prefix makes a sign-extended
    // 64-bit store. One prefix, opcode, ModRM and four immediate bytes give the length of 7.
    context = At({0x48, 0xC7, 0x00, 0xFE, 0xFF, 0xFF, 0xFF});
    context.Rax = kSharedMmio;
    out = ve(context);
    ASSERT_EQ(out.Status, EFI_SUCCESS);
    EXPECT_EQ(Device.LastWrite, 0xFFFFFFFFFFFFFFFEull);
    EXPECT_EQ(Device.LastWidth, 8u);
    EXPECT_EQ(out.Context.Rip, kCode + 7);
}

// One exception that must end the process. Message is matched as a regular expression against the
// death test's error output, hence the escaped parentheses.
struct FatalCase {
    const char* Name;
    std::uint32_t Reason;
    std::uint64_t Gpa;
    std::vector<std::uint8_t> Bytes;
    const char* Message;
};

TEST_F(VeHandlerTest, WhatCannotBeEmulatedEndsInTheHaltRequest) {
    // In this style the child process runs the test again from its start, so SetUp and the
    // preparations before the death statement are repeated there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const FatalCase cases[] = {
        {"private memory",
         48,
         kSharedMmio,
         {0x8B, 0x08},
         "MmioExit: EPT-violation #VE on private memory is not allowed!"},
        {"address differs from the instruction's",
         48,
         (kSharedMmio + 0x40) | kSharedBit,
         {0x8B, 0x08},
         "ParseMmioExitInstructions: Address is not correct!"},
        {"no MMIO move",
         48,
         kSharedMmio | kSharedBit,
         {0x01, 0x08},
         "ParseMmioExitInstructions: Invalid MMIO opcode \\(1\\)"},
        {"a register operand",
         48,
         kSharedMmio | kSharedBit,
         {0x8B, 0xC8},
         "ParseMmioExitInstructions: Parse Ext.ModRm.Mod error! \\(OpCode: 0x8B\\)"},
        {"unknown exit reason",
         99,
         0,
         {0x90},
         "Unsupported #VE happened, ExitReason is 99, ExitQualification = 0x0"},
    };
    for (const FatalCase& c : cases) {
        SCOPED_TRACE(c.Name);
        pending(c.Reason, 0, 1, c.Gpa);
        EFI_SYSTEM_CONTEXT_X64 context = At(c.Bytes);
        // RAX is the address operand of the memory forms, so the instruction itself points at
        // kSharedMmio. In the second case the reported address lies 0x40 higher, and this
        // difference is what stops the handler.
        context.Rax = kSharedMmio;
        EXPECT_DEATH(ve(context), c.Message);
    }
}

TEST_F(VeHandlerTest, AFailedHostCallIsReportedAndEndsInTheHaltRequest) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    pending(30, (kDebugPort << 16) | 8, 1);
    // The planted record is a valid one-byte input, so the refused host call is the only reason to
    // stop.
    simvm::machine().fail_next_host_calls(1);
    EXPECT_DEATH(ve(At({0xEC})), "#VE Error \\(0x.*\\) returned from host, ExitReason is 30");
}

TEST_F(VeHandlerTest, WithoutVeInformationTheHandlerStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // No record was planted, so the handler fails on fetching the information, before the CPUID
    // bytes could matter.
    EXPECT_DEATH(ve(At({0x0F, 0xA2})), "ASSERT .*Status == 0");
}

TEST_F(VeHandlerTest, MmioAccessesOfAnInvalidSizeAreRefused) {
    std::uint64_t value = 0;
    // The size is refused before a device has been claimed, so this result does not depend on
    // anything answering at the address.
    EXPECT_EQ(TdxMmio(3, FALSE, kSharedMmio | kSharedBit, &value), EFI_INVALID_PARAMETER);
    EXPECT_NE(console().find("TdxMmioReadWrite: Invalid MmioSize - 3"), std::string::npos) << console();
    simvm::machine().mmio().claim(kSharedMmio, 0x1000, Device);
    Device.Value = 0x1234;
    EXPECT_EQ(TdxMmio(2, FALSE, kSharedMmio | kSharedBit, &value), EFI_SUCCESS);
    EXPECT_EQ(value, 0x1234u);
    // One host call is made to fail after a successful read of the same size and address, which
    // ties EFI_ABORTED to the host's refusal and not to the arguments.
    simvm::machine().fail_next_host_calls(1);
    EXPECT_EQ(TdxMmio(2, TRUE, kSharedMmio | kSharedBit, &value), EFI_ABORTED);
    EXPECT_NE(console().find("TdxMmioReadWrite: TdVmcall failed with"), std::string::npos) << console();
}

// ----- Detection and the guest attribute --------------------------------------------------------------

TEST_F(VeHandlerTest, MsrsOfATdGoThroughTheHostExceptTheVirtualisedX2ApicOnes) {
    // Without the TDX CPUID signature every MSR is a plain RDMSR.
    EXPECT_FALSE(TdxDetect());
    // The second boot supplies the CPUID leaves that TdxDetect needs, and MSR values that tell the
    // two read paths apart by their trace.
    boot(Guest::Tdx, [](simvm::GuestConfig& config) {
        config.Cpuid[{0, 0}] = simvm::CpuidResult{0x23, 0x756E6547, 0x6C65746E, 0x49656E69};
        config.Cpuid[{1, 0}] = simvm::CpuidResult{0x000806F8, 0, 0x80000000, 0};
        config.Cpuid[{0x21, 0}] = simvm::CpuidResult{0, 0x65746E49, 0x20202020, 0x5844546C};
        config.Msrs[0x1B] = 0xFEE00D00;
        config.Msrs[0x808] = 0x10;
    });
    EXPECT_TRUE(TdxDetect());
    EXPECT_EQ(TdxMsrRead(0x808), 0x10u);
    // This check must stand before the read of 0x1B, which does add a host call.
    EXPECT_TRUE(simvm::machine().trace().of(simvm::AccessKind::TdCall).empty());
    EXPECT_EQ(TdxMsrRead(0x1B), 0xFEE00D00u);
    const auto calls = host_calls(31);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Args[0], 0x1Bu);
}

struct QueryCase {
    std::uint64_t Attribute, Query;
    bool Expected;
};

// A query with a zero low byte, such as 0x100, accepts both 0x101 and 0x102, while 0x102 demands
// that exact value. 0x10000 asks for the flag alone, and a set flag does not disturb the match of
// 0x10101 with 0x101.
TEST_F(VeHandlerTest, GuestAttributeQueries) {
    const QueryCase cases[] = {
        {0x101, 0x100, true},     {0x102, 0x100, true},    {0x102, 0x102, true},   {0x101, 0x102, false},
        {0x10101, 0x10000, true}, {0x101, 0x10000, false}, {0x10101, 0x101, true}, {0x200, 0x200, true},
        {0x200, 0x100, false},    {0x200, 0x10000, false}, {0, 0, true},           {0, 0x100, false},
    };
    for (const QueryCase& c : cases) {
        boot(Guest::Tdx);
        settings(c.Attribute, 0);
        EXPECT_EQ(GuestIs(c.Query) != FALSE, c.Expected) << std::hex << c.Attribute << " " << c.Query;
    }
}

} // namespace
