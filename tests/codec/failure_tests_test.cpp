// The host's failure tests: the subsystem-restart command (0x10101) and the security self-tests (0x10102),
// each ending the firmware's run through the protection it names, or going on where it should.
#include "host_interface_fixture.h"

#include <ostream>
#include <string>

#include "quarn_corectrl.h"
#include "quarn_version.h"
#include "system_watchdog.h"
#include "wrapper_registers.h"

namespace e2e {
namespace {

// Both commands go out as three words: the packet size in bytes (3 * 4 = 12), the command, and the
// number of the trigger or self-test.
constexpr uint32_t kSsr = 0x10101;
constexpr uint32_t kSecTest = 0x10102;

class FailureTests : public HostInterfaceTest {
protected:
    // Runs first in each test. Debug lines are switched on before the received packets are
    // dropped, so the exact line and message counts checked later cover only the command under
    // test.
    void Ready() {
        BootAndInit(1);
        EnableDebug(QUARN_ERROR_LEVEL);
        peer.take_received();
    }
    // Sends a command and returns every packet the host read (messages and debug lines).
    std::vector<HostPacket> SendAll(const Words& words, RunResult expected) {
        // EXPECT rather than ASSERT, because GoogleTest's fatal assertions cannot be used in a
        // function that returns a value. After a wrong result the packets are still collected and
        // returned.
        EXPECT_EQ(peer.send(words), expected) << HaltText();
        peer.drain();
        return peer.take_received();
    }
    static std::vector<std::string> Lines(const std::vector<HostPacket>& packets) {
        std::vector<std::string> lines;
        for (const HostPacket& packet : packets) {
            if (packet.queue == HostPacket::Queue::Debug) {
                // Cuts the first 32 characters of the line; a shorter text would make substr
                // throw. What is left may still begin with the tail of a prefix, which is why most
                // tests search for "): " and the message instead of comparing whole lines.
                lines.push_back(packet.text().substr(32));
            }
        }
        return lines;
    }
    static std::vector<Words> Messages(const std::vector<HostPacket>& packets) {
        std::vector<Words> messages;
        for (const HostPacket& packet : packets) {
            if (packet.queue == HostPacket::Queue::Message) {
                messages.push_back(packet.words);
            }
        }
        return messages;
    }
    // The firmware still answers commands.
    void ExpectServing() {
        // Four words, hence size 16. A failed ASSERT here leaves only this helper, which is enough
        // to keep replies[0] from being read on an empty list.
        const auto replies = Send({16, HFI_CMD_SYS_GET_PROPERTY, 1, 6});
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].type(), HFI_MSG_SYS_PROPERTY_INFO);
    }

    static constexpr uint32_t QUARN_ERROR_LEVEL = 0x8;
};

TEST_F(FailureTests, ARestartCommandOfTheWrongSizeIsAnsweredWithABadSize) {
    Ready();
    // The size word matches the four words sent, so it is the command's own length check that
    // refuses the packet. Trigger 3 would end in a halt if it were carried out; the run staying
    // idle shows that it was not.
    const auto packets = SendAll({16, kSsr, 3, 0}, RunResult::Idle);
    EXPECT_EQ(Messages(packets), (std::vector<Words>{SysError(0xd, 16)}));
    const auto lines = Lines(packets);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("): HostDriver:  QuarnHostDriver_ssr packet size 16 wrong -- expect 12 !\n"),
              std::string::npos)
        << lines[0];
    ExpectServing();
}

TEST_F(FailureTests, TriggerTwoDoesNothing) {
    Ready();
    // The list holds messages and debug lines alike, so this trigger must not even log.
    EXPECT_TRUE(SendAll({12, kSsr, 2}, RunResult::Idle).empty());
    ExpectServing();
}

