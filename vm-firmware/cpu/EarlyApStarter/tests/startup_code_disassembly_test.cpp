// The start-up code and the park loops as an independent disassembler (objdump) reads them: each part in the
// processor mode it runs in (16-bit in the wake-up buffer, 32-bit and 64-bit in the high code buffer), at the
// offsets and sizes later phases rely on, reading the exchange record at its fixed offsets in the order of
// the start-up steps; and the copies the module makes hold the same bytes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "ApPark.h"
#include "MpInit.h"
#include "mp_machine_fixture.h"

namespace {

struct Instruction {
    std::size_t Offset;
    std::size_t Length;
    std::string Text; // mnemonic and operands, single-spaced, without objdump's comment
};

// objdump's listing of Bytes[Start, Stop) as code of Architecture ("i8086", "i386", "i386:x86-64").
std::vector<Instruction> Disassemble(const std::uint8_t* bytes, std::size_t size, const char* architecture,
                                     std::size_t start, std::size_t stop) {
    const std::string path = "/tmp/startup_code_" + std::to_string(::getpid()) + ".bin";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
    const std::string command = "objdump -D -b binary -m " + std::string(architecture) +
                                " --start-address=" + std::to_string(start) +
                                " --stop-address=" + std::to_string(stop) + " " + path + " 2>&1";
    std::vector<Instruction> listing;
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr) << command;
    if (pipe == nullptr) {
        return listing;
    }
    const std::regex line(R"(^\s*([0-9a-f]+):\t([0-9a-f ]+?)\s*(?:\t([^#]*?))?\s*(?:#.*)?$)");
    char buffer[512];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        std::string text(buffer);
        text.erase(text.find_last_not_of("\r\n") + 1);
        std::smatch match;
        if (!std::regex_match(text, match, line)) {
            continue;
        }
        const std::size_t offset = std::stoul(match[1].str(), nullptr, 16);
        const std::size_t bytes_on_line = (match[2].str().size() + 1) / 3;
        if (!match[3].matched || match[3].str().empty()) {
            // A long instruction's further bytes, on a line of their own.
            if (!listing.empty()) {
                listing.back().Length += bytes_on_line;
            }
            continue;
        }
        const std::string spaced = std::regex_replace(match[3].str(), std::regex(R"(\s+)"), " ");
        listing.push_back({offset, bytes_on_line, spaced});
    }
    EXPECT_EQ(::pclose(pipe), 0) << command;
    std::remove(path.c_str());
    return listing;
}

std::vector<Instruction> WithoutPadding(std::vector<Instruction> listing) {
    while (!listing.empty() && listing.back().Text == "hlt") {
        listing.pop_back();
    }
    return listing;
}

// Expected appears in Listing in this order (other instructions may come between).
void ExpectInOrder(const std::vector<Instruction>& listing, const std::vector<std::string>& expected,
                   const char* part) {
    std::size_t at = 0;
    for (const std::string& want : expected) {
        while (at < listing.size() && listing[at].Text != want) {
            ++at;
        }
        ASSERT_LT(at, listing.size()) << part << ": \"" << want << "\" missing or out of order";
        ++at;
    }
}

bool AllHlt(const std::uint8_t* bytes, std::size_t from, std::size_t to) {
    return std::all_of(bytes + from, bytes + to, [](std::uint8_t b) { return b == 0xF4; });
}

std::size_t End(const Instruction& instruction) {
    return instruction.Offset + instruction.Length;
}

MP_ASSEMBLY_ADDRESS_MAP Map() {
    MP_ASSEMBLY_ADDRESS_MAP map{};
    AsmGetAddressMap(&map);
    return map;
}

const std::uint8_t* Code(std::uint64_t address) {
    return reinterpret_cast<const std::uint8_t*>(address);
}

// The instructions of Bytes[From, To) as Architecture code, up to the padding that ends the part; the part
// starts at From and only HLT follows it up to To.
std::vector<Instruction> Part(const std::uint8_t* bytes, std::size_t size, const char* architecture,
                              std::size_t from, std::size_t to) {
    auto listing = WithoutPadding(Disassemble(bytes, size, architecture, from, to));
    EXPECT_FALSE(listing.empty()) << architecture << " at " << from;
    if (!listing.empty()) {
        EXPECT_EQ(listing.front().Offset, from) << architecture;
        EXPECT_LE(End(listing.back()), to) << architecture;
        EXPECT_TRUE(AllHlt(bytes, End(listing.back()), to)) << architecture << " at " << from;
    }
    return listing;
}

