#include "processor_set.h"

#include <cstdio>
#include <cstdlib>

#include "guest_config.h"

namespace simvm {

namespace {
thread_local Processor* t_current = nullptr;
} // namespace

struct ProcessorSet::Thread {
    std::thread Host;
    std::mutex Lock;
    std::condition_variable Wake;
    bool Stop = false;
    std::uint64_t Signals = 0; // bumped by every delivery aimed at the processor
    struct Job {
        std::function<void()> Work;
        std::shared_ptr<std::atomic<bool>> Done;
    };
    std::deque<Job> Jobs;
};

ProcessorSet::ProcessorSet() = default;

ProcessorSet::~ProcessorSet() {
    stop_threads();
}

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

void ProcessorSet::start(unsigned count, const GuestConfig& config,
                         const std::vector<std::uint32_t>& apic_ids) {
    if (count == 0) {
        std::fprintf(stderr, "sim/vm: a machine needs at least one processor\n");
        std::abort();
    }
    stop_threads();
    All.clear();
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
        thread.Host = std::thread([this, &processor, &thread] { ap_loop(processor, thread); });
    }
}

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

void ProcessorSet::wake(Processor& target) {
    if (target.index() == 0 || target.index() >= Threads.size()) {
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
    if (target.NeverDeliver.load()) {
        return;
    }
    target.SmiPending.store(true);
    wake(target);
}

void ProcessorSet::inject_page_fault(Processor& target, std::uint64_t address, std::uint64_t error_code,
                                     std::uint64_t rip) {
    target.FaultAddress = address;
    target.FaultErrorCode = error_code;
    target.FaultRip = rip;
    target.FaultPending.store(true);
    wake(target);
}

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
    auto done = std::make_shared<std::atomic<bool>>(false);
    Thread& thread = *Threads[target.index()];
    {
        std::lock_guard<std::mutex> guard(thread.Lock);
        thread.Jobs.push_back(Thread::Job{std::move(work), done});
        ++thread.Signals;
    }
    thread.Wake.notify_all();
    while (wait && !done->load()) {
        deliver_pending();
        std::this_thread::yield();
    }
}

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

void ProcessorSet::ap_loop(Processor& processor, Thread& thread) {
    t_current = &processor;
    for (;;) {
        Thread::Job job;
        {
            std::unique_lock<std::mutex> guard(thread.Lock);
            processor.Halted.store(true);
            thread.Wake.wait(guard, [&] {
                return thread.Stop || !thread.Jobs.empty() || processor.SmiPending.load() ||
                       processor.ExceptionPending.load() >= 0;
            });
            processor.Halted.store(false);
            if (thread.Stop) {
                break;
            }
            if (!thread.Jobs.empty()) {
                job = std::move(thread.Jobs.front());
                thread.Jobs.pop_front();
            }
        }
        deliver_pending();
        if (job.Work) {
            job.Work();
            job.Done->store(true);
        }
    }
    t_current = nullptr;
}

} // namespace simvm
