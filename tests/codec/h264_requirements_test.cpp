// The buffer requirements of H.264 sessions after the sequence change of x264 streams: direct
// (one-stage) mode for small pictures, bins for larger ones, and the sizes the host reads back.
#include <algorithm>

#include "annexb_splitter.h"
#include "h264_session_fixture.h"
#include "host_decode_driver.h"
#include "stream_cache.h"
#include "trace_reader.h"
#include "x264_stream.h"

namespace h264e2e {
namespace {

// header and residue are the expected bin sizes in bytes, both 0 when the case has no bins.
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
    // The loop owns the vector it walks, so each unit can be moved into the settings instead of
    // copied.
    for (std::vector<uint8_t>& unit : codecsim::H264AccessUnits(codecstreams::ReadBytes(*path))) {
        settings.inputs.push_back({std::move(unit), 0});
    }
    codecsim::HostDecodeDriver driver(*host, std::move(settings));
    EXPECT_EQ(driver.run(), codecsim::HostDecodeDriver::Outcome::Done) << driver.reason() << " " << Halt();
    // Two frames are encoded without B frames, and each must come out.
    EXPECT_EQ(driver.counts().outputs, 2u);
    EXPECT_EQ(Session()->common.singlePass, c.bins ? 0u : 1u);
    EXPECT_EQ(Session()->common.binHeaderSize, c.header);
    EXPECT_EQ(Session()->common.binResidueSize, c.residue);
    const auto records = host->buffer_requirements();
    ASSERT_TRUE(records.has_value());
    // Requirement type 6 must be listed exactly when the case expects bins.
    EXPECT_EQ(DecoderHostSession::find_requirement(*records, 6) != nullptr, c.bins);
    // The stream engine runs on its own in two-stage decoding, together with the pixel engine otherwise.
    uint32_t streamRuns = 0;
    // Counts the SDE runs, one for each of the two pictures, and checks that each used the
    // expected mode. The count below also keeps the check from passing when no run was seen.
    for (const codecsim::EngineRun& run : engine_runs()) {
        if (run.unit == "SDE") {
            ++streamRuns;
            EXPECT_EQ(run.singleStage, !c.bins);
        }
    }
    EXPECT_EQ(streamRuns, 2u);
    // The message is evaluated only when the expectation fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(hardware_violations().empty()) << hardware_violations().front().line();
}

// The middle two cases enclose the switch: 80 x 46 = 3,680 macroblocks still decode directly,
// while 81 x 46 = 3,726 use bins. For 1080p the coded height counts: 1920 x 1088 x 3 / 2 =
// 3,133,440, and twice that for the residue. The name generator skips the four characters "req-",
// since a hyphen is not allowed in a test name.
INSTANTIATE_TEST_SUITE_P(
    X264, Requirements,
    ::testing::Values(Case{"req-1280x720", 1280, 720, false, 0, 0}, // 3,600 macroblocks
                      Case{"req-1280x736", 1280, 736, false, 0, 0}, // 3,680
                      Case{"req-1296x736", 1296, 736, true, 1430784,
                           2861568}, // 3,726: 1296 x 736 x 3 / 2, twice
                      Case{"req-1920x1080", 1920, 1080, true, 3133440, 6266880}), // coded as 1920x1088
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name + 4); });

