// The codec firmware image with its H.264 front end in the simulated video subsystem, and one H.264
// decode session played by the host peer's decoder part: the host's steps from boot to an executing
// session. The end-to-end suites and the decoder's fuzz targets share it. Until session properties exist,
// the settings a host would set by property (the decoded-picture format) and the internal sizes the
// buffer requirements would give are set in the session object, as the property handlers would.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "h264_dec_session.h"
#include "host_peer_decoder.h"
#include "quarn_fatal.h"
#include "quarn_host_driver.h"
#include "quarn_main_task.h"
#include "quarn_start.h"
#include "video_subsystem.h"

namespace h264host {

inline constexpr uint32_t kSessionId = 0x51;
inline constexpr uint32_t kSliceMemory = 288 * 512;

class H264SessionHost : public codecsim::VideoSubsystem {
public:
    H264SessionHost() : VideoSubsystem(&QuarnStart_ImageReset) {}

    // Boots the image and readies the host interface, with debug lines of every level in the debug queue;
    // false when the firmware did not come up.
    bool Boot() {
        if (peer.release() != codecsim::RunResult::Idle) {
            return false;
        }
        peer.setup_queues();
        if (peer.run() != codecsim::RunResult::Idle) {
            return false;
        }
        peer.send({12, 0x10001, 1});
        peer.send({24, 0x10005, 1, 1, 0x3F, 1});
        peer.take_received();
        host = std::make_unique<codecsim::DecoderHostSession>(peer, hostBuffers, kSessionId);
        return !machine.halted();
    }

    // Opens the session and sets what the host's properties would: a compressed decoded-picture format.
    bool Open() {
        if (host->open() != 0) {
            return false;
        }
        Session()->common.colorFormat[0].nonLinear = 1;
        Session()->common.colorFormat[0].compressed = 1;
        return true;
    }
    // The internal buffers a complete set needs: scratch1 and persist1.
    void GiveInternalBuffers(uint32_t scratch1Size = 0x10000) {
        Session()->common.sliceMemorySize = kSliceMemory;
        host->set_buffers(7, scratch1Size, 1);
        host->set_buffers(5, kSliceMemory + 256, 1);
    }
    // Loaded, idle; then executing.
    bool ToIdle() {
        if (!Open()) {
            return false;
        }
        GiveInternalBuffers();
        host->load_resources();
        return Reply(codecsim::hfi::LOAD_RESOURCES_DONE) == 0;
    }
    bool ToExecuting() {
        if (!ToIdle()) {
            return false;
        }
        host->start();
        return Reply(codecsim::hfi::START_DONE) == 0;
    }

    // The status word of the oldest reply of the type (~0 when none came).
    uint32_t Reply(uint32_t type) {
        const std::optional<codecsim::HostPacket> reply = host->take(type);
        return reply ? reply->word(3) : ~0u;
    }
    H264DecSession* Session() {
        const QuarnHostDriver* driver = Driver();
        return driver->sessions[0] != nullptr ? static_cast<H264DecSession*>(driver->sessions[0]->codecObject)
                                              : nullptr;
    }
    static QuarnHostDriver* Driver() { return static_cast<QuarnHostDriver*>(QuarnMain_Tasks().hostDriver); }
    // Why the firmware stopped ("running" while it runs).
    std::string Halt() {
        if (!machine.halted()) {
            return "running";
        }
        const QuarnFatalRecord& record = quarn_fatal_record();
        return machine.halt_report().reason + " " + record.source + ":" + std::to_string(record.line) + " " +
               peer.failure_reason();
    }

    std::unique_ptr<codecsim::DecoderHostSession> host;
};

} // namespace h264host
