// The interrupt controller driver on the simulated controller: table rules, dispatch order, lines without
// a handler, and the FIQ trap.
#include <algorithm>

#include "orx_test_support.h"
#include "quarn_irq.h"

using namespace orxtest;
using codecsim::RunResult;
using Log = std::vector<std::string>;

namespace {

// Leaves the line raised, unlike acknowledge below, so it is used only where the installation must
// be refused.
void record(void* argument) {
    log(static_cast<const char*>(argument));
}

// Lowers its own line, like a handler that acknowledges its source.
template <uint32_t Line> void acknowledge(void* argument) {
    // Without this the line would stay raised and the dispatcher would find it pending again.
    codecsim::Machine::current().lower_line(Line);
    log(static_cast<const char*>(argument));
}

class IrqTest : public KernelTest {
protected:
    // Only prepares the boot; startup executes once the test calls run. It then runs inside the
    // kernel's start-up hook, after QuarnIrq_Init.
    void boot_with_dispatcher(void (*startup)()) {
        // The hooks are plain function pointers, so their lambdas cannot capture. The static
        // carries the test's body to them.
        static void (*body)();
        body = startup;
        machine.boot([] {
            // The vector and both handlers are set before orx_init starts the kernel, so an
            // interrupt raised by the body already has its whole path to the dispatcher.
            hal_set_vector(HalVector::Irq, orx_irq_entry);
            orx_set_interrupt_handler(0, QuarnIrq_Dispatch);
            orx_set_interrupt_handler(1, QuarnIrq_FiqTrap);
            orx_set_startup_hook([] {
                QuarnIrq_Init(nullptr);
                body();
                return 0;
            });
            orx_set_idle_hook([] {
                hal_wait_for_interrupt();
                return 0;
            });
            orx_init();
        });
    }

    // Counts bus writes to one register, which shows a redundant write that the controller's final
    // state would hide.
    std::size_t writes_to(uint32_t address) {
        const auto& log = machine.bus().write_log();
        return static_cast<std::size_t>(std::count_if(
            log.begin(), log.end(), [address](const auto& write) { return write.address == address; }));
    }
};

} // namespace

// The helper has already called QuarnIrq_Init, so the call in the body is the second. One write to
// each register over both calls means that the repeated one leaves the controller alone.
TEST_F(IrqTest, InitClearsControlAndEnablesTheDoorbellOnce) {
    boot_with_dispatcher([] { QuarnIrq_Init(nullptr); });
    ASSERT_EQ(run(), RunResult::Idle);
    EXPECT_EQ(machine.interrupts().enabled(), 1u << QUARN_IRQ_HOST_DOORBELL_LINE);
    EXPECT_EQ(writes_to(QUARN_IRQ_CONTROL), 1u);
    EXPECT_EQ(writes_to(QUARN_IRQ_ENABLE), 1u);
}

TEST_F(IrqTest, InstallRefusesBadLinesNullHandlersAndOccupiedEntries) {
    boot_with_dispatcher([] {
        static char first[] = "first", second[] = "second";
        EXPECT_EQ(QuarnIrq_Install(nullptr, 5, acknowledge<5>, first), 0);
        // Entry 5 is taken, so the second installation is refused and the first handler stays; the
        // log after the raise confirms it. Lines run from 0 to 31, which makes 32 the first bad
        // one.
        EXPECT_EQ(QuarnIrq_Install(nullptr, 5, acknowledge<5>, second), -1);
        EXPECT_EQ(QuarnIrq_Install(nullptr, 32, record, first), -1);
        EXPECT_EQ(QuarnIrq_Install(nullptr, 6, nullptr, first), -1);
        EXPECT_EQ(QuarnIrq_Uninstall(nullptr, 32), -1);
        EXPECT_EQ(QuarnIrq_Enable(nullptr, 5), 0);
        codecsim::Machine::current().raise_line(5);
    });
    ASSERT_EQ(run(), RunResult::Idle);
    EXPECT_EQ(g_log, Log{"first"});
}

