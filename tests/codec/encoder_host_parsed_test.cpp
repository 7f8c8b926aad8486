// Host-parsed encode sessions behind the real host driver on hardware that routes the encoder through the
// host-parsed layer: frame, end-of-stream and flush commands and the messages that answer them, in the
// order of the commands.
#include <algorithm>

#include "dx_context.h"
#include "dx_quarn_venc_host_driver.h"
#include "encoder_dx_packets.h"
#include "encoder_session_fixture.h"
#include "quarn_hwver.h"
#include "quarn_venc_buffer_sizes.h"
#include "quarn_venc_components.h"
#include "quarn_venc_load_checks.h"

namespace e2e {
namespace {

namespace dxe = codecsim::dxenc;

constexpr uint32_t kId = 7;
constexpr uint32_t kWidth = 320;
constexpr uint32_t kHeight = 240;

class EncoderHostParsed : public EncoderSessionTest {
protected:
    EncoderHostParsed() {
        dx_InstallLayer();
        powerReset.set_version(QUARN_HW_FAMILY | QUARN_HW_STEP_11);
    }

    DxContext* EncoderContext() { return static_cast<DxContext*>(Driver()->dxRecords[1]->context); }
    QuarnVencSession* DxSession() {
        return static_cast<QuarnVencSession*>(EncoderContext()->sessions[kId].object);
    }

    // Boots in host mode 2, opens an H.264 session on the encoder context, configures it and registers the
    // scratch buffers it needs.
    void Open(uint32_t inputWidth = kWidth, uint32_t inputHeight = kHeight, uint32_t outputWidth = kWidth,
              uint32_t outputHeight = kHeight) {
        Boot();
        ASSERT_EQ(Send(SysInitCommand(2)).size(), 1u);
        ASSERT_EQ(SendWords(SessionInit(kId, 0x201, 2)), (std::vector<Words>{{24, 0x20006, kId, 0, 0, 0}}));
        ASSERT_TRUE(SetProperties({{0x1001, {1, inputWidth, inputHeight}},
                                   {0x1001, {2, outputWidth, outputHeight}},
                                   {0x1003, {1, 0x2}},
                                   {0x201001, {1, 4, 0}},
                                   {0x201001, {2, 4, 0}}},
                                  kId)
                        .empty());
        // The sizes a host reads from the buffer requirements, from the configuration as loaded.
        ASSERT_FALSE(QuarnVencSessionLoadConfig(DxSession()).refused());
        VencScratchRequirement scratch[3] = {};
        QuarnVencSizeScratch(DxSession(), scratch);
        for (uint32_t i = 0; i < 3; ++i) {
            if (scratch[i].size == 0) {
                continue;
            }
            const uint32_t address = hostBuffers.allocate(scratch[i].size);
            ASSERT_TRUE(SendWords(venc::SetBuffers(kId, venc::BUFFER_SCRATCH + i, scratch[i].size, {address}))
                            .empty());
        }
    }
    void Start() {
        for (const HostPacket& p : Send(dxe::Start(kId))) {
            ADD_FAILURE() << "start answered: " << (venc::Decode(p) ? venc::Decode(p)->to_string() : "?");
        }
        ASSERT_EQ(DxSession()->eState, QUARN_VENC_STATE_EXECUTING) << HaltText();
    }

