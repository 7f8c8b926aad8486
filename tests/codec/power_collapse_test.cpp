// Power collapse: the preparation tells the host the core may be powered down; after the collapse the
// core restarts at its reset vector, resumes in the preparation and serves commands again. An interrupt
// before the collapse aborts the preparation instead.
#include "host_interface_fixture.h"

#include "quarn_debuglog.h"
#include "quarn_start.h"
#include "translation_guard.h"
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
    EnableDebug(0x8u);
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
    EnableDebug(0x8u);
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

TEST_F(PowerCollapse, TheResumeRestoresTheDoorbellBlockAndTellsTheHostInOrder) {
    BootAndInit();
    const uint32_t enabledBefore = machine.interrupts().enabled();
    const uint32_t controlBefore = machine.interrupts().control();
    ASSERT_NE(enabledBefore & (1u << 15), 0u);
    Prepare();
    ASSERT_TRUE(peer.power_collapse());
    ASSERT_EQ(machine.interrupts().enabled(), 0u); // the collapse reset the block
    ASSERT_EQ(machine.cache().control, 0u);        // and the control register
    machine.bus().clear_logs();
    ASSERT_EQ(peer.run(), RunResult::Idle) << HaltText();
    EXPECT_EQ(machine.interrupts().enabled(), enabledBefore);
    EXPECT_EQ(machine.interrupts().control(), controlBefore);
    // The warm path reloaded the table that survived in RAM: code is read-only again, caches on.
    EXPECT_EQ(machine.cache().translation_table, 0x4F0000u);
    EXPECT_EQ(machine.cache().domain_access, 1u << 30);
    // The resume turns the caches on as the start-up does, with round-robin replacement (bit 14 of the
    // control register), although the collapse cleared the control register.
    const uint32_t on = HAL_CTRL_MMU | HAL_CTRL_ROM_PROTECT | HAL_CTRL_ICACHE | HAL_CTRL_DCACHE | (1u << 14);
    EXPECT_EQ(machine.cache().control & (on | HAL_CTRL_SYSTEM_PROTECT), on);
    EXPECT_EQ(machine.translation().access(0x1000), codecsim::SectionAccess::ReadOnly);
    // Doorbell block, handshake words, watchdog, then the firmware-ready bit and the host interrupt.
    const auto& log = machine.bus().write_log();
    auto first = [&log](uint32_t address, uint32_t mask, uint32_t value, size_t from) {
        for (size_t i = from; i < log.size(); ++i) {
            if (log[i].address == address && (log[i].value & mask) == value) {
                return i;
            }
        }
        return log.size();
    };
    const size_t control = first(0xE00DF00C, ~0u, controlBefore, 0);
    const size_t enable = first(0xE00DF010, ~0u, enabledBefore, control);
    const size_t ready1 = first(0xE00D2010, ~0u, 1, enable);
    const size_t ready3 = first(0xE00D2100, ~0u, 3, ready1);
    const size_t watchdogLoad = first(0xE00C1000, ~0u, 46'000'000, ready3);
    const size_t fwReady = first(0xE00D204C, 1, 1, watchdogLoad);
    const size_t interrupt = first(0xE00D2018, 1, 1, fwReady);
    EXPECT_LT(interrupt, log.size()) << control << " " << enable << " " << ready1 << " " << ready3 << " "
                                     << watchdogLoad << " " << fwReady;
    EXPECT_EQ(log[0].address, 0xE00DF00Cu); // nothing before the doorbell block is restored
}

TEST_F(PowerCollapse, AHostRestartAfterTheResumeStartsCold) {
    BootAndInit();
    Prepare();
    ASSERT_TRUE(peer.power_collapse());
    ASSERT_EQ(peer.run(), RunResult::Idle) << HaltText();
    EXPECT_FALSE(QuarnStart_WarmBootRequested()); // spent by the resume
    // The host restarts the core: the reset vector must take the cold path, not resume a stale context.
    peer.restart_core();
    ASSERT_EQ(peer.run(), RunResult::Idle) << HaltText();
    EXPECT_FALSE(machine.halted());
    EXPECT_EQ(peer.wrapper().values_written(codecsim::WRAPPER_STARTUP_STAGE).size(), 2u);
}

TEST_F(PowerCollapse, AHostRestartOfAPreparedCoreStartsCold) {
    BootAndInit();
    Prepare();
    // The host gives up on the collapse and reloads the core instead.
    peer.restart_core();
    ASSERT_EQ(peer.run(), RunResult::Idle) << HaltText();
    EXPECT_EQ(peer.status() & codecsim::WRAPPER_STATUS_PC_READY, 0u);
    peer.setup_queues();
    ASSERT_EQ(peer.run(), RunResult::Idle) << HaltText();
    EXPECT_EQ(Send(SysInitCommand(1)).size(), 1u);
}

} // namespace
} // namespace e2e
