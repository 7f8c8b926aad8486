// The #VC handler of SEV-ES and SEV-SNP guests against the hypervisor model: what each instruction asks
// the hypervisor (exit code and information in the GHCB), what it makes of the answer, and where it gives
// up and raises an exception instead.
#include "cc_exit_fixture.h"

namespace {

using namespace cc_test;

// The first three are SVM exit codes, which arrive as the #VC error code and go to the hypervisor
// unchanged. kUnsupported is the exit the handler makes when it gives up. Its Info1 then carries
// the code that could not be handled, so the tests look there to see which one was refused.
constexpr std::uint64_t kIoio = 0x7B, kCpuid = 0x72, kMsr = 0x7C, kUnsupported = 0x8000FFFF;
// The debug console's port: bytes written to it show up in console(), and a read from it gives
// 0xE9.
constexpr std::uint64_t kDebugPort = 0x402;

class VcHandlerTest : public CcExitFixture {};

// ----- Port I/O -------------------------------------------------------------------------------------------

struct PortCase {
    const char* Name;
    std::vector<std::uint8_t> Bytes;
    std::uint64_t Rax, Rdx;
    // The port is in bits 31:16, and the low bits describe the access. For 0x04020211 that is port
    // 0x402, 0x200 for 64-bit addresses, 0x10 for an 8-bit operand and 0x01 for input. In
    // 0x00800121 the 0x67 and 0x66 prefixes give 0x100 (32-bit addresses) and 0x20 (16-bit
    // operand) instead.
    std::uint64_t Info1; // the SVM IOIO information the hypervisor must see
    // The whole of RAX, so that the bits an IN must keep are checked too. An 8-bit read turns
    // 0x1234 into 0x12E9 and keeps bits 15:8, while a 32-bit read clears bits 63:32.
    std::uint64_t RaxAfter;
    const char* Console; // what the debug console received
};

TEST_F(VcHandlerTest, PortInstructionsGiveTheIoioInformationAndTheirResult) {
    const PortCase cases[] = {
        {"out dx, al", {0xEE}, 'A', kDebugPort, 0x04020210, 'A', "A"},
        {"in al, dx", {0xEC}, 0x1234, kDebugPort, 0x04020211, 0x12E9, ""},
        {"in eax, 0x80 (nothing there: all ones, upper half cleared)",
         {0xE5, 0x80},
         ~0ull,
         0,
         0x00800241,
         0xFFFFFFFF,
         ""},
        {"out 0x80, ax", {0x66, 0xE7, 0x80}, 0x5555, 0, 0x00800220, 0x5555, ""},
        {"in ax, dx (0x67: 32-bit addresses)", {0x67, 0x66, 0xED}, 0, 0x80, 0x00800121, 0xFFFF, ""},
    };
    for (const PortCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Booting again for each row starts it with an empty exit log and console; otherwise the
        // count of one exit below would fail from the second row on.
        boot(Guest::SevEs);
        EFI_SYSTEM_CONTEXT_X64 context = At(c.Bytes, kIoio);
        context.Rax = c.Rax;
        context.Rdx = c.Rdx;
        const Outcome out = vc(context);
        ASSERT_EQ(out.Status, EFI_SUCCESS);
        const auto exits = Hypervisor->exits_of(kIoio);
        ASSERT_EQ(exits.size(), 1u);
        EXPECT_EQ(exits[0].Info1, c.Info1);
        EXPECT_EQ(out.Context.Rax, c.RaxAfter);
        // RIP must move past prefixes and immediate bytes as well: three bytes for 66 E7 80.
        EXPECT_EQ(out.Context.Rip, kCode + c.Bytes.size());
        EXPECT_EQ(console(), c.Console);
    }
}

// The string data passes through the GHCB's shared buffer, which takes 2032 bytes at a time, so
// 5000 bytes need 2032 + 2032 + 936. Info2 is the element count of a round, which equals its bytes
// here because the elements are one byte wide.
TEST_F(VcHandlerTest, RepOutsbOf5000BytesGoesInThreeRoundsOfTheSharedBuffer) {
    std::vector<std::uint8_t> text(5000);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The pattern repeats after 26 bytes, and 2032 is not a multiple of 26, so a round that
        // started again at the beginning of the text would change the console output.
        text[i] = static_cast<std::uint8_t>('a' + i % 26);
    }
    std::memcpy(simvm::GuestMemory::pointer(kData), text.data(), text.size());
    EFI_SYSTEM_CONTEXT_X64 context = At({0xF3, 0x6E}, kIoio);
    context.Rcx = 5000;
    context.Rsi = kData;
    context.Rdx = kDebugPort;
    const Outcome out = vc(context);
    ASSERT_EQ(out.Status, EFI_SUCCESS);
    const auto exits = Hypervisor->exits_of(kIoio);
    ASSERT_EQ(exits.size(), 3u);
    EXPECT_EQ(exits[0].Info2, 2032u);
    EXPECT_EQ(exits[1].Info2, 2032u);
    EXPECT_EQ(exits[2].Info2, 936u);
    for (const auto& e : exits) {
        EXPECT_EQ(e.Info1, 0x04020E1Cu); // port, REP, string, 8 bits, 64-bit addresses, DS
        // Every round reuses the same buffer at offset 0x800 of the GHCB, so its contents must be
        // refilled before the next exit.
        EXPECT_EQ(e.Scratch, kGhcb + 0x800);
    }
    EXPECT_EQ(simvm::machine().debug_console().output(), std::string(text.begin(), text.end()));
    // The registers end as if the instruction had run to completion: count used up, RSI past the
    // last byte, and RIP moved once by two bytes, not once per round.
    EXPECT_EQ(out.Context.Rcx, 0u);
    EXPECT_EQ(out.Context.Rsi, kData + 5000);
    EXPECT_EQ(out.Context.Rip, kCode + 2);
}

