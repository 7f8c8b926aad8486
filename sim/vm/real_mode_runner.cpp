// A hot-added processor from its start-up IPI to its first halt, on an x86 emulator in real mode. Guest
// memory below 1 MiB is the emulator's memory by pointer, so that what the processor writes the others see
// at once. The emulator runs one instruction at a time; around it the processor does what the emulator does
// not: a latched SMI is taken at an instruction boundary (the save-state map at SMBASE + 0xFC00, CS = SMBASE
// >> 4, IP 0x8000), RSM takes the SMBASE field the revision identifier names as the next SMBASE and returns
// to the code the SMI interrupted, CPUID answers from the machine's table for this processor, and every
// LOCK-prefixed instruction is executed natively as one atomic operation, so that the compare-exchange a
// native processor makes on the same word meets a real atomic one. HLT outside SMM ends the run: the
// processor then waits, halted, as every other processor does.
#include <capstone/capstone.h>
#include <unicorn/unicorn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "machine.h"
#include "save_state_map.h"
#include "smm_platform.h"

namespace simvm {

namespace {

namespace ss = save_state;

// The emulator's view of guest memory: the mapped part of the first MiB.
constexpr std::uint64_t kLowBase = GuestMemory::kBase;
constexpr std::uint64_t kLowEnd = 0x100000;
constexpr std::uint32_t kEflagsZf = 1u << 6;
const std::string kModule = "real-mode processor";

[[noreturn]] void Fault(const Processor& p, const char* what, std::uint64_t linear) {
    std::fprintf(stderr, "sim/vm: hot-added CPU %u (APIC ID %u) at 0x%llx: %s\n", p.index(), p.apic_id(),
                 static_cast<unsigned long long>(linear), what);
    std::fflush(stderr);
    std::abort();
}

class RealModeProcessor {
public:
    RealModeProcessor(Processor& p, std::uint8_t vector) : P(p) {
        if (uc_open(UC_ARCH_X86, UC_MODE_16, &Uc) != UC_ERR_OK ||
            uc_mem_map_ptr(Uc, kLowBase, kLowEnd - kLowBase, UC_PROT_ALL, GuestMemory::pointer(kLowBase)) !=
                UC_ERR_OK ||
            cs_open(CS_ARCH_X86, CS_MODE_16, &Disassembler) != CS_ERR_OK) {
            Fault(P, "the emulator cannot start", 0);
        }
        cs_option(Disassembler, CS_OPT_DETAIL, CS_OPT_ON);
        uc_hook hook = 0;
        uc_hook_add(Uc, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&Cpuid), this, 1, 0, UC_X86_INS_CPUID);
        // The start-up IPI's page: CS = vector << 8, IP = 0.
        Write(UC_X86_REG_CS, std::uint32_t{vector} << 8);
        Write(UC_X86_REG_IP, 0);
    }
    ~RealModeProcessor() {
        cs_close(&Disassembler);
        uc_close(Uc);
    }
    RealModeProcessor(const RealModeProcessor&) = delete;
    RealModeProcessor& operator=(const RealModeProcessor&) = delete;

