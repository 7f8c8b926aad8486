// StartupAllAPs with an empty procedure on 4 and 16 simulated processors (each job wakes the APs by
// INIT-SIPI-SIPI through the local APIC model and polls them to the end), against the host waking as many
// threads directly and waiting until each has answered: the ratio of the two is the cost of the MP services
// and of the simulated start-up over a bare wake-and-join.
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
    for (auto _ : state) {
        if (StartupAllCPUsWorker(Empty, FALSE, TRUE, 0, nullptr) != EFI_SUCCESS) {
            state.SkipWithError("StartupAllAPs failed");
            break;
        }
    }
}
BENCHMARK(StartupAllAPs)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond);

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
