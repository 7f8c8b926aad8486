// The core controller on the simulated cores: start-up programming, callback dispatch, rogue interrupts
// and bus errors, the system watchdog, power votes and handshakes, resets and secure stream identifiers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corectrl_test_support.h"
#include "hal_memory.h"
#include "orx.h"
#include "quarn_hwver.h"
#include "quarn_irq.h"

namespace {

using codecsim::CoreRegisterBlock;
using codecsim::LoggedDevice;
using codecsim::PowerResetBlock;
using codecsim::RunResult;
using corectrltest::InitResult;
using corectrltest::Rig;
using corectrltest::SetPowerCollapse;
using Writes = std::vector<std::pair<uint32_t, uint32_t>>;

// Flattens a device log to offset and value pairs in the order written, so a test can compare a
// whole programming sequence.
Writes WritesOf(const LoggedDevice& device) {
    Writes writes;
    for (const LoggedDevice::Write& write : device.log()) {
        writes.emplace_back(write.offset, write.value);
    }
    return writes;
}

// Writes of the log whose offset is one of those given, in order.
Writes WritesTo(const LoggedDevice& device, std::vector<uint32_t> offsets) {
    // The result follows the order of the log, not of the offsets given. An offset listed twice
    // would yield its writes twice.
    Writes writes;
    for (const LoggedDevice::Write& write : device.log()) {
        for (uint32_t offset : offsets) {
            if (write.offset == offset) {
                writes.emplace_back(write.offset, write.value);
            }
        }
    }
    return writes;
}

// --- Start-up -------------------------------------------------------------------------------------------

TEST(CoreCtrlInit, ProgramsTheWrapperTimerAndLatchesTheSecureConfiguration) {
    Rig rig;
    // Registers are preset before Boot because start-up latches them. Bit 0x4 of the first word
    // turns the secure channel on, and only then is the second word picked up.
    rig.secure.set_word(codecsim::SECURE_CSR1, 0x4);
    rig.secure.set_word(codecsim::SECURE_CSR2, 0x1234);
    ASSERT_EQ(rig.Boot({}), RunResult::Idle);
    EXPECT_EQ(InitResult(), 1);
    EXPECT_EQ(WritesOf(rig.power), (Writes{{0x18, 5}}));
    EXPECT_EQ(WritesOf(rig.timer), (Writes{{0x28, 0x82}, {0x20, 0xFFFFFFFF}, {0x38, 0xFFFFFFFF}}));
    EXPECT_TRUE(QuarnCoreCtrl_IsSecureChannelEnabled());
    EXPECT_EQ(QuarnCoreCtrl_GetSecCsr2(), 0x1234u);
    // The version is not set in this test, so this also pins the rig's default hardware to step
    // 1034.
    EXPECT_TRUE(QuarnHwIsStep1034());
    ASSERT_NE(QuarnCoreCtrl_GetState(1), nullptr);
    EXPECT_EQ(QuarnCoreCtrl_GetState(1)->core, 1u);
    for (uint32_t line : {19u, 20u, 22u, 23u, 30u, 31u}) {
        EXPECT_NE(rig.machine.interrupts().enabled() & (1u << line), 0u) << line;
    }
}

TEST(CoreCtrlInit, Step11SkipsTheWrapperControlAndNoSecureChannelLeavesCsr2Unread) {
    Rig rig;
    // The hardware identity is read during start-up, so the version has to be in place before
    // Boot.
    rig.power.set_version(QUARN_HW_FAMILY | QUARN_HW_STEP_11);
    rig.secure.set_word(codecsim::SECURE_CSR2, 0x1234);
    ASSERT_EQ(rig.Boot({}), RunResult::Idle);
    EXPECT_TRUE(WritesOf(rig.power).empty());
    EXPECT_FALSE(QuarnCoreCtrl_IsSecureChannelEnabled());
    // Zero although the register holds 0x1234: without the secure channel the value is not
    // latched.
    EXPECT_EQ(QuarnCoreCtrl_GetSecCsr2(), 0u);
}

TEST(CoreCtrlInit, ARestartedCoreLatchesTheSameHardwareIdentity) {
    // A core restart resets the devices: the version and the fuses are the chip's and stay.
    Rig rig;
    rig.power.set_version(QUARN_HW_FAMILY | QUARN_HW_STEP_266);
    rig.power.set_fuses(QUARN_FUSE_REDUCED_RESOLUTION);
    for (int boot = 0; boot < 2; ++boot) {
        rig.machine.bus().reset_devices();
        ASSERT_EQ(rig.Boot({}), RunResult::Idle);
        EXPECT_TRUE(QuarnHwIsStep266()) << boot;
        EXPECT_EQ(QuarnHwGetFuses(), QUARN_FUSE_REDUCED_RESOLUTION) << boot;
    }
}

TEST(CoreCtrlInit, DeinitRemovesTheLinesAndTheRecords) {
    Rig rig;
    // The function given to Boot runs after the controller's start-up, so there are records and
    // lines to remove.
    ASSERT_EQ(rig.Boot([] { QuarnCoreCtrl_Deinit(); }), RunResult::Idle);
    EXPECT_EQ(QuarnCoreCtrl_GetState(0), nullptr);
    EXPECT_EQ(rig.machine.interrupts().enabled() & ((1u << 31) | (1u << 30) | (1u << 22)), 0u);
}

// One step and flag word, with the writes expected to the bank registers 0x4030 to 0x4038.
struct BankCase {
    uint32_t step;
    uint32_t memBankFlags;
    Writes banks;
};

TEST(CoreCtrlInit, CoreInitWritesTheBankConfigurationOfTheStep) {
    // Step 266 changes its banks with the table flag. Step 1034 writes no bank registers even with
    // the flag set.
    const BankCase cases[] = {
        {QUARN_HW_STEP_266,
         QUARN_MEMBANK_FLAG_BANK_TABLE,
         {{0x4030, 0x33333333}, {0x4034, 0x33333333}, {0x4038, 0x33}}},
        {QUARN_HW_STEP_266, 0, {{0x4030, 0x33332222}, {0x4034, 0x55554444}, {0x4038, 0x22}}},
        {QUARN_HW_STEP_522,
         QUARN_MEMBANK_FLAG_BANK_TABLE,
         {{0x4030, 0x33332222}, {0x4034, 0x55554444}, {0x4038, 0x33}}},
        {QUARN_HW_STEP_1034, QUARN_MEMBANK_FLAG_BANK_TABLE, {}},
    };
    for (const BankCase& c : cases) {
        Rig rig;
        rig.power.set_version(QUARN_HW_FAMILY | c.step);
        static QuarnHostDriver driver{};
        // Word 2 of the record (32: a bank table of 32 entries) keeps the table flag valid.
        const uint32_t packet[] = {4 * 10, 0x10005, 1, HFI_PROPERTY_SYS_MEMORY_BANK, c.memBankFlags, 0, 32,
                                   0,      0,       0};
        // The property must be set before the boot, as CoreInit uses it to choose the banks. The
        // packet's first word is its length in bytes: ten words, 40.
        QuarnHostDriver_SetSysProperty(&driver, packet);
        ASSERT_EQ(rig.Boot([] { QuarnCoreCtrl_CoreInit(1); }), RunResult::Idle);
        const Writes expected = [&] {
            // The bank writes sit between these common writes and the final 0x4508. That last
            // write marks a finished core initialisation, and the power tests count it.
            Writes all{{0x04, 0}, {0x38, 0}, {0x404, 0}, {0x3BD4, 0xF}};
            all.insert(all.end(), c.banks.begin(), c.banks.end());
            all.emplace_back(0x4508, 1);
            return all;
        }();
        EXPECT_EQ(WritesOf(rig.core1), expected) << c.step;
        EXPECT_EQ(WritesTo(rig.power, {0x100, 0x108}), (Writes{{0x100, 0}, {0x108, 0}}));
        // Initialising core 1 must not touch the registers of core 0.
        EXPECT_TRUE(WritesOf(rig.core0).empty());
    }
}

// --- Callbacks and dispatch -----------------------------------------------------------------------------

std::vector<std::string>& Calls() {
    // Shared by the callbacks, which are plain functions and can reach no test locals. It outlives
    // each test, so a test clears it before use.
    static std::vector<std::string> calls;
    return calls;
}

// Acknowledges the stream engine's completion and notes the call.
void SdeDone(void* argument) {
    hal_reg_write(0xE0000DE4, 0xFF);
    Calls().push_back(std::string("sde:") + static_cast<const char*>(argument));
}
void VppDone(void* argument) {
    // Clears the unit's completion at the source; the summary register reads zero only once each
    // unit has been acknowledged.
    hal_reg_write(0xE000203C, 1);
    Calls().push_back(std::string("vpp:") + static_cast<const char*>(argument));
}
void CceDone(void* argument) {
    hal_reg_write(0xE000087C, 0xFF);
    Calls().push_back(std::string("cce:") + static_cast<const char*>(argument));
}
// Does nothing. It serves to occupy a slot or to be a function that differs from the registered
// one.
void Other(void*) {}

TEST(CoreCtrlCallbacks, SummaryAndStatusBitsDispatchToTheirSlotsInOrder) {
    Rig rig;
    Calls().clear();
    // Static, so that the lambda below can name them without a capture.
    static char a[] = "a";
    static char b[] = "b";
    static char c[] = "c";
    ASSERT_EQ(rig.Boot([] {
        // Unmask the three sources, as the unit starts do.
        hal_reg_write(0xE0000880, 0);
        hal_reg_write(0xE0000DE8, 0);
        hal_reg_write(0xE0002034, 0);
        hal_reg_write(0xE0001004, 0);
        // Registration order (sde, cce, vpp) and completion order (vpp, sde, cce) both differ from
        // the expected call order (cce, sde, vpp), so the order can only come from the dispatcher.
        EXPECT_EQ(QuarnCoreCtrl_RegisterCb(QUARN_CB_SDE_DONE, SdeDone, b, 0), 1);
        EXPECT_EQ(QuarnCoreCtrl_RegisterCb(QUARN_CB_CCE_DONE, CceDone, a, 0), 1);
        EXPECT_EQ(QuarnCoreCtrl_RegisterCb(QUARN_CB_VPP_DONE, VppDone, c, 0), 1);
    }),
              RunResult::Idle);
    // One scheduled event completes all three units, so that they are pending together when the
    // interrupt is taken.
    rig.machine.schedule_after(1000, [&] {
        rig.core0.complete_vpp();
        rig.core0.complete_sde();
        rig.core0.complete_cce();
    });
    EXPECT_EQ(rig.machine.run_until_idle(), RunResult::Idle);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"cce:a", "sde:b", "vpp:c"}));
    EXPECT_EQ(rig.core0.summary(), 0u);
}

