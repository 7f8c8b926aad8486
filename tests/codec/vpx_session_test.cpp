// VP8 and VP9 sessions of the image through the host peer: creation for both codec words, the internal
// buffers they ask for, set-buffers and release-buffers with the host's obligations, teardown, and the
// transitions that give the queued inputs back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "decode_session_reports.h"
#include "host_decode_driver.h"
#include "host_peer_decoder.h"
#include "ivf_file.h"
#include "quarn_start.h"
#include "stream_cache.h"
#include "video_subsystem.h"
#include "vp8_first_partition.h"
#include "vp9_bit_writer.h"
#include "vpx_stream.h"

namespace {

using codecsim::HostPacket;
namespace hfi = codecsim::hfi;

constexpr uint32_t kSessionId = 0x61;
constexpr uint32_t kVp8 = 0x1000;
constexpr uint32_t kVp9 = 0x4000;

class VpxSession : public ::testing::Test, protected codecsim::VideoSubsystem {
protected:
    VpxSession() : VideoSubsystem(&QuarnStart_ImageReset) {}

    void Open(uint32_t codec, uint32_t width, uint32_t height) {
        ASSERT_NO_FATAL_FAILURE(decodesession::BootImage(peer));
        host = std::make_unique<codecsim::DecoderHostSession>(peer, hostBuffers, kSessionId, codec);
        ASSERT_EQ(host->open(), 0u) << Halt();
        host->set_property(0x1003, {2, 0x8002});
        host->set_property(0x1001, {1, width, height});
    }

    uint32_t Size(uint32_t type) {
        const std::optional<std::vector<codecsim::DecoderHostSession::Requirement>> records =
            host->buffer_requirements();
        if (!records) {
            return 0;
        }
        const auto* record = codecsim::DecoderHostSession::find_requirement(*records, type);
        return record != nullptr ? record->size : 0;
    }
    uint32_t Count(uint32_t type) {
        const auto records = host->buffer_requirements();
        const auto* record =
            records ? codecsim::DecoderHostSession::find_requirement(*records, type) : nullptr;
        return record != nullptr ? record->actualCount : 0;
    }

    // The three internal buffers at their required sizes, then the output size and load resources.
    uint32_t Load() {
        for (uint32_t type : {5u, 6u, 7u}) {
            internal[type] = host->set_buffers(type, Size(type), 1)[0];
        }
        host->set_property(0x20100C, {2, Size(2)});
        host->load_resources();
        return Reply(hfi::LOAD_RESOURCES_DONE);
    }

    // The session error events (code, argument) received since the last call.
    std::vector<std::pair<uint32_t, uint32_t>> Errors() {
        std::vector<std::pair<uint32_t, uint32_t>> errors;
        while (std::optional<HostPacket> event = host->take(hfi::EVENT)) {
            if (event->word(3) == 2) {
                errors.emplace_back(event->word(4), event->word(5));
            }
        }
        return errors;
    }

    uint32_t Reply(uint32_t type) { return decodesession::ReplyStatus(*host, type); }
    std::string Halt() const { return decodesession::HaltPlace(machine); }

