/*
 * Reads a gate from the simulated processor's IDT and runs its target with an interrupt frame, in
 * one of two ways. For events injected at a delivery point, TakeInjectedFault calls the target
 * through DeliverInjectedException, which outside SMM copies the frame back into the processor's
 * registers. For a host signal, RedirectToGate leaves a Redirect record on the target's stack and
 * edits the signal context so that the thread goes on in RunRedirect. That path resumes from its
 * saved context, so changes the target makes to the frame have no effect there.
 */
#include "exception_delivery.h"

#include <ucontext.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "call_on_stack.h"
#include "guest_memory.h"
#include "machine.h"

namespace simvm {

namespace {

constexpr std::size_t kIstStackSize = 0x1000;

// The address is a guest address. memcpy allows fields that are not aligned for their type, such
// as the 8-byte IST slots in a TSS.
template <typename T> T Load(std::uint64_t address) {
    T value;
    std::memcpy(&value, GuestMemory::pointer(address), sizeof(T));
    return value;
}

struct InjectedCall {
    CPU_INTERRUPT_GATE_TARGET Target;
    CPU_INTERRUPT_FRAME* Frame;
};

void CallTarget(void* argument) {
    auto* call = static_cast<InjectedCall*>(argument);
    call->Target(call->Frame);
}

// What a redirected signal leaves on the gate's stack: the frame, the context to resume and the target.
struct Redirect {
    CPU_INTERRUPT_FRAME Frame;
    ucontext_t Resume;
    _libc_fpstate Fpu;
    CPU_INTERRUPT_GATE_TARGET Target;
};

// Reached by the signal return, not by a call, so there is no return address to go back to;
// setcontext comes back only if it fails.
[[noreturn]] void RunRedirect(Redirect* redirect) {
    redirect->Target(&redirect->Frame);
    // The target returned (IRETQ): the interrupted instruction runs again.
    redirect->Resume.uc_mcontext.fpregs = &redirect->Fpu;
    setcontext(&redirect->Resume);
    std::abort();
}

} // namespace

bool ReadGate(const Processor& processor, unsigned vector, GateInfo& gate) {
    const ProcessorRegisters& r = const_cast<Processor&>(processor).registers();
    // IdtLimit is the offset of the last valid byte and a gate takes 16: vector 14 needs a limit
    // of at least 15 * 16 - 1 = 239.
    if (r.IdtBase == 0 || (vector + 1) * 16u - 1 > r.IdtLimit) {
        return false;
    }
    const auto entry = Load<IA32_IDT_GATE_DESCRIPTOR>(r.IdtBase + vector * 16ull);
    if ((entry.Type & 0x80) == 0) {
        return false;
    }
    // Parts 0x1, 0x2345 and 0x6789 give the target 0x123456789.
    gate.Target = reinterpret_cast<CPU_INTERRUPT_GATE_TARGET>(
        (std::uint64_t{entry.OffsetUpper} << 32) | (std::uint64_t{entry.OffsetHigh} << 16) | entry.OffsetLow);
    gate.Stack = 0;
    const unsigned ist = entry.Ist & 7;
    if (ist != 0 && r.GdtBase != 0) {
        // The selector serves directly as a byte offset, which holds while its low three bits are
        // zero. The TSS base is scattered over bytes 2 to 4, 7 and 8 to 11 of the descriptor.
        const std::uint64_t descriptor = r.GdtBase + r.Tr;
        const std::uint64_t tss = Load<std::uint16_t>(descriptor + 2) |
                                  (std::uint64_t{Load<std::uint8_t>(descriptor + 4)} << 16) |
                                  (std::uint64_t{Load<std::uint8_t>(descriptor + 7)} << 24) |
                                  (std::uint64_t{Load<std::uint32_t>(descriptor + 8)} << 32);
        gate.Stack = Load<std::uint64_t>(tss + IA32_TSS_IST1_OFFSET + (ist - 1) * 8ull);
    }
    return gate.Target != nullptr;
}

void DeliverInjectedException(Processor& p, unsigned vector, std::uint64_t error_code, std::uint64_t rip) {
    GateInfo gate;
    if (!ReadGate(p, vector, gate)) {
        std::fprintf(stderr, "sim/vm: CPU %u: exception %u with no gate in the IDT (triple fault)\n",
                     p.index(), vector);
        std::abort();
    }
    GeneralRegisters& g = p.general();
    // In SMM the interrupted code is native code on a host stack, and the general registers are the
    // context that RSM resumes: the frame's RSP is that host stack, and what the handler leaves in the
    // frame does not change the context (which would move where RSM resumes).
    const bool in_smm = p.InSmm.load();
    const std::uint64_t rsp = in_smm ? reinterpret_cast<std::uint64_t>(__builtin_frame_address(0)) : g.Rsp;
    CPU_INTERRUPT_FRAME frame{g.Rax,      g.Rcx, g.Rdx, g.Rbx,    g.Rbp, g.Rsi, g.Rdi, g.R8,
                              g.R9,       g.R10, g.R11, g.R12,    g.R13, g.R14, g.R15, vector,
                              error_code, rip,   0x38,  g.Rflags, rsp,   0x20};
    machine().trace().add(Access{AccessKind::Exception, 0, vector, error_code, 1, 0, {}, "processor"});
    InjectedCall call{gate.Target, &frame};
    if (gate.Stack != 0) {
        CallOnStack(CallTarget, &call, gate.Stack, kIstStackSize);
    } else {
        CallTarget(&call);
    }
    if (in_smm) {
        return;
    }
    // Rip and Rsp are taken back as well, so the target can choose where the interrupted code goes
    // on.
    g.Rax = frame.Rax;
    g.Rcx = frame.Rcx;
    g.Rdx = frame.Rdx;
    g.Rbx = frame.Rbx;
    g.Rbp = frame.Rbp;
    g.Rsi = frame.Rsi;
    g.Rdi = frame.Rdi;
    g.R8 = frame.R8;
    g.R9 = frame.R9;
    g.R10 = frame.R10;
    g.R11 = frame.R11;
    g.R12 = frame.R12;
    g.R13 = frame.R13;
    g.R14 = frame.R14;
    g.R15 = frame.R15;
    g.Rip = frame.Rip;
    g.Rflags = frame.Rflags;
    g.Rsp = frame.Rsp;
}

// Clears each pending mark before delivery, so a delivery point reached inside the target doesn't
// deliver the same event again. The page fault goes first, with Cr2 set before the target can read
// it.
void TakeInjectedFault(Processor& p) {
    if (p.FaultPending.exchange(false)) {
        p.registers().Cr2 = p.FaultAddress;
        DeliverInjectedException(p, 14, p.FaultErrorCode, p.FaultRip);
    }
    // Read only after the fault's target has returned, so this also picks up an exception raised
    // meanwhile, and outside SMM general().Rip is the value that target left.
    const int vector = p.ExceptionPending.exchange(-1);
    if (vector >= 0) {
        DeliverInjectedException(p, static_cast<unsigned>(vector), p.ExceptionErrorCode, p.general().Rip);
    }
}

bool RedirectToGate(Processor& p, void* context, unsigned vector, std::uint64_t error_code) {
    GateInfo gate;
    if (!ReadGate(p, vector, gate)) {
        return false;
    }
    auto* uc = static_cast<ucontext_t*>(context);
    greg_t* r = uc->uc_mcontext.gregs;
    // The System V ABI lets code use 128 bytes below RSP without moving it, so the record must
    // start beneath them when it shares the interrupted stack.
    std::uint64_t stack = gate.Stack != 0 ? gate.Stack : static_cast<std::uint64_t>(r[REG_RSP]) - 128;
    // Rounds down to a multiple of 64: 0x7FF8 becomes 0x7FC0.
    stack = (stack - sizeof(Redirect)) & ~std::uint64_t{63};
    auto* redirect = reinterpret_cast<Redirect*>(stack);
    std::memcpy(&redirect->Resume, uc, sizeof(ucontext_t));
    // The context only points to the floating-point state, which lies in the signal frame and is
    // gone once the handler returns.
    if (uc->uc_mcontext.fpregs != nullptr) {
        std::memcpy(&redirect->Fpu, uc->uc_mcontext.fpregs, sizeof(_libc_fpstate));
    }
    redirect->Target = gate.Target;
    redirect->Frame = CPU_INTERRUPT_FRAME{static_cast<UINT64>(r[REG_RAX]),
                                          static_cast<UINT64>(r[REG_RCX]),
                                          static_cast<UINT64>(r[REG_RDX]),
                                          static_cast<UINT64>(r[REG_RBX]),
                                          static_cast<UINT64>(r[REG_RBP]),
                                          static_cast<UINT64>(r[REG_RSI]),
                                          static_cast<UINT64>(r[REG_RDI]),
                                          static_cast<UINT64>(r[REG_R8]),
                                          static_cast<UINT64>(r[REG_R9]),
                                          static_cast<UINT64>(r[REG_R10]),
                                          static_cast<UINT64>(r[REG_R11]),
                                          static_cast<UINT64>(r[REG_R12]),
                                          static_cast<UINT64>(r[REG_R13]),
                                          static_cast<UINT64>(r[REG_R14]),
                                          static_cast<UINT64>(r[REG_R15]),
                                          vector,
                                          error_code,
                                          static_cast<UINT64>(r[REG_RIP]),
                                          0x38,
                                          static_cast<UINT64>(r[REG_EFL]),
                                          static_cast<UINT64>(r[REG_RSP]),
                                          0x20};
    // The thread goes on in RunRedirect on the gate's stack when the signal handler returns.
    r[REG_RIP] = reinterpret_cast<greg_t>(&RunRedirect);
    r[REG_RDI] = reinterpret_cast<greg_t>(redirect);
    // As stack is a multiple of 64, RSP ends up 8 past a multiple of 16, as the ABI needs at a
    // function's entry.
    r[REG_RSP] = static_cast<greg_t>(stack - 8); // as if called: the return address slot below
    return true;
}

} // namespace simvm
