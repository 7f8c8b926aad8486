// The machine's power collapse and image reload: RAM is kept, devices and the control registers return to
// their power-on state, the processor restarts at its reset vector, and the warm path continues the context
// that slept when power went; a reload starts a new boot generation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hal_boot.h"
#include "hal_cpu.h"
#include "hal_memory.h"
#include "machine.h"
#include "wrapper_registers.h"

using codecsim::Machine;
using codecsim::RunResult;

namespace {

constexpr uint32_t RAM_WORD = 0x100000;

std::vector<std::string> g_steps;
bool g_warm = false;

// The reset vector of the test firmware: the first boot sleeps, the restart after a collapse resumes it.
void Reset() {
    if (g_warm) {
        g_steps.push_back("warm path");
        hal_warm_resume();
    }
    g_steps.push_back("cold path");
    hal_cp15_control_set(HAL_CTRL_ICACHE);
    *hal_fw_ptr_as<volatile uint32_t>(RAM_WORD) = 0x1234;
    hal_reg_write(codecsim::WRAPPER_BASE + codecsim::WRAPPER_FW_STATUS, 1);
    g_warm = true;
    hal_wait_for_interrupt();
    g_steps.push_back("resumed after the wait");
    for (;;) {
        hal_wait_for_interrupt();
    }
}

TEST(PowerCollapseModel, KeepsRamResetsDevicesAndResumesTheSleepingContext) {
    Machine machine;
    codecsim::WrapperRegisters wrapper(machine);
    wrapper.set(codecsim::WRAPPER_UNCACHED_START, 0x40000000u); // the host's own word
    g_steps.clear();
    g_warm = false;
    EXPECT_FALSE(machine.power_collapse(Reset)); // nothing sleeps yet
    machine.boot(Reset);
    ASSERT_EQ(machine.run_until_idle(), RunResult::Idle);
    const uint32_t generation = hal_boot_generation();
    ASSERT_TRUE(machine.power_collapse(Reset));
    EXPECT_EQ(machine.cache().control, 0u);
    EXPECT_EQ(wrapper.status(), 0u);                                       // device state reset
    EXPECT_EQ(wrapper.get(codecsim::WRAPPER_UNCACHED_START), 0x40000000u); // the host's word kept
    EXPECT_EQ(machine.read32(RAM_WORD), 0x1234u);                          // RAM kept
    ASSERT_EQ(machine.run_until_idle(), RunResult::Idle);
    EXPECT_EQ(g_steps, (std::vector<std::string>{"cold path", "warm path", "resumed after the wait"}));
    EXPECT_EQ(hal_boot_generation(), generation); // the firmware's state survived
    EXPECT_FALSE(machine.halted());
    // A reload is a new boot for the firmware's static state.
    machine.reload_image();
    EXPECT_NE(hal_boot_generation(), generation);
}

TEST(PowerCollapseModel, AWarmResumeWithNothingKeptStopsTheRun) {
    Machine machine;
    machine.boot([] { hal_warm_resume(); });
    EXPECT_EQ(machine.run_until_idle(), RunResult::Halted);
    EXPECT_NE(machine.halt_report().reason.find("no context kept over a power collapse"), std::string::npos);
}

} // namespace
