// The kernel on the simulated processor: scheduling order, critical sections, signals from interrupts,
// killing, status words across switches, and determinism.
#include <algorithm>
#include <cstring>

#include "hal_memory.h"
#include "memory_map.h"
#include "orx_test_support.h"

using namespace orxtest;
using codecsim::RunResult;
using Log = std::vector<std::string>;

namespace {
// Static storage, so control blocks and stacks outlive the boot body that defines the tasks; tests
// reuse them by defining them again.
TestTask a, b, c, h, l, m, k, w1, w2, w3;
OrxCritSect s1, s2;
} // namespace

TEST_F(KernelTest, BootRunsStartupHookInIdleTask) {
    boot([] { log(orx_self()->name); });
    EXPECT_EQ(run(), RunResult::Idle);
    EXPECT_EQ(g_log, Log{"ORX Idle Ta"});
    EXPECT_EQ(orx_idle_task()->priority, 0u);
}

TEST_F(KernelTest, EqualPriorityTasksTakeTurnsWhereTheyBlock) {
    boot([] {
        // Returns a closure that copies name and other, because the task runs it after this
        // factory's frame has gone.
        auto body = [](const char* name, TestTask* other) {
            return [name, other] {
                for (int round = 1; round <= 3; ++round) {
                    log(name + std::to_string(round));
                    // orx_wait leaves signal bits set, so without this clear the next wait would
                    // return at once and the tasks would not alternate.
                    orx_clr_sigs(orx_self(), 1);
                    orx_set_sigs(&other->tcb, 1); // an equal-priority peer does not take over here
                    orx_wait(1);
                }
            };
        };
        // Capturing by reference works because Ctl, at 200, preempts the start-up body immediately
        // and uses body while that frame is still alive.
        c.define("Ctl", 200, [&] {
            a.define("A", 50, body("A", &b));
            b.define("B", 50, body("B", &a));
            // Nothing sets this bit. Ctl blocks for good, which releases A and B only after both
            // exist.
            orx_wait(0x80000000u);
        });
    });
    // A is still waiting after its third round, as is Ctl; tasks blocked with nothing left to wake
    // them count as idle.
    EXPECT_EQ(run(), RunResult::Idle);
    // B was created last, so it stands ahead of A; then they alternate.
    EXPECT_EQ(g_log, (Log{"B1", "A1", "B2", "A2", "B3", "A3"}));
}

TEST_F(KernelTest, CreationPreemptsOnlyWhenStrictlyMoreUrgentAndNotSuspended) {
    boot([] {
        c.define("Run", 50, [] {
            a.define("Equal", 50, [] { log("equal runs"); });
            log("after equal");
            // Suspended and never resumed, so its line must stay out of the log although 70 is the
            // highest priority here.
            h.define(
                "Susp", 70, [] { log("suspended runs"); }, true);
            log("after suspended");
            b.define("Higher", 60, [] { log("higher runs"); });
            log("after higher");
        });
    });
    EXPECT_EQ(run(), RunResult::Idle);
    // When Higher ends the best task is chosen from the head again: Equal, inserted ahead of its peer Run,
    // comes first.
    EXPECT_EQ(g_log, (Log{"after equal", "after suspended", "higher runs", "equal runs", "after higher"}));
}

