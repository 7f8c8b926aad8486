// The segment registers and the jump out of long mode of the firmware's platform boundary. The jump lands in
// guest code the simulation stands in for (guest_code.h); anything else there is a triple fault, which
// stops the processor for good.
#include "Platform/CpuInstructions.h"

#include "guest_code.h"
#include "machine.h"

namespace {

constexpr std::uint64_t kCr0Paging = 1ull << 31;
constexpr std::uint64_t kEferLongModeEnable = 1ull << 8;
constexpr std::uint64_t kEferLongModeActive = 1ull << 10;

const std::string& Caller(void* return_address) {
    return simvm::machine().modules().module_at(return_address);
}

} // namespace

extern "C" UINT16 CpuReadCs() {
    simvm::machine().note_progress(Caller(__builtin_return_address(0)));
    return simvm::machine().registers().Cs;
}

extern "C" VOID CpuWriteDataSegments(UINT16 Selector) {
    simvm::machine().note_progress(Caller(__builtin_return_address(0)));
    simvm::machine().registers().DataSegment = Selector;
}

extern "C" VOID CpuLeaveLongModeJump(UINT16 CodeSegment, UINT32 Entry, UINT32 StackPointer) {
    simvm::Machine& machine = simvm::machine();
    const std::string& module = Caller(__builtin_return_address(0));
    machine.note_progress(module);
    machine.trace().add(
        simvm::Access{simvm::AccessKind::ModeJump, 4, Entry, StackPointer, 1, CodeSegment, {}, module});
    simvm::ProcessorRegisters& registers = machine.registers();
    registers.Cs = CodeSegment;
    registers.Cr0 &= ~kCr0Paging;
    machine.write_msr(simvm::kMsrEfer,
                      machine.read_msr(simvm::kMsrEfer) & ~(kEferLongModeEnable | kEferLongModeActive));
    if (const simvm::GuestCodeStandIn* stand_in = simvm::GuestCodeAt(Entry)) {
        (*stand_in)(simvm::CodeTransfer{32, Entry, StackPointer, CodeSegment, false, 0, 0});
    }
    machine.processor().TripleFaults.fetch_add(1);
    machine.trace().add(simvm::Access{simvm::AccessKind::Halt, 8, Entry, 0, 1, 0, {}, "triple fault"});
    static const volatile std::uint64_t kNeverReleased = 0;
    machine.enter_dead_loop(module, &kNeverReleased);
    for (;;) {
        CpuPause();
    }
}