TEST(CoreCtrlCallbacks, SlotsAreTakenOnceAndUnregisterChecksTheFunction) {
    Rig rig;
    ASSERT_EQ(rig.Boot([] {
        EXPECT_EQ(QuarnCoreCtrl_RegisterCb(QUARN_CB_VPP_DONE, VppDone, nullptr, 1), 1);
        // A taken slot is refused and keeps its first owner; the unregister of VppDone below would
        // otherwise be fatal.
        EXPECT_EQ(QuarnCoreCtrl_RegisterCb(QUARN_CB_VPP_DONE, Other, nullptr, 1), 0);
        EXPECT_EQ(QuarnCoreCtrl_RegisterCb(QUARN_CB_VPP_DONE, Other, nullptr, 0),
                  1); // the other core's table
        // The slot count is the first index out of range, and it is refused without stopping the
        // firmware.
        EXPECT_EQ(QuarnCoreCtrl_RegisterCb(QUARN_CORE_CB_SLOTS, Other, nullptr, 0), 0);
        EXPECT_EQ(QuarnCoreCtrl_UnRegisterCb(QUARN_CB_POST_DONE, Other, 1), 0); // free slot: only logged
        EXPECT_EQ(QuarnCoreCtrl_UnRegisterCb(QUARN_CB_VPP_DONE, VppDone, 1), 1);
        // Unregistering has freed the slot, so another function can now take it.
        EXPECT_EQ(QuarnCoreCtrl_RegisterCb(QUARN_CB_VPP_DONE, Other, nullptr, 1), 1);
    }),
              RunResult::Idle);
}