    std::unique_ptr<codecsim::DecoderHostSession> host;
    uint32_t internal[8] = {};
};

const std::pair<uint32_t, uint32_t> kObligationRefused{0x1009, 0x11002};

// The key frame of a one-frame vpxenc VP9 clip of 176x144.
std::optional<std::vector<uint8_t>> Vp9KeyFrame() {
    codecstreams::VpxClip clip;
    clip.frames = 1;
    const std::optional<std::string> path = codecstreams::CachedVpxClip("session_vp9_1", clip);
    if (!path) {
        return std::nullopt;
    }
    const codecsim::IvfResult ivf = codecsim::ReadIvf(codecstreams::ReadBytes(*path));
    if (!ivf.file || ivf.file->frames.empty()) {
        return std::nullopt;
    }
    return ivf.file->frames[0].bytes;
}

TEST_F(VpxSession, BothCodecWordsOpenAndAskForTheirInternalBuffers) {
    Open(kVp9, 640, 360);
    EXPECT_EQ(Size(6), 4096u);    // direct mode
    EXPECT_EQ(Size(5), 9001472u); // probabilities, per-block data, superframe-index copy
    EXPECT_EQ(Size(1), 345600u);  // 640 x 360 x 3 / 2
    EXPECT_EQ(Count(2), 11u);
    ASSERT_EQ(host->end(), 0u) << Halt();

    host = std::make_unique<codecsim::DecoderHostSession>(peer, hostBuffers, kSessionId + 1, kVp8);
    ASSERT_EQ(host->open(), 0u) << Halt();
    host->set_property(0x1001, {1, 1280, 737});
    EXPECT_EQ(Size(5), 23040u);
    EXPECT_EQ(Count(2), 6u);
    // Two-stage from 942,081 pixels: 1280x752 aligned, y = 1,443,840.
    EXPECT_EQ(Size(6), 1443840u * 6 / 5 + 4u * 1443840);
    host->set_property(0x1001, {1, 1280, 736});
    EXPECT_EQ(Size(6), 4096u);
}

TEST_F(VpxSession, InternalBuffersThatBreakTheHostsObligationsAreRefusedAndChangeNothing) {
    Open(kVp9, 640, 360);
    const uint32_t persist = hostBuffers.allocate("persist1", 9001472 + 256);
    struct Case {
        const char* what;
        std::vector<uint32_t> words;
    };
    const std::vector<Case> cases = {
        {"persist one byte short", {36, hfi::SET_BUFFERS, kSessionId, 5, 9001471, 0, 0, 1, persist}},
        {"persist misaligned", {36, hfi::SET_BUFFERS, kSessionId, 5, 9001472, 0, 0, 1, persist + 0x40}},
        {"persist without an address", {32, hfi::SET_BUFFERS, kSessionId, 5, 9001472, 0, 0, 0}},
        {"two persist buffers", {40, hfi::SET_BUFFERS, kSessionId, 5, 9001472, 0, 0, 2, persist, persist}},
        {"bin buffer too small", {36, hfi::SET_BUFFERS, kSessionId, 6, 4095, 0, 0, 1, persist}},
        {"scratch without an address", {32, hfi::SET_BUFFERS, kSessionId, 7, 1 << 20, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        host->send(c.words);
        EXPECT_EQ(Errors(), (std::vector{kObligationRefused})) << c.what;
    }
    // Nothing was taken: loading still finds the internal buffers missing.
    host->set_property(0x20100C, {2, Size(2)});
    host->load_resources();
    EXPECT_EQ(Reply(hfi::LOAD_RESOURCES_DONE), 0x1009u);
    // Exactly the required size fits.
    host->send({36, hfi::SET_BUFFERS, kSessionId, 5, 9001472, 0, 0, 1, persist});
    EXPECT_TRUE(Errors().empty());
    // A second persist buffer without a release would attach probability buffers beyond the pool's count.
    host->send({36, hfi::SET_BUFFERS, kSessionId, 5, 9001472, 0, 0, 1, persist});
    EXPECT_EQ(Errors(), (std::vector{kObligationRefused}));
    host->release_buffers(5, 9001472, {persist}, true);
    host->send({36, hfi::SET_BUFFERS, kSessionId, 5, 9001472, 0, 0, 1, persist});
    EXPECT_TRUE(Errors().empty());
    EXPECT_FALSE(machine.halted()) << Halt();
}

TEST_F(VpxSession, SetBuffersSizesCountEightBytesPerOutputAndNeverWrap) {
    Open(kVp9, 640, 360);
    const uint32_t a = hostBuffers.allocate("output", 4096);
    host->send({56, hfi::SET_BUFFERS, kSessionId, 2, 4096, 0, 0, 3, a, 0, a, 0, a, 0});
    for (const auto& error : Errors()) {
        EXPECT_NE(error.first, 0x100eu);
    }
    host->send({52, hfi::SET_BUFFERS, kSessionId, 2, 4096, 0, 0, 3, a, 0, a, 0, a});
    EXPECT_EQ(Errors(), (std::vector<std::pair<uint32_t, uint32_t>>{{0x100e, 0}}));
    // 32 + 4 x 0x40000000 is 32 in 32 bits.
    host->send({32, hfi::SET_BUFFERS, kSessionId, 6, 4096, 0, 0, 0x40000000});
    EXPECT_EQ(Errors(), (std::vector<std::pair<uint32_t, uint32_t>>{{0x100e, 0}}));
    EXPECT_FALSE(machine.halted()) << Halt();
}

TEST_F(VpxSession, ASecondTwoStageBinBufferReplacesTheFirstWhileNoFrameHoldsBins) {
    Open(kVp9, 1920, 1080);
    const uint32_t size = Size(6);
    ASSERT_EQ(size, 3133440u * 6 / 5 + 4u * 3133440);
    (void)host->set_buffers(6, size, 1);
    const uint32_t second = host->set_buffers(6, size, 1)[0];
    EXPECT_TRUE(Errors().empty());
    EXPECT_FALSE(machine.halted()) << Halt();
    char line[64];
    std::snprintf(line, sizeof line, "1: 0x%x", second);
    EXPECT_TRUE(host->logged(line));
    // Released, the same address is not held twice.
    host->release_buffers(6, size, {second}, true);
    host->release_buffers(6, size, {second}, true);
    EXPECT_FALSE(machine.halted()) << Halt();
}

TEST_F(VpxSession, DestroyWaitsForTheLoadedStateAndAbortAlwaysTearsDown) {
    Open(kVp9, 640, 360);
    ASSERT_EQ(Load(), 0u) << Halt();
    EXPECT_EQ(host->end(), 0x1006u);
    host->start();
    ASSERT_EQ(Reply(hfi::START_DONE), 0u) << Halt();
    EXPECT_EQ(host->abort(), 0u) << Halt();
    EXPECT_FALSE(machine.halted()) << Halt();
}

TEST_F(VpxSession, AnInputRefusedByAFullQueueLeavesTheFlushOfEverythingWithMatchingCounts) {
    // The first key frame starts the sequence: the forward path waits for the host's continue with it, so
    // the inputs after it fill the queue.
    const std::optional<std::vector<uint8_t>> key = Vp9KeyFrame();
    ASSERT_TRUE(key);
    Open(kVp9, 640, 360);
    ASSERT_EQ(Load(), 0u) << Halt();
    host->start();
    ASSERT_EQ(Reply(hfi::START_DONE), 0u) << Halt();
    host->empty_buffer(host->input_buffer(*key, 1));
    const std::vector<uint8_t> frame(100, 0x11);
    for (uint32_t i = 0; i < 8; ++i) {
        host->empty_buffer(host->input_buffer(frame, i + 2));
    }
    std::vector<HostPacket> done = host->messages(hfi::INPUT_DONE);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].word(3), 0x1001u);
    host->flush(0x1000004);
    const std::optional<HostPacket> flushed = host->wait_for(hfi::FLUSH_DONE);
    ASSERT_TRUE(flushed) << Halt();
    EXPECT_EQ(flushed->word(3), 0u);
    EXPECT_EQ(flushed->word(4), 0x1000004u);
    // Every input came back once: the refused one, the key frame and the seven queued.
    std::vector<uint32_t> tags;
    for (const HostPacket& message : host->messages(hfi::INPUT_DONE)) {
        tags.push_back(message.word(6));
    }
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(tags, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    host->stop();
    EXPECT_EQ(Reply(hfi::STOP_DONE), 0u) << Halt();
    host->release_resources();
    for (uint32_t type : {5u, 6u, 7u}) {
        host->release_buffers(type, Size(type), {internal[type]}, true);
    }
    EXPECT_EQ(host->end(), 0u) << Halt();
}

} // namespace

namespace {

// A VP8 frame: the frame tag and, for a key frame, the start code and a 176x144 size.
std::vector<uint8_t> Vp8Frame(bool key, uint32_t version, uint8_t startCode = 0x9D) {
    const uint32_t tag = (key ? 0u : 1u) | version << 1 | 1u << 4 | 20u << 5;
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(tag), static_cast<uint8_t>(tag >> 8),
                                  static_cast<uint8_t>(tag >> 16)};
    if (key) {
        bytes.insert(bytes.end(), {startCode, 0x01, 0x2A, 176, 0, 144, 0});
    }
    bytes.resize(64, 0x5A);
    return bytes;
}

struct InputCase {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t status; // of its input-done
};

void PrintTo(const InputCase& c, std::ostream* out) {
    *out << c.name;
}

class VpxSessionInput : public VpxSession, public ::testing::WithParamInterface<InputCase> {};

TEST_P(VpxSessionInput, Vp8HeaderFailuresComeBackWithTheirInputDoneStatus) {
    Open(kVp8, 176, 144);
    ASSERT_EQ(Load(), 0u) << Halt();
    host->start();
    ASSERT_EQ(Reply(hfi::START_DONE), 0u) << Halt();
    host->empty_buffer(host->input_buffer(GetParam().bytes, 1));
    const std::optional<HostPacket> done = host->wait_for(hfi::INPUT_DONE);
    ASSERT_TRUE(done) << Halt();
    EXPECT_EQ(done->word(3), GetParam().status);
    host->stop();
    EXPECT_EQ(Reply(hfi::STOP_DONE), 0u) << Halt();
    EXPECT_FALSE(machine.halted()) << Halt();
}

INSTANTIATE_TEST_SUITE_P(Frames, VpxSessionInput,
                         ::testing::Values(InputCase{"bad_start_code", Vp8Frame(true, 0, 0x9C), 0x100b},
                                           InputCase{"version_4", Vp8Frame(true, 4), 0x100d}),
                         [](const ::testing::TestParamInfo<InputCase>& info) { return info.param.name; });

// An end of stream without a buffer but with a length is never read: it is reported as an invalid input
// and comes back as the end of the stream without a buffer.
TEST_F(VpxSession, AnEndOfStreamWithoutBufferButWithALengthIsAnInvalidInput) {
    Open(kVp8, 176, 144);
    ASSERT_EQ(Load(), 0u) << Halt();
    host->start();
    ASSERT_EQ(Reply(hfi::START_DONE), 0u) << Halt();
    codecsim::DecoderHostSession::Input input;
    input.flags = hfi::EOS_FLAG;
    input.filledLength = 10;
    input.inputTag = 7;
    host->empty_buffer(input);
    const std::optional<HostPacket> output = host->wait_for(hfi::OUTPUT_DONE);
    ASSERT_TRUE(output) << Halt();
    EXPECT_EQ(output->word(8) & 1u, 1u); // the end-of-stream flag
    EXPECT_EQ(output->word(23), 0u);     // no buffer
    EXPECT_EQ(output->word(19), 7u);     // the input's tag
    const std::vector<std::pair<uint32_t, uint32_t>> errors = Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, 0x1003u);
    EXPECT_FALSE(machine.halted()) << Halt();
}

// A pixel-engine hang in direct mode: the frame comes back corrupt, and decoding goes on.
TEST_F(VpxSession, AVp8PixelEngineHangLeavesItsFrameCorruptAndDecodingGoesOn) {
    codecstreams::VpxClip clip;
    clip.codec = "vp8";
    clip.frames = 3;
    const std::optional<std::string> path = codecstreams::CachedVpxClip("session_vp8_3", clip);
    ASSERT_TRUE(path);
    const codecsim::IvfResult ivf = codecsim::ReadIvf(codecstreams::ReadBytes(*path));
    ASSERT_TRUE(ivf.file);
    Open(kVp8, 176, 144);
    codecsim::HostDecodeSettings settings;
    for (const codecsim::IvfFrame& frame : ivf.file->frames) {
        settings.inputs.push_back({frame.bytes, 0});
        settings.timestamps.push_back(frame.timestamp);
    }
    settings.announceBufferSize = true;
    core0.pixel_engine().hang_next_runs(1);
    codecsim::HostDecodeDriver driver(*host, std::move(settings));
    EXPECT_EQ(driver.run(), codecsim::HostDecodeDriver::Outcome::Done) << Halt() << driver.reason();
    std::vector<uint32_t> flags;
    for (const HostPacket& output : host->messages(hfi::OUTPUT_DONE)) {
        if (output.word(13) != 0) {
            flags.push_back(output.word(8));
        }
    }
    ASSERT_EQ(flags.size(), 3u);
    EXPECT_NE(flags[0] & 0x8u, 0u);
    // The hung key frame never became a reference: the next frame is concealed, and is one.
    EXPECT_NE(flags[1] & 0x8u, 0u);
    EXPECT_EQ(flags[2] & 0x8u, 0u);
    uint32_t hung = 0;
    for (const codecsim::EngineRun& run : engine_runs()) {
        hung += run.unit == "VPP" && run.end == codecsim::EngineRun::End::Watchdog ? 1 : 0;
    }
    EXPECT_EQ(hung, 1u);
}

