// H.265 decode sessions (codec 0x2000) through the host peer: creation by the front-end table, the
// scaling-matrix buffers and tile table carved from persist1, the command states relayed through the five
// pipeline steps, destroy and abort, and the refusal of a core whose fuses turn H.265 decoding off.
#include <gtest/gtest.h>

#include "h264_session_host.h"
#include "h265_dec_session.h"
#include "quarn_rrtask.h"

namespace {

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

TEST_F(H265Sessions, OpenCreatesTheH265ObjectWithItsPartsAndStartValues) {
    Start();
    ASSERT_EQ(hevc->open(), 0u) << Halt();
    EXPECT_TRUE(hevc->logged("HostDriver: HEVC Decoder Session Created"));
    H265DecSession* s = Hevc();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->common.sessionId, h264host::kSessionId);
    EXPECT_EQ(s->common.hwPicSize, 1120u);
    EXPECT_EQ(s->common.watchdogEnable, 1u);
    EXPECT_EQ(s->common.concealColour[0], 0x8020080u);
    EXPECT_EQ(s->common.concealColour[1], 0x8020080u);
    EXPECT_EQ(s->core.framedInput, 0u);
    ASSERT_NE(s->core.params.activeSps, nullptr) << "the default parameter sets";
    EXPECT_NE(s->pipeline.messageBuffer, nullptr);
    EXPECT_NE(s->dpb, nullptr);
}

TEST_F(H265Sessions, Persist1CarriesTheScalingMatrixBuffersAndTheTileTableBehindThem) {
    Start();
    ASSERT_EQ(hevc->open(), 0u) << Halt();
    // One byte past a multiple of 256: the buffers start at the next one.
    const uint32_t persist1 = hostBuffers.allocate("persist1", kPersist1 + 512) + 1;
    hevc->set_buffers(5, kPersist1 + 255, std::vector<uint32_t>{persist1});
    const uint32_t aligned = (persist1 + 255) & ~255u;
    EXPECT_EQ(Hevc()->tileTable, aligned + 102400);
    EXPECT_NE(Hevc()->common.setBufferMask & 4u, 0u);
}

TEST_F(H265Sessions, APersist1ShortOfTheScalingBuffersAndTileTableIsRefused) {
    Start();
    ASSERT_EQ(hevc->open(), 0u) << Halt();
    const uint32_t persist1 = hostBuffers.allocate("persist1", kPersist1 + 512) + 1;
    hevc->set_buffers(5, kPersist1 + 254, std::vector<uint32_t>{persist1}); // one byte short after alignment
    EXPECT_EQ(Hevc()->common.setBufferMask & 4u, 0u);
    EXPECT_EQ(Hevc()->tileTable, 0u);
}

TEST_F(H265Sessions, CommandsRelayThroughTheStepsAndDestroyWaitsForTheLoadedState) {
    Start();
    ToIdle();
    hevc->start();
    EXPECT_EQ(HevcReply(hfi::START_DONE), 0u) << Halt();
    // The forward path decodes no picture yet: a flush of everything gives the queued input back.
    hevc->empty_buffer(hevc->input_buffer({0, 0, 0, 1, 0x40, 0x01}, 7));
    hevc->flush(0x1000004);
    EXPECT_TRUE(hevc->wait_for(hfi::FLUSH_DONE).has_value()) << Halt();
    EXPECT_TRUE(hevc->logged("Start flushing all"));
    EXPECT_EQ(hevc->messages(hfi::INPUT_DONE).size(), 1u);
    hevc->stop();
    EXPECT_EQ(HevcReply(hfi::STOP_DONE), 0u) << Halt();
    EXPECT_EQ(hevc->end(), 0x1006u) << "destroy while the resources are loaded";
    EXPECT_TRUE(hevc->logged("Error in the vdec state for session destroy."));
    hevc->release_resources();
    EXPECT_EQ(HevcReply(hfi::RELEASE_RESOURCES_DONE), 0u);
    EXPECT_EQ(hevc->end(), 0u) << Halt();
    EXPECT_TRUE(hevc->logged("Destroying Session."));
    EXPECT_EQ(Driver()->sessions[0], nullptr);
    ExpectEveryStepOff();
}

TEST_F(H265Sessions, AbortWhileExecutingFreesTheSessionAndItsSlotServesTheNext) {
    Start();
    ToIdle();
    hevc->start();
    ASSERT_EQ(HevcReply(hfi::START_DONE), 0u) << Halt();
    EXPECT_EQ(hevc->abort(), 0u) << Halt();
    EXPECT_EQ(Driver()->sessions[0], nullptr);
    ExpectEveryStepOff();
    DecoderHostSession next(peer, hostBuffers, h264host::kSessionId + 1, kHevc);
    EXPECT_EQ(next.open(), 0u);
}

TEST_F(H265Sessions, ACoreWithH265DecodingFusedOffRefusesTheSession) {
    powerReset.set_fuses(0x2);
    Start();
    EXPECT_NE(hevc->open(), 0u);
    EXPECT_EQ(Driver()->sessions[0], nullptr);
    // H.264 still opens.
    DecoderHostSession avc(peer, hostBuffers, h264host::kSessionId + 1);
    EXPECT_EQ(avc.open(), 0u);
}

} // namespace
