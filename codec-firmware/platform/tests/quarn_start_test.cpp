// Start-up, idle loop and fatal path of the image, driven through the host peer from the reset vector.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "hal_cpu.h"
#include "hal_memory.h"
#include "host_peer.h"
#include "machine.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_hfi_packet.h"
#include "quarn_idle.h"
#include "quarn_idle_units.h"
#include "quarn_main_task.h"
#include "quarn_mmu.h"
#include "quarn_vectors.h"
#include "quarn_version.h"
#include "secure_range_block.h"
#include "strlcpy.h"
#include "translation_guard.h"

namespace {

using codecsim::HostPeer;
using codecsim::RunResult;

// Runs inside start-up, in the slot where the core controller would be initialised. A test must
// set it before it releases or runs the peer, because start-up calls it on the way to the idle
// loop.
std::function<void()> g_startup_action;

// An empty std::function throws when called, so tests that set no action pass straight through.
void CoreCtrlInit() {
    if (g_startup_action) {
        g_startup_action();
    }
}

// Only the first of the thirteen slots is filled, so start-up has no component tasks to create and
// goes on to the idle loop with the null slots.
const QuarnMainComponents kComponents = {CoreCtrlInit, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr,      nullptr, nullptr, nullptr, nullptr, nullptr};

class StartTest : public ::testing::Test {
protected:
    // The configuration goes to the peer before anything runs; a derived fixture passes its own to
    // change what the host lays out.
    explicit StartTest(codecsim::HostPeerConfig config = {}) : peer(machine, Reset, config) {}
    // The action is global and would otherwise run again in the next test's start-up.
    ~StartTest() override { g_startup_action = nullptr; }

    // Handed to the peer as the reset vector. The components have to be set before
    // QuarnVectors_Reset, since start-up runs from inside that call.
    static void Reset() {
        QuarnMain_SetComponents(&kComponents);
        QuarnVectors_Reset();
    }

    std::vector<uint32_t> WrapperWrites(uint32_t offset) { return peer.wrapper().values_written(offset); }

