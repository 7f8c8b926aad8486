// MPEG-1 and MPEG-2 streams made by ffmpeg in the test set-up decode end to end through the host peer:
// pictures come out in the order, with the types and sizes ffprobe reports; the per-picture header fields
// the firmware programs agree with ffmpeg's trace_headers; the quantiser matrices behind window 0x1062 are
// the stream's (de-zigzagged), or the defaults.
#include <cstdio>
#include <sstream>

#include "mpeg2_session_fixture.h"
#include "trace_reader.h"

namespace mpeg2e2e {
namespace {

using codecstreams::CachedStream;
using codecstreams::ReadBytes;
using codecstreams::SplitMpeg2Pictures;

// Maps a position in the stream's zigzag scan to its raster index (row x 8 + column). Position 2,
// for example, maps to 8: the third value read belongs to row 1, column 0.
constexpr uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

struct ProbedFrame {
    uint32_t coded = 0;
    char type = '?';
    uint32_t width = 0;
    uint32_t height = 0;
};

// Runs ffprobe and parses one line per frame, in the order ffprobe lists them, which is output
// order. The compact format without a prefix gives fields such as width=176 joined by '|'. If the
// command yields no text the result is empty, so a caller's size comparison with the decoded
// pictures reports it.
std::vector<ProbedFrame> Probe(const std::string& path) {
    std::vector<ProbedFrame> frames;
    const auto text =
        codecstreams::Capture("ffprobe -v error -show_frames -show_entries "
                              "frame=coded_picture_number,pict_type,width,height -of compact=p=0 " +
                              path);
    std::istringstream lines(text.value_or(""));
    std::string line;
    while (std::getline(lines, line)) {
        // A line without this key is not taken as a frame; it must not add an entry, because
        // callers pair the frames with the outputs by index.
        if (line.find("coded_picture_number=") == std::string::npos) {
            continue;
        }
        ProbedFrame f;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '|')) {
            // A field without '=' does not throw: npos + 1 wraps to 0, so key and value both
            // become the whole field.
            const auto eq = field.find('=');
            const std::string key = field.substr(0, eq);
            const std::string value = field.substr(eq + 1);
            if (key == "coded_picture_number") {
                f.coded = static_cast<uint32_t>(std::stoul(value));
            } else if (key == "pict_type") {
                f.type = value.empty() ? '?' : value[0];
            } else if (key == "width") {
                f.width = static_cast<uint32_t>(std::stoul(value));
            } else if (key == "height") {
                f.height = static_cast<uint32_t>(std::stoul(value));
            }
        }
        frames.push_back(f);
    }
    return frames;
}

// Gives the path of a test-pattern stream, or an empty string on failure, which callers turn into
// a test failure. Calls that share a name must also share options, frame count and size, as those
// for open_gop.m2v, pal.m2v and hd.m2v do, because the file is kept under its name.
std::string Stream(const std::string& name, const std::string& options, uint32_t frames = 13,
                   const std::string& size = "176x144") {
    const auto path = CachedStream(name, "-f lavfi -i testsrc=size=" + size + ":rate=25 -frames:v " +
                                             std::to_string(frames) + " -pix_fmt yuv420p " + options);
    return path.value_or("");
}

// The trace's units that hold an element, in stream order.
std::vector<const codecstreams::TraceUnit*> Having(const codecstreams::Trace& trace,
                                                   const std::string& element) {
    // The result points into the trace's own units, so the trace must outlive it and its unit list
    // must not change. Callers keep both as locals of the same test.
    std::vector<const codecstreams::TraceUnit*> units;
    for (const codecstreams::TraceUnit& unit : trace.units) {
        // This asks whether the element is present, not whether it is non-zero, so a flag that was
        // coded as 0 still selects its unit.
        if (unit.value(element)) {
            units.push_back(&unit);
        }
    }
    return units;
}

// Takes the host's picture type codes, where B is 4. The stream's picture_coding_type uses 3 for
// B, so values from the trace must not be passed here.
char TypeLetter(uint32_t pictureType) {
    return pictureType == 1 ? 'I' : pictureType == 2 ? 'P' : pictureType == 4 ? 'B' : '?';
}

