// The image booted in the simulated video subsystem with one encode session open, for the fuzz targets:
// the host's steps (configure, register the internal buffers the session asks for, load, start) and a
// check that the firmware neither stopped nor hung on what the host sent.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "encoder_packets.h"
#include "quarn_fatal.h"
#include "quarn_host_driver.h"
#include "quarn_main_task.h"
#include "quarn_session.h"
#include "quarn_start.h"
#include "quarn_venc_session.h"
#include "video_subsystem.h"

namespace encodefuzz {

namespace venc = codecsim::venc;
using Words = std::vector<uint32_t>;

inline constexpr uint32_t kSession = 0x51;
inline constexpr uint32_t kCodecs[] = {QUARN_CODEC_H264, QUARN_CODEC_HEVC, QUARN_CODEC_VP8, QUARN_CODEC_HEIC};

// How far the host has taken the session before the fuzzed packets arrive.
enum class Stage : uint8_t { Open, Configured, Loaded, Executing };

class Rig : public codecsim::VideoSubsystem {
public:
    Rig() : VideoSubsystem(&QuarnStart_ImageReset) {
        Expect(peer.release(), "release");
        peer.setup_queues();
        Expect(peer.run(), "queues ready");
        Send({12, 0x10001, 1});
    }

    // Sends one packet and runs until the firmware is idle; a stop or a hang is a finding.
    std::vector<codecsim::HostPacket> Send(const Words& words) {
        Expect(peer.send(words), "a command");
        std::vector<codecsim::HostPacket> messages;
        for (codecsim::HostPacket& packet : peer.take_received()) {
            if (packet.queue == codecsim::HostPacket::Queue::Message) {
                messages.push_back(std::move(packet));
            }
        }
        return messages;
    }

    // Opens the session and takes it to the stage (false when a step is refused: nothing to fuzz there).
    bool Prepare(uint32_t codec, Stage stage) {
        Send(venc::SessionInit(kSession, codec));
        if (stage == Stage::Open) {
            return true;
        }
        Send(venc::SetProperty(kSession, {{0x1001, {1, 320, 240}},
                                          {0x1001, {2, 320, 240}},
                                          {0x1003, {1, 0x2}},
                                          {0x201001, {1, 4, 0}},
                                          {0x201001, {2, 4, 0}}}));
        return stage == Stage::Configured || Load(stage);
    }

    // Reads the buffer requirements (the configuration load), registers the scratch buffers, loads
    // resources and, for Executing, starts.
    bool Load(Stage stage) {
        const auto replies = Send(venc::GetProperty(kSession, {0x202001}));
        if (replies.empty()) {
            return false;
        }
        for (const venc::Requirement& r : venc::Requirements(replies.back())) {
            if (r.type >= venc::BUFFER_SCRATCH && r.type <= venc::BUFFER_SCRATCH_2 &&
                r.size <= kLargestScratch) {
                Send(venc::SetBuffers(kSession, r.type, r.size, {hostBuffers.allocate(r.size)}));
            }
        }
        if (!Done(Send(venc::Lifecycle(venc::CMD_LOAD_RESOURCES, kSession)), venc::MSG_LOAD)) {
            return false;
        }
        return stage != Stage::Executing ||
               Done(Send(venc::Lifecycle(venc::CMD_START, kSession)), venc::MSG_START);
    }

    // The session object behind the id, or null once the session has ended.
    static QuarnVencSession* Session() {
        const auto* driver = static_cast<QuarnHostDriver*>(QuarnMain_Tasks().hostDriver);
        for (SessionBinding* binding : driver->sessions) {
            if (binding != nullptr && binding->sessionId == kSession) {
                return static_cast<QuarnVencSession*>(binding->codecObject);
            }
        }
        return nullptr;
    }

private:
    // Larger requests than the host buffer memory holds are not registered (load then refuses).
    static constexpr uint32_t kLargestScratch = 64u << 20;

    static bool Done(const std::vector<codecsim::HostPacket>& replies, uint32_t type) {
        return replies.size() == 1 && replies[0].type() == type && replies[0].word(3) == 0;
    }

    void Expect(codecsim::RunResult result, const char* what) {
        if (result != codecsim::RunResult::Idle) {
            const QuarnFatalRecord& fatal = quarn_fatal_record();
            std::fprintf(stderr, "encode session fuzz: %s ended %s (%s; %s:%d %s)\n", what,
                         codecsim::to_string(result),
                         machine.halted() ? machine.halt_report().reason.c_str() : "running", fatal.source,
                         fatal.line, fatal.message);
            std::abort();
        }
    }
};

} // namespace encodefuzz