    // Declared before peer: members are built in declaration order, and the peer is constructed
    // from this machine.
    codecsim::Machine machine;
    HostPeer peer;
};

TEST_F(StartTest, ColdStartWritesTheHandshakeInOrderAndSleeps) {
    ASSERT_EQ(peer.release(), RunResult::Idle);
    std::vector<uint32_t> offsets;
    // Keeps the order of the three handshake registers and drops other wrapper writes between
    // them. A second write to one of the three would lengthen the list and fail the comparison.
    for (uint32_t offset : peer.wrapper().written_offsets()) {
        if (offset == codecsim::WRAPPER_STARTUP_STAGE || offset == codecsim::WRAPPER_DOORBELL_READY ||
            offset == codecsim::WRAPPER_DOORBELL_READY2) {
            offsets.push_back(offset);
        }
    }
    EXPECT_EQ(offsets,
              (std::vector<uint32_t>{codecsim::WRAPPER_STARTUP_STAGE, codecsim::WRAPPER_DOORBELL_READY,
                                     codecsim::WRAPPER_DOORBELL_READY2}));
    EXPECT_EQ(WrapperWrites(codecsim::WRAPPER_STARTUP_STAGE), std::vector<uint32_t>{5});
    EXPECT_EQ(WrapperWrites(codecsim::WRAPPER_DOORBELL_READY2), std::vector<uint32_t>{3});
    EXPECT_EQ(machine.read32(0x4EC71C), 0x01000202u);
    EXPECT_NE(machine.cache().control & HAL_CTRL_MMU, 0u);
    EXPECT_EQ(machine.cache().translation_table, 0x4F0000u);
    // The idle loop sleeps with every unit free: bit 30 set, 0xE00E0050 told.
    EXPECT_NE(peer.status() & codecsim::WRAPPER_STATUS_HW_IDLE, 0u);
}

// Boots without the host's release: start-up is still waiting when the time limit ends the run,
// and the stage register is untouched. The release then lets the same boot carry on.
TEST_F(StartTest, ReleaseIsAwaited) {
    machine.boot(Reset);
    EXPECT_EQ(machine.run_for(100'000), RunResult::TimeLimit);
    EXPECT_TRUE(WrapperWrites(codecsim::WRAPPER_STARTUP_STAGE).empty());
    EXPECT_EQ(peer.release(), RunResult::Idle);
    EXPECT_EQ(WrapperWrites(codecsim::WRAPPER_STARTUP_STAGE), std::vector<uint32_t>{5});
}

// The pair is the start and the size of the uncached window, in that order.
class BadWindowTest : public StartTest,
                      public ::testing::WithParamInterface<std::pair<uint32_t, uint32_t>> {};

TEST_P(BadWindowTest, SetsStatusBitTwoRaisesTheHostAndGoesNoFurther) {
    peer.set_register(codecsim::WRAPPER_BASE + codecsim::WRAPPER_UNCACHED_START, GetParam().first);
    peer.set_register(codecsim::WRAPPER_BASE + codecsim::WRAPPER_UNCACHED_SIZE, GetParam().second);
    // Empties the logs after the set-up, so that the exact list compared below holds only what the
    // run itself writes.
    machine.bus().clear_logs();
    EXPECT_EQ(peer.run(1'000'000), RunResult::TimeLimit); // spins for ever
    // Compares the whole word rather than one bit, so neither the idle nor the fatal bit may be
    // set beside it.
    EXPECT_EQ(peer.status(), codecsim::WRAPPER_STATUS_BAD_WINDOW);
    EXPECT_EQ(peer.host_interrupts(), 1u);
    // Nothing else: the status word and the host interrupt are the only registers written.
    std::vector<uint32_t> written;
    for (const codecsim::RegisterAccess& access : machine.bus().write_log()) {
        written.push_back(access.address);
    }
    EXPECT_EQ(written, (std::vector<uint32_t>{codecsim::WRAPPER_BASE + codecsim::WRAPPER_FW_STATUS,
                                              codecsim::WRAPPER_BASE + codecsim::WRAPPER_HOST_INTERRUPT}));
    EXPECT_TRUE(WrapperWrites(codecsim::WRAPPER_STARTUP_STAGE).empty()); // main never ran
    EXPECT_EQ(machine.cache().control & HAL_CTRL_MMU, 0u);
}

// In order: a size of 1.5 MB, which is not a whole number of megabytes; a start 512 KB off a
// megabyte boundary; a zero start; a zero size; and a window whose end, 0xFFF00000 + 0x200000,
// wraps past 4 GB to 0x100000.
INSTANTIATE_TEST_SUITE_P(Windows, BadWindowTest,
                         ::testing::Values(std::pair{0x40000000u, 0x180000u},
                                           std::pair{0x40080000u, 0x100000u}, std::pair{0u, 0x100000u},
                                           std::pair{0x40000000u, 0u}, std::pair{0xFFF00000u, 0x200000u}));

TEST(MmuTableTest, SectionsFollowTheSecureRanges) {
    // A = 0x400, B = 0x300, C = 0x200, D = 6: faults in [6, 0x200) and [0x300, 0x400).
    const uint32_t a = 0x400, b = 0x300, c = 0x200, d = 6;
    // The first argument counts megabytes. Sections 5 and 6 test both sides of D, 0x200 is the
    // first one mapped again, and 0x300 and 0x3FF are the two ends of the second gap. A zero entry
    // is one that faults.
    EXPECT_NE(QuarnMmu_SectionEntry(0, a, b, c, d), 0u);
    EXPECT_NE(QuarnMmu_SectionEntry(5, a, b, c, d), 0u);
    EXPECT_EQ(QuarnMmu_SectionEntry(6, a, b, c, d), 0u);
    EXPECT_NE(QuarnMmu_SectionEntry(0x200, a, b, c, d), 0u);
    EXPECT_EQ(QuarnMmu_SectionEntry(0x300, a, b, c, d), 0u);
    EXPECT_EQ(QuarnMmu_SectionEntry(0x3FF, a, b, c, d), 0u);
    // Section 0x400 starts at 0x400 << 20 = 0x40000000, which is the base address in the expected
    // entry. The 15 shifted by 5 is its domain, and the low 2 marks a section descriptor.
    const uint32_t ram = QuarnMmu_SectionEntry(0x400, a, b, c, d);
    EXPECT_EQ(ram,
              0x40000000u | QUARN_MMU_AP_ALL | (15u << 5) | QUARN_MMU_CACHEABLE | QUARN_MMU_BUFFERABLE | 2u);
    // Section 0xE00 covers the register addresses from 0xE0000000 on. Caching or buffering them
    // could hold back or hide register accesses.
    EXPECT_EQ(QuarnMmu_SectionEntry(0xE00, a, b, c, d) & (QUARN_MMU_CACHEABLE | QUARN_MMU_BUFFERABLE), 0u);
    EXPECT_NE(QuarnMmu_SectionEntry(0xFFF, 0xFFF, 0, 0, 0), 0u); // the last megabyte is always mapped
}

TEST(StrlcpyTest, CutsTerminatesAndReturnsTheSourceLength) {
    char buffer[4] = {'x', 'x', 'x', 'x'};
    // The result is the length of the source, not of the copy, so a caller detects a cut by
    // comparing it with the size: 6 is not below 4, hence three characters and the zero.
    EXPECT_EQ(strlcpy(buffer, "abcdef", sizeof buffer), 6u);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(strlcpy(buffer, "ab", sizeof buffer), 2u);
    EXPECT_STREQ(buffer, "ab");
    // With size 0 not even a terminator may be written, so the buffer keeps "ab".
    EXPECT_EQ(strlcpy(buffer, "abc", 0), 3u);
    EXPECT_STREQ(buffer, "ab");
}

// Units held by a test: the idle loop must not report the hardware idle while any is taken.
bool g_unit_busy[2][3] = {};
uint32_t g_watchdog_stops = 0;
// The third operation answers from g_unit_busy and changes nothing there, so the test alone
// decides which unit is taken. The fifth only counts its calls.
const QuarnUnitOps kUnits = {
    [](uint32_t) { return false; },
    [](uint32_t, QuarnUnit) {},
    [](uint32_t core, QuarnUnit unit) { return !g_unit_busy[core][static_cast<uint32_t>(unit)]; },
    [](uint32_t, QuarnUnit) {},
    [] { g_watchdog_stops++; },
    [] { return true; },
    [](uint32_t) {},
};

TEST_F(StartTest, IdleReportsTheHardwareIdleOnlyWhileEveryUnitIsFree) {
    std::memset(g_unit_busy, 0, sizeof g_unit_busy);
    g_unit_busy[1][2] = true; // core 1's copy engine
    // Registered from within start-up so that the operations are in place before the idle loop
    // looks at the units for the first time.
    g_startup_action = [] { QuarnUnits_Register(&kUnits); };
    ASSERT_EQ(peer.release(), RunResult::Idle);
    // One busy unit out of six does not keep the core awake, as the run still ends idle, but it
    // holds back both the status bit and the watchdog stop.
    EXPECT_EQ(peer.status() & codecsim::WRAPPER_STATUS_HW_IDLE, 0u);
    EXPECT_EQ(g_watchdog_stops, 0u);
    g_unit_busy[1][2] = false;
    // Wake the idle loop once; nothing handles line 3, so the dispatcher masks it again.
    machine.interrupts().write(codecsim::INTC_ENABLE, 1u << 3);
    machine.raise_line(3);
    ASSERT_EQ(peer.run(), RunResult::Idle);
    EXPECT_NE(peer.status() & codecsim::WRAPPER_STATUS_HW_IDLE, 0u);
    EXPECT_EQ(g_watchdog_stops, 1u);
}

TEST_F(StartTest, IdleSpinsWithoutSleepingWhileDebugControlAsksForIt) {
    // Bit 24 of the first argument keeps the loop spinning, so reaching the time limit is the pass
    // condition here; a sleeping core would end the run as Idle.
    g_startup_action = [] { QuarnDiag_SetConfig(0x1000000u, 0); };
    EXPECT_EQ(peer.run(1'000'000), RunResult::TimeLimit);
    EXPECT_EQ(peer.status() & codecsim::WRAPPER_STATUS_HW_IDLE, 0u);
}

// Fatal path.
TEST_F(StartTest, FatalCheckWritesTheReasonSetsTheStatusAndHalts) {
    // A zero first argument is the failed condition. The line, source and message come out as
    // "quarn_test_src:42:broken" behind the version string.
    g_startup_action = [] { assert_loop(0, 42, "quarn_test_src", "broken"); };
    ASSERT_EQ(peer.run(), RunResult::Halted);
    const std::string expected =
        std::string(QUARN_IMAGE_VERSION_STRING) + " Err_Fatal - " + "quarn_test_src:42:broken";
    // The reason exists twice, in the buffer the host reads and in the firmware's own copy, and
    // both must hold the same text.
    EXPECT_EQ(peer.failure_reason(), expected);
    EXPECT_STREQ(QuarnFatal_SfrCopy(), expected.c_str());
    EXPECT_NE(peer.status() & codecsim::WRAPPER_STATUS_FATAL, 0u);
    EXPECT_EQ(quarn_fatal_record().line, 42);
}

TEST_F(StartTest, NonZeroConditionReturnsWithoutEffect) {
    g_startup_action = [] { assert_loop(1, 42, "quarn_test_src", "fine"); };
    ASSERT_EQ(peer.run(), RunResult::Idle);
    EXPECT_EQ(peer.status() & codecsim::WRAPPER_STATUS_FATAL, 0u);
    EXPECT_EQ(quarn_fatal_record().valid, 0u);
}

TEST_F(StartTest, LongMessageLeavesA1023CharacterCopy) {
    // Static so that the lambda can use it without a capture. At 2000 characters it overfills the
    // copy, which keeps 1023 and a terminating zero.
    static std::string message(2000, 'm');
    g_startup_action = [] { assert_loop(0, 1, "quarn_test_src", message.c_str()); };
    ASSERT_EQ(peer.run(), RunResult::Halted);
    EXPECT_EQ(std::strlen(QuarnFatal_SfrCopy()), 1023u);
}

TEST_F(StartTest, DataAbortReportsCauseAndFaultAddress) {
    g_startup_action = [] {
        // No access really faults in this test, so the fault address is planted by hand. The IP in
        // the text is the second argument of QuarnFatal_Exception.
        codecsim::Machine::current().cache().fault_address = 0x123456;
        QuarnFatal_Exception(QUARN_EXC_DATA_ABORT, 0x1000);
    };
    ASSERT_EQ(peer.run(), RunResult::Halted);
    EXPECT_EQ(peer.failure_reason(), "Exception: TID = Unknown IP = 0x1000 FA = 0x123456 cause = 0x10");
    EXPECT_NE(peer.status() & codecsim::WRAPPER_STATUS_FATAL, 0u);
}

TEST_F(StartTest, FailureInsideTheFatalPathStopsWithoutRecursing) {
    // The system-error packet goes to a header the queue primitives refuse, which is a second fatal
    // check: the guard takes the short road instead of entering the path again.
    static HfiQueueHeader bogus{};
    g_startup_action = [] {
        bogus = HfiQueueHeader{};
        bogus.type = 7;
        QuarnFatal_SetHostQueue(&bogus, 1);
        assert_loop(0, 7, "outer", nullptr);
    };
    ASSERT_EQ(peer.run(), RunResult::Halted);
    EXPECT_NE(peer.status() & codecsim::WRAPPER_STATUS_FATAL, 0u);
    // The text has to start right after the version string and one space, and it names the outer
    // check: the second failure must not replace the first reason.
    EXPECT_EQ(peer.failure_reason().find("Err_Fatal - outer:7"), std::strlen(QUARN_IMAGE_VERSION_STRING) + 1);
}

// Translation: the table the cold path builds is enforced on firmware accesses.
constexpr uint32_t CODE_ADDRESS = 0x1000;

// The size test comes first because the subtraction would wrap for a text shorter than the tail.
// Callers use it where the middle of the reason, the IP, is not predictable.
bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(StartTest, WriteToTheFirstMegabyteAfterStartUpIsADataAbort) {
    static uint32_t g_read;
    g_startup_action = [] {
        g_read = *hal_fw_ptr_as<volatile uint32_t>(CODE_ADDRESS); // reading code is allowed
        *hal_fw_ptr_as<volatile uint32_t>(CODE_ADDRESS + 4) = 1;
    };
    // Planted before the run, so that g_read shows the firmware's read went through before its
    // write faulted.
    machine.write32(CODE_ADDRESS, 0xC0DE);
    ASSERT_EQ(peer.run(), RunResult::Halted);
    EXPECT_EQ(g_read, 0xC0DEu);
    const std::string reason = peer.failure_reason();
    EXPECT_EQ(reason.rfind("Exception: TID = Unknown IP = 0x", 0), 0u) << reason;
    EXPECT_TRUE(EndsWith(reason, " FA = 0x1004 cause = 0x10")) << reason;
    EXPECT_EQ(machine.cache().fault_address, CODE_ADDRESS + 4);
    // The 0xF0 is domain 15 in bits 4 to 7 of the fault status, the same domain the section
    // entries carry.
    EXPECT_EQ(machine.cache().fault_status, 0xF0u | codecsim::TranslationGuard::FSR_SECTION_PERMISSION);
    EXPECT_NE(peer.status() & codecsim::WRAPPER_STATUS_FATAL, 0u);
    EXPECT_EQ(machine.read32(CODE_ADDRESS + 4), 0u); // the write never happened
}

TEST_F(StartTest, TheHostStillWritesTheFirstMegabyteAndAResetRestoresIt) {
    ASSERT_EQ(peer.release(), RunResult::Idle);
    ASSERT_TRUE(machine.translation().enforcing());
    EXPECT_EQ(machine.translation().access(CODE_ADDRESS), codecsim::SectionAccess::ReadOnly);
    machine.write32(CODE_ADDRESS, 7); // the host is not subject to the table
    EXPECT_EQ(machine.read32(CODE_ADDRESS), 7u);
    EXPECT_EQ(machine.translation().access(CODE_ADDRESS), codecsim::SectionAccess::ReadOnly);
    // A reset switches the enforcement off; the first megabyte stays writable until the cold path
    // has built the table and turned translation on again.
    peer.restart_core();
    EXPECT_FALSE(machine.translation().enforcing());
    *static_cast<volatile uint32_t*>(machine.pointer(CODE_ADDRESS)) = 8; // plain write after the reset
    EXPECT_EQ(machine.cache().control & HAL_CTRL_MMU, 0u);
    ASSERT_EQ(peer.run(), RunResult::Idle); // the cold path protects it again
    EXPECT_EQ(machine.translation().access(CODE_ADDRESS), codecsim::SectionAccess::ReadOnly);
}

TEST_F(StartTest, FaultSectionIsInaccessible) {
    // Secure ranges with a gap between the non-pixel range's end and the protected range's end.
    codecsim::SecureRangeBlock secure(machine);
    // The firmware range ends at 0x5FFFFF, directly below the non-pixel start, so there is no gap
    // there. The one gap runs from 0x10000000 up to 0x40000000.
    secure.set_word(codecsim::SECURE_CP_END, 0x40000000u);
    secure.set_word(codecsim::SECURE_FW_END, 0x5FFFFFu);
    secure.set_word(codecsim::SECURE_NONPIXEL_START, 0x600000u);
    secure.set_word(codecsim::SECURE_NONPIXEL_END, 0x10000000u);
    // Real memory is placed behind the address, so the abort can only come from the table and not
    // from a missing region.
    ASSERT_TRUE(machine.back_region(0x10000000u, 0x100000, "protected"));
    g_startup_action = [] { (void)*hal_fw_ptr_as<volatile uint32_t>(0x10000010u); };
    ASSERT_EQ(peer.run(), RunResult::Halted);
    EXPECT_TRUE(EndsWith(peer.failure_reason(), " FA = 0x10000010 cause = 0x10")) << peer.failure_reason();
    // No domain bits here, unlike the permission fault: an empty entry has no domain to report.
    EXPECT_EQ(machine.cache().fault_status, codecsim::TranslationGuard::FSR_SECTION_TRANSLATION);
}

class SmallSfrTest : public StartTest {
protected:
    SmallSfrTest() : StartTest(Config()) {}
    // Static because it is called for the base constructor's argument, before the derived object
    // exists.
    static codecsim::HostPeerConfig Config() {
        codecsim::HostPeerConfig config;
        config.sfr_size = 64;
        return config;
    }
};

TEST_F(SmallSfrTest, TextIsCutTo59CharactersAndAZero) {
    g_startup_action = [] { assert_loop(0, 42, "quarn_test_src", "a message long enough to pass the end"); };
    ASSERT_EQ(peer.run(), RunResult::Halted);
    // Of the 64 bytes, 4 hold the size word and 1 the terminating zero, which leaves 59.
    EXPECT_EQ(peer.failure_reason().size(), 59u);
    // The word at offset 60 covers bytes 60 to 63, and in little-endian order its top byte is byte
    // 63.
    EXPECT_EQ(machine.read32(peer.sfr_address() + 4 + 56) >> 24, 0u); // byte 63 of the buffer is the zero
}

TEST_F(StartTest, ReasonIsNotWrittenOutsideTheSharedWindow) {
    // The host points the buffer at firmware memory, or gives a size that runs past the window.
    machine.write32(0x300000, 4096);
    peer.set_register(codecsim::WRAPPER_BASE + codecsim::WRAPPER_SFR_ADDRESS, 0x300000);
    g_startup_action = [] { assert_loop(0, 42, "quarn_test_src", "x"); };
    ASSERT_EQ(peer.run(), RunResult::Halted);
    EXPECT_EQ(machine.read32(0x300004), 0u);
    EXPECT_NE(peer.status() & codecsim::WRAPPER_STATUS_FATAL, 0u);
}

TEST_F(StartTest, ReasonSizeRunningPastTheWindowIsRefused) {
    machine.write32(peer.sfr_address(), 0x200000); // larger than the 1 MB window
    g_startup_action = [] { assert_loop(0, 42, "quarn_test_src", "x"); };
    ASSERT_EQ(peer.run(), RunResult::Halted);
    // An oversized buffer is refused as a whole; the text is not shortened to fit the window.
    EXPECT_EQ(peer.failure_reason(), "");
}

TEST_F(StartTest, InitMessageIsWritten) {
    // Uses the same host buffer as a fatal reason but does not stop the firmware, so the run ends
    // idle.
    g_startup_action = [] { QuarnFatal_InitSfr(); };
    ASSERT_EQ(peer.run(), RunResult::Idle);
    EXPECT_EQ(peer.failure_reason(), "Init SFR msg, NOT an error\n");
}

} // namespace