TEST_F(KernelTest, ContendedOwnerRunsAtLentPriorityUntilItLeavesTheContendedSection) {
    orx_init_crit_sect(&s1);
    orx_init_crit_sect(&s2);
    boot([] {
        // High and Mid are defined first and wait for a signal, so Low can collect both sections
        // before either competes with it.
        h.define("High", 50, [] {
            orx_wait(1);
            orx_enter_crit_sect(&s1);
            log("high has s1");
            orx_leave_crit_sect(&s1);
        });
        m.define("Mid", 30, [] {
            orx_wait(1);
            log("mid runs");
        });
        l.define("Low", 10, [] {
            orx_enter_crit_sect(&s1);
            orx_enter_crit_sect(&s2);
            orx_set_sigs(&h.tcb, 1); // High blocks on s1 and lends its priority
            log("low at " + std::to_string(orx_self()->priority));
            orx_set_sigs(&m.tcb, 1); // Mid is less urgent than the lent priority
            // s2 has no waiter, so leaving it must not end the loan, which belongs to s1.
            orx_leave_crit_sect(&s2);
            log("low left s2 at " + std::to_string(orx_self()->priority));
            // Drops Low from 50 back to 10. High gets s1 and runs, then Mid, signalled long
            // before, and only then does Low reach its last log line.
            orx_leave_crit_sect(&s1);
            log("low left s1 at " + std::to_string(orx_self()->priority));
        });
    });
    EXPECT_EQ(run(), RunResult::Idle);
    EXPECT_EQ(g_log, (Log{"low at 50", "low left s2 at 50", "high has s1", "mid runs", "low left s1 at 10"}));
    // Once nobody holds the section, its saved priority is back at the all-ones value as well.
    EXPECT_EQ(s1.count, 0);
    EXPECT_EQ(s1.owner, ORX_NO_TASK);
    EXPECT_EQ(s1.saved_priority, 0xFFFFFFFFu);
}

// The owner that receives a lent priority is itself waiting for a section of a third task: that section is
// on top of its held stack but not its own, so the third task's saved priority must not be touched.
TEST_F(KernelTest, LendingToAWaitingOwnerLeavesTheSectionItWaitsForAlone) {
    orx_init_crit_sect(&s1);
    orx_init_crit_sect(&s2);
    boot([] {
        // Mid runs first and parks while holding s2, which builds a chain: High waits for Low on
        // s1, and Low waits for Mid on s2.
        m.define("Mid", 20, [] {
            orx_enter_crit_sect(&s2);
            orx_wait(1);
            orx_leave_crit_sect(&s2);
            log("mid at " + std::to_string(orx_self()->priority));
        });
        l.define("Low", 10, [] {
            orx_enter_crit_sect(&s1);
            orx_enter_crit_sect(&s2); // waits for Mid, less urgent than Mid: nothing is lent
            log("low got s2 at " + std::to_string(orx_self()->priority));
            orx_leave_crit_sect(&s2);
            orx_leave_crit_sect(&s1);
            log("low at " + std::to_string(orx_self()->priority));
        });
        h.define("High", 50, [] {
            orx_enter_crit_sect(&s1); // lends 50 to Low, which waits for s2
            log("high has s1");
            orx_leave_crit_sect(&s1);
        });
        // Sent only after High has blocked, so the loan to Low is in place before s2 changes
        // hands. Mid leaves s2, and Low, now at 50, takes over at once.
        orx_set_sigs(&m.tcb, 1);
    });
    EXPECT_EQ(run(), RunResult::Idle);
    EXPECT_EQ(g_log, (Log{"low got s2 at 50", "high has s1", "mid at 20", "low at 10"}));
    // Had the loan been recorded in s2, Mid would have left it with a wrong priority instead of
    // its own 20.
    EXPECT_EQ(m.tcb.priority, 20u);
}

TEST_F(KernelTest, EqualWaitersGetTheSectionLastComeFirstServed) {
    orx_init_crit_sect(&s1);
    boot([] {
        auto waiter = [](const char* name) {
            return [name] {
                orx_enter_crit_sect(&s1);
                log(name);
                orx_leave_crit_sect(&s1);
            };
        };
        l.define("Owner", 10, [&] {
            orx_enter_crit_sect(&s1);
            // Keeps s1 held while both waiters run, block on it and queue up.
            orx_wait(1);
            log("owner leaves");
            orx_leave_crit_sect(&s1);
        });
        w1.define("W1", 40, waiter("W1"));
        w2.define("W2", 40, waiter("W2"));
        orx_set_sigs(&l.tcb, 1);
    });
    EXPECT_EQ(run(), RunResult::Idle);
    // Both wait at 40. W2 queued last and is served first; W1 gets the section when W2 leaves it.
    EXPECT_EQ(g_log, (Log{"owner leaves", "W2", "W1"}));
}

