// The image's start-up and idle loop as the host and the hardware see them: the register writes of the
// boot in their order, the translation table in memory, and the idle loop that reports the hardware idle
// (status bit 30, 0xE00E0050) and stops the watchdog only while every unit lock of both cores is free.
#include "host_interface_fixture.h"

#include <algorithm>

#include "quarn_corectrl.h"
#include "quarn_mmu.h"
#include "wrapper_registers.h"

namespace e2e {
namespace {

constexpr uint32_t kIdlePowerOffset = 0x50; // 0xE00E0050 in the power and reset block
constexpr uint32_t kSleep = 0x20;
constexpr uint32_t kAwake = 1;
constexpr uint32_t kWatchdogRestartTicks = 46'000'000;
constexpr uint32_t kSetBuffersCommand = 0x11002; // reaches the front end's operation 11
constexpr int kSetBuffersOp = 11;

class StartupAndIdle : public HostInterfaceTest {
protected:
    bool HardwareIdle() { return (peer.status() & codecsim::WRAPPER_STATUS_HW_IDLE) != 0; }
    std::vector<uint32_t> IdlePowerWrites() { return powerReset.values_written(kIdlePowerOffset); }
    size_t WatchdogArms() {
        const auto loads = watchdog.values_written(codecsim::SYSTEM_WATCHDOG_LOAD);
        return static_cast<size_t>(std::count(loads.begin(), loads.end(), kWatchdogRestartTicks));
    }
};

// Index of the first bus write to address with (value & mask) == expected, from position from on.
size_t FirstWrite(const std::vector<codecsim::RegisterAccess>& log, uint32_t address, uint32_t mask,
                  uint32_t expected, size_t from = 0) {
    for (size_t i = from; i < log.size(); ++i) {
        if (log[i].address == address && (log[i].value & mask) == expected) {
            return i;
        }
    }
    return log.size();
}

TEST_F(StartupAndIdle, BootWritesTheRegistersInTheirOrder) {
    machine.bus().clear_logs(); // the host's own presets
    ASSERT_EQ(peer.release(), RunResult::Idle) << HaltText();
    const auto& log = machine.bus().write_log();
    ASSERT_FALSE(log.empty());
    // The cold path writes no register; the run-time start's first write is the start-up stage.
    EXPECT_EQ(log[0].address, 0xE00D2058u);
    EXPECT_EQ(log[0].value, 5u);
    const size_t controllerCleared = FirstWrite(log, 0xE00DF00C, ~0u, 0);
    const size_t doorbellLine = FirstWrite(log, 0xE00DF010, 1u << 15, 1u << 15);
    const size_t ready1 = FirstWrite(log, 0xE00D2010, ~0u, 1);
    const size_t ready3 = FirstWrite(log, 0xE00D2100, ~0u, 3);
    const size_t fwReady = FirstWrite(log, 0xE00D204C, 1, 1);
    const size_t hostInterrupt = FirstWrite(log, 0xE00D2018, 1, 1, fwReady);
    EXPECT_LT(controllerCleared, doorbellLine);
    EXPECT_LT(doorbellLine, ready1);
    EXPECT_LT(ready1, ready3);
    EXPECT_LT(ready3, fwReady);
    EXPECT_LT(fwReady, hostInterrupt);
    EXPECT_LT(hostInterrupt, log.size());
    EXPECT_EQ(machine.read32(0x4EC71C), 0x01000202u);
}

TEST_F(StartupAndIdle, TheTableInMemoryKeepsCodeReadOnlyAndTheWindowUncached) {
    ASSERT_EQ(peer.release(), RunResult::Idle) << HaltText();
    auto entry = [this](uint32_t megabyte) { return machine.read32(0x4F0000 + 4 * megabyte); };
    const uint32_t cachedBits = QUARN_MMU_CACHEABLE | QUARN_MMU_BUFFERABLE;
    const uint32_t window = peer.config().window_base >> 20;
    EXPECT_EQ(entry(0) & QUARN_MMU_AP_MASK, 0u);
    EXPECT_EQ(entry(0) & cachedBits, cachedBits);
    EXPECT_EQ(entry(1), 0x100000u | QUARN_MMU_AP_ALL | (15u << 5) | cachedBits | QUARN_MMU_SECTION);
    EXPECT_EQ(entry(5), 0x500000u | QUARN_MMU_AP_ALL | (15u << 5) | QUARN_MMU_SECTION);
    EXPECT_EQ(entry(window), peer.config().window_base | QUARN_MMU_AP_ALL | (15u << 5) | QUARN_MMU_SECTION);
    EXPECT_EQ(entry(window + 1) & cachedBits, cachedBits); // the window is one megabyte
    EXPECT_EQ(entry(0xE00) & cachedBits, 0u);
    EXPECT_EQ(entry(0xFFF) & QUARN_MMU_SECTION, QUARN_MMU_SECTION);
    EXPECT_EQ(machine.cache().domain_access, 1u << 30);
}

TEST_F(StartupAndIdle, EverySleepIsFramedByTheIdleReportAndTheWatchdogComesBack) {
    BootAndInit();
    EXPECT_TRUE(HardwareIdle());
    const std::vector<uint32_t> writes = IdlePowerWrites();
    ASSERT_FALSE(writes.empty());
    for (size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i], i % 2 == 0 ? kSleep : kAwake) << "write " << i;
    }
    EXPECT_EQ(writes.back(), kSleep); // asleep now
    EXPECT_FALSE(watchdog.running());
    // Every wake re-armed the watchdog with the restart count.
    EXPECT_EQ(WatchdogArms(), writes.size() / 2);
    // Serving a command wakes the idle loop: the report is withdrawn, then given again.
    machine.bus().clear_logs();
    EXPECT_EQ(SendWords(Ping(0x99)).size(), 1u);
    // Awake: 0xE00E0050 told, bit 30 cleared, watchdog re-armed; asleep again: watchdog stopped, bit 30
    // set, 0xE00E0050 told, in these orders.
    const auto& log = machine.bus().write_log();
    const size_t awake = FirstWrite(log, 0xE00E0050, ~0u, kAwake);
    const size_t busy = FirstWrite(log, 0xE00D204C, codecsim::WRAPPER_STATUS_HW_IDLE, 0, awake);
    const size_t rearmed = FirstWrite(log, 0xE00C1000, ~0u, kWatchdogRestartTicks, busy);
    const size_t stopped = FirstWrite(log, 0xE00C1008, ~0u, 0, rearmed);
    const size_t idle = FirstWrite(log, 0xE00D204C, codecsim::WRAPPER_STATUS_HW_IDLE,
                                   codecsim::WRAPPER_STATUS_HW_IDLE, stopped);
    const size_t asleep = FirstWrite(log, 0xE00E0050, ~0u, kSleep, idle);
    EXPECT_LT(asleep, log.size()) << awake << " " << busy << " " << rearmed << " " << stopped << " " << idle;
    EXPECT_TRUE(HardwareIdle());
    EXPECT_GT(IdlePowerWrites().size(), writes.size());
    EXPECT_EQ(IdlePowerWrites().back(), kSleep);
    const auto status = peer.wrapper().values_written(codecsim::WRAPPER_FW_STATUS);
    EXPECT_TRUE(std::any_of(status.begin(), status.end(),
                            [](uint32_t v) { return (v & codecsim::WRAPPER_STATUS_HW_IDLE) == 0; }));
}