std::vector<Instruction> StartupCodePart(const char* architecture, std::size_t from, std::size_t to) {
    return Part(Code(Map().RendezvousFunnelAddress), 1155, architecture, from, to);
}

TEST(StartupCodeDisassembly, TheMapNamesTheOffsetsAndSizes) {
    const MP_ASSEMBLY_ADDRESS_MAP map = Map();
    EXPECT_EQ(map.RendezvousFunnelSize, 1155u);
    EXPECT_EQ(map.ModeTransitionOffset, 57u);
    EXPECT_EQ(map.ModeEntryOffset, 159u);
    EXPECT_EQ(map.SwitchToRealNoNxOffset, 661u);
    EXPECT_EQ(map.SwitchToRealPM16ModeOffset, 839u);
    EXPECT_EQ(map.SwitchToRealPM16ModeSize, 31u);
    EXPECT_EQ(map.RelocateApLoopFuncSize, 54u);
    EXPECT_EQ(map.SevEsRelocateApLoopFuncSize, 285u);
}

// 16-bit: the self-test result kept, segments from CS, the record's buffer start and data segment, its
// GDT image, protection on, and the far jump through its mode-transition target (record at 57).
TEST(StartupCodeDisassembly, The16BitPartSwitchesToProtectedModeThroughTheRecord) {
    const auto listing = StartupCodePart("i8086", 0, 57);
    ASSERT_FALSE(listing.empty());
    EXPECT_EQ(listing.front().Text, "mov %eax,%ebp");
    ExpectInOrder(listing,
                  {"mov %eax,%ebp", "mov %cs,%ax", "mov %ax,%ds", "mov %ax,%es", "mov %ax,%ss", "xor %ax,%ax",
                   "mov %ax,%fs", "mov %ax,%gs", "mov 0x65,%ebx", "mov 0x85,%edx", "lgdtl 0x51",
                   "mov %cr0,%eax", "or $0x3,%eax", "mov %eax,%cr0", "ljmpl *0xc5"},
                  "16-bit");
    EXPECT_EQ(listing.back().Text, "ljmpl *0xc5");
}

// 32-bit, at 57: data segments, execute-disable, PAE and LA57 as the record asks, its CR3, long mode,
// paging, and the far jump to the 64-bit entry (record fields at buffer + 57 + offset, through EBX).
TEST(StartupCodeDisassembly, The32BitStepEntersLongModeAsTheRecordAsks) {
    const auto listing = StartupCodePart("i386", 57, 159);
    ExpectInOrder(listing,
                  {"mov %edx,%ds",
                   "mov %edx,%es",
                   "mov %edx,%fs",
                   "mov %edx,%gs",
                   "mov %edx,%ss",
                   "cmpb $0x0,0x8d(%ebx)",
                   "mov $0xc0000080,%ecx",
                   "rdmsr",
                   "bts $0xb,%eax",
                   "wrmsr",
                   "mov %cr4,%eax",
                   "bts $0x5,%eax",
                   "cmpb $0x0,0xd1(%ebx)",
                   "bts $0xc,%eax",
                   "mov %eax,%cr4",
                   "mov 0x95(%ebx),%eax",
                   "mov %eax,%cr3",
                   "mov $0xc0000080,%ecx",
                   "rdmsr",
                   "bts $0x8,%eax",
                   "wrmsr",
                   "mov %cr0,%eax",
                   "bts $0x1f,%eax",
                   "mov %eax,%cr0",
                   "ljmp *0xcb(%ebx)"},
                  "32-bit");
    ASSERT_FALSE(listing.empty());
    EXPECT_EQ(listing.back().Text, "ljmp *0xcb(%ebx)");
}