TEST_F(VcHandlerTest, InsbWithoutRepMovesOneElementToRdi) {
    EFI_SYSTEM_CONTEXT_X64 context = At({0x6C}, kIoio);
    // A handler that took RCX as the count regardless of the prefix would move 77 bytes and change
    // RCX; both are checked below.
    context.Rcx = 77; // not a count without REP
    context.Rdi = kData;
    context.Rdx = kDebugPort;
    const Outcome out = vc(context);
    ASSERT_EQ(out.Status, EFI_SUCCESS);
    EXPECT_EQ(read<std::uint8_t>(kData), 0xE9);
    EXPECT_EQ(out.Context.Rdi, kData + 1);
    EXPECT_EQ(out.Context.Rcx, 77u);
    EXPECT_EQ(Hypervisor->exits_of(kIoio).at(0).Info2, 1u);
}

// ----- CPUID ----------------------------------------------------------------------------------------------

TEST_F(VcHandlerTest, CpuidWithoutSevSnpIsTheHypervisorsAnswer) {
    EFI_SYSTEM_CONTEXT_X64 context = At({0x0F, 0xA2}, kCpuid);
    context.Rax = 1;
    const Outcome out = vc(context);
    ASSERT_EQ(out.Status, EFI_SUCCESS);
    EXPECT_EQ(out.Context.Rax, 0x00A00F11u);
    EXPECT_EQ(out.Context.Rbx, 0x00010800u); // the processor's own APIC ID (0) in bits 31:24
    EXPECT_EQ(out.Context.Rdx, 0x178BFBFFu);
    EXPECT_EQ(out.Context.Rip, kCode + 2);
    EXPECT_EQ(Hypervisor->exits_of(kCpuid).size(), 1u);
}