// A free slot merely returns 0, but a mismatched function on a taken slot halts the machine. The
// call does not come back, which is why its result is discarded.
TEST(CoreCtrlCallbacks, UnregisteringTheWrongFunctionIsFatal) {
    Rig rig;
    EXPECT_EQ(rig.Boot([] {
        EXPECT_EQ(QuarnCoreCtrl_RegisterCb(QUARN_CB_VPP_DONE, VppDone, nullptr, 0), 1);
        (void)QuarnCoreCtrl_UnRegisterCb(QUARN_CB_VPP_DONE, Other, 0);
    }),
              RunResult::Halted);
    EXPECT_EQ(rig.FatalMessage(), "Unregistering the wrong callback");
}

// A status bit raised on one core and the exact report expected. The report lists the status words
// in the order watchdog, units, pixel.
struct RogueCase {
    uint32_t core;
    uint32_t statusOffset;
    uint32_t bits;
    const char* text;
};

TEST(CoreCtrlCallbacks, AStatusBitWithoutACallbackStopsTheFirmwareAsARogueInterrupt) {
    const RogueCase cases[] = {
        {0, codecsim::CORE_STATUS_PIXEL, 0x8, "Rogue core0 ISR: status =0x0,0x0,0x8"},
        {1, codecsim::CORE_STATUS_WATCHDOG, 0x4, "Rogue core1 ISR: status =0x4,0x0,0x0"},
        {0, codecsim::CORE_STATUS_UNITS, 0x4,
         "Rogue core0 ISR: status =0x0,0x4,0x0"}, // slot 2: never dispatched
    };
    for (const RogueCase& c : cases) {
        Rig rig;
        ASSERT_EQ(rig.Boot([] {
            // A callback on another slot of the same word does not make the bit expected.
            EXPECT_EQ(QuarnCoreCtrl_RegisterCb(QUARN_CB_POST_DONE, Other, nullptr, 0), 1);
        }),
                  RunResult::Idle);
        // Raised after Boot has gone idle, so that the interrupt handler finds the bit rather than
        // the start-up code.
        rig.machine.schedule_after(100, [&] { rig.core(c.core).raise_status(c.statusOffset, c.bits); });
        EXPECT_EQ(rig.machine.run_until_idle(), RunResult::Halted);
        EXPECT_EQ(rig.ReportText(), c.text);
    }
}