// 64-bit, at 159: the IDT image; counting takes a number from the AP index and the stack from the area
// (with the GHCB per AP under SEV-ES, registered first under SEV-SNP); after counting the own APIC ID finds
// the processor's entry and stack; then the self-test result below the stack top and ApCommonEntry.
TEST(StartupCodeDisassembly, The64BitEntryFindsTheNumberAndStackAndCallsTheCommonEntry) {
    const auto listing = StartupCodePart("i386:x86-64", 159, 661);
    ExpectInOrder(listing,
                  {"lea 0x39(%rbx),%rsi", "lidt 0x22(%rsi)", "cmpq $0x1,0x64(%rsi)",
                   // counting: APs executing, AP index, stack = area + (n + 1) x size
                   "lock incq 0x74(%rsi)", "lock xadd %rdi,0x3c(%rsi)", "inc %rdi", "lock decq 0x74(%rsi)",
                   "mulq 0x8(%rsi)", "add (%rsi),%rax", "mov %rax,%rsp",
                   // SEV-ES: GHCB base + n x 0x2000, registered by request 0x012 under SEV-SNP
                   "cmpb $0x0,0x99(%rsi)", "shl $0xd,%rax", "add 0x9b(%rsi),%rax", "cmpb $0x0,0x9a(%rsi)",
                   "or $0x12,%rax", "mov $0xc0010130,%ecx", "wrmsr", "vmgexit", "rdmsr", "lea 0x13(%r8),%rdx",
                   "wrmsr",
                   // after counting: leaf 0xB or leaf 1, then the processor table
                   "mov $0xb,%eax", "cpuid", "mov %edx,%eax", "mov $0x1,%eax", "cpuid", "shr $0x18,%ebx",
                   "mov 0x6c(%rsi),%rcx", "mov 0x8(%rdx),%r8d", "cmp %eax,(%rcx)", "add $0x14,%rcx",
                   "mov 0xc(%rcx),%rsp",
                   // the self-test result 16 bytes below the top, no frame, the initialiser, the entry
                   "sub $0x10,%rsp", "mov %ebp,(%rsp)", "xor %ebp,%ebp", "mov 0x84(%rsi),%rax", "call *%rax",
                   "mov 0x7c(%rsi),%rcx", "mov %rdi,%rdx", "call *0x10(%rsi)", "cli", "hlt"},
                  "64-bit");
    // A guest that cannot register its GHCB asks for termination (request 0x100) and stops.
    ExpectInOrder(listing, {"mov $0x100,%eax", "wrmsr", "vmgexit"}, "termination");
}

// The far return of a listing of 64-bit code, and where the RIP-relative LEA into RDI before it points (the
// 16-bit piece the switch returns to).
struct LongModeExit {
    std::size_t FarReturnEnd = 0;
    std::size_t PieceAt = 0;
};
LongModeExit FindLongModeExit(const std::vector<Instruction>& listing) {
    LongModeExit exit;
    const std::regex lea(R"(^lea (-?0x[0-9a-f]+)\(%rip\),%rdi$)");
    for (const Instruction& i : listing) {
        std::smatch match;
        if (exit.PieceAt == 0 && std::regex_match(i.Text, match, lea)) {
            exit.PieceAt = End(i) + static_cast<std::size_t>(std::stoll(match[1].str(), nullptr, 16));
        }
        if (i.Text == "lretq") {
            exit.FarReturnEnd = End(i);
            break;
        }
    }
    EXPECT_NE(exit.FarReturnEnd, 0u) << "no far return out of 64-bit code";
    return exit;
}

const std::vector<std::string> kLeaveLongMode = {"mov %cr0,%eax", "btr $0x1f,%eax",
                                                 "mov %eax,%cr0", "mov $0xc0000080,%ecx",
                                                 "rdmsr",         "and $0xfffff6ff,%eax",
                                                 "wrmsr",         "push %ebp",
                                                 "push %edi",     "lret"};
const std::vector<std::string> kRealModePiece = {
    "mov %cr0,%eax", "and $0xfe,%al", "mov %eax,%cr0", "mov %esp,%eax", "shr $0x4,%eax",
    "dec %ax",       "mov %ax,%ss",   "mov $0x10,%sp", "shr $0x4,%ebx", "push %bx",
    "push $0x0",     "xor %ax,%ax",   "lret"};

// The real-mode switch at 661: its stack, a far return into 32-bit code, paging, long mode and
// execute-disable off, a far return to the 16-bit piece at 839 (31 bytes), which clears protection and
// returns to the restart address >> 4 : 0.
TEST(StartupCodeDisassembly, TheRealModeSwitchLeavesLongModeForTheStartupCode) {
    const std::uint8_t* code = Code(Map().RendezvousFunnelAddress);
    const auto long_mode = Disassemble(code, 1155, "i386:x86-64", 661, 839);
    ASSERT_FALSE(long_mode.empty());
    EXPECT_EQ(long_mode.front().Offset, 661u);
    ExpectInOrder(long_mode,
                  {"mov %ecx,%ebx", "mov %edx,%ebp", "mov %r9,%rsp", "push %r8", "push %rax", "lretq"},
                  "switch, 64-bit");
    const LongModeExit exit = FindLongModeExit(long_mode);
    EXPECT_EQ(exit.PieceAt, 839u);
    ExpectInOrder(StartupCodePart("i386", exit.FarReturnEnd, 839), kLeaveLongMode, "switch, 32-bit");
    ExpectInOrder(StartupCodePart("i8086", 839, 839 + 31), kRealModePiece, "16-bit piece");
    EXPECT_TRUE(AllHlt(code, 839 + 31, 1155));
}