struct HeldUnit {
    const char* name;
    uint32_t core;
    void (*lock)(uint32_t);
    void (*unlock)(uint32_t);
};

void PrintTo(const HeldUnit& unit, std::ostream* os) {
    *os << unit.name;
}

class HeldUnitLock : public StartupAndIdle, public ::testing::WithParamInterface<HeldUnit> {};

TEST_P(HeldUnitLock, KeepsTheHardwareReportedBusyAndTheWatchdogRunning) {
    BootAndInit();
    Open(0x31);
    static HeldUnit unit;
    static bool take;
    unit = GetParam();
    take = true;
    Rec().onOp = [](int slot, const uint32_t*) {
        if (slot == kSetBuffersOp) {
            (take ? unit.lock : unit.unlock)(unit.core);
        }
    };
    const size_t before = IdlePowerWrites().size();
    // With a unit held the watchdog keeps counting, so the machine never falls idle: run for a while,
    // well within one watchdog period.
    auto sendAndWait = [this](const Words& words) {
        ASSERT_TRUE(peer.queue_command(words));
        peer.ring_doorbell();
        ASSERT_EQ(peer.run(2'000'000), RunResult::TimeLimit) << HaltText();
    };
    sendAndWait({12, kSetBuffersCommand, 0x31});
    // The idle loop has run (and slept) with the lock held: no report, watchdog running.
    EXPECT_FALSE(HardwareIdle());
    EXPECT_TRUE(watchdog.running());
    const std::vector<uint32_t> held = IdlePowerWrites();
    EXPECT_EQ(std::count(held.begin() + static_cast<std::ptrdiff_t>(before), held.end(), kSleep), 0);
    // More commands while it is held change nothing; releasing it brings the report back.
    sendAndWait(Ping(0x31));
    EXPECT_EQ(Only(HostPacket::Queue::Message).size(), 1u);
    EXPECT_FALSE(HardwareIdle());
    take = false;
    EXPECT_TRUE(SendWords({12, kSetBuffersCommand, 0x31}).empty());
    EXPECT_TRUE(HardwareIdle());
    EXPECT_FALSE(watchdog.running());
    EXPECT_EQ(IdlePowerWrites().back(), kSleep);
}

