// The stack switch of the firmware's platform boundary: RSP moves to guest memory and the entry runs there.
// Under AddressSanitizer the switch is announced as a fiber switch, so that the sanitizer knows which stack
// the code runs on; the old stack is never returned to, so its fake frames (if any) are dropped.
#include "Platform/CpuInstructions.h"

#include <cstdio>
#include <cstdlib>

#include "guest_code.h"
#include "machine.h"
#include "stack_switch.h"

#if defined(__SANITIZE_ADDRESS__)
#define SIM_VM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_VM_ASAN 1
#endif
#endif
#ifdef SIM_VM_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

// The stack the sanitizer is told about: the guest has no stack limit to give, so the region below the
// new stack pointer that the stack may grow into is assumed.
constexpr std::uint64_t kAssumedStackSize = 0x100000;

struct Landing {
    CPU_STACK_SWITCH_ENTRY Entry;
    VOID* Context1;
    VOID* Context2;
};
thread_local Landing tLanding;

extern "C" [[noreturn]] void SimStackSwitchLanding() {
#ifdef SIM_VM_ASAN
    __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
    const Landing landing = tLanding;
    landing.Entry(landing.Context1, landing.Context2);
    std::fprintf(stderr, "sim/vm: the entry called by a stack switch returned\n");
    std::fflush(stderr);
    std::abort();
}

} // namespace

namespace simvm {

void AnnounceStackSwitch(std::uint64_t stack_pointer) {
#ifdef SIM_VM_ASAN
    const std::uint64_t floor = GuestMemory::kBase;
    const std::uint64_t bottom =
        stack_pointer - floor > kAssumedStackSize ? stack_pointer - kAssumedStackSize : floor;
    __sanitizer_start_switch_fiber(nullptr, reinterpret_cast<const void*>(bottom), stack_pointer - bottom);
#else
    (void)stack_pointer;
#endif
}

void CompleteStackSwitch() {
#ifdef SIM_VM_ASAN
    __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
}

void AbandonStackFrames() {
#ifdef SIM_VM_ASAN
    __asan_handle_no_return();
#endif
}

} // namespace simvm

extern "C" VOID CpuStackSwitch(CPU_STACK_SWITCH_ENTRY EntryPoint, VOID* Context1, VOID* Context2,
                               VOID* StackPointer) {
    const std::string& module = simvm::machine().modules().module_at(__builtin_return_address(0));
    simvm::machine().note_progress(module);
    // A call into guest code the simulation stands in for (in 64-bit mode, on the new stack).
    if (const simvm::GuestCodeStandIn* stand_in =
            simvm::GuestCodeAt(reinterpret_cast<std::uintptr_t>(EntryPoint))) {
        const simvm::ProcessorRegisters& registers = simvm::machine().registers();
        (*stand_in)(simvm::CodeTransfer{
            64, reinterpret_cast<std::uintptr_t>(EntryPoint), reinterpret_cast<std::uintptr_t>(StackPointer),
            registers.Cs, (registers.Cr0 >> 31 & 1) != 0, reinterpret_cast<std::uintptr_t>(Context1),
            reinterpret_cast<std::uintptr_t>(Context2)});
        std::fprintf(stderr, "sim/vm: a guest code stand-in returned\n");
        std::abort();
    }
    simvm::machine().trace().add(simvm::Access{simvm::AccessKind::StackSwitch,
                                               8,
                                               reinterpret_cast<std::uintptr_t>(StackPointer),
                                               reinterpret_cast<std::uintptr_t>(EntryPoint),
                                               1,
                                               0,
                                               {},
                                               module});
    tLanding = Landing{EntryPoint, Context1, Context2};
    // Nothing returns to the old stack: its frames' poisoned guards go, so that the memory under them (a
    // guest stack another phase takes over) can be used again.
    simvm::AbandonStackFrames();
    simvm::AnnounceStackSwitch(reinterpret_cast<std::uintptr_t>(StackPointer));
    void (*landing)() = SimStackSwitchLanding;
    asm volatile("mov %0, %%rsp\n\t"
                 "call *%1\n\t"
                 "ud2"
                 :
                 : "r"(StackPointer), "r"(landing)
                 : "memory");
    __builtin_unreachable();
}
