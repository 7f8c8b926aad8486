// Taking and releasing every buffer of a 32-buffer owned pool (VBUF_NewEx always takes the lowest free
// buffer, VBUF_Release gives it back, both under the pool's mutex), run in a firmware task of the
// simulated processor, against a lowest-free search over a bitset on the host.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>

#include "task_log_rig.h"
#include "vbuffer.h"

namespace {

constexpr uint32_t kBuffers = 32;

void BM_VbufNewReleaseAll32(benchmark::State& state) {
    tasklogtest::TaskLogRig rig;
    static benchmark::State* current = nullptr;
    current = &state;
    const codecsim::RunResult result = rig.Run([] {
        VbufPool* pool = nullptr;
        if (VBUF_CreatePool(kBuffers, 256, &pool, VBUF_POOL_OWNED) != 1) {
            return;
        }
        VbufHandle* handles[kBuffers] = {};
        for (auto _ : *current) {
            for (VbufHandle*& handle : handles) {
                uint32_t data = 0;
                uint32_t second = 0;
                VBUF_NewEx(pool, &handle, &data, &second);
                benchmark::DoNotOptimize(data);
            }
            for (uint32_t i = kBuffers; i-- > 0;) {
                benchmark::DoNotOptimize(VBUF_Release(handles[i]));
            }
        }
        VBUF_DestroyPool(&pool);
    });
    if (result != codecsim::RunResult::Idle) {
        state.SkipWithError("the firmware stopped");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBuffers));
}
BENCHMARK(BM_VbufNewReleaseAll32);

void BM_BitsetLowestFreeAll32(benchmark::State& state) {
    uint32_t freeBits = 0xFFFFFFFFu; // bit i set: buffer i is free
    uint32_t taken[kBuffers] = {};
    for (auto _ : state) {
        for (uint32_t& index : taken) {
            index = static_cast<uint32_t>(std::countr_zero(freeBits));
            freeBits &= ~(1u << index);
            benchmark::DoNotOptimize(index);
        }
        for (uint32_t i = kBuffers; i-- > 0;) {
            freeBits |= 1u << taken[i];
        }
        benchmark::DoNotOptimize(freeBits);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBuffers));
}
BENCHMARK(BM_BitsetLowestFreeAll32);

} // namespace