TEST_F(FailureTests, TriggerOneTakesTheFatalPath) {
    Ready();
    const auto packets = SendAll({12, kSsr, 1}, RunResult::Halted);
    EXPECT_EQ(quarn_fatal_record().source, std::string("quarn_ssr"));
    // The line number is taken from the fatal record, so the expected text follows when the
    // firmware source shifts.
    EXPECT_EQ(peer.failure_reason(), std::string(QUARN_IMAGE_VERSION_STRING) + " Err_Fatal - quarn_ssr:" +
                                         std::to_string(quarn_fatal_record().line));
    ASSERT_FALSE(Messages(packets).empty());
    // Word 3 of a message is compared with the event. Only the last message counts, as others may
    // come before it; the ASSERT above keeps back() off an empty list.
    EXPECT_EQ(Messages(packets).back()[3], HFI_EVENT_SYS_ERROR);
}

TEST_F(FailureTests, TriggerThreeLetsTheWatchdogBiteWithoutItsBarkHandler) {
    Ready();
    const auto packets = SendAll({12, kSsr, 3}, RunResult::Halted);
    EXPECT_EQ(machine.halt_report().reason, "watchdog bite");
    EXPECT_TRUE(watchdog.bitten());
    EXPECT_EQ(watchdog.load(), 0x1000u);
    // The bark line's bit must be clear in the enabled mask, otherwise its handler could run
    // before the bite.
    EXPECT_EQ(machine.interrupts().enabled() & (1u << QUARN_WATCHDOG_BARK_LINE), 0u);
    const auto lines = Lines(packets);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("): Triggering WD_SSR\n"), std::string::npos);
    EXPECT_NE(lines[1].find("): Disabling WD INT\n"), std::string::npos);
    EXPECT_TRUE(Messages(packets).empty()); // no fatal path: the host learns of it by the restart
}

TEST_F(FailureTests, AnUnknownTriggerIsFatal) {
    Ready();
    const auto packets = SendAll({12, kSsr, 7}, RunResult::Halted);
    // Trigger 1 leaves the same source in the record, so the log line below is what tells the two
    // apart.
    EXPECT_EQ(quarn_fatal_record().source, std::string("quarn_ssr"));
    const auto lines = Lines(packets);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("): HostDriver:  unsupported SSR test trigger commands!\n"), std::string::npos);
}

// Security self-tests that stop the firmware, with what the failure text or the fatal record shows.
struct StopCase {
    const char* name;
    uint32_t id;
    const char* logLine;     // the test's own line
    const char* reasonStart; // start of the failure text, or null for a heap check (source "memheap")
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StopCase; without it a failing case would be printed as raw bytes.
void PrintTo(const StopCase& c, std::ostream* out) {
    *out << c.name;
}

class SelfTestStops : public FailureTests, public ::testing::WithParamInterface<StopCase> {};

TEST_P(SelfTestStops, ItsProtectionStopsTheFirmware) {
    const StopCase& c = GetParam();
    Ready();
    const auto packets = SendAll({12, kSecTest, c.id}, RunResult::Halted);
    const auto lines = Lines(packets);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find(std::string("): SecAssurance: ") + c.logLine + "\n"), std::string::npos)
        << lines[0];
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("should not see this line"), std::string::npos) << line;
    }
    if (c.reasonStart != nullptr) {
        // rfind from position 0 matches only at the very start, so this is a prefix test. The
        // expected texts end at "0x" because the address after it is not fixed.
        EXPECT_EQ(peer.failure_reason().rfind(c.reasonStart, 0), 0u) << peer.failure_reason();
    } else {
        EXPECT_EQ(quarn_fatal_record().source, std::string("memheap"));
    }
    ASSERT_FALSE(Messages(packets).empty());
    EXPECT_EQ(Messages(packets).back()[3], HFI_EVENT_SYS_ERROR);
}

