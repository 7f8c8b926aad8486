// The simulated virtual machine: guest memory, the processors with their observable state for the
// configured guest kind, the port and MMIO buses with their devices, the access trace, the virtual clock
// and the dead-loop hook. One machine per process; reset() starts a fresh boot of the same machine with
// one processor.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "access_trace.h"
#include "debug_console.h"
#include "guest_config.h"
#include "guest_memory.h"
#include "io_bus.h"
#include "local_apic.h"
#include "module_registry.h"
#include "processor_set.h"
#include "virtual_clock.h"

namespace simvm {

// A module that has stopped for good after an assertion, as the dead-loop hook sees it.
struct DeadLoopStop {
    std::string Module;
    std::uint64_t Pauses = 0; // pause hints executed in the loop so far
};

// Called at each pause hint of a stopped module; returning true releases the module (the hook changes the
// watched word, as an outside agent would).
using DeadLoopHandler = std::function<bool(const DeadLoopStop&)>;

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
    // More text for the report printed when a module stops without a handler (a serial port's capture);
    // the tail of the debug console's output is always printed.
    void set_stop_report(std::function<std::string()> report) { StopReport = std::move(report); }
    [[nodiscard]] unsigned dead_loop_entries() const { return DeadLoopEntries; }
    [[nodiscard]] const std::string& last_stopped_module() const { return LastStopped; }
    // The processor that entered the last dead loop.
    [[nodiscard]] unsigned last_stopped_processor() const { return LastStoppedProcessor; }

    // The processors; the state below is the calling thread's processor's.
    ProcessorSet& processors() { return Processors; }
    Processor& processor() { return Processors.current(); }

    // The processor side, used by the instruction implementations.
    CpuidResult cpuid(std::uint32_t leaf, std::uint32_t sub_leaf);
    std::uint64_t read_msr(std::uint32_t index) { return processor().read_msr(index); }
    void write_msr(std::uint32_t index, std::uint64_t value) { processor().write_msr(index, value); }
    // Changes one CPUID leaf of the running guest (a feature a test turns on, another processor vendor).
    void set_cpuid(std::uint32_t leaf, std::uint32_t sub_leaf, CpuidResult result) {
        Config.Cpuid[{leaf, sub_leaf}] = result;
    }
    // RFLAGS.IF of the processor; set after reset, as the DXE phase runs with interrupts enabled.
    [[nodiscard]] bool interrupts_enabled() { return processor().interrupts_enabled(); }
    // Control and descriptor-table registers; cleared by reset() except CR0, which reads as protected mode
    // with paging (PE, ET, NE, WP, PG), as the 64-bit firmware phases run.
    ProcessorRegisters& registers() { return processor().registers(); }
    void set_interrupts_enabled(bool enabled) { processor().set_interrupts_enabled(enabled); }
    [[nodiscard]] bool take_host_call_failure();
    [[nodiscard]] bool td_info_fails() const { return FailTdInfo; }
    void enter_dead_loop(const std::string& module, const volatile std::uint64_t* word);
    void pause(const std::string& module);

    // Models behind instructions that reach outside the processor: the hypervisor of an SEV-ES guest
    // (VMGEXIT), the validation state of SEV-SNP guest pages (PVALIDATE), and whoever must know that a
    // control register changed (the paging guard of SMM). Without a model VMGEXIT does nothing and
    // PVALIDATE fails with 1 (bad input).
    using VmgExitModel = std::function<void(Processor&, const std::string& module)>;
    using PvalidateModel = std::function<std::uint32_t(
        Processor&, std::uint64_t address, std::uint32_t page_size, bool validate, bool& unchanged)>;
    using RmpAdjustModel =
        std::function<std::uint32_t(Processor&, std::uint64_t address, std::uint64_t attributes)>;
    using ControlRegisterObserver = std::function<void(Processor&, int number)>;
    void set_vmg_exit_model(VmgExitModel model) { VmgExit = std::move(model); }
    void set_pvalidate_model(PvalidateModel model) { Pvalidate = std::move(model); }
    void set_rmpadjust_model(RmpAdjustModel model) { RmpAdjust = std::move(model); }
    void set_control_register_observer(ControlRegisterObserver observer) { CrObserver = std::move(observer); }
    void vmg_exit(const std::string& module);
    std::uint32_t pvalidate(std::uint64_t address, std::uint32_t page_size, bool validate, bool& unchanged);
    // RMPADJUST; without a model it fails with 1 (bad input).
    std::uint32_t rmpadjust(std::uint64_t address, std::uint64_t attributes);
    void control_register_written(int number);

    // Serialises the devices: every port and MMIO access of every processor runs under it.
    std::recursive_mutex& bus_lock() { return BusLock; }

    // The virtual clock that time-outs run on. It steps on every pause and every read of the idle port
    // (the ACPI PM timer), so that polling loops see time pass.
    VirtualClock& clock() { return Clock; }
    // One step of the clock for a poll. Time passes in rounds: it steps only once every processor that is
    // taking part (in SMM, or with a latched SMI it has not begun to take, and not held) has executed an
    // instruction since the last step. A host thread that is slow to be scheduled is then not late in
    // virtual time, so what a run does does not depend on the host's load.
    void tick_clock();
    // Reads of this port neither count as progress nor enter the trace: the timer that polling loops read.
    void set_idle_port(std::int32_t port) { IdlePort = port; }
    [[nodiscard]] std::int32_t idle_port() const { return IdlePort; }
    // Called by every boundary instruction but pause and idle-port reads. A run in which no processor
    // makes progress for HangPauses pauses per processor stops the process with a report of where each
    // processor is: a hang fails instead of stalling.
    void note_progress(const std::string& module);
    // An instruction executed in a loop that may spin (an emulated processor's): it counts for the round of
    // the clock but not as progress.
    void note_executed() { mark_round(); }
    void set_hang_pauses(std::uint64_t pauses) { HangPauses = pauses; }

private:
    friend Machine& machine();
    Machine();

    void report_hang();

    VmgExitModel VmgExit;
    PvalidateModel Pvalidate;
    RmpAdjustModel RmpAdjust;
    ControlRegisterObserver CrObserver;
    LocalApicWindow LocalApics;

    GuestConfig Config;
    ProcessorSet Processors;
    std::recursive_mutex BusLock;
    VirtualClock Clock;
    std::int32_t IdlePort = -1;
    std::atomic<std::uint64_t> PausesSinceProgress{0};
    std::atomic<std::uint64_t> RoundMask{0}; // processors that executed an instruction since the last step
    void mark_round();
    std::uint64_t HangPauses = 4000000;
    AccessTrace Trace;
    IoBus Ports;
    IoBus Mmio;
    DebugConsole Console;
    ModuleRegistry Modules;
    unsigned FailHostCalls = 0;
    bool FailTdInfo = false;
    DeadLoopHandler DeadLoop;
    std::function<std::string()> StopReport;
    std::atomic<unsigned> DeadLoopEntries{0};
    std::string LastStopped;
    std::atomic<unsigned> LastStoppedProcessor{0};
    std::atomic<volatile std::uint64_t*> StoppedWord{nullptr};
    std::uint64_t StoppedPauses = 0;
};

// The machine of this process, created (and guest memory mapped) on first use.
Machine& machine();

} // namespace simvm