// VP9 frames of 176x144 written bit by bit, their data after the header.
std::vector<uint8_t> Padded(const codecstreams::Vp9BitWriter& writer) {
    std::vector<uint8_t> bytes = writer.bytes();
    bytes.resize(64, 0x5A);
    return bytes;
}

// An intra-only frame (not shown) that refreshes slot 0, of reset_frame_context 0 unless given, with its
// frame_context_idx and refresh_frame_context.
std::vector<uint8_t> Vp9IntraOnly(uint32_t resetFrameContext = 0, uint32_t frameContextIdx = 0,
                                  uint32_t refreshFrameContext = 1) {
    codecstreams::Vp9BitWriter w;
    w.put(2, 2).put(0, 2).put(0, 1).put(1, 1).put(0, 1).put(0, 1).put(1, 1).put(resetFrameContext, 2);
    w.sync().put(0x01, 8);
    w.put(175, 16).put(143, 16).put(0, 1).put(refreshFrameContext, 1).put(0, 1).put(frameContextIdx, 2);
    return Padded(w);
}

// A shown inter frame naming slot 0 for every reference, its size in the header, with its
// frame_context_idx and refresh_frame_context.
std::vector<uint8_t> Vp9Inter(uint32_t width = 176, uint32_t height = 144, uint32_t frameContextIdx = 0,
                              uint32_t refreshFrameContext = 1) {
    codecstreams::Vp9BitWriter w;
    w.put(2, 2).put(0, 2).put(0, 1).put(1, 1).put(1, 1).put(0, 1).put(0, 2).put(0x01, 8);
    for (uint32_t i = 0; i < 3; ++i) {
        w.put(0, 3).put(0, 1);
    }
    w.put(0, 3)
        .put(width - 1, 16)
        .put(height - 1, 16)
        .put(0, 1)
        .put(0, 1)
        .put(1, 1)
        .put(refreshFrameContext, 1)
        .put(0, 1)
        .put(frameContextIdx, 2);
    return Padded(w);
}

class Vp9WrittenStream : public VpxSession {
protected:
    // Decodes the frames as a stream, one per input.
    void Decode(const std::vector<std::vector<uint8_t>>& frames, uint32_t codec = kVp9) {
        Open(codec, 176, 144);
        codecsim::HostDecodeSettings settings;
        uint64_t timestamp = 0;
        for (const std::vector<uint8_t>& frame : frames) {
            settings.inputs.push_back({frame, 0});
            settings.timestamps.push_back(timestamp++);
        }
        settings.announceBufferSize = true;
        codecsim::HostDecodeDriver driver(*host, std::move(settings));
        ASSERT_EQ(driver.run(), codecsim::HostDecodeDriver::Outcome::Done) << Halt() << driver.reason();
    }

    // The flags of the outputs that hold a picture, in order.
    std::vector<uint32_t> PictureFlags() {
        std::vector<uint32_t> flags;
        for (const HostPacket& output : host->messages(hfi::OUTPUT_DONE)) {
            if (output.word(13) != 0) {
                flags.push_back(output.word(8));
            }
        }
        return flags;
    }

    static const codecsim::Window* Find(const codecsim::EngineRun& run, uint32_t id) {
        for (const codecsim::Window& window : run.windows) {
            if (window.id == id && !window.absent()) {
                return &window;
            }
        }
        return nullptr;
    }
};

// With every slot empty the inter frame stands in for its own references: it is painted with the
// concealment colour (0x1880 bit 31), its LAST window names its own output, and it comes back corrupt.
TEST_F(Vp9WrittenStream, AnInterFirstFrameUsesItselfAndIsConcealed) {
    Decode({Vp9Inter()});
    EXPECT_EQ(PictureFlags().size(), 1u);
    for (uint32_t flags : PictureFlags()) {
        EXPECT_NE(flags & 0x8u, 0u);
    }
    uint32_t painted = 0;
    for (const codecsim::EngineRun& run : engine_runs()) {
        if (run.unit != "VPP") {
            continue;
        }
        painted += (run.reg(0x1880) & 0x80000000u) != 0 ? 1 : 0;
        const codecsim::Window* own = Find(run, 0x06);
        const codecsim::Window* last = Find(run, 0x10A6);
        ASSERT_TRUE(own != nullptr && last != nullptr);
        EXPECT_EQ(last->base, own->base);
    }
    EXPECT_GE(painted, 1u);
    EXPECT_FALSE(machine.halted()) << Halt();
}

// A stream that starts with an intra-only frame of reset_frame_context 0 resets no frame context, yet the
// frame reads context 0: it is filled from the frame's default probabilities rather than read empty, and
// the inter frame after it refers to the intra-only frame.
TEST_F(Vp9WrittenStream, AnIntraOnlyFirstFrameReadsContextZeroFilledFromTheDefaults) {
    Decode({Vp9IntraOnly(), Vp9Inter()});
    const std::vector<uint32_t> flags = PictureFlags();
    ASSERT_EQ(flags.size(), 2u);
    EXPECT_NE(flags[0] & 0x20000000u, 0u); // not shown
    EXPECT_NE(flags[0] & 0x200u, 0u);      // a reference
    EXPECT_EQ(flags[0] & 0x8u, 0u);        // an intra frame needs no reference
    EXPECT_EQ(flags[1] & 0x8u, 0u);
    uint32_t read = 0;
    for (const codecsim::EngineRun& run : engine_runs()) {
        const codecsim::Window* context = Find(run, 0x1041);
        const codecsim::Window* own = Find(run, 0x31);
        if (context == nullptr || own == nullptr) {
            continue;
        }
        ++read;
        EXPECT_NE(context->base, own->base) << run.unit << " " << read;
        EXPECT_NE(context->base, 0u);
        EXPECT_EQ(context->base % 256, 0u);
    }
    EXPECT_GE(read, 2u);
    EXPECT_FALSE(machine.halted()) << Halt();
}

// An inter frame larger than the session's buffers asks for new ones but keeps the references (state 4):
// the frame after the change still refers to the key frame (its size and a scale of 8,192 each way). The
// flush of the output the host sends first hands every buffer back, the key frame's too, so the frame has
// no pixels to predict from: it is concealed and corrupt, and nothing releases the buffer again.
TEST_F(Vp9WrittenStream, ALargerInterFrameKeepsItsReferencesButNotTheirBuffersThroughTheFlush) {
    const std::optional<std::vector<uint8_t>> key = Vp9KeyFrame();
    ASSERT_TRUE(key);
    Decode({*key, Vp9Inter(352, 288)});
    const std::vector<uint32_t> flags = PictureFlags();
    ASSERT_EQ(flags.size(), 2u);
    EXPECT_NE(flags[1] & 0x8u, 0u);
    std::vector<codecsim::EngineRun> pixel;
    for (const codecsim::EngineRun& run : engine_runs()) {
        if (run.unit == "VPP") {
            pixel.push_back(run);
        }
    }
    ASSERT_GE(pixel.size(), 2u);
    const codecsim::EngineRun& inter = pixel.back();
    EXPECT_EQ(inter.reg(0x1810), 176u | 144u << 16);
    EXPECT_EQ(inter.reg(0x181C), 8192u | 8192u << 16);
    EXPECT_NE(inter.reg(0x1880) & 0x80000000u, 0u);
    EXPECT_FALSE(machine.halted()) << Halt();
}

// An input whose filled length claims far more than its buffer holds: the firmware never reads memory by
// the host's lengths (the header engine copies the end of the input through its window), so nothing past
// the buffer is touched and the input comes back corrupt.
TEST_F(VpxSession, AVp9InputClaimingMoreThanItsBufferIsNeverReadByTheFirmware) {
    Open(kVp9, 176, 144);
    ASSERT_EQ(Load(), 0u) << Halt();
    host->start();
    ASSERT_EQ(Reply(hfi::START_DONE), 0u) << Halt();
    codecsim::DecoderHostSession::Input input = host->input_buffer(std::vector<uint8_t>(100, 0xC1), 1);
    input.filledLength = 0x10000000;
    host->empty_buffer(input);
    const std::optional<HostPacket> done = host->wait_for(hfi::INPUT_DONE);
    ASSERT_TRUE(done) << Halt();
    EXPECT_NE(done->word(3), 0u);
    EXPECT_FALSE(machine.halted()) << Halt();
}

} // namespace

namespace {

// A VP9 session started with one output buffer queued and the first frames of a clip given: the first key
// frame's sequence change is answered and the key frame takes the only output, so the frames after it wait
// in the session, in flight, until the rest of the outputs come.
class Vp9InFlight : public VpxSession {
protected:
    static constexpr uint32_t kOutputTagBase = 0x500;

