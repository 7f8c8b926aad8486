// Every kernel failure stops the processor through assert_loop with source "orx" or its message text.
#include <cstring>
#include <ostream>

#include "orx_test_support.h"

using namespace orxtest;
using codecsim::RunResult;

namespace {

TestTask task, other;
OrxCritSect section, second_section;
// One more than a task may hold, so entering them all in turn fails on the last.
OrxCritSect many[ORX_MAX_HELD_SECTIONS + 1];

// Exactly one of in_task and in_interrupt is set in each case; the test chooses the context by
// which one is not null.
struct FatalCase {
    const char* name;
    void (*in_task)();      // runs in a task of priority 10
    void (*in_interrupt)(); // or in the IRQ handler
    const char* source;
};
void PrintTo(const FatalCase& c, std::ostream* out) {
    *out << c.name;
}

void enter_ninth() {
    for (auto& one : many) {
        orx_init_crit_sect(&one);
        orx_enter_crit_sect(&one);
    }
}
// A section counts up to 255 nested entries, so the first 255 succeed and the 256th stops the
// processor.
void enter_256_times() {
    for (int depth = 0; depth < 256; ++depth) {
        orx_enter_crit_sect(&section);
    }
}
// Sections must be left in reverse order of entry; here second_section is still on top when
// section is left.
void leave_out_of_order() {
    orx_enter_crit_sect(&section);
    orx_enter_crit_sect(&second_section);
    orx_leave_crit_sect(&section);
}
// Owner is more urgent than the victim, so it takes second_section as soon as it is defined. The
// victim enters a section of its own first, which keeps this apart from leaving with none held.
void leave_not_owned() {
    other.define("Owner", 50, [] { orx_enter_crit_sect(&second_section); });
    orx_enter_crit_sect(&section);
    orx_leave_crit_sect(&second_section);
}
// Waiter preempts at 50 and blocks on section. Dropping it to priority 0 leaves the hand-over with
// a waiter on the list but none it can choose.
void handover_without_waiter_priority() {
    orx_enter_crit_sect(&section);
    other.define("Waiter", 50, [] { orx_enter_crit_sect(&section); });
    orx_change_priority(&other.tcb, 0);
    orx_leave_crit_sect(&section);
}
// Owner is less urgent than the victim and only runs once the victim waits. It then still owns
// section, but its held stack no longer lists it, which the victim's contended entry runs into.
void contended_section_missing_from_owner_stack() {
    other.define("Owner", 5, [] {
        orx_enter_crit_sect(&section);
        orx_held_pop(orx_self()); // a corrupted held-section stack
        orx_set_sigs(&task.tcb, 1);
    });
    orx_wait(1); // the owner runs, takes the section and wakes us
    orx_enter_crit_sect(&section);
}

const FatalCase cases[] = {
    {"BestTaskWithoutStart", [] { orx_set_best_task(nullptr); }, nullptr,
     "orx_set_best_task Failure: start_tcb == NULL"},
    {"BestTaskSearchExhausted", [] { orx_set_best_task(orx_idle_task()); }, nullptr,
     "orx_set_best_task Failure: candidate_task == NULL"},
    {"EnterNullSection", [] { orx_enter_crit_sect(nullptr); }, nullptr, "orx"},
    {"TryEnterNullSection", [] { (void)orx_try_enter_crit_sect(nullptr); }, nullptr, "orx"},
    {"NinthHeldSection", enter_ninth, nullptr, "orx"},
    {"NestingBeyond255", enter_256_times, nullptr, "orx"},
    {"EnterWhileSchedulerLocked",
     [] {
         // The section is free, so it is the scheduler lock alone that makes the entry fatal.
         orx_sched_lock();
         orx_enter_crit_sect(&section);
     },
     nullptr, "orx"},
    {"WaitWhileSchedulerLocked",
     [] {
         orx_sched_lock();
         orx_wait(1);
     },
     nullptr, "orx"},
    {"LeaveHoldingNone", [] { orx_leave_crit_sect(&section); }, nullptr, "orx"},
    {"LeaveNotOwned", leave_not_owned, nullptr, "orx"},
    {"LeaveOutOfOrder", leave_out_of_order, nullptr, "orx"},
    {"HandOverWithoutWaiterPriority", handover_without_waiter_priority, nullptr,
     "orx_leave_crit_sect_internals() Failure: save_ptr == NULL"},
    {"ContendedSectionNotHeldByOwner", contended_section_missing_from_owner_stack, nullptr, "orx"},
    {"EnterAtInterruptLevel", nullptr, [] { orx_enter_crit_sect(&section); }, "orx"},
    {"WaitAtInterruptLevel", nullptr, [] { orx_wait(1); }, "orx"},
    {"LeaveAtInterruptLevel", nullptr, [] { orx_leave_crit_sect(&section); }, "orx"},
    {"CreateAtInterruptLevel", nullptr,
     [] {
         orx_def_task(
             &other.tcb, other.stack.data(), 4096, 10, [](void*) {}, nullptr, "X", false);
     },
     "orx"},
};

class KernelFatal : public KernelTest, public ::testing::WithParamInterface<FatalCase> {};

} // namespace

TEST_P(KernelFatal, StopsWithItsSource) {
    const FatalCase& fatal = GetParam();
    orx_init_crit_sect(&section);
    orx_init_crit_sect(&second_section);
    // Static because the lambdas below convert to plain function pointers or capture nothing. It
    // is assigned on each run, since an initialiser would run only for the first case.
    static const FatalCase* current;
    current = &fatal;
    if (fatal.in_interrupt != nullptr) {
        g_irq = [] { current->in_interrupt(); };
        // Enabled and raised before boot, so the interrupt is already pending when the kernel
        // starts.
        machine.interrupts().write(codecsim::INTC_ENABLE, 1);
        machine.raise_line(0);
    }
    boot([] {
        if (current->in_task != nullptr) {
            task.define("Victim", 10, [] { current->in_task(); });
        }
    });
    // Fatal on mismatch, because the record checked below only means something after a halt.
    ASSERT_EQ(run(), RunResult::Halted);
    const QuarnFatalRecord& record = quarn_fatal_record();
    EXPECT_EQ(record.valid, 1u);
    EXPECT_STREQ(record.source, fatal.source);
    EXPECT_GT(record.line, 0);
    EXPECT_EQ(machine.halt_report().reason, "hal_halt");
    // A halted machine stays halted: running it again must not resume the kernel.
    EXPECT_EQ(run(), RunResult::Halted);
}

INSTANTIATE_TEST_SUITE_P(Cases, KernelFatal, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<FatalCase>& info) {
                             // GoogleTest builds test names from this, so each case name must be
                             // unique and purely alphanumeric.
                             return std::string(info.param.name);
                         });

// The counterpart of the cases above: a nonzero condition returns to the caller and leaves the
// fatal record invalid.
TEST_F(KernelTest, AssertLoopWithTrueConditionReturns) {
    boot([] {
        assert_loop(1, 10, "orx", "never");
        log("continued");
    });
    EXPECT_EQ(run(), RunResult::Idle);
    EXPECT_EQ(g_log, std::vector<std::string>{"continued"});
    EXPECT_EQ(quarn_fatal_record().valid, 0u);
}