// Adds the common decode-and-check sequence to the session fixture. Tests that must set a property
// between Open and ToExecuting, or open with another size, write the sequence out themselves.
class Mpeg2Decode : public Mpeg2Session {
protected:
    // Decodes a stream one picture per input and checks what every host expects of any stream.
    void DecodeStream(const std::string& path, uint32_t codec = kMpeg2) {
        // A failed ASSERT leaves only this helper; the calling test carries on with its own
        // checks.
        ASSERT_FALSE(path.empty());
        const std::vector<uint8_t> bytes = ReadBytes(path);
        pictures = SplitMpeg2Pictures(bytes);
        // The order matters: the session is opened for the codec, brought to executing, given its
        // output buffers, and only then fed with pictures.
        Open(codec);
        ToExecuting();
        GiveOutputs();
        Decode(pictures);
        ASSERT_FALSE(machine.halted()) << Halt();
        for (const codecsim::HardwareViolation& v : hardware_violations()) {
            ADD_FAILURE() << v.line();
        }
        // One more input than there are pictures comes back: 13 pictures give 14 returned inputs,
        // the extra one belonging to the end of the stream.
        EXPECT_EQ(inputsDone.size(), pictures.size() + 1) << "every input comes back";
        ASSERT_FALSE(outputs.empty());
        EXPECT_NE(outputs.back().word(8) & hfi::EOS_FLAG, 0u) << "the last output carries the end of stream";
    }

    std::vector<std::vector<uint8_t>> pictures;
};

// Uses B pictures so that decode order and display order differ. If the first four pictures are
// decoded as I P B B, they are shown with time stamps 0, 2, 3, 1, which is the sequence that
// coded_picture_number gives when read in display order.
TEST_F(Mpeg2Decode, OpenGopsComeOutInDisplayOrderWithTheTypesAndSizesOfTheTool) {
    const std::string path = Stream("open_gop.m2v", "-c:v mpeg2video -bf 2 -g 12 -f mpeg2video");
    DecodeStream(path);
    const std::vector<ProbedFrame> probed = Probe(path);
    const std::vector<HostPacket> shown = Pictures();
    ASSERT_EQ(shown.size(), probed.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        SCOPED_TRACE("output " + std::to_string(i));
        EXPECT_EQ(shown[i].word(7), probed[i].coded) << "time stamp = decode index";
        EXPECT_EQ(TypeLetter(shown[i].word(22)), probed[i].type);
        EXPECT_EQ(shown[i].word(15), probed[i].width);
        EXPECT_EQ(shown[i].word(16), probed[i].height);
    }
    // The first I is intact; the open GOP's leading B pictures of the second GOP lack nothing here (the
    // stream starts with a closed first GOP), so only pictures without a sequence header could be corrupt.
    EXPECT_EQ(shown[0].word(8) & 0x8u, 0u);
}

// The base of a window of a pixel-engine run (the engine's own group comes first), or 0.
uint32_t WindowBase(const codecsim::EngineRun& run, uint32_t id) {
    for (const codecsim::Window& w : run.windows) {
        if (w.id == id) {
            return w.base;
        }
    }
    // No window with this identifier was programmed. The caller checks its picture's own base
    // against 0 before comparing anything with it.
    return 0;
}

// Replaying the picture types of the trace predicts the buffers that the reference windows name: the
// two newest intra or predicted pictures, the newest as the backward reference.
TEST_F(Mpeg2Decode, ReferenceWindowsNameTheBuffersThePictureTypesPredict) {
    const std::string path = Stream("open_gop.m2v", "-c:v mpeg2video -bf 2 -g 12 -f mpeg2video");
    DecodeStream(path);
    const auto trace = codecstreams::TraceHeaders(path);
    ASSERT_TRUE(trace.has_value());
    const auto headers = Having(*trace, "picture_coding_type");
    const std::vector<codecsim::EngineRun> vpp = PixelRuns();
    // The runs carry no picture number, so header i and run i are paired by decode order alone;
    // unequal counts would shift every later comparison.
    ASSERT_EQ(headers.size(), vpp.size());
    uint32_t forward = 0;
    uint32_t backward = 0;
    for (std::size_t i = 0; i < vpp.size(); ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        const int64_t type = *headers[i]->value("picture_coding_type");
        const uint32_t own = WindowBase(vpp[i], 0x6);
        ASSERT_NE(own, 0u);
        EXPECT_EQ(WindowBase(vpp[i], 0x12A6), own) << "the picture itself";
        if (type == 1) {
            const uint32_t expected = forward != 0 ? forward : backward != 0 ? backward : own;
            EXPECT_EQ(WindowBase(vpp[i], 0x10A6), expected);
        } else if (type == 2) {
            // A P picture predicts from the newest reference, which is still in backward here
            // because the pair moves on only after the checks. Its backward window names the
            // picture itself.
            EXPECT_EQ(WindowBase(vpp[i], 0x10A6), backward);
            EXPECT_EQ(WindowBase(vpp[i], 0x11A6), own);
        } else {
            EXPECT_EQ(WindowBase(vpp[i], 0x10A6), forward);
            EXPECT_EQ(WindowBase(vpp[i], 0x11A6), backward);
        }
        // B pictures are never references, so they leave the pair as it is. For the others,
        // forward must take the old backward before backward is overwritten.
        if (type != 3) {
            forward = backward;
            backward = own;
        }
    }
}

