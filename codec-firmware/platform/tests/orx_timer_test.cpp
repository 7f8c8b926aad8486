// Kernel timers: the delta list, expiry order, re-arming, timed waits and removal with a killed task.
#include "orx_test_support.h"
#include "orx_timer.h"

using namespace orxtest;
using codecsim::RunResult;
using Log = std::vector<std::string>;

namespace {
// Exercises the timer calls from inside simulated tasks and reads the list links, deltas and
// signal bits directly. Task blocks and timers are file-level objects shared by the tests, so each
// body defines the timers it uses before arming them. Kernel time moves through explicit orx_tick
// calls, made in the task body or from the interrupt handler, which makes the expected counts
// exact.
TestTask a, b;
OrxTimer t1, t2, t3;

class TimerTest : public KernelTest {
protected:
    // Runs body in a task of priority 10 that has the kernel to itself.
    void run_in_task(void (*body)()) {
        // The inner lambda captures nothing, so it reaches the body through this static, which is
        // set again before each boot.
        static void (*task_body)();
        task_body = body;
        boot([] { a.define("Timers", 10, [] { task_body(); }); });
        ASSERT_EQ(run(), RunResult::Idle);
    }
};
} // namespace

TEST_F(TimerTest, ZeroTicksSetsTheBitsAtOnceAndStaysDisarmed) {
    run_in_task([] {
        orx_def_timer(&t1, orx_self(), 0x10);
        EXPECT_EQ(orx_set_timer(&t1, 0), 0u);
        EXPECT_EQ(orx_get_sigs(orx_self()), 0x10u);
        EXPECT_EQ(t1.next, nullptr);
        EXPECT_EQ(orx_get_timer(&t1), 0u);
    });
}

TEST_F(TimerTest, ArmingClearsTheBitsAndTimersOfTheSameMomentExpireInReverseOrder) {
    run_in_task([] {
        orx_set_sigs(orx_self(), 0x3);
        orx_def_timer(&t1, orx_self(), 0x1);
        orx_def_timer(&t2, orx_self(), 0x2);
        orx_set_timer(&t1, 5);
        orx_set_timer(&t2, 5);
        EXPECT_EQ(orx_get_sigs(orx_self()), 0u);
        EXPECT_EQ(t2.next, &t1); // the later one stands first
        // Deltas are differences to the timer in front: t2 at the head holds the full 5 and t1
        // adds 0, so orx_get_timer(&t1) sums 5 + 0.
        EXPECT_EQ(t2.delta, 5u);
        EXPECT_EQ(t1.delta, 0u);
        EXPECT_EQ(orx_get_timer(&t1), 5u);
        orx_tick(5);
        EXPECT_EQ(orx_get_sigs(orx_self()), 0x3u);
        EXPECT_EQ(t1.next, nullptr);
        EXPECT_EQ(t2.next, nullptr);
    });
}

TEST_F(TimerTest, LargeTickExpiresCoveredTimersAndShortensTheNext) {
    run_in_task([] {
        orx_def_timer(&t1, orx_self(), 0x1);
        orx_def_timer(&t2, orx_self(), 0x2);
        orx_def_timer(&t3, orx_self(), 0x4);
        orx_set_timer(&t3, 9);
        orx_set_timer(&t1, 3);
        orx_set_timer(&t2, 5);
        // Armed as 9, 3, 5, the list sorts itself to t1, t2, t3: 3, then 3 + 2 = 5, then 5 + 4 =
        // 9.
        EXPECT_EQ(t1.delta, 3u);
        EXPECT_EQ(t2.delta, 2u);
        EXPECT_EQ(t3.delta, 4u);
        // Six ticks use up t1's 3 and t2's 2; the last one comes off t3, 4 - 1 = 3.
        orx_tick(6);
        EXPECT_EQ(orx_get_sigs(orx_self()), 0x3u);
        EXPECT_EQ(orx_get_timer(&t3), 3u);
        orx_tick(2);
        EXPECT_EQ(orx_get_timer(&t3), 1u);
        orx_tick(1);
        EXPECT_EQ(orx_get_sigs(orx_self()), 0x7u);
    });
}

TEST_F(TimerTest, RearmingAndClearingReturnWhatRemained) {
    run_in_task([] {
        orx_def_timer(&t1, orx_self(), 0x1);
        orx_def_timer(&t2, orx_self(), 0x2);
        orx_set_timer(&t1, 10);
        orx_set_timer(&t2, 12);
        orx_tick(4);
        // 10 - 4 = 6 ticks were left. Re-armed with 7, t1 stands before t2, which is due in 12 - 4
        // = 8, so t2's delta is 1 until t1 is removed.
        EXPECT_EQ(orx_set_timer(&t1, 7), 6u);
        EXPECT_EQ(orx_get_timer(&t1), 7u);
        EXPECT_EQ(orx_get_timer(&t2), 8u);
        EXPECT_EQ(orx_clr_timer(&t1), 7u);
        EXPECT_EQ(orx_get_timer(&t2), 8u); // the successor absorbed the removed delta
        EXPECT_EQ(orx_clr_timer(&t1), 0u);
        EXPECT_EQ(orx_get_sigs(orx_self()), 0u);
    });
}

TEST_F(TimerTest, TimedWaitEndsOnExpiryDrivenFromAnInterrupt) {
    g_irq = [this] {
        machine.lower_line(9);
        orx_tick(1);
    };
    boot([this] {
        a.define("Sleeper", 10, [] {
            orx_def_timer(&t1, orx_self(), 0x100);
            uint32_t signals = orx_timed_wait(0x100 | 0x1, &t1, 3);
            log("woke with " + std::to_string(signals));
        });
        // Five ticks are scheduled for a wait of three, so two arrive after the timer has expired.
        for (uint64_t tick = 1; tick <= 5; ++tick) {
            machine.schedule_after(tick * 1000, [this] { machine.raise_line(9); });
        }
    });
    machine.interrupts().write(codecsim::INTC_ENABLE, 1u << 9);
    EXPECT_EQ(run(), RunResult::Idle);
    // 256 is 0x100, the timer's own bit; nothing sets the other awaited bit, 0x1.
    EXPECT_EQ(g_log, Log{"woke with 256"});
    EXPECT_GE(machine.now(), 3000u);
}

TEST_F(TimerTest, KillingATaskDisarmsAllItsTimers) {
    boot([] {
        b.define("Doomed", 5, [] { orx_wait(1); });
        a.define("Killer", 10, [] {
            orx_def_timer(&t1, &b.tcb, 0x1);
            orx_def_timer(&t2, orx_self(), 0x2);
            orx_def_timer(&t3, &b.tcb, 0x4);
            orx_set_timer(&t1, 2);
            orx_set_timer(&t2, 5);
            orx_set_timer(&t3, 8);
            // t1 and t3 signal the killed task and must go. t2 signals the killer and keeps its 5:
            // its delta of 3 takes over t1's 2.
            orx_kill_task(&b.tcb);
            log(std::to_string(orx_get_timer(&t1)) + " " + std::to_string(orx_get_timer(&t2)) + " " +
                std::to_string(orx_get_timer(&t3)));
        });
    });
    EXPECT_EQ(run(), RunResult::Idle);
    EXPECT_EQ(g_log, Log{"0 5 0"});
}