TEST_F(KernelTest, NestingAndHeldSectionLimitsAreReachable) {
    static OrxCritSect sections[ORX_MAX_HELD_SECTIONS];
    boot([] {
        a.define("Limits", 10, [] {
            // 255 is the deepest nesting a section allows; one more entry would stop the
            // processor.
            for (int depth = 0; depth < 255; ++depth) {
                orx_enter_crit_sect(&s1);
            }
            log("count " + std::to_string(s1.count));
            // Every entry needs its own leave. s1 has to be free before the next loop, because it
            // would otherwise occupy one of the eight held slots.
            for (int depth = 0; depth < 255; ++depth) {
                orx_leave_crit_sect(&s1);
            }
            for (auto& section : sections) {
                orx_init_crit_sect(&section);
                orx_enter_crit_sect(&section);
            }
            log("held " + std::to_string(orx_held_count(orx_self())));
            // Runs from the last section to the first, since leaving any but the most recently
            // entered one is fatal.
            for (int index = 7; index >= 0; --index) {
                orx_leave_crit_sect(&sections[index]);
            }
            log("held " + std::to_string(orx_held_count(orx_self())) + ", s1 count " +
                std::to_string(s1.count));
        });
    });
    // In time although it follows boot(), because the task body only executes inside run().
    orx_init_crit_sect(&s1);
    EXPECT_EQ(run(), RunResult::Idle);
    EXPECT_EQ(g_log, (Log{"count 255", "held 8", "held 0, s1 count 0"}));
}

TEST_F(KernelTest, SignalFromInterruptSwitchesOnlyAtInterruptExit) {
    static bool done = false;
    // The static keeps its value if the test is repeated in one process, and a stale true would
    // let Low skip its loop.
    done = false;
    g_irq = [this] {
        // The line is dropped before anything else, so the same request is not still pending when
        // the handler returns.
        machine.lower_line(4);
        orx_set_sigs(&h.tcb, 1);
        // High is ready by now, yet the current task must still be Low: the switch waits for the
        // interrupt exit.
        log("irq still in " + machine.current_task());
    };
    boot([this] {
        h.define("High", 50, [] {
            orx_wait(1);
            log("high woke");
            done = true;
        });
        l.define("Low", 10, [this] {
            machine.schedule_after(100, [this] { machine.raise_line(4); });
            // Low never blocks, so High can only get in through the interrupt. hal_relax gives the
            // simulated processor points at which to deliver it.
            while (!done) {
                hal_relax();
            }
            // The mask bits must be clear again, which shows that Low got back its own status word
            // and not the handler's.
            log("low resumed, irq mask " + std::to_string(hal_psr_get() & HAL_PSR_IRQ_MASK));
        });
    });
    machine.interrupts().write(codecsim::INTC_ENABLE, 1u << 4);
    EXPECT_EQ(run(), RunResult::Idle);
    EXPECT_EQ(g_log, (Log{"irq still in Low", "high woke", "low resumed, irq mask 0"}));
    // Only its first run (at creation) was a task-level switch; the interrupt exit does not count.
    EXPECT_EQ(h.tcb.switch_in_count, 1u);
}

TEST_F(KernelTest, SignalFromInterruptToLessUrgentTaskDoesNotSwitch) {
    g_irq = [this] {
        machine.lower_line(4);
        orx_set_sigs(&l.tcb, 1);
    };
    boot([this] {
        // Defined before High so that it is already waiting when the interrupt signals it.
        l.define("Low", 10, [] {
            orx_wait(1);
            log("low woke");
        });
        h.define("High", 50, [this] {
            machine.raise_line(4);
            // Leaves room for the interrupt to be delivered while High is still running. Low
            // becomes ready then, but only runs once High has ended.
            for (int spin = 0; spin < 10; ++spin) {
                hal_relax();
            }
            log("high done");
        });
    });
    machine.interrupts().write(codecsim::INTC_ENABLE, 1u << 4);
    EXPECT_EQ(run(), RunResult::Idle);
    EXPECT_EQ(g_log, (Log{"high done", "low woke"}));
}