// The encoder options switch on coding tools that are off by default, so that the flag bits are
// checked with values other than zero. Each picture's registers are compared with its own header
// and coding extension.
TEST_F(Mpeg2Decode, HeaderFieldsOfEveryPictureReachTheEnginesAsTheTraceHasThem) {
    const std::string path =
        Stream("coding_flags.m2v",
               "-c:v mpeg2video -bf 2 -g 6 -intra_vlc 1 -alternate_scan 1 -non_linear_quant 1 "
               "-qmax 28 -dc 10 -f mpeg2video",
               9);
    DecodeStream(path);
    const auto trace = codecstreams::TraceHeaders(path);
    ASSERT_TRUE(trace.has_value());
    const auto headers = Having(*trace, "picture_coding_type");
    // picture_structure occurs in the picture coding extension, so this picks one unit per
    // picture, in the same order as the headers and the runs.
    const auto extensions = Having(*trace, "picture_structure");
    const std::vector<codecsim::EngineRun> sde = StreamRuns();
    const std::vector<codecsim::EngineRun> vpp = PixelRuns();
    ASSERT_EQ(headers.size(), sde.size());
    ASSERT_EQ(extensions.size(), sde.size());
    for (std::size_t i = 0; i < sde.size(); ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        const uint32_t c00 = sde[i].reg(0xC00);
        const uint32_t e20 = sde[i].reg(0xE20);
        const auto& x = *extensions[i];
        // The register holds the type less one: I, P and B, coded 1, 2 and 3 in the stream, appear
        // as 0, 1 and 2 in bits 6 and 7.
        EXPECT_EQ((c00 >> 6) & 3u, static_cast<uint32_t>(*headers[i]->value("picture_coding_type") - 1));
        EXPECT_EQ(c00 & 0xFu, 4u);
        EXPECT_NE(c00 & (1u << 30), 0u) << "single stage";
        EXPECT_EQ(vpp[i].reg(0x1408) & (1u << 30), 1u << 30);
        // The four f_codes fill the low 16 bits, one nibble each, forward before backward and
        // horizontal before vertical. A picture whose f_codes are all 15 gives 0xFFFF there.
        EXPECT_EQ(e20 & 0xFu, static_cast<uint32_t>(*x.value("f_code[0][0]")));
        EXPECT_EQ((e20 >> 4) & 0xFu, static_cast<uint32_t>(*x.value("f_code[0][1]")));
        EXPECT_EQ((e20 >> 8) & 0xFu, static_cast<uint32_t>(*x.value("f_code[1][0]")));
        EXPECT_EQ((e20 >> 12) & 0xFu, static_cast<uint32_t>(*x.value("f_code[1][1]")));
        EXPECT_EQ((e20 >> 26) & 3u, static_cast<uint32_t>(*x.value("intra_dc_precision")));
        EXPECT_EQ((e20 >> 16) & 1u, static_cast<uint32_t>(*x.value("frame_pred_frame_dct")));
        EXPECT_EQ((e20 >> 17) & 1u, static_cast<uint32_t>(*x.value("intra_vlc_format")));
        EXPECT_EQ((e20 >> 18) & 1u, static_cast<uint32_t>(*x.value("concealment_motion_vectors")));
        EXPECT_EQ((e20 >> 19) & 1u, static_cast<uint32_t>(*x.value("top_field_first")));
        EXPECT_EQ((e20 >> 20) & 1u, static_cast<uint32_t>(*x.value("q_scale_type")));
        EXPECT_EQ((e20 >> 28) & 1u, static_cast<uint32_t>(*x.value("alternate_scan")));
        EXPECT_EQ(*x.value("picture_structure"), 3);
        EXPECT_EQ((c00 >> 4) & 3u, 3u) << "MPEG-2 frame pictures count as interlaced";
        // The scan choice goes to both engines: bit 28 of 0xE20 in the stream run and bit 28 of
        // 0x15A0 in the pixel run must agree with the same header flag.
        EXPECT_EQ(vpp[i].reg(0x15A0) >> 28 & 1u, static_cast<uint32_t>(*x.value("alternate_scan")));
        // The default matrices with the DC scale of the picture's precision.
        ASSERT_EQ(vpp[i].matrices.size(), 128u);
        // The first intra entry is not the matrix value but the DC multiplier, which is 8, 4, 2 or
        // 1 for precision 0 to 3. With a precision of 2 the byte is 1 << (3 - 2) = 2.
        EXPECT_EQ(vpp[i].matrices[0], 1u << (3 - *x.value("intra_dc_precision")));
        EXPECT_EQ(vpp[i].matrices[1], 16u);
        // Byte 64 starts the non-intra matrix, which has no separate DC scale, so its first entry
        // stays at the default 16.
        EXPECT_EQ(vpp[i].matrices[64], 16u);
    }
}