TEST(CoreCtrlCallbacks, ABusErrorReportsTheCoreOfTheErrorRecord) {
    for (uint32_t line : {19u, 20u, 23u}) {
        Rig rig;
        // The record names core 1, and all three lines must report that core: the core comes from
        // the error record, not from the line number.
        rig.power.set_bus_error_core(1);
        ASSERT_EQ(rig.Boot({}), RunResult::Idle);
        rig.machine.schedule_after(100, [&] { rig.machine.raise_line(line); });
        EXPECT_EQ(rig.machine.run_until_idle(), RunResult::Halted);
        // Searching backwards from position 0 is a prefix test; the text after the prefix is left
        // unchecked.
        EXPECT_EQ(rig.ReportText().rfind("vcodec core1 NOC error", 0), 0u)
            << line << ": " << rig.ReportText();
    }
}

// --- System watchdog and timer --------------------------------------------------------------------------

TEST(CoreCtrlWatchdog, StartAndStopWriteTheirSequencesAndTheBarkIsAnswered) {
    Rig rig;
    // The limit of 500 stops the run before the first bark, so the log holds the start sequence
    // alone. A running watchdog keeps the machine from going idle, hence TimeLimit.
    ASSERT_EQ(rig.Boot([] { QuarnCoreCtrl_StartWatchdog(1000); }, 500), RunResult::TimeLimit);
    EXPECT_EQ(WritesOf(rig.watchdog), (Writes{{0x00, 1000}, {0x0C, 0}, {0x08, 3}, {0x0C, 0}}));
    rig.watchdog.clear_log();
    // With 500 already elapsed, the run ends at 3500 and takes in the barks near 1000, 2000 and
    // 3000.
    EXPECT_EQ(rig.machine.run_for(3000), RunResult::TimeLimit);
    EXPECT_EQ(rig.watchdog.barks(), 3u);
    EXPECT_EQ(QuarnCoreCtrl_GetBarkCount(), 3u);
    // Each bark is answered by a single write of 1 to the restart register.
    EXPECT_EQ(WritesOf(rig.watchdog), (Writes{{0x0C, 1}, {0x0C, 1}, {0x0C, 1}}));
    EXPECT_FALSE(rig.watchdog.bitten());
}

TEST(CoreCtrlWatchdog, StopWritesControlThenRestart) {
    Rig rig;
    ASSERT_EQ(rig.Boot([] {
        QuarnCoreCtrl_StartWatchdog(46'000'000u);
        QuarnCoreCtrl_StopWatchdog();
    }),
              RunResult::Idle);
    const Writes all = WritesOf(rig.watchdog);
    ASSERT_EQ(all.size(), 6u);
    // The start sequence takes the first four writes, so what the stop adds begins at index 4.
    EXPECT_EQ(Writes(all.begin() + 4, all.end()), (Writes{{0x08, 0}, {0x0C, 0}}));
    EXPECT_FALSE(rig.watchdog.running());
}

TEST(CoreCtrlWatchdog, AnUnansweredBarkBites) {
    Rig rig;
    ASSERT_EQ(rig.Boot([] {
        // With the bark line off no handler restarts the count, and the simulated watchdog goes on
        // to bite and halt the machine.
        QuarnIrq_Disable(nullptr, QUARN_WATCHDOG_BARK_LINE);
        QuarnCoreCtrl_StartWatchdog(1000);
    }),
              RunResult::Halted);
    EXPECT_TRUE(rig.watchdog.bitten());
    EXPECT_EQ(rig.machine.halt_report().reason, "watchdog bite");
}

TEST(CoreCtrlWatchdog, WrapperReinitClearsTheInitialisedCoresAndRestartsTheWatchdog) {
    Rig rig;
    uint32_t before = 0;
    ASSERT_EQ(rig.Boot(
                  [&] {
                      (void)QuarnCoreCtrl_PowerVoteOn(0);
                      // Read between the vote and the reinit. The value 1 is the bit of core 0,
                      // set by the vote.
                      before = QuarnCoreCtrl_GetCoreInitFlags();
                      QuarnCoreCtrl_WrapperReinit();
                  },
                  1000),
              RunResult::TimeLimit);
    EXPECT_EQ(before, 1u);
    EXPECT_EQ(QuarnCoreCtrl_GetCoreInitFlags(), 0u);
    // The reinit restarts the watchdog with its own period, as the test never starts one itself.
    EXPECT_EQ(rig.watchdog.load(), 46'000'000u);
    EXPECT_TRUE(rig.watchdog.running());
}