    // A frame of the session's size; its identifier words are the frame id and 0x100 + the id.
    dxe::Frame FrameOf(uint32_t id) {
        dxe::Frame frame;
        frame.session = kId;
        frame.frameId = id;
        frame.idHigh = id;
        frame.idLow = 0x100 + id;
        frame.width = kWidth;
        frame.height = kHeight;
        frame.luma = hostBuffers.allocate(kWidth * kHeight * 3 / 2);
        frame.chroma = frame.luma + kWidth * kHeight;
        frame.length = kWidth * kHeight * 3 / 2;
        frame.third = 0x5000 + id;
        return frame;
    }
};

TEST_F(EncoderHostParsed, AFrameCommandWithoutFrameIdIsAnsweredOnceWith0x1003AndNotCoded) {
    Open();
    Start();
    dxe::Frame frame = FrameOf(0);
    const auto messages = SendWords(dxe::FrameCommand(frame));
    ASSERT_EQ(messages.size(), 1u) << HaltText();
    EXPECT_EQ(messages[0], (Words{68, 0x121002, kId, 0x1003, 0, 0, 0, 0, 0, 0x100, 0, 0x100, frame.luma,
                                  frame.chroma, frame.third, 0, 0xFFFF}));
    EXPECT_EQ(DxSession()->input.nUsedInputs, 0u);
}

TEST_F(EncoderHostParsed, EndOfStreamOrFlushBeforeAnyFrameIsAnsweredAtOnce) {
    Open();
    // Not started: a flush is answered at once; started without a frame: so is an end of stream.
    EXPECT_EQ(SendWords(dxe::Flush(kId)), (std::vector<Words>{{16, 0x121003, kId, 0}}));
    Start();
    EXPECT_EQ(SendWords(dxe::EndOfStream(kId)), (std::vector<Words>{{16, 0x121004, kId, 0}}));
    EXPECT_FALSE(machine.halted());
}

TEST_F(EncoderHostParsed, AFlushReturnsEveryQueuedInputOnceBeforeItsDone) {
    Open();
    Start();
    std::vector<dxe::Frame> frames;
    std::vector<Words> early;
    for (uint32_t id = 1; id <= 4; ++id) {
        frames.push_back(FrameOf(id));
        for (const Words& m : SendWords(dxe::FrameCommand(frames.back()))) {
            early.push_back(m);
        }
    }
    ASSERT_FALSE(machine.halted()) << HaltText();
    const auto messages = SendWords(dxe::Flush(kId));
    std::vector<Words> all = early;
    all.insert(all.end(), messages.begin(), messages.end());
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), (Words{16, 0x121003, kId, 0}));
    // Every frame came back exactly once, in command order, naming its own buffers.
    std::vector<uint32_t> returned;
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
        ASSERT_EQ(all[i][1], 0x121002u);
        ASSERT_EQ(all[i].size(), 17u);
        returned.push_back(all[i][6]);
        const dxe::Frame& f = frames[all[i][6] - 1];
        EXPECT_EQ(all[i][12], f.luma);
        EXPECT_EQ(all[i][13], f.chroma);
    }
    EXPECT_EQ(returned, (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(DxSession()->eState, QUARN_VENC_STATE_EXECUTING);
}

TEST_F(EncoderHostParsed, AStopReturnsEveryHeldFrameOnce) {
    Open();
    Start();
    std::vector<uint32_t> returned;
    for (uint32_t id = 1; id <= 3; ++id) {
        ASSERT_TRUE(SendWords(dxe::FrameCommand(FrameOf(id))).empty());
    }
    for (const Words& m : SendWords(dxe::Stop(kId))) {
        ASSERT_EQ(m[1], 0x121002u);
        returned.push_back(m[6]);
    }
    EXPECT_EQ(returned, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(DxSession()->eState, QUARN_VENC_STATE_LOADED);
    EXPECT_FALSE(machine.halted()) << HaltText();
}

TEST_F(EncoderHostParsed, FramesBeyondWhatTheSessionHoldsAreRefusedAndNoneIsLost) {
    Open();
    Start();
    std::vector<uint32_t> refused;
    std::vector<uint32_t> returned;
    const auto take = [&](const std::vector<Words>& messages) {
        for (const Words& m : messages) {
            if (m[1] != 0x121002u) {
                continue;
            }
            (m[3] == 0 ? returned : refused).push_back(m[6]);
            if (m[3] != 0) {
                EXPECT_EQ(m[3], 0x1009u);
            }
        }
    };
    constexpr uint32_t kFrames = 40; // more than the 32 entries of the input list
    for (uint32_t id = 1; id <= kFrames; ++id) {
        take(SendWords(dxe::FrameCommand(FrameOf(id))));
    }
    // The answers come in command order: the refusals wait behind the frames still held.
    take(SendWords(dxe::Flush(kId)));
    EXPECT_FALSE(refused.empty());
    EXPECT_EQ(returned.size() + refused.size(), kFrames);
    std::vector<uint32_t> all = returned;
    all.insert(all.end(), refused.begin(), refused.end());
    std::sort(all.begin(), all.end());
    for (uint32_t i = 0; i < kFrames; ++i) {
        EXPECT_EQ(all[i], i + 1);
    }
}

TEST_F(EncoderHostParsed, AFrameTwentyTimesSmallerThanTheOutputIsRefusedWith0x1002) {
    // An input of 16 x 16 coded at 352 x 288: a crop below a twentieth of the output takes the whole
    // input, which is 22 times smaller than the output.
    Open(16, 16, 352, 288);
    Start();
    dxe::Frame frame = FrameOf(1);
    frame.width = 8;
    frame.height = 8;
    const auto messages = SendWords(dxe::FrameCommand(frame));
    ASSERT_FALSE(machine.halted()) << HaltText();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0][1], 0x121002u);
    EXPECT_EQ(messages[0][3], 0x1002u);
    EXPECT_EQ(messages[0][6], 1u);
    EXPECT_EQ(messages[0][12], frame.luma);
}

} // namespace
} // namespace e2e

namespace e2e {
namespace {

// A session end destroys the session whether or not it was ever started.
class EncoderHostParsedEnd : public EncoderHostParsed, public ::testing::WithParamInterface<bool> {};

TEST_P(EncoderHostParsedEnd, SessionEndDestroysTheSession) {
    Open();
    if (GetParam()) {
        Start();
        ASSERT_TRUE(SendWords(dxe::FrameCommand(FrameOf(1))).empty());
        // The end is answered after the frame's own answer: the stop gives the frame back first.
        ASSERT_EQ(SendWords(dxe::Stop(kId)).size(), 1u);
    }
    EXPECT_EQ(SendWords({12, 0x10008, kId}), (std::vector<Words>{{16, 0x20007, kId, 0}})) << HaltText();
    EXPECT_FALSE(machine.halted()) << HaltText();
    EXPECT_EQ(EncoderContext()->sessions[kId].object, nullptr);
}

INSTANTIATE_TEST_SUITE_P(StartedOrNot, EncoderHostParsedEnd, ::testing::Bool());

} // namespace
} // namespace e2e
