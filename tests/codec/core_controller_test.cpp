// The core controller inside the running image: its power-up and reset paths print under the scheduler
// lock, and those lines reach the host's debug queue without stopping the firmware.
#include "host_interface_fixture.h"

#include <string>

#include "quarn_corectrl.h"
#include "quarn_debuglog.h"

namespace e2e {
namespace {

class CoreController : public HostInterfaceTest {
protected:
    // Runs action on the host-driver task, inside a session command, with every debug level enabled.
    std::vector<std::string> DebugTextOf(std::function<void()> action) {
        BootAndInit();
        Open(0x40);
        EnableDebug(0x3F);
        static std::function<void()> current;
        current = std::move(action);
        Rec().onOp = [](int slot, const uint32_t*) {
            if (slot == kFillBufferOp) {
                current();
            }
        };
        EXPECT_EQ(peer.send({12, kFillBufferCommand, 0x40}), RunResult::Idle) << HaltText();
        std::vector<std::string> texts;
        for (const HostPacket& packet : Only(HostPacket::Queue::Debug)) {
            texts.push_back(packet.text());
        }
        return texts;
    }

    static bool Contains(const std::vector<std::string>& texts, const std::string& part) {
        for (const std::string& text : texts) {
            if (text.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(CoreController, TheFirstPowerVoteInitialisesTheCoreAndItsLineIsPrinted) {
    const auto texts = DebugTextOf([] { EXPECT_EQ(QuarnCoreCtrl_PowerVoteOn(1), 1); });
    EXPECT_TRUE(Contains(texts, "Secure Range: FW Region [0x")) << texts.size();
    EXPECT_EQ(core1.values_written(0x4508), std::vector<uint32_t>{1});
    EXPECT_FALSE(machine.halted());
}

TEST_F(CoreController, AHungResetIsLoggedUnderTheSchedulerLockAndServiceGoesOn) {
    powerReset.set_hang(true);
    const auto texts = DebugTextOf([] { QuarnCoreCtrl_ResetSde(0, QUARN_UNIT_MODE_DECODE); });
    EXPECT_TRUE(Contains(texts, "HW polling reached max iterations."));
    EXPECT_FALSE(machine.halted());
    EXPECT_EQ(SendWords(Ping(0x40)), (std::vector<Words>{{12, 0x220002, 0x40}}));
}

} // namespace
} // namespace e2e
