// The host peer's encoding road against the session it drives: the frames it lays out are where the
// session reads them (the session's own plane layout finds every ffmpeg-made frame unchanged in the input
// buffer it was given), and the scratch buffers it gives are the sizes the session reported. (What comes
// back, and the stream, are codec-sim encode's suite.)
#include "encoder_session_fixture.h"

#include "host_encode_driver.h"
#include "stream_cache.h"

namespace e2e {
namespace {

using codecsim::RawFormat;

// Each case encodes three generated test pattern frames through the host encode driver and then
// inspects the memory and bookkeeping left behind. Frames go from a cached raw file, cut up by
// FfmpegFrames, into the driver's settings, from there into host buffers, and are read back
// through the offsets and strides in the session's parameters. The session has to be opened and
// configured before the driver runs, because those parameters are compared with what the driver
// wrote on its own account.
struct Case {
    uint32_t codec;
    RawFormat format;
    uint32_t width, height;
};

class EncoderHostRoad : public EncoderSessionTest, public ::testing::WithParamInterface<Case> {};

// Cuts the raw file into packed frames: 176 x 144 in either format is 38016 bytes, so three frames
// need 114048. Without a file the list is empty, and a tail shorter than a frame is dropped, so
// the caller has to check the count.
std::vector<std::vector<uint8_t>> FfmpegFrames(RawFormat format, uint32_t width, uint32_t height,
                                               uint32_t count) {
    const char* pixfmt = format == RawFormat::Nv12 ? "nv12" : "yuv420p";
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    // The name carries each argument that varies in the command, so two different requests do not
    // share a file.
    const auto path = codecstreams::CachedStream(
        std::string("road-") + pixfmt + "-" + size + "-" + std::to_string(count) + ".yuv",
        "-f lavfi -i testsrc2=size=" + size + ":rate=30 -frames:v " + std::to_string(count) + " -pix_fmt " +
            pixfmt + " -f rawvideo");
    const std::vector<uint8_t> bytes = path ? codecstreams::ReadBytes(*path) : std::vector<uint8_t>{};
    const uint32_t frameBytes = codecsim::PackedFrameSize(format, width, height);
    std::vector<std::vector<uint8_t>> frames;
    for (std::size_t at = 0; at + frameBytes <= bytes.size(); at += frameBytes) {
        frames.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                            bytes.begin() + static_cast<std::ptrdiff_t>(at + frameBytes));
    }
    return frames;
}

TEST_P(EncoderHostRoad, FramesLieWhereTheSessionReadsThemAndScratchBuffersAreOfTheReportedSizes) {
    const Case c = GetParam();
    const auto frames = FfmpegFrames(c.format, c.width, c.height, 3);
    // Without this a missing stream would leave the comparison loop below with nothing to compare.
    ASSERT_EQ(frames.size(), 3u);
    OpenEncoder(c.codec);
    codecsim::DecoderHostSession session(peer, hostBuffers, kSession, c.codec, 1);
    // Entry 1 of 0x1001 is the input size and entry 2 the output size; equal sizes mean no
    // scaling. The value of 0x1003 has to follow the case's format, as the frames are read back in
    // that format.
    ASSERT_TRUE(SetProperties({{0x1001, {1, c.width, c.height}},
                               {0x1001, {2, c.width, c.height}},
                               {0x1003, {1, c.format == RawFormat::Nv12 ? 2u : 15u}},
                               {0x201001, {1, 4, 0}},
                               {0x201001, {2, 4, 0}}})
                    .empty());
    codecsim::HostEncodeSettings settings;
    settings.width = c.width;
    settings.height = c.height;
    settings.format = c.format;
    settings.frames = frames;
    codecsim::HostEncodeDriver driver(session, settings);
    (void)driver.run();
    ASSERT_FALSE(machine.halted()) << HaltText();
    EXPECT_FALSE(driver.session_error().has_value());

    // The session's layout of the frames it was given finds each one unchanged.
    const VencSharedParam& p = Session()->param;
    // Built from the session's fields, not from anything the driver reports, so a difference
    // between the two layouts shows up as changed pixels.
    const codecsim::FrameLayout layout = {p.lumaOffset,   p.plane0Stride, p.plane0Height,
                                          p.chromaOffset, p.plane1Stride, p.plane1Height};
    std::vector<uint32_t> inputs;
    std::vector<std::pair<uint32_t, uint32_t>> scratch;
    for (const auto& b : hostBuffers.given()) {
        if (b.kind == "input") {
            EXPECT_EQ(b.size, p.inputYuvSize);
            inputs.push_back(b.address);
        } else if (b.kind == "scratch") {
            scratch.emplace_back(b.address, b.size);
        }
    }
    // One buffer more than there are frames; only the first three are compared.
    ASSERT_EQ(inputs.size(), 4u);
    // Buffer i is taken to hold frame i, which relies on the driver filling its input buffers in
    // the order they were given.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(codecsim::ReadFrame(hostBuffers, inputs[i], layout, c.format, c.width, c.height), frames[i])
            << "frame " << i;
    }
    // The scratch buffers registered are the ones the session reported, each of its size.
    std::vector<std::pair<uint32_t, uint32_t>> reported;
    for (const codecsim::DecoderHostSession::Requirement& r : driver.requirements()) {
        if (r.type >= venc::BUFFER_SCRATCH && r.type <= venc::BUFFER_SCRATCH_2 && r.size != 0) {
            reported.emplace_back(r.type, r.size);
        }
    }
    // Two empty lists would agree with each other and prove nothing.
    ASSERT_FALSE(reported.empty());
    ASSERT_EQ(scratch.size(), reported.size());
    // Compared by position: the buffers have to be registered in the order of the reported
    // requirements, with the empty ones left out.
    for (std::size_t i = 0; i < scratch.size(); ++i) {
        EXPECT_EQ(scratch[i].second, reported[i].second) << "scratch type " << reported[i].first;
    }
    EXPECT_EQ(driver.counts().given, 3u);
}

INSTANTIATE_TEST_SUITE_P(Frames, EncoderHostRoad,
                         ::testing::Values(Case{QUARN_CODEC_H264, RawFormat::Nv12, 176, 144},
                                           Case{QUARN_CODEC_H264, RawFormat::Yuv420p, 352, 288},
                                           Case{QUARN_CODEC_HEVC, RawFormat::Nv12, 320, 240},
                                           Case{QUARN_CODEC_VP8, RawFormat::Yuv420p, 176, 144}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // The index keeps names unique when two codecs share a format and
                             // size, since the codec is not part of the name; the first case is
                             // nv12_176x144_0.
                             return std::string(info.param.format == RawFormat::Nv12 ? "nv12_" : "yuv420p_") +
                                    std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height) + "_" + std::to_string(info.index);
                         });

} // namespace
} // namespace e2e