// The park loop (54 bytes): the counter first, then the park page table and stack; for good MONITOR on the
// word 8 bytes below the stack top and MWAIT with the C-state x 16, or HLT, with interrupts off.
TEST(StartupCodeDisassembly, TheParkLoopCountsDownThenWaitsForGood) {
    const MP_ASSEMBLY_ADDRESS_MAP map = Map();
    const auto listing =
        Part(Code(map.RelocateApLoopFuncAddress), map.RelocateApLoopFuncSize, "i386:x86-64", 0, 54);
    ExpectInOrder(listing,
                  {"mov 0x28(%rsp),%rax", "lock decl (%r9)", "mov %r8,%rsp", "mov %rax,%cr3", "shl $0x4,%edx",
                   "cli", "lea -0x8(%rsp),%rax", "monitor %rax,%ecx,%edx", "mwait %eax,%ecx", "hlt"},
                  "park loop");
}

// The SEV-ES park loop (285 bytes): the counter, then AP reset hold requests (exit code 0x80000004 in a
// cleared GHCB) until SwExitInfo2 reports the wake-up, then out of long mode and through its own 16-bit
// piece to the SEV-ES AP buffer or, without one, the wake-up buffer.
TEST(StartupCodeDisassembly, TheSevEsParkLoopHoldsTheApUntilTheHypervisorWakesIt) {
    const MP_ASSEMBLY_ADDRESS_MAP map = Map();
    const std::uint8_t* loop = Code(map.SevEsRelocateApLoopFuncAddress);
    const auto long_mode = Disassemble(loop, map.SevEsRelocateApLoopFuncSize, "i386:x86-64", 0, 285);
    ExpectInOrder(long_mode,
                  {"mov 0x28(%rsp),%r13", "mov 0x30(%rsp),%rbx", "mov %rdx,%rsp", "lock decl (%r8)", "cli",
                   "mov $0xc0010130,%ecx", "rdmsr", "mov $0x100,%ecx", "rep stos %rax,%es:(%rdi)",
                   "movl $0x80000004,0x390(%rsi)", "orb $0x1c,0x3fe(%rsi)", "vmgexit",
                   "cmpl $0x0,0x398(%rsi)", "cmpq $0x0,0x3a0(%rsi)", "test %r13,%r13", "cmovne %r13,%rbx",
                   "lretq"},
                  "SEV-ES park, 64-bit");
    const LongModeExit exit = FindLongModeExit(long_mode);
    ASSERT_GT(exit.PieceAt, exit.FarReturnEnd);
    ExpectInOrder(Part(loop, 285, "i386", exit.FarReturnEnd, exit.PieceAt), kLeaveLongMode,
                  "SEV-ES park, 32-bit");
    ExpectInOrder(Part(loop, 285, "i8086", exit.PieceAt, 285), kRealModePiece, "SEV-ES park, 16-bit");
}

// What the module copies: the high part (1,098 bytes) into the high code buffer, the park loop into the park
// area, the same bytes the disassembler read.
class StartupCodeCopiesTest : public mp_test::MpMachineTest {};

TEST_F(StartupCodeCopiesTest, TheCopiesHoldTheCode) {
    LowMemory(0, 0xA0000);
    Processors({0, 1});
    CPU_MP_DATA* data = nullptr;
    ASSERT_EQ(MpInitLibInitialize(2, &data), EFI_SUCCESS);
    ASSERT_EQ(data->CpuCount, 2u);
    const MP_ASSEMBLY_ADDRESS_MAP map = Map();
    EXPECT_EQ(std::memcmp(Code(data->WakeupBufferHigh), Code(map.RendezvousFunnelAddress) + 57, 1098), 0);
    const UINTN park = ApParkArea(nullptr);
    ASSERT_NE(park, 0u);
    EXPECT_EQ(std::memcmp(Code(park), Code(map.RelocateApLoopFuncAddress), 54), 0);
}

} // namespace
