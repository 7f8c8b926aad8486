// One H.265 decode session (codec 0x2000) of the image through the host peer, as a test fixture: Start
// boots the image and makes the session, ToIdle opens it and loads its resources with the smallest
// internal buffers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "h264_session_host.h"
#include "h265_dec_session.h"
#include "quarn_rrtask.h"

namespace h265suite {

using codecsim::DecoderHostSession;
namespace hfi = codecsim::hfi;

constexpr uint32_t kHevc = 0x2000;
constexpr uint32_t kPersist1 = 100 * 1024 + 16388;

class H265Sessions : public ::testing::Test, protected h264host::H264SessionHost {
protected:
    void Start() {
        ASSERT_TRUE(Boot()) << Halt();
        hevc = std::make_unique<DecoderHostSession>(peer, hostBuffers, h264host::kSessionId, kHevc);
    }
    H265DecSession* Hevc() {
        const QuarnHostDriver* driver = Driver();
        return driver->sessions[0] != nullptr ? static_cast<H265DecSession*>(driver->sessions[0]->codecObject)
                                              : nullptr;
    }
    uint32_t HevcReply(uint32_t type) {
        const std::optional<codecsim::HostPacket> reply = hevc->take(type);
        return reply ? reply->word(3) : ~0u;
    }
    void ToIdle() {
        ASSERT_EQ(hevc->open(), 0u) << Halt();
        LoadSmallestResources();
    }
    // The opened session's smallest internal buffers given and its resources loaded.
    void LoadSmallestResources() {
        // What the host's colour-format property would set: a compressed decoded-picture format.
        Hevc()->common.colorFormat[0].nonLinear = 1;
        Hevc()->common.colorFormat[0].compressed = 1;
        hevc->set_buffers(7, 0x10000, 1);
        hevc->set_buffers(5, kPersist1 + 256, 1);
        hevc->load_resources();
        ASSERT_EQ(HevcReply(hfi::LOAD_RESOURCES_DONE), 0u) << Halt() << Lines();
    }
    std::string Lines() {
        std::string all;
        for (const std::string& line : hevc->debug_lines()) {
            all += line + "\n";
        }
        return all;
    }
    void ExpectEveryStepOff() {
        for (uint32_t core = 0; core < 2; ++core) {
            for (QuarnRRKind kind : {QuarnRRKind::Worker, QuarnRRKind::Backward, QuarnRRKind::StreamEngine,
                                     QuarnRRKind::PixelEngine}) {
                auto* task =
                    static_cast<RoundRobinTask*>(QuarnMain_Tasks().rr[core][static_cast<uint32_t>(kind)]);
                EXPECT_EQ(task->slots[0], nullptr);
            }
        }
    }
    std::unique_ptr<DecoderHostSession> hevc;
};

} // namespace h265suite
