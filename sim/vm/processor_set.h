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

    [[nodiscard]] unsigned count() const { return static_cast<unsigned>(All.size()); }
    Processor& at(unsigned index) { return *All.at(index); }
    Processor* by_apic_id(std::uint32_t apic_id);
    // The processor of the calling thread.
    Processor& current();

    // Latches an SMI on the processor and wakes it when it is halted.
    void raise_smi(Processor& target);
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
    struct Thread;
    void stop_threads();
    void ap_loop(Processor& processor, Thread& thread);
    void wake(Processor& target);

    std::vector<std::unique_ptr<Processor>> All;
    std::vector<std::unique_ptr<Thread>> Threads;
    SmiEntry TakeSmi = nullptr;
    FaultEntry TakeFault = nullptr;
};

} // namespace simvm