TEST_F(Mpeg2Decode, LoadedMatricesReachWindow0x1062DeZigzagged) {
    const std::string intra =
        "8,16,19,22,26,27,29,34,16,16,22,24,27,29,34,37,19,22,26,27,29,34,34,38,22,22,26,27,29,34,37,40,"
        "22,26,27,29,32,35,40,48,26,27,29,32,35,40,48,58,26,27,29,34,38,46,56,69,27,29,35,38,46,56,69,83";
    std::string inter;
    for (int i = 0; i < 64; ++i) {
        // The values run from 16 to 22 and start again every seven entries, so the matrix differs
        // from the flat default of 16 and neighbouring entries differ from each other.
        inter += (i != 0 ? "," : "") + std::to_string(16 + i % 7);
    }
    const std::string path = Stream("matrices.m2v",
                                    "-c:v mpeg2video -bf 1 -g 6 -intra_matrix " + intra + " -inter_matrix " +
                                        inter + " -f mpeg2video",
                                    4);
    DecodeStream(path);
    const auto trace = codecstreams::TraceHeaders(path);
    ASSERT_TRUE(trace.has_value());
    const auto sequence = Having(*trace, "load_intra_quantiser_matrix");
    ASSERT_FALSE(sequence.empty());
    // Mirrors the layout of the window: bytes 0 to 63 are the intra matrix in raster order, bytes
    // 64 to 127 the non-intra matrix.
    uint8_t expected[128] = {};
    for (uint32_t i = 0; i < 64; ++i) {
        const std::string index = "[" + std::to_string(i) + "]";
        // The trace lists the matrix in scan order, so each value moves to its raster place. Entry
        // 2 of the two lists lands in bytes 8 and 72.
        expected[kZigzag[i]] = static_cast<uint8_t>(*sequence[0]->value("intra_quantiser_matrix" + index));
        expected[64 + kZigzag[i]] =
            static_cast<uint8_t>(*sequence[0]->value("non_intra_quantiser_matrix" + index));
    }
    for (const codecsim::EngineRun& run : PixelRuns()) {
        ASSERT_EQ(run.matrices.size(), 128u);
        // Byte 0 is left out because it carries the DC multiplier of the picture's precision, not
        // the loaded matrix entry.
        for (uint32_t i = 1; i < 128; ++i) {
            EXPECT_EQ(run.matrices[i], expected[i]) << "byte " << i;
        }
    }
}

TEST_F(Mpeg2Decode, Mpeg1StreamsDecodeAsFramesWithoutTheFieldLayout) {
    const std::string path = Stream("mpeg1.m1v", "-c:v mpeg1video -bf 2 -f mpeg1video", 7);
    DecodeStream(path, kMpeg1);
    const std::vector<ProbedFrame> probed = Probe(path);
    const std::vector<HostPacket> shown = Pictures();
    ASSERT_EQ(shown.size(), probed.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i].word(7), probed[i].coded);
        EXPECT_EQ(TypeLetter(shown[i].word(22)), probed[i].type);
    }
    for (const codecsim::EngineRun& run : StreamRuns()) {
        // The low nibble selects the codec: 3 for MPEG-1, where the MPEG-2 test finds 4. Bits 4
        // and 5 are 0 here, against 3 for MPEG-2 frame pictures.
        EXPECT_EQ(run.reg(0xC00) & 0xFu, 3u);
        EXPECT_EQ((run.reg(0xC00) >> 4) & 3u, 0u) << "progressive";
    }
}

// The frame's macroblocks as the engines see them: W across; Hm down, which MPEG-2 rounds to whole field
// macroblock pairs (2 x ceil(h / 32)) and MPEG-1 does not; frame pictures of Hm x 16 lines.
struct GeometryCase {
    const char* name;
    uint32_t codec;
    const char* options;
    uint32_t width;
    uint32_t height;
    // The width in macroblocks of 16 samples: 720 / 16 = 45.
    uint32_t w;
    // For MPEG-2 at 576 lines this is 2 x ceil(576 / 32) = 36; for MPEG-1 at 480 lines it is 480 /
    // 16 = 30.
    uint32_t hm;
};

class Mpeg2Geometry : public Mpeg2Decode, public ::testing::WithParamInterface<GeometryCase> {};