// Under SEV-SNP, CPUID is answered from a table in guest memory instead of by the hypervisor
// alone. These tests write that table themselves and then run CPUID through the handler.
class SnpCpuidTest : public CcExitFixture {
protected:
    void SetUp() override {
        boot(Guest::SevSnp);
        // With OSXSAVE set, XCR0 is in use and decides which state components count towards the
        // XSAVE size. The leaf 1 test clears the bit again to see it reflected in ECX.
        simvm::machine().registers().Cr4 |= 1u << 18; // OSXSAVE
        simvm::machine().processor().Xcr0 = 0x7;      // x87, SSE, AVX
    }
    struct Entry {
        std::uint32_t Leaf, SubLeaf;
        std::uint32_t Eax, Ebx, Ecx, Edx;
    };
    // Writes the entry count and then the entries. A nonzero count replaces the real number, which
    // lets a test claim more entries than it wrote.
    static void table(const std::vector<Entry>& entries, std::uint32_t count = 0) {
        write<std::uint32_t>(SEV_SNP_CPUID_TABLE,
                             count != 0 ? count : static_cast<std::uint32_t>(entries.size()));
        for (std::size_t i = 0; i < entries.size(); ++i) {
            place(i, entries[i]);
        }
    }
    static void place(std::size_t index, const Entry& e) {
        // A 16-byte header comes first, then entries of 48 bytes. Bytes 8 to 23 of an entry,
        // between the inputs and the results, are not written here, nor are the last eight.
        const std::uint64_t at = SEV_SNP_CPUID_TABLE + 16 + index * 48;
        write<std::uint32_t>(at, e.Leaf);
        write<std::uint32_t>(at + 4, e.SubLeaf);
        write<std::uint32_t>(at + 24, e.Eax);
        write<std::uint32_t>(at + 28, e.Ebx);
        write<std::uint32_t>(at + 32, e.Ecx);
        write<std::uint32_t>(at + 36, e.Edx);
    }
    Outcome cpuid(std::uint32_t leaf, std::uint32_t sub_leaf) {
        EFI_SYSTEM_CONTEXT_X64 context = At({0x0F, 0xA2}, kCpuid);
        context.Rax = leaf;
        context.Rcx = sub_leaf;
        return vc(context);
    }
};

TEST_F(SnpCpuidTest, XsaveSizeComesFromTheTablesComponents) {
    // Sub-leaf 0 has EBX 0, so the expected size cannot be copied from it and has to be computed.
    // XCR0 bit 2 selects sub-leaf 2, where EAX is the component's size (256) and EBX its offset
    // (576).
    table({{0xD, 0, 0x7, 0, 0x340, 0}, {0xD, 2, 256, 576, 0, 0}});
    const Outcome out = cpuid(0xD, 0);
    ASSERT_EQ(out.Status, EFI_SUCCESS);
    EXPECT_EQ(out.Context.Rbx, 832u); // component 2 ends at 576 + 256
    EXPECT_EQ(out.Context.Rax, 0x7u);
    EXPECT_TRUE(Hypervisor->exits_of(kCpuid).empty());
}

// XCR0 is 7 but the table has no sub-leaf 2, so the size cannot be worked out. The handler reports
// the exit code as unsupported and raises #GP with RIP still on the instruction, rather than
// return a size that is too small.
TEST_F(SnpCpuidTest, AnXcr0ComponentMissingFromTheTableIsUnsupported) {
    table({{0xD, 0, 0x7, 0, 0x340, 0}});
    const Outcome out = cpuid(0xD, 0);
    EXPECT_TRUE(EFI_ERROR(out.Status));
    EXPECT_EQ(out.Type, EXCEPT_X64_GP_FAULT);
    const auto unsupported = Hypervisor->exits_of(kUnsupported);
    ASSERT_EQ(unsupported.size(), 1u);
    EXPECT_EQ(unsupported[0].Info1, kCpuid);
    EXPECT_EQ(out.Context.Rip, kCode);
}

