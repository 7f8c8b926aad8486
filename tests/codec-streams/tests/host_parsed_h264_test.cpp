// The host-side H.264 parameter builder on streams of x264 and of the project's header writer, against
// ffprobe (display order, sizes) and ffmpeg's decoder (order counts), and on malformed traces.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "decoder_reports.h"
#include "h264_writer.h"
#include "host_parsed_checks.h"
#include "host_parsed_h264.h"
#include "stream_cache.h"
#include "trace_reader.h"
#include "x264_stream.h"

namespace {

using codecsim::H264PictureParameters;
using codecsim::HostParsedStream;
using codecstreams::Operation;
using codecstreams::PpsFields;
using codecstreams::SliceFields;
using codecstreams::SpsFields;
using Bytes = std::vector<uint8_t>;

// A failed trace is recorded without stopping: the builder then gets an empty HeaderTrace and the
// caller still receives a HostParsedStream. That is why callers assert on its error before they
// index pictures.
HostParsedStream Build(const std::string& path) {
    const auto trace = codecstreams::TraceHeaders(path);
    EXPECT_TRUE(trace.has_value());
    return codecsim::BuildH264Pictures(codecstreams::ReadBytes(path),
                                       trace ? *trace : codecsim::HeaderTrace{});
}

// The order counts of ffmpeg's decoder (the first slice of each picture) against the builder's, each
// counted from the last IDR picture before it (the decoder counts type-0 order counts from 65536).
void ExpectDecoderOrderCounts(const std::string& path, const HostParsedStream& built) {
    const auto pict = codecstreams::ReadDebugPict(path);
    ASSERT_TRUE(pict.has_value());
    std::vector<codecstreams::PictSlice> firsts;
    for (const auto& slice : *pict) {
        // Slices are numbered from 1 within a picture, so a picture of four slices adds one entry
        // here, not four. A field counts as a picture of its own, as it does in the builder's
        // list.
        if (slice.slice == 1) {
            firsts.push_back(slice);
        }
    }
    // The loop below indexes both lists by the same i, so a different length must end the function
    // here. The assertion returns from this helper only; the calling test goes on.
    ASSERT_EQ(firsts.size(), built.pictures.size()) << path;
    int32_t decoderBase = 0;
    int32_t builderBase = 0;
    for (size_t i = 0; i < firsts.size(); ++i) {
        const auto& s = firsts[i];
        // A field has only the order count of its own parity. A frame's is the smaller of its two,
        // so top 8 and bottom 9 give 8.
        const int32_t decoderPoc = s.structure == 'T'   ? s.pocTop
                                   : s.structure == 'B' ? s.pocBottom
                                                        : std::min(s.pocTop, s.pocBottom);
        // Both bases move at an IDR picture, before the comparison. If the decoder reports 65536
        // for the IDR picture and 65540 for the next one while the builder has 0 and 4, both
        // differences are 4. The IDR picture itself compares 0 with 0.
        if (s.idr) {
            decoderBase = decoderPoc;
            builderBase = built.pictures[i].poc;
        }
        EXPECT_EQ(built.pictures[i].poc - builderBase, decoderPoc - decoderBase) << path << " picture " << i;
    }
}

// Every live reference names a buffer no other live picture holds, and never the current one (unless it
// is the first field of the current frame).
void ExpectDistinctBuffers(const HostParsedStream& built) {
    for (const auto& picture : built.pictures) {
        const H264PictureParameters& p = *picture.h264;
        std::vector<uint8_t> seen;
        for (size_t i = 0; i < 16; ++i) {
            // The low seven bits are the buffer index and bit 7 is a flag, so the flag is masked
            // off before indexes are compared. Entries marked as non-existing are skipped too,
            // since no decoded picture stands behind them.
            const uint8_t index = p.RefFrameList[i] & 0x7f;
            if (index == codecsim::HOST_PARSED_NO_PICTURE || ((p.NonExistingFrameFlags >> i) & 1) != 0) {
                continue;
            }
            EXPECT_LT(index, built.outputBuffers);
            EXPECT_TRUE(std::find(seen.begin(), seen.end(), index) == seen.end()) << picture.decodeIndex;
            seen.push_back(index);
            // The two fields of a frame share one buffer, so a second field may list the index it
            // is itself being decoded into. For a frame or a first field that would mean reading
            // the buffer being written.
            if (!picture.secondField) {
                EXPECT_NE(index, p.CurrPic & 0x7f) << picture.decodeIndex;
            }
        }
    }
}

// One encoder run: name is both the stem of the stream's file and the label of failures, and
// params are x264 options joined by colons.
struct X264Case {
    const char* name;
    uint32_t width;
    uint32_t height;
    uint32_t frames;
    const char* params;
};

TEST(HostParsedH264, X264StreamsMatchTheTools) {
    // Each row stresses one thing: reordering with B pictures as references, a full reference
    // list, several slices in a picture, interlaced coding, and a size that is no multiple of 16.
    // For the last, 70x50 is coded as 80x64, so sizes agree with ffprobe only if the cropping is
    // applied.
    const X264Case cases[] = {
        {"hp-bpyramid", 64, 48, 20, "bframes=3:b-pyramid=normal:keyint=9:min-keyint=9:scenecut=0"},
        {"hp-ref16", 64, 48, 20, "ref=16:bframes=0"},
        {"hp-ref16-b", 64, 48, 24, "ref=16:bframes=2:b-pyramid=normal"},
        {"hp-slices", 64, 64, 8, "slices=4:bframes=1"},
        {"hp-mbaff", 64, 64, 8, "interlaced=1:bframes=2"},
        {"hp-cropped", 70, 50, 5, "bframes=1"},
    };
    for (const X264Case& c : cases) {
        const auto path = codecstreams::X264Stream(
            std::string(c.name) + ".264", codecstreams::X264Arguments(c.width, c.height, c.frames, c.params));
        ASSERT_TRUE(path.has_value()) << c.name;
        const HostParsedStream built = Build(*path);
        // Everything after this reads the built pictures, so an error ends the whole test and not
        // just this row.
        ASSERT_EQ(built.error, "") << c.name;
        // The comparison returns its differences as strings. Expecting an empty list makes a
        // failure print them.
        EXPECT_EQ(codecstreams::CompareWithProbe(*path, built), std::vector<std::string>{}) << c.name;
        ExpectDecoderOrderCounts(*path, built);
        ExpectDistinctBuffers(built);
        // The pictures' bytes are the stream, cut at the access units.
        size_t total = 0;
        for (const auto& picture : built.pictures) {
            // Each picture must start at the byte where the one before it ended, and the first at
            // byte 0, so parameter sets ahead of a picture belong to some picture's data.
            EXPECT_EQ(picture.streamOffset, total) << c.name;
            total += picture.data.size();
            EXPECT_EQ(picture.h264->ContinuationFlag, 1);
            EXPECT_NE(picture.h264->scalingMatricesPresent, 0u);
        }
        // Together with the offsets above, this shows that no byte is lost at the end of the
        // stream.
        EXPECT_EQ(total, codecstreams::ReadBytes(*path).size()) << c.name;
    }
}

TEST(HostParsedH264, SixteenReferencesAndMbaffReachTheParameters) {
    const auto ref16 =
        codecstreams::X264Stream("hp-ref16.264", codecstreams::X264Arguments(64, 48, 20, "ref=16:bframes=0"));
    ASSERT_TRUE(ref16.has_value());
    const HostParsedStream many = Build(*ref16);
    ASSERT_EQ(many.error, "");
    // With no B pictures, the last of 20 frames has 19 earlier ones to draw on, more than the 16
    // entries of the list, so the list must be full.
    const H264PictureParameters& last = *many.pictures.back().h264;
    EXPECT_EQ(last.num_ref_frames, 16);
    // 0x7f marks an unused entry, so this counts the entries in use.
    EXPECT_EQ(std::count_if(last.RefFrameList.begin(), last.RefFrameList.end(),
                            [](uint8_t e) { return e != 0x7f; }),
              16);
    // Each entry has two bits, one for each field. Sixteen frames with both fields in use as
    // references fill all 32 bits.
    EXPECT_EQ(last.UsedForReferenceFlags, 0xFFFFFFFFu);

    const auto mbaff = codecstreams::X264Stream(
        "hp-mbaff.264", codecstreams::X264Arguments(64, 64, 8, "interlaced=1:bframes=2"));
    ASSERT_TRUE(mbaff.has_value());
    const HostParsedStream frames = Build(*mbaff);
    ASSERT_EQ(frames.error, "");
    // The lowest two bits are read together: bit 0 would mark a field picture, and bit 1 marks a
    // frame with macroblock-adaptive coding.
    const uint16_t bits = frames.pictures[0].h264->wBitFields;
    EXPECT_EQ(bits & 3u, 2u);                                       // a frame, MbaffFrameFlag
    EXPECT_EQ(bits & (1u << 12), 0u);                               // not frame_mbs_only
    EXPECT_EQ(frames.pictures[0].h264->wFrameHeightInMbsMinus1, 1); // two map units of 32 lines
}

TEST(HostParsedH264, ScalingListsAreFlatUnlessCoded) {
    const auto flat =
        codecstreams::X264Stream("hp-flat.264", codecstreams::X264Arguments(32, 32, 2, "bframes=0"));
    const auto jvt = codecstreams::X264Stream("hp-cqm-jvt.264",
                                              codecstreams::X264Arguments(32, 32, 2, "bframes=0:cqm=jvt"));
    ASSERT_TRUE(flat && jvt);
    // The builder's error is not asserted here, so at() is used: on an empty picture list it
    // throws, which gtest reports as a failure, where an index would be undefined behaviour.
    const auto flatLists = Build(*flat).pictures.at(0).h264->scalingLists;
    // 16 is the neutral weight, so a stream that codes no matrix must still hand over lists filled
    // with 16, not zeros.
    for (const auto& list : flatLists.list4x4) {
        EXPECT_TRUE(std::all_of(list.begin(), list.end(), [](uint8_t v) { return v == 16; }));
    }
    const auto jvtLists = Build(*jvt).pictures.at(0).h264->scalingLists;
    // Default_4x4_Intra, Default_4x4_Inter and the first entries of the 8x8 defaults (tables 7-3, 7-4).
    EXPECT_EQ(jvtLists.list4x4[0],
              (std::array<uint8_t, 16>{6, 13, 13, 20, 20, 20, 28, 28, 28, 28, 32, 32, 32, 37, 37, 42}));
    EXPECT_EQ(jvtLists.list4x4[5],
              (std::array<uint8_t, 16>{10, 14, 14, 20, 20, 20, 24, 24, 24, 24, 27, 27, 27, 30, 30, 34}));
    // The first and last entries are enough to tell the intra list (6 to 42) from the inter one (9
    // to 35).
    EXPECT_EQ(jvtLists.list8x8[0][0], 6);
    EXPECT_EQ(jvtLists.list8x8[0][63], 42);
    EXPECT_EQ(jvtLists.list8x8[1][0], 9);
    EXPECT_EQ(jvtLists.list8x8[1][63], 35);

    // A list of x264's matrix file, in raster order there, coded in zig-zag order with delta_scale.
    const std::string matrix = "INTRA4X4_LUMA =\n16,17,18,19,\n20,21,22,23,\n24,25,26,27,\n28,29,30,31\n";
    // x264 takes the matrix from a file, so the text is written out first and its path goes into
    // the encoder's options.
    const std::string cfg = codecstreams::WrittenFile("hp-cqm.cfg", Bytes(matrix.begin(), matrix.end()));
    const auto coded = codecstreams::X264Stream(
        "hp-cqm-file.264", codecstreams::X264Arguments(32, 32, 2, "bframes=0:cqmfile=" + cfg));
    ASSERT_TRUE(coded.has_value());
    const HostParsedStream built = Build(*coded);
    ASSERT_EQ(built.error, "");
    // The parameters keep the zig-zag order of the bitstream. The scan visits raster positions 0,
    // 1, 4, 8, 5, 2 and so on, and as the raster values run from 16 to 31, the list starts 16, 17,
    // 20, 24, 21, 18. A builder that reordered to raster would give 16, 17, 18, 19.
    EXPECT_EQ(built.pictures[0].h264->scalingLists.list4x4[0],
              (std::array<uint8_t, 16>{16, 17, 20, 24, 21, 18, 19, 22, 25, 28, 29, 26, 23, 27, 30, 31}));
}

// Streams of the header writer: I_PCM and skipped macroblocks that ffmpeg decodes.
class WrittenH264 : public ::testing::Test {
protected:
    // Fills the slice fields of one picture. The slice types used here are the ones that hold for
    // a whole picture: 7 is I, 5 is P and 6 is B. A refIdc of 0 makes a picture that later ones
    // cannot refer to, and idr selects NAL unit type 5 in place of 1.
    static SliceFields Frame(uint32_t frameNum, uint32_t pocLsb, uint32_t type, uint32_t refIdc = 2,
                             bool idr = false) {
        SliceFields s;
        s.nalType = idr ? 5 : 1;
        s.refIdc = refIdc;
        s.sliceType = type;
        s.frameNum = frameNum;
        s.pocLsb = pocLsb;
        return s;
    }
    // Encodes the slice with the fixture's sps and pps as they are at this moment. Set both before
    // the first Add and leave them alone until Write, which codes the parameter sets from the same
    // fields; otherwise the slices would not match the sets in front of them.
    void Add(const SliceFields& slice) {
        const Bytes picture = codecstreams::Picture(sps, pps, slice);
        stream.insert(stream.end(), picture.begin(), picture.end());
    }
    // Puts one copy of the parameter sets in front of the pictures added so far, then builds and
    // compares the result. compareOrder governs the ffprobe comparison only; the decoder's order
    // counts and the buffers are compared either way. The added pictures stay in stream, so a test
    // that writes a second stream must clear it first.
    HostParsedStream Write(const std::string& name, bool compareOrder = true) {
        Bytes whole = codecstreams::ParameterSets(sps, pps);
        whole.insert(whole.end(), stream.begin(), stream.end());
        path = codecstreams::WrittenFile(name, whole);
        HostParsedStream built = Build(path);
        // This does not stop the test, so callers assert the number of pictures before they index
        // them.
        EXPECT_EQ(built.error, "") << name;
        if (compareOrder) {
            EXPECT_EQ(codecstreams::CompareWithProbe(path, built), std::vector<std::string>{}) << name;
        }
        ExpectDecoderOrderCounts(path, built);
        ExpectDistinctBuffers(built);
        return built;
    }
    // The (frame_num or LongTermFrameIdx, long-term) pairs of a picture's references, in list order.
    static std::vector<std::pair<uint32_t, bool>> References(const H264PictureParameters& p) {
        std::vector<std::pair<uint32_t, bool>> refs;
        for (size_t i = 0; i < 16; ++i) {
            if (p.RefFrameList[i] != 0x7f) {
                // Bit 7 of an entry marks a long-term reference, and it decides how the number in
                // FrameNumList is to be read.
                refs.emplace_back(p.FrameNumList[i], (p.RefFrameList[i] & 0x80) != 0);
            }
        }
        // Sorting by number, then short-term before long-term, keeps the expectations independent
        // of which entry a reference occupies.
        std::sort(refs.begin(), refs.end());
        return refs;
    }