TEST_P(Mpeg2Geometry, TheEnginesGetTheMacroblocksOfTheFrame) {
    const GeometryCase c = GetParam();
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    const std::string path = Stream(std::string(c.name) + ".mpg", c.options, 3, size);
    ASSERT_FALSE(path.empty());
    // The session is opened with the size of the case, which DecodeStream does not take, so the
    // steps are written out here.
    Open(c.codec, c.width, c.height);
    ToExecuting();
    GiveOutputs();
    Decode(SplitMpeg2Pictures(ReadBytes(path)));
    ASSERT_FALSE(machine.halted()) << Halt();
    EXPECT_EQ(Pictures().size(), 3u);
    ASSERT_FALSE(StreamRuns().empty());
    for (const codecsim::EngineRun& run : StreamRuns()) {
        // Lines sit in the low bits and macroblocks across from bit 20 up. The 720x576 case
        // expects 576 | (45 << 20), and the pixel engine's 0x140C must hold the same value.
        EXPECT_EQ(run.reg(0xC04), (c.hm * 16) | (c.w << 20));
    }
    for (const codecsim::EngineRun& run : PixelRuns()) {
        EXPECT_EQ(run.reg(0x140C), (c.hm * 16) | (c.w << 20));
    }
}

// The case name serves both as the stream's file name and as the test's suffix. GoogleTest accepts
// only letters, digits and underscores in the suffix.
INSTANTIATE_TEST_SUITE_P(
    Frames, Mpeg2Geometry,
    ::testing::Values(GeometryCase{"pal_interlaced", kMpeg2,
                                   "-c:v mpeg2video -flags +ildct+ilme -top 1 -f mpeg2video", 720, 576, 45,
                                   36},
                      GeometryCase{"ntsc_mpeg1", kMpeg1, "-c:v mpeg1video -f mpeg1video", 720, 480, 45, 30}),
    [](const ::testing::TestParamInfo<GeometryCase>& info) { return info.param.name; });

TEST_F(Mpeg2Decode, DecodeOrderReturnsEachPictureAtOnce) {
    const std::string path = Stream("open_gop.m2v", "-c:v mpeg2video -bf 2 -g 12 -f mpeg2video");
    pictures = SplitMpeg2Pictures(ReadBytes(path));
    Open();
    // Set after Open and before ToExecuting. With this value the outputs carry the time stamps 0,
    // 1, 2 and so on although the stream has B pictures; the same stream without it comes out in
    // display order.
    host->set_property(0x1203005, {0x1000002});
    ToExecuting();
    GiveOutputs();
    Decode(pictures);
    ASSERT_FALSE(machine.halted()) << Halt();
    const std::vector<HostPacket> shown = Pictures();
    ASSERT_EQ(shown.size(), pictures.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i].word(7), i);
    }
}

TEST_F(Mpeg2Decode, IntraOnlySelectionReturnsPredictedAndBidirectionalInputsUndecoded) {
    const std::string path = Stream("open_gop.m2v", "-c:v mpeg2video -bf 2 -g 12 -f mpeg2video");
    pictures = SplitMpeg2Pictures(ReadBytes(path));
    Open();
    host->set_property(0x1203004, {1});
    ToExecuting();
    GiveOutputs();
    Decode(pictures);
    ASSERT_FALSE(machine.halted()) << Halt();
    uint32_t intra = 0;
    for (const HostPacket& done : inputsDone) {
        if (done.word(0) == 84) {
            ++intra;
            EXPECT_EQ(done.word(3), 0u);
            EXPECT_EQ(done.word(19), 1u);
            EXPECT_EQ(done.word(20), 0x20u);
        } else if (done.word(7) != 0) {
            // The skipped P and B inputs must come back too, with this status instead of 0, or the
            // host would wait for them.
            EXPECT_EQ(done.word(3), 0x1001005u);
        }
    }
    EXPECT_EQ(intra, 2u);
    for (const HostPacket& shown : Pictures()) {
        EXPECT_EQ(shown.word(22), 1u);
    }
}

