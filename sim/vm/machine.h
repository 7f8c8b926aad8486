// The simulated virtual machine: guest memory, the processor's observable state for the configured guest
// kind, the port and MMIO buses with their devices, the access trace and the dead-loop hook. One machine
// per process; reset() starts a fresh boot of the same machine.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "access_trace.h"
#include "debug_console.h"
#include "guest_config.h"
#include "guest_memory.h"
#include "io_bus.h"
#include "module_registry.h"

namespace simvm {

// A module that has stopped for good after an assertion, as the dead-loop hook sees it.
struct DeadLoopStop {
    std::string Module;
    std::uint64_t Pauses = 0; // pause hints executed in the loop so far
};

// Called at each pause hint of a stopped module; returning true releases the module (the hook changes the
// watched word, as an outside agent would).
using DeadLoopHandler = std::function<bool(const DeadLoopStop&)>;

// The processor registers that firmware reads and loads through the boundary, besides MSRs and RFLAGS.IF.
struct ProcessorRegisters {
    std::uint64_t Cr0 = 0;
    std::uint64_t Cr2 = 0;
    std::uint64_t Cr3 = 0;
    std::uint64_t Cr4 = 0;
    std::uint16_t GdtLimit = 0;
    std::uint64_t GdtBase = 0;
    std::uint16_t IdtLimit = 0;
    std::uint64_t IdtBase = 0;
};

class Machine {
public:
    // Clears guest memory, the trace, the devices that others claimed and every injected fault, then
    // applies the guest configuration. The debug console stays on port 0x402.
    void reset(const GuestConfig& config = GuestConfig::of(GuestKind::Plain));

    [[nodiscard]] const GuestConfig& config() const { return Config; }
    AccessTrace& trace() { return Trace; }
    IoBus& ports() { return Ports; }
    IoBus& mmio() { return Mmio; }
    DebugConsole& debug_console() { return Console; }
    ModuleRegistry& modules() { return Modules; }

    // Faults of the TDX module and of the host: the next N host calls for port or MMIO access
    // (sub-functions 30 and 48) report failure; TD information (leaf 1) fails while set.
    void fail_next_host_calls(unsigned count) { FailHostCalls = count; }
    void fail_td_info(bool fail) { FailTdInfo = fail; }

    // The dead-loop hook. Without a handler a stopped module ends the process with a message, so that a
    // test never hangs.
    void set_dead_loop_handler(DeadLoopHandler handler) { DeadLoop = std::move(handler); }
    [[nodiscard]] unsigned dead_loop_entries() const { return DeadLoopEntries; }
    [[nodiscard]] const std::string& last_stopped_module() const { return LastStopped; }

    // The processor side, used by the instruction implementations.
    CpuidResult cpuid(std::uint32_t leaf, std::uint32_t sub_leaf) const;
    // Changes one CPUID leaf of the running guest (a feature a test turns on).
    void set_cpuid(std::uint32_t leaf, std::uint32_t sub_leaf, CpuidResult result) { Config.Cpuid[{leaf, sub_leaf}] = result; }
    std::uint64_t read_msr(std::uint32_t index) const;
    void write_msr(std::uint32_t index, std::uint64_t value) { Msrs[index] = value; }
    // RFLAGS.IF of the processor; set after reset, as the DXE phase runs with interrupts enabled.
    [[nodiscard]] bool interrupts_enabled() const { return InterruptFlag; }
    // Control and descriptor-table registers; cleared by reset() except CR0, which reads as protected mode
    // with paging (PE, ET, NE, WP, PG), as the 64-bit firmware phases run.
    ProcessorRegisters& registers() { return Registers; }
    void set_interrupts_enabled(bool enabled) { InterruptFlag = enabled; }
    [[nodiscard]] bool take_host_call_failure();
    [[nodiscard]] bool td_info_fails() const { return FailTdInfo; }
    void enter_dead_loop(const std::string& module, const volatile std::uint64_t* word);
    void pause(const std::string& module);

private:
    friend Machine& machine();
    Machine();

    GuestConfig Config;
    std::map<std::uint32_t, std::uint64_t> Msrs;
    bool InterruptFlag = true;
    ProcessorRegisters Registers;
    AccessTrace Trace;
    IoBus Ports;
    IoBus Mmio;
    DebugConsole Console;
    ModuleRegistry Modules;
    unsigned FailHostCalls = 0;
    bool FailTdInfo = false;
    DeadLoopHandler DeadLoop;
    unsigned DeadLoopEntries = 0;
    std::string LastStopped;
    volatile std::uint64_t* StoppedWord = nullptr;
    std::uint64_t StoppedPauses = 0;
};

// The machine of this process, created (and guest memory mapped) on first use.
Machine& machine();

} // namespace simvm
