// Start of the host interface: nothing reaches the host before its queues are ready, every command is
// refused until system initialisation, and system initialisation is answered with the capabilities.
#include "host_interface_fixture.h"

#include "quarn_caps.h"
#include "quarn_hwver.h"
#include "wrapper_registers.h"

namespace e2e {
namespace {

class BootAndInit : public HostInterfaceTest {};

TEST_F(BootAndInit, NothingIsWrittenToTheHostBeforeTheQueuesAreReady) {
    ASSERT_EQ(peer.release(), RunResult::Idle);
    // The task has told the host it runs, and waits.
    EXPECT_NE(peer.status() & codecsim::WRAPPER_STATUS_READY, 0u);
    EXPECT_GE(peer.host_interrupts(), 1u);
    // In this order: the doorbell handshake of the start-up, the firmware-ready bit, the host interrupt.
    const auto& writes = peer.wrapper().log();
    auto firstWrite = [&writes](uint32_t offset, uint32_t bits) {
        for (size_t i = 0; i < writes.size(); ++i) {
            if (writes[i].offset == offset && (writes[i].value & bits) == bits) {
                return i;
            }
        }
        return writes.size();
    };
    const size_t handshake = firstWrite(codecsim::WRAPPER_DOORBELL_READY2, 0);
    const size_t ready = firstWrite(codecsim::WRAPPER_FW_STATUS, codecsim::WRAPPER_STATUS_READY);
    const size_t interrupt = firstWrite(codecsim::WRAPPER_HOST_INTERRUPT, 1);
    EXPECT_LT(handshake, ready);
    EXPECT_LT(ready, interrupt);
    EXPECT_LT(interrupt, writes.size());
    // A doorbell without queues-ready only wakes it up again.
    peer.ring_doorbell();
    ASSERT_EQ(peer.run(), RunResult::Idle);
    EXPECT_EQ(peer.failure_reason(), "");
    for (uint32_t type = 0; type < 3; ++type) {
        EXPECT_EQ(peer.header_word(type, 13), 0u) << "queue " << type;
    }
    peer.setup_queues();
    ASSERT_EQ(peer.run(), RunResult::Idle);
    EXPECT_EQ(peer.failure_reason(), "Init SFR msg, NOT an error\n");
    // Nothing is said before the host speaks.
    EXPECT_TRUE(peer.received().empty());
}

TEST_F(BootAndInit, CommandsBeforeSystemInitialisationAreRefused) {
    Boot();
    EXPECT_EQ(SendWords(SessionInit(0x51, QUARN_SESSION_DOMAIN_DECODER, QUARN_CODEC_H264)),
              std::vector<Words>{SysError(0xf)});
    EXPECT_EQ(SendWords(Ping(0x51)), std::vector<Words>{SysError(0xf)});
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(Driver()->sessions[0], nullptr);
    // Served normally afterwards: the session opened now is the first.
    const auto replies = Send(SysInitCommand(1));
    ASSERT_EQ(replies.size(), 1u);
    Open(0x51);
    ASSERT_EQ(Calls().size(), 1u);
    EXPECT_EQ(Calls()[0].what, "create");
}

TEST_F(BootAndInit, InterruptModeReplyCarriesTheCapabilitiesOfTheHardware) {
    Boot();
    const uint32_t interrupts = peer.host_interrupts();
    const auto replies = Send(SysInitCommand(1));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_GT(peer.host_interrupts(), interrupts); // the host asked to hear of every message
    const Words& reply = replies[0].words;
    // The capability builders give the same records for the hardware the core controller latched.
    uint32_t expected[1024] = {};
    uint32_t* position = expected;
    const uint32_t count =
        QuarnPackCapabilities(&position, 0) + QuarnPackCapabilitiesExt(&position, 0, Driver());
    const auto capabilityWords = static_cast<uint32_t>(position - expected);
    ASSERT_GT(capabilityWords, 0u);
    ASSERT_EQ(reply.size(), 7u + capabilityWords);
    EXPECT_EQ(reply[0], 28 + 4 * capabilityWords);
    EXPECT_EQ(Words(reply.begin() + 1, reply.begin() + 7),
              (Words{HFI_MSG_SYS_INIT_DONE, 0, 1 + count, 0x1009, 0x701a, 0xb002}));
    EXPECT_EQ(Words(reply.begin() + 7, reply.end()), Words(expected, expected + capabilityWords));
    // The first record is the decoder's codec-mask header.
    EXPECT_EQ(Words(reply.begin() + 7, reply.begin() + 10), (Words{0x100E, 0x701A, 2}));
    EXPECT_TRUE(QuarnHwIsStep1034()); // the power and reset block's default
    // Once initialised, a second initialisation is refused and changes nothing.
    EXPECT_EQ(SendWords(SysInitCommand(2)), std::vector<Words>{SysError(0x10)});
    EXPECT_EQ(Driver()->hostMode, 1u);
    EXPECT_TRUE(Rec().dxContextCores.empty());
}

TEST_F(BootAndInit, HostParsedModeHandsLaterPacketsToTheHostParsedLayer) {
    Boot();
    const uint32_t interrupts = peer.host_interrupts();
    const auto replies = Send(SysInitCommand(2));
    ASSERT_EQ(replies.size(), 1u);
    // Host-parsed mode: the reply is written without interrupting the host.
    EXPECT_EQ(peer.host_interrupts(), interrupts);
    EXPECT_EQ(replies[0].word(5), 0x7002u);
    EXPECT_EQ(replies[0].word(6), 0x2002u);
    // Step-1034 hardware routes both codecs through one decoder context.
    EXPECT_EQ(Rec().dxContextCores, std::vector<uint32_t>{0});
    const Words init = SessionInit(0x77, QUARN_SESSION_DOMAIN_DECODER, QUARN_CODEC_H264);
    EXPECT_TRUE(Send(init).empty());
    EXPECT_TRUE(Send(Ping(0x77)).empty());
    EXPECT_TRUE(Send(SysInitCommand(1)).empty());
    EXPECT_EQ(Rec().dxQueued, (std::vector<Words>{init, Ping(0x77), SysInitCommand(1)}));
    EXPECT_TRUE(Calls().empty());
    // Power-collapse preparation stays with the host driver in both modes.
    ASSERT_EQ(peer.send({8, 0x10002}), RunResult::Idle);
    EXPECT_NE(peer.status() & codecsim::WRAPPER_STATUS_PC_READY, 0u);
    EXPECT_EQ(Rec().dxQueued.size(), 3u);
}

TEST_F(BootAndInit, HostParsedModeOnStep11HardwareCreatesBothContexts) {
    powerReset.set_version(QUARN_HW_FAMILY | QUARN_HW_STEP_11);
    Boot();
    ASSERT_EQ(Send(SysInitCommand(2)).size(), 1u);
    EXPECT_EQ(Rec().dxContextCores, (std::vector<uint32_t>{0, 1}));
    const Words init = SessionInit(0x78, 0x200 | QUARN_SESSION_DOMAIN_ENCODER, QUARN_CODEC_H264);
    EXPECT_TRUE(Send(init).empty());
    EXPECT_EQ(Rec().dxProcessed, std::vector<Words>{init});
    EXPECT_TRUE(Rec().dxQueued.empty());
}

} // namespace
} // namespace e2e
