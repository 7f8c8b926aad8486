// The image's own reset vector: the start-up routine creates the real components (core controller,
// eight round-robin tasks, hardware-reset task, host driver) and the core controller registers its unit
// locks for the idle loop and the fatal path.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core_register_block.h"
#include "free_running_timer.h"
#include "host_peer.h"
#include "machine.h"
#include "power_reset_block.h"
#include "quarn_idle_units.h"
#include "quarn_main_task.h"
#include "quarn_start.h"
#include "secure_range_block.h"
#include "system_watchdog.h"

namespace {

using codecsim::RunResult;

class ImageStartTest : public ::testing::Test {
protected:
    ImageStartTest() {
        powerReset.connect_core(0, core0);
        powerReset.connect_core(1, core1);
    }

    codecsim::Machine machine;
    codecsim::PowerResetBlock powerReset{machine};
    codecsim::SecureRangeBlock secureRanges{machine};
    codecsim::SystemWatchdog watchdog{machine};
    codecsim::FreeRunningTimer timer{machine};
    codecsim::CoreRegisterBlock core0{machine, 0};
    codecsim::CoreRegisterBlock core1{machine, 1};
    codecsim::HostPeer peer{machine, &QuarnStart_ImageReset};
};

TEST_F(ImageStartTest, CreatesEveryComponentAndRegistersTheUnits) {
    ASSERT_EQ(peer.release(), RunResult::Idle);
    const QuarnMainTasks& tasks = QuarnMain_Tasks();
    for (uint32_t core = 0; core < 2; ++core) {
        for (void* task : tasks.rr[core]) {
            EXPECT_NE(task, nullptr);
        }
    }
    EXPECT_NE(tasks.hwReset, nullptr);
    EXPECT_NE(tasks.hostDriver, nullptr);
    EXPECT_NE(QuarnUnits_Get(), nullptr);
    // Every created task ran up to its first wait.
    std::set<std::string> ran;
    for (const codecsim::TraceEvent& event : machine.trace()) {
        if (event.kind == codecsim::TraceKind::TaskSwitch) {
            ran.insert(event.to);
        }
    }
    for (const char* name : {"HostDr", "HwRset", "WrkCr0", "WrkCr1", "RrdCr0", "RrdCr1", "SdeCr0", "SdeCr1",
                             "VppCr0", "VppCr1"}) {
        EXPECT_EQ(ran.count(name), 1u) << name;
    }
    // The host driver serves the queues once they are ready.
    peer.setup_queues();
    ASSERT_EQ(peer.run(), RunResult::Idle);
    ASSERT_EQ(peer.send({12, 0x10001, 1}), RunResult::Idle);
    ASSERT_FALSE(peer.messages().empty());
    EXPECT_EQ(peer.messages().back().type(), 0x20001u);
}

} // namespace