// Thumbnail mode: one input and one output buffer suffice, and every picture leaves the DPB as soon as it
// is decoded, so that pictures come out in decoding order even with B pictures.
TEST_F(H264SessionTest, ThumbnailModeAsksOneInputAndOneOutputAndGivesEachPictureOutAtOnce) {
    Open();
    host->set_property(0x1003, {2, 0x8002});
    host->set_property(0x120300D, {1});
    const std::optional<std::string> path = codecstreams::X264Stream(
        "thumbnail-b2",
        codecstreams::X264Arguments(176, 144, 5, "bframes=2:b-pyramid=none", "-preset ultrafast"));
    ASSERT_TRUE(path.has_value());
    std::vector<uint32_t> inputsOut;
    // Installed before the driver runs so that no packet is missed. Subtracting 1 from word 19
    // turns input numbers 1 to 5 into indexes 0 to 4; packets with word 13 zero are passed over.
    host->set_observer([&inputsOut](const HostPacket& packet) {
        if (packet.type() == 0x221008 && packet.word(13) != 0) {
            inputsOut.push_back(packet.word(19) - 1);
        }
    });
    codecsim::HostDecodeSettings settings;
    for (std::vector<uint8_t>& unit : codecsim::H264AccessUnits(codecstreams::ReadBytes(*path))) {
        settings.inputs.push_back({std::move(unit), 0});
    }
    codecsim::HostDecodeDriver driver(*host, std::move(settings));
    EXPECT_EQ(driver.run(), codecsim::HostDecodeDriver::Outcome::Done) << driver.reason() << " " << Halt();
    // Inputs are sent in decoding order, so an unbroken 0 to 4 means nothing was held back. In
    // display order a P picture would come after the B pictures that follow it in the stream.
    EXPECT_EQ(inputsOut, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
    const auto records = host->buffer_requirements();
    ASSERT_TRUE(records.has_value());
    // These assertions stop the test before the null pointers would be dereferenced below.
    ASSERT_NE(DecoderHostSession::find_requirement(*records, 1), nullptr);
    ASSERT_NE(DecoderHostSession::find_requirement(*records, 2), nullptr);
    EXPECT_EQ(DecoderHostSession::find_requirement(*records, 1)->minCount, 1u);
    EXPECT_EQ(DecoderHostSession::find_requirement(*records, 2)->minCount, 1u);
}

// The output count the session asks for: min(MaxDpbFrames + 2, 130), with MaxDpbFrames from ITU-T H.264
// Table A-1 (MaxDpbMbs by level) and the SPS as trace_headers reads it (clause A.3.1 item h, bounded by
// max_dec_frame_buffering and at least max_num_ref_frames).
uint32_t MaxDpbMbs(int64_t levelIdc) {
    // Levels are written as level_idc, ten times the level number: 11 is level 1.1.
    const struct {
        int64_t level;
        uint32_t mbs;
    } table[] = {{10, 396},   {11, 900},    {12, 2376},   {13, 2376},  {20, 2376},  {21, 4752},
                 {22, 8100},  {30, 8100},   {31, 18000},  {32, 20480}, {40, 32768}, {41, 32768},
                 {42, 34816}, {50, 110400}, {51, 184320}, {52, 184320}};
    for (const auto& row : table) {
        if (row.level == levelIdc) {
            return row.mbs;
        }
    }
    // ADD_FAILURE records the failure and lets the function go on to return a value; the fatal
    // assertions work only in functions returning void. The caller divides this result, not by it,
    // so 0 does no harm.
    ADD_FAILURE() << "level_idc " << levelIdc << " is not in Table A-1";
    return 0;
}

uint32_t OutputCountFromTrace(const codecstreams::Trace& trace) {
    const std::vector<const codecstreams::TraceUnit*> spss = trace.titled("Sequence Parameter Set");
    if (spss.empty()) {
        ADD_FAILURE() << "no SPS in the trace";
        return 0;
    }
    const codecstreams::TraceUnit& sps = *spss.front();
    // Map units cover two macroblock rows when frame_mbs_only_flag is 0, hence the factor 2 -
    // flag. Absent fields fall back to a factor of 1, which keeps the divisor below from being
    // zero.
    const int64_t mbs = (sps.value("pic_width_in_mbs_minus1").value_or(0) + 1) *
                        (sps.value("pic_height_in_map_units_minus1").value_or(0) + 1) *
                        (2 - sps.value("frame_mbs_only_flag").value_or(1));
    // The division rounds down. 176x144 has 11 x 9 = 99 macroblocks, so level 1.1 gives 900 / 99 =
    // 9 frames, and level 5.2 gives 1,861, cut to 16.
    int64_t frames = std::min<int64_t>(MaxDpbMbs(sps.value("level_idc").value_or(0)) / mbs, 16);
    // max_dec_frame_buffering is in the SPS only when this flag is set.
    if (sps.value("bitstream_restriction_flag").value_or(0) != 0) {
        frames = std::min<int64_t>(frames, sps.value("max_dec_frame_buffering").value_or(16));
    }
    // Comes after the lowering so that the reference frames always fit: a limit of 1 with 4
    // reference frames ends at 4.
    frames = std::max<int64_t>(frames, sps.value("max_num_ref_frames").value_or(0));
    // The second cap at 16 is for a max_num_ref_frames above it. It also keeps the result at 18 or
    // less, so the limit of 130 never takes effect here.
    return static_cast<uint32_t>(std::min<int64_t>(std::min<int64_t>(frames, 16) + 2, 130));
}

struct DpbCase {
    const char* name;
    uint32_t width, height;
    const char* params;
    uint32_t expected; // 0: only what the trace gives
};

class OutputCount : public H264SessionTest, public ::testing::WithParamInterface<DpbCase> {};

TEST_P(OutputCount, FollowsTableA1AndTheSpsAsTraceHeadersReadsIt) {
    const DpbCase& c = GetParam();
    Open();
    host->set_property(0x1003, {2, 0x8002});
    const std::optional<std::string> path = codecstreams::X264Stream(
        c.name, codecstreams::X264Arguments(c.width, c.height, 2, c.params, "-preset ultrafast"));
    ASSERT_TRUE(path.has_value());
    const std::optional<codecstreams::Trace> trace = codecstreams::TraceHeaders(*path);
    ASSERT_TRUE(trace.has_value());
    const uint32_t fromTrace = OutputCountFromTrace(*trace);
    // Checks the calculation above against a fixed number, so that the firmware is not compared
    // only with a formula in this test.
    if (c.expected != 0) {
        EXPECT_EQ(fromTrace, c.expected);
    }
    codecsim::HostDecodeSettings settings;
    for (std::vector<uint8_t>& unit : codecsim::H264AccessUnits(codecstreams::ReadBytes(*path))) {
        settings.inputs.push_back({std::move(unit), 0});
    }
    codecsim::HostDecodeDriver driver(*host, std::move(settings));
    EXPECT_EQ(driver.run(), codecsim::HostDecodeDriver::Outcome::Done) << driver.reason() << " " << Halt();
    // Read after the run because the stream's SPS has to replace the default sequence first, which
    // asks for 18 outputs by itself.
    const auto records = host->buffer_requirements();
    ASSERT_TRUE(records.has_value());
    const auto* output = DecoderHostSession::find_requirement(*records, 2);
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->minCount, fromTrace);
}

// The level alone allows 9 frames in the second case (900 / 99), 7 in the third (2,376 / 300) and
// 5 in the last (8,100 / 1,620), before the SPS fields are applied.
INSTANTIATE_TEST_SUITE_P(
    X264, OutputCount,
    ::testing::Values(DpbCase{"dpb-ref16-176x144", 176, 144, "ref=16:bframes=0", 18}, // MaxDpbFrames 16
                      DpbCase{"dpb-level11-176x144", 176, 144, "level=1.1:ref=4:bframes=0", 0},
                      DpbCase{"dpb-level12-320x240", 320, 240, "level=1.2:ref=16:bframes=0", 0},
                      DpbCase{"dpb-level30-720x576", 720, 576, "level=3:ref=8:bframes=2", 0}),
    [](const ::testing::TestParamInfo<DpbCase>& info) {
        // Skips "dpb-" and replaces the remaining hyphens, which test names may not contain:
        // "dpb-level30-720x576" becomes "level30_720x576".
        std::string name = info.param.name + 4;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

} // namespace
} // namespace h264e2e