TEST_F(Mpeg2Decode, ABiggerSequenceAsksForNewBuffersAndDecodingGoesOnAfterContinue) {
    const std::string small = Stream("pal.m2v", "-c:v mpeg2video -bf 0 -g 3 -f mpeg2video", 3, "720x576");
    const std::string large = Stream("hd.m2v", "-c:v mpeg2video -bf 0 -g 3 -f mpeg2video", 3, "1920x1088");
    std::vector<std::vector<uint8_t>> inputs = SplitMpeg2Pictures(ReadBytes(small));
    // The loop keeps the returned vector alive until it ends, so its pictures can be moved out
    // rather than copied.
    for (std::vector<uint8_t>& p : SplitMpeg2Pictures(ReadBytes(large))) {
        inputs.push_back(std::move(p));
    }
    Open(kMpeg2, 720, 576);
    ToExecuting();
    GiveOutputs();
    Decode(inputs);
    ASSERT_FALSE(machine.halted()) << Halt();
    std::vector<HostPacket> changes;
    for (const HostPacket& e : events) {
        if (e.word(3) == kSeqChanged) {
            changes.push_back(e);
        }
    }
    // The order of the events counts. The first reports a size that the present buffers can hold,
    // the second one that they cannot, which is why word 4 differs between them.
    ASSERT_EQ(changes.size(), 2u) << "the first picture and the new size";
    EXPECT_EQ(changes[0].word(4), 0x1000001u);
    EXPECT_EQ(changes[1].word(4), 0x1000002u);
    EXPECT_EQ(changes[1].word(8), 1920u);
    EXPECT_EQ(changes[1].word(9), 1088u);
    EXPECT_EQ(changes[1].word(35), 1920u) << "the crop carries the new size";
    EXPECT_EQ(changes[1].word(36), 1088u);
    const std::vector<HostPacket> shown = Pictures();
    // Three pictures of each size come out, so none is lost or repeated at the switch. Outputs 0
    // to 2 have the small size and 3 to 5 the large one.
    ASSERT_EQ(shown.size(), 6u);
    EXPECT_EQ(shown[2].word(15), 720u);
    EXPECT_EQ(shown[3].word(15), 1920u);
    EXPECT_EQ(shown[5].word(16), 1088u);
}

TEST_F(Mpeg2Decode, JoinedStreamsGoUpTo1920x1088AndBackDownTo720x576) {
    const std::string small = Stream("pal.m2v", "-c:v mpeg2video -bf 0 -g 3 -f mpeg2video", 3, "720x576");
    const std::string large = Stream("hd.m2v", "-c:v mpeg2video -bf 0 -g 3 -f mpeg2video", 3, "1920x1088");
    std::vector<std::vector<uint8_t>> inputs;
    // Each round reads and splits its file again. The third needs this, because the pictures of
    // the first have already been moved into inputs.
    for (const std::string* path : {&small, &large, &small}) {
        for (std::vector<uint8_t>& p : SplitMpeg2Pictures(ReadBytes(*path))) {
            inputs.push_back(std::move(p));
        }
    }
    Open(kMpeg2, 720, 576);
    ToExecuting();
    GiveOutputs();
    Decode(inputs);
    ASSERT_FALSE(machine.halted()) << Halt();
    std::vector<HostPacket> changes;
    for (const HostPacket& e : events) {
        if (e.word(3) == kSeqChanged) {
            changes.push_back(e);
        }
    }
    ASSERT_EQ(changes.size(), 3u);
    // Going down needs no new buffers, so this event carries the same code as the first one and
    // not the code of the step up.
    EXPECT_EQ(changes[2].word(4), 0x1000001u) << "the 1920x1088 buffers hold 720x576";
    EXPECT_EQ(changes[2].word(8), 720u);
    EXPECT_EQ(changes[2].word(9), 576u);
    const std::vector<HostPacket> shown = Pictures();
    ASSERT_EQ(shown.size(), 9u);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        // Outputs 3 to 5 come from the middle stream; the three before and the three after have
        // the small size.
        const bool large = i >= 3 && i < 6;
        EXPECT_EQ(shown[i].word(15), large ? 1920u : 720u) << i;
        EXPECT_EQ(shown[i].word(16), large ? 1088u : 576u) << i;
    }
}

// Sample aspect ratio and field order of every picture as ffprobe shows them, against the aspect pair
// and the interlace record of the picture's extradata.
struct DisplayCase {
    const char* name;
    const char* options;
};

class Mpeg2Display : public Mpeg2Decode, public ::testing::WithParamInterface<DisplayCase> {};

