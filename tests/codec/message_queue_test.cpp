// A full message queue: the sender keeps the message, raises the host interrupt and waits for the
// host's doorbell; messages keep their order and nothing is lost, however quickly the host answers.
#include "host_interface_fixture.h"

#include "quarn_debuglog.h"

namespace e2e {
namespace {

class FullMessageQueue : public HostInterfaceTest, public ::testing::WithParamInterface<uint64_t> {
protected:
    FullMessageQueue() : HostInterfaceTest(Config(GetParam())) {}
    static HostPeerConfig Config(uint64_t responseDelay) {
        HostPeerConfig config;
        config.message_words = 1024; // room for the initialisation reply, not for the pings below
        config.command_words = 2048;
        config.response_delay_ns = responseDelay;
        return config;
    }
};

TEST_P(FullMessageQueue, TheSenderWaitsForTheHostAndKeepsOrder) {
    BootAndInit();
    Open(0x5);
    EnableDebug(0x8u);
    constexpr uint32_t kPings = 400; // 1200 words of replies for a 1024-word queue
    for (uint32_t i = 0; i < kPings; ++i) {
        ASSERT_TRUE(peer.queue_command({12, 0x210002, 0x5}));
    }
    peer.stop_reading();
    const uint32_t interruptsBefore = peer.host_interrupts();
    peer.ring_doorbell();
    ASSERT_EQ(peer.run(), RunResult::Idle) << HaltText();
    // The firmware waits for room: the host heard of it, and nothing beyond the room was written.
    EXPECT_GT(peer.host_interrupts(), interruptsBefore);
    EXPECT_EQ(peer.header_word(1, 9), 1u);                       // write request
    EXPECT_NE(peer.header_word(0, 12), peer.header_word(0, 13)); // commands still queued
    EXPECT_TRUE(peer.take_received().empty());

    if (GetParam() == 0) {
        // A host that answers a full queue within the firmware's own register write (the warning line's
        // host interrupt): it has read and rung before the firmware gets to its wait.
        peer.wrapper().on_host_interrupt([this] {
            if (peer.header_word(1, 9) == 1) {
                peer.drain();
            }
        });
    }
    peer.resume_reading();
    ASSERT_EQ(peer.run(), RunResult::Idle) << HaltText();
    uint32_t pingReplies = 0;
    uint32_t warnings = 0;
    for (const HostPacket& packet : peer.take_received()) {
        if (packet.queue == HostPacket::Queue::Message) {
            EXPECT_EQ(packet.words, (Words{12, HFI_MSG_SYS_PING_ACK, 0x5}));
            ++pingReplies;
        } else if (packet.text().find("HostDriver: Warning, Message Queue is Full") != std::string::npos) {
            ++warnings;
        }
    }
    EXPECT_EQ(pingReplies, kPings);
    EXPECT_GE(warnings, 1u);
    EXPECT_EQ(peer.header_word(0, 12), peer.header_word(0, 13));
    // And service goes on.
    EXPECT_EQ(SendWords(Ping(0x5)).size(), 1u);
}

// From a host that answers within the firmware's own register write (0) to a slow one.
INSTANTIATE_TEST_SUITE_P(HostResponse, FullMessageQueue, ::testing::Values(0u, 10u, 2000u, 50000u));

} // namespace
} // namespace e2e
