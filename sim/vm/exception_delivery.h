// Exceptions that a simulated processor delivers through the IDT the firmware loaded: the gate's target
// is called on the gate's stack (its IST stack, else the interrupted one) as the platform header
// (Platform/CpuInterruptGate.h) declares, with an interrupt frame holding the interrupted registers.
#pragma once

#include <cstdint>

#include "Platform/CpuInterruptGate.h"

namespace simvm {

class Processor;

// The gate's target and the stack it runs on, read from the processor's IDT, GDT and TSS; false when the
// IDT has no usable gate for the vector.
struct GateInfo {
    CPU_INTERRUPT_GATE_TARGET Target = nullptr;
    std::uint64_t Stack = 0; // 0: no IST, the interrupted stack
};
bool ReadGate(const Processor& processor, unsigned vector, GateInfo& gate);

// Delivers the exception with the frame built from the processor's known registers (an injected event at a
// delivery point): the target runs on the gate's IST stack; the frame as the target left it is returned
// into the processor's registers.
void DeliverInjectedException(Processor& processor, unsigned vector, std::uint64_t error_code,
                              std::uint64_t rip);

// The delivery point's entry for injected faults and exceptions (ProcessorSet::set_fault_entry).
void TakeInjectedFault(Processor& processor);

// From a host signal: sets up the signal's context (a ucontext_t) so that, when the handler returns, the
// thread runs the gate's target on its stack with a frame of the interrupted registers, and resumes the
// interrupted instruction if the target returns.
bool RedirectToGate(Processor& processor, void* context, unsigned vector, std::uint64_t error_code);

} // namespace simvm