TEST_P(Mpeg2Display, AspectPairAndFieldOrderAgreeWithTheTool) {
    const DisplayCase c = GetParam();
    const std::string path = Stream(std::string(c.name) + "3.m2v", c.options, 3, "720x576");
    ASSERT_FALSE(path.empty());
    struct Probed {
        uint32_t sarNum = 0;
        uint32_t sarDen = 0;
        bool topFirst = false;
    };
    std::vector<Probed> probed;
    std::istringstream lines(codecstreams::Capture("ffprobe -v error -show_frames -show_entries "
                                                   "frame=sample_aspect_ratio,top_field_first "
                                                   "-of compact=p=0 " +
                                                   path)
                                 .value_or(""));
    for (std::string line; std::getline(lines, line);) {
        if (line.find("sample_aspect_ratio=") == std::string::npos) {
            continue;
        }
        Probed f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '|');) {
            const auto eq = field.find('=');
            const std::string key = field.substr(0, eq);
            const std::string value = field.substr(eq + 1);
            if (key == "sample_aspect_ratio") {
                f.sarNum = static_cast<uint32_t>(std::stoul(value));
                // The ratio is written as 16:15. The conversion above stops at the colon and gives
                // 16; this one starts behind it and gives 15.
                f.sarDen = static_cast<uint32_t>(std::stoul(value.substr(value.find(':') + 1)));
            } else if (key == "top_field_first") {
                f.topFirst = value == "1";
            }
        }
        probed.push_back(f);
    }
    Open(kMpeg2, 720, 576);
    // Extradata has to be asked for before the session goes to executing. The first value switches
    // the record on and the second names it; the property below asks for the interlace record.
    host->set_property(0x201006, {1, 0x7F100003});
    host->set_property(0x1203014, {1});
    ToExecuting();
    GiveOutputs();
    Decode(SplitMpeg2Pictures(ReadBytes(path)));
    ASSERT_FALSE(machine.halted()) << Halt();
    // Read as each output came back: the first picture (an I, held as a reference) is given back to
    // the firmware before the end, and its buffer carries the end-of-stream output after it.
    const std::vector<Words> areas = PictureExtradata();
    ASSERT_EQ(probed.size(), 3u);
    ASSERT_EQ(areas.size(), probed.size());
    for (std::size_t i = 0; i < areas.size(); ++i) {
        const Words& area = areas[i];
        ASSERT_GE(area.size(), 6u);
        const uint32_t interlace = area[5];
        // The interlace record comes first in the area. Its word 0 is its size in bytes, so a
        // quarter of that is the word index of the next record. Five header words precede the
        // data, which puts the interlace value at index 5.
        const uint32_t aspect = area[0] / 4;
        // The aspect pair is read up to word aspect + 10, so the bounds check has to come before
        // any of those reads.
        ASSERT_LT(aspect + 10, area.size());
        ASSERT_EQ(area[aspect + 3], 0x7F100002u);
        const uint32_t pairX = area[aspect + 9];
        const uint32_t pairY = area[aspect + 10];
        // Cross-multiplying compares the ratios without reducing them: a pair of 32 and 30 would
        // match 16:15, as 32 x 15 = 30 x 16. The 64-bit products cannot overflow.
        EXPECT_EQ(uint64_t{pairX} * probed[i].sarDen, uint64_t{pairY} * probed[i].sarNum) << i;
        // MPEG-2 frames are always reported as interlaced (progressive ones too, as ffprobe's
        // interlaced_frame=0 shows); the field order is ffprobe's.
        const uint32_t order = probed[i].topFirst ? 8u : 0x10u;
        // All five low bits are compared, so the value must be exactly 8 for top field first or
        // 0x10 for bottom field first, with no other bit of the five set.
        EXPECT_EQ(interlace & 0x1Fu, order) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, Mpeg2Display,
    ::testing::Values(
        DisplayCase{"sar_progressive43", "-c:v mpeg2video -aspect 4:3 -f mpeg2video"},
        DisplayCase{"sar_top169", "-c:v mpeg2video -flags +ildct+ilme -top 1 -aspect 16:9 -f mpeg2video"},
        DisplayCase{"sar_bottom169", "-c:v mpeg2video -flags +ildct+ilme -top 0 -aspect 16:9 -f mpeg2video"}),
    [](const ::testing::TestParamInfo<DisplayCase>& info) { return info.param.name; });

} // namespace
} // namespace mpeg2e2e

