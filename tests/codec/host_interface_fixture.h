// The codec firmware image booted from its reset vector and served by the host peer, with recording
// doubles for the codec front ends and the host-parsed layer (neither is part of the image yet).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host_peer.h"
#include "machine.h"
#include "quarn_dx_layer.h"
#include "quarn_fatal.h"
#include "quarn_frontend_table.h"
#include "quarn_hfi_packet.h"
#include "quarn_host_driver.h"
#include "quarn_main_task.h"
#include "quarn_session.h"
#include "quarn_start.h"
#include "video_subsystem.h"

namespace e2e {

using codecsim::HostPacket;
using codecsim::HostPeer;
using codecsim::HostPeerConfig;
using codecsim::RunResult;
using Words = std::vector<uint32_t>;

// One call a recording front end received.
struct FrontEndCall {
    std::string what; // "create", or the operation's slot number
    uint32_t sessionId;
    Words packet;
};

struct TestSession {
    uint32_t sessionId;
};

struct Recorder {
    std::vector<FrontEndCall> calls;
    uint32_t createResult = 1;
    uint32_t closeStatus = 0; // what Destroy and Abort return
    TestSession sessions[32];
    uint32_t sessionCount = 0;
    // Host-parsed layer double.
    std::vector<uint32_t> dxContextCores;
    std::vector<Words> dxQueued;
    std::vector<Words> dxProcessed;
    uint32_t dxContexts[2] = {0xD0, 0xD1};
    // Runs inside an operation, on the host-driver task, after the call was recorded.
    std::function<void(int slot, const uint32_t* packet)> onOp;
};

inline Recorder& Rec() {
    static Recorder recorder;
    return recorder;
}

inline Words PacketWords(const uint32_t* packet) {
    const uint32_t words = packet[0] / 4 < 2 ? 2 : packet[0] / 4;
    return Words(packet, packet + (words > HFI_MAX_PACKET_WORDS ? HFI_MAX_PACKET_WORDS : words));
}

template <int Slot> uint32_t RecordOp(void* object, const uint32_t* packet) {
    Rec().calls.push_back(
        {std::to_string(Slot), static_cast<TestSession*>(object)->sessionId, PacketWords(packet)});
    if (Rec().onOp) {
        Rec().onOp(Slot, packet);
    }
    return 0;
}

template <int Slot> uint32_t RecordObjectOp(void* object) {
    Rec().calls.push_back({std::to_string(Slot), static_cast<TestSession*>(object)->sessionId, {}});
    return Rec().closeStatus;
}

inline const SessionOps kRecordingOps = {
    RecordOp<0>,        RecordOp<1>,  RecordOp<2>,        RecordOp<3>,  RecordOp<4>,
    RecordOp<5>,        RecordOp<6>,  RecordOp<7>,        RecordOp<8>,  RecordOp<9>,
    RecordOp<10>,       RecordOp<11>, RecordOp<12>,       RecordOp<13>, RecordOp<14>,
    RecordObjectOp<15>, RecordOp<16>, RecordObjectOp<17>, RecordOp<18>,
};

inline uint32_t RecordingCreate(SessionBinding* binding, uint32_t sessionId, uint32_t slot, uint32_t codec) {
    Recorder& r = Rec();
    r.calls.push_back({"create", sessionId, {slot, codec}});
    if (r.createResult != 1) {
        return r.createResult;
    }
    TestSession* session = &r.sessions[r.sessionCount++ % 32];
    session->sessionId = sessionId;
    QuarnSession_Bind(session, &kRecordingOps, binding, sessionId);
    return 1;
}

inline int DxCreateContext(uint32_t core, QuarnDxRecord* record, uint32_t feedback) {
    Rec().dxContextCores.push_back(core);
    record->context = &Rec().dxContexts[core & 1];
    return feedback == 1 ? 1 : 0;
}
inline void DxProcessCommand(void*, void*, const uint32_t* packet) {
    Rec().dxProcessed.push_back(PacketWords(packet));
}
inline int DxQueueCommand(void* context, const uint32_t* packet) {
    EXPECT_EQ(context, &Rec().dxContexts[0]);
    Rec().dxQueued.push_back(PacketWords(packet));
    return 1;
}
inline const QuarnDxLayer kDxDouble = {DxCreateContext, DxProcessCommand, DxQueueCommand};

// A session command that reaches the recording front end's operation 14: tests run firmware code on the
// host-driver task from that operation.
inline constexpr uint32_t kFillBufferCommand = 0x211005;
inline constexpr int kFillBufferOp = 14;

// Commands and replies as words.
inline Words Event(uint32_t session, uint32_t event, uint32_t code, uint32_t argument = 0) {
    return {28, HFI_MSG_EVENT_NOTIFY, session, event, code, argument, 0};
}
inline Words SysError(uint32_t code, uint32_t argument = 0) {
    return Event(HFI_SYSTEM_SESSION_ID, HFI_EVENT_SYS_ERROR, code, argument);
}
inline Words SessionError(uint32_t session, uint32_t code, uint32_t argument = 0) {
    return Event(session, HFI_EVENT_SESSION_ERROR, code, argument);
}
inline Words SysInitCommand(uint32_t mode) {
    return {12, 0x10001, mode};
}
inline Words SessionInit(uint32_t id, uint32_t domain, uint32_t codec) {
    return {20, 0x10007, id, domain, codec};
}
inline Words Ping(uint32_t id) {
    return {12, 0x210002, id};
}
inline Words SessionEnd(uint32_t id) {
    return {12, 0x10008, id};
}

class HostInterfaceTest : public ::testing::Test, protected codecsim::VideoSubsystem {
protected:
    explicit HostInterfaceTest(HostPeerConfig config = {}) : VideoSubsystem(&QuarnStart_ImageReset, config) {
        Rec() = Recorder{};
        for (uint32_t frontEnd = 0; frontEnd < static_cast<uint32_t>(QuarnFrontEnd::Count); ++frontEnd) {
            QuarnFrontEnd_SetCreate(static_cast<QuarnFrontEnd>(frontEnd), RecordingCreate);
        }
        QuarnDxLayer_Install(&kDxDouble);
    }

