// Streams the test writes for what no encoder here makes (field pictures, an unpaired field, POC type 1,
// long-term references with memory management operations 2, 3, 4 and 6, MMCO 5, frame_num gaps,
// no_output_of_prior_pics_flag, pan-scan and frame-packing SEI, MVC prefix and type-20 slices), with
// I_PCM and skipped macroblocks: ffmpeg first decodes each to its frames, then the firmware's parse is
// compared with ffmpeg's parsers.
#include <gtest/gtest.h>

#include <algorithm>

#include "decoder_reports.h"
#include "h264_tool_comparison.h"
#include "h264_writer.h"
#include "stream_cache.h"
#include "trace_reader.h"
#include "x264_stream.h"

namespace h264e2e {
namespace {

using codecstreams::Operation;
using codecstreams::PpsFields;
using codecstreams::SliceFields;
using codecstreams::SpsFields;
using Bytes = std::vector<uint8_t>;

void Append(Bytes& stream, const Bytes& more) {
    stream.insert(stream.end(), more.begin(), more.end());
}

SliceFields Frame(uint32_t frameNum, uint32_t pocLsb, uint32_t sliceType, uint32_t refIdc = 2,
                  bool idr = false) {
    SliceFields s;
    s.nalType = idr ? 5 : 1;
    s.refIdc = refIdc;
    s.sliceType = sliceType;
    s.frameNum = frameNum;
    s.pocLsb = pocLsb;
    return s;
}

class WrittenStreams : public H264ParseTest {
protected:
    // Writes the stream, checks that ffmpeg decodes it to `frames` frames, parses it and compares.
    // An order of decode indexes with every index in `left` taken out and the rest counted again.
    static std::vector<uint32_t> Without(const std::vector<uint32_t>& order,
                                         const std::vector<uint32_t>& left) {
        std::vector<uint32_t> result;
        for (uint32_t index : order) {
            if (std::find(left.begin(), left.end(), index) == left.end()) {
                uint32_t below = 0;
                for (uint32_t l : left) {
                    below += l < index ? 1 : 0;
                }
                result.push_back(index - below);
            }
        }
        return result;
    }

