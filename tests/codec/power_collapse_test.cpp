// Power collapse: the preparation tells the host the core may be powered down; after the collapse the
// core restarts at its reset vector, resumes in the preparation and serves commands again. An interrupt
// before the collapse aborts the preparation instead.
#include "host_interface_fixture.h"

#include "quarn_debuglog.h"
#include "quarn_start.h"
#include "wrapper_registers.h"

namespace e2e {
namespace {

class PowerCollapse : public HostInterfaceTest {
protected:
    void Prepare() {
        ASSERT_EQ(peer.send({8, 0x10002}), RunResult::Idle) << HaltText();
        EXPECT_TRUE(peer.take_received().empty()); // no reply to the preparation
        ASSERT_NE(peer.status() & codecsim::WRAPPER_STATUS_PC_READY, 0u);
        EXPECT_TRUE(QuarnStart_WarmBootRequested());
    }
};

TEST_F(PowerCollapse, WarmResumeThenNormalService) {
    BootAndInit();
    Open(0x44);
    Prepare();
    const uint32_t interrupts = peer.host_interrupts();
    ASSERT_TRUE(peer.power_collapse());
    ASSERT_EQ(peer.run(), RunResult::Idle) << HaltText();
    EXPECT_NE(peer.status() & codecsim::WRAPPER_STATUS_READY, 0u);
    EXPECT_EQ(peer.status() & codecsim::WRAPPER_STATUS_PC_READY, 0u);
    EXPECT_GT(peer.host_interrupts(), interrupts);
    EXPECT_FALSE(QuarnStart_WarmBootDone());
    EXPECT_EQ(peer.wrapper().values_written(codecsim::WRAPPER_DOORBELL_READY2).back(), 3u);
    // The session survived in RAM and the doorbell works again; so do the debug log and its queue.
    EXPECT_EQ(SendWords(Ping(0x44)), (std::vector<Words>{{12, HFI_MSG_SYS_PING_ACK, 0x44}}));
    EnableDebug(QUARN_DBG_ERROR);
    ASSERT_EQ(peer.send(Ping(0x45)), RunResult::Idle);
    const auto afterResume = peer.take_received();
    ASSERT_EQ(afterResume.size(), 2u);
    EXPECT_EQ(afterResume[1].queue, HostPacket::Queue::Debug);
    // A second round trip works as the first.
    Prepare();
    ASSERT_TRUE(peer.power_collapse());
    ASSERT_EQ(peer.run(), RunResult::Idle) << HaltText();
    EXPECT_EQ(SendWords(Ping(0x44)).size(), 1u);
}

TEST_F(PowerCollapse, AnInterruptAbortsThePreparation) {
    BootAndInit();
    EnableDebug(QUARN_DBG_ERROR);
    Prepare();
    // The host changes its mind and sends a command instead.
    ASSERT_EQ(peer.send({16, HFI_CMD_SYS_GET_PROPERTY, 1, 6}), RunResult::Idle) << HaltText();
    EXPECT_EQ(peer.status() & codecsim::WRAPPER_STATUS_PC_READY, 0u);
    EXPECT_FALSE(QuarnStart_WarmBootRequested());
    bool aborted = false;
    uint32_t versions = 0;
    for (const HostPacket& packet : peer.take_received()) {
        aborted |= packet.text().find("QuarnHostDriver:Aborting PC Prep due to IRQ") != std::string::npos;
        versions += packet.queue == HostPacket::Queue::Message && packet.type() == 0x2000A ? 1 : 0;
    }
    EXPECT_TRUE(aborted);
    EXPECT_EQ(versions, 1u);
    // The host cannot collapse a core that no longer prepares for it.
    EXPECT_FALSE(peer.power_collapse());
}

} // namespace
} // namespace e2e
