// Streams of x264 through the parse fixture whose handling the firmware decides itself: profiles it does
// not decode, a new sequence of another size, scaling lists against the matrices given to the encoder
// and the tables of ITU-T H.264, and pictures of more slices than the firmware keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <sstream>

#include "decoder_reports.h"
#include "h264_scaling_lists.h"
#include "h264_tool_comparison.h"
#include "stream_cache.h"
#include "trace_reader.h"
#include "x264_stream.h"

namespace h264e2e {
namespace {

using ParseCases = H264ParseTest;

// A missing stream is recorded as a failure but doesn't stop the test: ASSERT macros need a
// function returning void, so this one uses EXPECT and hands the empty path back to its caller.
std::string Stream(const std::string& name, const std::string& arguments) {
    const std::string path = codecstreams::X264Stream(name, arguments).value_or("");
    EXPECT_FALSE(path.empty()) << name;
    return path;
}

// The pixel format goes to the encoder and into the stream's name. The profile is both the
// profile_idc expected in the SPS and the number in the log line, and profileLogged says whether
// that line has to appear or has to be absent.
struct ProfileCase {
    const char* pixelFormat;
    uint32_t profile;
    bool profileLogged;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ProfileCase; without it a failing case would be shown as raw bytes.
void PrintTo(const ProfileCase& c, std::ostream* os) {
    *os << c.pixelFormat;
}

class UnsupportedProfiles : public H264ParseTest, public testing::WithParamInterface<ProfileCase> {};

// Each stream has three frames, so three errors are expected, one per input, and no picture. The
// SPS is still parsed and stored, which is why its fields can be checked against the trace.
TEST_P(UnsupportedProfiles, AreStoredUnsupportedAndTheirSlicesDropTheInput) {
    const ProfileCase& c = GetParam();
    const std::string path =
        Stream(std::string("format-") + c.pixelFormat,
               codecstreams::X264Arguments(176, 144, 3, "", std::string("-pix_fmt ") + c.pixelFormat));
    const ParseRun run = Parse(codecstreams::ReadBytes(path));
    // Has to be fatal, because the next lines index the first SPS.
    ASSERT_EQ(run.sps.size(), 1u);
    EXPECT_EQ(run.sps[0].profile_idc, c.profile);
    EXPECT_NE(run.sps[0].unsupported, 0u);
    EXPECT_TRUE(run.pictures.empty());
    // The first slice of each input: the rest of that input is dropped.
    EXPECT_EQ(run.errors, std::vector<uint32_t>(3, 19));
    // Compared in both directions: for 110 the log line has to be missing, although the SPS is
    // marked unsupported there too.
    EXPECT_EQ(host->logged("Unsupported profile = " + std::to_string(c.profile)), c.profileLogged);
    const auto trace = codecstreams::TraceHeaders(path);
    ASSERT_TRUE(trace);
    Differences differences;
    // Adds an entry for each disagreement, so an empty result means that being unsupported did not
    // disturb the parsing of the parameter sets.
    CompareParameterSets(run, *trace, differences);
    EXPECT_EQ(differences, Differences{});
}

INSTANTIATE_TEST_SUITE_P(Formats, UnsupportedProfiles,
                         testing::Values(ProfileCase{"yuv420p10le", 110, false},
                                         ProfileCase{"yuv422p", 122, true},
                                         ProfileCase{"yuv444p", 244, true}));

// Joins two complete streams and checks that the change of size neither loses nor reorders
// pictures.
TEST_F(ParseCases, TwoSizesOneAfterTheOtherStartANewSequence) {
    const std::vector<uint8_t> small =
        codecstreams::ReadBytes(Stream("size-a", codecstreams::X264Arguments(176, 144, 5, "bframes=2")));
    const std::vector<uint8_t> large =
        codecstreams::ReadBytes(Stream("size-b", codecstreams::X264Arguments(352, 288, 5, "bframes=2")));
    // Annex B units are delimited by start codes, so plain concatenation gives one valid stream,
    // in which the second SPS arrives mid-stream.
    std::vector<uint8_t> both = small;
    both.insert(both.end(), large.begin(), large.end());
    const std::string path = codecstreams::WrittenFile("two-sizes.h264", both);
    const ParseRun run = Parse(both);
    EXPECT_EQ(Violations(), std::vector<std::string>{});
    ASSERT_EQ(run.sps.size(), 2u);
    // 352 / 16 = 22 macroblocks, against 176 / 16 = 11 in the first stream.
    EXPECT_EQ(run.sps[1].PicWidthInMbs, 22);
    // Checks the SPS in use after the run, not merely the one parsed last.
    EXPECT_EQ(Session()->core.params.activeSps->PicWidthInMbs, 22);
    // Read from the joined file, so the expected order covers the pictures on both sides of the
    // size change.
    const auto order = codecstreams::ReadCodedPictureNumbers(path);
    ASSERT_TRUE(order);
    EXPECT_EQ(run.OutputOrder(), *order);
}

// A 4x4 or 8x8 matrix in raster order to the zig-zag order in which lists are coded.
std::vector<uint8_t> ZigZag(const std::vector<uint8_t>& raster) {
    // Entry i is the raster index of the i-th coded value: k4x4[2] is 4, the first column of the
    // second row.
    static const uint8_t k4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
    static const uint8_t k8x8[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                     12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                     35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                     58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    std::vector<uint8_t> coded;
    for (size_t i = 0; i < raster.size(); ++i) {
        // Anything but 16 values takes the 8x8 table, so the input must hold 16 or 64; a longer
        // one would index past the table's end.
        coded.push_back(raster[raster.size() == 16 ? k4x4[i] : k8x8[i]]);
    }
    return coded;
}

TEST_F(ParseCases, ScalingListsAreTheMatricesGivenToTheEncoder) {
    // Six 4x4 matrices (intra Y, U, V, inter Y, U, V) and the two 8x8 ones, every value its own except
    // that U and V share one (the encoder keeps one chroma matrix and leaves the V list out, so that the
    // decoder takes the previous list).
    const char* names[] = {"INTRA4X4_LUMA",    "INTRA4X4_CHROMAU", "INTRA4X4_CHROMAV", "INTER4X4_LUMA",
                           "INTER4X4_CHROMAU", "INTER4X4_CHROMAV", "INTRA8X8_LUMA",    "INTER8X8_LUMA"};
    std::vector<std::vector<uint8_t>> matrices;
    std::ostringstream out;
    for (uint32_t m = 0; m < 8; ++m) {
        const uint32_t size = m < 6 ? 16 : 64;
        std::vector<uint8_t> raster;
        out << names[m] << " =\n";
        // V takes the number of its U matrix: 2 becomes 1 and 5 becomes 4, so both are written
        // with equal values.
        const uint32_t base = m == 2 || m == 5 ? m - 1 : m;
        for (uint32_t i = 0; i < size; ++i) {
            // Values rise by one per position, so a wrong scan order shows, and the start moves by
            // 3 per matrix, so swapped lists show. The largest is 10 + 7 * 3 + 63 = 94, which fits
            // a byte.
            raster.push_back(static_cast<uint8_t>(10 + base * 3 + i));
            // The conversion to int makes the stream print a number; a uint8_t would be written as
            // a character.
            out << int{raster.back()} << (i + 1 == size ? "\n" : ",");
        }
        matrices.push_back(raster);
    }
    const std::string text = out.str();
    const std::string file =
        codecstreams::WrittenFile("matrices.cqm", std::vector<uint8_t>(text.begin(), text.end()));
    const ParseRun run = Parse(codecstreams::ReadBytes(
        Stream("cqm-file", codecstreams::X264Arguments(176, 144, 2, "cqmfile=" + file))));
    ASSERT_EQ(run.scalingLists.size(), 1u); // the PPS's
    std::vector<uint8_t> expected;
    for (const std::vector<uint8_t>& matrix : matrices) {
        const std::vector<uint8_t> coded = ZigZag(matrix);
        expected.insert(expected.end(), coded.begin(), coded.end());
    }
    // Six lists of 16 and two of 64 make 96 + 128 = 224 bytes, the 4x4 lists first.
    const std::vector<uint8_t> ours(run.scalingLists[0].begin(), run.scalingLists[0].begin() + 224);
    // The offset in the message locates the fault: byte 100 is coded position 4 of the intra 8x8
    // list, which starts at 96.
    const auto differ = std::mismatch(ours.begin(), ours.end(), expected.begin());
    EXPECT_EQ(differ.first, ours.end()) << "first difference at byte " << (differ.first - ours.begin());
}

TEST_F(ParseCases, JvtMatricesAreTheDefaultTables) {
    const ParseRun run = Parse(codecstreams::ReadBytes(
        Stream("cqm-jvt-lists", codecstreams::X264Arguments(176, 144, 2, "cqm=jvt"))));
    ASSERT_EQ(run.scalingLists.size(), 1u);
    // Tables 7-3 and 7-4 of ITU-T H.264, in zig-zag order: intra lists 0-2, inter lists 3-5, 8x8 intra,
    // inter.
    const std::vector<uint8_t> intra4 = {6, 13, 13, 20, 20, 20, 28, 28, 28, 28, 32, 32, 32, 37, 37, 42};
    const std::vector<uint8_t> inter4 = {10, 14, 14, 20, 20, 20, 24, 24, 24, 24, 27, 27, 27, 30, 30, 34};
    const std::vector<uint8_t> intra8 = {6,  10, 10, 13, 11, 13, 16, 16, 16, 16, 18, 18, 18, 18, 18, 23,
                                         23, 23, 23, 23, 23, 25, 25, 25, 25, 25, 25, 25, 27, 27, 27, 27,
                                         27, 27, 27, 27, 29, 29, 29, 29, 29, 29, 29, 31, 31, 31, 31, 31,
                                         31, 33, 33, 33, 33, 33, 36, 36, 36, 36, 38, 38, 38, 40, 40, 42};
    const std::vector<uint8_t> inter8 = {9,  13, 13, 15, 13, 15, 17, 17, 17, 17, 19, 19, 19, 19, 19, 21,
                                         21, 21, 21, 21, 21, 22, 22, 22, 22, 22, 22, 22, 24, 24, 24, 24,
                                         24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 27, 27, 27, 27, 27,
                                         27, 28, 28, 28, 28, 28, 30, 30, 30, 30, 32, 32, 32, 33, 33, 35};
    std::vector<uint8_t> expected;
    // Each 4x4 default stands three times, for Y, U and V, giving the same 224-byte layout as in
    // the test above.
    for (const std::vector<uint8_t>* list :
         {&intra4, &intra4, &intra4, &inter4, &inter4, &inter4, &intra8, &inter8}) {
        expected.insert(expected.end(), list->begin(), list->end());
    }
    EXPECT_EQ(std::vector<uint8_t>(run.scalingLists[0].begin(), run.scalingLists[0].begin() + 224), expected);
}

// One macroblock per slice gives 80 * 45 = 3600 slices a picture, far beyond the 500 kept. Both
// pictures must still come out.
TEST_F(ParseCases, APictureKeepsFiveHundredSlicesAndDropsTheRest) {
    const std::string path =
        Stream("one-mb-slices-720p", codecstreams::X264Arguments(1280, 720, 2, "slice-max-mbs=1"));
    const auto trace = codecstreams::TraceHeaders(path);
    ASSERT_TRUE(trace);
    ASSERT_EQ(trace->packets, 2u);
    // Confirms that the encoder really produced the overflow before the parser is judged on it.
    EXPECT_EQ(trace->titled("Slice Header", 0).size(), 3600u);
    const ParseRun run = Parse(codecstreams::ReadBytes(path));
    ASSERT_EQ(run.pictures.size(), 2u);
    for (const PictureRecord& picture : run.pictures) {
        EXPECT_EQ(picture.slices.size(), 500u);
        // With one macroblock per slice, slice n starts at macroblock n, so 499 in the last entry
        // shows that the first 500 were kept and later ones did not overwrite them.
        EXPECT_EQ(picture.slices.back().header.first_mb_in_slice, 499u);
    }
    EXPECT_TRUE(host->logged("Slice error type H264_SLICES_NUM_OVERFLOW"));
    EXPECT_EQ(Violations(), std::vector<std::string>{});
}

} // namespace
} // namespace h264e2e