// Number 2 is absent because that self-test returns to idle and has a test of its own. The names
// become test name suffixes, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Protections, SelfTestStops,
    ::testing::Values(StopCase{"StackProtector", 1, "HFI_TEST_SEC_STACKPROT_OVERFLOW",
                               "Exception: Stack overflow around sp = 0x"},
                      StopCase{"ReadOnlyCode", 3, "HFI_TEST_SEC_DEP_CODE_OVERWRITE",
                               "Exception: TID = Unknown IP = 0x"},
                      StopCase{"NoExecutionFromTheStack", 4, "HFI_TEST_SEC_DEP_FWDATA_EXECUTION",
                               "Exception: TID = Unknown IP = 0x"},
                      StopCase{"NoExecutionFromABuffer", 5, "HFI_TEST_SEC_DEP_DATA_EXECUTION",
                               "Exception: TID = Unknown IP = 0x"},
                      StopCase{"HeapEndGuard", 6, "HFI_TEST_SEC_SAFEHEAP_OVERFLOW", nullptr},
                      StopCase{"HeapHeaderGuard", 7, "HFI_TEST_SEC_SAFEHEAP_OVERWRITE_NEXT", nullptr},
                      StopCase{"HeapDoubleFree", 8, "HFI_TEST_SEC_SAFEHEAP_DOUBLE_FREE", nullptr},
                      StopCase{"HeapAddressCheck", 9, "HFI_TEST_SEC_SAFEHEAP_INCORRECT_ADDR_FREE", nullptr}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

TEST_F(FailureTests, ExecutingABufferIsAPrefetchAbortAtItsAddress) {
    Ready();
    const auto packets = SendAll({12, kSecTest, 5}, RunResult::Halted);
    std::string address;
    for (const std::string& line : Lines(packets)) {
        // This line has no "): " left after the cut, so it is matched from its first character.
        // The address is everything after the equals sign: "SecAssurance: BufferAddr = 0x1234"
        // gives "0x1234", expected below as both IP and FA, since the faulting access is the
        // instruction fetch itself.
        if (line.rfind("SecAssurance: BufferAddr = 0x", 0) == 0) {
            address = line.substr(std::string("SecAssurance: BufferAddr = ").size());
        }
    }
    ASSERT_FALSE(address.empty());
    EXPECT_EQ(peer.failure_reason(),
              "Exception: TID = Unknown IP = " + address + " FA = " + address + " cause = 0xc");
}

TEST_F(FailureTests, AWriteToTheCodeSectionIsADataAbortAtThatAddress) {
    Ready();
    (void)SendAll({12, kSecTest, 3}, RunResult::Halted);
    const std::string reason = peer.failure_reason();
    // Only the fault address and the cause are compared; IP is left out, as it depends on where
    // the writing instruction was linked.
    EXPECT_NE(reason.find(" FA = 0x100 cause = 0x10"), std::string::npos) << reason;
}

TEST_F(FailureTests, TheCanaryTestShowsWhereTheGuardIsNeverItsValueAndGoesOn) {
    Ready();
    const auto packets = SendAll({12, kSecTest, 2}, RunResult::Idle);
    const auto lines = Lines(packets);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("): SecAssurance: HFI_TEST_SEC_STACKPROT_CANARY\n"), std::string::npos);
    EXPECT_NE(lines[1].find("): found canary word at 0x"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[1].find("value"), std::string::npos) << lines[1];
    char guard[16];
    // Formatted without "0x" or leading zeros, so a guard of 0xab12 is searched as "ab12" and is
    // also found inside a prefixed or padded number. Eight digits and the terminator fit the
    // buffer.
    std::snprintf(guard, sizeof guard, "%x", peer.config().stack_guard);
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find(guard), std::string::npos) << line;
    }
    EXPECT_NE(lines[2].find("): SecAssurance: HFI_TEST_SEC_STACKPROT_CANARY Done\n"), std::string::npos);
    ExpectServing();
}

class UnknownSelfTest : public FailureTests, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(UnknownSelfTest, IsAFatalAssertion) {
    Ready();
    (void)SendAll({12, kSecTest, GetParam()}, RunResult::Halted);
    EXPECT_EQ(quarn_fatal_record().source, std::string("quarn_sec_assurance"));
}

// The values on either side of the known self-tests, 1 to 9.
INSTANTIATE_TEST_SUITE_P(ZeroAndTen, UnknownSelfTest, ::testing::Values(0u, 10u));

} // namespace
} // namespace e2e
