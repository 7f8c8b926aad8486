#include "paging_oracle.h"

#include <unicorn/unicorn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "guest_memory.h"

namespace cpu_tests {

namespace {

// The probe area: emulator-only memory at 512 GiB, identity-mapped by the second top-level entry of the
// copied root (the emulator checks linear addresses against its memory map before it translates them,
// so the area maps to itself). Tables under test must leave that entry to the oracle: they may cover
// up to 512 GiB.
constexpr std::uint64_t kProbePhysical = 0x8000000000ull;
constexpr std::uint64_t kProbeSize = 0x10000;
constexpr std::uint64_t kProbeLinear = kProbePhysical; // PML4 index 1
constexpr unsigned kProbeRootIndex = 1;
constexpr std::uint64_t kRoot = 0x0000, kLevel3 = 0x2000, kLevel2 = 0x3000, kLevel1 = 0x4000;
constexpr std::uint64_t kCode = 0x5000, kGdt = 0x7000, kStackTop = 0x9000;
constexpr std::uint64_t kFetchResult = 0xA000;

void Check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) {
        std::fprintf(stderr, "paging oracle: %s: %s\n", what, uc_strerror(err));
        std::abort();
    }
}

} // namespace

struct PagingOracle::State {
    static void OnInterrupt(uc_engine* uc, std::uint32_t vector, void* user) {
        auto* self = static_cast<State*>(user);
        self->Vector = static_cast<int>(vector);
        uc_reg_read(uc, UC_X86_REG_CR2, &self->Cr2);
        uc_emu_stop(uc);
    }
    uc_engine* Uc = nullptr;
    uc_hook Hook = 0;
    int Vector = -1;
    std::uint64_t Cr2 = 0;
    PagingControl Control;
    std::vector<std::uint8_t> Probe = std::vector<std::uint8_t>(kProbeSize, 0);
};

bool PagingOracle::HasFiveLevelPaging() {
    return false; // the emulator's x86-64 model implements four levels only
}

// Every probe runs on a fresh engine: one that stopped at a fault keeps state that would spoil the next.
void PagingOracle::Open() {
    Check(uc_open(UC_ARCH_X86, UC_MODE_64, &S->Uc), "open");
    // Guest memory by pointer: the tables and everything they map are the simulated machine's own bytes.
    Check(uc_mem_map_ptr(S->Uc, simvm::GuestMemory::kBase,
                         simvm::GuestMemory::kEnd - simvm::GuestMemory::kBase, UC_PROT_ALL,
                         simvm::GuestMemory::pointer(simvm::GuestMemory::kBase)),
          "map guest memory");
    Check(uc_mem_map_ptr(S->Uc, kProbePhysical, kProbeSize, UC_PROT_ALL, S->Probe.data()),
          "map probe memory");
    // A fault stops the run where it is raised: vector and CR2 are the emulator's.
    Check(uc_hook_add(S->Uc, &S->Hook, UC_HOOK_INTR, reinterpret_cast<void*>(&State::OnInterrupt), S.get(), 1,
                      0),
          "hook");
}

void PagingOracle::Close() {
    uc_close(S->Uc);
    S->Uc = nullptr;
}

PagingOracle::PagingOracle(const PagingControl& control) : S(std::make_unique<State>()) {
    S->Control = control;

    std::uint8_t* probe = S->Probe.data();
    auto put64 = [&](std::uint64_t offset, std::uint64_t value) { std::memcpy(probe + offset, &value, 8); };
    // The root: a copy of the tables' own with entry 511 leading to the probe area (4 KiB pages).
    std::memcpy(probe + kRoot, simvm::GuestMemory::pointer(control.Cr3 & ~0xFFFull), 0x1000);
    const std::uint64_t link = 0x3; // present, writable
    std::uint64_t existing = 0;
    std::memcpy(&existing, probe + kRoot + kProbeRootIndex * 8, 8);
    if ((existing & 1) != 0 || control.FiveLevels) {
        std::fprintf(stderr, "paging oracle: the tables use the top-level entry the oracle needs\n");
        std::abort();
    }
    put64(kRoot + kProbeRootIndex * 8, (kProbePhysical + kLevel3) | link);
    put64(kLevel3 + 0 * 8, (kProbePhysical + kLevel2) | link);
    put64(kLevel2 + 0 * 8, (kProbePhysical + kLevel1) | link);
    for (std::uint64_t page = 0; page < kProbeSize / 0x1000; ++page) {
        put64(kLevel1 + page * 8, (kProbePhysical + page * 0x1000) | link);
    }
    // Code: the prologue gives RAX, RCX and RDX the scratch address and jumps to R8: the read probe at
    // +0x20, the write probe at +0x30, or the address a fetch probes.
    const std::uint8_t code[] = {
        0x4C, 0x89, 0xC8, // mov rax, r9
        0x4C, 0x89, 0xC9, // mov rcx, r9
        0x4C, 0x89, 0xCA, // mov rdx, r9
        0x41, 0xFF, 0xE0, // jmp r8
    };
    std::memcpy(probe + kCode, code, sizeof(code));
    const std::uint8_t read[] = {0x48, 0x8B, 0x03, 0xF4};  // mov rax, [rbx]; hlt
    const std::uint8_t write[] = {0x48, 0x89, 0x03, 0xF4}; // mov [rbx], rax; hlt
    std::memcpy(probe + kCode + 0x20, read, sizeof(read));
    std::memcpy(probe + kCode + 0x30, write, sizeof(write));
}