TEST_F(SnpCpuidTest, LeafOneTakesTheHypervisorsApicIdAndClearsOsxsaveWhenCr4HasItClear) {
    simvm::machine().registers().Cr4 &= ~(1u << 18);
    // The table's APIC ID (7) is not this processor's; the hypervisor's leaf 1 gives APIC ID 0 and EDX bit
    // 9 (the local APIC) set.
    table({{1, 0, 0x00A00F11, 0x07000800, (1u << 27) | 1u, 0x178BF9FF}});
    const Outcome out = cpuid(1, 0);
    ASSERT_EQ(out.Status, EFI_SUCCESS);
    // Only bits 31:24 come from the hypervisor. Its EBX is 0x00010800, yet the result keeps the
    // table's 0x000800 in the lower bits.
    EXPECT_EQ(out.Context.Rbx, 0x00000800u);
    EXPECT_EQ(out.Context.Rcx, 1u);          // bit 27 cleared
    EXPECT_EQ(out.Context.Rdx, 0x178BFBFFu); // bit 9 from the hypervisor
}

// A 4 KiB page holds (4096 - 16) / 48 = 85 entries. Index 90 starts at 16 + 90 * 48 = 4336, beyond
// the page, so the search must stop at the page's end whatever the count says. A leaf that is not
// found succeeds with zeros.
TEST_F(SnpCpuidTest, EntriesPastTheTablePageAreNeverRead) {
    // A count larger than one page can hold: the entry placed beyond the page is not used.
    table({{0x8000001E, 0, 1, 2, 3, 4}}, 1000);
    // Replaces the entry that table() has just written at index 0.
    place(0, {0x40000000, 0, 0, 0, 0, 0});
    place(90, {0x12345678, 0, 0xAA, 0xBB, 0xCC, 0xDD}); // past 0x80F000
    const Outcome out = cpuid(0x12345678, 0);
    ASSERT_EQ(out.Status, EFI_SUCCESS);
    EXPECT_EQ(out.Context.Rax, 0u);
    EXPECT_EQ(out.Context.Rdx, 0u);
}

TEST_F(SnpCpuidTest, MemoryEncryptionLeafReportsAnSvsm) {
    table({{0x8000001F, 0, 0x1B, 0x33, 0, 0}});
    write<std::uint64_t>(SVSM_INFORMATION_PRESENT, 1);
    write<std::uint64_t>(SVSM_INFORMATION_CAA, kCallingArea);
    const Outcome out = cpuid(0x8000001F, 0);
    ASSERT_EQ(out.Status, EFI_SUCCESS);
    // Bit 28 of EAX is added to the table's 0x1B because the guest memory written above says that
    // an SVSM is present.
    EXPECT_EQ(out.Context.Rax, 0x1Bu | (1u << 28));
}

// ----- MSR ------------------------------------------------------------------------------------------------

TEST_F(VcHandlerTest, SvsmCallingAreaMsrIsAnsweredWithoutTheHypervisor) {
    EFI_SYSTEM_CONTEXT_X64 context = At({0x0F, 0x32}, kMsr);
    context.Rcx = MSR_SVSM_CAA;
    // Nonzero start values show that the handler really writes the zeros expected without an SVSM.
    context.Rax = context.Rdx = 0x5A5A;
    Outcome out = vc(context);
    ASSERT_EQ(out.Status, EFI_SUCCESS);
    EXPECT_EQ(out.Context.Rax, 0u);
    EXPECT_EQ(out.Context.Rdx, 0u);
    EXPECT_TRUE(Hypervisor->exits_of(kMsr).empty());

    boot(Guest::SevSnp);
    write<std::uint64_t>(SVSM_INFORMATION_PRESENT, 1);
    write<std::uint64_t>(SVSM_INFORMATION_CAA, 0x1234567000);
    context = At({0x0F, 0x32}, kMsr);
    context.Rcx = MSR_SVSM_CAA;
    out = vc(context);
    ASSERT_EQ(out.Status, EFI_SUCCESS);
    // The address 0x1234567000 is returned as RDMSR does it, low half 0x34567000 in EAX and high
    // half 0x12 in EDX.
    EXPECT_EQ(out.Context.Rax, 0x34567000u);
    EXPECT_EQ(out.Context.Rdx, 0x12u);
    EXPECT_TRUE(Hypervisor->exits_of(kMsr).empty());
}