TEST_F(KernelTest, KillingOwnerHandsEachSectionToItsBestWaiter) {
    orx_init_crit_sect(&s1);
    orx_init_crit_sect(&s2);
    boot([] {
        auto waiter = [](const char* name, OrxCritSect* section) {
            return [name, section] {
                orx_enter_crit_sect(section);
                log(name);
                orx_leave_crit_sect(section);
            };
        };
        // Takes both sections and waits for a signal that is not sent, so it dies as their owner.
        k.define("Victim", 20, [] {
            orx_enter_crit_sect(&s1);
            orx_enter_crit_sect(&s2);
            orx_wait(1);
        });
        // W1 at 30 and W3 at 25 queue on s1 and W2 at 40 on s2, so the hand-over has to choose a
        // waiter separately for each section.
        w1.define("W1", 30, waiter("W1 got s1", &s1));
        w2.define("W2", 40, waiter("W2 got s2", &s2));
        w3.define("W3", 25, waiter("W3 got s1", &s1));
        log("kill");
        orx_kill_task(&k.tcb);
    });
    EXPECT_EQ(run(), RunResult::Idle);
    // The kill gives s2 to W2 and s1 to W1. W2 runs first as the more urgent, and W3 gets s1 only
    // when W1 leaves it.
    EXPECT_EQ(g_log, (Log{"kill", "W2 got s2", "W1 got s1", "W3 got s1"}));
    // A killed task must be fully unlinked, or a later walk of the task list would follow stale
    // pointers.
    EXPECT_EQ(k.tcb.next, nullptr);
    EXPECT_EQ(k.tcb.previous, nullptr);
    // The waiters have ended too, so a count of 0 also shows that the idle task is not counted.
    EXPECT_EQ(orx_state.task_count, 0u);
}

TEST_F(KernelTest, KillingWaiterRemovesItFromTheWaiterList) {
    orx_init_crit_sect(&s1);
    boot([] {
        l.define("Owner", 10, [] {
            orx_enter_crit_sect(&s1);
            orx_wait(1);
            orx_leave_crit_sect(&s1);
            log("owner left");
        });
        // Preempts on creation and blocks on s1 at once, so it is killed while on the waiter list.
        w1.define("W1", 30, [] {
            orx_enter_crit_sect(&s1);
            log("W1 must not run");
        });
        orx_kill_task(&w1.tcb);
        log(s1.waiters == ORX_NO_TASK ? "no waiters" : "waiters left");
        // Lets the owner leave s1 after the kill. A leftover entry would hand the section to a
        // dead task.
        orx_set_sigs(&l.tcb, 1);
    });
    EXPECT_EQ(run(), RunResult::Idle);
    EXPECT_EQ(g_log, (Log{"no waiters", "owner left"}));
}

TEST_F(KernelTest, ATaskThatEndsWithTheSchedulerLockedLeavesSchedulingEnabled) {
    boot([] {
        a.define("Locker", 20, [] {
            // Locked twice, so that undoing a single level when the task ends would not be enough
            // for After to run.
            orx_sched_lock();
            orx_sched_lock();
            log("locker ends locked");
        });
        b.define("After", 10, [] {
            log(std::string("after runs, locked ") + (orx_is_sched_locked() ? "yes" : "no") + ", count " +
                std::to_string(orx_state.sched_lock_count));
        });
    });
    EXPECT_EQ(run(), RunResult::Idle);
    EXPECT_EQ(g_log, (Log{"locker ends locked", "after runs, locked no, count 0"}));
}

TEST_F(KernelTest, WaitForSetBitReturnsAtOnceAndKeepsIt) {
    boot([this] {
        a.define("Waiter", 10, [this] {
            // Sets bits 0 and 2 while the wait below asks for bit 2 only, so the result tells
            // whether the full set or just the match is returned.
            orx_set_sigs(orx_self(), 0x5);
            std::size_t before = machine.trace().size();
            uint32_t result = orx_wait(0x4);
            log(std::to_string(result) + " " + std::to_string(orx_get_sigs(orx_self())) + " " +
                std::to_string(machine.trace().size() - before));
        });
    });
    EXPECT_EQ(run(), RunResult::Idle);
    // The wait returns all pending bits (5), they are still set afterwards (5), and no trace event
    // was recorded (0), so there was no switch.
    EXPECT_EQ(g_log, Log{"5 5 0"});
}

