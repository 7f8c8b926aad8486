// The host-side H.265 parameter builder on x265 streams and on streams of the project's header writer,
// against ffprobe (display order, sizes), and on malformed traces.
#include <gtest/gtest.h>

#include <algorithm>

#include "h265_writer.h"
#include "host_parsed_checks.h"
#include "host_parsed_h265.h"
#include "host_parsed_units.h"
#include "stream_cache.h"
#include "trace_reader.h"

namespace {

using codecsim::H265PictureParameters;
using codecsim::HostParsedStream;
using Bytes = std::vector<uint8_t>;

// Encodes a synthetic test picture sequence with x265 and returns the file's path, or an empty
// string with a recorded failure. The name identifies the stream, so tests that share a name must
// pass the same options, as those using hp-h265-open-gop.265 do.
std::string X265(const std::string& name, const std::string& size, uint32_t frames, const std::string& params,
                 const std::string& extra = "-pix_fmt yuv420p") {
    const auto path = codecstreams::CachedStream(
        name, "-f lavfi -i testsrc2=size=" + size + ":rate=25 -frames:v " + std::to_string(frames) + " " +
                  extra + " -c:v libx265 -x265-params 'log-level=error:" + params + "' -f hevc");
    EXPECT_TRUE(path.has_value()) << name;
    return path.value_or("");
}

// Here the builder gets the trace as text. If tracing fails, the failure is recorded and the text
// is empty, so callers assert on the error before they use the pictures.
HostParsedStream Build(const std::string& path) {
    const auto text = codecstreams::TraceText(path);
    EXPECT_TRUE(text.has_value());
    return codecsim::BuildH265Pictures(codecstreams::ReadBytes(path), text.value_or(""));
}

// What every picture's references must be: entries of live buffers other than the current one, the
// current sets pointing at entries before (StCurrBefore) or after (StCurrAfter) the picture.
void ExpectCoherentReferences(const HostParsedStream& built) {
    for (const auto& picture : built.pictures) {
        const H265PictureParameters& p = *picture.h265;
        for (size_t i = 0; i < 15; ++i) {
            if (p.RefPicList[i] == 0x7f) {
                continue;
            }
            // Bit 7 of an entry is a flag, so only the lower seven bits are compared with the
            // current picture's buffer.
            EXPECT_NE(p.RefPicList[i] & 0x7f, p.CurrPic) << picture.decodeIndex;
            EXPECT_LT(p.RefPicList[i] & 0x7f, built.outputBuffers);
        }
        // These sets hold positions in RefPicList, not buffer indexes, and 0xff marks an unused
        // place. The value must be tested before it is used as an index into PicOrderCntValList.
        for (const uint8_t e : p.RefPicSetStCurrBefore) {
            if (e != 0xff) {
                EXPECT_LT(p.PicOrderCntValList[e], p.CurrPicOrderCntVal) << picture.decodeIndex;
            }
        }
        // Pictures after the current one in order can be references only because they were decoded
        // earlier, which is how B pictures look ahead.
        for (const uint8_t e : p.RefPicSetStCurrAfter) {
            if (e != 0xff) {
                EXPECT_GT(p.PicOrderCntValList[e], p.CurrPicOrderCntVal) << picture.decodeIndex;
            }
        }
    }
}

TEST(HostParsedH265, X265StreamsMatchFfprobe) {
    // pictures is the number the builder must deliver, stated apart from the comparison with
    // ffprobe.
    struct Case {
        std::string path;
        uint32_t pictures;
    };
    const std::string first = X265("hp-h265-a.265", "64x64", 6, "bframes=2:keyint=6");
    const std::string second = X265("hp-h265-b.265", "96x64", 5, "bframes=1");
    // Two complete streams of different sizes joined end to end: 6 + 5 = 11 pictures. The second
    // brings its own parameter sets, so the size changes and the order counts start again in the
    // middle of one file.
    Bytes both = codecstreams::ReadBytes(first);
    const Bytes more = codecstreams::ReadBytes(second);
    both.insert(both.end(), more.begin(), more.end());
    const Case cases[] = {
        {X265("hp-h265-pyramid.265", "64x64", 17, "bframes=4:b-pyramid=1:keyint=16"), 17},
        {X265("hp-h265-open-gop.265", "64x64", 20, "bframes=3:keyint=8:min-keyint=8:open-gop=1:scenecut=0"),
         20},
        {X265("hp-h265-10bit.265", "64x48", 6, "bframes=2", "-pix_fmt yuv420p10le"), 6},
        {X265("hp-h265-slices.265", "64x128", 5, "slices=3:bframes=1"), 5},
        {X265("hp-h265-refs.265", "64x64", 12, "ref=6:bframes=0"), 12},
        {codecstreams::WrittenFile("hp-h265-size-change.265", both), 11},
    };
    for (const Case& c : cases) {
        const HostParsedStream built = Build(c.path);
        ASSERT_EQ(built.error, "") << c.path;
        EXPECT_EQ(built.pictures.size(), c.pictures) << c.path;
        EXPECT_EQ(codecstreams::CompareWithProbe(c.path, built), std::vector<std::string>{}) << c.path;
        ExpectCoherentReferences(built);
    }
}

TEST(HostParsedH265, ParametersOfTheSequenceAndPicture) {
    const HostParsedStream built =
        Build(X265("hp-h265-10bit.265", "64x48", 6, "bframes=2", "-pix_fmt yuv420p10le"));
    ASSERT_EQ(built.error, "");
    const H265PictureParameters& p = *built.pictures[0].h265;
    EXPECT_EQ(p.wFormatAndSequenceInfoFlags & 3u, 1u);        // 4:2:0
    // The field holds the depth minus 8, so 10 bits give 2. The chroma depth follows in the next
    // three bits.
    EXPECT_EQ((p.wFormatAndSequenceInfoFlags >> 3) & 7u, 2u); // luma depth 10
    EXPECT_EQ((p.wFormatAndSequenceInfoFlags >> 6) & 7u, 2u);
    // The size is stored in units of the smallest coding block, so it is shifted back to samples.
    // With blocks of 8 samples, 8 << 3 = 64 here and 6 << 3 = 48 below.
    EXPECT_EQ(p.PicWidthInMinCbsY << (p.log2_min_luma_coding_block_size_minus3 + 3), 64);
    EXPECT_EQ(p.PicHeightInMinCbsY << (p.log2_min_luma_coding_block_size_minus3 + 3), 48);
    EXPECT_EQ(p.scalingMatricesPresent, 0u);
    // Even without scaling matrices the lists are filled with the neutral 16, not left at zero.
    EXPECT_EQ(p.scalingLists.lists8x8[0][63], 16);

    // x265's default lists: table 7-6 of the standard.
    const HostParsedStream scaled = Build(X265("hp-h265-scaling.265", "64x64", 2, "scaling-list=default"));
    ASSERT_EQ(scaled.error, "");
    const H265PictureParameters& s = *scaled.pictures[0].h265;
    EXPECT_EQ(s.scalingMatricesPresent, 1u);
    EXPECT_EQ(s.dwCodingParamToolFlags & 1u, 1u);
    // The last entries differ between the default lists, 115 for intra and 91 for inter, so they
    // show that each list went to its own place. The 4x4 default is flat, hence 16 below.
    EXPECT_EQ(s.scalingLists.lists8x8[0][63], 115);
    EXPECT_EQ(s.scalingLists.lists8x8[3][63], 91);
    EXPECT_EQ(s.scalingLists.lists4x4[0][0], 16);
}

// The NAL unit types of the pictures (their first slice segments) in decode order.
std::vector<int64_t> PictureTypes(const std::string& path) {
    std::vector<int64_t> types;
    const auto trace = codecstreams::TraceHeaders(path);
    for (const auto* unit : trace->titled("Slice Segment Header")) {
        // Later segments of a picture are passed over, so the result has one type for each picture
        // and can be indexed alongside the builder's pictures, as long as none was left out there.
        if (unit->value("first_slice_segment_in_pic_flag") == 1) {
            types.push_back(unit->type());
        }
    }
    return types;
}

// A key picture every 8 frames puts random access points inside a stream of 20 frames, and with
// scene cuts off their places depend on the interval alone. Both tests below use the same stream.
const char* const kOpenGop = "bframes=3:keyint=8:min-keyint=8:open-gop=1:scenecut=0";

// An open GOP: the RASL pictures after a CRA refer across it, to pictures before the CRA in order.
TEST(HostParsedH265, OpenGopKeepsReferencesAcrossTheRandomAccessPoint) {
    const std::string path = X265("hp-h265-open-gop.265", "64x64", 20, kOpenGop);
    const HostParsedStream built = Build(path);
    ASSERT_EQ(built.error, "");
    const std::vector<int64_t> types = PictureTypes(path);
    // types[i] and pictures[i] must describe the same picture, which fails as soon as the builder
    // leaves one out.
    ASSERT_EQ(types.size(), built.pictures.size());
    int32_t craPoc = 0;
    uint32_t rasl = 0;
    for (size_t i = 0; i < types.size(); ++i) {
        const H265PictureParameters& p = *built.pictures[i].h265;
        // 21 is the NAL unit type of a CRA picture; 8 and 9 are the two types of RASL pictures.
        // These follow the CRA in decoding order but come before it in output order, so craPoc is
        // already set when they are reached.
        if (types[i] == 21) {
            craPoc = p.CurrPicOrderCntVal;
        } else if (types[i] == 8 || types[i] == 9) {
            ++rasl;
            EXPECT_LT(p.CurrPicOrderCntVal, craPoc);
            bool across = false;
            for (const uint8_t e : p.RefPicSetStCurrBefore) {
                across = across || (e != 0xff && p.PicOrderCntValList[e] < craPoc);
            }
            EXPECT_TRUE(across) << i;
        }
    }
    // Without a single RASL picture the loop would pass without having tested anything.
    EXPECT_GT(rasl, 0u);
}

// A stream cut at its last CRA picture starts there: its RASL pictures are not sent, and ffprobe shows
// none of them either.
TEST(HostParsedH265, RaslPicturesOfTheFirstCraAreNotSent) {
    const std::string path = X265("hp-h265-open-gop.265", "64x64", 20, kOpenGop);
    const Bytes bytes = codecstreams::ReadBytes(path);
    const HostParsedStream whole = Build(path);
    ASSERT_EQ(whole.error, "");
    const std::vector<int64_t> types = PictureTypes(path);
    // The search runs from the end, so cra is the distance of the last CRA picture from the end.
    // If there is none it equals the size, which the next assertion catches before the
    // subtraction.
    const size_t cra = static_cast<size_t>(std::find(types.rbegin(), types.rend(), 21) - types.rbegin());
    ASSERT_LT(cra, types.size());
    // Turns the distance from the end into an index from the start: with 20 types and a distance
    // of 3, 20 - 1 - 3 = 16.
    const size_t at = types.size() - 1 - cra;
    const auto rasl = std::count_if(types.begin() + static_cast<long>(at), types.end(),
                                    [](int64_t t) { return t == 8 || t == 9; });
    // The cut must leave RASL pictures to drop, or the count below would prove nothing.
    ASSERT_GT(rasl, 0);
    const std::string cutPath = codecstreams::WrittenFile(
        "hp-h265-from-cra.265",
        Bytes(bytes.begin() + static_cast<long>(whole.pictures[at].streamOffset), bytes.end()));
    const HostParsedStream fromCra = Build(cutPath);
    ASSERT_EQ(fromCra.error, "");
    // What remains is the CRA picture and those after it, less the RASL pictures, whose references
    // were cut away. With 20 types, the CRA at 16 and two RASL pictures, that is 20 - 16 - 2 = 2.
    EXPECT_EQ(fromCra.pictures.size(), types.size() - at - static_cast<size_t>(rasl));
    EXPECT_EQ(codecstreams::CompareWithProbe(cutPath, fromCra), std::vector<std::string>{});
}

TEST(HostParsedH265, MalformedTracesAreRefusedWithTheirLine) {
    const std::string path = X265("hp-h265-small.265", "64x64", 3, "bframes=1");
    const auto text = codecstreams::TraceText(path);
    ASSERT_TRUE(text.has_value());
    const Bytes bytes = codecstreams::ReadBytes(path);
    // The unedited trace has to pass first, so that a refusal below is due to the edit.
    ASSERT_EQ(codecsim::BuildH265Pictures(bytes, *text).error, "");
    auto withValue = [&](const std::string& name, const std::string& value) {
        std::string changed = *text;
        // Searching from the first packet passes over headers printed before it, and the spaces
        // keep the name from matching part of a longer one.
        const size_t at = changed.find(" " + name + " ", changed.find("Packet:"));
        const size_t equals = changed.find("= ", at);
        return changed.replace(equals + 2, changed.find('\n', equals) - equals - 2, value);
    };
    // 13 and 17 are each one above their limit. PPS 7 is a number the stream does not define, and
    // "x" is no number at all, which is reported like a value out of range. The last trace lacks
    // the final slice that the stream still holds.
    const std::pair<std::string, std::string> cases[] = {
        {withValue("log2_max_pic_order_cnt_lsb_minus4", "13"),
         "log2_max_pic_order_cnt_lsb_minus4 13 is outside"},
        {withValue("num_negative_pics", "17"), "num_negative_pics 17 is outside 0..16"},
        {withValue("slice_pic_parameter_set_id", "7"), "names no known PPS or SPS (PPS 7)"},
        {withValue("pic_width_in_luma_samples", "x"), "element value out of range"},
        {text->substr(0, text->rfind("Slice Segment Header")), "the trace ends before the stream's unit"},
    };
    for (const auto& [trace, error] : cases) {
        const HostParsedStream refused = codecsim::BuildH265Pictures(bytes, trace);
        EXPECT_NE(refused.error.find(error), std::string::npos) << refused.error;
        EXPECT_TRUE(refused.pictures.empty());
    }
}

// What no encoder here makes, from the header writer: long-term pictures from the slice and from the
// SPS, a set of the SPS, a set predicted from it in the slice, and non-uniform tiles.
TEST(HostParsedH265, LongTermPicturesPredictedSetsAndTilesFromTheWriter) {
    using namespace codecstreams;
    H265SpsFields sps;
    sps.longTerm = true;
    sps.longTermCandidates = {{0, true}};
    sps.ordering = {{5, 0, 0}};
    // The set has a single delta of -1. The third picture uses it as it stands, and the fourth
    // predicts its own set from it.
    sps.sets = {H265RpsFields{false, 0, false, 0, {}, {}, {{0, true}}, {}}}; // one picture back
    sps.scalingLists = true; // the 4x4 intra list coded, the others predicted from the defaults
    // These are differences, added up from a start of 8: 8 + 8 = 16, then 17, 15, 18, 18, 18, 23,
    // 22, 23, 24, 25, 26, 6, 6, 8, 12. The -20 tests a large step down.
    sps.codedList = {8, 1, -2, 3, 0, 0, 5, -1, 1, 1, 1, 1, -20, 0, 2, 4};
    H265PpsFields pps;
    pps.tiles = true;
    pps.columnsMinus1 = 1;
    pps.rowsMinus1 = 1;
    pps.uniform = false;
    // Sizes are coded for all columns and rows but the last, which takes what is left. With two of
    // each, one width and one height are enough.
    pps.widthsMinus1 = {3};
    pps.heightsMinus1 = {2};
    auto slice = [&](uint32_t type, uint32_t lsb) {
        H265SliceFields s;
        s.nalType = type;
        // Type 19 is an IDR picture and must be intra (slice type 2); the others are P slices (1).
        s.sliceType = type == 19 ? 2 : 1;
        s.pocLsb = lsb;
        // One slice covers all 2 x 2 = 4 tiles, and each tile after the first needs an entry
        // point.
        s.entryPoints = 3;
        return s;
    };
    // The writer makes no VPS, which the tool needs to read the SPS: x265's of the same size goes first.
    const Bytes x265 = codecstreams::ReadBytes(X265("hp-h265-vps.265", "176x144", 1, ""));
    const auto units = codecsim::StreamUnits(x265);
    ASSERT_FALSE(units.empty());
    // Copies the first unit only. x265's SPS, PPS and picture stay out, since the writer's own
    // follow.
    Bytes stream(x265.begin(), x265.begin() + static_cast<long>(units[0].size));
    // The type is in bits 1 to 6 of the first header byte, and 32 is a VPS: 0x40 >> 1 = 32.
    ASSERT_EQ((stream[units[0].header] >> 1) & 0x3f, 32);
    const Bytes written = WriteH265Sps(sps);
    stream.insert(stream.end(), written.begin(), written.end());
    auto add = [&](const Bytes& unit) { stream.insert(stream.end(), unit.begin(), unit.end()); };
    // Units are added in the order they depend on one another: the SPS, the PPS that refers to it,
    // then the slices that refer to the PPS.
    add(WriteH265Pps(pps, sps));
    add(WriteH265Slice(slice(19, 0), pps, sps));
    add(WriteH265Slice(slice(1, 1), pps, sps)); // refers to 0
    H265SliceFields second = slice(1, 2);       // 1, and 0 as a long-term picture by its lsb
    second.numLongTermPics = 1;
    second.longTerm = {{0, 0, true, false, 0}};
    add(WriteH265Slice(second, pps, sps));
    H265SliceFields third = slice(1, 3); // the SPS's set (2) and its long-term candidate (0)
    // The SPS's set gives 3 - 1 = 2. Picture 1 is in neither that set nor the long-term pictures,
    // so it stops being a reference here.
    third.rpsFromSps = true;
    third.numLongTermSps = 1;
    third.longTerm = {{0, 0, true, false, 0}};
    add(WriteH265Slice(third, pps, sps));
    H265SliceFields fourth = slice(1, 4); // predicted from the SPS's set by -1: 3 and 2
    // Prediction adds -1 to each delta of the SPS's set and also offers -1 itself: -1 - 1 = -2 and
    // -1, so 4 - 2 = 2 and 4 - 1 = 3. One delta plus the offset makes two candidates, hence two
    // flags.
    fourth.rps = H265RpsFields{true, 0, true, 0, {true, true}, {}, {}, {}};
    add(WriteH265Slice(fourth, pps, sps));
    const std::string path = codecstreams::WrittenFile("hp-h265-written.265", stream);
    const HostParsedStream built = Build(path);
    ASSERT_EQ(built.error, "");
    ASSERT_EQ(built.pictures.size(), 5u);
    ExpectCoherentReferences(built);
    EXPECT_EQ(built.pictures[0].streamOffset, 0u); // the parameter sets go with the first picture
    // The references of each picture as (order count, long-term), and the current sets' counts.
    auto refs = [&](size_t i) {
        std::vector<std::pair<int32_t, bool>> list;
        const H265PictureParameters& p = *built.pictures[i].h265;
        for (size_t e = 0; e < 15; ++e) {
            // Unused entries are left out, and the sort below makes the result independent of the
            // entry each reference occupies.
            if (p.RefPicList[e] != 0x7f) {
                list.emplace_back(p.PicOrderCntValList[e], (p.RefPicList[e] & 0x80) != 0);
            }
        }
        std::sort(list.begin(), list.end());
        return list;
    };
    auto count = [](const std::array<uint8_t, 8>& set) {
        return std::count_if(set.begin(), set.end(), [](uint8_t e) { return e != 0xff; });
    };
    using Refs = std::vector<std::pair<int32_t, bool>>;
    EXPECT_EQ(refs(1), (Refs{{0, false}}));
    EXPECT_EQ(refs(2), (Refs{{0, true}, {1, false}}));
    EXPECT_EQ(count(built.pictures[2].h265->RefPicSetLtCurr), 1);
    EXPECT_EQ(count(built.pictures[2].h265->RefPicSetStCurrBefore), 1);
    // Picture 1 is gone and 0 stays long-term, as the third slice asked.
    EXPECT_EQ(refs(3), (Refs{{0, true}, {2, false}}));
    EXPECT_EQ(refs(4), (Refs{{2, false}, {3, false}}));
    EXPECT_EQ(count(built.pictures[4].h265->RefPicSetStCurrBefore), 2);
    // The set predicted from has one delta. Picture 3 takes its set from the SPS without any
    // prediction in the slice, so its value is 0.
    EXPECT_EQ(built.pictures[4].h265->ucNumDeltaPocsOfRefRpsIdx, 1);
    EXPECT_EQ(built.pictures[3].h265->ucNumDeltaPocsOfRefRpsIdx, 0);
    for (size_t i = 0; i < 5; ++i) {
        // Each picture refers only to earlier ones and the order counts rise by one, so the
        // display order is the decoding order.
        EXPECT_EQ(built.pictures[i].displayIndex, i);
    }
    const H265PictureParameters& p = *built.pictures[0].h265;
    EXPECT_EQ(p.dwCodingSettingPicturePropertyFlags & (1u << 7 | 1u << 9), 1u << 7); // tiles, not uniform
    EXPECT_EQ(p.num_tile_columns_minus1, 1);
    // Stored minus 1, as coded: the first column is 4 coding tree blocks wide and the first row 3
    // high.
    EXPECT_EQ(p.column_width_minus1[0], 3);
    EXPECT_EQ(p.row_height_minus1[0], 2);
    EXPECT_EQ(p.num_long_term_ref_pics_sps, 1);
    EXPECT_EQ(p.num_short_term_ref_pic_sets, 1);
    EXPECT_NE(p.dwCodingParamToolFlags & (1u << 17), 0u); // long_term_ref_pics_present_flag
    // nextCoef from 8 plus each delta (clause 7.4.5), then table 7-6 for a predicted 8x8 list.
    EXPECT_EQ(p.scalingLists.lists4x4[0],
              (std::array<uint8_t, 16>{16, 17, 15, 18, 18, 18, 23, 22, 23, 24, 25, 26, 6, 6, 8, 12}));
    EXPECT_EQ(p.scalingLists.lists4x4[1][0], 16);
    EXPECT_EQ(p.scalingLists.lists8x8[3][63], 91);
    EXPECT_EQ(p.scalingLists.dc32x32[0], 16);
    EXPECT_EQ(p.scalingMatricesPresent, 1u);
}

} // namespace
