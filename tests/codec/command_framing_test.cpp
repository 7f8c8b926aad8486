// Packet framing on the command queue and the checks of the host's queue table and headers: bad size
// words empty the queue, unknown commands are refused and the next one is served, and a queue that
// reaches outside the shared memory stops the firmware before it is touched.
#include "host_interface_fixture.h"

#include <functional>
#include <ostream>

#include "wrapper_registers.h"

namespace e2e {
namespace {

class CommandFraming : public HostInterfaceTest {};

// Sizes the framing forbids (below 4 bytes, not a multiple of 4, above 1024 words) and a size larger
// than the words the host queued.
class BadSizeWord : public CommandFraming, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(BadSizeWord, EmptiesTheCommandQueueWithEverythingBehindIt) {
    BootAndInit();
    ASSERT_TRUE(peer.queue_command({GetParam(), HFI_CMD_SYS_GET_PROPERTY, 1, 6}));
    ASSERT_TRUE(peer.queue_command(Ping(0x42)));
    ASSERT_TRUE(peer.queue_command({16, HFI_CMD_SYS_GET_PROPERTY, 1, 6}));
    peer.ring_doorbell();
    ASSERT_EQ(peer.run(), RunResult::Idle) << HaltText();
    std::vector<Words> replies;
    for (const HostPacket& packet : Only(HostPacket::Queue::Message)) {
        replies.push_back(packet.words);
    }
    EXPECT_EQ(replies, std::vector<Words>{SysError(0xd)});
    EXPECT_EQ(peer.header_word(0, 12), peer.header_word(0, 13));
    // The next command is served normally.
    EXPECT_EQ(SendWords(Ping(0x42)), std::vector<Words>{SessionError(0x42, 0x1004)});
}

INSTANTIATE_TEST_SUITE_P(Sizes, BadSizeWord, ::testing::Values(2u, 4098u, 4100u, 400u));

// An event interrupts the host only in interrupt mode (1); in host-parsed mode (2) the host polls.
class EventInterrupt : public CommandFraming, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(EventInterrupt, IsRaisedOnlyInInterruptMode) {
    Boot();
    ASSERT_EQ(Send(SysInitCommand(GetParam())).size(), 1u);
    peer.header_word(1, 8) = 1; // the host asks to hear of every message
    const uint32_t interrupts = peer.host_interrupts();
    EXPECT_EQ(SendWords({2, HFI_CMD_SYS_GET_PROPERTY, 1, 6}), std::vector<Words>{SysError(0xd)});
    EXPECT_EQ(peer.host_interrupts() > interrupts, GetParam() == 1);
}

INSTANTIATE_TEST_SUITE_P(HostModes, EventInterrupt, ::testing::Values(1u, 2u));

TEST_F(CommandFraming, UnknownCommandsAreRefusedAndTheNextOneIsServed) {
    BootAndInit();
    EXPECT_EQ(SendWords({8, 0x10099}), std::vector<Words>{SysError(0xc, 8)});
    Open(0x61);
    EXPECT_EQ(SendWords({12, 0x21100a, 0x61}), std::vector<Words>{SysError(0xc, 12)});
    EXPECT_EQ(SendWords(Ping(0x61)), (std::vector<Words>{{12, HFI_MSG_SYS_PING_ACK, 0x61}}));
    ASSERT_EQ(Calls().size(), 1u); // the creation only
}

TEST_F(CommandFraming, ADoorbellWithNothingQueuedChangesNothing) {
    BootAndInit();
    peer.ring_doorbell();
    ASSERT_EQ(peer.run(), RunResult::Idle);
    EXPECT_TRUE(peer.take_received().empty());
    EXPECT_EQ(SendWords(Ping(3)).size(), 1u); // and the task waits for the next one as before
}

struct ResourceCase {
    const char* name;
    Words command;
    Words event;
    uint32_t version = codecsim::DEFAULT_HW_VERSION;
};

// A hardware family without a system cache.
constexpr uint32_t kOtherFamily = 0x4045040Au;

// Printed by name, so that test names carry no pointer bytes.
void PrintTo(const ResourceCase& c, std::ostream* os) {
    *os << c.name;
}

class ResourceCommands : public CommandFraming, public ::testing::WithParamInterface<ResourceCase> {};

TEST_P(ResourceCommands, AreCheckedBeforeTheSystemCacheIsAsked) {
    powerReset.set_version(GetParam().version);
    BootAndInit();
    EXPECT_EQ(SendWords(GetParam().command), std::vector<Words>{GetParam().event});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResourceCommands,
    ::testing::Values(
        ResourceCase{"ReleaseOfTwentyBytes", {20, 0x10004, 2, 0, 0}, SysError(0xd, 20)},
        ResourceCase{"ReleaseOfAnotherResource", {16, 0x10004, 3, 0}, SysError(0xb, 16)},
        ResourceCase{"ReleaseWithoutSystemCache", {16, 0x10004, 2, 0}, SysError(0x2, 0x10004), kOtherFamily},
        ResourceCase{"SetOfAnotherResource", {28, 0x10003, 0, 1, 1, 5, 6}, SysError(0xb, 28)},
        ResourceCase{"SetOfTheWrongSize", {24, 0x10003, 0, 2, 1, 5}, SysError(0xd, 24)},
        // 20 + 8 x count is computed without 32-bit wrap-around.
        ResourceCase{"SetWithAHugeCount", {20, 0x10003, 0, 2, 0xE0000000u}, SysError(0xd, 20)},
        ResourceCase{
            "SetWithoutSystemCache", {28, 0x10003, 0, 2, 1, 5, 6}, SysError(0x2, 0x10003), kOtherFamily},
        // The cores have one sub-cache each: three regions are an unsupported resource,
        // not a stop.
        ResourceCase{"SetOfThreeRegions", {44, 0x10003, 0, 2, 3, 5, 6, 7, 8, 9, 10}, SysError(0xb, 44)}),
    [](const ::testing::TestParamInfo<ResourceCase>& info) { return std::string(info.param.name); });

class LargeCommandQueue : public HostInterfaceTest {
protected:
    LargeCommandQueue() : HostInterfaceTest(Config()) {}
    static HostPeerConfig Config() {
        HostPeerConfig config;
        config.command_words = 2048;
        return config;
    }
};

TEST_F(LargeCommandQueue, AFullSizeCommandIsAccepted) {
    BootAndInit();
    Words command(1024, 0);
    command[0] = 4096;
    command[1] = 0x10099;
    EXPECT_EQ(SendWords(command), std::vector<Words>{SysError(0xc, 4096)});
}

// A queue table or header that the host lays out outside the memory the firmware may touch stops the
// firmware when the host-driver task looks the queues up; nothing is read from or written to it.
struct LayoutFault {
    const char* name;
    std::function<void(HostPeer&)> corrupt;
};

void PrintTo(const LayoutFault& c, std::ostream* os) {
    *os << c.name;
}

class BadQueueLayout : public CommandFraming, public ::testing::WithParamInterface<LayoutFault> {};

TEST_P(BadQueueLayout, StopsTheFirmwareAtLookUp) {
    ASSERT_EQ(peer.release(), RunResult::Idle);
    peer.setup_queues();
    GetParam().corrupt(peer);
    ASSERT_EQ(peer.run(), RunResult::Halted);
    EXPECT_NE(peer.status() & codecsim::WRAPPER_STATUS_FATAL, 0u);
    EXPECT_NE(peer.failure_reason().find(" Err_Fatal - quarn_hfi_queue:"), std::string::npos)
        << peer.failure_reason();
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, BadQueueLayout,
    ::testing::Values(
        // The size counts words: the byte extent reaches past 0xE0000000 although start + words does not.
        LayoutFault{"QueueEndsInRegisterSpace",
                    [](HostPeer& p) {
                        p.header_word(0, 1) = 0xDFFF0000u;
                        p.header_word(0, 3) = 0x8000u;
                    }},
        LayoutFault{"QueueWrapsAroundTheAddressSpace",
                    [](HostPeer& p) {
                        p.header_word(1, 1) = 0xDFFFFF00u;
                        p.header_word(1, 3) = 0x40000000u;
                    }},
        LayoutFault{"QueueBelowTheLowerLimit", [](HostPeer& p) { p.header_word(0, 1) = 0x1000u; }},
        LayoutFault{"SingleQueue", [](HostPeer& p) { p.machine().write32(p.table_address() + 16, 1); }},
        LayoutFault{"HeaderOffsetWrapsBelowTheTable",
                    [](HostPeer& p) { p.machine().write32(p.table_address() + 8, 0xFFFFFF00u); }},
        LayoutFault{"TableReachesRegisterSpace",
                    [](HostPeer& p) { p.wrapper().set(codecsim::WRAPPER_QUEUE_TABLE, 0xDFFFFFF0u); }}),
    [](const ::testing::TestParamInfo<LayoutFault>& info) { return std::string(info.param.name); });

TEST_F(CommandFraming, AHeaderChangedAfterLookUpStopsTheFirmware) {
    BootAndInit();
    peer.header_word(0, 1) += 4; // the command queue's start moved
    ASSERT_TRUE(peer.queue_command(Ping(1)));
    peer.ring_doorbell();
    ASSERT_EQ(peer.run(), RunResult::Halted);
    EXPECT_NE(peer.failure_reason().find("quarn_hfi_queue"), std::string::npos);
}

TEST_F(CommandFraming, AMessageIndexBeyondTheQueueStopsTheFirmwareBeforeWriting) {
    BootAndInit();
    peer.stop_reading();
    peer.header_word(1, 12) = peer.header_word(1, 3) + 1;
    const uint32_t writeIndex = peer.header_word(1, 13);
    ASSERT_EQ(peer.send(Ping(7)), RunResult::Halted);
    EXPECT_EQ(peer.header_word(1, 13), writeIndex);
    EXPECT_NE(peer.failure_reason().find("quarn_hfi_queue"), std::string::npos);
}

} // namespace
} // namespace e2e