    void Start(uint32_t inFlight) {
        codecstreams::VpxClip clip;
        clip.frames = 6;
        clip.encoderOptions = "--auto-alt-ref=0 --lag-in-frames=0";
        const std::optional<std::string> path = codecstreams::CachedVpxClip("session_vp9_6_nolag", clip);
        ASSERT_TRUE(path);
        const codecsim::IvfResult ivf = codecsim::ReadIvf(codecstreams::ReadBytes(*path));
        ASSERT_TRUE(ivf.file);
        ASSERT_EQ(ivf.file->frames.size(), 6u);
        frames.clear();
        for (const codecsim::IvfFrame& frame : ivf.file->frames) {
            frames.push_back(frame.bytes);
        }
        Open(kVp9, 176, 144);
        ASSERT_EQ(Load(), 0u) << Halt();
        host->start();
        ASSERT_EQ(Reply(hfi::START_DONE), 0u) << Halt();
        outputs = Count(2);
        ASSERT_GE(outputs, 6u);
        host->fill_buffer(host->output_buffer(Size(2), kOutputTagBase));
        Give(1);
        bool sequence = false;
        while (std::optional<HostPacket> event = host->wait_for(hfi::EVENT)) {
            if (event->word(3) == 0x1000003) {
                sequence = true;
                break;
            }
        }
        ASSERT_TRUE(sequence) << Halt();
        host->continue_session();
        for (uint32_t tag = 2; tag <= inFlight; ++tag) {
            Give(tag);
        }
    }

    // The output buffers after the first.
    void GiveOutputs() {
        for (uint32_t i = 1; i < outputs; ++i) {
            host->fill_buffer(host->output_buffer(Size(2), kOutputTagBase + i));
        }
    }

    // Input tag N carries frame N - 1 with its index as time stamp.
    void Give(uint32_t tag) {
        codecsim::DecoderHostSession::Input input = host->input_buffer(frames[tag - 1], tag);
        input.timestamp = tag - 1;
        host->empty_buffer(input);
    }

    // The input tags of the input-done messages in arrival order.
    std::vector<uint32_t> InputsDone() { return WordsOf(hfi::INPUT_DONE, 6); }

    // Of the output-done messages in arrival order: the input tags of those with a picture, and the
    // output tags of those with a buffer (the end of a stream given without one comes back without one).
    std::vector<uint32_t> PictureInputTags() { return WordsOf(hfi::OUTPUT_DONE, 19, 13); }
    std::vector<uint32_t> OutputTags() { return WordsOf(hfi::OUTPUT_DONE, 21, 23); }

    // Word `word` of every message of `type`, in arrival order; with `present`, only of those whose word
    // `present` is not zero.
    std::vector<uint32_t> WordsOf(uint32_t type, unsigned word, std::optional<unsigned> present = {}) {
        std::vector<uint32_t> words;
        for (const HostPacket& message : host->all()) {
            if (message.type() == type && (!present || message.word(*present) != 0)) {
                words.push_back(message.word(word));
            }
        }
        return words;
    }

    std::vector<std::vector<uint8_t>> frames;
    uint32_t outputs = 0;
};

std::vector<uint32_t> Iota(uint32_t first, uint32_t count) {
    std::vector<uint32_t> values(count);
    for (uint32_t i = 0; i < count; ++i) {
        values[i] = first + i;
    }
    return values;
}

// Suspend with three frames queued behind the key frame, resume, then the rest of the clip and the end of
// the stream: every input comes back once and in order, every picture once and in input order, and the
// stop gives every output buffer back once.
TEST_F(Vp9InFlight, SuspendAndResumeWithFramesInFlightReturnEveryBufferOnceInOrder) {
    ASSERT_NO_FATAL_FAILURE(Start(4));
    ASSERT_EQ(PictureInputTags(), (std::vector<uint32_t>{1}));
    ASSERT_EQ(InputsDone(), (std::vector<uint32_t>{1}));
    host->suspend();
    ASSERT_EQ(Reply(hfi::SUSPEND_DONE), 0u) << Halt();
    // Suspended, the session hands nothing back, not even for the outputs that come.
    GiveOutputs();
    EXPECT_EQ(InputsDone(), (std::vector<uint32_t>{1}));
    EXPECT_EQ(PictureInputTags(), (std::vector<uint32_t>{1}));
    host->resume();
    ASSERT_EQ(Reply(hfi::RESUME_DONE), 0u) << Halt();
    Give(5);
    Give(6);
    host->end_of_stream(7);
    bool ended = false;
    while (std::optional<HostPacket> output = host->wait_for(hfi::OUTPUT_DONE)) {
        if ((output->word(8) & hfi::EOS_FLAG) != 0) {
            ended = true;
            break;
        }
    }
    ASSERT_TRUE(ended) << Halt();
    // The end of the stream comes back as an input too.
    EXPECT_EQ(InputsDone(), Iota(1, 7));
    EXPECT_EQ(PictureInputTags(), Iota(1, 6));
    host->stop();
    EXPECT_EQ(Reply(hfi::STOP_DONE), 0u) << Halt();
    std::vector<uint32_t> tags = OutputTags();
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(tags, Iota(kOutputTagBase, outputs));
    EXPECT_EQ(InputsDone(), Iota(1, 7));
    EXPECT_FALSE(machine.halted()) << Halt();
}

// Abort with three frames waiting for outputs: the session stops its pipeline and is torn down. Abort hands
// the buffers back to the host with its reply, not one message each: nothing the session held comes back
// twice, nothing comes after the abort's reply, no engine runs again, and the slot serves the next session.
TEST_F(Vp9InFlight, AbortWithFramesInFlightEndsTheSessionAndReturnsNoBufferTwice) {
    ASSERT_NO_FATAL_FAILURE(Start(4));
    ASSERT_EQ(InputsDone(), (std::vector<uint32_t>{1}));
    ASSERT_EQ(OutputTags(), (std::vector<uint32_t>{kOutputTagBase}));
    const std::size_t runs = engine_runs().size();
    EXPECT_EQ(host->abort(), 0u) << Halt();
    EXPECT_TRUE(host->logged("vpxDecoder: Aborting Session"));
    const std::vector<HostPacket>& all = host->all();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().type(), hfi::SESSION_ABORT_DONE);
    EXPECT_EQ(InputsDone(), (std::vector<uint32_t>{1}));
    EXPECT_EQ(OutputTags(), (std::vector<uint32_t>{kOutputTagBase}));
    EXPECT_EQ(engine_runs().size(), runs);
    codecsim::DecoderHostSession next(peer, hostBuffers, kSessionId, kVp9);
    EXPECT_EQ(next.open(), 0u) << Halt();
    EXPECT_EQ(next.end(), 0u) << Halt();
    EXPECT_FALSE(machine.halted()) << Halt();
}

// The frames of a cached VP8 clip of 176x144.
std::vector<std::vector<uint8_t>> Vp8ClipFrames(const std::string& name, uint32_t frames,
                                                const std::string& options = "") {
    codecstreams::VpxClip clip;
    clip.codec = "vp8";
    clip.frames = frames;
    clip.encoderOptions = options;
    const std::optional<std::string> path = codecstreams::CachedVpxClip(name, clip);
    if (!path) {
        return {};
    }
    const codecsim::IvfResult ivf = codecsim::ReadIvf(codecstreams::ReadBytes(*path));
    std::vector<std::vector<uint8_t>> bytes;
    if (ivf.file) {
        for (const codecsim::IvfFrame& frame : ivf.file->frames) {
            bytes.push_back(frame.bytes);
        }
    }
    return bytes;
}

// The refresh_entropy_probs of a VP8 frame, read from its first partition (after the 3-byte frame tag and,
// on a key frame, the 7 bytes of start code and size).
bool RefreshesEntropy(const std::vector<uint8_t>& frame) {
    const bool key = (frame[0] & 1u) == 0;
    const std::size_t start = key ? 10 : 3;
    return codecsim::ReadVp8FirstPartition(std::span(frame).subspan(start), key).refreshEntropyProbs;
}

