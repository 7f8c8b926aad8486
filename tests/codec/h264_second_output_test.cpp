// The second output of an H.264 session: every pixel-engine run that writes a picture to the second
// output carries the downscaler's register image for its display size, and the downscaler's windows lie
// in a second-output buffer.
#include "annexb_splitter.h"
#include "h264_session_fixture.h"
#include "host_decode_driver.h"
#include "stream_cache.h"
#include "x264_stream.h"

namespace h264e2e {
namespace {

TEST_F(H264SessionTest, EachSecondOutputPictureLoadsTheDownscalerImageOfItsSize) {
    Open();
    host->set_property(0x1003, {2, 0x8002});
    host->set_property(0x1003001, {3, 1});     // multi-stream: the second output
    host->set_property(0x1001, {3, 640, 360}); // its frame size
    host->set_property(0x1003, {3, 0x8002});
    host->set_property(0x1203021, {1}); // downscaler on
    const std::optional<std::string> path = codecstreams::X264Stream(
        "decode-1080p-second", codecstreams::X264Arguments(1920, 1080, 3, "bframes=1", "-preset ultrafast"));
    ASSERT_TRUE(path.has_value());
    codecsim::HostDecodeSettings settings;
    settings.secondOutput = true;
    for (std::vector<uint8_t>& unit : codecsim::H264AccessUnits(codecstreams::ReadBytes(*path))) {
        settings.inputs.push_back({std::move(unit), 0});
    }
    codecsim::HostDecodeDriver driver(*host, std::move(settings));
    ASSERT_EQ(driver.run(), codecsim::HostDecodeDriver::Outcome::Done) << driver.reason() << " " << Halt();
    uint32_t scaled = 0;
    for (const codecsim::EngineRun& run : engine_runs()) {
        if (run.unit != "VPP" || run.downscalerImage.empty()) {
            continue;
        }
        ++scaled;
        ASSERT_EQ(run.downscalerImage.size(), 29u);
        EXPECT_EQ(run.downscalerImage[0], 0x2181u);             // enabled, both directions (mode 3)
        EXPECT_EQ(run.downscalerImage[2], 1920u | 1080u << 16); // the picture without its crop
        EXPECT_EQ(run.downscalerImage[3], 0x12u);               // no decimation
        EXPECT_EQ(run.downscalerImage[4], 640u | 360u << 16);
        EXPECT_EQ(run.downscalerImage[23], 0xC0001u); // ratio 3.0
        bool luma = false, chroma = false;
        for (const codecsim::Window& window : run.windows) {
            luma = luma || window.id == 0x26;
            chroma = chroma || window.id == 0x36;
        }
        EXPECT_TRUE(luma && chroma);
    }
    EXPECT_EQ(scaled, 3u);
    EXPECT_TRUE(hardware_violations().empty()) << hardware_violations().front().line();
}

} // namespace
} // namespace h264e2e
