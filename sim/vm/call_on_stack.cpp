/*
 * Moves the stack pointer in a small assembly routine and runs the target through RunSwitched on
 * the new stack. Under the address sanitizer each switch is announced by a start call on the stack
 * being left and a finish call on the one entered, so the order of the four calls matters.
 */
#include "call_on_stack.h"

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

// simvm_call_on_stack(rdi function, rsi argument, rdx stack): function(argument) on the stack, then back
// to the caller's stack (System V calling convention).
asm(R"(
    .text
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

// The routine keeps the old stack pointer in rbp, which the called function must preserve, so the
// way back needs nothing from the new stack.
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
    // Null because this stack has no saved fake stack yet. The call also reports the bounds of the
    // stack just left, which the switch back needs.
    __sanitizer_finish_switch_fiber(nullptr, &call->OldBottom, &call->OldSize);
#endif
    call->Function(call->Argument);
#if SIMVM_FIBER_ANNOTATIONS
    // Null tells the sanitizer that this stack is finished with, so its fake stack can be freed.
    __sanitizer_start_switch_fiber(nullptr, call->OldBottom, call->OldSize);
#endif
}

} // namespace

void CallOnStack(void (*function)(void*), void* argument, std::uint64_t stack_top, std::size_t stack_size) {
    SwitchedCall call{function, argument};
#if SIMVM_FIBER_ANNOTATIONS
    void* fake_stack = nullptr;
    // The sanitizer wants the lowest address: a top of 0x9000 and a size of 0x1000 give 0x8000.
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
