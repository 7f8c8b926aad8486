// Calling host code on a stack in guest memory and coming back: how an interrupt gate's target runs on its
// IST stack, and how a test plays a module that calls another on a stack of its own. The address sanitizer
// is told about both switches, so that its bookkeeping follows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace simvm {

// Calls Function(Argument) with the stack pointer at StackTop (aligned down to 16 bytes) and returns
// when it returns. StackSize is how far the stack reaches below StackTop.
void CallOnStack(void (*function)(void*), void* argument, std::uint64_t stack_top, std::size_t stack_size);

} // namespace simvm
