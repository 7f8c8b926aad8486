// The hardware-reset task: a unit watchdog wakes it, it resets the powered cores under their unit locks
// and clears the watchdog-fired flags once it holds the locks.
#include <gtest/gtest.h>

#include "corectrl_test_support.h"
#include "quarn_hwreset.h"

namespace {

using codecsim::CoreUnit;
using codecsim::RunResult;
using corectrltest::Rig;
using corectrltest::SetPowerCollapse;

// Lets unit watchdogs fire on a simulated rig and checks which cores the reset task resets, how
// often and when. StartResetTask connects the pieces: the watchdog callbacks signal through
// g_resetRef, which points at the event of the task. A test arms a watchdog from firmware or fires
// it from the machine, runs until idle and then reads the recorded register writes, reset counts
// and fired flags.
QuarnHwResetTask g_task;
SignalRef g_resetRef;

// Creates and starts the reset task, binds its reference and registers the watchdog callbacks of core.
void StartResetTask(uint32_t core) {
    QuarnHwResetTask_Initialize(&g_task, QUARN_HWRESET_PRIORITY, "HwRset");
    // The task must be initialised first, because the reference is bound to its event. The
    // reference is handed to core control before the callbacks are registered, so no callback can
    // run without a target.
    QuarnSignal_Bind(&g_resetRef, QuarnHwResetTask_GetEvent(&g_task), QUARN_SIG_HW_RESET);
    QuarnCoreCtrl_BindHwResetSignal(&g_resetRef);
    QuarnHwResetTask_Start(&g_task);
    EXPECT_EQ(QuarnCoreCtrl_RegisterCb(QUARN_CB_CCE_WATCHDOG, QuarnCoreCtrl_CceWatchdogCb,
                                       QuarnCoreCtrl_CceContext(core), core),
              1);
    EXPECT_EQ(QuarnCoreCtrl_RegisterCb(QUARN_CB_SDE_WATCHDOG, QuarnCoreCtrl_SdeWatchdogCb,
                                       QuarnCoreCtrl_SdeContext(core), core),
              1);
}

TEST(HwResetTask, AUnitWatchdogResetsTheCoreAndReinitialisesIt) {
    Rig rig;
    ASSERT_EQ(rig.Boot([] {
        StartResetTask(0);
        // Nothing is running on the unit to finish in time, so the armed watchdog expires and
        // starts the whole sequence.
        QuarnCoreCtrl_SetSdeWatchdog(0, 100);
    }),
              RunResult::Idle);
    EXPECT_EQ(rig.power.resets(0), (std::vector<uint32_t>{codecsim::CORE_RESET_ALL}));
    EXPECT_EQ(rig.core0.core_resets(), 1u);
    EXPECT_EQ(rig.core0.values_written(0x4508), std::vector<uint32_t>{1});
    // 4 is the clear bit of this unit; the CCE watchdog is cleared with 1, as the test with two
    // watchdogs shows.
    EXPECT_EQ(rig.core0.values_written(codecsim::CORE_WATCHDOG_CLEAR), std::vector<uint32_t>{4});
    EXPECT_EQ(QuarnCoreCtrl_SdeWatchdogFired(0), 0u) << "cleared by the reset task";
    EXPECT_EQ(rig.core1.core_resets(), 1u) << "every powered core is reset";
    // The locks were given back.
    EXPECT_EQ(rig.Boot({}), RunResult::Idle);
}

// A session that holds the stream engine of core 0 while it hangs: woken by the same watchdog, it looks at
// the fired flag and the reset count before it gives the unit back.
struct SessionView {
    Rig* rig;
    QuarnThread* thread;
    uint32_t firedSeen;
    uint32_t resetsSeen;
};
SessionView g_session;

void SessionBody(void*) {
    // The lock is taken before the watchdog is armed, so the time-out is certain to happen while
    // the session owns the unit.
    QuarnCoreCtrl_LockSde(0);
    QuarnCoreCtrl_SetSdeWatchdog(0, 100);
    (void)QuarnSignal_WaitBits(&g_session.thread->event, QUARN_SIG_TASK_8);
    // Both values must be read before the unlock. The reset task clears the flag and resets the
    // core once it gets the lock, so a later read could see 0 and 1 instead of 1 and 0.
    g_session.firedSeen = QuarnCoreCtrl_SdeWatchdogFired(0);
    g_session.resetsSeen = g_session.rig->core0.core_resets();
    QuarnCoreCtrl_UnlockSde(0);
}

TEST(HwResetTask, TheResetWaitsForTheSessionAndClearsTheFlagAfterIt) {
    Rig rig;
    // 99 matches neither expected value, so a session that never woke up fails the checks. The rig
    // is passed through this global because the thread body is given no object.
    g_session = SessionView{&rig, nullptr, 99, 99};
    static SignalRef streamRef;
    ASSERT_EQ(rig.Boot([] {
        StartResetTask(0);
        const ThreadParams params{"SdeCr0", 150, SessionBody, nullptr, 2048, false};
        ASSERT_EQ(QuarnThread_Create(&params, &g_session.thread), 0);
        // The event belongs to the thread object, so binding comes after creation, and the thread
        // starts only when its signal is connected to core 0.
        QuarnSignal_Bind(&streamRef, &g_session.thread->event, QUARN_SIG_TASK_8);
        QuarnCoreCtrl_BindTaskSignals(
            0, QuarnCoreTaskSignals{nullptr, nullptr, &streamRef, nullptr, nullptr, nullptr});
        QuarnThread_Start(g_session.thread);
    }),
              RunResult::Idle);
    EXPECT_EQ(g_session.firedSeen, 1u) << "the session can tell the time-out from a completion";
    EXPECT_EQ(g_session.resetsSeen, 0u) << "no reset while the session holds the unit";
    EXPECT_EQ(rig.core0.core_resets(), 1u);
    EXPECT_EQ(QuarnCoreCtrl_SdeWatchdogFired(0), 0u);
}

TEST(HwResetTask, TwoWatchdogsOnOneCoreBeforeTheTaskRunsCauseOneReset) {
    Rig rig;
    ASSERT_EQ(rig.Boot([] { StartResetTask(0); }), RunResult::Idle);
    // The boot has already gone idle, with the reset task waiting. Both watchdogs fire inside one
    // machine event, so the task cannot run between them and finds a single pending signal: two
    // watchdog clears, but one reset.
    rig.machine.schedule_after(1000, [&] {
        rig.core0.fire_unit_watchdog(CoreUnit::Cce);
        rig.core0.fire_unit_watchdog(CoreUnit::Sde);
    });
    EXPECT_EQ(rig.machine.run_until_idle(), RunResult::Idle);
    EXPECT_EQ(rig.core0.values_written(codecsim::CORE_WATCHDOG_CLEAR), (std::vector<uint32_t>{1, 4}));
    EXPECT_EQ(rig.core0.core_resets(), 1u);
    EXPECT_EQ(QuarnCoreCtrl_CceWatchdogFired(0), 0u);
    EXPECT_EQ(QuarnCoreCtrl_SdeWatchdogFired(0), 0u);
}

TEST(HwResetTask, WithCoreOnePoweredOffOnlyCoreZeroIsReset) {
    Rig rig;
    SetPowerCollapse(1);
    ASSERT_EQ(rig.Boot([] {
        // With power collapse enabled a core needs a vote to be powered. Only core 0 gets one, so
        // the reset task has to skip core 1.
        EXPECT_EQ(QuarnCoreCtrl_PowerVoteOn(0), 1);
        StartResetTask(0);
        QuarnCoreCtrl_SetCceWatchdog(0, 100);
    }),
              RunResult::Idle);
    EXPECT_EQ(rig.core0.core_resets(), 1u);
    EXPECT_EQ(rig.core1.core_resets(), 0u);
    EXPECT_TRUE(rig.power.resets(1).empty());
    // The setting outlives the rig, so it is put back for the tests that follow.
    SetPowerCollapse(0);
}

} // namespace