// A VP8 stream cut before its key frame: the first inter frame has no reference, is concealed (its
// references are its own output) and comes back corrupt; it then serves as the reference of the next one,
// which decodes.
TEST_F(Vp9WrittenStream, AVp8InterFrameBeforeAnyKeyFrameIsConcealedAndCorrupt) {
    const std::vector<std::vector<uint8_t>> clip = Vp8ClipFrames("session_vp8_3", 3);
    ASSERT_EQ(clip.size(), 3u);
    ASSERT_NE(clip[1][0] & 1u, 0u); // an inter frame
    Decode({clip[1], clip[2]}, kVp8);
    const std::vector<uint32_t> flags = PictureFlags();
    ASSERT_EQ(flags.size(), 2u);
    EXPECT_NE(flags[0] & 0x8u, 0u);
    EXPECT_EQ(flags[0] & 0x20u, 0u); // not a key frame
    EXPECT_EQ(flags[1] & 0x8u, 0u);
    std::vector<codecsim::EngineRun> pixel;
    for (const codecsim::EngineRun& run : engine_runs()) {
        if (run.unit == "VPP") {
            pixel.push_back(run);
        }
    }
    ASSERT_GE(pixel.size(), 1u);
    const codecsim::Window* own = Find(pixel[0], 0x06);
    const codecsim::Window* last = Find(pixel[0], 0x10A6);
    ASSERT_TRUE(own != nullptr && last != nullptr);
    EXPECT_EQ(last->base, own->base);
    EXPECT_FALSE(machine.halted()) << Halt();
}

struct EntropyCase {
    const char* name;
    const char* clip;
    const char* options;
    bool refresh; // of every frame of the clip
};

void PrintTo(const EntropyCase& c, std::ostream* out) {
    *out << c.name;
}

class Vp8SavedContext : public Vp9WrittenStream, public ::testing::WithParamInterface<EntropyCase> {};

// The saved context a VP8 frame reads: a frame of refresh_entropy_probs 1 leaves its own probabilities as
// the saved context, so each frame reads the buffer the one before it wrote. With refresh_entropy_probs 0
// the key frame's buffer is refilled with the defaults and saved, and an inter frame replaces nothing: every
// frame after the key frame reads the key frame's buffer, the context saved before it.
TEST_P(Vp8SavedContext, EachFrameReadsTheContextSavedBeforeIt) {
    const EntropyCase& c = GetParam();
    const std::vector<std::vector<uint8_t>> clip = Vp8ClipFrames(c.clip, 3, c.options);
    ASSERT_EQ(clip.size(), 3u);
    for (const std::vector<uint8_t>& frame : clip) {
        ASSERT_EQ(RefreshesEntropy(frame), c.refresh);
    }
    ASSERT_EQ(clip[0][0] & 1u, 0u); // a key frame first
    Decode(clip, kVp8);
    std::vector<uint32_t> own;
    std::vector<uint32_t> read;
    for (const codecsim::EngineRun& run : engine_runs()) {
        const codecsim::Window* ownWindow = Find(run, 0x31);
        const codecsim::Window* readWindow = Find(run, 0x1041);
        if (run.unit != "SDE" || ownWindow == nullptr || readWindow == nullptr) {
            continue;
        }
        own.push_back(ownWindow->base);
        read.push_back(readWindow->base);
    }
    ASSERT_EQ(own.size(), 3u);
    // The key frame reads its own buffer, filled with the defaults when its header was parsed.
    EXPECT_EQ(read[0], own[0]);
    for (uint32_t i = 1; i < 3; ++i) {
        // The saved context is held: the frame never writes into the buffer it reads.
        EXPECT_NE(own[i], read[i]) << i;
        EXPECT_EQ(read[i], c.refresh ? own[i - 1] : own[0]) << i;
    }
    for (uint32_t flags : PictureFlags()) {
        EXPECT_EQ(flags & 0x8u, 0u);
    }
    EXPECT_FALSE(machine.halted()) << Halt();
}

INSTANTIATE_TEST_SUITE_P(Clips, Vp8SavedContext,
                         ::testing::Values(EntropyCase{"refreshed", "session_vp8_3", "", true},
                                           EntropyCase{"not_refreshed", "session_vp8_3_er",
                                                       "--error-resilient=1", false}),
                         [](const ::testing::TestParamInfo<EntropyCase>& info) { return info.param.name; });

// Engine programming of VP8 and VP9 frames through the host's decoding road.
class VpxEngines : public Vp9WrittenStream {
protected:
    // Decodes a vpxenc clip, every input `offset` bytes into its buffer.
    void
    DecodeClip(const std::string& name, const codecstreams::VpxClip& clip, uint32_t offset = 0,
               codecsim::HostDecodeDriver::Outcome expected = codecsim::HostDecodeDriver::Outcome::Done) {
        const std::optional<std::string> path = codecstreams::CachedVpxClip(name, clip);
        ASSERT_TRUE(path);
        const codecsim::IvfResult ivf = codecsim::ReadIvf(codecstreams::ReadBytes(*path));
        ASSERT_TRUE(ivf.file);
        Open(clip.codec == "vp8" ? kVp8 : kVp9, clip.width, clip.height);
        for (const auto& [id, words] : properties) {
            host->set_property(id, words);
        }
        codecsim::HostDecodeSettings settings;
        for (const codecsim::IvfFrame& frame : ivf.file->frames) {
            settings.inputs.push_back({frame.bytes, 0, offset});
            settings.timestamps.push_back(frame.timestamp);
            frames.push_back(frame.bytes);
        }
        settings.announceBufferSize = true;
        settings.secondOutput = secondOutput;
        codecsim::HostDecodeDriver driver(*host, std::move(settings));
        ASSERT_EQ(driver.run(), expected) << Halt() << driver.reason();
    }

    std::vector<codecsim::EngineRun> Runs(const std::string& unit) const {
        std::vector<codecsim::EngineRun> runs;
        for (const codecsim::EngineRun& run : engine_runs()) {
            if (run.unit == unit) {
                runs.push_back(run);
            }
        }
        return runs;
    }

    // Of the offsets given, those the run wrote, each at its first write, in write order.
    static std::vector<uint32_t> Order(const codecsim::EngineRun& run, const std::vector<uint32_t>& offsets) {
        std::vector<uint32_t> order;
        for (const auto& [offset, value] : run.registers) {
            if (std::find(offsets.begin(), offsets.end(), offset) != offsets.end() &&
                std::find(order.begin(), order.end(), offset) == order.end()) {
                order.push_back(offset);
            }
        }
        return order;
    }

    // The buffer the host lent (and may have taken back since) that holds the address.
    std::optional<codecsim::HostBufferRegion::Buffer> Lent(uint32_t address) const {
        for (const codecsim::HostBufferRegion::Buffer& buffer : hostBuffers.given()) {
            if (address >= buffer.address && address - buffer.address < buffer.size) {
                return buffer;
            }
        }
        return std::nullopt;
    }

    std::vector<std::string> Violations() const {
        std::vector<std::string> texts;
        for (const codecsim::HardwareViolation& violation : hardware_violations()) {
            texts.push_back(violation.text);
        }
        return texts;
    }

    std::vector<std::vector<uint8_t>> frames;
    // Set after the session opens, before its buffers.
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> properties;
    bool secondOutput = false; // the host queues second-output buffers
};

struct ProgrammingCase {
    const char* name;
    const char* codec;
    uint32_t offset; // of the data in each input buffer
};

void PrintTo(const ProgrammingCase& c, std::ostream* out) {
    *out << c.name;
}

class VpxDirectProgramming : public VpxEngines, public ::testing::WithParamInterface<ProgrammingCase> {};

