// Boots the kernel on the simulated processor for tests and benchmarks: the start-up hook runs a body in the
// idle task, the idle hook waits for interrupts, and the IRQ handler runs a supplied function. Free of any
// test framework so that benchmarks share it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "hal_cpu.h"
#include "machine.h"
#include "orx.h"

namespace orxtest {

inline std::function<void()> g_startup;
inline std::function<void()> g_irq;

// A task with its own stack; the entry runs a std::function so bodies can be written inline.
struct TestTask {
    OrxTcb tcb{};
    alignas(16) std::array<uint8_t, 8192> stack{};
    std::function<void()> body;

    static void entry(void* argument) { static_cast<TestTask*>(argument)->body(); }

    void define(const char* name, uint32_t priority, std::function<void()> task_body,
                bool suspended = false) {
        body = std::move(task_body);
        orx_def_task(&tcb, stack.data(), stack.size(), priority, &TestTask::entry, this, name, suspended);
    }
};

// Boots the kernel on machine with g_startup as the start-up body and g_irq as the IRQ handler; either
// may be empty.
inline void boot_kernel(codecsim::Machine& machine) {
    machine.boot([] {
        hal_set_vector(HalVector::Irq, orx_irq_entry);
        orx_set_interrupt_handler(0, [] {
            if (g_irq) {
                g_irq();
            }
        });
        orx_set_startup_hook([] {
            if (g_startup) {
                g_startup();
            }
            return 0;
        });
        orx_set_idle_hook([] {
            hal_wait_for_interrupt();
            return 0;
        });
        orx_init();
    });
}

} // namespace orxtest