    // Writes the stream, checks that ffmpeg decodes it to `frames` frames, parses it and compares; the
    // output order is compared when the tools agree on what leaves (compareOrder).
    ParseRun Check(const std::string& name, const Bytes& stream, size_t frames, bool compareHeaders = true,
                   bool compareOrder = true) {
        path = codecstreams::WrittenFile(name, stream);
        const auto order = codecstreams::ReadCodedPictureNumbers(path);
        EXPECT_TRUE(order && order->size() == frames)
            << name << ": ffmpeg decodes " << (order ? order->size() : 0);
        ParseRun run = Parse(stream);
        EXPECT_EQ(Violations(), std::vector<std::string>{});
        if (compareHeaders) {
            const auto trace = codecstreams::TraceHeaders(path);
            const auto pict = codecstreams::ReadDebugPict(path);
            EXPECT_TRUE(trace && pict);
            if (trace && pict) {
                Differences differences;
                CompareParameterSets(run, *trace, differences);
                CompareSliceHeaders(run, *trace, differences);
                CompareSlicesWithDecoder(run, *pict, differences);
                EXPECT_EQ(differences, Differences{});
            }
        }
        if (order) {
            ffmpegOrder = *order;
            if (compareOrder) {
                EXPECT_EQ(run.OutputOrder(), *order) << name;
            }
        }
        return run;
    }
    std::string path;
    std::vector<uint32_t> ffmpegOrder;
};

TEST_F(WrittenStreams, FieldPicturesAndAnUnpairedFirstField) {
    SpsFields sps;
    sps.frameMbsOnly = false;
    sps.heightInMapUnitsMinus1 = 0;
    PpsFields pps;
    Bytes stream = codecstreams::ParameterSets(sps, pps);
    auto field = [&](uint32_t frameNum, bool bottom, bool idr) {
        SliceFields s = Frame(frameNum, (4 * frameNum + (bottom ? 1 : 0)) % 64, idr ? 7 : 5, 2, idr);
        s.field = true;
        s.bottom = bottom;
        Append(stream, codecstreams::Picture(sps, pps, s));
    };
    for (uint32_t n = 0; n < 3; ++n) {
        field(n, false, n == 0);
        field(n, true, false);
    }
    field(3, false, false); // alone: frame 4 begins with a top field again
    field(4, false, false);
    field(4, true, false);
    // libavcodec drops the lonely field; the firmware gives it back alone, as soon as the next picture
    // takes its own store, ahead of the frames still waiting.
    const ParseRun run = Check("paff.h264", stream, 4, true, false);
    EXPECT_EQ(run.OutputOrder(), (std::vector<uint32_t>{3, 0, 1, 2, 4}));
    EXPECT_EQ(Without(run.OutputOrder(), {3}), Without(ffmpegOrder, {3}));
    ASSERT_EQ(run.pictures.size(), 9u);
    EXPECT_TRUE(run.pictures[1].secondField);
    EXPECT_FALSE(run.pictures[7].secondField); // the top field of frame_num 4 takes a store of its own
    EXPECT_TRUE(host->logged("Non-paired field is found."));
}

TEST_F(WrittenStreams, PocType1WithNonReferencePictures) {
    SpsFields sps;
    sps.pocType = 1;
    sps.offsetForRefFrame = {4, 2};
    sps.offsetForNonRefPic = -5;
    sps.offsetForTopToBottomField = 1;
    PpsFields pps;
    pps.bottomFieldPicOrder = true;
    Bytes stream = codecstreams::ParameterSets(sps, pps);
    Append(stream, codecstreams::Picture(sps, pps, Frame(0, 0, 7, 2, true)));
    Append(stream, codecstreams::Picture(sps, pps, Frame(1, 0, 5)));
    Append(stream, codecstreams::Picture(sps, pps, Frame(2, 0, 6, 0))); // B, not a reference
    Append(stream, codecstreams::Picture(sps, pps, Frame(2, 0, 5)));
    SliceFields shifted = Frame(3, 0, 5);
    shifted.deltaPoc[0] = 3;
    shifted.deltaPoc[1] = -1;
    Append(stream, codecstreams::Picture(sps, pps, shifted));
    const ParseRun run = Check("poc-type-1.h264", stream, 5);
    ASSERT_EQ(run.pictures.size(), 5u);
    EXPECT_EQ(run.pictures[2].topPoc,
              4 - 5); // absFrameNum 2 - 1: offset_for_ref_frame[0], then the non-reference offset
}

TEST_F(WrittenStreams, LongTermReferencesAndTheirOperations) {
    SpsFields sps;
    sps.maxNumRefFrames = 4;
    PpsFields pps;
    Bytes stream = codecstreams::ParameterSets(sps, pps);
    SliceFields idr = Frame(0, 0, 7, 2, true);
    idr.longTermReference = true; // LongTermFrameIdx 0
    Append(stream, codecstreams::Picture(sps, pps, idr));
    Append(stream, codecstreams::Picture(sps, pps, Frame(1, 4, 5)));
    SliceFields second = Frame(2, 8, 5);
    second.marking = {Operation{4, {3}}, Operation{3, {0, 1}},
                      Operation{6, {2}}}; // frame 1 to index 1, self 2
    Append(stream, codecstreams::Picture(sps, pps, second));
    SliceFields third = Frame(3, 12, 5);
    third.overrideRefs = true;
    third.refIdxActiveMinus1[0] = 1;
    third.modification[0] = {Operation{2, {2}}}; // the long-term picture of index 2 first
    third.marking = {Operation{2, {1}}};         // frame 1 is no longer a reference
    Append(stream, codecstreams::Picture(sps, pps, third));
    SliceFields fourth = Frame(4, 16, 5);
    fourth.marking = {Operation{1, {0}}}; // frame 3 is no longer a reference
    Append(stream, codecstreams::Picture(sps, pps, fourth));
    const ParseRun run = Check("long-term.h264", stream, 5);
    ASSERT_EQ(run.pictures.size(), 5u);
    EXPECT_EQ(run.pictures[3].slices[0].list[0][0], 2u); // decode index of the long-term picture
}

TEST_F(WrittenStreams, Mmco5RestartsTheOrderCounts) {
    SpsFields sps;
    PpsFields pps;
    pps.bottomFieldPicOrder = true;
    Bytes stream = codecstreams::ParameterSets(sps, pps);
    Append(stream, codecstreams::Picture(sps, pps, Frame(0, 0, 7, 2, true)));
    Append(stream, codecstreams::Picture(sps, pps, Frame(1, 4, 5)));
    SliceFields reset = Frame(2, 8, 5);
    reset.deltaPocBottom = 1; // Top 8, Bottom 9
    reset.marking = {Operation{5, {}}};
    Append(stream, codecstreams::Picture(sps, pps, reset));
    Append(stream, codecstreams::Picture(sps, pps, Frame(1, 2, 5)));
    Append(stream, codecstreams::Picture(sps, pps, Frame(2, 6, 5)));
    const ParseRun run = Check("mmco5.h264", stream, 5);
    ASSERT_EQ(run.pictures.size(), 5u);
    EXPECT_EQ(run.pictures[2].topPoc, 8);
    EXPECT_EQ(run.pictures[2].bottomPoc, 9);
    EXPECT_EQ(Session()->core.dpb->PrevRefFrameNum[0], 2);
}

TEST_F(WrittenStreams, AGapOfThreeFrameNumsIsNeverOutput) {
    SpsFields sps;
    sps.gapsAllowed = true;
    sps.maxNumRefFrames = 4;
    PpsFields pps;
    Bytes stream = codecstreams::ParameterSets(sps, pps);
    Append(stream, codecstreams::Picture(sps, pps, Frame(0, 0, 7, 2, true)));
    Append(stream, codecstreams::Picture(sps, pps, Frame(1, 4, 5)));
    Append(stream, codecstreams::Picture(sps, pps, Frame(5, 8, 5))); // frame_num 2, 3 and 4 are missing
    Append(stream, codecstreams::Picture(sps, pps, Frame(6, 12, 5)));
    // libavcodec counts the three missing frames among its coded pictures without showing them.
    const ParseRun run = Check("gaps.h264", stream, 4, true, false);
    EXPECT_EQ(ffmpegOrder, (std::vector<uint32_t>{0, 1, 5, 6}));
    EXPECT_EQ(run.OutputOrder(), (std::vector<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(Without(ffmpegOrder, {2, 3, 4}), run.OutputOrder());
}

TEST_F(WrittenStreams, NoOutputOfPriorPicturesDropsWhatWaits) {
    SpsFields sps;
    sps.vui = true;
    sps.bitstreamRestriction = true;
    sps.maxNumReorderFrames = 2;
    sps.maxDecFrameBuffering = 4;
    PpsFields pps;
    Bytes stream = codecstreams::ParameterSets(sps, pps);
    Append(stream, codecstreams::Picture(sps, pps, Frame(0, 0, 7, 2, true)));
    Append(stream, codecstreams::Picture(sps, pps, Frame(1, 12, 5)));
    Append(stream, codecstreams::Picture(sps, pps, Frame(2, 8, 5)));
    SliceFields idr = Frame(0, 0, 7, 2, true);
    idr.idrPicId = 1;
    idr.noOutputOfPriorPics = true;
    Append(stream, codecstreams::Picture(sps, pps, idr));
    Append(stream, codecstreams::Picture(sps, pps, Frame(1, 4, 5)));
    // libavcodec shows the prior pictures anyway; the firmware drops every picture still waiting.
    const ParseRun run = Check("no-output.h264", stream, 5, true, false);
    EXPECT_EQ(run.OutputOrder(), (std::vector<uint32_t>{3, 4}));
    ASSERT_EQ(run.outputs.size(), 5u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(run.outputs[i].notShown) << i;
    }
}

TEST_F(WrittenStreams, PanScanAndFramePackingSei) {
    SpsFields sps;
    PpsFields pps;
    Bytes stream = codecstreams::ParameterSets(sps, pps);
    // frame_packing_arrangement: id 0, not cancelled, type 3 (side by side), quincunx 0, content 1, flags 0,
    // grid positions 0, reserved byte, repetition period 1, extension 0.
    codecstreams::BitWriter packing;
    packing.Ue(0);
    packing.Flag(false);
    packing.U(7, 3);
    packing.Flag(false);
    packing.U(6, 1);
    packing.U(6, 0);
    packing.U(16, 0);
    packing.U(8, 0);
    packing.Ue(1);
    packing.Flag(false);
    packing.Trailing();
    Append(stream,
           codecstreams::Nal(6, 0,
                             codecstreams::SeiRbsp({{2, codecstreams::PanScanPayload(7, -16, 32, -48, 64)},
                                                    {45, packing.bytes()}})));
    Append(stream, codecstreams::Picture(sps, pps, Frame(0, 0, 7, 2, true)));
    const ParseRun run = Check("sei.h264", stream, 1);
    EXPECT_NE(run.sei.flags & H264_SEI_PAN_SCAN, 0u);
    EXPECT_EQ(run.sei.panScan.pan_scan_rect_id, 7u);
    EXPECT_EQ(run.sei.panScan.count, 1u);
    EXPECT_EQ(run.sei.panScan.offsets[0][0], -16);
    EXPECT_EQ(run.sei.panScan.offsets[0][3], 64);
    EXPECT_NE(run.sei.flags & H264_SEI_FRAME_PACKING, 0u);
    EXPECT_EQ(run.framePacking.type, 3u);
    EXPECT_EQ(run.framePacking.content_interpretation_type, 1u);
    EXPECT_EQ(run.framePacking.repetition_period, 1u);
}

TEST_F(WrittenStreams, SliceExtensionsOfASecondViewAfterTheSubsetSps) {
    SpsFields sps;
    sps.profile = 100;
    PpsFields pps;
    SpsFields subset = sps;
    subset.profile = 128;
    subset.id = 1;
    PpsFields second;
    second.id = 1;
    second.spsId = 1;
    Bytes stream = codecstreams::ParameterSets(sps, pps);
    auto view1 = [&](uint32_t frameNum, uint32_t lsb, bool anchor) {
        SliceFields s = Frame(frameNum, lsb, anchor ? 7 : 5);
        s.nalType = 20;
        s.ppsId = 1;
        Bytes rbsp = codecstreams::SliceRbsp(subset, second, s);
        Append(stream, codecstreams::Nal(20, 2, rbsp, codecstreams::MvcExtension(true, 1, anchor, false)));
    };
    view1(0, 0, true); // before any subset SPS: skipped
    Append(stream, codecstreams::Nal(15, 3, codecstreams::SubsetSpsRbsp(subset, 2)));
    Append(stream, codecstreams::Nal(8, 3, codecstreams::PpsRbsp(second)));
    for (uint32_t n = 0; n < 2; ++n) {
        Append(stream, codecstreams::Nal(14, 2, {0x80}, codecstreams::MvcExtension(n != 0, 0, n == 0, true)));
        Append(stream, codecstreams::Picture(sps, pps, Frame(n, 4 * n, n == 0 ? 7 : 5, 2, n == 0)));
        view1(n, 4 * n, n == 0);
    }
    // libavcodec decodes the base view alone.
    const ParseRun run = Check("mvc.h264", stream, 2, false, false);
    EXPECT_EQ(ffmpegOrder, (std::vector<uint32_t>{0, 1}));
    ASSERT_EQ(run.sps.size(), 2u);
    EXPECT_EQ(run.sps[1].profile_idc, 128);
    EXPECT_EQ(run.sps[1].NumViews, 2u);
    EXPECT_EQ(run.sps[1].num_anchor_refs_l0[1], 1);
    EXPECT_EQ(run.pictures.size(),
              4u); // two of each view; the type-20 slice before the subset SPS is skipped
}

} // namespace
} // namespace h264e2e