    // Release, queues ready, and the firmware waiting for its first command.
    void Boot() {
        ASSERT_EQ(peer.release(), RunResult::Idle);
        peer.setup_queues();
        ASSERT_EQ(peer.run(), RunResult::Idle);
        peer.take_received();
    }
    void BootAndInit(uint32_t mode = 1) {
        Boot();
        const auto replies = Send(SysInitCommand(mode));
        ASSERT_EQ(replies.size(), 1u);
        ASSERT_EQ(replies[0].type(), HFI_MSG_SYS_INIT_DONE);
    }
    // Opens a session through the recording front end; returns its slot.
    void Open(uint32_t id, uint32_t domain = QUARN_SESSION_DOMAIN_DECODER,
              uint32_t codec = QUARN_CODEC_H264) {
        const auto replies = Send(SessionInit(id, domain, codec));
        ASSERT_EQ(replies.size(), 1u);
        ASSERT_EQ(replies[0].words, (Words{24, HFI_MSG_SESSION_INIT_DONE, id, 0, 0, 0}));
    }

    // Sends one command and returns the messages (not the debug packets) it produced.
    std::vector<HostPacket> Send(const Words& words) {
        EXPECT_EQ(peer.send(words), RunResult::Idle) << HaltText();
        return Only(HostPacket::Queue::Message);
    }
    std::vector<Words> SendWords(const Words& words) {
        std::vector<Words> result;
        for (const HostPacket& packet : Send(words)) {
            result.push_back(packet.words);
        }
        return result;
    }
    // Packets received since the last call, of one queue.
    std::vector<HostPacket> Only(HostPacket::Queue queue) {
        std::vector<HostPacket> result;
        for (HostPacket& packet : peer.take_received()) {
            if (packet.queue == queue) {
                result.push_back(std::move(packet));
            }
        }
        return result;
    }
    void EnableDebug(uint32_t mask = 0x3F) {
        EXPECT_TRUE(SendWords({24, HFI_CMD_SYS_SET_PROPERTY, 1, 1, mask, 1}).empty());
    }

    // Why the firmware stopped, for failure messages.
    std::string HaltText() {
        if (!machine.halted()) {
            return "running";
        }
        const QuarnFatalRecord& record = quarn_fatal_record();
        return machine.halt_report().reason + " in " + machine.halt_report().task + ": " + record.source +
               ":" + std::to_string(record.line) + " " + record.message + " / " + peer.failure_reason();
    }

    QuarnHostDriver* Driver() { return static_cast<QuarnHostDriver*>(QuarnMain_Tasks().hostDriver); }
    std::vector<FrontEndCall>& Calls() { return Rec().calls; }
};

} // namespace e2e
