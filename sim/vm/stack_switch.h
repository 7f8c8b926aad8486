// Stack switches outside the boundary's CpuStackSwitch (a stand-in that moves the running stack itself)
// announce the new stack to the address sanitizer through this; nothing without the sanitizer.
#pragma once

#include <cstdint>

namespace simvm {

// The code from here on runs on a stack in guest memory whose top is at or above stack_pointer.
void AnnounceStackSwitch(std::uint64_t stack_pointer);
// Completes an announced switch for a stand-in that moves the running stack itself (nothing lands on the new
// stack through CpuStackSwitch): later switches may then begin.
void CompleteStackSwitch();
// The frames on the running stack are never returned to (a processor restarted by a start-up IPI drops the
// code it halted in): their sanitizer marks are cleared, so that new frames may reuse the memory.
void AbandonStackFrames();

} // namespace simvm