// Direct mode (176x144): both engines run together. Every window stays inside the buffer the host lent
// for it, the input windows included when the data starts 0x40 or 0x140 bytes into its buffer; the
// registers come in the hardware's order with its values.
TEST_P(VpxDirectProgramming, BothEnginesAreProgrammedInTheHardwaresOrderAndLayout) {
    const ProgrammingCase& c = GetParam();
    codecstreams::VpxClip clip;
    clip.codec = c.codec;
    clip.frames = 3;
    const bool vp9 = clip.codec == "vp9";
    ASSERT_NO_FATAL_FAILURE(DecodeClip(vp9 ? "session_vp9_3" : "session_vp8_3", clip, c.offset));
    EXPECT_EQ(Violations(), std::vector<std::string>{});
    const std::vector<codecsim::EngineRun> stream = Runs("SDE");
    const std::vector<codecsim::EngineRun> pixel = Runs("VPP");
    ASSERT_EQ(stream.size(), 3u);
    ASSERT_EQ(pixel.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        const codecsim::EngineRun& sde = stream[i];
        const codecsim::EngineRun& vpp = pixel[i];
        EXPECT_TRUE(sde.singleStage && vpp.singleStage);
        const uint32_t config = sde.reg(0xC00);
        EXPECT_EQ(config & 0x3Fu, vp9 ? 8u : 7u);
        EXPECT_EQ(config & (1u << 14 | 1u << 30), 1u << 14 | 1u << 30);
        EXPECT_EQ((config >> 6) & 3u, i == 0 ? 0u : 1u); // the non-key flag
        EXPECT_EQ(sde.reg(0xC04), 144u | 176u << 16);
        EXPECT_EQ(sde.reg(0xD68), frames[i].size());
        for (uint32_t zero : {0xCD0u, 0xCF8u, 0xD64u, 0xC1Cu}) {
            EXPECT_EQ(sde.reg(zero, 1), 0u) << std::hex << zero;
        }
        const std::vector<uint32_t> expectedOrder =
            vp9 ? std::vector<uint32_t>{0xC00, 0xC04, 0xD64, 0xC1C, 0xD68, 0xC38, 0xE20}
                : std::vector<uint32_t>{0xC00, 0xC04, 0xD64, 0xC1C, 0xD68, 0xE30};
        EXPECT_EQ(Order(sde, expectedOrder), expectedOrder) << i;
        const codecsim::Window* input = Find(sde, 0x1061);
        ASSERT_NE(input, nullptr);
        // The input window starts at the data rounded down to 256 and ends at its buffer's end.
        const auto buffer = Lent(input->base);
        ASSERT_TRUE(buffer);
        EXPECT_EQ(buffer->kind, "input");
        EXPECT_EQ(input->base, (buffer->address + c.offset) & ~0xFFu);
        EXPECT_EQ(input->base + input->size, buffer->address + buffer->size);
        if (!vp9) {
            EXPECT_EQ(sde.value, (c.offset & 0xFFu) + (i == 0 ? 10u : 3u));
            EXPECT_EQ(sde.reg(0xE30),
                      (frames[i][0] >> 5 | frames[i][1] << 3 | frames[i][2] << 11) & 0x7FFFFu);
            for (uint32_t p = 0; p < 8; ++p) {
                const codecsim::Window* partition = Find(sde, 0x1071 + 0x10 * p);
                ASSERT_NE(partition, nullptr) << p;
                EXPECT_EQ(partition->base, input->base);
                EXPECT_EQ(partition->size, input->size);
            }
        }
        for (uint32_t id : {0x61u, 0x71u}) {
            EXPECT_EQ(Find(sde, id), nullptr) << "direct mode has no bins";
        }
        for (uint32_t id : {0x31u, 0x1041u}) {
            ASSERT_NE(Find(sde, id), nullptr);
            EXPECT_EQ(Find(sde, id)->size, 0xF00u);
        }
        if (vp9 && i == 0) {
            // The segmentation words the key frame reads at 0xE00 of its context, as it reset them:
            // reference deltas 1, 0, -1, -1 in bits 24-30, loop-filter deltas enabled in bit 31 of word 1.
            const std::vector<uint32_t> reset = {1u << 24, 1u << 31, 0x7Fu << 24, 0x7Fu << 24, 0, 0, 0, 0};
            std::vector<uint32_t> words;
            for (uint32_t w = 0; w < 8; ++w) {
                words.push_back(hostBuffers.read32(Find(sde, 0x1041)->base + 0xE00 + 4 * w));
            }
            EXPECT_EQ(words, reset);
        }
        ASSERT_NE(Find(sde, 0x01), nullptr);
        ASSERT_NE(Find(sde, 0x51), nullptr);
        EXPECT_EQ(Find(sde, 0x01)->base, Find(sde, 0x1001)->base);
        EXPECT_EQ(Find(sde, 0x51)->base, Find(sde, 0x1031)->base);
        EXPECT_EQ(Lent(Find(sde, 0x51)->base)->kind, vp9 ? "persist1" : "scratch1");

        const std::vector<uint32_t> pixelOrder = {0x2000, 0x2004, 0x2008, 0x2010, 0x1800, 0x1804, 0x180C,
                                                  0x1880, 0x1890, 0x1C00, 0x140C, 0x1408, 0x15A0};
        EXPECT_EQ(Order(vpp, pixelOrder), pixelOrder) << i;
        const uint32_t engine = vp9 ? 3u : 1u;
        EXPECT_EQ(vpp.reg(0x2000), engine);
        EXPECT_EQ(vpp.reg(0x2008), 176u | 144u << 16);
        EXPECT_EQ(vpp.reg(0x1800), 176u | 144u << 16);
        EXPECT_EQ(vpp.reg(0x140C), 144u | 176u << 16);
        // The session's output format 0x8002 is compressed: colour-format code 1 in bits 16 and 19.
        const uint32_t format = 1u << 16 | 1u << 19;
        EXPECT_EQ(sde.reg(0xC00) & 0x3F0000u, format);
        EXPECT_EQ(vpp.reg(0x2010), format | 0x400000u | (vp9 ? 8u : 7u));
        EXPECT_EQ(vpp.reg(0x1C00), format | 0x400000u | (vp9 ? 8u : 7u) << 2);
        EXPECT_EQ(vpp.reg(0x1804), format | (i == 0 ? 0u : 1u << 22) | 0x200u | engine);
        EXPECT_EQ(vpp.reg(0x2004, 1), 0u); // the layout has metadata planes
        EXPECT_EQ(vpp.reg(0x1408), (config & ~0x4000u) | 0x100u);
        EXPECT_EQ(vpp.reg(0x15A0), engine << 30);
        EXPECT_EQ(vpp.reg(0x1470), 0xFFFFFF00u);
        EXPECT_EQ(vpp.reg(0x147C), 0xFFFFFF00u);
        EXPECT_EQ(vpp.reg(0x1468, 1), 0u);
        EXPECT_EQ(vpp.reg(0x1474, 1), 0u);
        EXPECT_EQ(Find(vpp, 0x10B2), nullptr);
        EXPECT_EQ(Find(vpp, 0x10C2), nullptr);
        if (!vp9) {
            // Version 0: the normal loop filter and the six-tap filter.
            EXPECT_EQ(vpp.reg(0x180C), 0x70u | 1u << 19 | 1u << 12);
            for (uint32_t offset : {0x384Cu, 0x3850u, 0x3854u}) {
                EXPECT_EQ(vpp.reg(offset), 176u | 144u << 16);
            }
        }
        const codecsim::Window* own = Find(vpp, 0x06);
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(Lent(own->base)->kind, "output");
        EXPECT_EQ(Find(vpp, 0x1006)->base, own->base);
        if (i > 0) {
            // The frame before is the LAST reference.
            EXPECT_EQ(Find(vpp, 0x10A6)->base, Find(pixel[i - 1], 0x06)->base) << i;
        }
    }
    // Without a second output the downscaler is left unloaded.
    EXPECT_EQ(core0.values_written(0x2810), std::vector<uint32_t>(3, 0u));
    const std::vector<uint32_t> masks = core0.values_written(0x28A8);
    EXPECT_EQ(std::count(masks.begin(), masks.end(), 0xFFFFFFFFu), 3);
    EXPECT_FALSE(machine.halted()) << Halt();
}

INSTANTIATE_TEST_SUITE_P(Codecs, VpxDirectProgramming,
                         ::testing::Values(ProgrammingCase{"vp8", "vp8", 0}, ProgrammingCase{"vp9", "vp9", 0},
                                           ProgrammingCase{"vp9_offset_0x40", "vp9", 0x40},
                                           ProgrammingCase{"vp8_offset_0x140", "vp8", 0x140}),
                         [](const ::testing::TestParamInfo<ProgrammingCase>& info) {
                             return info.param.name;
                         });

// A 1280x768 VP8 clip is decoded in two stages: each frame's stream-engine run writes into a block of a
// quarter of each bin area (1,769,472 / 4 and 5,898,240 / 4 bytes), and its pixel-engine run reads those
// blocks for the bytes the stream engine wrote (64 and 256 bits a macroblock here).
class VpxTwoStage : public VpxEngines {
protected:
    void Decode(codecsim::HostDecodeDriver::Outcome expected = codecsim::HostDecodeDriver::Outcome::Done) {
        codecstreams::VpxClip clip;
        clip.codec = "vp8";
        clip.width = 1280;
        clip.height = 768;
        clip.frames = 3;
        ASSERT_NO_FATAL_FAILURE(DecodeClip("session_vp8_1280x768_3", clip, 0, expected));
    }
    static constexpr uint32_t kHeaderBlock = 442368;
    static constexpr uint32_t kResidueBlock = 1474560;
    static constexpr uint32_t kMacroblocks = 80 * 48;
};