TEST_F(KernelTest, StatusWordTravelsWithTheTask) {
    boot([] {
        a.define("Masked", 20, [] {
            // Blocks with interrupts masked. The idle task must then run unmasked, and the mask
            // must return together with this task.
            orx_int_lock();
            orx_wait(1);
            log("masked resumes with I=" + std::to_string((hal_psr_get() & HAL_PSR_IRQ_MASK) != 0));
            orx_int_free();
            log("after free I=" + std::to_string((hal_psr_get() & HAL_PSR_IRQ_MASK) != 0));
        });
        log("idle runs with I=" + std::to_string((hal_psr_get() & HAL_PSR_IRQ_MASK) != 0));
        orx_set_sigs(&a.tcb, 1);
    });
    EXPECT_EQ(run(), RunResult::Idle);
    EXPECT_EQ(g_log, (Log{"idle runs with I=0", "masked resumes with I=1", "after free I=0"}));
}

TEST_F(KernelTest, InterruptLockNestsAndOnlyTheOutermostFreeUnmasks) {
    boot([] {
        auto masked = [] { return (hal_psr_get() & (HAL_PSR_IRQ_MASK | HAL_PSR_FIQ_MASK)) != 0 ? "M" : "U"; };
        std::string states;
        orx_int_lock();
        orx_int_lock();
        states += masked();
        orx_int_free();
        states += masked();
        orx_int_free();
        states += masked();
        // The raw calls return the mask bits that were in force before them.
        uint32_t previous = orx_int_lock_raw();
        states += std::to_string(previous) + masked();
        previous = orx_int_free_raw();
        states += std::to_string(previous) + masked();
        log(states);
    });
    EXPECT_EQ(run(), RunResult::Idle);
    // Two locks give M, one free still M, the second free U. The raw lock returns 0 and masks; the
    // raw free returns 192, which is 0xC0 with both the IRQ and FIQ bits, and unmasks.
    EXPECT_EQ(g_log, Log{"MMU0M192U"});
}

TEST_F(KernelTest, InterruptEntryRunsTheHandlerInSystemModeAndKeepsItsDiagnostics) {
    static uint32_t before = 0;
    static uint32_t free_caller = 0;
    g_irq = [this] {
        machine.lower_line(6);
        const uint32_t psr = hal_psr_get();
        log("mode " + std::to_string(psr & HAL_PSR_MODE_MASK) + " irq " +
            std::to_string((psr & HAL_PSR_IRQ_MASK) != 0) + " fiq " +
            std::to_string((psr & HAL_PSR_FIQ_MASK) != 0) + " nesting " +
            std::to_string(orx_state.interrupt_nesting) + " isr " + std::to_string(orx_in_isr()));
    };
    boot([this] {
        // Read before the first interrupt, so it still holds the initial marker 0xDEADBEAD.
        before = orx_last_interrupted_address();
        orx_int_lock();
        orx_int_free();
        free_caller = orx_last_int_free_caller();
        machine.raise_line(6);
        // Gives the raised interrupt a point to be delivered, so the handler's line comes before
        // the next log entry.
        hal_relax();
        log("nesting " + std::to_string(orx_state.interrupt_nesting) + " isr " +
            std::to_string(orx_in_isr()));
        // orx_set_cpsr changes mode and mask bits only and returns the status word it replaced.
        const uint32_t previous = orx_set_cpsr(HAL_PSR_MODE_SVC | HAL_PSR_FIQ_MASK | HAL_PSR_THUMB);
        log("previous " + std::to_string(previous) + " now " + std::to_string(orx_get_cpsr()));
        // Puts back the mode and masks the task started with before its body returns.
        orx_set_cpsr(previous);
    });
    machine.interrupts().write(codecsim::INTC_ENABLE, 1u << 6);
    EXPECT_EQ(run(), RunResult::Idle);
    // Mode 31 is ARM system mode: the handler runs there with IRQ masked, FIQ open and one nesting
    // level. The Thumb bit passed to orx_set_cpsr is absent from the value read back.
    EXPECT_EQ(g_log, (Log{"mode 31 irq 1 fiq 0 nesting 1 isr 1", "nesting 0 isr 0",
                          "previous " + std::to_string(HAL_PSR_MODE_SVC) + " now " +
                              std::to_string(HAL_PSR_MODE_SVC | HAL_PSR_FIQ_MASK)}));
    EXPECT_EQ(before, 0xDEADBEADu);
    EXPECT_NE(free_caller, 0u);
    EXPECT_EQ(orx_last_interrupted_address(), hal_irq_interrupted_address());
    EXPECT_NE(orx_last_interrupted_address(), 0xDEADBEADu);
}