PagingOracle::~PagingOracle() = default;

ProbeResult PagingOracle::Probe(std::uint64_t linear, ProbeAccess access) {
    ProbeResult result = Run(linear, access);
    if (result.Faulted) {
        // The error code from what the emulator does: present when a read of the address passes, write
        // for a write, supervisor always (the fetch bit needs EFER.NXE, which the emulator lacks).
        const bool present = access == ProbeAccess::Read ? false : !Run(linear, ProbeAccess::Read).Faulted;
        result.ErrorCode = (present ? 1u : 0u) | (access == ProbeAccess::Write ? 2u : 0u);
    }
    return result;
}

ProbeResult PagingOracle::Run(std::uint64_t linear, ProbeAccess access) {
    Open();
    uc_engine* uc = S->Uc;
    uc_x86_mmr gdtr{0, kProbeLinear + kGdt, 0x17, 0};
    Check(uc_reg_write(uc, UC_X86_REG_GDTR, &gdtr), "gdtr");
    std::uint64_t cr4 = 0x20; // PAE
    std::uint64_t cr3 = kProbePhysical + kRoot;
    uc_x86_msr efer{0xC0000080, 0x500};                                          // LME, LMA
    std::uint64_t cr0 = 0x80000011ull | (S->Control.WriteProtect ? 0x10000 : 0); // PG, ET, PE (WP)
    Check(uc_reg_write(uc, UC_X86_REG_CR4, &cr4), "cr4");
    Check(uc_reg_write(uc, UC_X86_REG_MSR, &efer), "efer");
    Check(uc_reg_write(uc, UC_X86_REG_CR3, &cr3), "cr3");
    Check(uc_reg_write(uc, UC_X86_REG_CR0, &cr0), "cr0");
    // A fetch probe runs one instruction at the address; whatever it is, its data access goes to the
    // probe area, so that only the fetch itself can fault.
    std::uint64_t scratch = kProbeLinear + kFetchResult;
    std::uint64_t rsp = kProbeLinear + kStackTop, rbx = linear, zero = 0;
    std::uint64_t stage = access == ProbeAccess::Read    ? kProbeLinear + kCode + 0x20
                          : access == ProbeAccess::Write ? kProbeLinear + kCode + 0x30
                                                         : linear;
    Check(uc_reg_write(uc, UC_X86_REG_R9, &scratch), "r9");
    Check(uc_reg_write(uc, UC_X86_REG_R8, &stage), "r8");
    Check(uc_reg_write(uc, UC_X86_REG_RSP, &rsp), "rsp");
    Check(uc_reg_write(uc, UC_X86_REG_RBX, &rbx), "rbx");
    Check(uc_reg_write(uc, UC_X86_REG_CR2, &zero), "cr2");
    const std::uint64_t start = kProbeLinear + kCode;
    constexpr std::size_t kPrologue = 4;
    S->Vector = -1;
    // A translation that succeeded may still reach physical memory the emulator does not have: that is
    // not a fault of the tables, so the run's own status is not looked at.
    (void)uc_emu_start(uc, start, 0, 0, kPrologue + (access == ProbeAccess::Fetch ? 1 : 2));
    ProbeResult result;
    if (S->Vector == 14) {
        result.Faulted = true;
        result.Cr2 = S->Cr2;
    } else {
        uc_reg_read(uc, UC_X86_REG_RAX, &result.Value);
    }
    Close();
    return result;
}

} // namespace cpu_tests
