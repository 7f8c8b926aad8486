// A mixed allocate/free workload of firmware-like sizes (many small records, some buffers of a few KiB, a
// few large frames), as the same sequence on three allocators side by side: the system heap called from the
// host thread (no simulated task; the heap's lock a stand-in that does nothing), the system heap inside a
// kernel task of the simulated processor (its lock a kernel critical section), and the host's malloc. One
// iteration replays the whole sequence.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "memheap_harness.h"

namespace {

struct Step {
    bool allocate;
    uint32_t size; // allocate: request size
    uint32_t slot; // allocate: slot to fill; free: slot to empty
};

constexpr uint32_t kSlots = 256;

// The same steps for both allocators: allocations into empty slots, frees of full ones, all freed at the end.
std::vector<Step> workload() {
    std::mt19937 random(7u);
    std::vector<Step> steps;
    std::vector<bool> full(kSlots, false);
    for (int i = 0; i < 20000; ++i) {
        const uint32_t slot = random() % kSlots;
        if (full[slot]) {
            steps.push_back({false, 0, slot});
        } else {
            const uint32_t pick = random() % 100;
            const uint32_t size = pick < 75   ? 8 + random() % 248
                                  : pick < 97 ? 256 + random() % 8192
                                              : 65536 + random() % 65536;
            steps.push_back({true, size, slot});
        }
        full[slot] = !full[slot];
    }
    for (uint32_t slot = 0; slot < kSlots; ++slot) {
        if (full[slot]) {
            steps.push_back({false, 0, slot});
        }
    }
    return steps;
}

const std::vector<Step>& steps() {
    static const std::vector<Step> sequence = workload();
    return sequence;
}

template <typename Allocate, typename Release> void replay(Allocate allocate, Release release) {
    void* slots[kSlots] = {};
    for (const Step& step : steps()) {
        if (step.allocate) {
            slots[step.slot] = allocate(step.size);
            benchmark::DoNotOptimize(slots[step.slot]);
        } else {
            release(slots[step.slot]);
            slots[step.slot] = nullptr;
        }
    }
}

int no_lock(MemHeap*) {
    return 0;
}

void BM_MemHeapOnHostMixedWorkload(benchmark::State& state) {
    // The machine only backs the firmware's memory: no processor is booted, and nothing switches.
    codecsim::Machine machine;
    machine.write32(FW_BOOT_PARAMS, memheap_test::kCheckWord);
    machine.write32(FW_BOOT_PARAMS + 4, memheap_test::kGuardWord);
    QuarnHeap_Init(FW_HEAP_BASE, FW_HEAP_END);
    quarn_system_heap.lock = no_lock;
    quarn_system_heap.unlock = no_lock;
    for (auto _ : state) {
        replay([](uint32_t size) { return QuarnHeap_Malloc(size); },
               [](void* memory) { QuarnHeap_Free(memory); });
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * steps().size()));
}
BENCHMARK(BM_MemHeapOnHostMixedWorkload)->Unit(benchmark::kMicrosecond);

void BM_MemHeapInTaskMixedWorkload(benchmark::State& state) {
    memheap_test::HeapMachine machine;
    if (machine.boot()) {
        state.SkipWithError("heap boot stopped");
        return;
    }
    const memheap_test::Outcome outcome = machine.in_task([&state] {
        for (auto _ : state) {
            replay([](uint32_t size) { return QuarnHeap_Malloc(size); },
                   [](void* memory) { QuarnHeap_Free(memory); });
        }
    });
    if (outcome) {
        state.SkipWithError("fatal stop in the heap");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * steps().size()));
}
BENCHMARK(BM_MemHeapInTaskMixedWorkload)->Unit(benchmark::kMicrosecond);

void BM_HostMallocMixedWorkload(benchmark::State& state) {
    for (auto _ : state) {
        replay([](uint32_t size) { return std::malloc(size); }, [](void* memory) { std::free(memory); });
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * steps().size()));
}
BENCHMARK(BM_HostMallocMixedWorkload)->Unit(benchmark::kMicrosecond);

} // namespace