TEST_F(KernelTest, SchedulerLockDefersTheSwitchToUnlock) {
    g_irq = [this] {
        machine.lower_line(2);
        orx_set_sigs(&h.tcb, 2);
    };
    boot([this] {
        h.define("High", 50, [] {
            // Either of the two bits ends this wait; the first wake-up comes from bit 0 alone,
            // hence "high 1".
            orx_wait(3);
            log("high " + std::to_string(orx_get_sigs(orx_self())));
            // Needed because the wait does not consume signals. With bit 0 left set, the second
            // wait would return immediately and the interrupt case would go untested.
            orx_clr_sigs(orx_self(), 3);
            orx_wait(3);
            log("high again");
        });
        l.define("Low", 10, [this] {
            orx_sched_lock();
            orx_set_sigs(&h.tcb, 1);
            log("locked, still low");
            // The switch held back since the signal happens inside this call, so High logs before
            // Low takes the lock again.
            orx_sched_unlock();
            orx_sched_lock();
            machine.raise_line(2); // taken at this access's delivery point: no exit switch while locked
            hal_relax();
            log("irq passed, still low");
            orx_sched_unlock();
            log("low end");
        });
    });
    machine.interrupts().write(codecsim::INTC_ENABLE, 1u << 2);
    EXPECT_EQ(run(), RunResult::Idle);
    EXPECT_EQ(g_log, (Log{"locked, still low", "high 1", "irq passed, still low", "high again", "low end"}));
}

TEST_F(KernelTest, ChangingPriorityReordersAndPreemptsOnlyWhenRaisedAboveBest) {
    boot([] {
        c.define("Run", 40, [] {
            // A at 30 and B at 20 are both less urgent than Run at 40, so neither runs when it is
            // created.
            a.define("A", 30, [] { log("A"); });
            b.define("B", 20, [] { log("B"); });
            orx_change_priority(&b.tcb, 35); // still below the running task
            log("raised B to 35");
            // Passes Run's 40, so B preempts inside this call and finishes before Run logs again.
            orx_change_priority(&b.tcb, 45);
            log("back in Run");
            // A at 30 is now more urgent than Run at 5, yet Run keeps the processor until its body
            // ends.
            uint32_t old = orx_change_priority(orx_self(), 5); // lowering does not switch by itself
            log("lowered from " + std::to_string(old));
        });
    });
    EXPECT_EQ(run(), RunResult::Idle);
    EXPECT_EQ(g_log, (Log{"raised B to 35", "B", "back in Run", "lowered from 40", "A"}));
}