TEST_F(IrqTest, HigherLinesAreServedFirst) {
    boot_with_dispatcher([] {
        static char three[] = "line 3", twenty[] = "line 20";
        QuarnIrq_Install(nullptr, 3, acknowledge<3>, three);
        QuarnIrq_Install(nullptr, 20, acknowledge<20>, twenty);
        orx_int_lock();
        QuarnIrq_Enable(nullptr, 3);
        QuarnIrq_Enable(nullptr, 20);
        codecsim::Machine::current().raise_line(3);
        codecsim::Machine::current().raise_line(20);
        orx_int_free();
    });
    ASSERT_EQ(run(), RunResult::Idle);
    EXPECT_EQ(g_log, (Log{"line 20", "line 3"}));
}

// Without the uninstall the second installation would return -1, as for any occupied entry, and
// the log would show "old".
TEST_F(IrqTest, UninstalledEntryTakesANewHandler) {
    boot_with_dispatcher([] {
        static char old_handler[] = "old", new_handler[] = "new";
        QuarnIrq_Install(nullptr, 8, acknowledge<8>, old_handler);
        EXPECT_EQ(QuarnIrq_Uninstall(nullptr, 8), 0);
        EXPECT_EQ(QuarnIrq_Install(nullptr, 8, acknowledge<8>, new_handler), 0);
        QuarnIrq_Enable(nullptr, 8);
        codecsim::Machine::current().raise_line(8);
    });
    ASSERT_EQ(run(), RunResult::Idle);
    EXPECT_EQ(g_log, Log{"new"});
}

TEST_F(IrqTest, PendingLineWithoutHandlerIsDisabledUntilAHandlerArrives) {
    boot_with_dispatcher([] {
        QuarnIrq_Enable(nullptr, 7);
        codecsim::Machine::current().raise_line(7); // nobody can clear it
    });
    // Without the fix the dispatcher would read the status for ever and the run would hit its limit.
    ASSERT_EQ(machine.run_until_idle(1'000'000), RunResult::Idle);
    // One count means the dispatcher met the line once and then disabled it. The line itself is
    // still raised, so enabling it again without a handler would repeat this.
    EXPECT_EQ(QuarnIrq_UnhandledCount(), 1u);
    EXPECT_EQ(machine.interrupts().enabled() & (1u << 7), 0u);
    EXPECT_NE(machine.interrupts().raised() & (1u << 7), 0u);
}

TEST_F(IrqTest, InstallingOnADisabledOrphanLineEnablesItAgain) {
    // Static so that both captureless lambdas in the body and the scheduled callback below can
    // reach the same task.
    static TestTask installer;
    boot_with_dispatcher([] {
        QuarnIrq_Enable(nullptr, 7);
        codecsim::Machine::current().raise_line(7);
        installer.define("Install", 10, [] {
            orx_wait(1); // woken by the test once the orphan line has been disabled
            static char late[] = "late handler";
            // The line has been raised all along, so once the installation enables it the handler
            // runs without another raise.
            QuarnIrq_Install(nullptr, 7, acknowledge<7>, late);
        });
    });
    ASSERT_EQ(run(), RunResult::Idle);
    ASSERT_EQ(QuarnIrq_UnhandledCount(), 1u);
    machine.schedule_after(10, [] { orx_set_sigs(&installer.tcb, 1); });
    ASSERT_EQ(run(), RunResult::Idle);
    EXPECT_EQ(g_log, Log{"late handler"});
    EXPECT_NE(machine.interrupts().enabled() & (1u << 7), 0u);
}

TEST_F(IrqTest, EnableAndDisableIgnoreLinesAbove31) {
    boot_with_dispatcher([] {
        EXPECT_EQ(QuarnIrq_Enable(nullptr, 40), 0);
        EXPECT_EQ(QuarnIrq_Disable(nullptr, 40), 0);
        EXPECT_EQ(QuarnIrq_Disable(nullptr, QUARN_IRQ_HOST_DOORBELL_LINE), 0);
    });
    ASSERT_EQ(run(), RunResult::Idle);
    EXPECT_EQ(writes_to(QUARN_IRQ_ENABLE), 1u);
    EXPECT_EQ(writes_to(QUARN_IRQ_DISABLE), 1u);
    EXPECT_EQ(machine.interrupts().enabled(), 0u);
}

TEST_F(IrqTest, FiqTrapStopsTheFirmware) {
    // The trap is called directly instead of raising a FIQ. It must halt the run and leave its
    // source name in the fatal record.
    boot_with_dispatcher([] { QuarnIrq_FiqTrap(); });
    ASSERT_EQ(run(), RunResult::Halted);
    EXPECT_STREQ(quarn_fatal_record().source, "PMXInterruptController");
}
