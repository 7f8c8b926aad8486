// One empty SMI (the APM write to the last RSM) on 2, 4 and 8 processors, against the same number of
// host threads crossing a std::barrier twice: the cost of the rendezvous as a ratio to the bare meeting.
#include <benchmark/benchmark.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "machine.h"
#include "smm/smm_machine.h"

namespace {

void EmptySmi(benchmark::State& state) {
    const auto cpus = static_cast<unsigned>(state.range(0));
    simvm::smm::SmmMachine m(simvm::smm::SmmMachineOptions::WithCpus(cpus));
    if (EFI_ERROR(m.Boot())) {
        state.SkipWithError("SecureModeCores did not start");
        return;
    }
    for (auto _ : state) {
        m.Smi(0);
    }
}

// The threads meet twice per iteration, as the processors of an SMI do (arrival and departure).
void BarrierTwice(benchmark::State& state) {
    const auto threads = static_cast<unsigned>(state.range(0));
    std::barrier meeting(static_cast<std::ptrdiff_t>(threads));
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> rounds{0};
    std::vector<std::thread> others;
    for (unsigned i = 1; i < threads; ++i) {
        others.emplace_back([&] {
            while (true) {
                meeting.arrive_and_wait();
                if (stop.load()) {
                    meeting.arrive_and_drop();
                    return;
                }
                meeting.arrive_and_wait();
            }
        });
    }
    for (auto _ : state) {
        meeting.arrive_and_wait();
        meeting.arrive_and_wait();
        rounds.fetch_add(1);
    }
    stop = true;
    meeting.arrive_and_wait();
    meeting.arrive_and_drop();
    for (auto& t : others) {
        t.join();
    }
}

BENCHMARK(EmptySmi)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BarrierTwice)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
