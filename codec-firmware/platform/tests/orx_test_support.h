// Boots the kernel on the simulated processor for tests: the start-up hook runs a test body in the idle
// task, the idle hook waits for interrupts, and the IRQ handler runs a test-supplied function.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hal_cpu.h"
#include "machine.h"
#include "orx.h"
#include "orx_internal.h"
#include "quarn_fatal.h"

namespace orxtest {

inline std::function<void()> g_startup;
inline std::function<void()> g_irq;
inline std::vector<std::string> g_log;

inline void log(const std::string& entry) {
    g_log.push_back(entry);
}

// A task with its own stack; the entry runs a std::function so tests can write bodies inline.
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

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_log.clear();
        g_irq = nullptr;
        g_startup = nullptr;
    }
    void TearDown() override {
        g_irq = nullptr;
        g_startup = nullptr;
    }

    // Boots the machine; startup runs once in the idle task's context.
    void boot(std::function<void()> startup) {
        g_startup = std::move(startup);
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

    codecsim::RunResult run() { return machine.run_until_idle(); }

    std::vector<std::string> switches() const {
        std::vector<std::string> names;
        for (const auto& event : machine.trace()) {
            if (event.kind == codecsim::TraceKind::TaskSwitch) {
                names.push_back(event.to);
            }
        }
        return names;
    }

    codecsim::Machine machine;
};

} // namespace orxtest