TEST_F(VcHandlerTest, OtherMsrsGoThroughTheHypervisor) {
    EFI_SYSTEM_CONTEXT_X64 write_context = At({0x0F, 0x30}, kMsr);
    write_context.Rcx = 0xC0010010;
    write_context.Rax = 0x89ABCDEF;
    write_context.Rdx = 0x01234567;
    ASSERT_EQ(vc(write_context).Status, EFI_SUCCESS);
    EXPECT_EQ(simvm::machine().read_msr(0xC0010010), 0x0123456789ABCDEFull);

    EFI_SYSTEM_CONTEXT_X64 read_context = At({0x0F, 0x32}, kMsr);
    read_context.Rcx = 0xC0010010;
    const Outcome out = vc(read_context);
    ASSERT_EQ(out.Status, EFI_SUCCESS);
    EXPECT_EQ(out.Context.Rax, 0x89ABCDEFu);
    EXPECT_EQ(out.Context.Rdx, 0x01234567u);
    const auto exits = Hypervisor->exits_of(kMsr);
    // Both calls share one boot, so the log holds them in order: Info1 is 1 for the write and 0
    // for the read.
    ASSERT_EQ(exits.size(), 2u);
    EXPECT_EQ(exits[0].Info1, 1u);
    EXPECT_EQ(exits[1].Info1, 0u);
}

// ----- The other instructions, and mismatches ---------------------------------------------------------

struct SimpleCase {
    const char* Name;
    std::vector<std::uint8_t> Bytes;
    std::uint64_t ExitCode;
};

TEST_F(VcHandlerTest, EachExitCodeNeedsItsInstructionAndAdvancesPastIt) {
    const SimpleCase cases[] = {
        {"rdtsc", {0x0F, 0x31}, 0x6E},         {"rdpmc", {0x0F, 0x33}, 0x6F},
        {"invd", {0x0F, 0x08}, 0x76},          {"wbinvd", {0x0F, 0x09}, 0x89},
        {"vmmcall", {0x0F, 0x01, 0xD9}, 0x81}, {"rdtscp", {0x0F, 0x01, 0xF9}, 0x87},
        {"monitor", {0x0F, 0x01, 0xC8}, 0x8A}, {"monitorx", {0x0F, 0x01, 0xFA}, 0x8A},
        {"mwait", {0x0F, 0x01, 0xC9}, 0x8B},   {"mwaitx", {0x0F, 0x01, 0xFB}, 0x8B},
    };
    for (const SimpleCase& c : cases) {
        SCOPED_TRACE(c.Name);
        boot(Guest::SevEs);
        const Outcome out = vc(At(c.Bytes, c.ExitCode));
        ASSERT_EQ(out.Status, EFI_SUCCESS);
        EXPECT_EQ(Hypervisor->exits_of(c.ExitCode).size(), 1u);
        EXPECT_EQ(out.Context.Rip, kCode + c.Bytes.size());
    }
    for (const SimpleCase& c : cases) {
        SCOPED_TRACE(std::string(c.Name) + " under the wrong exit code");
        boot(Guest::SevEs);
        // 0x72 is the code for CPUID, whose bytes 0F A2 are in none of the rows, so the opcode
        // check has to refuse them all.
        const std::uint64_t wrong = c.ExitCode == 0x72 ? 0x6E : 0x72;
        const Outcome out = vc(At(c.Bytes, wrong));
        EXPECT_EQ(out.Type, EXCEPT_X64_GP_FAULT);
        EXPECT_TRUE(Hypervisor->exits_of(c.ExitCode).empty());
        ASSERT_EQ(Hypervisor->exits_of(kUnsupported).size(), 1u);
        EXPECT_EQ(Hypervisor->exits_of(kUnsupported)[0].Info1, wrong);
        EXPECT_EQ(out.Context.Rip, kCode);
    }
}

