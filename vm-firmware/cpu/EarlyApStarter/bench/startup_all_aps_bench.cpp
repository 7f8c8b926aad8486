// StartupAllAPs with an empty procedure on 4 and 16 simulated processors (each job wakes the APs by
// INIT-SIPI-SIPI through the local APIC model and polls them to the end), against the simulator waking as
// many processor threads directly (a job delivered to each halted AP, joined by a counter), and against the
// host waking as many bare threads: the ratios are the cost of the MP services and of the simulated start-up
// over the simulator's and the host's own wake-and-join. The virtual time a call takes (virtual_us) is
// mostly the 10,000 us INIT delay and the 200 us before the second start-up IPI that every wake-up by
// INIT-SIPI-SIPI waits, one poll of the ACPI timer per microsecond.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Library/PeiAcpiTimerLib.h"
#include "MpInit.h"
#include "MpServices.h"
#include "core_harness.h"

namespace {

VOID EFIAPI Empty(VOID*) {}

class Machine : public core_test::CoreHarness {
public:
    bool Boot(unsigned processors) {
        Start();
        if (Table().InstallPeiMemory(Services(), 0x4000000, 0x1000000) != EFI_SUCCESS) {
            return false;
        }
        AcpiTimerLibConstructor();
        simvm::machine().clock().set_step_ns(1000);
        EFI_HOB_RESOURCE_DESCRIPTOR* hob = nullptr;
        Table().CreateHob(Services(), EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(*hob),
                          reinterpret_cast<VOID**>(&hob));
        hob->ResourceType = EFI_RESOURCE_SYSTEM_MEMORY;
        hob->ResourceAttribute = 0;
        hob->PhysicalStart = 0;
        hob->ResourceLength = 0xA0000;
        IA32_DESCRIPTOR idt{};
        CpuReadIdtr(&idt);
        simvm::machine().processors().start(processors, simvm::machine().config());
        CpuWriteIdtr(&idt);
        CPU_MP_DATA* data = nullptr;
        return MpInitLibInitialize(processors, &data) == EFI_SUCCESS && data->CpuCount == processors;
    }
    ~Machine() {
        simvm::machine().processors().reset(simvm::machine().config());
        Stop();
    }
};

void StartupAllAPs(benchmark::State& state) {
    Machine machine;
    if (!machine.Boot(static_cast<unsigned>(state.range(0)))) {
        state.SkipWithError("the processors did not come up");
        return;
    }
    const std::uint64_t start_ns = simvm::machine().clock().now_ns();
    for (auto _ : state) {
        if (StartupAllCPUsWorker(Empty, FALSE, TRUE, 0, nullptr) != EFI_SUCCESS) {
            state.SkipWithError("StartupAllAPs failed");
            break;
        }
    }
    state.counters["virtual_us"] =
        benchmark::Counter(static_cast<double>(simvm::machine().clock().now_ns() - start_ns) / 1000.0,
                           benchmark::Counter::kAvgIterations);
}
BENCHMARK(StartupAllAPs)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond);

// The simulator's own: Count - 1 halted processor threads each given a job at their delivery point, and
// waited for until every job has run.
void SimulatorWakeAndJoin(benchmark::State& state) {
    const auto processors = static_cast<unsigned>(state.range(0));
    core_test::CoreHarness harness;
    harness.Start();
    IA32_DESCRIPTOR idt{};
    CpuReadIdtr(&idt);
    simvm::machine().processors().start(processors, simvm::machine().config());
    CpuWriteIdtr(&idt);
    std::atomic<unsigned> answered{0};
    for (auto _ : state) {
        answered.store(0);
        for (unsigned n = 1; n < processors; ++n) {
            simvm::machine().processors().run_on(
                simvm::machine().processors().at(n), [&answered] { answered.fetch_add(1); }, false);
        }
        while (answered.load() != processors - 1) {
            std::this_thread::yield();
        }
    }
    simvm::machine().processors().reset(simvm::machine().config());
    harness.Stop();
}
BENCHMARK(SimulatorWakeAndJoin)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond);

// The host's own: Count - 1 threads woken by a generation counter and waited for until each has answered.
void HostWakeAndJoin(benchmark::State& state) {
    const auto aps = static_cast<unsigned>(state.range(0)) - 1;
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable done;
    unsigned generation = 0;
    unsigned answered = 0;
    bool stop = false;
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < aps; ++i) {
        threads.emplace_back([&] {
            unsigned seen = 0;
            std::unique_lock<std::mutex> guard(lock);
            for (;;) {
                wake.wait(guard, [&] { return stop || generation != seen; });
                if (stop) {
                    return;
                }
                seen = generation;
                if (++answered == aps) {
                    done.notify_one();
                }
            }
        });
    }
    for (auto _ : state) {
        std::unique_lock<std::mutex> guard(lock);
        answered = 0;
        ++generation;
        wake.notify_all();
        done.wait(guard, [&] { return answered == aps; });
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        stop = true;
    }
    wake.notify_all();
    for (std::thread& thread : threads) {
        thread.join();
    }
}
BENCHMARK(HostWakeAndJoin)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond);

} // namespace