TEST(CoreCtrlWatchdog, ReadTimerFollowsVirtualTime) {
    Rig rig;
    uint32_t first = 0;
    uint32_t second = 0;
    ASSERT_EQ(rig.Boot([&] {
        first = QuarnCoreCtrl_ReadTimer();
        // Each hal_relax lets virtual time pass; without the loop the two readings could be equal.
        for (int i = 0; i < 100; ++i) {
            hal_relax();
        }
        second = QuarnCoreCtrl_ReadTimer();
    }),
              RunResult::Idle);
    EXPECT_GT(second, first);
}

// --- Unit watchdogs -------------------------------------------------------------------------------------

TEST(CoreCtrlUnitWatchdog, SetClearsTheFiredFlagAndTheCallbackAcknowledgesAndFlags) {
    Rig rig;
    // Static, so that the captureless lambda can name them. They are also read after Boot returns.
    static QuarnSignal stream;
    static QuarnSignal pixel8;
    static QuarnSignal pixel10;
    static QuarnSignal pixel20;
    static QuarnSignal worker;
    ASSERT_EQ(rig.Boot([] {
        ASSERT_EQ(QuarnSignal_Create(&stream, QUARN_SIG_TASK_8), 1);
        ASSERT_EQ(QuarnSignal_Create(&pixel8, QUARN_SIG_TASK_8), 1);
        ASSERT_EQ(QuarnSignal_Create(&pixel10, QUARN_SIG_TASK_10), 1);
        ASSERT_EQ(QuarnSignal_Create(&pixel20, QUARN_SIG_TASK_20), 1);
        ASSERT_EQ(QuarnSignal_Create(&worker, QUARN_SIG_TASK_8), 1);
        auto ref = [](QuarnSignal& signal) { return reinterpret_cast<const SignalRef*>(&signal); };
        // The members are filled by position, so the order must match the struct. The two contexts
        // below use index 1 to find this set.
        QuarnCoreCtrl_BindTaskSignals(1, QuarnCoreTaskSignals{ref(worker), nullptr, ref(stream), ref(pixel8),
                                                              ref(pixel10), ref(pixel20)});
        QuarnCoreCtrl_VppContext(0)->taskIndex = 1;
        // This flag steers the notification to pixel10 instead of pixel8; pixel20 is signalled as
        // well.
        QuarnCoreCtrl_VppContext(0)->flags = 0x10;
        QuarnCoreCtrl_SdeContext(0)->taskIndex = 1;
        // Registered before the watchdog is armed, because a firing without a callback would be
        // reported as a rogue interrupt.
        EXPECT_EQ(QuarnCoreCtrl_RegisterCb(QUARN_CB_VPP_WATCHDOG, QuarnCoreCtrl_VppWatchdogCb,
                                           QuarnCoreCtrl_VppContext(0), 0),
                  1);
        EXPECT_EQ(QuarnCoreCtrl_RegisterCb(QUARN_CB_SDE_WATCHDOG, QuarnCoreCtrl_SdeWatchdogCb,
                                           QuarnCoreCtrl_SdeContext(0), 0),
                  1);
        QuarnCoreCtrl_SetVppWatchdog(0, 50);
        QuarnCoreCtrl_SetSdeWatchdog(0, 100);
        QuarnCoreCtrl_StopSdeWatchdog(0); // stopped in time: never fires
    }),
              RunResult::Idle);
    EXPECT_EQ(rig.core0.values_written(codecsim::CORE_VPP_WATCHDOG), std::vector<uint32_t>{50});
    // The arm value followed by the 0 that stops it.
    EXPECT_EQ(rig.core0.values_written(codecsim::CORE_SDE_WATCHDOG), (std::vector<uint32_t>{100, 0}));
    // One acknowledgement, for the pixel unit; the stream watchdog was stopped and has nothing to
    // clear.
    EXPECT_EQ(rig.core0.values_written(codecsim::CORE_WATCHDOG_CLEAR), std::vector<uint32_t>{2});
    EXPECT_EQ(QuarnCoreCtrl_VppWatchdogFired(0), 1u);
    EXPECT_EQ(QuarnCoreCtrl_SdeWatchdogFired(0), 0u);
    EXPECT_EQ(QuarnSignal_GetBits(pixel10.event), QUARN_SIG_TASK_10) << "context flag 0x10";
    EXPECT_EQ(QuarnSignal_GetBits(pixel20.event), QUARN_SIG_TASK_20);
    EXPECT_EQ(QuarnSignal_GetBits(pixel8.event), 0u);
    EXPECT_EQ(QuarnSignal_GetBits(stream.event), 0u);
}