    // Runs until HLT outside SMM; false when the machine is torn down first.
    bool Run() {
        for (;;) {
            if (machine().processors().stopping(P)) {
                return false;
            }
            if (!InSmm && P.SmiPending.exchange(false)) {
                TakeSmi();
            }
            const std::uint64_t pc = Linear(UC_X86_REG_CS, Read(UC_X86_REG_IP));
            if (!GuestMemory::contains(pc, 16) || pc < kLowBase || pc + 16 > kLowEnd) {
                Fault(P, "execution outside the first MiB of guest memory", pc);
            }
            const std::uint8_t* code = GuestMemory::pointer(pc);
            if (code[0] == 0x0F && code[1] == 0xAA) {
                Rsm(pc);
                continue;
            }
            if (code[0] == 0xF4) {
                if (InSmm) {
                    Fault(P, "HLT in SMM", pc);
                }
                machine().note_progress(kModule);
                machine().trace().add(Access{AccessKind::Halt, 0, 0, 0, 1, 0, {}, kModule});
                return true;
            }
            if (code[0] == 0xF3 && code[1] == 0x90) {
                machine().pause(kModule);
            } else {
                machine().note_executed();
            }
            if (Locked(code)) {
                AtomicStep(pc, code);
                continue;
            }
            Step(pc, code);
        }
    }

private:
    std::uint32_t Read(int reg) {
        std::uint32_t value = 0;
        uc_reg_read(Uc, reg, &value);
        return reg == UC_X86_REG_IP || reg == UC_X86_REG_CS || reg == UC_X86_REG_DS || reg == UC_X86_REG_ES ||
                       reg == UC_X86_REG_SS || reg == UC_X86_REG_FS || reg == UC_X86_REG_GS
                   ? value & 0xFFFF
                   : value;
    }
    void Write(int reg, std::uint32_t value) { uc_reg_write(Uc, reg, &value); }
    std::uint64_t Linear(int segment, std::uint64_t offset) {
        return (std::uint64_t{Read(segment)} << 4) + offset;
    }
    // One instruction on the emulator. In real mode the emulator fetches the first instruction at the
    // linear start address but sets IP to that address's low 16 bits, which is IP only when CS x 16 is a
    // multiple of 0x10000 (SMM's CS 0x3000 is, a pen at 0x9F000 is not): the IP it leaves is off by
    // (CS x 16) mod 0x10000 and is put right here. That holds for every instruction whose next IP follows
    // from IP; one that takes IP from elsewhere (a far or indirect transfer, a return, an interrupt) is
    // refused: the code run here has none.
    void Step(std::uint64_t pc, const std::uint8_t* code) {
        cs_insn* insn = nullptr;
        if (cs_disasm(Disassembler, code, 16, pc, 1, &insn) != 1) {
            Fault(P, "an instruction the disassembler cannot read", pc);
        }
        bool relative = true;
        for (unsigned i = 0; i < insn->detail->groups_count; ++i) {
            const std::uint8_t group = insn->detail->groups[i];
            if (group == CS_GRP_CALL || group == CS_GRP_RET || group == CS_GRP_INT || group == CS_GRP_IRET ||
                (group == CS_GRP_JUMP &&
                 (insn->detail->x86.op_count != 1 || insn->detail->x86.operands[0].type != X86_OP_IMM))) {
                relative = false;
            }
        }
        cs_free(insn, 1);
        if (!relative) {
            Fault(P, "a transfer of control the model does not step", pc);
        }
        const std::uint32_t cs = Read(UC_X86_REG_CS);
        if (uc_emu_start(Uc, pc, 0, 0, 1) != UC_ERR_OK || Read(UC_X86_REG_CS) != cs) {
            Fault(P, "an instruction the emulator cannot run", pc);
        }
        const std::uint32_t skew = (cs << 4) & 0xFFFF;
        Write(UC_X86_REG_IP, (Read(UC_X86_REG_IP) - skew) & 0xFFFF);
    }

    static int Cpuid(uc_engine* uc, void* user) {
        auto* self = static_cast<RealModeProcessor*>(user);
        std::uint32_t leaf = 0, sub_leaf = 0;
        uc_reg_read(uc, UC_X86_REG_EAX, &leaf);
        uc_reg_read(uc, UC_X86_REG_ECX, &sub_leaf);
        const CpuidResult r = machine().cpuid(leaf, sub_leaf);
        uc_reg_write(uc, UC_X86_REG_EAX, &r.Eax);
        uc_reg_write(uc, UC_X86_REG_EBX, &r.Ebx);
        uc_reg_write(uc, UC_X86_REG_ECX, &r.Ecx);
        uc_reg_write(uc, UC_X86_REG_EDX, &r.Edx);
        machine().trace().add(Access{AccessKind::Cpuid, 0, leaf, sub_leaf, 1, 0, {}, kModule});
        (void)self;
        return 1; // the hook answered: the instruction itself does not run
    }

    // An SMI in real mode: the entry at SMBASE + 0x8000 with CS = SMBASE >> 4.
    void TakeSmi() {
        SmmPlatform& platform = SmmPlatform::current();
        const std::uint64_t smbase = P.SmBase;
        SavedCs = Read(UC_X86_REG_CS);
        SavedIp = Read(UC_X86_REG_IP);
        P.InSmm.store(true);
        P.SmiCount.fetch_add(1);
        platform.smram().enter_smm();
        machine().trace().add(
            Access{AccessKind::SmiEntry, 0, smbase, P.SmiCount.load(), 1, 0, {}, "processor"});
        const std::uint64_t map = smbase + 0xFC00;
        platform.host_access([&] {
            std::memset(GuestMemory::pointer(map), 0, ss::kSize);
            const std::uint32_t revision = platform.options().Revision;
            const auto base = static_cast<std::uint32_t>(smbase);
            std::memcpy(GuestMemory::pointer(map + ss::kRevision), &revision, 4);
            std::memcpy(GuestMemory::pointer(map + ss::kSmBase), &base, 4);
            const std::uint64_t rip = SavedIp;
            const std::uint16_t cs = static_cast<std::uint16_t>(SavedCs);
            std::memcpy(GuestMemory::pointer(map + ss::kRip), &rip, 8);
            std::memcpy(GuestMemory::pointer(map + ss::kSegmentSelector[1]), &cs, 2);
        });
        for (int reg : {UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_SS, UC_X86_REG_FS, UC_X86_REG_GS}) {
            Write(reg, 0);
        }
        Write(UC_X86_REG_EFLAGS, 0x2);
        Write(UC_X86_REG_CS, static_cast<std::uint32_t>(smbase >> 4));
        Write(UC_X86_REG_IP, 0x8000);
        InSmm = true;
    }

