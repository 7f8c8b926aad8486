// The core controller inside the running image: its power-up and reset paths print under the scheduler
// lock, and those lines reach the host's debug queue without stopping the firmware.
#include "host_interface_fixture.h"

#include <regex>
#include <string>

#include "quarn_corectrl.h"
#include "quarn_debuglog.h"
#include "quarn_signal.h"
#include "quarn_thread_trace.h"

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

    // The messages of the lines, without their 32-byte prefix.
    static std::vector<std::string> Messages(const std::vector<std::string>& texts) {
        std::vector<std::string> messages;
        for (const std::string& text : texts) {
            messages.push_back(text.size() > 32 ? text.substr(32) : std::string());
        }
        return messages;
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

void NoCallback(void*) {}
void OtherCallback(void*) {}

// Each line whose format begins with "%s(%d): " names the function that printed it and the line, as the
// host expects of every component.
TEST_F(CoreController, ErrorLinesNameTheFunctionThatPrintedThem) {
    powerReset.set_hang(true);
    const auto messages = Messages(DebugTextOf([this] {
        EXPECT_EQ(QuarnCoreCtrl_UnRegisterCb(7, NoCallback, 0), 0); // a free slot
        QuarnCoreCtrl_ResetSde(0, QUARN_UNIT_MODE_DECODE);          // both polls run out
        powerReset.set_hang(false);
        QuarnCoreCtrl_SecureSIDProgVPP(0, 1, 0); // the host grants no override
        QuarnTrace_SetClient(nullptr);
        EXPECT_EQ(QuarnTrace_Register(), 0); // no trace client
        // A unit watchdog's wake-up of the hardware-reset task, which runs at once (priority 180).
        EXPECT_EQ(QuarnSignal_Set(QuarnCoreCtrl_GetHwResetSignal()), 0);
    }));
    const char* expected[] = {
        R"(QuarnCoreCtrl_UnRegisterCb\(\d+\): QuarnCoreCtrl: Callback pointer is NULL)",
        R"(ResetCore\(\d+\): HW polling reached max iterations\.)",
        R"(ResetCore\(\d+\): HW polling reached max iterations\.)",
        R"(QuarnCoreCtrl_SecureSIDProgVPP\(\d+\): ERROR:HKE secure session support failed)",
        R"(QuarnTrace_Register\(\d+\): Failed to register thread HostDr with XTRC\n)",
        R"(QuarnHwReset_taskFunction\(\d+\): HW_RESET_TASK: VCODEC HW is hung, resetting hardware\n)",
        R"(QuarnHwReset_taskFunction\(\d+\): HW_RESET_TASK: Unlocked CP/SP/AP mutexes\n)",
    };
    std::vector<std::string> errors;
    for (const std::string& message : messages) {
        if (message.find("(") != std::string::npos && message.find("): ") != std::string::npos) {
            errors.push_back(message);
        }
    }
    ASSERT_EQ(errors.size(), std::size(expected)) << ::testing::PrintToString(errors);
    for (std::size_t i = 0; i < errors.size(); ++i) {
        EXPECT_TRUE(std::regex_match(errors[i], std::regex(expected[i]))) << errors[i];
    }
}

TEST_F(CoreController, UnregisteringTheWrongCallbackNamesTheFunctionBeforeItStops) {
    BootAndInit();
    Open(0x40);
    EnableDebug(0x8);
    Rec().onOp = [](int slot, const uint32_t*) {
        if (slot == kFillBufferOp) {
            EXPECT_EQ(QuarnCoreCtrl_RegisterCb(6, NoCallback, nullptr, 0), 1);
            (void)QuarnCoreCtrl_UnRegisterCb(6, OtherCallback, 0);
        }
    };
    ASSERT_EQ(peer.send({12, kFillBufferCommand, 0x40}), RunResult::Halted);
    std::vector<std::string> texts;
    for (const HostPacket& packet : Only(HostPacket::Queue::Debug)) {
        texts.push_back(packet.text());
    }
    const auto messages = Messages(texts);
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(std::regex_match(
        messages[0], std::regex(R"(QuarnCoreCtrl_UnRegisterCb\(\d+\): Unregistering the wrong callback)")))
        << messages[0];
}

} // namespace
} // namespace e2e
