// The codec firmware image with its H.264 front end, served by the host peer, and one H.264 decode
// session played by the host peer's decoder part. Until session properties exist, the settings a host
// would set by property (the decoded-picture format, the core selection) and the internal sizes the
// buffer requirements would give are set in the session object, as the property handlers would.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "h264_dec_session.h"
#include "host_peer_decoder.h"
#include "quarn_fatal.h"
#include "quarn_frontend_table.h"
#include "quarn_host_driver.h"
#include "quarn_main_task.h"
#include "quarn_rrtask.h"
#include "quarn_start.h"
#include "video_subsystem.h"

namespace h264e2e {

using codecsim::DecoderHostSession;
using codecsim::HostPacket;
using codecsim::RunResult;
using Words = std::vector<uint32_t>;
namespace hfi = codecsim::hfi;

inline constexpr uint32_t kSessionId = 0x51;
inline constexpr uint32_t kSliceMemory = 288 * 512;

class H264SessionTest : public ::testing::Test, protected codecsim::VideoSubsystem {
protected:
    H264SessionTest() : VideoSubsystem(&QuarnStart_ImageReset) {}

    void SetUp() override {
        ASSERT_EQ(peer.release(), RunResult::Idle);
        peer.setup_queues();
        ASSERT_EQ(peer.run(), RunResult::Idle);
        peer.send({12, 0x10001, 1});
        peer.send({24, 0x10005, 1, 1, 0x3F, 1}); // every debug level, into the debug queue
        peer.take_received();
        host = std::make_unique<DecoderHostSession>(peer, hostBuffers, kSessionId);
    }

    // Opens the session and sets what the host's properties would: a compressed decoded-picture format.
    void Open() {
        ASSERT_EQ(host->open(), 0u) << Halt();
        Session()->common.colorFormat[0].nonLinear = 1;
        Session()->common.colorFormat[0].compressed = 1;
    }
    H264DecSession* Session() {
        const QuarnHostDriver* driver = Driver();
        return driver->sessions[0] != nullptr ? static_cast<H264DecSession*>(driver->sessions[0]->codecObject)
                                              : nullptr;
    }
    QuarnHostDriver* Driver() { return static_cast<QuarnHostDriver*>(QuarnMain_Tasks().hostDriver); }
    RoundRobinTask* Task(uint32_t core, QuarnRRKind kind) {
        return static_cast<RoundRobinTask*>(QuarnMain_Tasks().rr[core][static_cast<uint32_t>(kind)]);
    }
    // The internal buffers a complete set needs: scratch1 and persist1.
    void GiveInternalBuffers(uint32_t scratch1Size = 0x10000) {
        Session()->common.sliceMemorySize = kSliceMemory;
        host->set_buffers(7, scratch1Size, 1);
        host->set_buffers(5, kSliceMemory + 256, 1);
    }
    uint32_t Reply(uint32_t type) {
        const std::optional<HostPacket> reply = host->take(type);
        return reply ? reply->word(3) : ~0u;
    }
    // Loaded, idle, executing.
    void ToIdle() {
        Open();
        GiveInternalBuffers();
        host->load_resources();
        ASSERT_EQ(Reply(hfi::LOAD_RESOURCES_DONE), 0u) << Halt();
    }
    void ToExecuting() {
        ToIdle();
        host->start();
        ASSERT_EQ(Reply(hfi::START_DONE), 0u) << Halt();
    }
    std::string Halt() {
        if (!machine.halted()) {
            return "running";
        }
        const QuarnFatalRecord& record = quarn_fatal_record();
        return machine.halt_report().reason + " " + record.source + ":" + std::to_string(record.line) + " " +
               peer.failure_reason();
    }

    std::unique_ptr<DecoderHostSession> host;
};

} // namespace h264e2e