    // RSM: the SMBASE field that the revision identifier names becomes the SMBASE.
    void Rsm(std::uint64_t pc) {
        if (!InSmm) {
            Fault(P, "RSM outside SMM", pc);
        }
        SmmPlatform& platform = SmmPlatform::current();
        const std::uint64_t smbase = P.SmBase;
        std::uint32_t revision = 0, next = 0;
        platform.host_access([&] {
            std::memcpy(&revision, GuestMemory::pointer(smbase + 0xFEFC), 4);
            std::memcpy(&next, GuestMemory::pointer(smbase + ((revision & 0xFFFF) != 0 ? 0xFF00 : 0xFEF8)),
                        4);
        });
        P.SmBase = next;
        P.LastResumeRip = SavedIp;
        Write(UC_X86_REG_CS, SavedCs);
        Write(UC_X86_REG_IP, SavedIp);
        InSmm = false;
        machine().note_progress(kModule);
        machine().trace().add(Access{AccessKind::Rsm, 0, P.SmBase, SavedIp, 1, 0, {}, "processor"});
        P.InSmm.store(false);
        platform.smram().leave_smm();
        machine().processors().rsm_done(P);
    }

    static bool Locked(const std::uint8_t* code) {
        for (unsigned i = 0; i < 4; ++i) {
            switch (code[i]) {
            case 0xF0:
                return true;
            case 0x26:
            case 0x2E:
            case 0x36:
            case 0x3E:
            case 0x64:
            case 0x65:
            case 0x66:
            case 0x67:
                continue;
            default:
                return false;
            }
        }
        return false;
    }

    std::uint64_t Register(x86_reg reg) {
        switch (reg) {
        case X86_REG_INVALID:
            return 0;
        case X86_REG_BX:
            return Read(UC_X86_REG_EBX) & 0xFFFF;
        case X86_REG_BP:
            return Read(UC_X86_REG_EBP) & 0xFFFF;
        case X86_REG_SI:
            return Read(UC_X86_REG_ESI) & 0xFFFF;
        case X86_REG_DI:
            return Read(UC_X86_REG_EDI) & 0xFFFF;
        case X86_REG_EAX:
            return Read(UC_X86_REG_EAX);
        case X86_REG_EBX:
            return Read(UC_X86_REG_EBX);
        case X86_REG_ECX:
            return Read(UC_X86_REG_ECX);
        case X86_REG_EDX:
            return Read(UC_X86_REG_EDX);
        case X86_REG_ESI:
            return Read(UC_X86_REG_ESI);
        case X86_REG_EDI:
            return Read(UC_X86_REG_EDI);
        case X86_REG_EBP:
            return Read(UC_X86_REG_EBP);
        default:
            Fault(P, "a LOCK instruction with an address register the model does not know", 0);
        }
    }

    int SegmentOf(x86_reg reg, const x86_op_mem& mem) {
        switch (reg) {
        case X86_REG_ES:
            return UC_X86_REG_ES;
        case X86_REG_CS:
            return UC_X86_REG_CS;
        case X86_REG_SS:
            return UC_X86_REG_SS;
        case X86_REG_FS:
            return UC_X86_REG_FS;
        case X86_REG_GS:
            return UC_X86_REG_GS;
        case X86_REG_DS:
            return UC_X86_REG_DS;
        default:
            return mem.base == X86_REG_BP || mem.base == X86_REG_EBP ? UC_X86_REG_SS : UC_X86_REG_DS;
        }
    }

