/*
 * Runs the simulated processors on host threads. Processor 0 works on the caller's own thread,
 * while every other one has a thread that sleeps on a condition variable in its Thread record.
 * Senders of SMIs, start-up IPIs, faults and jobs leave their request in the Processor or the
 * Thread, then take the thread's lock and notify. The target picks the request up in ap_loop or in
 * one of the halting waits. A start goes through start_at to run_started, which does not come
 * back, and a processor that leaves jumps out of whatever it runs to the end of run_processor.
 */
#include "processor_set.h"

#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest_config.h"
#include "guest_memory.h"
#include "machine.h"
#include "stack_switch.h"

namespace simvm {

namespace {
// Set by run_processor for the life of its thread and null on other threads, for which current()
// falls back to processor 0.
thread_local Processor* t_current = nullptr;
} // namespace

// Lock guards Stop, StartAddress and Jobs. The flags in Processor are atomics that are set outside
// it, so their senders still have to pass through Lock before notifying (see wake).
struct ProcessorSet::Thread {
    std::thread Host;
    std::mutex Lock;
    std::condition_variable Wake;
    bool Stop = false;
    // Any value from 0 up is a start address, 0 included; -1 means that no start is waiting.
    std::int64_t StartAddress = -1; // a start-up IPI after an INIT: where the processor starts
    std::uint64_t Signals = 0;      // bumped by every delivery aimed at the processor
    struct Job {
        std::function<void()> Work;
        std::shared_ptr<std::atomic<bool>> Done;
    };
    // First in, first out. ap_loop takes one job per pass, so latched SMIs are delivered before
    // each job.
    std::deque<Job> Jobs;
    // Where a processor that leaves the machine (an eject) ends its thread.
    std::jmp_buf Retire;
};

ProcessorSet::ProcessorSet() = default;

ProcessorSet::~ProcessorSet() {
    stop_threads();
}

// Every thread gets its Stop flag before the first join, so they wind down side by side. A job
// that is running is not interrupted: the join lasts until its thread looks at Stop again.
void ProcessorSet::stop_threads() {
    for (auto& thread : Threads) {
        {
            std::lock_guard<std::mutex> guard(thread->Lock);
            thread->Stop = true;
        }
        thread->Wake.notify_all();
    }
    for (auto& thread : Threads) {
        if (thread->Host.joinable()) {
            thread->Host.join();
        }
    }
    Threads.clear();
}

void ProcessorSet::reset(const GuestConfig& config) {
    start(1, config);
}

// Ends the old threads before dropping their processors, because each thread holds references to
// its Processor and Thread. A processor without an entry in apic_ids gets its index as ID: count 3
// with IDs {0, 4} gives 0, 4 and 2.
void ProcessorSet::start(unsigned count, const GuestConfig& config,
                         const std::vector<std::uint32_t>& apic_ids) {
    if (count == 0) {
        std::fprintf(stderr, "sim/vm: a machine needs at least one processor\n");
        std::abort();
    }
    stop_threads();
    Count.store(0);
    ResetThroughJumpTable.store(false);
    All.clear();
    // Room for the maximum is taken now so that add() can append without moving the elements while
    // running threads index both vectors.
    All.reserve(kMaxProcessors);
    Threads.reserve(kMaxProcessors);
    {
        std::lock_guard<std::mutex> guard(StartupLock);
        Startups.clear();
        AnnouncedCode.clear();
    }
    for (unsigned i = 0; i < count; ++i) {
        const std::uint32_t apic_id = i < apic_ids.size() ? apic_ids[i] : i;
        All.push_back(std::make_unique<Processor>(i, apic_id, config.Msrs));
    }
    // Slot 0 stays empty: the boot processor has no thread of its own.
    Threads.push_back(std::make_unique<Thread>());
    for (unsigned i = 1; i < count; ++i) {
        Threads.push_back(std::make_unique<Thread>());
        Processor& processor = *All[i];
        Thread& thread = *Threads[i];
        thread.Host = std::thread([this, &processor, &thread] { run_processor(processor, thread, false); });
    }
    // Published last: the other methods treat an index at or above Count as having no thread to
    // signal.
    Count.store(count);
}

// Count goes up only after both vectors hold the new element, so whoever sees the new count finds
// its entries. Calls must not overlap, since each takes its index from Count.
Processor& ProcessorSet::add(std::uint32_t apic_id, const GuestConfig& config) {
    const unsigned index = Count.load();
    if (index >= kMaxProcessors) {
        std::fprintf(stderr, "sim/vm: no room for another processor\n");
        std::abort();
    }
    All.push_back(std::make_unique<Processor>(index, apic_id, config.Msrs));
    Threads.push_back(std::make_unique<Thread>());
    Processor& processor = *All[index];
    Thread& thread = *Threads[index];
    // Set before the thread exists, because hot_added_loop clears it once the start-up IPI has
    // come.
    processor.WaitingForSipi.store(true);
    thread.Host = std::thread([this, &processor, &thread] { run_processor(processor, thread, true); });
    Count.store(index + 1);
    return processor;
}

// Only records the INIT. The target runs on until startup_ipi uses the flag up and its thread
// picks up the new start address.
void ProcessorSet::init_ipi(Processor& target) {
    // A processor that waits for its start-up IPI keeps waiting; the boot processor ignores INIT here.
    if (target.WaitingForSipi.load() || target.index() == 0 || target.IgnoresInit.load()) {
        return;
    }
    target.InitReceived.store(true);
}

// Announcing the same address again replaces the entry in place, with its new size and steps.
void ProcessorSet::announce_code(std::uint64_t address, std::uint64_t size, AnnouncedSteps steps) {
    std::lock_guard<std::mutex> guard(StartupLock);
    for (Announced& code : AnnouncedCode) {
        if (code.Address == address) {
            code = Announced{address, size, steps};
            return;
        }
    }
    AnnouncedCode.push_back(Announced{address, size, steps});
}

// The end of a range is exclusive: address 0x8000 with size 0x1000 covers 0x8000 to 0x8FFF. The
// search goes on after a hit, so where ranges overlap the one later in the list wins. Null means
// nothing is announced there.
ProcessorSet::AnnouncedSteps ProcessorSet::announced_at(std::uint64_t address) {
    std::lock_guard<std::mutex> guard(StartupLock);
    AnnouncedSteps steps = nullptr;
    for (const Announced& code : AnnouncedCode) {
        if (address >= code.Address && address < code.Address + code.Size) {
            steps = code.Steps;
        }
    }
    return steps;
}

// Comes back only when there is nothing to enter; otherwise run_started takes over the calling
// thread.
void ProcessorSet::enter_announced(Processor& processor, std::uint64_t address) {
    if (processor.index() != 0 && processor.index() < Count.load() && announced_at(address) != nullptr) {
        run_started(processor, address);
    }
}

// Must run on the processor's own thread, without its lock, and not for processor 0, for which
// halt_until_started would return. The steps may not return either: they have to end in a halt or
// by retiring. An address without steps counts as a triple fault and parks the processor until the
// next start.
void ProcessorSet::run_started(Processor& processor, std::uint64_t address) {
    const AnnouncedSteps steps = announced_at(address);
    if (steps == nullptr) {
        processor.TripleFaults.fetch_add(1);
        machine().trace().add(Access{AccessKind::Halt, 8, address, 0, 1, 0, {}, "triple fault"});
        processor.Running.store(false);
        halt_until_started(processor);
    }
    processor.Running.store(true);
    AbandonStackFrames();
    steps(address, processor.Bist);
    std::fprintf(stderr, "sim/vm: the code a start-up IPI started returned\n");
    std::abort();
}

// For a processor with a thread this ends in run_started or retire_current, never in a return.
void ProcessorSet::halt_until_started(Processor& processor) {
    if (processor.index() == 0 || processor.index() >= Count.load()) {
        return;
    }
    Thread& thread = *Threads[processor.index()];
    std::int64_t address = -1;
    {
        std::unique_lock<std::mutex> guard(thread.Lock);
        // A start already delivered keeps the processor running: it takes part in the clock's rounds from the
        // start-up IPI on, however late its thread gets to run.
        if (thread.StartAddress < 0) {
            processor.Running.store(false);
            processor.Halted.store(true);
        }
        // The condition is tested under the lock before sleeping, so a start or stop that came
        // earlier is not missed.
        thread.Wake.wait(guard, [&] { return thread.Stop || thread.StartAddress >= 0; });
        processor.Halted.store(false);
        if (thread.Stop) {
            // retire_current leaves by longjmp, which does not run the guard's destructor, so the
            // lock has to be released by hand first.
            guard.unlock();
            retire_current();
        }
        address = thread.StartAddress;
        thread.StartAddress = -1;
    }
    run_started(processor, static_cast<std::uint64_t>(address));
}

// Waits like halt_until_started, but returns to the caller after a start instead of entering the
// code at the start address.
void ProcessorSet::hold_in_reset(Processor& processor) {
    if (processor.index() == 0 || processor.index() >= Count.load()) {
        return;
    }
    Thread& thread = *Threads[processor.index()];
    std::unique_lock<std::mutex> guard(thread.Lock);
    if (thread.StartAddress < 0) {
        processor.Running.store(false);
        processor.Halted.store(true);
    }
    thread.Wake.wait(guard, [&] { return thread.Stop || thread.StartAddress >= 0; });
    processor.Halted.store(false);
    if (thread.Stop) {
        guard.unlock();
        retire_current();
    }
    // The start-up resumes the processor where it asked; where the IPI pointed does not matter.
    thread.StartAddress = -1;
    processor.Running.store(true);
}

// Returns when the 8 bytes at the monitored address differ from armed, or goes to run_started when
// a start-up arrives. The comparison comes before the first sleep, so a store made between MONITOR
// and MWAIT ends the wait at once.
void ProcessorSet::mwait(Processor& processor, std::uint64_t monitored, std::uint64_t armed) {
    if (processor.index() == 0 || processor.index() >= Count.load()) {
        return;
    }
    Thread& thread = *Threads[processor.index()];
    auto changed = [&] {
        std::uint64_t now = 0;
        std::memcpy(&now, GuestMemory::pointer(monitored), sizeof(now));
        return now != armed;
    };
    std::int64_t address = -1;
    {
        std::unique_lock<std::mutex> guard(thread.Lock);
        if (thread.StartAddress < 0) {
            processor.Running.store(false);
            processor.Halted.store(true);
        }
        // A store to the monitored line wakes the processor; nothing tells the host thread of it, so the
        // wait looks at the line now and then.
        while (!thread.Stop && thread.StartAddress < 0 && !changed()) {
            thread.Wake.wait_for(guard, std::chrono::microseconds(50));
        }
        processor.Halted.store(false);
        if (thread.Stop) {
            guard.unlock();
            retire_current();
        }
        // After a wake-up by a store this is still -1, and the method returns to the code after
        // the MWAIT.
        address = thread.StartAddress;
        thread.StartAddress = -1;
        processor.Running.store(true);
    }
    if (address >= 0) {
        run_started(processor, static_cast<std::uint64_t>(address));
    }
}

// A poll that does not block: a running processor that was sent a new start drops what it is doing
// and begins again at the new address. Taking the address resets it to -1, so one start is acted
// on once.
void ProcessorSet::restart_when_started_again(Processor& processor) {
    if (processor.index() == 0 || processor.index() >= Count.load() || !processor.Running.load()) {
        return;
    }
    Thread& thread = *Threads[processor.index()];
    std::int64_t address = -1;
    {
        std::lock_guard<std::mutex> guard(thread.Lock);
        address = thread.StartAddress;
        thread.StartAddress = -1;
    }
    if (address >= 0) {
        run_started(processor, static_cast<std::uint64_t>(address));
    }
}

namespace {
// Where an SEV-ES AP's reset code goes: the far pointer of the AP jump table, or nowhere.
std::uint64_t JumpTableTarget() {
    constexpr std::uint64_t kTable = 0x80B004, kResetVector = 0xFFFFFFF0;
    static constexpr std::uint8_t kFarJump[5] = {0x2E, 0xFF, 0x2E, 0x0C, 0xB0};
    // Without these bytes in guest memory there is no jump table to follow, and the start goes to
    // the reset vector.
    if (std::memcmp(GuestMemory::pointer(kTable), kFarJump, sizeof(kFarJump)) != 0) {
        return kResetVector;
    }
    std::uint16_t offset = 0, segment = 0;
    std::memcpy(&offset, GuestMemory::pointer(kTable + 8), sizeof(offset));
    std::memcpy(&segment, GuestMemory::pointer(kTable + 10), sizeof(segment));
    // Real-mode address arithmetic: segment 0x9F00 with offset 0x0010 gives 0x9F010.
    return (std::uint64_t{segment} << 4) + offset;
}
} // namespace

// The vector is a page number, so 0x9F starts at 0x9F000 unless resets go through the jump table.
// A processor added at run time needs no INIT for its first start; the others do.
void ProcessorSet::startup_ipi(Processor& target, std::uint8_t vector) {
    const bool through_table = ResetThroughJumpTable.load();
    const std::uint64_t start = through_table ? JumpTableTarget() : std::uint64_t{vector} << 12;
    {
        // Recorded before any check, so the list also holds the IPIs that the target ignores.
        std::lock_guard<std::mutex> guard(StartupLock);
        Startups.push_back(
            StartupIpi{target.index(), vector, machine().clock().now_ns(), start, through_table});
    }
    int waiting = -1;
    // Only the first vector replaces the -1. A repeated IPI falls through to the INIT test and is
    // dropped there, because init_ipi records nothing while the processor waits.
    if (target.WaitingForSipi.load() && target.StartVector.compare_exchange_strong(waiting, vector)) {
        wake(target);
        return;
    }
    // The exchange uses the INIT up, so in the sequence INIT, SIPI, SIPI the second SIPI does
    // nothing. It is tested last, so an IPI dropped for IgnoresSipi leaves the INIT in place.
    if (target.index() == 0 || target.index() >= Count.load() || target.IgnoresSipi.load() ||
        !target.InitReceived.exchange(false)) {
        return;
    }
    start_at(target, start);
}

// Starts the target without an INIT, and forgets a recorded one so that a later start-up IPI does
// not start it over.
void ProcessorSet::create_from_vmsa(Processor& target, std::uint64_t address) {
    if (target.index() == 0 || target.index() >= Count.load()) {
        return;
    }
    target.InitReceived.store(false);
    start_at(target, address);
}

// The caller has to rule out processor 0 and unknown indexes. Addresses must stay below 2^63,
// since a negative value reads as no start. A second start before the thread wakes replaces the
// first.
void ProcessorSet::start_at(Processor& target, std::uint64_t address) {
    Thread& thread = *Threads[target.index()];
    {
        std::lock_guard<std::mutex> guard(thread.Lock);
        thread.StartAddress = static_cast<std::int64_t>(address);
        ++thread.Signals;
        // From the start-up IPI on the processor runs (and the clock waits for it), even before its thread
        // wakes.
        target.Running.store(true);
        target.Halted.store(false);
    }
    thread.Wake.notify_all();
}

// SMIs and other signals wake the thread, but the condition sends it back to sleep; only a stop or
// an eject lets it go on to retire.
void ProcessorSet::halt_for_good(Processor& processor) {
    if (processor.index() == 0 || processor.index() >= Count.load()) {
        return; // the boot processor's thread is the test's: it only pauses
    }
    Thread& thread = *Threads[processor.index()];
    {
        std::unique_lock<std::mutex> guard(thread.Lock);
        processor.Halted.store(true);
        thread.Wake.wait(guard, [&] { return thread.Stop || processor.Ejected.load(); });
    }
    retire_current();
}

// Returns a copy made under the lock, so the caller can walk it while further IPIs are recorded.
std::vector<ProcessorSet::StartupIpi> ProcessorSet::startup_ipis() const {
    std::lock_guard<std::mutex> guard(StartupLock);
    return Startups;
}

// Lets code that runs long without waiting ask whether its thread should end. Processor 0 has no
// thread here and always gets false.
bool ProcessorSet::stopping(const Processor& processor) {
    if (processor.index() == 0 || processor.index() >= Count.load()) {
        return false;
    }
    Thread& thread = *Threads[processor.index()];
    std::lock_guard<std::mutex> guard(thread.Lock);
    return thread.Stop;
}

// Ejected is set before the latch is cleared, because raise_smi refuses SMIs once it sees the
// flag. The Processor object stays in All, which keeps the other indexes valid.
void ProcessorSet::eject(Processor& target) {
    target.Ejected.store(true);
    target.SmiPending.store(false);
    wake(target);
}

// Works on the calling thread's processor and does not return. The jump skips destructors in the
// frames it leaves, so callers must hold no locks. Leave runs first, while those frames still
// exist.
void ProcessorSet::retire_current() {
    Processor& processor = current();
    if (processor.index() == 0 || processor.index() >= Count.load()) {
        std::fprintf(stderr, "sim/vm: the boot processor cannot leave the machine\n");
        std::abort();
    }
    if (Leave != nullptr) {
        Leave(processor);
    }
    std::longjmp(Threads[processor.index()]->Retire, 1);
}

void ProcessorSet::run_processor(Processor& processor, Thread& thread, bool hot_added) {
    t_current = &processor;
    // The first pass gets 0 and enters the loops; the jump from retire_current arrives here with 1
    // and skips them. When hot_added_loop returns, the processor carries on as an ordinary one in
    // ap_loop, which breaks at once if Stop was the reason.
    if (setjmp(thread.Retire) == 0) {
        if (hot_added) {
            hot_added_loop(processor, thread);
        }
        ap_loop(processor, thread);
    }
    processor.Halted.store(true);
    t_current = nullptr;
}

void ProcessorSet::hot_added_loop(Processor& processor, Thread& thread) {
    {
        std::unique_lock<std::mutex> guard(thread.Lock);
        processor.Halted.store(true);
        // An SMI also notifies this thread, but the condition ignores it, so it stays latched
        // until the processor has been started.
        thread.Wake.wait(guard, [&] { return thread.Stop || processor.StartVector.load() >= 0; });
        processor.Halted.store(false);
        if (thread.Stop) {
            return;
        }
    }
    processor.WaitingForSipi.store(false);
    if (RunRealMode == nullptr) {
        std::fprintf(stderr, "sim/vm: a start-up IPI, but no real-mode emulator in this machine\n");
        std::abort();
    }
    RunRealMode(processor, static_cast<std::uint8_t>(processor.StartVector.load()));
}

// Null when no processor has the ID; with duplicate IDs the lowest index wins.
Processor* ProcessorSet::by_apic_id(std::uint32_t apic_id) {
    for (auto& processor : All) {
        if (processor->apic_id() == apic_id) {
            return processor.get();
        }
    }
    return nullptr;
}

Processor& ProcessorSet::current() {
    return t_current != nullptr ? *t_current : *All.front();
}

// The empty-looking locked section matters. A waiter tests its condition under Lock, while flags
// such as SmiPending are set outside it. Without the lock, a flag set and notified between that
// test and the sleep would be missed, and the thread would sleep on.
void ProcessorSet::wake(Processor& target) {
    if (target.index() == 0 || target.index() >= Count.load()) {
        return;
    }
    Thread& thread = *Threads[target.index()];
    {
        std::lock_guard<std::mutex> guard(thread.Lock);
        ++thread.Signals;
    }
    thread.Wake.notify_all();
}

void ProcessorSet::raise_smi(Processor& target) {
    if (target.NeverDeliver.load() || target.Ejected.load()) {
        return;
    }
    // Without SMM on the machine the SMI is only counted: nothing latches it, so a halted processor is not
    // left waiting to take it (and holding back the clock).
    if (TakeSmi == nullptr) {
        target.SmisWithoutSmm.fetch_add(1);
        return;
    }
    target.SmiPending.store(true);
    wake(target);
}

// FaultPending is stored last because it publishes the plain fields before it. deliver_pending
// looks at it only while the processor is in SMM.
void ProcessorSet::inject_page_fault(Processor& target, std::uint64_t address, std::uint64_t error_code,
                                     std::uint64_t rip) {
    target.FaultAddress = address;
    target.FaultErrorCode = error_code;
    target.FaultRip = rip;
    target.FaultPending.store(true);
    wake(target);
}

// Same order as for a page fault, but this one also ends the wait in ap_loop and is taken outside
// SMM too.
void ProcessorSet::inject_exception(Processor& target, int vector, std::uint64_t error_code) {
    target.ExceptionErrorCode = error_code;
    target.ExceptionPending.store(vector);
    wake(target);
}

void ProcessorSet::run_on(Processor& target, std::function<void()> work, bool wait) {
    if (target.index() == 0 || target.index() >= Threads.size()) {
        work(); // the boot processor runs it itself
        return;
    }
    // Shared, because without wait the caller may be gone before the job sets the flag.
    auto done = std::make_shared<std::atomic<bool>>(false);
    Thread& thread = *Threads[target.index()];
    {
        std::lock_guard<std::mutex> guard(thread.Lock);
        thread.Jobs.push_back(Thread::Job{std::move(work), done});
        ++thread.Signals;
    }
    thread.Wake.notify_all();
    while (wait && !done->load()) {
        // The waiting processor keeps taking its own SMIs and faults here, so it does not hold up
        // work that needs it in SMM.
        deliver_pending();
        std::this_thread::yield();
    }
}

// Delivery point for the calling thread's processor. A held processor spins here first. Inside SMM
// only faults are taken and SMIs stay latched; outside, an injected exception goes before the
// SMIs. The loop repeats because another SMI can be latched while TakeSmi runs.
void ProcessorSet::deliver_pending() {
    Processor& processor = current();
    while (processor.Held.load()) {
        std::this_thread::yield();
    }
    if (processor.InSmm.load()) {
        if ((processor.FaultPending.load() || processor.ExceptionPending.load() >= 0) &&
            TakeFault != nullptr) {
            TakeFault(processor);
        }
        return;
    }
    if (processor.ExceptionPending.load() >= 0 && TakeFault != nullptr) {
        TakeFault(processor);
    }
    while (processor.SmiPending.load()) {
        processor.Delivering.store(true);
        // False means that something else, such as an eject, emptied the latch after the loop
        // test. The loop then ends and Delivering is cleared below.
        if (!processor.SmiPending.exchange(false)) {
            continue;
        }
        if (TakeSmi == nullptr) {
            continue; // no SMM on this machine: the SMI goes nowhere
        }
        if (processor.Held.load()) {
            // Held since the check above (before the SMI was raised, as a test holds a processor): the SMI
            // stays latched until the processor is released.
            processor.SmiPending.store(true);
            while (processor.Held.load()) {
                std::this_thread::yield();
            }
            continue;
        }
        const int times = processor.DeliverTwice.load() ? 2 : 1;
        for (int i = 0; i < times; ++i) {
            TakeSmi(processor);
        }
    }
    processor.Delivering.store(false);
}

// Each pass sleeps until there is something to do, then handles it in a fixed order: a stop, a
// start address, pending faults and SMIs, and last a single job.
void ProcessorSet::ap_loop(Processor& processor, Thread& thread) {
    for (;;) {
        Thread::Job job;
        {
            std::unique_lock<std::mutex> guard(thread.Lock);
            if (thread.StartAddress < 0) {
                processor.Halted.store(true);
            }
            thread.Wake.wait(guard, [&] {
                return thread.Stop || !thread.Jobs.empty() || processor.SmiPending.load() ||
                       processor.ExceptionPending.load() >= 0 || thread.StartAddress >= 0;
            });
            processor.Halted.store(false);
            if (thread.Stop) {
                break;
            }
            if (thread.StartAddress >= 0) {
                const auto address = static_cast<std::uint64_t>(thread.StartAddress);
                thread.StartAddress = -1;
                // run_started does not return, so a guard still held here would block the next
                // start_at for this processor.
                guard.unlock();
                run_started(processor, address);
            }
            if (!thread.Jobs.empty()) {
                job = std::move(thread.Jobs.front());
                thread.Jobs.pop_front();
            }
        }
        // Runs without the lock, so that senders can signal the processor while it is in SMM. When
        // only an SMI or exception woke the thread, job is empty and the pass ends after this.
        deliver_pending();
        if (job.Work) {
            job.Work();
            job.Done->store(true);
        }
    }
}

} // namespace simvm