TEST_F(KernelTest, TaskStackIsCarvedWithGuardWordsAndAlignedBase) {
    static uint8_t* stack;
    boot([] {
        stack = static_cast<uint8_t*>(hal_fw_ptr(FW_WORKLOOP_AREA_BASE));
        orx_def_task(
            &a.tcb, stack + 2, 4096, 10, [](void*) { log("ran"); }, nullptr, "A-very-long-name", true);
    });
    EXPECT_EQ(run(), RunResult::Idle);
    EXPECT_EQ(a.tcb.stack_base, stack + 4);
    EXPECT_EQ(a.tcb.stack_size, 4094u);
    // The name keeps its first 11 characters.
    EXPECT_STREQ(a.tcb.name, "A-very-long");
    EXPECT_EQ(a.tcb.self, &a.tcb);
    // Four guard words sit at the low end of the stack, starting at the aligned base.
    for (uint32_t word = 0; word < 4; ++word) {
        EXPECT_EQ(machine.read32(FW_WORKLOOP_AREA_BASE + 4 + 4 * word), 0xA5A5A5A5u);
    }
    HalContextFrame frame;
    // The task was created suspended and has not run, so this is still the first frame as
    // orx_def_task built it.
    std::memcpy(&frame, reinterpret_cast<void*>(a.tcb.saved_sp), sizeof frame);
    // Supervisor mode with no mask bits set: a new task starts with interrupts enabled.
    EXPECT_EQ(frame.psr, HAL_PSR_MODE_SVC);
    // Register 10 starts out holding the aligned stack base.
    EXPECT_EQ(frame.r[10], reinterpret_cast<hal_reg_t>(stack + 4));
    EXPECT_LE(a.tcb.saved_sp + sizeof frame, reinterpret_cast<hal_reg_t>(stack + 4 + 4094));
    EXPECT_TRUE(g_log.empty());
}

TEST_F(KernelTest, TheFirstFrameEndsFourBytesBelowTheTopOfTheStack) {
    static uint8_t* stack;
    boot([] {
        stack = static_cast<uint8_t*>(hal_fw_ptr(FW_WORKLOOP_AREA_BASE));
        orx_def_task(
            &a.tcb, stack, 4092, 10, [](void*) { log("ran"); }, nullptr, "A", true);
    });
    EXPECT_EQ(run(), RunResult::Idle);
    const auto top = reinterpret_cast<hal_reg_t>(stack + 4092);
    // With an aligned 4092-byte stack the frame ends at offset 4088, leaving the topmost word
    // outside it.
    EXPECT_EQ(a.tcb.saved_sp + sizeof(HalContextFrame), top - 4);
}

namespace {
// Uses a machine of its own instead of the fixture's, so each call starts from a fresh simulation
// and returns its whole trace as text.
Log run_scenario() {
    codecsim::Machine machine;
    g_log.clear();
    g_irq = [&machine] {
        machine.lower_line(1);
        orx_set_sigs(&h.tcb, 1);
    };
    g_startup = [&machine] {
        h.define("High", 50, [] {
            for (int i = 0; i < 3; ++i) {
                orx_wait(1);
                // Without this clear the later waits would return at once, and High would finish
                // on the first interrupt instead of taking one per round.
                orx_clr_sigs(orx_self(), 1);
            }
        });
        a.define("A", 10, [] { orx_wait(1); });
        // Three separate interrupts, one for each of High's three waits.
        machine.schedule_after(500, [&machine] { machine.raise_line(1); });
        machine.schedule_after(900, [&machine] { machine.raise_line(1); });
        machine.schedule_after(1300, [&machine] { machine.raise_line(1); });
    };
    machine.interrupts().write(codecsim::INTC_ENABLE, 1u << 1);
    boot_kernel(machine);
    EXPECT_EQ(machine.run_until_idle(), RunResult::Idle);
    Log lines;
    for (const auto& event : machine.trace()) {
        lines.push_back(event.to_string());
    }
    // Both functions refer to the local machine, so they must be emptied before it goes out of
    // scope.
    g_irq = nullptr;
    g_startup = nullptr;
    return lines;
}
} // namespace

TEST(KernelDeterminism, SameProgramGivesSameTrace) {
    Log first = run_scenario();
    Log second = run_scenario();
    EXPECT_EQ(first, second);
    // Guards against two traces that agree only because nothing happened: all three scheduled
    // interrupts must appear.
    EXPECT_EQ(std::count_if(first.begin(), first.end(),
                            [](const std::string& line) { return line.find(" irq ") != std::string::npos; }),
              3);
}
