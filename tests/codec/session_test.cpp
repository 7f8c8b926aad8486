// Sessions through the host peer: creation through the front-end table, the session commands reaching
// their operation slots, ping, session end and abort.
#include "host_interface_fixture.h"

#include <cstdio>
#include <cstring>
#include <ostream>

#include "quarn_hwver.h"
#include "quarn_msg.h"

namespace e2e {
namespace {

// Drives the firmware's session handling with raw host packets, whose first word is the length in
// bytes and second the type, and checks both the replies and the state left behind. Every test
// calls BootAndInit before it sends anything. Replies are compared as whole word lists,
// Driver()->sessions shows which slots hold a binding, and Calls() lists the front-end creations
// and operations in order. Rec() sets what the front end returns, so a test changes it before
// sending the packet that depends on it; fuses and the front-end table are set before the boot.
class Sessions : public HostInterfaceTest {};

TEST_F(Sessions, PingNeedsAnOpenSession) {
    BootAndInit();
    EXPECT_EQ(SendWords(Ping(0x99)), std::vector<Words>{SessionError(0x99, 0x1004)});
    Open(0x99);
    EXPECT_EQ(SendWords(Ping(0x99)), (std::vector<Words>{{12, HFI_MSG_SYS_PING_ACK, 0x99}}));
    // Both replies were kept in the binding's alternating message copies.
    const SessionBinding* binding = Driver()->sessions[0];
    ASSERT_NE(binding, nullptr);
    // Two messages flip the toggle twice: the init reply goes to copy 0, the ping reply to copy 1,
    // and the toggle is back at 0.
    EXPECT_EQ(binding->messageToggle, 0u);
    const Words initReply = {24, HFI_MSG_SESSION_INIT_DONE, 0x99, 0, 0, 0};
    const Words pingReply = {12, HFI_MSG_SYS_PING_ACK, 0x99};
    EXPECT_EQ(std::memcmp(binding->messageCopy[0], initReply.data(), 24), 0);
    EXPECT_EQ(std::memcmp(binding->messageCopy[1], pingReply.data(), 12), 0);
}

TEST_F(Sessions, SessionEndOfTheWrongSizeLeavesTheSessionOpen) {
    BootAndInit();
    Open(0x21);
    // Both commands are valid at 12 bytes. The extra word makes them 16, and the error carries
    // that size as its last argument.
    EXPECT_EQ(SendWords({16, 0x10008, 0x21, 0}), std::vector<Words>{SessionError(0x21, 0x100e, 16)});
    EXPECT_EQ(SendWords({16, 0x210001, 0x21, 0}), std::vector<Words>{SessionError(0x21, 0x100e, 16)});
    EXPECT_EQ(SendWords(Ping(0x21)).size(), 1u);
    EXPECT_NE(Driver()->sessions[0], nullptr);
    EXPECT_EQ(Calls().size(), 1u); // neither Destroy nor Abort was called
}

TEST_F(Sessions, SessionEndOfAnUnknownIdIsAnsweredWithTheLookUpError) {
    BootAndInit();
    // 0x10008 lies below 0x11000, so it still reaches its handler without a session. The host
    // therefore gets two replies: the look-up error, then an end-done with the same 0x1004.
    EXPECT_EQ(SendWords(SessionEnd(0x33)),
              (std::vector<Words>{SessionError(0x33, 0x1004), {16, HFI_MSG_SESSION_END_DONE, 0x33, 0x1004}}));
    // Abort is a session command (above 0x11000): the dispatcher's look-up drops it before the handler.
    EXPECT_EQ(SendWords({12, 0x210001, 0x33}), std::vector<Words>{SessionError(0x33, 0x1004)});
}

TEST_F(Sessions, EndAndAbortFreeTheSlotOnlyWhenTheFrontEndSucceeds) {
    BootAndInit();
    Open(0x10);
    Open(0x11);
    // The front end now refuses to close. Its status goes out in the end-done reply and the
    // binding stays, so the host can repeat the end with the same id, as it does below.
    Rec().closeStatus = 0x1006;
    EXPECT_EQ(SendWords(SessionEnd(0x10)),
              (std::vector<Words>{{16, HFI_MSG_SESSION_END_DONE, 0x10, 0x1006}}));
    EXPECT_NE(Driver()->sessions[0], nullptr);
    Rec().closeStatus = 0;
    EXPECT_EQ(SendWords(SessionEnd(0x10)), (std::vector<Words>{{16, HFI_MSG_SESSION_END_DONE, 0x10, 0}}));
    EXPECT_EQ(SendWords({12, 0x210001, 0x11}),
              (std::vector<Words>{{16, HFI_MSG_SESSION_ABORT_DONE, 0x11, 0}}));
    EXPECT_EQ(Driver()->sessions[0], nullptr);
    EXPECT_EQ(Driver()->sessions[1], nullptr);
    std::vector<std::string> ops;
    for (const FrontEndCall& call : Calls()) {
        ops.push_back(call.what + "/" + std::to_string(call.sessionId));
    }
    // Operation and session id, both in decimal: 0x10 is 16 and 0x11 is 17. 15/16 appears twice
    // because the refused end also reached the front end; abort uses operation 17, not 15.
    EXPECT_EQ(ops, (std::vector<std::string>{"create/16", "create/17", "15/16", "15/16", "17/17"}));
    // The freed slot is taken again by the next session.
    Open(0x12);
    EXPECT_NE(Driver()->sessions[0], nullptr);
}

struct SessionCommandCase {
    // Second word of the packet, which selects the operation.
    uint32_t type;
    // Operation number as text, since it is compared with the recorded call's what string.
    const char* slot;
};

// Printed by their fields, so that test names carry no pointer bytes.
void PrintTo(const SessionCommandCase& c, std::ostream* os) {
    *os << "type 0x" << std::hex << c.type << " slot " << c.slot;
}

class SessionCommandSlots : public Sessions, public ::testing::WithParamInterface<SessionCommandCase> {};

TEST_P(SessionCommandSlots, ReachTheirOperation) {
    BootAndInit();
    // Opened first so that the target session sits in slot 1; a dispatcher that ignored the id
    // would hit the wrong binding.
    Open(0x5);
    Open(0xabcd);
    const Words command = {20, GetParam().type, 0xabcd, 0x1234, 0x5678};
    EXPECT_TRUE(SendWords(command).empty());
    // Two creations from the Open calls, then the command itself at index 2.
    ASSERT_EQ(Calls().size(), 3u);
    EXPECT_EQ(Calls()[2].what, GetParam().slot);
    EXPECT_EQ(Calls()[2].sessionId, 0xabcdu);
    EXPECT_EQ(Calls()[2].packet, command);
    // The binding keeps the command's first 24 bytes (here all 20).
    const SessionBinding* binding = Driver()->sessions[1];
    ASSERT_NE(binding, nullptr);
    // The toggle has moved once, so this command went to copy 0 and the init that created the
    // binding was not counted.
    EXPECT_EQ(binding->commandToggle, 1u);
    EXPECT_EQ(std::memcmp(binding->commandCopy[0], command.data(), 20), 0);
}

// Operations do not follow the order of the types, so each pair is spelled out. 15 and 17 are
// missing here because session end and abort reach them in the test above.
INSTANTIATE_TEST_SUITE_P(
    Commands, SessionCommandSlots,
    ::testing::Values(SessionCommandCase{0x211001, "0"}, SessionCommandCase{0x211002, "1"},
                      SessionCommandCase{0x211006, "2"}, SessionCommandCase{0x211007, "3"},
                      SessionCommandCase{0x211008, "4"}, SessionCommandCase{0x21100d, "5"},
                      SessionCommandCase{0x211003, "6"}, SessionCommandCase{0x21100c, "7"},
                      SessionCommandCase{0x11001, "8"}, SessionCommandCase{0x11003, "9"},
                      SessionCommandCase{0x211009, "10"}, SessionCommandCase{0x11002, "11"},
                      SessionCommandCase{0x21100b, "12"}, SessionCommandCase{0x211004, "13"},
                      SessionCommandCase{0x211005, "14"}, SessionCommandCase{0x21100e, "18"}),
    [](const ::testing::TestParamInfo<SessionCommandCase>& info) {
        char name[32];
        // Test names must be unique and hold only letters, digits and underscores, hence names
        // such as Type211001_Slot0.
        std::snprintf(name, sizeof(name), "Type%x_Slot%s", static_cast<unsigned>(info.param.type),
                      info.param.slot);
        return std::string(name);
    });

struct CreateCase {
    const char* name;
    uint32_t domain;
    uint32_t codec;
    // Fourth word of the init-done reply; 0 means the session was created.
    uint32_t status;
    int codecIndex; // -1: no session
};

void PrintTo(const CreateCase& c, std::ostream* os) {
    *os << c.name;
}

class SessionCreation : public Sessions, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(SessionCreation, AnswersWithTheStatusAndCodecIndex) {
    BootAndInit();
    const CreateCase& c = GetParam();
    EXPECT_EQ(SendWords(SessionInit(0x700, c.domain, c.codec)),
              (std::vector<Words>{{24, HFI_MSG_SESSION_INIT_DONE, 0x700, c.status, 0, 0}}));
    const SessionBinding* binding = Driver()->sessions[0];
    // A refused creation must leave no trace: the slot stays empty and the front end is never
    // called. Returning here also keeps the checks below from dereferencing a null binding.
    if (c.codecIndex < 0) {
        EXPECT_EQ(binding, nullptr);
        EXPECT_TRUE(Calls().empty());
        return;
    }
    ASSERT_NE(binding, nullptr);
    EXPECT_EQ(binding->codecIndex, c.codecIndex);
    ASSERT_EQ(Calls().size(), 1u);
    EXPECT_EQ(Calls()[0].packet, (Words{0, c.codec})); // slot 0, the codec word
}

// Domain 2 decodes and 1 encodes, and the index depends on both domain and codec: codec 0x2 gives
// 7 as decoder but 11 as encoder. Some codecs share an index, such as MPEG-1 and MPEG-2 decoding
// at 2.
INSTANTIATE_TEST_SUITE_P(
    Domains, SessionCreation,
    ::testing::Values(CreateCase{"H264Decoder", 2, 0x2, 0, 7}, CreateCase{"Mpeg1Decoder", 2, 0x8, 0, 2},
                      CreateCase{"Mpeg2Decoder", 2, 0x10, 0, 2}, CreateCase{"Vp8Decoder", 2, 0x1000, 0, 5},
                      CreateCase{"Vp9Decoder", 2, 0x4000, 0, 6}, CreateCase{"HevcDecoder", 2, 0x2000, 0, 8},
                      CreateCase{"H264Encoder", 1, 0x2, 0, 11}, CreateCase{"Vp8Encoder", 1, 0x1000, 0, 13},
                      CreateCase{"Vp9Encoder", 1, 0x4000, 0, 14}, CreateCase{"HevcEncoder", 1, 0x2000, 0, 12},
                      CreateCase{"HeicEncoder", 1, 0x8000, 0, 12},
                      CreateCase{"HeicDecoderUnsupported", 2, 0x8000, 6, -1},
                      CreateCase{"Mpeg2EncoderUnsupported", 1, 0x10, 6, -1},
                      CreateCase{"NoDomain", 0, 0x2, 6, -1},
                      // One slot holds one binding: a session cannot be both decoder and encoder.
                      CreateCase{"DecoderAndEncoder", 3, 0x2, 6, -1},
                      CreateCase{"StandAlonePixelProcessing", 4, 0x2, 6, -1},
                      CreateCase{"OnlyTheFourthBit", 8, 0x2, 6, -1}),
    [](const ::testing::TestParamInfo<CreateCase>& info) { return std::string(info.param.name); });

TEST_F(Sessions, AFrontEndNotInTheImageIsAnsweredAsUnsupported) {
    // The HevcDecoder case above succeeds with this same request, so the status 6 here comes from
    // the emptied table entry alone.
    QuarnFrontEnd_SetCreate(QuarnFrontEnd::HevcDecoder, nullptr);
    BootAndInit();
    EXPECT_EQ(SendWords(SessionInit(1, 2, QUARN_CODEC_HEVC)),
              (std::vector<Words>{{24, HFI_MSG_SESSION_INIT_DONE, 1, 6, 0, 0}}));
    EXPECT_EQ(Driver()->sessions[0], nullptr);
}

TEST_F(Sessions, FusedOffHevcDecodingIsUnsupported) {
    powerReset.set_fuses(QUARN_FUSE_HEVC_DECODE_DISABLED);
    BootAndInit();
    EXPECT_EQ(SendWords(SessionInit(1, 2, QUARN_CODEC_HEVC)),
              (std::vector<Words>{{24, HFI_MSG_SESSION_INIT_DONE, 1, 6, 0, 0}}));
    // The arguments are session id 2, then domain 1.
    Open(2, 1, QUARN_CODEC_HEVC); // encoding is not fused off
}

TEST_F(Sessions, AFrontEndHandsAnOutputBufferBackUnfilled) {
    BootAndInit();
    Open(0x66);
    QuarnHostDriver* driver = Driver();
    Rec().onOp = [driver](int slot, const uint32_t* packet) {
        // Operation 14 is the one type 0x211005 maps to, so the reply is sent from inside the
        // command's own handling.
        if (slot == 14) {
            QuarnHostDriver_SendFillBufferDone(driver, packet[2], 0x1001, 0x11, 0x22, 0x33, 0x44, 0x55);
        }
    };
    const auto replies = SendWords({12, 0x211005, 0x66});
    ASSERT_EQ(replies.size(), 1u);
    // 26 words make the 104 bytes. The call's arguments all differ, so a swapped field would show,
    // and the words not set below must be zero.
    Words expected(26, 0);
    expected[0] = 104;
    expected[1] = HFI_MSG_SESSION_FILL_BUFFER_DONE;
    expected[2] = 0x66;
    expected[3] = 0x11;
    expected[4] = 0x55;
    expected[5] = 0x1001;
    expected[13] = 0x33;
    expected[23] = 0x22;
    expected[24] = 0x44;
    EXPECT_EQ(replies[0], expected);
}

TEST_F(Sessions, TheSeventeenthSessionFindsNoSlot) {
    BootAndInit();
    for (uint32_t id = 0; id < 16; ++id) {
        Open(0x100 + id);
    }
    // The sixteen sessions above fill the table. The next one gets status 5, distinct from the 6
    // for an unsupported codec, and no front end is created for it.
    EXPECT_EQ(SendWords(SessionInit(0x200, 2, QUARN_CODEC_H264)),
              (std::vector<Words>{{24, HFI_MSG_SESSION_INIT_DONE, 0x200, 5, 0, 0}}));
    EXPECT_EQ(Calls().size(), 16u);
}

TEST_F(Sessions, AFailedFrontEndCreationIsFatal) {
    BootAndInit();
    // A supported codec whose creation returns 0 halts the firmware, whereas an unsupported one is
    // merely answered with status 6.
    Rec().createResult = 0;
    ASSERT_EQ(peer.send(SessionInit(1, 2, QUARN_CODEC_VP8)), RunResult::Halted);
    EXPECT_NE(peer.failure_reason().find("Err_Fatal - quarn_session_commands:"), std::string::npos);
}

} // namespace
} // namespace e2e
