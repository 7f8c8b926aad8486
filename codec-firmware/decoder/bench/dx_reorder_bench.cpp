// The reverse task's delivery of 128 completions (the reverse queue's capacity) queued in reverse order
// against the same completions queued in order, on a detached host-parsed context in a firmware task of
// the simulated processor. The completions are consumed ones, so nothing reaches the host's queue. One
// iteration queues the 128 and runs the reverse task until every one is delivered.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "dx_commands.h"
#include "dx_layer_rig.h"
#include "task_log_rig.h"

namespace {

constexpr uint32_t kCompletions = 128;
constexpr DxCodecInitialisers kNoSessions = {};

void DeliverCompletions(benchmark::State& state, bool reverseOrder) {
    tasklogtest::TaskLogRig rig;
    static benchmark::State* current = nullptr;
    static bool reversed = false;
    static bool settled = true;
    current = &state;
    reversed = reverseOrder;
    settled = true;
    const codecsim::RunResult result = rig.Run([] {
        dxtest::DxLayerRig layer;
        if (!layer.Open(&kNoSessions)) {
            settled = false;
            return;
        }
        uint32_t base = 0;
        for (auto _ : *current) {
            for (uint32_t i = 0; i < kCompletions; ++i) {
                const uint32_t sequence = base + (reversed ? kCompletions - 1 - i : i);
                const uint32_t message[3] = {12, DX_MSG_CONSUMED, 0};
                uint32_t completion[5];
                (void)dx_QueueToReorder(layer.context, dx_BuildCompletion(completion, sequence, message, 3));
            }
            settled = settled && layer.Settle();
            base += kCompletions;
        }
    });
    if (result != codecsim::RunResult::Idle || !settled) {
        state.SkipWithError("the layer did not deliver every completion");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCompletions));
}

void BM_DxReverseDelivery128InOrder(benchmark::State& state) {
    DeliverCompletions(state, false);
}
BENCHMARK(BM_DxReverseDelivery128InOrder);

void BM_DxReverseDelivery128ReverseOrder(benchmark::State& state) {
    DeliverCompletions(state, true);
}
BENCHMARK(BM_DxReverseDelivery128ReverseOrder);

} // namespace
