// Push and pop of 60-byte elements through a vsys_queue (node block, mutex, copies in and out), run in a
// firmware task of the simulated processor, against a std::deque guarded by a std::mutex on the host.
// One iteration pushes a burst of elements and pops them all again.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>

#include "task_log_rig.h"
#include "vsys_queue.h"

namespace {

using Element = std::array<uint8_t, 60>;
constexpr uint32_t kBurst = 16;

Element Sample(uint32_t i) {
    Element element{};
    element.fill(static_cast<uint8_t>(i));
    return element;
}

void BM_VsysQueuePushPop60(benchmark::State& state) {
    tasklogtest::TaskLogRig rig;
    static benchmark::State* current = nullptr;
    current = &state;
    const codecsim::RunResult result = rig.Run([] {
        vsys_queue queue;
        if (vsys_queue_Create(&queue, nullptr, sizeof(Element), kBurst, nullptr, 0) != 1) {
            return;
        }
        Element out{};
        for (auto _ : *current) {
            for (uint32_t i = 0; i < kBurst; ++i) {
                const Element element = Sample(i);
                (void)vsys_queue_Push(&queue, &element);
            }
            while (vsys_queue_Pop(&queue, &out) == 1) {
                benchmark::DoNotOptimize(out);
            }
        }
        vsys_queue_Destroy(&queue);
    });
    if (result != codecsim::RunResult::Idle) {
        state.SkipWithError("the firmware stopped");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBurst));
}
BENCHMARK(BM_VsysQueuePushPop60);

void BM_DequeUnderMutexPushPop60(benchmark::State& state) {
    std::deque<Element> queue;
    std::mutex mutex;
    Element out{};
    for (auto _ : state) {
        for (uint32_t i = 0; i < kBurst; ++i) {
            const Element element = Sample(i);
            std::lock_guard lock(mutex);
            queue.push_back(element);
        }
        for (;;) {
            std::lock_guard lock(mutex);
            if (queue.empty()) {
                break;
            }
            out = queue.front();
            queue.pop_front();
            benchmark::DoNotOptimize(out);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBurst));
}
BENCHMARK(BM_DequeUnderMutexPushPop60);

} // namespace
