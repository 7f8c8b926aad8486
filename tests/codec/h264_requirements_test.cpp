// The buffer requirements of H.264 sessions after the sequence change of x264 streams: direct
// (one-stage) mode for small pictures, bins for larger ones, and the sizes the host reads back.
#include "annexb_splitter.h"
#include "h264_session_fixture.h"
#include "host_decode_driver.h"
#include "stream_cache.h"
#include "x264_stream.h"

namespace h264e2e {
namespace {

struct Case {
    const char* name;
    uint32_t width, height;
    bool bins;
    uint32_t header, residue;
};

class Requirements : public H264SessionTest, public ::testing::WithParamInterface<Case> {};

TEST_P(Requirements, SmallPicturesDecodeInDirectModeAndLargerOnesWithBins) {
    const Case& c = GetParam();
    Open();
    host->set_property(0x1003, {2, 0x8002});
    const std::optional<std::string> path = codecstreams::X264Stream(
        c.name, codecstreams::X264Arguments(c.width, c.height, 2, "bframes=0", "-preset ultrafast"));
    ASSERT_TRUE(path.has_value());
    codecsim::HostDecodeSettings settings;
    for (std::vector<uint8_t>& unit : codecsim::H264AccessUnits(codecstreams::ReadBytes(*path))) {
        settings.inputs.push_back({std::move(unit), 0});
    }
    codecsim::HostDecodeDriver driver(*host, std::move(settings));
    EXPECT_EQ(driver.run(), codecsim::HostDecodeDriver::Outcome::Done) << driver.reason() << " " << Halt();
    EXPECT_EQ(driver.counts().outputs, 2u);
    EXPECT_EQ(Session()->common.singlePass, c.bins ? 0u : 1u);
    EXPECT_EQ(Session()->common.binHeaderSize, c.header);
    EXPECT_EQ(Session()->common.binResidueSize, c.residue);
    const auto records = host->buffer_requirements();
    ASSERT_TRUE(records.has_value());
    EXPECT_EQ(DecoderHostSession::find_requirement(*records, 6) != nullptr, c.bins);
    // The stream engine runs on its own in two-stage decoding, together with the pixel engine otherwise.
    uint32_t streamRuns = 0;
    for (const codecsim::EngineRun& run : engine_runs()) {
        if (run.unit == "SDE") {
            ++streamRuns;
            EXPECT_EQ(run.singleStage, !c.bins);
        }
    }
    EXPECT_EQ(streamRuns, 2u);
    EXPECT_TRUE(hardware_violations().empty()) << hardware_violations().front().line();
}

INSTANTIATE_TEST_SUITE_P(
    X264, Requirements,
    ::testing::Values(Case{"req-1280x720", 1280, 720, false, 0, 0}, // 3,600 macroblocks
                      Case{"req-1280x736", 1280, 736, false, 0, 0}, // 3,680
                      Case{"req-1296x736", 1296, 736, true, 1430784,
                           2861568}, // 3,726: 1296 x 736 x 3 / 2, twice
                      Case{"req-1920x1080", 1920, 1080, true, 3133440, 6266880}), // coded as 1920x1088
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name + 4); });

} // namespace
} // namespace h264e2e