    SpsFields sps;
    PpsFields pps;
    // The coded pictures only; Write adds the parameter sets in front of them.
    Bytes stream;
    std::string path;
};

TEST_F(WrittenH264, LongTermOperationsShapeTheReferenceList) {
    // No more than three references are held at once below, so the sliding window has nothing to
    // drop and each removal comes from a marking operation.
    sps.maxNumRefFrames = 4;
    SliceFields idr = Frame(0, 0, 7, 2, true);
    idr.longTermReference = true; // LongTermFrameIdx 0
    Add(idr);
    Add(Frame(1, 4, 5));
    SliceFields second = Frame(2, 8, 5);
    // The order matters. The IDR picture allowed only LongTermFrameIdx 0, so operation 4 first
    // raises the limit to indexes 0..2 (3 is the maximum plus 1). Operation 3 then names the
    // picture 0 + 1 before this one, 2 - 1 = frame_num 1, and gives it index 1; operation 6 gives
    // the current picture index 2.
    second.marking = {Operation{4, {3}}, Operation{3, {0, 1}}, Operation{6, {2}}}; // frame 1 to 1, self to 2
    Add(second);
    SliceFields third = Frame(3, 12, 5);
    third.marking = {Operation{2, {1}}}; // long-term 1 is no longer a reference
    Add(third);
    SliceFields fourth = Frame(4, 16, 5);
    // The operand is the distance minus 1: 4 - (0 + 1) = 3.
    fourth.marking = {Operation{1, {0}}}; // frame_num 3 is no longer a reference
    Add(fourth);
    // Needed only to make the marking of the fourth picture visible in a later list.
    Add(Frame(5, 20, 5));
    const HostParsedStream built = Write("hp-long-term.264");
    ASSERT_EQ(built.pictures.size(), 6u);
    using Refs = std::vector<std::pair<uint32_t, bool>>;
    // A picture's list shows the references before its own marking is applied. Picture 2 therefore
    // still has frame 1 as short-term, although its own operation 3 turns it into long-term 1; the
    // change appears in picture 3.
    EXPECT_EQ(References(*built.pictures[1].h264), (Refs{{0, true}}));
    EXPECT_EQ(References(*built.pictures[2].h264), (Refs{{0, true}, {1, false}}));
    EXPECT_EQ(References(*built.pictures[3].h264), (Refs{{0, true}, {1, true}, {2, true}}));
    EXPECT_EQ(References(*built.pictures[4].h264), (Refs{{0, true}, {2, true}, {3, false}}));
    EXPECT_EQ(References(*built.pictures[5].h264), (Refs{{0, true}, {2, true}, {4, false}}));
}

TEST_F(WrittenH264, Mmco5RestartsOrderCountsAndFrameNums) {
    // Without this flag the slice header has no delta_pic_order_cnt_bottom, and the bottom count
    // of 9 could not be coded.
    pps.bottomFieldPicOrder = true;
    Add(Frame(0, 0, 7, 2, true));
    Add(Frame(1, 4, 5));
    SliceFields reset = Frame(2, 8, 5);
    reset.deltaPocBottom = 1; // Top 8, Bottom 9
    reset.marking = {Operation{5, {}}};
    Add(reset);
    // After operation 5 the reset picture counts as frame_num 0, so the next picture continues
    // with 1, not 3, and its order count starts again from a low value.
    Add(Frame(1, 2, 5));
    Add(Frame(2, 6, 5));
    const HostParsedStream built = Write("hp-mmco5.264");
    ASSERT_EQ(built.pictures.size(), 5u);
    // The reset picture itself is decoded with its counts as coded. Only afterwards is the smaller
    // one subtracted from both: 8 - 8 = 0 and 9 - 8 = 1.
    EXPECT_EQ(built.pictures[2].h264->CurrFieldOrderCnt, (std::array<int32_t, 2>{8, 9}));
    // The next picture sees the reset picture with order counts 0 and 1 and frame_num 0, alone.
    const H264PictureParameters& next = *built.pictures[3].h264;
    EXPECT_EQ(next.FieldOrderCntList[0], (std::array<int32_t, 2>{0, 1}));
    EXPECT_EQ(next.FrameNumList[0], 0);
    EXPECT_EQ(next.RefFrameList[1], 0x7f);
}

TEST_F(WrittenH264, AFrameNumGapLeavesNonExistingFramesBySlidingWindow) {
    // Only with this flag may a stream skip frame numbers; the skipped ones are then filled in as
    // frames that were never decoded.
    sps.gapsAllowed = true;
    sps.maxNumRefFrames = 4;
    Add(Frame(0, 0, 7, 2, true));
    Add(Frame(1, 4, 5));
    Add(Frame(5, 8, 5)); // frame_num 2, 3 and 4 are missing
    Add(Frame(6, 12, 5));
    const HostParsedStream built = Write("hp-gaps.264");
    ASSERT_EQ(built.pictures.size(), 4u);
    const H264PictureParameters& p = *built.pictures[2].h264;
    using Refs = std::vector<std::pair<uint32_t, bool>>;
    // Frames 0 and 1 are held when the gap starts. Adding 2 and 3 fills the four places, and
    // adding 4 pushes out the oldest, frame 0.
    EXPECT_EQ(References(p), (Refs{{1, false}, {2, false}, {3, false}, {4, false}})); // frame 0 slid out
    uint32_t nonExisting = 0;
    for (size_t i = 0; i < 16; ++i) {
        if (((p.NonExistingFrameFlags >> i) & 1) != 0) {
            // Frame 1 was really decoded, so only the numbers 2, 3 and 4 may carry the flag.
            EXPECT_GE(p.FrameNumList[i], 2);
            // A filled-in frame takes its place in the window as a whole frame, so both of its
            // field bits are set.
            EXPECT_EQ((p.UsedForReferenceFlags >> (2 * i)) & 3u, 3u);
            ++nonExisting;
        }
    }
    EXPECT_EQ(nonExisting, 3u);
}

TEST_F(WrittenH264, FieldPairsShareTheirBuffer) {
    sps.frameMbsOnly = false;
    // With frameMbsOnly off, a map unit covers 32 lines of the frame, so 0 here means a frame of
    // 32 lines and fields of 16.
    sps.heightInMapUnitsMinus1 = 0;
    for (uint32_t n = 0; n < 3; ++n) {
        for (const bool bottom : {false, true}) {
            // Only the very first field is an IDR picture. Its bottom field is already a P field
            // and must refer to the top one. The order counts run 0, 1, then 4, 5, then 8, 9.
            SliceFields s =
                Frame(n, 4 * n + (bottom ? 1 : 0), n == 0 && !bottom ? 7 : 5, 2, n == 0 && !bottom);
            s.field = true;
            s.bottom = bottom;
            Add(s);
        }
    }
    const HostParsedStream built = Write("hp-fields.264");
    ASSERT_EQ(built.pictures.size(), 6u);
    for (size_t i = 0; i < 6; i += 2) {
        const auto& top = built.pictures[i];
        const auto& bottom = built.pictures[i + 1];
        EXPECT_FALSE(top.secondField);
        EXPECT_TRUE(bottom.secondField);
        // Both fields name the same buffer; bit 7 of CurrPic marks the bottom field.
        EXPECT_EQ(bottom.h264->CurrPic, top.h264->CurrPic | 0x80);
        EXPECT_EQ(bottom.displayIndex, top.displayIndex);
        // The second field refers to the first field of its own frame: the top field only.
        bool ownFirstField = false;
        for (size_t e = 0; e < 16; ++e) {
            if ((bottom.h264->RefFrameList[e] & 0x7f) == (top.h264->CurrPic & 0x7f)) {
                ownFirstField = true;
                // The lower of an entry's two bits stands for the top field. The bottom field is
                // the one being decoded, so its bit must still be clear and the value is 1, not 3.
                EXPECT_EQ((bottom.h264->UsedForReferenceFlags >> (2 * e)) & 3u, 1u);
            }
        }
        EXPECT_TRUE(ownFirstField) << i;
    }
}

TEST_F(WrittenH264, OrderCountTypesOneAndTwo) {
    sps.pocType = 1;
    // The offsets form a cycle that adds 6 for every two reference frames, so reference frames 1,
    // 2 and 3 are expected at 4, 6 and 10.
    sps.offsetForRefFrame = {4, 2};
    sps.offsetForNonRefPic = -5;
    sps.offsetForTopToBottomField = 1;
    // For order count type 1 this flag puts the second delta into the slice header; shifted below
    // needs it.
    pps.bottomFieldPicOrder = true;
    Add(Frame(0, 0, 7, 2, true));
    Add(Frame(1, 0, 5));
    Add(Frame(2, 0, 6, 0)); // B, not a reference
    // The frame number is 2 again because the picture before it was not a reference and so did not
    // advance the count.
    Add(Frame(2, 0, 5));
    SliceFields shifted = Frame(3, 0, 5);
    // The top count becomes 10 + 3 = 13, and the bottom one 13 + 1 - 1 = 13. Write compares the
    // result with the decoder's.
    shifted.deltaPoc[0] = 3;
    shifted.deltaPoc[1] = -1;
    Add(shifted);
    const HostParsedStream one = Write("hp-poc1.264");
    ASSERT_EQ(one.pictures.size(), 5u);
    // A non-reference picture takes the expected count of the reference frame before it, 4 for
    // frame 1, plus its own offset of -5.
    EXPECT_EQ(one.pictures[2].h264->CurrFieldOrderCnt[0], 4 - 5);

    // Write leaves the pictures in stream, so they must go before the second one starts. The pps
    // keeps its flag, which adds nothing to the slice headers when the order count type is 2.
    stream.clear();
    sps = SpsFields{};
    sps.pocType = 2;
    Add(Frame(0, 0, 7, 2, true));
    Add(Frame(1, 0, 5));
    // Type 2 derives the output order from the decoding order, so this non-reference picture is a
    // P picture, not a B picture.
    Add(Frame(2, 0, 5, 0));
    Add(Frame(2, 0, 5));
    const HostParsedStream two = Write("hp-poc2.264");
    ASSERT_EQ(two.pictures.size(), 4u);
    EXPECT_EQ(two.pictures[2].poc, 3); // 2 x (0 + 2) - 1
    EXPECT_EQ(two.pictures[3].poc, 4);
}

// A sequence-level matrix with every list absent takes fall-back rule A: the default lists.
TEST_F(WrittenH264, AnSpsMatrixWithoutListsFallsBackToTheDefaults) {
    // The sequence parameter set has room for a scaling matrix only in the High profiles, of which
    // 100 is one.
    sps.profile = 100;
    sps.scalingMatrix = true;
    Add(Frame(0, 0, 7, 2, true));
    Add(Frame(1, 4, 5));
    const HostParsedStream built = Write("hp-sps-matrix.264");
    ASSERT_EQ(built.pictures.size(), 2u);
    const auto& lists = built.pictures[1].h264->scalingLists;
    EXPECT_EQ(lists.list4x4[2][15], 42); // Default_4x4_Intra through lists 1 and 2
    EXPECT_EQ(lists.list4x4[3][0], 10);  // Default_4x4_Inter
    // The second entries, 10 and 13, tell the intra default from the inter one; a flat list would
    // have 16 in both places.
    EXPECT_EQ(lists.list8x8[0][1], 10);
    EXPECT_EQ(lists.list8x8[1][1], 13);
}

// A trace that does not hold what the stream holds, or holds what no trace can, is refused with its line.
TEST(HostParsedH264, MalformedTracesAreRefusedWithTheirLine) {
    const auto path =
        codecstreams::X264Stream("hp-small.264", codecstreams::X264Arguments(32, 32, 3, "bframes=1"));
    ASSERT_TRUE(path.has_value());
    // The cases below edit the trace as text, so it is captured raw here instead of being read
    // through TraceHeaders.
    const auto text = codecstreams::Capture("ffmpeg -hide_banner -nostats -loglevel info -i " + *path +
                                                " -c:v copy -bsf:v trace_headers -f null -",
                                            true);
    ASSERT_TRUE(text.has_value());
    const Bytes bytes = codecstreams::ReadBytes(*path);
    // The unedited trace must be accepted, so that each refusal below can come only from its edit.
    ASSERT_EQ(codecsim::BuildH264Pictures(bytes, *text).error, "");
    // Replaces the value of the first element NAME after the first packet.
    auto withValue = [&](const std::string& name, const std::string& value) {
        std::string changed = *text;
        // The spaces around the name keep it from matching inside a longer element name. Starting
        // at the first packet skips headers that ffmpeg prints before it, which do not belong to
        // the stream's units in order.
        const size_t at = changed.find(" " + name + " ", changed.find("Packet:"));
        const size_t equals = changed.find("= ", at);
        const size_t end = changed.find('\n', equals);
        // The value starts two characters after the equals sign and runs to the end of the line:
        // for "= 66" the length is 4 - 2 = 2. The edit is made on a copy, so the cases do not
        // affect one another.
        return changed.replace(equals + 2, end - equals - 2, value);
    };
    auto without = [&](const std::string& name) {
        std::string changed = *text;
        const size_t at = changed.find(" " + name + " ", changed.find("Slice Header"));
        // The whole line goes, from the character after the previous newline up to and including
        // its own newline, so the lines around it stay intact.
        const size_t begin = changed.rfind('\n', at) + 1;
        return changed.erase(begin, changed.find('\n', at) + 1 - begin);
    };
    struct Case {
        std::string trace;
        std::string error;
    };
    // The first value does not fit in 64 bits, and 13 is one above the limit. The first
    // pic_parameter_set_id after the packet is the PPS's own, so changing it leaves the slice
    // asking for a PPS 0 that no longer exists. The last trace stops before its final slice, while
    // the stream still has that unit.
    const Case cases[] = {
        {withValue("profile_idc", "99999999999999999999"), "element value out of range"},
        {withValue("log2_max_frame_num_minus4", "13"), "log2_max_frame_num_minus4 13 is outside 0..12"},
        {withValue("nal_unit_type", "1"), "the stream's unit at byte 0 has 7"},
        {withValue("pic_parameter_set_id", "9"), "names no known PPS 0"},
        {without("frame_num"), "frame_num is missing"},
        {text->substr(0, text->rfind("Slice Header")), "the trace ends before the stream's unit"},
    };
    for (const Case& c : cases) {
        const HostParsedStream refused = codecsim::BuildH264Pictures(bytes, c.trace);
        EXPECT_NE(refused.error.find(c.error), std::string::npos) << refused.error;
        // An error must not come with the pictures built before it was found.
        EXPECT_TRUE(refused.pictures.empty());
    }
}

} // namespace
