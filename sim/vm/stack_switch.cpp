#include "stack_switch.h"

#include <cstdio>
#include <cstdlib>

#include "Platform/CpuInstructions.h"
#include "machine.h"

// The address sanitizer as gcc (__SANITIZE_ADDRESS__) and clang (__has_feature) announce it.
#if defined(__SANITIZE_ADDRESS__)
#define SIMVM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIMVM_ASAN 1
#endif
#endif
#if defined(SIMVM_ASAN)
#include <sanitizer/common_interface_defs.h>
#define SIMVM_FIBER_ANNOTATIONS 1
#else
#define SIMVM_FIBER_ANNOTATIONS 0
#endif

// The two switches in assembly (System V calling convention):
//   simvm_jump_to_stack(rdi continuation, rsi argument, rdx stack): continuation(argument) on the stack.
//   simvm_call_on_stack(rdi function, rsi argument, rdx stack): the same, and back to the caller's stack.
asm(R"(
    .text
    .p2align 4
    .type simvm_jump_to_stack, @function
simvm_jump_to_stack:
    mov %rdx, %rsp
    and $-16, %rsp
    mov %rsi, %rax
    mov %rdi, %rcx
    mov %rax, %rdi
    call *%rcx
    ud2
    .size simvm_jump_to_stack, . - simvm_jump_to_stack

    .p2align 4
    .type simvm_call_on_stack, @function
simvm_call_on_stack:
    push %rbp
    mov %rsp, %rbp
    mov %rdx, %rsp
    and $-16, %rsp
    mov %rdi, %rax
    mov %rsi, %rdi
    call *%rax
    mov %rbp, %rsp
    pop %rbp
    ret
    .size simvm_call_on_stack, . - simvm_call_on_stack
)");

extern "C" [[noreturn]] void simvm_jump_to_stack(void (*continuation)(void*), void* argument,
                                                 std::uint64_t stack);
extern "C" void simvm_call_on_stack(void (*function)(void*), void* argument, std::uint64_t stack);

namespace simvm {

namespace {

struct SwitchedCall {
    void (*Function)(void*);
    void* Argument;
#if SIMVM_FIBER_ANNOTATIONS
    const void* OldBottom = nullptr;
    std::size_t OldSize = 0;
#endif
};

void RunSwitched(void* context) {
    auto* call = static_cast<SwitchedCall*>(context);
#if SIMVM_FIBER_ANNOTATIONS
    __sanitizer_finish_switch_fiber(nullptr, &call->OldBottom, &call->OldSize);
#endif
    call->Function(call->Argument);
#if SIMVM_FIBER_ANNOTATIONS
    __sanitizer_start_switch_fiber(nullptr, call->OldBottom, call->OldSize);
#endif
}

struct StackSwitchEntry {
    CPU_SWITCH_STACK_ENTRY_POINT EntryPoint;
    void* Context1;
    void* Context2;
};

// The entry of a stack switch must live on after the switch: one per thread, written just before it.
thread_local StackSwitchEntry t_switch;

[[noreturn]] void ContinueSwitched(void*) {
#if SIMVM_FIBER_ANNOTATIONS
    __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
    t_switch.EntryPoint(t_switch.Context1, t_switch.Context2);
    std::fprintf(stderr, "sim/vm: the entry point of a stack switch returned\n");
    std::abort();
}

constexpr std::size_t kAssumedSwitchedStack = 0x8000;

} // namespace

void CallOnStack(void (*function)(void*), void* argument, std::uint64_t stack_top, std::size_t stack_size) {
    SwitchedCall call{function, argument};
#if SIMVM_FIBER_ANNOTATIONS
    void* fake_stack = nullptr;
    __sanitizer_start_switch_fiber(&fake_stack, reinterpret_cast<const void*>(stack_top - stack_size),
                                   stack_size);
#else
    (void)stack_size;
#endif
    simvm_call_on_stack(RunSwitched, &call, stack_top);
#if SIMVM_FIBER_ANNOTATIONS
    __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
}

} // namespace simvm

extern "C" VOID CpuSwitchStack(CPU_SWITCH_STACK_ENTRY_POINT EntryPoint, VOID* Context1, VOID* Context2,
                               VOID* NewStack) {
    const std::string& module = simvm::machine().modules().module_at(__builtin_return_address(0));
    simvm::machine().note_progress(module);
    simvm::machine().trace().add(simvm::Access{simvm::AccessKind::SwitchStack,
                                               8,
                                               reinterpret_cast<std::uint64_t>(NewStack),
                                               reinterpret_cast<std::uint64_t>(EntryPoint),
                                               1,
                                               0,
                                               {},
                                               module});
    simvm::t_switch = simvm::StackSwitchEntry{EntryPoint, Context1, Context2};
    const auto stack = reinterpret_cast<std::uint64_t>(NewStack);
#if SIMVM_FIBER_ANNOTATIONS
    __sanitizer_start_switch_fiber(nullptr,
                                   reinterpret_cast<const void*>(stack - simvm::kAssumedSwitchedStack),
                                   simvm::kAssumedSwitchedStack);
#endif
    simvm_jump_to_stack(simvm::ContinueSwitched, nullptr, stack);
}
