// Input plane layouts against real frames: ffmpeg makes rawvideo frames (nv12, yuv420p), the host peer
// lays them into the layout the session computed (strides, scanlines, plane offsets), the input buffer of
// the reported size holds them, and they read back unchanged.
#include "encoder_session_fixture.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "raw_frames.h"

namespace e2e {
namespace {

using codecsim::FrameLayout;
using codecsim::RawFormat;

// A frame made by ffmpeg's test source, cached in the build folder.
std::vector<uint8_t> FfmpegFrame(RawFormat format, uint32_t width, uint32_t height) {
    const char* pixfmt = format == RawFormat::Nv12 ? "nv12" : "yuv420p";
    const std::filesystem::path dir = ENCODER_FRAME_CACHE;
    std::filesystem::create_directories(dir);
    // Format and size are both in the name, as in nv12-176x144.yuv, so each case has a cache entry
    // of its own. A file found under that name is reused without a look at its contents.
    const std::filesystem::path file =
        dir / (std::string(pixfmt) + "-" + std::to_string(width) + "x" + std::to_string(height) + ".yuv");
    if (!std::filesystem::exists(file)) {
        // ffmpeg writes to a .part name that the exists() check above never looks for. A run
        // broken off halfway therefore leaves nothing that a later run would take for a finished
        // frame, and -y overwrites the leftover.
        const std::string temporary = file.string() + ".part";
        const std::string command =
            "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=" + std::to_string(width) + "x" +
            std::to_string(height) + ":rate=1 -frames:v 1 -pix_fmt " + pixfmt + " -f rawvideo " + temporary;
        // ADD_FAILURE is used because a fatal ASSERT cannot stand in a function that returns a
        // value. The empty vector then ends the caller at its frame size check.
        if (std::system(command.c_str()) != 0) {
            ADD_FAILURE() << "ffmpeg failed: " << command;
            return {};
        }
        std::filesystem::rename(temporary, file);
    }
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// format steers ffmpeg and the layout helpers, while formatCode goes to the session in property
// 0x1003. The two must name the same format: here Nv12 goes with 2 and Yuv420p with 15.
struct Case {
    RawFormat format;
    uint32_t formatCode; // the host's colour-format code
    uint32_t width, height;
};

class EncoderPlanes : public EncoderSessionTest, public ::testing::WithParamInterface<Case> {};

TEST_P(EncoderPlanes, AnFfmpegFrameFitsTheReportedSizeAndReadsBackUnchanged) {
    const Case c = GetParam();
    const std::vector<uint8_t> frame = FfmpegFrame(c.format, c.width, c.height);
    // Both formats are 4:2:0, so a packed frame has one and a half bytes per pixel: 176x144 gives
    // 38,016 bytes.
    ASSERT_EQ(frame.size(), codecsim::PackedFrameSize(c.format, c.width, c.height));
    OpenEncoder();
    ASSERT_TRUE(SetProperties({{0x1001, {1, c.width, c.height}},
                               {0x1001, {2, c.width, c.height}},
                               {0x1003, {1, c.formatCode}},
                               {0x201001, {1, 4, 0}},
                               {0x201001, {2, 4, 0}}})
                    .empty());
    const auto requirements = Requirements();
    const venc::Requirement* input = Find(requirements, 1);
    ASSERT_NE(input, nullptr);
    const VencSharedParam& p = Session()->param;
    const FrameLayout layout = {p.lumaOffset,   p.plane0Stride, p.plane0Height,
                                p.chromaOffset, p.plane1Stride, p.plane1Height};
    // The stride covers the width and is a multiple of 128, so a 176 wide frame needs at least 256
    // bytes a row, while 1920 is already 15 x 128.
    EXPECT_GE(p.plane0Stride, c.width);
    EXPECT_EQ(p.plane0Stride % 128, 0u);
    EXPECT_EQ(p.chromaOffset, p.plane0Stride * p.plane0Height);
    const uint32_t address = hostBuffers.allocate(input->size);
    const uint32_t span =
        codecsim::LayFrame(hostBuffers, address, layout, c.format, c.width, c.height, frame);
    // The span in the padded layout must stay within the size the host was told to allocate, or
    // the last chroma rows would lie outside the buffer.
    EXPECT_LE(span, input->size);
    EXPECT_EQ(codecsim::ReadFrame(hostBuffers, address, layout, c.format, c.width, c.height), frame);
    // The frame in that buffer is a frame the session takes.
    RegisterScratch();
    ASSERT_EQ(Lifecycle(venc::CMD_LOAD_RESOURCES), std::vector<Words>{Status(venc::MSG_LOAD, 0)});
    ASSERT_EQ(Lifecycle(venc::CMD_START), std::vector<Words>{Status(venc::MSG_START, 0)});
    ASSERT_EQ(Lifecycle(venc::CMD_SUSPEND).size(), 2u); // the frame stays in its descriptor
    venc::EmptyBuffer etb;
    etb.session = kSession;
    etb.allocLen = input->size;
    // The filled length is the span with its row padding, not the size of the packed ffmpeg frame.
    etb.filledLen = span;
    etb.address = address;
    EXPECT_TRUE(SendWords(venc::Etb(etb)).empty());
    // The session adds its own chroma offset to the host's address, so the descriptor points at
    // the plane LayFrame wrote.
    EXPECT_EQ(Session()->input.ppInputFrames[0]->inputChromaAddr, address + p.chromaOffset);
}

INSTANTIATE_TEST_SUITE_P(Frames, EncoderPlanes,
                         ::testing::Values(Case{RawFormat::Nv12, 2, 176, 144},
                                           Case{RawFormat::Nv12, 2, 1920, 1080},
                                           Case{RawFormat::Yuv420p, 15, 352, 288},
                                           Case{RawFormat::Yuv420p, 15, 1280, 720}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // gtest allows only letters, digits and underscores in these names,
                             // hence nv12_176x144 without a dash.
                             return std::string(info.param.format == RawFormat::Nv12 ? "nv12_" : "yuv420p_") +
                                    std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

} // namespace
} // namespace e2e