namespace mpeg2e2e {
namespace {

struct EncoderCase {
    const char* name;
    uint32_t codec;
    const char* source; // ffmpeg's raw frames
    const char* encoder;
};

// GoogleTest finds this overload through the type's namespace and prints the case by name;
// otherwise it would dump the bytes of the struct.
void PrintTo(const EncoderCase& c, std::ostream* os) {
    *os << c.name;
}

class Mpeg2encStreams : public Mpeg2Decode, public ::testing::WithParamInterface<EncoderCase> {};

TEST_P(Mpeg2encStreams, DecodeInTheOrderAndWithTheFieldOrderOfTheTools) {
    const EncoderCase& c = GetParam();
    // ffmpeg writes raw frames as YUV4MPEG to its standard output and mpeg2enc encodes them from
    // the pipe. The command ends in "-o " so that the output path can follow.
    const auto path = codecstreams::CachedFile(
        std::string(c.name), std::string("ffmpeg -hide_banner -loglevel error -f lavfi -i ") + c.source +
                                 " -pix_fmt yuv420p -f yuv4mpegpipe - | mpeg2enc -v 0 " + c.encoder + " -o ");
    ASSERT_TRUE(path.has_value());
    DecodeStream(*path, c.codec);
    const std::vector<ProbedFrame> probed = Probe(*path);
    const std::vector<HostPacket> shown = Pictures();
    ASSERT_EQ(shown.size(), probed.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i].word(7), probed[i].coded) << "output " << i;
        EXPECT_EQ(TypeLetter(shown[i].word(22)), probed[i].type) << "output " << i;
        EXPECT_EQ(shown[i].word(15), probed[i].width);
    }
    const auto trace = codecstreams::TraceHeaders(*path);
    ASSERT_TRUE(trace.has_value());
    // MPEG-1 has no picture coding extension, so picture_structure would select no units there.
    // The picture header stands in for it, and the comparison of counts holds for both codecs.
    const auto extensions = Having(*trace, c.codec == kMpeg1 ? "picture_coding_type" : "picture_structure");
    const std::vector<codecsim::EngineRun> sde = StreamRuns();
    ASSERT_EQ(extensions.size(), sde.size());
    // The codec condition keeps MPEG-1 out of the loop, because its units have no top_field_first
    // to dereference.
    for (std::size_t i = 0; i < sde.size() && c.codec == kMpeg2; ++i) {
        EXPECT_EQ((sde[i].reg(0xE20) >> 19) & 1u,
                  static_cast<uint32_t>(*extensions[i]->value("top_field_first")))
            << "picture " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Mjpegtools, Mpeg2encStreams,
    ::testing::Values(EncoderCase{"pulldown.m2v", kMpeg2, "testsrc=size=352x288:rate=24000/1001 -frames:v 12",
                                  "-f 3 -b 5000 -p -F 4"},
                      EncoderCase{"closed_hires.m2v", kMpeg2, "testsrc=size=704x576:rate=25 -frames:v 6",
                                  "-f 3 -b 5000 -c -R 2 -K hi-res -x 704 -y 576"},
                      EncoderCase{"vcd.m1v", kMpeg1, "testsrc=size=352x288:rate=25 -frames:v 8",
                                  "-f 0 -I 0 -b 1150"}),
    [](const ::testing::TestParamInfo<EncoderCase>& info) {
        // GoogleTest does not allow a dot in a test name, so the file extension is cut off:
        // vcd.m1v becomes vcd.
        std::string name = info.param.name;
        return name.substr(0, name.find('.'));
    });

TEST_F(Mpeg2Decode, InterlacedFullHdStreamsWithDisplayExtensionsDecode) {
    const std::string path =
        Stream("interlaced_1080.m2v",
               "-c:v mpeg2video -bf 2 -g 6 -flags +ildct+ilme -top 1 -seq_disp_ext 1 "
               "-video_format 2 -color_primaries bt709 -color_trc bt709 -colorspace bt709 "
               "-aspect 16:9 -f mpeg2video",
               4, "1920x1080");
    ASSERT_FALSE(path.empty());
    pictures = SplitMpeg2Pictures(ReadBytes(path));
    Open(kMpeg2, 1920, 1080);
    // Set before ToExecuting, like the other extradata properties; the test then looks for the
    // display record, type 0xD, in the first output.
    host->set_property(0x1203016, {1});
    ToExecuting();
    GiveOutputs();
    Decode(pictures);
    ASSERT_FALSE(machine.halted()) << Halt();
    const std::vector<HostPacket> shown = Pictures();
    ASSERT_EQ(shown.size(), 4u);
    const auto trace = codecstreams::TraceHeaders(path);
    ASSERT_TRUE(trace.has_value());
    const auto display = Having(*trace, "display_horizontal_size");
    ASSERT_FALSE(display.empty());
    // The display record: video format, colour description, primaries, transfer, matrix, width, height.
    const Words area = PictureExtradata()[0];
    const std::vector<AreaRecord> records = AreaRecords(area);
    // The size of the area stands for "not found". The bounds check after the loop therefore fails
    // both when the record is missing and when it is cut short.
    std::size_t at = area.size();
    for (const AreaRecord& r : records) {
        if (r.type == 0xD) {
            at = r.at;
        }
    }
    ASSERT_LT(at + 12, area.size());
    // The data start after five header words, in the order listed above: video format at +5,
    // primaries at +7, width at +10 and height at +11.
    EXPECT_EQ(area[at + 5], static_cast<uint32_t>(*display[0]->value("video_format")));
    EXPECT_EQ(area[at + 7], static_cast<uint32_t>(*display[0]->value("colour_primaries")));
    EXPECT_EQ(area[at + 10], static_cast<uint32_t>(*display[0]->value("display_horizontal_size")));
    EXPECT_EQ(area[at + 11], static_cast<uint32_t>(*display[0]->value("display_vertical_size")));
}

} // namespace
} // namespace mpeg2e2e
