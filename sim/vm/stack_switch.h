// Stack switches outside the boundary's CpuStackSwitch (a stand-in that moves the running stack itself)
// announce the new stack to the address sanitizer through this; nothing without the sanitizer.
#pragma once

#include <cstdint>

namespace simvm {

// The code from here on runs on a stack in guest memory whose top is at or above stack_pointer.
void AnnounceStackSwitch(std::uint64_t stack_pointer);

} // namespace simvm