    static const cs_x86_op* MemoryOperand(const cs_x86& x86) {
        const cs_x86_op* memory = nullptr;
        for (unsigned i = 0; i < x86.op_count; ++i) {
            if (x86.operands[i].type == X86_OP_MEM) {
                memory = &x86.operands[i];
            }
        }
        return memory;
    }
    std::uint64_t LinearOf(const cs_x86& x86, const cs_x86_op& memory) {
        std::uint64_t offset = Register(memory.mem.base) + Register(memory.mem.index) * memory.mem.scale +
                               static_cast<std::uint64_t>(memory.mem.disp);
        offset &= x86.addr_size == 4 ? 0xFFFFFFFFull : 0xFFFFull;
        return Linear(SegmentOf(memory.mem.segment, memory.mem), offset);
    }

    // CMPXCHG8B and CMPXCHG with a LOCK prefix, as one host atomic operation on the guest word.
    void AtomicStep(std::uint64_t pc, const std::uint8_t* code) {
        cs_insn* insn = nullptr;
        if (cs_disasm(Disassembler, code, 16, pc, 1, &insn) != 1) {
            Fault(P, "a LOCK instruction the disassembler cannot read", pc);
        }
        const cs_x86& x86 = insn->detail->x86;
        const cs_x86_op* memory = MemoryOperand(x86);
        if (memory == nullptr) {
            Fault(P, "a LOCK instruction without a memory operand", pc);
        }
        const std::uint64_t address = LinearOf(x86, *memory);
        if (!GuestMemory::contains(address, memory->size)) {
            Fault(P, "a LOCK instruction outside guest memory", pc);
        }
        bool equal = false;
        if (insn->id == X86_INS_CMPXCHG8B) {
            std::uint64_t expected = (std::uint64_t{Read(UC_X86_REG_EDX)} << 32) | Read(UC_X86_REG_EAX);
            const std::uint64_t desired = (std::uint64_t{Read(UC_X86_REG_ECX)} << 32) | Read(UC_X86_REG_EBX);
            equal =
                __atomic_compare_exchange_n(reinterpret_cast<std::uint64_t*>(GuestMemory::pointer(address)),
                                            &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
            Write(UC_X86_REG_EAX, static_cast<std::uint32_t>(expected));
            Write(UC_X86_REG_EDX, static_cast<std::uint32_t>(expected >> 32));
        } else if (insn->id == X86_INS_CMPXCHG && (memory->size == 4 || memory->size == 2)) {
            const std::uint32_t mask = memory->size == 4 ? 0xFFFFFFFFu : 0xFFFFu;
            const x86_reg source = x86.operands[1].reg;
            const int source_reg = source == X86_REG_EBX || source == X86_REG_BX   ? UC_X86_REG_EBX
                                   : source == X86_REG_ECX || source == X86_REG_CX ? UC_X86_REG_ECX
                                   : source == X86_REG_EDX || source == X86_REG_DX ? UC_X86_REG_EDX
                                   : source == X86_REG_ESI || source == X86_REG_SI ? UC_X86_REG_ESI
                                   : source == X86_REG_EDI || source == X86_REG_DI ? UC_X86_REG_EDI
                                                                                   : -1;
            if (source_reg < 0) {
                Fault(P, "a LOCK CMPXCHG with a source register the model does not know", pc);
            }
            const std::uint32_t accumulator = Read(UC_X86_REG_EAX);
            if (memory->size == 4) {
                std::uint32_t expected = accumulator;
                equal = __atomic_compare_exchange_n(
                    reinterpret_cast<std::uint32_t*>(GuestMemory::pointer(address)), &expected,
                    Read(source_reg), false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
                Write(UC_X86_REG_EAX, expected);
            } else {
                std::uint16_t expected = static_cast<std::uint16_t>(accumulator);
                equal = __atomic_compare_exchange_n(
                    reinterpret_cast<std::uint16_t*>(GuestMemory::pointer(address)), &expected,
                    static_cast<std::uint16_t>(Read(source_reg)), false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
                Write(UC_X86_REG_EAX, (accumulator & ~mask) | expected);
            }
        } else {
            Fault(P, "a LOCK instruction the model does not execute", pc);
        }
        const std::uint32_t flags = Read(UC_X86_REG_EFLAGS);
        Write(UC_X86_REG_EFLAGS, equal ? (flags | kEflagsZf) : (flags & ~kEflagsZf));
        Write(UC_X86_REG_IP, (Read(UC_X86_REG_IP) + insn->size) & 0xFFFF);
        cs_free(insn, 1);
    }

    Processor& P;
    uc_engine* Uc = nullptr;
    csh Disassembler = 0;
    bool InSmm = false;
    std::uint32_t SavedCs = 0, SavedIp = 0;
};

} // namespace

void RunHotAddedProcessor(Processor& processor, std::uint8_t vector) {
    RealModeProcessor emulated(processor, vector);
    emulated.Run();
}

} // namespace simvm