// --- Power votes ----------------------------------------------------------------------------------------

TEST(CoreCtrlPower, WithoutPowerCollapseTheFirstVoteInitialisesTheCoreOnce) {
    Rig rig;
    ASSERT_EQ(rig.Boot([] {
        EXPECT_EQ(QuarnCoreCtrl_PowerVoteOn(1), 1);
        EXPECT_EQ(QuarnCoreCtrl_PowerVoteOn(1), 1);
        // Returns 0 because the core stays on. In this mode votes are not counted either, so the
        // reference count below is 0 after three votes on and one off.
        EXPECT_EQ(QuarnCoreCtrl_PowerVoteOff(1), 0);
        EXPECT_EQ(QuarnCoreCtrl_PowerVoteOn(1), 1);
    }),
              RunResult::Idle);
    // One initialisation for three votes: a core that is already initialised is not programmed
    // again.
    EXPECT_EQ(rig.core1.values_written(0x4508), std::vector<uint32_t>{1});
    EXPECT_TRUE(rig.core0.log().empty());
    EXPECT_EQ(QuarnCoreCtrl_GetPowerRefCount(1), 0u);
    EXPECT_FALSE(QuarnCoreCtrl_IsCoreOff(1));
    EXPECT_TRUE(WritesTo(rig.power, {0x114}).empty());
}

// A secure-range block that notes, for each read the core initialisation makes of the firmware range,
// whether the scheduler was locked: no other task may use the core while it is being programmed.
class SchedulerProbe : public codecsim::SecureRangeBlock {
public:
    using SecureRangeBlock::SecureRangeBlock;
    // One entry for each read of the range start, so its length also tells how many
    // initialisations ran.
    std::vector<bool> lockedAtRead;

protected:
    uint32_t on_read(uint32_t offset) override {
        if (offset == codecsim::SECURE_FW_START) {
            lockedAtRead.push_back(orx_is_sched_locked());
        }
        // Passes the read on to the real block, so the firmware sees the same values as without
        // the probe.
        return SecureRangeBlock::on_read(offset);
    }
};

TEST(CoreCtrlPower, TheCoreInitialisationOfAVoteRunsUnderTheSchedulerLock) {
    for (uint32_t powerCollapse : {0u, 1u}) {
        SCOPED_TRACE(powerCollapse);
        Rig rig;
        // The rig's own block has to leave the bus first, since the probe answers at the same
        // addresses.
        rig.machine.bus().detach(rig.secure);
        SchedulerProbe probe(rig.machine);
        ASSERT_TRUE(probe.attached());
        // The setting is global and outlives the rig, so it is put back to 0 at the end of the
        // pass.
        SetPowerCollapse(powerCollapse);
        ASSERT_EQ(rig.Boot([] {
            EXPECT_EQ(QuarnCoreCtrl_PowerVoteOn(1), 1);
            EXPECT_EQ(QuarnCoreCtrl_PowerVoteOn(1), 1);
        }),
                  RunResult::Idle);
        // A single true entry: the first vote initialised the core under the lock and the second
        // did not initialise it at all.
        EXPECT_EQ(probe.lockedAtRead, std::vector<bool>{true});
        SetPowerCollapse(0);
    }
}

TEST(CoreCtrlPower, TwoVotesAndOneReleaseKeepTheCorePoweredTheSecondReleasePowersDown) {
    Rig rig;
    SetPowerCollapse(1);
    // The core starts unpowered, so the first vote has to power it up as well as initialise it.
    rig.power.set_powered(0, false);
    // Starts at -1, and offBetween at true, so neither expectation can pass unless the booted
    // function has run.
    int firstOff = -1;
    bool offBetween = true;
    ASSERT_EQ(rig.Boot([&] {
        EXPECT_EQ(QuarnCoreCtrl_PowerVoteOn(0), 1);
        EXPECT_EQ(QuarnCoreCtrl_PowerVoteOn(0), 1);
        firstOff = QuarnCoreCtrl_PowerVoteOff(0);
        offBetween = QuarnCoreCtrl_IsCoreOff(0);
        EXPECT_EQ(QuarnCoreCtrl_PowerVoteOff(0), 1);
    }),
              RunResult::Idle);
    EXPECT_EQ(firstOff, 0);
    EXPECT_FALSE(offBetween);
    EXPECT_TRUE(QuarnCoreCtrl_IsCoreOff(0));
    EXPECT_FALSE(rig.power.powered(0));
    EXPECT_EQ(rig.power.power_ups(0), 1u);
    EXPECT_EQ(rig.power.power_downs(0), 1u);
    // 0 is written when the core powers up and 1 when it powers down. The second vote and the
    // first release add no writes.
    EXPECT_EQ(WritesTo(rig.power, {0x94}), (Writes{{0x94, 0}, {0x94, 1}}));
    EXPECT_EQ(rig.core0.values_written(0x4508), std::vector<uint32_t>{1}) << "initialised at power-up only";
    // The bus is halted before the power request is raised, and the request is withdrawn once the
    // power-down is done.
    EXPECT_EQ(WritesTo(rig.core0, {codecsim::CORE_HALT_REQUEST, codecsim::CORE_POWER_REQUEST}),
              (Writes{{0x3BDC, 1}, {0x40, 1}, {0x40, 0}}));
    SetPowerCollapse(0);
}

