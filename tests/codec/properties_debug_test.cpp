// System properties and the debug log through the host peer: the version property, the debug
// configuration with its 32-byte line prefix, and the bounds of property packets.
#include "host_interface_fixture.h"

#include <cstring>

#include "quarn_debuglog.h"
#include "quarn_sysprop.h"

namespace e2e {
namespace {

class PropertiesAndDebug : public HostInterfaceTest {
protected:
    std::vector<HostPacket> DebugOf(const Words& command) {
        EXPECT_EQ(peer.send(command), RunResult::Idle) << HaltText();
        return Only(HostPacket::Queue::Debug);
    }
};

TEST_F(PropertiesAndDebug, GetPropertySixReturnsTheVersionPacket) {
    BootAndInit();
    const auto replies = Send({16, HFI_CMD_SYS_GET_PROPERTY, 1, 6});
    ASSERT_EQ(replies.size(), 1u);
    const HostPacket& reply = replies[0];
    ASSERT_EQ(reply.words.size(), 36u);
    EXPECT_EQ(Words(reply.words.begin(), reply.words.begin() + 4), (Words{144, 0x2000A, 1, 6}));
    char head[4] = {};
    std::memcpy(head, &reply.words[4], 3);
    EXPECT_STREQ(head, "14:");
}

TEST_F(PropertiesAndDebug, DebugLinesAndMessagesArriveInTheOrderTheFirmwareWroteThem) {
    BootAndInit();
    EnableDebug(0x3F);
    // The dispatcher logs the command, the handler logs the reply and then sends it.
    ASSERT_EQ(peer.send({16, HFI_CMD_SYS_GET_PROPERTY, 1, 6}), RunResult::Idle) << HaltText();
    std::vector<std::string> order;
    for (const HostPacket& packet : peer.take_received()) {
        order.push_back(packet.queue == HostPacket::Queue::Message ? "msg " + std::to_string(packet.type())
                                                                   : packet.text().substr(32));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"Host cmd 0x10006",
                                               "HostDriver: GET_PROPERTY:HFI_MSG_SYS_PROPERTY_INFO\n",
                                               "msg " + std::to_string(0x2000A)}));
}

TEST_F(PropertiesAndDebug, GetPropertyReadsNoIdsPastThePacket) {
    BootAndInit();
    EXPECT_EQ(Send({28, HFI_CMD_SYS_GET_PROPERTY, 1, 6, 6, 6, 6}).size(), 1u);
    // The count claims four ids; the words after the only one are the previous command's.
    EXPECT_EQ(Send({16, HFI_CMD_SYS_GET_PROPERTY, 4, 6}).size(), 1u);
    EXPECT_TRUE(Send({12, HFI_CMD_SYS_GET_PROPERTY, 0}).empty());
}

TEST_F(PropertiesAndDebug, SetPropertyReadsNoPayloadPastThePacket) {
    BootAndInit();
    // The debug configuration needs two payload words; the packet ends after the id.
    EXPECT_EQ(SendWords({28, HFI_CMD_SYS_SET_PROPERTY, 1, 1, 0x3F, 1, 0}), std::vector<Words>{});
    EXPECT_EQ(QuarnDiag_GetLevelMask(), 0x3Fu);
    EXPECT_EQ(SendWords({16, HFI_CMD_SYS_SET_PROPERTY, 1, 1}), std::vector<Words>{SysError(0xd, 1)});
    EXPECT_EQ(QuarnDiag_GetLevelMask(), 0x3Fu);
    // Properties before the bad one keep their effect.
    EXPECT_EQ(SendWords({28, HFI_CMD_SYS_SET_PROPERTY, 3, 5, 1, 1, 8}), std::vector<Words>{SysError(0xd, 1)});
    EXPECT_EQ(QuarnSysProp_GetPowerCollapseEnable(), 1u);
    EXPECT_EQ(SendWords({20, HFI_CMD_SYS_SET_PROPERTY, 1, 7, 5}), std::vector<Words>{SysError(0xe, 5)});
}

TEST_F(PropertiesAndDebug, DebugLinesCarryTheirPrefixAndSequence) {
    BootAndInit();
    EXPECT_TRUE(DebugOf(Ping(0x99)).empty()); // the mask starts at 0: not even errors are printed
    EXPECT_EQ(SendWords({32, HFI_CMD_SYS_SET_PROPERTY, 2, 5, 0, 1, 0x3F, 1}), std::vector<Words>{});
    const auto lines = DebugOf(Ping(0x99));
    ASSERT_EQ(lines.size(), 1u);
    const HostPacket& line = lines[0];
    const std::string text = line.text();
    const std::string prefix = "\n<ZRM_E:HostDr:unkn:--------:-> ";
    ASSERT_EQ(prefix.size(), 32u);
    EXPECT_EQ(text.substr(0, 32), prefix);
    EXPECT_NE(text.find("HostDriver: HostDriver_GetSessionIdx fail, ID 99 not find"), std::string::npos)
        << text;
    EXPECT_EQ(line.word(1), HFI_MSG_SYS_DEBUG);
    EXPECT_EQ(line.word(2), 0x8u);
    EXPECT_EQ(line.word(3), text.size() + 1);
    EXPECT_EQ(line.size(), text.size() + 29);
    const uint32_t sequence = line.word(5);
    const auto next = DebugOf(Ping(0x98));
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].word(5), sequence + 1);
    EXPECT_EQ(next[0].word(4), 0u);
}

TEST_F(PropertiesAndDebug, SessionCommandLinesNameTheSession) {
    BootAndInit();
    Open(0xabcd);
    EnableDebug(0x3F);
    const auto lines = DebugOf({12, 0x21100a, 0xabcd});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text(), "\n<ZRM_L:HostDr:264d:0000abcd:0> Host cmd 0x21100a");
    EXPECT_EQ(lines[1].text().substr(0, 32), "\n<ZRM_E:HostDr:264d:0000abcd:0> ");
    // A system command after it prints no session.
    EnableDebug(0x1u);
    const auto system = DebugOf({8, 0x10099});
    ASSERT_EQ(system.size(), 1u);
    EXPECT_EQ(system[0].text(), "\n<ZRM_L:HostDr:unkn:--------:-> Host cmd 0x10099");
}

TEST_F(PropertiesAndDebug, OnlyEnabledLevelsArePrinted) {
    BootAndInit();
    Open(0x1);
    EnableDebug(0x8u);
    const auto lines = DebugOf({12, 0x21100a, 0x1});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].word(2), 0x8u);
}

} // namespace
} // namespace e2e