TEST_F(VcHandlerTest, RdtscpNeedsAllThreeResultsValid) {
    Outcome out = vc(At({0x0F, 0x01, 0xF9}, 0x87));
    ASSERT_EQ(out.Status, EFI_SUCCESS);
    EXPECT_EQ(out.Context.Rax, 1000u);
    EXPECT_EQ(out.Context.Rcx, 0u); // processor 0

    // The hypervisor still answers but does not mark its results valid in the GHCB. The handler
    // must not use such values and treats the exit as unsupported.
    Hypervisor->leave_results_invalid(0x87);
    out = vc(At({0x0F, 0x01, 0xF9}, 0x87));
    EXPECT_EQ(out.Type, EXCEPT_X64_GP_FAULT);
    ASSERT_EQ(Hypervisor->exits_of(kUnsupported).size(), 1u);
    EXPECT_EQ(Hypervisor->exits_of(kUnsupported)[0].Info1, 0x87u);
}

struct EventCase {
    const char* Name;
    // SVM event injection format: vector in bits 7:0, type in bits 10:8 (3 is an exception), bit
    // 11 for a valid error code, bit 31 for a valid event, and the error code in bits 63:32. So
    // 0x0000001080000B0D is vector 13 with error code 0x10.
    std::uint64_t Event;
    EFI_EXCEPTION_TYPE Type;
    std::uint64_t ErrorCode;
};

TEST_F(VcHandlerTest, TheHypervisorsEventBecomesTheException) {
    const EventCase cases[] = {
        {"#UD", 0x80000306, EXCEPT_X64_INVALID_OPCODE, 0},
        {"#GP with an error code", 0x0000001080000B0Dull, EXCEPT_X64_GP_FAULT, 0x10},
        {"#PF is not one the guest accepts: #GP", 0x0000000280000B0Eull, EXCEPT_X64_GP_FAULT, 0},
        {"an event without its valid bit: #GP", 0x0000000000000306ull, EXCEPT_X64_GP_FAULT, 0},
    };
    for (const EventCase& c : cases) {
        SCOPED_TRACE(c.Name);
        boot(Guest::SevEs);
        Hypervisor->answer_with_event(0x6E, c.Event);
        EFI_SYSTEM_CONTEXT_X64 context = At({0x0F, 0x31}, 0x6E);
        const Outcome out = vc(context);
        EXPECT_TRUE(EFI_ERROR(out.Status));
        EXPECT_EQ(out.Type, c.Type);
        // When the event is refused and #GP takes its place, the event's error code is dropped
        // too: the #PF row carries 2 but 0 is expected.
        EXPECT_EQ(out.Context.ExceptionData, c.ErrorCode);
        EXPECT_EQ(out.Context.Rip, kCode);
    }
}

