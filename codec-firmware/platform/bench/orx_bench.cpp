// Cost on the simulated processor of the kernel's two switch paths: a signal that wakes a more urgent task
// (task-level switch there and back), and an interrupt whose handler signals a more urgent task (IRQ
// entry, interrupt-exit switch, and the task-level switch back). Beside them, in the same run, the floor
// they stand on: the same pair of contexts switching there and back through the bare context switch of
// the virtual processor, and an indirect function call.
#include <cstdint>
#include <functional>

#include <benchmark/benchmark.h>

#include "coroutine.h"
#include "machine.h"
#include "orx.h"
#include "orx_kernel_boot.h"

namespace {

using orxtest::g_irq;
using orxtest::g_startup;

orxtest::TestTask waiter, driver;

// The machine traces every task switch; a long benchmark run drops the trace now and then so that it
// measures the switch, not the growth of a trace of millions of events.
constexpr uint64_t kTraceKeptSwitches = 1024;

void drop_trace_now_and_then(codecsim::Machine& machine, uint64_t& iteration) {
    if (++iteration % kTraceKeptSwitches == 0) {
        machine.clear_trace();
    }
}

void waiter_loop() {
    for (;;) {
        orx_wait(1);
        orx_clr_sigs(orx_self(), 1);
    }
}

void boot_and_run(codecsim::Machine& machine) {
    orxtest::boot_kernel(machine);
    machine.run_until_idle(~0ull >> 2);
}

void BM_SignalWakesMoreUrgentTask(benchmark::State& state) {
    codecsim::Machine machine;
    g_irq = [] {};
    g_startup = [&state, &machine] {
        waiter.define("Waiter", 50, waiter_loop);
        driver.define("Driver", 10, [&state, &machine] {
            uint64_t iteration = 0;
            for (auto _ : state) {
                orx_set_sigs(&waiter.tcb, 1);
                drop_trace_now_and_then(machine, iteration);
            }
        });
    };
    boot_and_run(machine);
}
BENCHMARK(BM_SignalWakesMoreUrgentTask);

void BM_InterruptExitSwitch(benchmark::State& state) {
    codecsim::Machine machine;
    machine.interrupts().write(codecsim::INTC_ENABLE, 1u << 1);
    g_irq = [&machine] {
        machine.lower_line(1);
        orx_set_sigs(&waiter.tcb, 1);
    };
    g_startup = [&state, &machine] {
        waiter.define("Waiter", 50, waiter_loop);
        driver.define("Driver", 10, [&state, &machine] {
            uint64_t iteration = 0;
            for (auto _ : state) {
                machine.raise_line(1);
                hal_relax(); // the delivery point: IRQ, exit switch to Waiter, and back when it waits
                drop_trace_now_and_then(machine, iteration);
            }
        });
    };
    boot_and_run(machine);
}
BENCHMARK(BM_InterruptExitSwitch);

// Two contexts of the virtual processor's switch, there and back per iteration, nothing else.
void BM_BareContextSwitch(benchmark::State& state) {
    codecsim::Coroutine driver_context;
    codecsim::Coroutine* waiter_context = nullptr;
    codecsim::Coroutine partner(
        [&] {
            for (;;) {
                codecsim::Coroutine::switch_to(*waiter_context, driver_context);
            }
        },
        codecsim::Machine::CONTEXT_STACK_SIZE);
    waiter_context = &partner;
    for (auto _ : state) {
        codecsim::Coroutine::switch_to(driver_context, partner);
    }
}
BENCHMARK(BM_BareContextSwitch);

void count_call(uint64_t* counter) {
    ++*counter;
}

// One call through a function pointer the compiler cannot see through.
void BM_IndirectCall(benchmark::State& state) {
    void (*volatile target)(uint64_t*) = &count_call;
    uint64_t counter = 0;
    for (auto _ : state) {
        target(&counter);
    }
    benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_IndirectCall);

} // namespace
