// The kernel test fixture: a fresh simulated machine per test, booted with a start-up body (see
// orx_kernel_boot.h), and a log that task bodies append to.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "machine.h"
#include "orx.h"
#include "orx_internal.h"
#include "orx_kernel_boot.h"
#include "quarn_fatal.h"

namespace orxtest {

inline std::vector<std::string> g_log;

inline void log(const std::string& entry) {
    g_log.push_back(entry);
}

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
        boot_kernel(machine);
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
