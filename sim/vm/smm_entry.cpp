// A processor entering and leaving SMM. The processor does what the entry code in its tile would make it
// do, step by step, taking every value from the immediates of the template's instructions (the positions
// of the firmware's public template header), and checks that the opcode in front of each is the one the
// header names: a tile without the entry code is a simulator error, not something to guess about. The
// 64-bit routines the code calls are host code and run on the host stack.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "SmiEntryTemplate.h"
#include "machine.h"
#include "save_state_map.h"
#include "smm_platform.h"

namespace simvm {

namespace {

namespace ss = save_state;

constexpr std::uint64_t kEferNxe = 1ull << 11;
constexpr std::uint64_t kEferLme = 1ull << 8;
constexpr std::uint64_t kEferLma = 1ull << 10;
constexpr std::uint32_t kMsrMiscEnable = 0x1A0;
// Bit 34 of the MSR is bit 2 (value 4) of its high half, which is the form EnterSmm tests on the
// way out.
constexpr std::uint64_t kMiscXdDisable = 1ull << 34;

// Copies the bytes instead of casting the pointer, because fields in the tile and the IDTR image
// need not be aligned for their type.
template <typename T> T Load(std::uint64_t address) {
    T value;
    std::memcpy(&value, GuestMemory::pointer(address), sizeof(T));
    return value;
}

template <typename T> void Store(std::uint64_t address, T value) {
    std::memcpy(GuestMemory::pointer(address), &value, sizeof(T));
}

[[noreturn]] void NoEntryCode(const Processor& p, std::uint64_t smbase, const char* what) {
    std::fprintf(stderr,
                 "sim/vm: CPU %u took an SMI but SMBASE 0x%llx + 0x8000 holds no SMI entry code (%s)\n",
                 p.index(), static_cast<unsigned long long>(smbase), what);
    std::fflush(stderr);
    std::abort();
}

// The immediate of the instruction that ends at End, after checking the opcode bytes in front of it.
template <typename T>
T Parameter(const Processor& p, std::uint64_t tile, unsigned end, std::initializer_list<std::uint8_t> opcode,
            const char* what) {
    // End is the offset just past the instruction. With End 0x20, a 32-bit immediate and two
    // opcode bytes, the immediate starts at 0x1C and the opcode is checked at 0x1A and 0x1B.
    const std::uint64_t immediate = tile + end - sizeof(T);
    std::uint64_t at = immediate - opcode.size();
    for (std::uint8_t byte : opcode) {
        if (Load<std::uint8_t>(at++) != byte) {
            NoEntryCode(p, tile - SMI_ENTRY_TILE_OFFSET, what);
        }
    }
    return Load<T>(immediate);
}

struct EntryParameters {
    std::uint32_t SmBase, Stack, Cr3;
    std::uint8_t Paging5, Xd, MiscEnable, Cet;
    std::uint64_t IdtrLocation, DebugEntry, Rendezvous, DebugExit, CetFlag, XdFlag;
};

// Gathers every parameter before EnterSmm changes a register or patches the tile, so a tile that
// does not match ends the run with the registers still those of the interrupted code.
EntryParameters ReadParameters(const Processor& p, std::uint64_t tile) {
    EntryParameters e{};
    e.SmBase = Parameter<std::uint32_t>(p, tile, SMI_ENTRY_SMBASE_END, {0x66, 0xBF}, "SMBASE");
    e.Stack = Parameter<std::uint32_t>(p, tile, SMI_ENTRY_STACK_END, {0xBC}, "stack");
    e.Cr3 = Parameter<std::uint32_t>(p, tile, SMI_ENTRY_CR3_END, {0xB8}, "CR3");
    e.Paging5 = Parameter<std::uint8_t>(p, tile, SMI_ENTRY_PAGING5_END, {0xB1}, "5-level paging");
    e.Xd = Parameter<std::uint8_t>(p, tile, SMI_ENTRY_XD_END, {0xB1}, "execute-disable");
    e.MiscEnable = Parameter<std::uint8_t>(p, tile, SMI_ENTRY_MISC_ENABLE_END, {0xB1}, "IA32_MISC_ENABLE");
    e.Cet = Parameter<std::uint8_t>(p, tile, SMI_ENTRY_CET_END, {0xB1}, "CET");
    e.IdtrLocation = Parameter<std::uint64_t>(p, tile, SMI_ENTRY_IDTR_END, {0x48, 0xB8}, "IDTR");
    e.DebugEntry = Parameter<std::uint64_t>(p, tile, SMI_ENTRY_DEBUG_ENTRY_END, {0x48, 0xB8}, "debug entry");
    e.Rendezvous = Parameter<std::uint64_t>(p, tile, SMI_ENTRY_RENDEZVOUS_END, {0x48, 0xB8}, "rendezvous");
    e.DebugExit = Parameter<std::uint64_t>(p, tile, SMI_ENTRY_DEBUG_EXIT_END, {0x48, 0xB8}, "debug exit");
    e.CetFlag = Parameter<std::uint64_t>(p, tile, SMI_ENTRY_CET_FLAG_END, {0x48, 0xB8}, "CET flag");
    e.XdFlag = Parameter<std::uint64_t>(p, tile, SMI_ENTRY_XD_FLAG_END, {0x48, 0xB8}, "XD flag");
    // Only the opcode is checked: the operand behind it is scratch that EnterSmm fills on each
    // SMI. The opcode byte itself is never overwritten, so the check holds again next time.
    if (Load<std::uint8_t>(tile + SMI_ENTRY_FAR_JUMP_OPERAND - 1) != 0xEA) {
        NoEntryCode(p, tile - SMI_ENTRY_TILE_OFFSET, "far jump");
    }
    return e;
}

// Must run while the processor still has its interrupted registers, since it reads them live. The
// segment selectors are the exception: they are fixed constants, not the processor's own.
void WriteSaveStateMap(Processor& p, std::uint64_t map, std::uint32_t revision) {
    const GeneralRegisters& g = p.general();
    const ProcessorRegisters& r = p.registers();
    // Clearing the whole map first means that a field not stored below reads as zero and nothing
    // stays from the previous SMI.
    std::memset(GuestMemory::pointer(map), 0, ss::kSize);
    Store<std::uint16_t>(map + ss::kSegmentSelector[1], SMM_CODE64_SELECTOR);
    for (unsigned segment : {0u, 2u, 3u, 4u, 5u}) {
        Store<std::uint16_t>(map + ss::kSegmentSelector[segment], SMM_DATA_SELECTOR);
    }
    Store<std::uint16_t>(map + ss::kGdtrLimit, r.GdtLimit);
    Store<std::uint64_t>(map + ss::kGdtrBase, r.GdtBase);
    Store<std::uint16_t>(map + ss::kIdtrLimit, r.IdtLimit);
    Store<std::uint64_t>(map + ss::kIdtrBase, r.IdtBase);
    Store<std::uint16_t>(map + ss::kTrSelector, r.Tr);
    // Stays zero when no I/O instruction caused the SMI, so the valid bit tells a handler whether
    // the rest means anything. The port goes in the upper half: port 0xB2 adds 0x00B20000.
    std::uint32_t trap = 0;
    if (p.PendingIoTrap.Valid) {
        const IoTrap& io = p.PendingIoTrap;
        trap = ss::kIoValid | (io.Input ? ss::kIoInput : 0) |
               (io.Width == 1   ? ss::kIoByte
                : io.Width == 2 ? ss::kIoWord
                                : 0) |
               (std::uint32_t{io.Port} << 16);
    }
    Store<std::uint32_t>(map + ss::kIoTrap, trap);
    Store<std::uint64_t>(map + ss::kEfer, p.read_msr(kMsrEfer));
    Store<std::uint32_t>(map + ss::kRevision, revision);
    Store<std::uint32_t>(map + ss::kSmBase, static_cast<std::uint32_t>(p.SmBase));
    Store<std::uint64_t>(map + ss::kCr4, r.Cr4);
    Store<std::uint64_t>(map + ss::kCr3, r.Cr3);
    Store<std::uint64_t>(map + ss::kCr0, r.Cr0);
    Store<std::uint64_t>(map + ss::kDr7, g.Dr7);
    Store<std::uint64_t>(map + ss::kDr6, g.Dr6);
    Store<std::uint64_t>(map + ss::kRflags, g.Rflags);
    Store<std::uint64_t>(map + ss::kRip, g.Rip);
    const std::pair<std::uint32_t, std::uint64_t> gprs[] = {
        {ss::kR15, g.R15}, {ss::kR14, g.R14}, {ss::kR13, g.R13}, {ss::kR12, g.R12},
        {ss::kR11, g.R11}, {ss::kR10, g.R10}, {ss::kR9, g.R9},   {ss::kR8, g.R8},
        {ss::kRdi, g.Rdi}, {ss::kRsi, g.Rsi}, {ss::kRbp, g.Rbp}, {ss::kRsp, g.Rsp},
        {ss::kRbx, g.Rbx}, {ss::kRdx, g.Rdx}, {ss::kRcx, g.Rcx}, {ss::kRax, g.Rax}};
    for (const auto& [offset, value] : gprs) {
        Store<std::uint64_t>(map + offset, value);
    }
}

// RSM: the state the map holds now (a handler may have changed RIP, RFLAGS or the general registers),
// and the SMBASE field for the next SMI.
void ResumeFromSaveStateMap(Processor& p, std::uint64_t map) {
    GeneralRegisters& g = p.general();
    ProcessorRegisters& r = p.registers();
    r.Cr0 = Load<std::uint64_t>(map + ss::kCr0);
    r.Cr3 = Load<std::uint64_t>(map + ss::kCr3);
    r.Cr4 = Load<std::uint64_t>(map + ss::kCr4);
    r.GdtLimit = Load<std::uint16_t>(map + ss::kGdtrLimit);
    r.GdtBase = Load<std::uint64_t>(map + ss::kGdtrBase);
    r.IdtLimit = Load<std::uint16_t>(map + ss::kIdtrLimit);
    r.IdtBase = Load<std::uint64_t>(map + ss::kIdtrBase);
    r.Tr = Load<std::uint16_t>(map + ss::kTrSelector);
    p.write_msr(kMsrEfer, Load<std::uint64_t>(map + ss::kEfer));
    g.Rip = Load<std::uint64_t>(map + ss::kRip);
    g.Rflags = Load<std::uint64_t>(map + ss::kRflags);
    // Targets and offsets are paired by position, so both lists must keep the same order and
    // length.
    std::uint64_t* const targets[] = {&g.R15, &g.R14, &g.R13, &g.R12, &g.R11, &g.R10, &g.R9,  &g.R8,
                                      &g.Rdi, &g.Rsi, &g.Rbp, &g.Rsp, &g.Rbx, &g.Rdx, &g.Rcx, &g.Rax};
    const std::uint32_t offsets[] = {ss::kR15, ss::kR14, ss::kR13, ss::kR12, ss::kR11, ss::kR10,
                                     ss::kR9,  ss::kR8,  ss::kRdi, ss::kRsi, ss::kRbp, ss::kRsp,
                                     ss::kRbx, ss::kRdx, ss::kRcx, ss::kRax};
    for (unsigned i = 0; i < 16; ++i) {
        *targets[i] = Load<std::uint64_t>(map + offsets[i]);
    }
    // This is how SMBASE relocation takes effect: a handler that writes a new value into the map
    // moves the tile and the map that the next SMI uses. The field is 32 bits wide, so SMBASE
    // stays below 4 GB.
    p.SmBase = Load<std::uint32_t>(map + ss::kSmBase);
    p.LastResumeRip = g.Rip;
}

} // namespace

// Runs on the thread of the processor that took the SMI. The work falls into two host_access
// blocks, entry and exit, with the firmware's routines between them. Those run outside host
// access, so SMRAM protection and SMM's page tables apply to them as they would on the machine.
void EnterSmm(Processor& p) {
    SmmPlatform& platform = SmmPlatform::current();
    Smram& smram = platform.smram();
    const std::uint64_t smbase = p.SmBase;
    const std::uint64_t tile = smbase + SMI_ENTRY_TILE_OFFSET;
    const std::uint64_t map = smbase + SMM_SAVE_STATE_MAP_OFFSET;

    p.InSmm.store(true);
    p.SmiCount.fetch_add(1);
    smram.enter_smm();
    machine().trace().add(Access{AccessKind::SmiEntry, 0, smbase, p.SmiCount.load(), 1, 0, {}, "processor"});

    // Kept for its CR0, from which the SMM value is derived after the live registers have begun to
    // change.
    const ProcessorRegisters saved = p.registers();
    const bool saved_interrupts = p.interrupts_enabled();
    EntryParameters e{};
    std::uint64_t index = 0;
    std::uint32_t misc_high = 0;
    platform.host_access([&] {
        WriteSaveStateMap(p, map, platform.options().Revision);
        // The trap is now in the map; clearing it keeps the next SMI from reporting the same I/O
        // instruction again.
        p.PendingIoTrap = IoTrap{};
        e = ReadParameters(p, tile);
        ProcessorRegisters& r = p.registers();
        // 1. Real-address mode: GDTR from the processor descriptor, the far pointer into the jump.
        const std::uint64_t psd = smbase + SMM_PSD_OFFSET;
        const auto gdt_size = Load<std::uint16_t>(psd + SMM_PSD_GDT_SIZE);
        const auto gdt_base = Load<std::uint32_t>(psd + SMM_PSD_GDT_BASE);
        // A descriptor-table limit is the offset of the last byte, hence size minus one: a GDT of
        // 0x80 bytes has limit 0x7F. The base follows at +2, as in the operand of LGDT.
        Store<std::uint16_t>(tile + SMI_ENTRY_GDTR_SCRATCH, static_cast<std::uint16_t>(gdt_size - 1));
        Store<std::uint32_t>(tile + SMI_ENTRY_GDTR_SCRATCH + 2, gdt_base);
        r.GdtLimit = static_cast<std::uint16_t>(gdt_size - 1);
        r.GdtBase = gdt_base;
        // A far pointer is the 32-bit offset followed by the selector, so the selector goes at +4.
        // The offset is built from the SMBASE in the tile's own immediate, not from the
        // processor's register.
        Store<std::uint32_t>(tile + SMI_ENTRY_FAR_JUMP_OPERAND,
                             e.SmBase + SMI_ENTRY_TILE_OFFSET + SMI_ENTRY_CODE32);
        Store<std::uint16_t>(tile + SMI_ENTRY_FAR_JUMP_OPERAND + 4, SMM_CODE32_SELECTOR);
        // 2. CR0 for protected mode without caching quirks.
        r.Cr0 = (saved.Cr0 & 0x9FFAFFF3u) | 0x23u;
        // 3. Stack, CR3, CR4.
        r.Cr3 = e.Cr3;
        r.Cr4 = 0x668u | (e.Paging5 != 0 ? 0x1000u : 0u);
        // 4. The TSS descriptor available, TR loaded.
        Store<std::uint8_t>(gdt_base + SMM_TSS_SELECTOR + 5, 0x89);
        r.Tr = SMM_TSS_SELECTOR;
        // 5. Execute-disable.
        std::uint64_t efer = p.read_msr(kMsrEfer);
        if (e.Xd != 0) {
            // misc_high stays zero unless this branch runs, so the exit path never sets the
            // disable bit on a processor where it was not read. NXE is set only after the bit is
            // cleared, because execute-disable is unavailable while it is on.
            if (e.MiscEnable == 1) {
                const std::uint64_t misc = p.read_msr(kMsrMiscEnable);
                misc_high = static_cast<std::uint32_t>(misc >> 32);
                if ((misc & kMiscXdDisable) != 0) {
                    p.write_msr(kMsrMiscEnable, misc & ~kMiscXdDisable);
                }
            }
            efer |= kEferNxe;
        }
        // 6. Long mode and paging.
        efer |= kEferLme | kEferLma;
        p.write_msr(kMsrEfer, efer);
        // Adds paging and write protection to the value from step 2. A saved CR0 of 0x60000010
        // becomes 0x10 under the mask, 0x33 after step 2 and 0x80010033 here.
        r.Cr0 |= 0x80010023u;
        // 7. IDT; the index from the slot the stack parameter names.
        r.IdtLimit = Load<std::uint16_t>(e.IdtrLocation);
        r.IdtBase = Load<std::uint64_t>(e.IdtrLocation + 2);
        // The stack parameter points at a slot holding the processor's index, not at free stack;
        // the three routines below receive this value.
        index = Load<std::uint64_t>(e.Stack);
        // 8. Control-flow enforcement.
        if (e.Cet != 0) {
            r.Cr4 |= 1u << 23;
        }
    });
    p.set_interrupts_enabled(false);
    // CR3 was changed in place, which notifies nobody; this call makes the platform's observer
    // update the paging guard before the routines touch memory under SMM's tables.
    machine().control_register_written(3);

    // 9. The three routines, each with the processor index (EFIAPI).
    using Routine = void(__attribute__((ms_abi))*)(std::uint64_t);
    reinterpret_cast<Routine>(e.DebugEntry)(index);
    reinterpret_cast<Routine>(e.Rendezvous)(index);
    reinterpret_cast<Routine>(e.DebugExit)(index);

    platform.host_access([&] {
        // 10, 11. CET off; XD disable back when it was set.
        if (Load<std::uint8_t>(e.CetFlag) != 0) {
            p.registers().Cr4 &= ~(1ull << 23);
        }
        // Both conditions are needed: the firmware's flag, and the bit having been set when this
        // SMI began. An old value of 0x400000000 leaves 4 in misc_high and gets its bit back.
        if (Load<std::uint8_t>(e.XdFlag) != 0 && (misc_high & 4) != 0) {
            p.write_msr(kMsrMiscEnable, p.read_msr(kMsrMiscEnable) | kMiscXdDisable);
        }
        // 12. RSM.
        ResumeFromSaveStateMap(p, map);
    });
    // The save-state map does not carry this switch, so it is restored from the copy taken at
    // entry.
    p.set_interrupts_enabled(saved_interrupts);
    machine().trace().add(Access{AccessKind::Rsm, 0, p.SmBase, p.general().Rip, 1, 0, {}, "processor"});
    // SMRAM may close at leave_smm, so the map has to be read before this point. The guard is told
    // last, when CR3 is the interrupted code's again.
    p.InSmm.store(false);
    smram.leave_smm();
    machine().control_register_written(3);
}

} // namespace simvm
