/*
 * Disassembles a patched copy of the SMI entry code and reports, as text, where it departs from
 * the expected parameters and step order. The copy is decoded in three runs, one per processor
 * mode, because the same bytes mean different instructions in 16-, 32- and 64-bit code. The
 * decoded lists then go through two kinds of check: exact immediates, found by the offset where
 * their instruction ends, and the sequence of steps, found by text prefix. Problems collect in one
 * vector that is passed through the helpers, so one failed check does not stop the others.
 */
#include "entry_code_check.h"

#include <capstone/capstone.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "SmiEntryTemplate.h"

namespace cpu_tests {

namespace {

// Owns copies of the disassembler's text, since the instruction it came from is freed before the
// next one is decoded.
struct Decoded {
    std::uint64_t Offset;
    std::uint16_t Size;
    std::string Mnemonic;
    std::string Operands;
};

// Disassembles from Start in the mode until (and including) the instruction whose mnemonic is Last.
std::vector<Decoded> Stage(const std::uint8_t* code, std::size_t size, std::uint64_t start, cs_mode mode,
                           const char* last, std::vector<std::string>& problems) {
    std::vector<Decoded> out;
    csh handle;
    if (cs_open(CS_ARCH_X86, mode, &handle) != CS_ERR_OK) {
        problems.push_back("the disassembler does not open");
        return out;
    }
    std::uint64_t at = start;
    while (at < size) {
        cs_insn* insn = nullptr;
        // One instruction per call, so that decoding stops right at the last mnemonic and never
        // runs into bytes meant for another mode. Passing at as the address makes each Offset
        // relative to the start of the copy, like the header's positions.
        const std::size_t count = cs_disasm(handle, code + at, size - at, at, 1, &insn);
        if (count != 1) {
            // What was decoded so far is still returned; checks that need a later instruction then
            // add their own problems.
            problems.push_back("undecodable instruction at offset " + std::to_string(at));
            break;
        }
        out.push_back(Decoded{insn->address, insn->size, insn->mnemonic, insn->op_str});
        at += insn->size;
        const bool done = out.back().Mnemonic == last;
        cs_free(insn, count);
        if (done) {
            break;
        }
    }
    cs_close(&handle);
    return out;
}

// A patched immediate is the last field of its instruction, so the header's end offset identifies
// the instruction: one at 0x10 with 5 bytes is found by 0x15. The pointer refers into stage and is
// valid only as long as that vector is.
const Decoded* EndingAt(const std::vector<Decoded>& stage, std::uint64_t end) {
    for (const Decoded& d : stage) {
        if (d.Offset + d.Size == end) {
            return &d;
        }
    }
    return nullptr;
}

// An immediate as the disassembler prints it: decimal below 10, hexadecimal from there on.
std::string Hex(std::uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof(text), value < 10 ? "%llu" : "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// The instruction that ends at End must be Mnemonic with the immediate Value as its source operand.
void CheckImmediate(const std::vector<Decoded>& stage, unsigned end, const char* mnemonic,
                    const char* destination, std::uint64_t value, const char* name,
                    std::vector<std::string>& problems) {
    const Decoded* d = EndingAt(stage, end);
    if (d == nullptr) {
        problems.push_back(std::string(name) + ": no instruction ends at " + Hex(end));
        return;
    }
    // Compared as the disassembler's text, so spelling counts: destination edi with value
    // 0x7F1F8000 must read "edi, 0x7f1f8000", and cl with 1 must read "cl, 1".
    const std::string wanted = std::string(destination) + ", " + Hex(value);
    if (d->Mnemonic != mnemonic || d->Operands != wanted) {
        problems.push_back(std::string(name) + ": '" + d->Mnemonic + " " + d->Operands + "' where '" +
                           mnemonic + " " + wanted + "' belongs");
    }
}

// The first position of each of the steps, which must come in the order given.
void CheckOrder(const std::vector<Decoded>& stage, const std::vector<std::string>& steps,
                const char* stage_name, std::vector<std::string>& problems) {
    std::size_t from = 0;
    for (const std::string& step : steps) {
        bool found = false;
        for (std::size_t i = from; i < stage.size(); ++i) {
            const std::string text = stage[i].Mnemonic + " " + stage[i].Operands;
            // A prefix match: "mov ss" accepts any source operand, and other instructions may
            // stand between two steps.
            if (text.rfind(step, 0) == 0) {
                // The search resumes after the match, so a step listed twice, such as "wrmsr",
                // needs two separate instructions.
                from = i + 1;
                found = true;
                break;
            }
        }
        if (!found) {
            problems.push_back(std::string(stage_name) + ": step '" + step + "' missing or out of order");
            // With one step missing there is no position to search the later ones from, so only
            // the first gap of a stage is reported.
            return;
        }
    }
}

} // namespace

std::vector<std::string> CheckEntryCode(const std::uint8_t* code, std::size_t size,
                                        const EntryParameters& e) {
    std::vector<std::string> problems;
    const auto s16 = Stage(code, size, 0, CS_MODE_16, "ljmp", problems);
    // The later stages start at the header's offsets; the jump and return that lead to them are
    // not followed.
    const auto s32 = Stage(code, size, SMI_ENTRY_CODE32, CS_MODE_32, "retf", problems);
    const auto s64 = Stage(code, size, SMI_ENTRY_CODE64, CS_MODE_64, "rsm", problems);
    // The far jump's operand follows two bytes, the operand-size prefix and the opcode. The test
    // for an empty stage must come first, as back() needs an element.
    if (s16.empty() || s16.back().Offset + 2 != SMI_ENTRY_FAR_JUMP_OPERAND) {
        problems.push_back("the 16-bit stage does not end with the far jump whose operand the header names");
    }
    CheckImmediate(s16, SMI_ENTRY_SMBASE_END, "mov", "edi", e.SmBase, "SMBASE", problems);
    CheckImmediate(s32, SMI_ENTRY_STACK_END, "mov", "esp", e.Stack, "stack pointer", problems);
    CheckImmediate(s32, SMI_ENTRY_CR3_END, "mov", "eax", e.Cr3, "CR3", problems);
    // Three flags are loaded into the same register, so only the end offset tells these
    // instructions apart.
    CheckImmediate(s32, SMI_ENTRY_PAGING5_END, "mov", "cl", e.Paging5, "5-level paging", problems);
    CheckImmediate(s32, SMI_ENTRY_XD_END, "mov", "cl", e.Xd, "execute-disable", problems);
    CheckImmediate(s32, SMI_ENTRY_MISC_ENABLE_END, "mov", "cl", e.MiscEnable, "IA32_MISC_ENABLE", problems);
    // The disassembler prints movabs for the form with an 8-byte immediate, even when the address
    // would fit in 32 bits.
    CheckImmediate(s64, SMI_ENTRY_IDTR_END, "movabs", "rax", e.IdtrLocation, "IDTR location", problems);
    CheckImmediate(s64, SMI_ENTRY_CET_END, "mov", "cl", e.Cet, "CET", problems);
    CheckImmediate(s64, SMI_ENTRY_DEBUG_ENTRY_END, "movabs", "rax", e.DebugEntry, "debug-entry routine",
                   problems);
    CheckImmediate(s64, SMI_ENTRY_RENDEZVOUS_END, "movabs", "rax", e.Rendezvous, "rendezvous routine",
                   problems);
    CheckImmediate(s64, SMI_ENTRY_DEBUG_EXIT_END, "movabs", "rax", e.DebugExit, "debug-exit routine",
                   problems);
    CheckImmediate(s64, SMI_ENTRY_CET_FLAG_END, "movabs", "rax", e.CetFlag, "CET flag location", problems);
    CheckImmediate(s64, SMI_ENTRY_XD_FLAG_END, "movabs", "rax", e.XdFlag, "XD flag location", problems);
    // The steps of the entry sequence, stage by stage, in order.
    CheckOrder(
        s16,
        {"lgdt", "mov edi", "mov ebx, cr0", "and ebx, 0x9ffafff3", "or ebx, 0x23", "mov cr0, ebx", "ljmp"},
        "16-bit stage", problems);
    // CR3, CR4 and EFER are loaded before the write to CR0 that turns paging on, the order the
    // processor requires for entering long mode.
    CheckOrder(s32,
               {"mov ss", "mov esp", "mov cr3, eax", "mov eax, 0x668", "mov cr4, eax",
                "mov byte ptr [eax + 0x45], 0x89", "ltr", "mov cl", "rdmsr", "wrmsr", "mov ecx, 0xc0000080",
                "or eax, 0x100", "wrmsr", "or ebx, 0x80010023", "mov cr0, ebx", "push 0x38", "retf"},
               "32-bit stage", problems);
    // Each "mov rcx, rbx" and "call rax" pair is one C++ call with its first argument in RCX. The
    // pairs do not show which routine is called; the immediates checked above do. FXSAVE and
    // FXRSTOR must enclose all three calls, which may change the floating-point state.
    CheckOrder(s64,
               {"lidt", "mov ds", "mov es", "mov ss", "mov rbx, qword ptr [rsp + 8]", "fxsave",
                "mov rcx, rbx", "call rax", "mov rcx, rbx", "call rax", "mov rcx, rbx", "call rax", "fxrstor",
                "pop rdx", "call", "add rsp, 0x100", "rsm"},
               "64-bit stage", problems);
    return problems;
}

} // namespace cpu_tests
