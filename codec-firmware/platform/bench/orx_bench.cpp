// Cost on the simulated processor of the kernel's two switch paths: a signal that wakes a more urgent task
// (task-level switch there and back), and an interrupt whose handler signals a more urgent task (IRQ
// entry, interrupt-exit switch, and the task-level switch back).
#include <array>
#include <functional>

#include <benchmark/benchmark.h>

#include "hal_cpu.h"
#include "machine.h"
#include "orx.h"

namespace {

struct BenchTask {
    OrxTcb tcb{};
    alignas(16) std::array<uint8_t, 8192> stack{};
    std::function<void()> body;
    static void entry(void* self) { static_cast<BenchTask*>(self)->body(); }
    void define(const char* name, uint32_t priority, std::function<void()> task_body) {
        body = std::move(task_body);
        orx_def_task(&tcb, stack.data(), stack.size(), priority, &BenchTask::entry, this, name, false);
    }
};

BenchTask waiter, driver;
std::function<void()> g_startup;
std::function<void()> g_irq;

void waiter_loop() {
    for (;;) {
        orx_wait(1);
        orx_clr_sigs(orx_self(), 1);
    }
}

void boot_and_run(codecsim::Machine& machine) {
    machine.boot([] {
        hal_set_vector(HalVector::Irq, orx_irq_entry);
        orx_set_interrupt_handler(0, [] { g_irq(); });
        orx_set_startup_hook([] {
            g_startup();
            return 0;
        });
        orx_set_idle_hook([] {
            hal_wait_for_interrupt();
            return 0;
        });
        orx_init();
    });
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