TEST(CoreCtrlPower, ARefusedPowerDownIsRetried) {
    Rig rig;
    SetPowerCollapse(1);
    rig.core1.refuse_power_downs(2);
    ASSERT_EQ(rig.Boot([] {
        EXPECT_EQ(QuarnCoreCtrl_PowerVoteOn(1), 1);
        EXPECT_EQ(QuarnCoreCtrl_PowerVoteOff(1), 1);
        EXPECT_EQ(QuarnCoreCtrl_PowerVoteOn(1), 1); // powered up and re-initialised again
    }),
              RunResult::Idle);
    // Each attempt raises and withdraws the request, so two refusals and one success make three
    // pairs.
    EXPECT_EQ(rig.core1.values_written(codecsim::CORE_POWER_REQUEST),
              (std::vector<uint32_t>{1, 0, 1, 0, 1, 0}));
    EXPECT_EQ(WritesTo(rig.power, {0x114}), (Writes{{0x114, 0}, {0x114, 1}, {0x114, 0}}));
    // Power loss drops the core's programming, so the vote after a power-down must initialise it a
    // second time.
    EXPECT_EQ(rig.core1.values_written(0x4508), (std::vector<uint32_t>{1, 1}));
    EXPECT_TRUE(rig.power.powered(1));
    SetPowerCollapse(0);
}

// --- Resets ---------------------------------------------------------------------------------------------

struct ResetCase {
    const char* name;
    void (*reset)(uint32_t core, uint32_t mode);
    uint32_t core;
    Writes writes; // to the power and reset block, in order
};

TEST(CoreCtrlReset, UnitResetsPulseTheirMaskThenWriteTheMode) {
    // The core 1 registers lie 0x80 above those of core 0, for instance 0x98 and 0x118. The mask
    // is set and then cleared before the mode is written; vpp has two mode registers.
    const ResetCase cases[] = {
        {"cce0", QuarnCoreCtrl_ResetCce, 0, {{0x98, 0xC20}, {0x98, 0}, {0xB4, 1}}},
        {"vpp0", QuarnCoreCtrl_ResetVpp, 0, {{0x98, 0x7FFC090}, {0x98, 0}, {0xBC, 1}, {0xC0, 1}}},
        {"sde0", QuarnCoreCtrl_ResetSde, 0, {{0x98, 0x3040}, {0x98, 0}, {0xB8, 1}}},
        {"cce1", QuarnCoreCtrl_ResetCce, 1, {{0x118, 0xC20}, {0x118, 0}, {0x134, 1}}},
        {"vpp1", QuarnCoreCtrl_ResetVpp, 1, {{0x118, 0x7FFC090}, {0x118, 0}, {0x13C, 1}, {0x140, 1}}},
        {"sde1", QuarnCoreCtrl_ResetSde, 1, {{0x118, 0x3040}, {0x118, 0}, {0x138, 1}}},
    };
    for (const ResetCase& c : cases) {
        Rig rig;
        // A static pointer lets the captureless lambda reach the current case. It must be set
        // before Boot runs the lambda.
        static const ResetCase* current;
        current = &c;
        ASSERT_EQ(rig.Boot([] { current->reset(current->core, QUARN_UNIT_MODE_ENCODE); }), RunResult::Idle);
        Writes writes = WritesOf(rig.power);
        writes.erase(writes.begin()); // the wrapper control word of the start-up
        EXPECT_EQ(writes, c.writes) << c.name;
    }
}

