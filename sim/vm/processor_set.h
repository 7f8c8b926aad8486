// The processors of the simulated machine. Processor 0, the boot processor, runs on whichever thread is
// no other processor's (the test's or the tool's own thread); every further processor gets a host thread
// that sits halted until something is delivered to it. Deliveries (an SMI, an injected fault, a procedure
// that MP services start on an AP) are taken at delivery points: at the end of every boundary instruction
// the processor executes, and in the halted loop of an AP.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "processor.h"

namespace simvm {

struct GuestConfig;

class ProcessorSet {
public:
    ProcessorSet();
    ~ProcessorSet();
    ProcessorSet(const ProcessorSet&) = delete;
    ProcessorSet& operator=(const ProcessorSet&) = delete;

    // Stops every AP thread and leaves the boot processor alone, with the MSRs of the configuration.
    void reset(const GuestConfig& config);
    // Replaces the set by Count processors (APIC IDs 0, 1, ...; or the given ones) and starts the AP
    // threads. The boot processor keeps the calling thread.
    void start(unsigned count, const GuestConfig& config, const std::vector<std::uint32_t>& apic_ids = {});

    [[nodiscard]] unsigned count() const { return Count.load(); }
    Processor& at(unsigned index) { return *All.at(index); }
    Processor* by_apic_id(std::uint32_t apic_id);
    // The processor of the calling thread.
    Processor& current();

    // Latches an SMI on the processor and wakes it when it is halted.
    void raise_smi(Processor& target);

    // --- Hot plug ---
    // A processor added at run time (its slot gets the next index): it waits for a start-up IPI with the
    // default SMBASE; the IPI starts it in real mode at the page it names, where it runs (its first SMI
    // included) on the real-mode emulator until it halts, and then as every other processor.
    Processor& add(std::uint32_t apic_id, const GuestConfig& config);
    // An INIT or start-up IPI for the processor; a start-up IPI starts one that waits for it (a hot-added
    // one), or one that took an INIT: it then runs the code announced at the page the vector names on its
    // own thread, and a page without announced code is a triple fault the processor records.
    void init_ipi(Processor& target);
    void startup_ipi(Processor& target, std::uint8_t vector);
    // An SEV-SNP AP the hypervisor creates from its VMSA: it drops what it was doing and runs the code
    // announced at Address (the VMSA's CS base + RIP) on its own thread, without INIT or start-up IPI.
    void create_from_vmsa(Processor& target, std::uint64_t address);
    struct StartupIpi {
        unsigned Target;
        std::uint8_t Vector;
        std::uint64_t TimeNs;          // virtual time
        std::uint64_t Start = 0;       // where the processor began, had it taken an INIT (see below)
        bool ThroughJumpTable = false; // the start went through the SEV-ES AP jump table
    };
    // An SEV-ES guest's APs begin at the firmware's reset code, which jumps on through the SEV-ES AP jump
    // table at 0x80B004 (bytes 2E FF 2E 0C B0, then offset and segment at 0x80B00C): with this set a
    // start-up IPI starts the processor where the table points, and at the reset vector 0xFFFFFFF0 (no
    // announced code there: a triple fault) when the table holds no such jump. Until the next start().
    void set_reset_through_jump_table(bool through) { ResetThroughJumpTable = through; }
    [[nodiscard]] std::vector<StartupIpi> startup_ipis() const;
    // Code the firmware copied and announced (CpuAnnounceCode): a start-up IPI at its first page runs Steps.
    using AnnouncedSteps = void(__attribute__((ms_abi)) *)(std::uint64_t address,
                                                           std::uint32_t eax); // EFIAPI
    void announce_code(std::uint64_t address, std::uint64_t size, AnnouncedSteps steps);
    // A halt with interrupts disabled outside SMM of a processor that a start-up IPI started: it waits for
    // the next INIT and start-up IPI, and runs the code they start (never returning), or leaves at teardown.
    void halt_until_started(Processor& processor);
    // The AP reset hold of an SEV-ES processor (its VMGEXIT asked for it): the processor waits, halted, for
    // the next INIT and start-up IPI and then returns to the code that asked (or leaves at teardown).
    void hold_in_reset(Processor& processor);
    // A jump of the processor to Address that lands in announced code runs its steps (never returning);
    // returns when nothing is announced there.
    void enter_announced(Processor& processor, std::uint64_t address);
    // MWAIT with interrupts disabled of a processor a start-up IPI started: it waits, halted, until the
    // monitored 8 bytes no longer hold Armed, or until an INIT and start-up IPI start it again (running
    // their code, never returning), or leaves at teardown.
    void mwait(Processor& processor, std::uint64_t monitored, std::uint64_t armed);
    // A running processor that took an INIT and a start-up IPI since it was started is reset: at its next
    // pause it drops what it was doing and runs the code the IPI starts (never returning). Returns when
    // nothing is pending.
    void restart_when_started_again(Processor& processor);
    // True once the machine is being torn down (a processor running its own loop must return).
    [[nodiscard]] bool stopping(const Processor& processor);
    // The processor leaves the machine: at its next halt its thread ends, and no SMI reaches it again.
    void eject(Processor& target);
    // Called by a halt of the calling thread's processor when it has been ejected; does not return.
    [[noreturn]] void retire_current();
    // A halt with interrupts disabled in SMM: the processor waits until it is ejected (or the machine is
    // torn down) and leaves; returns at once for the boot processor.
    void halt_for_good(Processor& processor);
    // Told of every RSM (the processor, after it).
    using RsmObserver = std::function<void(Processor&)>;
    void set_rsm_observer(RsmObserver observer) { OnRsm = std::move(observer); }
    void rsm_done(Processor& processor) {
        if (OnRsm) {
            OnRsm(processor);
        }
    }
    // What a processor that leaves the machine from inside SMM undoes first (set by the SMM entry model).
    using LeaveEntry = void (*)(Processor&);
    void set_leave_entry(LeaveEntry entry) { Leave = entry; }
    // Runs a processor started by a start-up IPI until it halts (the real-mode emulator).
    using RealModeRun = void (*)(Processor&, std::uint8_t vector);
    void set_real_mode_run(RealModeRun run) { RunRealMode = run; }
    // Injects a page fault (CR2, error code, faulting RIP) or an exception for the next delivery point
    // of the processor inside SMM.
    void inject_page_fault(Processor& target, std::uint64_t address, std::uint64_t error_code,
                           std::uint64_t rip);
    void inject_exception(Processor& target, int vector, std::uint64_t error_code);
    // Runs Work on the AP's thread at its next delivery point outside SMM; Wait blocks until it is done.
    void run_on(Processor& target, std::function<void()> work, bool wait);

