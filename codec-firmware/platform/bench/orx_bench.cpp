// Cost on the simulated processor of the kernel's two switch paths: a signal that wakes a more urgent task
// (task-level switch there and back), and an interrupt whose handler signals a more urgent task (IRQ
// entry, interrupt-exit switch, and the task-level switch back).
#include <functional>

#include <benchmark/benchmark.h>

#include "machine.h"
#include "orx.h"
#include "orx_kernel_boot.h"

namespace {

using orxtest::g_irq;
using orxtest::g_startup;

orxtest::TestTask waiter, driver;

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
    g_startup = [&state] {
        waiter.define("Waiter", 50, waiter_loop);
        driver.define("Driver", 10, [&state] {
            for (auto _ : state) {
                orx_set_sigs(&waiter.tcb, 1);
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
            for (auto _ : state) {
                machine.raise_line(1);
                hal_relax(); // the delivery point: IRQ, exit switch to Waiter, and back when it waits
            }
        });
    };
    boot_and_run(machine);
}
BENCHMARK(BM_InterruptExitSwitch);

} // namespace