TEST_F(VcHandlerTest, Dr7IsCachedUnlessTheHypervisorVirtualisesDebugRegisters) {
    Outcome out = vc(At({0x0F, 0x21, 0xF8}, 0x27)); // mov rax, dr7
    ASSERT_EQ(out.Status, EFI_SUCCESS);
    EXPECT_EQ(out.Context.Rax, 0x400u);

    // REX.B (0x41) extends the register field of ModRM 0xF9 from RCX to R9, so this also checks
    // that the prefix is applied and counted in the length of four.
    EFI_SYSTEM_CONTEXT_X64 context = At({0x41, 0x0F, 0x23, 0xF9}, 0x37); // mov dr7, r9
    context.R9 = 0x155;
    out = vc(context);
    ASSERT_EQ(out.Status, EFI_SUCCESS);
    EXPECT_EQ(out.Context.Rip, kCode + 4);
    EXPECT_EQ(Hypervisor->dr7(), 0x155u);

    // Reads back 0x155 from the value remembered at the write, with no exit for the read.
    out = vc(At({0x0F, 0x21, 0xFA}, 0x27)); // mov rdx, dr7
    ASSERT_EQ(out.Status, EFI_SUCCESS);
    EXPECT_EQ(out.Context.Rdx, 0x155u);
    EXPECT_EQ(Hypervisor->exits_of(0x27).size(), 0u); // a read never leaves the guest

    boot(Guest::SevEs);
    settings(0x10101, kEncryptionBit); // SEV-ES with debug virtualization
    out = vc(At({0x0F, 0x21, 0xF8}, 0x27));
    EXPECT_EQ(out.Type, EXCEPT_X64_GP_FAULT);
    EXPECT_EQ(Hypervisor->exits_of(kUnsupported).at(0).Info1, 0x27u);
}

// ----- Nesting --------------------------------------------------------------------------------------------

TEST_F(VcHandlerTest, AVcInsideAVcKeepsTheOuterGhcbContents) {
    // Depth 1 makes the handler copy the GHCB to the first backup page, use it for its own exit,
    // and copy it back. The marker at 0x100 must therefore be found in both places, and the depth
    // must be 1 again.
    write<std::uint64_t>(kGhcb + GHCB_VC_DEPTH, 1); // an outer #VC is using the GHCB
    write<std::uint64_t>(kGhcb + 0x100, 0xFEEDFACE);
    const Outcome out = vc(At({0x0F, 0x31}, 0x6E));
    ASSERT_EQ(out.Status, EFI_SUCCESS);
    EXPECT_EQ(read<std::uint64_t>(kGhcb + 0x100), 0xFEEDFACEu);
    EXPECT_EQ(read<std::uint64_t>(kGhcb + GHCB_VC_DEPTH), 1u);
    EXPECT_EQ(read<std::uint64_t>(kGhcbBackup + 0x100), 0xFEEDFACEu);
}

TEST_F(VcHandlerTest, AThirdNestedVcIsFatal) {
    // The threadsafe style runs the test from its start in a new process, so the write below is
    // made there as well.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    write<std::uint64_t>(kGhcb + GHCB_VC_DEPTH, 2);
    EXPECT_DEATH(vc(At({0x0F, 0x31}, 0x6E)), "ASSERT .*Depth");
}

TEST_F(VcHandlerTest, ANestedVcWithoutBackupPagesIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    write<std::uint64_t>(kGhcb + GHCB_VC_DEPTH, 1);
    // Depth 1 is acceptable only with a page to save the outer GHCB in; with none, the same
    // assertion on the depth stops the guest.
    write<std::uint64_t>(kGhcb + GHCB_BACKUP_PAGES, 0);
    EXPECT_DEATH(vc(At({0x0F, 0x31}, 0x6E)), "ASSERT .*Depth");
}

TEST_F(VcHandlerTest, SixteenPrefixesAreUnsupported) {
    // 0x3E is the DS override, harmless before RDTSC, so only the number of prefixes is at fault.
    // The 18 bytes also exceed the 15 that x86 allows for one instruction.
    std::vector<std::uint8_t> bytes(16, 0x3E);
    bytes.push_back(0x0F);
    bytes.push_back(0x31);
    const Outcome out = vc(At(bytes, 0x6E));
    EXPECT_EQ(out.Type, EXCEPT_X64_GP_FAULT);
    EXPECT_EQ(Hypervisor->exits_of(kUnsupported).size(), 1u);
    EXPECT_TRUE(Hypervisor->exits_of(0x6E).empty());
}

} // namespace