TEST(CoreCtrlReset, AHungResetBlockExhaustsTheBoundedPollsAndGoesOn) {
    Rig rig;
    // The block now never reports completion, so each poll runs until its budget is spent.
    rig.power.set_hang(true);
    uint64_t took = 0;
    ASSERT_EQ(rig.Boot([&] {
        const uint64_t start = rig.machine.now();
        QuarnCoreCtrl_ResetSde(0, QUARN_UNIT_MODE_DECODE);
        took = rig.machine.now() - start;
    }),
              RunResult::Idle);
    EXPECT_EQ(WritesTo(rig.power, {0x98, 0xB8}), (Writes{{0x98, 0x3040}, {0x98, 0}, {0xB8, 0}}));
    // 10,000 status reads in all (each 10 ns), shared by both polls.
    EXPECT_GE(took, 10000u * codecsim::Machine::ACCESS_TIME_NS);
    // Leaves room for 100 further accesses. Were each poll given its own 10,000 reads, the time
    // would come near 20,000 accesses and fail here.
    EXPECT_LT(took, 10100u * codecsim::Machine::ACCESS_TIME_NS);
}

TEST(CoreCtrlReset, HaltAndResetHaltsTheBusResetsEverythingAndReinitialisesWhenAsked) {
    Rig rig;
    ASSERT_EQ(rig.Boot([] { QuarnCoreCtrl_HaltAndReset(1, true); }), RunResult::Idle);
    const Writes writes = WritesOf(rig.core1);
    ASSERT_FALSE(writes.empty());
    // Halting the bus comes first, so that no transfer is under way when the core is reset. The
    // last write is the end of the core initialisation, which the second argument asks for.
    EXPECT_EQ(writes.front(), (std::pair<uint32_t, uint32_t>{0x3BDC, 1}));
    EXPECT_EQ(writes.back(), (std::pair<uint32_t, uint32_t>{0x4508, 1}));
    EXPECT_EQ(rig.power.resets(1), (std::vector<uint32_t>{codecsim::CORE_RESET_ALL}));
    EXPECT_EQ(rig.core1.core_resets(), 1u);
    // The halt requested at the beginning must not outlast the reset.
    EXPECT_FALSE(rig.core1.bus_halted());
}

TEST(CoreCtrlReset, HwResetAllSkipsCoreOneOnSingleCoreSteps) {
    for (uint32_t step : {QUARN_HW_STEP_266, QUARN_HW_STEP_522, QUARN_HW_STEP_1034}) {
        Rig rig;
        rig.power.set_version(QUARN_HW_FAMILY | step);
        ASSERT_EQ(rig.Boot([] { QuarnCoreCtrl_HwResetAll(); }), RunResult::Idle);
        EXPECT_EQ(rig.core0.core_resets(), 1u) << step;
        // Of the three steps only 1034 has its second core reset; on 266 and 522 core 1 stays
        // untouched.
        EXPECT_EQ(rig.core1.core_resets(), step == QUARN_HW_STEP_1034 ? 1u : 0u) << step;
    }
}

// --- Secure stream identifiers --------------------------------------------------------------------------

struct SidCase {
    uint32_t core;
    uint32_t secure;
    // Any non-zero value selects the debug identifiers: 1 and 7 expect the same 4 and 0 in place
    // of 3 and 3.
    uint32_t debug;
    bool allowed;
    Writes writes;
};

TEST(CoreCtrlSecure, OverridesAreWrittenOnlyForSecureSessionsTheTrustEngineAllows) {
    // The core 1 registers lie 0xF4 above those of core 0: 0x44 becomes 0x138 and 0x5C becomes
    // 0x150.
    const SidCase cases[] = {
        {0, 1, 0, true, {{0x44, 3}, {0x5C, 3}}},
        {0, 1, 1, true, {{0x44, 4}, {0x5C, 0}}},
        {1, 1, 0, true, {{0x138, 3}, {0x150, 3}}},
        {1, 1, 7, true, {{0x138, 4}, {0x150, 0}}},
        {0, 1, 0, false, {}},
        {0, 0, 0, true, {}},
    };
    for (const SidCase& c : cases) {
        Rig rig;
        // Permission is held per core and must be set before the boot, where the booted function
        // consults it.
        rig.secure.allow_overrides(c.core, c.allowed);
        static const SidCase* current;
        current = &c;
        ASSERT_EQ(
            rig.Boot([] { QuarnCoreCtrl_SecureSIDProgVPP(current->core, current->secure, current->debug); }),
            RunResult::Idle);
        EXPECT_EQ(WritesOf(rig.secure), c.writes) << c.core << c.secure << c.debug << c.allowed;
    }
}

TEST(CoreCtrlSecure, RestoreClearsBothOverridesWhenAllowed) {
    for (bool allowed : {true, false}) {
        Rig rig;
        rig.secure.allow_overrides(1, allowed);
        ASSERT_EQ(rig.Boot([] { QuarnCoreCtrl_SecureSIDRestore(1); }), RunResult::Idle);
        // Restoring writes 0 to the same two registers that the override programs, and without
        // permission it writes nothing.
        EXPECT_EQ(WritesOf(rig.secure), allowed ? (Writes{{0x138, 0}, {0x150, 0}}) : Writes{});
    }
}

} // namespace
