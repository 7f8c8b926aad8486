/*
 * Checks that the kernel boots, runs its start-up hook and settles into idle, and that a more
 * urgent task preempts the idle task both when created and when signalled.
 */
#include "orx_test_support.h"

using namespace orxtest;
using codecsim::RunResult;

TEST_F(KernelTest, BootsIdleAndRunsStartupHook) {
    boot([] { log("startup"); });
    EXPECT_EQ(run(), RunResult::Idle);
    EXPECT_EQ(g_log, std::vector<std::string>{"startup"});
    // Task names are cut to 11 characters.
    EXPECT_EQ(machine.current_task(), "ORX Idle Ta");
}

TEST_F(KernelTest, HigherTaskPreemptsAndWaitsForSignal) {
    static TestTask high;
    boot([] {
        high.define("High", 100, [] {
            log("high start");
            orx_wait(1);
            log("high woke");
        });
        log("idle after create");
        orx_set_sigs(&high.tcb, 1);
        log("idle after signal");
    });
    EXPECT_EQ(run(), RunResult::Idle);
    EXPECT_EQ(g_log, (std::vector<std::string>{"high start", "idle after create", "high woke", "idle after signal"}));
}