INSTANTIATE_TEST_SUITE_P(
    Units, HeldUnitLock,
    ::testing::Values(HeldUnit{"Core0Vpp", 0, QuarnCoreCtrl_LockVpp, QuarnCoreCtrl_UnlockVpp},
                      HeldUnit{"Core0Sde", 0, QuarnCoreCtrl_LockSde, QuarnCoreCtrl_UnlockSde},
                      HeldUnit{"Core1Cce", 1, QuarnCoreCtrl_LockCce, QuarnCoreCtrl_UnlockCce}),
    [](const ::testing::TestParamInfo<HeldUnit>& info) { return std::string(info.param.name); });

TEST_F(StartupAndIdle, EveryWakeUpTellsTheHostAndRearmsAStoppedWatchdogEvenWhileAUnitIsHeld) {
    BootAndInit();
    Open(0x33);
    Rec().onOp = [](int slot, const uint32_t*) {
        if (slot == kSetBuffersOp) {
            QuarnCoreCtrl_LockSde(1);     // kept: no pass finds the hardware idle from now on
            QuarnCoreCtrl_StopWatchdog(); // and the watchdog is left stopped
        }
    };
    EXPECT_TRUE(SendWords({12, kSetBuffersCommand, 0x33}).empty());
    ASSERT_FALSE(watchdog.running());
    machine.bus().clear_logs();
    // The next wake-up follows a pass that found a unit busy; it still runs the wake-up step.
    ASSERT_TRUE(peer.queue_command(Ping(0x33)));
    peer.ring_doorbell();
    EXPECT_EQ(peer.run(2'000'000), RunResult::TimeLimit) << HaltText(); // the watchdog counts again
    EXPECT_EQ(Only(HostPacket::Queue::Message).size(), 1u);
    const auto& log = machine.bus().write_log();
    const size_t awake = FirstWrite(log, 0xE00E0050, ~0u, 1);
    const size_t busy = FirstWrite(log, 0xE00D204C, 1u << 30, 0, awake);
    const size_t rearmed = FirstWrite(log, 0xE00C1000, ~0u, 46'000'000, busy);
    EXPECT_LT(rearmed, log.size()) << awake << " " << busy;
    EXPECT_TRUE(watchdog.running());
    EXPECT_FALSE(HardwareIdle());
    EXPECT_EQ(FirstWrite(log, 0xE00E0050, ~0u, 0x20), log.size()); // never reported idle
}

TEST_F(StartupAndIdle, WithPowerCollapseOnACoreWithoutVoteCountsIdleWhateverItsLocks) {
    BootAndInit();
    Open(0x32);
    EXPECT_TRUE(SendWords({20, HFI_CMD_SYS_SET_PROPERTY, 1, 5, 1}).empty()); // power collapse enable
    Rec().onOp = [](int slot, const uint32_t*) {
        if (slot == kSetBuffersOp) {
            QuarnCoreCtrl_LockVpp(0); // kept: neither core holds a power vote
        }
    };
    EXPECT_TRUE(SendWords({12, kSetBuffersCommand, 0x32}).empty());
    EXPECT_TRUE(HardwareIdle());
    EXPECT_FALSE(watchdog.running());
    EXPECT_EQ(IdlePowerWrites().back(), kSleep);
}

} // namespace
} // namespace e2e