    // The delivery point of the calling thread's processor.
    void deliver_pending();

    // What the processor does with a latched SMI and with an injected fault: set by the SMM entry model.
    using SmiEntry = void (*)(Processor&);
    using FaultEntry = void (*)(Processor&);
    void set_smi_entry(SmiEntry entry) { TakeSmi = entry; }
    void set_fault_entry(FaultEntry entry) { TakeFault = entry; }

private:
    void start_at(Processor& target, std::uint64_t address);
    struct Thread;
    void stop_threads();
    void ap_loop(Processor& processor, Thread& thread);
    void wake(Processor& target);

    void hot_added_loop(Processor& processor, Thread& thread);
    [[noreturn]] void run_started(Processor& processor, std::uint64_t address);
    AnnouncedSteps announced_at(std::uint64_t address);
    struct Announced {
        std::uint64_t Address;
        std::uint64_t Size;
        AnnouncedSteps Steps;
    };
    std::vector<Announced> AnnouncedCode;
    void run_processor(Processor& processor, Thread& thread, bool hot_added);

    // Room is kept for every processor the machine can get, so that adding one never moves the others.
    static constexpr unsigned kMaxProcessors = 64;
    std::vector<std::unique_ptr<Processor>> All;
    std::vector<std::unique_ptr<Thread>> Threads;
    std::atomic<unsigned> Count{0};
    std::atomic<bool> ResetThroughJumpTable{false};
    mutable std::mutex StartupLock;
    std::vector<StartupIpi> Startups;
    RsmObserver OnRsm;
    LeaveEntry Leave = nullptr;
    RealModeRun RunRealMode = nullptr;
    SmiEntry TakeSmi = nullptr;
    FaultEntry TakeFault = nullptr;
};

} // namespace simvm
