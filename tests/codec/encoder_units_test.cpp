// Frames programmed by the encoder's hardware layer from decisions the test fills in, run through the
// simulated encoder units of core 0 (pre-processing and search unit, stream processor), and checked with
// ffmpeg: the stream decodes to exactly the units' reconstruction, a PCM I picture to the input, and the
// statistics and counters the units return agree with what they wrote.
#include <algorithm>

#include "encoder_units_fixture.h"
#include "trace_reader.h"

namespace e2e {
namespace {

constexpr uint32_t kWidth = kUnitsWidth;
constexpr uint32_t kHeight = kUnitsHeight;

struct GopCase {
    const char* name;
    bool cabac;
    uint32_t cabacInitIdc;
    uint8_t qp;
    uint8_t extraHeaders = 0;
    uint32_t sliceMbs = 0;
};

void PrintTo(const GopCase& c, std::ostream* os) {
    *os << c.name;
}

class EncoderUnitsGop : public EncoderUnits, public ::testing::WithParamInterface<GopCase> {};

// IDR, P and B through the units: ffmpeg decodes the stream to exactly the units' reconstruction, and
// the PCM I picture is the input.
TEST_P(EncoderUnitsGop, FfmpegDecodesTheStreamToTheReconstruction) {
    const GopCase c = GetParam();
    Load(kWidth, kHeight, c.cabac, c.cabacInitIdc);
    ASSERT_EQ(Session()->param.pipelineMode, 2u) << "one job codes and writes the stream";
    // Coding order I0 P2 B1 (display order 0, 1, 2); POC LSBs 0, 4, 2.
    FrameSpec frames[3] = {{0, c.qp, 1, 0, 0}, {1, c.qp, 1, 1, 4, 0}, {2, c.qp, 0, 2, 2, 0, 1}};
    sliceMbs_ = c.sliceMbs;
    for (FrameSpec& frame : frames) {
        frame.extraHeaders = c.extraHeaders;
    }
    const uint32_t sources[3] = {0, 2, 1};
    std::vector<Coded> coded;
    std::vector<uint8_t> stream;
    for (int i = 0; i < 3; ++i) {
        coded.push_back(Encode(frames[i], sources[i], coded));
        stream.insert(stream.end(), coded.back().stream.begin(), coded.back().stream.end());
        const Coded& f = coded.back();
        EXPECT_EQ(uint64_t{f.counters[0]} + f.counters[1] + f.counters[2], f.counters[3]) << i;
        EXPECT_EQ(f.counters[3], 8 * f.stream.size()) << i;
        EXPECT_EQ(f.pcmMbs + f.skipMbs, (kWidth / 16) * (kHeight / 16)) << i;
    }
    ExpectNoModelErrors();
    EXPECT_EQ(coded[0].recon, Planar(frames_[0], kWidth, kHeight)) << "an all-PCM picture is the input";
    EXPECT_GT(coded[1].skipMbs, 0u);
    const std::string name = std::string("gop-") + c.name;
    const std::string path = WriteFile(name + ".h264", stream);
    const auto decoded = FrameMd5("-f h264", path);
    const auto expected = ReconstructionMd5(name, coded, {0, 2, 1}); // display order I0, B1, P2
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(decoded, expected);
    // Every unit as trace_headers reads it: the slices in coding order with the frame's QP, and the
    // access-unit delimiters and SEI the decisions asked for, copied as they stand.
    const auto trace = codecstreams::TraceHeaders(path);
    ASSERT_TRUE(trace.has_value());
    std::vector<int64_t> sliceTypes, qps;
    int delimiters = 0, seis = 0;
    int64_t picInitQp = 26;
    for (const auto& unit : trace->units) {
        if (unit.title.find("Picture Parameter Set") != std::string::npos) {
            picInitQp = 26 + unit.value("pic_init_qp_minus26").value_or(0);
        } else if (unit.title.find("Slice Header") != std::string::npos) {
            sliceTypes.push_back(unit.value("slice_type").value_or(-1) % 5);
            qps.push_back(picInitQp + unit.value("slice_qp_delta").value_or(-100));
        }
        delimiters += unit.title.find("Access Unit Delimiter") != std::string::npos ? 1 : 0;
        seis += unit.title.find("Supplemental Enhancement Information") != std::string::npos ? 1 : 0;
    }
    const std::size_t slices =
        c.sliceMbs != 0 ? (kWidth / 16 * (kHeight / 16) + c.sliceMbs - 1) / c.sliceMbs : 1;
    std::vector<int64_t> expectedTypes;
    for (int64_t type : {2, 0, 1}) {
        expectedTypes.insert(expectedTypes.end(), slices, type);
    }
    EXPECT_EQ(sliceTypes, expectedTypes) << "I, P, B";
    EXPECT_EQ(qps, std::vector<int64_t>(3 * slices, c.qp));
    EXPECT_EQ(coded[0].slices, slices);
    const int expectedUnits = c.extraHeaders != 0 ? 3 : 0;
    EXPECT_EQ(delimiters, (c.extraHeaders & QUARN_VENC_HDR_AUD) != 0 ? expectedUnits : 0);
    EXPECT_EQ(seis, (c.extraHeaders & QUARN_VENC_HDR_SEI) != 0 ? expectedUnits : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Entropy, EncoderUnitsGop,
    ::testing::Values(GopCase{"cavlc", false, 0, 30}, GopCase{"cabac0", true, 0, 30},
                      GopCase{"cabac2", true, 2, 40}, GopCase{"cavlc_qp45", false, 0, 45},
                      GopCase{"cabac_aud_sei", true, 1, 32, QUARN_VENC_HDR_AUD | QUARN_VENC_HDR_SEI},
                      GopCase{"cavlc_three_slices", false, 0, 30, 0, 33},
                      GopCase{"cabac_slices_of_20", true, 0, 28, 0, 20}),
    [](const auto& info) { return std::string(info.param.name); });

// The two-job pipeline: in modes 1 (the record in a second output) and 0 (in the bitstream buffer itself)
// the stream processor codes each frame from the search unit's intermediate record in a job of its own,
// and writes the very stream and reconstruction of mode 2, which ffmpeg decodes (above).
TEST_F(EncoderUnits, PipelineModes0And1WriteTheStreamOfTheOneJobPipeline) {
    Load(kWidth, kHeight, false);
    struct Case {
        bool cabac;
        uint32_t sliceMbs;
    };
    for (const Case& c : {Case{false, 33}, Case{true, 0}}) {
        std::vector<std::vector<uint8_t>> streams, recons;
        for (uint8_t mode : {2, 1, 0}) {
            SCOPED_TRACE(::testing::Message() << "cabac " << c.cabac << ", mode " << int{mode});
            Reconfigure(mode, c.cabac);
            sliceMbs_ = c.sliceMbs;
            FrameSpec frames[3] = {{0, 30, 1, 0, 0}, {1, 30, 1, 1, 4, 0}, {2, 30, 0, 2, 2, 0, 1}};
            std::vector<Coded> coded;
            std::vector<uint8_t> stream, recon;
            for (int i = 0; i < 3; ++i) {
                coded.push_back(Encode(frames[i], static_cast<uint32_t>(i), coded));
                stream.insert(stream.end(), coded.back().stream.begin(), coded.back().stream.end());
                recon.insert(recon.end(), coded.back().recon.begin(), coded.back().recon.end());
            }
            EXPECT_GT(coded[1].skipMbs, 0u);
            EXPECT_GT(coded[1].pcmMbs, 0u);
            streams.push_back(stream);
            recons.push_back(recon);
        }
        EXPECT_EQ(streams[1], streams[0]);
        EXPECT_EQ(streams[2], streams[0]);
        EXPECT_EQ(recons[1], recons[0]);
        EXPECT_EQ(recons[2], recons[0]);
    }
    ExpectNoModelErrors();
}

// Deblocking offsets the headers do not carry (disable_deblocking_filter_idc 0 writes neither the idc nor
// the offsets) are not the units' either: the decode of a P frame whose skipped blocks meet PCM blocks,
// where the offsets would move the filter, equals the reconstruction.
TEST_F(EncoderUnits, DeblockingOffsetsTheHeadersLeaveOutAreNotFiltered) {
    // disable_deblocking_filter_idc 0 with FilterOffsetA 6 and FilterOffsetB 6 (as the host gives them).
    Load(kWidth, kHeight, true, 0, {{0x2006003, {30, 1}}, {0x2005003, {3, 3, 3}}});
    ASSERT_EQ(Session()->param.deblockMode, 0u);
    const FrameSpec frames[2] = {{0, 30, 1, 0, 0}, {1, 36, 1, 1, 2, 0}};
    std::vector<Coded> coded;
    std::vector<uint8_t> stream;
    for (int i = 0; i < 2; ++i) {
        coded.push_back(Encode(frames[i], static_cast<uint32_t>(2 * i), coded));
        stream.insert(stream.end(), coded.back().stream.begin(), coded.back().stream.end());
    }
    ExpectNoModelErrors();
    ASSERT_GT(coded[1].pcmMbs, 0u);
    ASSERT_GT(coded[1].skipMbs, 0u);
    EXPECT_EQ(FrameMd5("-f h264", WriteFile("deblock-offsets.h264", stream)),
              ReconstructionMd5("deblock-offsets", coded, {0, 1}));
}

// An overflow stops the output at the limit and reports the size the frame needed.
TEST_F(EncoderUnits, AForcedOverflowStopsAtTheLimitAndReportsTheSizeNeeded) {
    Load(kWidth, kHeight, false);
    core0.stream_processor().set_force_overflow(true);
    expectedDone_ = 5;
    const Coded f = Encode({0, 30, 1, 0, 0}, 0, {});
    const uint32_t needed = f.counters[3] & 0x7FFFFFFFu;
    EXPECT_NE(f.counters[3] & 0x80000000u, 0u);
    EXPECT_EQ(needed, f.counters[0] + f.counters[1] + f.counters[2]);
    EXPECT_EQ(f.stream.size(), core0.stream_processor().last_stream().size() / 4);
    EXPECT_EQ(8 * core0.stream_processor().last_stream().size(), needed);
    ExpectNoModelErrors();
}

// The copy engine copies between the byte offsets of its two port-0 windows: the firmware passes the low
// bytes of both addresses as offsets and describes the windows at the addresses with that byte cleared.
TEST_F(EncoderUnits, CopyEngineCopiesBetweenTheByteOffsetsOfItsWindows) {
    Load(kWidth, kHeight, false);
    const uint32_t source = Alloc(1024) + 0x23;
    const uint32_t destination = Alloc(1024) + 0x45;
    std::vector<uint8_t> bytes(300);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    hostBuffers.write(source, bytes);
    core0.clear_log();
    QuarnVencCCECopy(source, destination, static_cast<uint32_t>(bytes.size()), 4, 0, 0, 0, 0, 0, nullptr);
    EXPECT_EQ(hostBuffers.read(destination, static_cast<uint32_t>(bytes.size())), bytes);
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    for (const auto& w : core0.log()) {
        writes.emplace_back(w.offset, w.value);
    }
    auto has = [&writes](uint32_t offset, uint32_t value) {
        return std::find(writes.begin(), writes.end(), std::pair{offset, value}) != writes.end();
    };
    EXPECT_TRUE(has(0x0864, 0x23));
    EXPECT_TRUE(has(0x0868, 0x45));
    EXPECT_TRUE(has(0x3A60, source - 0x23)); // port 0 address registers
    EXPECT_TRUE(has(0x3A60, destination - 0x45));
    EXPECT_TRUE(has(0x0800, 0x23000000));
    ExpectNoModelErrors();
}

// A secure session's sequence header is copied in the copy engine's secure mode 2, any other in mode 4.
TEST_F(EncoderUnits, ASecureSessionsSequenceHeaderIsCopiedInMode2) {
    struct Case {
        uint32_t secure;
        uint32_t command; // the copy engine's command word of the mode
    };
    for (const Case& c : {Case{0, 0x23000000}, Case{1, 0x25000000}}) {
        SCOPED_TRACE(::testing::Message() << "secure " << c.secure);
        OpenEncoder();
        Configure(kWidth, kHeight);
        ASSERT_TRUE(SetProperties({{0x1011, {c.secure}}}).empty());
        RegisterScratch();
        ASSERT_EQ(Lifecycle(venc::CMD_LOAD_RESOURCES), std::vector<Words>{Status(venc::MSG_LOAD, 0)});
        core0.clear_log();
        core1.clear_log();
        const uint32_t buffer = Alloc(1024);
        const auto replies = SendWords(venc::SequenceHeader(kSession, 1024, buffer));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0][3], 0u);
        std::vector<uint32_t> commands;
        for (const auto* core : {&core0, &core1}) {
            for (const auto& w : core->log()) {
                if (w.offset == 0x0800 && w.value != 0x30000000) {
                    commands.push_back(w.value);
                }
            }
        }
        EXPECT_EQ(commands, std::vector<uint32_t>{c.command});
        EXPECT_EQ(Lifecycle(venc::CMD_RELEASE_RESOURCES),
                  std::vector<Words>{Status(venc::MSG_RELEASE_RESOURCES, 0)});
        TearDownSession();
    }
}

// GET_SEQUENCE_HEADER through the host peer: the copy engine moves the parameter sets into the host's
// buffer, ffmpeg's trace_headers reads them as configured, a buffer of exactly their size takes them with
// nothing written past it, and one byte less is refused.
struct SequenceHeaderCase {
    const char* name;
    uint32_t codec;
    std::vector<std::pair<const char*, int64_t>> sps;
};

void PrintTo(const SequenceHeaderCase& c, std::ostream* os) {
    *os << c.name;
}

class SequenceHeader : public EncoderSessionTest, public ::testing::WithParamInterface<SequenceHeaderCase> {};

TEST_P(SequenceHeader, TheHostsBufferGetsParameterSetsTheToolReads) {
    const SequenceHeaderCase& c = GetParam();
    OpenEncoder(c.codec);
    Configure(kWidth, kHeight);
    RegisterScratch();
    ASSERT_EQ(Lifecycle(venc::CMD_LOAD_RESOURCES), std::vector<Words>{Status(venc::MSG_LOAD, 0)});
    const uint32_t large = hostBuffers.allocate(1024);
    auto replies = SendWords(venc::SequenceHeader(kSession, 1024, large));
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0].size(), 6u);
    EXPECT_EQ(replies[0][1], venc::MSG_SEQUENCE_HEADER);
    EXPECT_EQ(replies[0][3], 0u);
    EXPECT_EQ(replies[0][5], large);
    const uint32_t size = replies[0][4];
    ASSERT_GT(size, 0u);
    const std::vector<uint8_t> header = hostBuffers.read(large, size);

    const std::string path =
        WriteFile(std::string("sequence-header.") + (c.codec == QUARN_CODEC_HEVC ? "265" : "264"), header);
    // Parameter sets alone make no packet: the tool stops after it has traced them.
    const auto text = codecstreams::Capture("{ ffmpeg -hide_banner -nostats -loglevel trace -i " + path +
                                            " -c copy -bsf:v trace_headers -f null - 2>&1; true; }");
    ASSERT_TRUE(text.has_value());
    std::string joined = *text;
    for (std::size_t at = joined.find("] Extradata"); at != std::string::npos;
         at = joined.find("] Extradata", at)) {
        joined.replace(at, 11, "] Packet: ");
    }
    const codecstreams::Trace trace = codecstreams::ParseTrace(joined);
    const codecstreams::TraceUnit* sps = nullptr;
    int pps = 0;
    for (const auto& unit : trace.units) {
        if (unit.title.find("Sequence Parameter Set") != std::string::npos && sps == nullptr) {
            sps = &unit;
        }
        pps += unit.title.find("Picture Parameter Set") != std::string::npos ? 1 : 0;
    }
    ASSERT_NE(sps, nullptr) << *text;
    EXPECT_GE(pps, 1);
    for (const auto& [name, value] : c.sps) {
        EXPECT_EQ(sps->value(name), std::optional<int64_t>(value)) << name;
    }

    // Exactly the header's size: the copy writes no byte past it.
    const uint32_t exact = hostBuffers.allocate(size + 64);
    hostBuffers.write(exact, std::vector<uint8_t>(size + 64, 0xEE));
    replies = SendWords(venc::SequenceHeader(kSession, size, exact));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0][3], 0u);
    EXPECT_EQ(hostBuffers.read(exact, size), header);
    EXPECT_EQ(hostBuffers.read(exact + size, 64), std::vector<uint8_t>(64, 0xEE));
    replies = SendWords(venc::SequenceHeader(kSession, size - 1, exact));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0][3], 0x1009u);
    EXPECT_EQ(replies[0][4], 0u);
    for (const auto& v : hardware_violations()) {
        ADD_FAILURE() << v.line();
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, SequenceHeader,
                         ::testing::Values(SequenceHeaderCase{"h264",
                                                              QUARN_CODEC_H264,
                                                              {{"pic_width_in_mbs_minus1", 10},
                                                               {"pic_height_in_map_units_minus1", 8},
                                                               {"frame_cropping_flag", 0}}},
                                           SequenceHeaderCase{"h265",
                                                              QUARN_CODEC_HEVC,
                                                              {{"pic_width_in_luma_samples", 192},
                                                               {"pic_height_in_luma_samples", 160},
                                                               {"conformance_window_flag", 1},
                                                               {"conf_win_right_offset", 8},
                                                               {"conf_win_bottom_offset", 8}}}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace e2e