TEST_F(VpxTwoStage, EachFrameHasItsOwnBinBlocksAndThePixelEngineReadsWhatTheStreamEngineWrote) {
    ASSERT_NO_FATAL_FAILURE(Decode());
    EXPECT_EQ(Violations(), std::vector<std::string>{});
    const std::vector<codecsim::EngineRun> stream = Runs("SDE");
    const std::vector<codecsim::EngineRun> pixel = Runs("VPP");
    ASSERT_EQ(stream.size(), 3u);
    ASSERT_EQ(pixel.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(stream[i].singleStage);
        EXPECT_EQ(stream[i].reg(0xC00) & (1u << 30), 0u);
        const codecsim::Window* header = Find(stream[i], 0x61);
        const codecsim::Window* residue = Find(stream[i], 0x71);
        ASSERT_TRUE(header != nullptr && residue != nullptr);
        EXPECT_EQ(header->size, kHeaderBlock);
        EXPECT_EQ(residue->size, kResidueBlock);
        EXPECT_EQ(Lent(header->base)->kind, "scratch");
        EXPECT_EQ(Lent(residue->base)->address, Lent(header->base)->address);
        if (i > 0) {
            EXPECT_EQ(header->base, Find(stream[i - 1], 0x61)->base + kHeaderBlock) << i;
            EXPECT_EQ(residue->base, Find(stream[i - 1], 0x71)->base + kResidueBlock) << i;
        }
        EXPECT_EQ(Find(pixel[i], 0x10B2)->base, header->base);
        EXPECT_EQ(Find(pixel[i], 0x10C2)->base, residue->base);
        EXPECT_EQ(pixel[i].reg(0x1470), kMacroblocks * 64 / 8);
        EXPECT_EQ(pixel[i].reg(0x147C), kMacroblocks * 256 / 8);
        EXPECT_EQ(pixel[i].reg(0x2008), 1280u | 768u << 16);
    }
    EXPECT_FALSE(machine.halted()) << Halt();
}

struct StreamFault {
    const char* name;
    void (*inject)(codecsim::StreamEngine& engine);
    uint32_t inputStatus; // of the first frame's input-done
    bool pixelRun;        // the first frame still reaches the pixel engine
    bool corrupt;         // the first picture comes back corrupt (without the key frame's: the next one,
                          // concealed for want of references)
};

void PrintTo(const StreamFault& c, std::ostream* out) {
    *out << c.name;
}

class VpxStreamFaults : public VpxTwoStage, public ::testing::WithParamInterface<StreamFault> {};

// The stream engine's faults on the key frame: a hang leaves it corrupt without a pixel-engine run;
// reported errors (0x11C00 with a count) leave it corrupt after its run; header bins past the frame's
// block give 0x100d and no reconstruction (one bit more than the 442,368-byte block holds). Decoding goes
// on.
TEST_P(VpxStreamFaults, TheKeyFrameAnswersTheFaultAndDecodingGoesOn) {
    const StreamFault& c = GetParam();
    c.inject(core0.stream_engine());
    ASSERT_NO_FATAL_FAILURE(Decode());
    const std::vector<HostPacket> done = host->messages(hfi::INPUT_DONE);
    ASSERT_GE(done.size(), 3u);
    EXPECT_EQ(done[0].word(3), c.inputStatus);
    // Whether the key frame (the only one: 0x1804 bit 22 clear) had a pixel-engine run.
    bool read = false;
    for (const codecsim::EngineRun& run : Runs("VPP")) {
        read = read || (run.reg(0x1804) & (1u << 22)) == 0;
    }
    EXPECT_EQ(read, c.pixelRun);
    const std::vector<uint32_t> flags = PictureFlags();
    ASSERT_FALSE(flags.empty());
    EXPECT_EQ((flags[0] & 0x8u) != 0, c.corrupt);
    EXPECT_FALSE(machine.halted()) << Halt();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, VpxStreamFaults,
    ::testing::Values(
        StreamFault{"hang", [](codecsim::StreamEngine& e) { e.hang_next_runs(1); }, 0, false, true},
        StreamFault{"reported_errors", [](codecsim::StreamEngine& e) { e.queue_error_units({3840}); }, 0,
                    true, true},
        StreamFault{"bins_past_their_block",
                    [](codecsim::StreamEngine& e) {
                        e.queue_bin_bits({{8 * 442368 + 1, 8192}});
                    },
                    0x100d, false, true}),
    [](const ::testing::TestParamInfo<StreamFault>& info) { return info.param.name; });

// A pixel-engine hang in two-stage mode: the frame comes back corrupt and the engine is reset (0x3F to
// 0x1008).
TEST_F(VpxTwoStage, APixelEngineHangResetsTheEngineAndLeavesTheFrameCorrupt) {
    core0.pixel_engine().hang_next_runs(1);
    ASSERT_NO_FATAL_FAILURE(Decode());
    const std::vector<uint32_t> flags = PictureFlags();
    ASSERT_EQ(flags.size(), 3u);
    EXPECT_NE(flags[0] & 0x8u, 0u);
    const std::vector<uint32_t> resets = core0.values_written(0x1008);
    EXPECT_NE(std::find(resets.begin(), resets.end(), 0x3Fu), resets.end());
    EXPECT_FALSE(machine.halted()) << Halt();
}

// With the error-count (0x1203007) and colour-description (0x120301D) extradata asked for, each picture
// carries record 0x7F100001 with its error count, record 0x14 with the colour space, range and
// subsampling, and the closing record, and flag 0x40.
TEST_F(VpxEngines, ExtradataCarriesTheErrorCountTheColourDescriptionAndTheClosingRecord) {
    properties = {{0x1203007, {1}}, {0x120301D, {1}}};
    codecstreams::VpxClip clip;
    clip.frames = 1;
    ASSERT_NO_FATAL_FAILURE(DecodeClip("session_vp9_1", clip));
    std::optional<HostPacket> picture;
    for (const HostPacket& output : host->messages(hfi::OUTPUT_DONE)) {
        if (output.word(13) != 0 && !picture) {
            picture = output;
        }
    }
    ASSERT_TRUE(picture);
    EXPECT_NE(picture->word(8) & 0x40u, 0u);
    const uint32_t area = picture->word(24);
    ASSERT_NE(area, 0u);
    const std::vector<uint32_t> expected = {24, 0x01010200, 2, 0x7F100001, 4,  0, // no macroblock in error
                                            36, 0x01010200, 2, 0x14,       16, 0,
                                            0,  1,          1, // colour space and range 0, 4:2:0
                                            24, 0x01010200, 2, 0,          0,  0}; // closing
    std::vector<uint32_t> words;
    for (uint32_t i = 0; i < expected.size(); ++i) {
        words.push_back(hostBuffers.read32(area + 4 * i));
    }
    EXPECT_EQ(words, expected);
    EXPECT_FALSE(machine.halted()) << Halt();
}

// An inter frame smaller than the session's size, with the session's buffers in place and no report of
// smaller frames asked for, is decoded in place: no sequence change, its reference scaled down by two
// (32,768), the next frame of the full size scaled up from it (8,192), each output with its own size.
TEST_F(Vp9WrittenStream, ASmallerInterFrameIsDecodedInPlaceWithScaledReferences) {
    const std::optional<std::vector<uint8_t>> key = Vp9KeyFrame();
    ASSERT_TRUE(key);
    Decode({*key, Vp9Inter(88, 72), Vp9Inter(176, 144)});
    uint32_t sequences = 0;
    for (const HostPacket& event : host->messages(hfi::EVENT)) {
        sequences += event.word(3) == 0x1000003 || event.word(3) == 0x1000001 ? 1 : 0;
    }
    EXPECT_EQ(sequences, 1u) << "only the stream's start";
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    for (const HostPacket& output : host->messages(hfi::OUTPUT_DONE)) {
        if (output.word(13) != 0) {
            sizes.emplace_back(output.word(15), output.word(16));
        }
    }
    EXPECT_EQ(sizes, (std::vector<std::pair<uint32_t, uint32_t>>{{176, 144}, {88, 72}, {176, 144}}));
    std::vector<codecsim::EngineRun> pixel;
    for (const codecsim::EngineRun& run : engine_runs()) {
        if (run.unit == "VPP") {
            pixel.push_back(run);
        }
    }
    ASSERT_EQ(pixel.size(), 3u);
    EXPECT_EQ(pixel[1].reg(0x1810), 176u | 144u << 16);
    EXPECT_EQ(pixel[1].reg(0x181C), 32768u | 32768u << 16);
    // The engines decode the frame at its own size.
    EXPECT_EQ(pixel[1].reg(0x2008), 88u | 72u << 16);
    EXPECT_EQ(pixel[1].reg(0x140C), 72u | 88u << 16);
    EXPECT_EQ(pixel[2].reg(0x1810), 88u | 72u << 16);
    EXPECT_EQ(pixel[2].reg(0x181C), 8192u | 8192u << 16);
    for (const codecsim::EngineRun& run : pixel) {
        EXPECT_EQ(run.reg(0x1880) & 0x80000000u, 0u) << "nothing concealed";
    }
    EXPECT_EQ(PictureFlags().at(1) & 0x8u, 0u);
    EXPECT_FALSE(machine.halted()) << Halt();
}

