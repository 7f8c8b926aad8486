// Running host code on a stack in guest memory: the firmware's stack switch (which never comes back) and
// the call of an interrupt gate's target on its IST stack (which does). Both tell the address sanitizer
// about the stack they move to, so that its bookkeeping follows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace simvm {

// Calls Function(Argument) with the stack pointer at StackTop (aligned down to 16 bytes) and returns
// when it returns. StackSize is how far the stack reaches below StackTop.
void CallOnStack(void (*function)(void*), void* argument, std::uint64_t stack_top, std::size_t stack_size);

} // namespace simvm