// A pixel engine whose done comes only after its watchdog (one second late): every frame is taken as
// hung, comes back corrupt, and the late completions change nothing.
TEST_F(VpxEngines, APixelEngineDoneAfterTheWatchdogLeavesEachFrameCorrupt) {
    core0.pixel_engine().set_completion_delay(1'000'000'000);
    codecstreams::VpxClip clip;
    clip.codec = "vp8";
    clip.frames = 3;
    ASSERT_NO_FATAL_FAILURE(DecodeClip("session_vp8_3", clip));
    const std::vector<uint32_t> flags = PictureFlags();
    ASSERT_EQ(flags.size(), 3u);
    for (uint32_t f : flags) {
        EXPECT_NE(f & 0x8u, 0u);
    }
    for (const codecsim::EngineRun& run : Runs("VPP")) {
        EXPECT_NE(run.end, codecsim::EngineRun::End::Done);
    }
    EXPECT_FALSE(machine.halted()) << Halt();
}

// An intra-only frame of reset_frame_context 2 and frame_context_idx 3 resets only context 3 (to its
// default probabilities) and then decodes from context 0: a later frame of context 0 reads what it read,
// one of context 3 the new defaults, one of context 1 what it had before. No frame refreshes a context.
TEST_F(Vp9WrittenStream, ResetFrameContextTwoResetsOnlyItsContextAndDecodesFromContextZero) {
    const std::optional<std::vector<uint8_t>> key = Vp9KeyFrame();
    ASSERT_TRUE(key);
    Decode({*key, Vp9IntraOnly(2, 3, 0), Vp9Inter(176, 144, 3, 0), Vp9Inter(176, 144, 0, 0),
            Vp9Inter(176, 144, 1, 0)});
    std::vector<uint32_t> read;
    for (const codecsim::EngineRun& run : engine_runs()) {
        const codecsim::Window* context = Find(run, 0x1041);
        if (run.unit == "SDE" && context != nullptr) {
            read.push_back(context->base);
        }
    }
    ASSERT_EQ(read.size(), 5u);
    EXPECT_EQ(read[3], read[1]) << "the intra-only frame read context 0";
    EXPECT_NE(read[2], read[1]) << "context 3 was reset";
    EXPECT_NE(read[4], read[2]) << "context 1 was not";
    EXPECT_FALSE(machine.halted()) << Halt();
}

// A second output of 88x72 for a 176x144 VP9 stream: the scratch grows by the downscaler's line buffers,
// each frame's pixel-engine run loads the downscaler (its image giving the 88x72 display size) and writes
// a second-output buffer, and each picture comes back twice, the second time on stream 1 at 88x72 without
// the reference flag.
TEST_F(VpxEngines, ASecondOutputIsScaledByTheDownscalerAndDeliveredOnItsStream) {
    properties = {{0x1003001, {3, 1}}, {0x1003, {3, 0x8002}}, {0x1001, {3, 88, 72}}};
    secondOutput = true;
    codecstreams::VpxClip clip;
    clip.frames = 3;
    ASSERT_NO_FATAL_FAILURE(DecodeClip("session_vp9_3", clip));
    EXPECT_EQ(Violations(), std::vector<std::string>{});
    const std::vector<codecsim::EngineRun> pixel = Runs("VPP");
    ASSERT_EQ(pixel.size(), 3u);
    for (const codecsim::EngineRun& run : pixel) {
        ASSERT_EQ(run.downscalerImage.size(), 29u);
        EXPECT_EQ(run.downscalerImage[4], 88u | 72u << 16) << "display size";
        const codecsim::Window* luma = Find(run, 0x46);
        ASSERT_NE(luma, nullptr);
        EXPECT_EQ(Lent(luma->base)->kind, "output2");
        EXPECT_EQ(Find(run, 0x26)->base, luma->base);
    }
    // Inline with the pixel engine and enabled, once a frame: the enable starts no run of its own.
    const std::vector<uint32_t> inline_ = core0.values_written(0x2810);
    EXPECT_EQ(std::count(inline_.begin(), inline_.end(), 1u), 3);
    EXPECT_EQ(core0.values_written(0x2800), std::vector<uint32_t>(3, 1u));
    EXPECT_TRUE(Runs("VPSS").empty());
    std::vector<HostPacket> first;
    std::vector<HostPacket> second;
    for (const HostPacket& output : host->messages(hfi::OUTPUT_DONE)) {
        if (output.word(13) != 0) {
            (output.word(3) == 1 ? second : first).push_back(output);
        }
    }
    ASSERT_EQ(first.size(), 3u);
    ASSERT_EQ(second.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(second[i].word(15), 88u);
        EXPECT_EQ(second[i].word(16), 72u);
        EXPECT_EQ(second[i].word(19), first[i].word(19)) << "the same input";
        EXPECT_EQ(second[i].word(8) & 0x200u, 0u);
        EXPECT_EQ(first[i].word(8) & 0x200u, 0x200u);
    }
    EXPECT_FALSE(machine.halted()) << Halt();
}

// A new bin buffer while two-stage frames hold their blocks of the old one (the pixel engine waits for
// output buffers) is refused with {0x1009, 0x11002} and nothing changes; once the frames are through it
// is taken.
TEST_F(VpxTwoStage, ABinBufferIsNotReplacedWhileFramesHoldBins) {
    codecstreams::VpxClip clip;
    clip.codec = "vp8";
    clip.width = 1280;
    clip.height = 768;
    clip.frames = 3;
    const std::optional<std::string> path = codecstreams::CachedVpxClip("session_vp8_1280x768_3", clip);
    ASSERT_TRUE(path);
    const codecsim::IvfResult ivf = codecsim::ReadIvf(codecstreams::ReadBytes(*path));
    ASSERT_TRUE(ivf.file);
    Open(kVp8, 1280, 768);
    ASSERT_EQ(Load(), 0u) << Halt();
    host->start();
    ASSERT_EQ(Reply(hfi::START_DONE), 0u) << Halt();
    host->empty_buffer(host->input_buffer(ivf.file->frames[0].bytes, 1));
    bool sequence = false;
    while (std::optional<HostPacket> event = host->wait_for(hfi::EVENT)) {
        sequence = sequence || event->word(3) == 0x1000003;
        if (sequence) {
            break;
        }
    }
    ASSERT_TRUE(sequence) << Halt();
    host->continue_session();
    host->empty_buffer(host->input_buffer(ivf.file->frames[1].bytes, 2));
    (void)host->wait_for(hfi::INPUT_DONE, 20'000'000);
    ASSERT_FALSE(Runs("SDE").empty()) << "the key frame went through the stream engine";
    ASSERT_TRUE(Runs("VPP").empty()) << "and waits for an output buffer";
    (void)Errors();
    const uint32_t bins = Size(6);
    (void)host->set_buffers(6, bins, 1);
    EXPECT_EQ(Errors(), (std::vector{kObligationRefused}));
    for (uint32_t i = 0; i < Count(2); ++i) {
        host->fill_buffer(host->output_buffer(Size(2), 0x10000 + i));
    }
    std::optional<HostPacket> done;
    while ((done = host->wait_for(hfi::OUTPUT_DONE))) {
        if (Runs("VPP").size() >= 2) {
            break;
        }
    }
    ASSERT_GE(Runs("VPP").size(), 2u) << Halt();
    (void)host->wait_for(hfi::OUTPUT_DONE, 20'000'000);
    (void)host->set_buffers(6, bins, 1);
    EXPECT_TRUE(Errors().empty());
    EXPECT_FALSE(machine.halted()) << Halt();
}

} // namespace
