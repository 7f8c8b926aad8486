// H.265 output order against ffprobe: x265 streams made in the test set-up go access unit by access unit
// through the NAL walk, the skipping decision, the reference picture set and the DPB's bumping; the
// pictures the DPB outputs, in order, are the frames ffprobe shows (matched by packet position), and the
// pictures skipped are those it omits (RASL pictures after a CRA that starts the stream).
#include <gtest/gtest.h>

#include <sstream>

#include "h265_access_units.h"
#include "h265_dpb.h"
#include "h265_nal_walk.h"
#include "h265_parser_rig.h"
#include "stream_cache.h"

namespace {

using namespace h265test;

// Both lists hold indexes into the same vector of access units, which makes them directly
// comparable with what ProbeOrder returns.
struct Order {
    std::vector<uint32_t> shown;   // access units in output order
    std::vector<uint32_t> skipped; // access units skipped
};

Order DecodeOrder(const std::vector<std::vector<uint8_t>>& units) {
    Order order;
    // Static objects outlive one stream, so h265DpbInit below must run before each use to drop the
    // previous case's pictures.
    static H265Dpb dpb;
    static H265SliceEntry entry;
    ParserRig rig;
    rig.Run({}, [&](H265Decoder& d) {
        // 16 is the largest DPB H.265 allows; the active SPS replaces it before each picture is
        // stored.
        h265DpbInit(&dpb, 16);
        d.sliceEntry = &entry;
        // Maps a DPB record to the access unit decoded into it. Records are reused, so an entry
        // holds just until its record is allocated again, and outputs must be translated before
        // that.
        uint32_t auOf[H265_DPB_RECORDS] = {};
        // Outputs are read before releases are reset: a picture can be output and released in the
        // same step, and the reset would wipe the flags tested here.
        auto retire = [&](const H265OutList& list) {
            for (uint32_t i = 0; i < list.outputCount; ++i) {
                const H265FrameInfo& f = dpb.frames[list.outputs[i]];
                if (f.discard == 0 && f.noOutput == 0) {
                    order.shown.push_back(auOf[list.outputs[i]]);
                }
            }
            for (uint32_t i = 0; i < list.releaseCount; ++i) {
                h265DpbResetFrmInfo(&dpb.frames[list.releases[i]]);
            }
        };
        for (uint32_t au = 0; au < units.size(); ++au) {
            // Each access unit is loaded at the same address over the one before, so the read
            // position and the byte count have to be set again every time.
            rig.machine.preset(ccetest::kStreamBase, units[au]);
            d.readPosition = ccetest::kStreamBase;
            d.remaining = static_cast<uint32_t>(units[au].size());
            bool stored = false;
            while (d.remaining != 0) {
                // The call stands left of the || so that it also runs once the picture is stored.
                // It is what lowers d.remaining; with the operands swapped, a second slice would
                // never be consumed and the loop would not end.
                if (h265DecProcessNAL(&d, ccetest::kStreamBase, ccetest::kStreamSize) != 1 || stored) {
                    ++d.sliceCount;
                    continue;
                }
                stored = true;
                // The skip decision comes before h265DecSavePrevSliceInfo overwrites the
                // previous-picture state with this picture. Skipped pictures are saved too.
                const bool skipped = h265DecDecideSkip(&d);
                h265DecSavePrevSliceInfo(&d, true);
                d.sliceCount = 1;
                if (skipped) {
                    order.skipped.push_back(au);
                    // A skipped picture gets no DPB record, but the loop goes on so that its
                    // remaining slices are still consumed.
                    continue;
                }
                const H265Sps* sps = d.params.activeSps;
                uint8_t index = 0;
                // A failed assertion leaves just this lambda; DecodeOrder then returns the lists
                // gathered so far and the caller's comparison fails.
                ASSERT_TRUE(h265DpbAllocFrmInfo(&dpb, d.poc.PicOrderCntVal, d.slice.TemporalId, &index));
                auOf[index] = au;
                // The reference picture set is applied before the bump, so that pictures it no
                // longer names can be let go in the same step.
                ox_h265BuildRefList(&dpb, {sps->stRps[d.slice.short_term_ref_pic_set_idx], d.slice.PocLsbLt,
                                           d.poc.PicOrderCntVal, sps->log2_max_pic_order_cnt_lsb, d.slice.idr,
                                           d.slice.slice_type});
                // A concealed reference would mean that a picture with missing references got past
                // the skip decision.
                EXPECT_EQ(dpb.concealment, 0) << "access unit " << au;
                dpb.sizeLimit = h265SpsMaxDecPicBuffering(sps);
                // The DPB writes into whichever list is attached, and this one lives for one
                // picture, so it is retired before the scope ends.
                H265OutList list{};
                h265DpbAttachList(&dpb, &list);
                h265DpbStoreAndBump(&dpb, {d.slice.idr, d.slice.bla,
                                           static_cast<uint8_t>(d.slice.nal_unit_type == H265_NAL_CRA),
                                           d.prevPic.NoOutputOfPriorPicsFlag, d.slice.pic_output_flag,
                                           d.prevPic.maxReorder, d.prevPic.maxLatencyIncreasePlus1});
                retire(list);
            }
            // Units counted in this access unit must not carry over into the next.
            d.sliceCount = 0;
        }
        H265OutList list{};
        h265DpbAttachList(&dpb, &list);
        // No further picture will push out those still waiting at the end of the stream; marking
        // all unused puts them on the list, in output order.
        h265DpbMarkAllUnused(&dpb);
        retire(list);
        d.sliceEntry = nullptr;
    });
    return order;
}

// ffprobe's frames in output order, as access-unit indexes (by packet position).
std::vector<uint32_t> ProbeOrder(const std::string& path, const std::vector<std::vector<uint8_t>>& units) {
    const auto text = codecstreams::Capture(
        "ffprobe -v error -show_frames -show_entries frame=pkt_pos -of csv=p=0 " + path);
    // A failed expectation does not stop the function: the text falls back to empty, and the
    // caller's check for an empty order ends the test.
    EXPECT_TRUE(text.has_value());
    std::vector<uint64_t> starts;
    uint64_t offset = 0;
    // Running sums of the sizes give each unit's file offset, which requires that the units cover
    // the file without gaps: sizes 100 and 50 put the third unit at 150.
    for (const auto& unit : units) {
        starts.push_back(offset);
        offset += unit.size();
    }
    std::vector<uint32_t> order;
    std::istringstream in(text.value_or(""));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] < '0' || line[0] > '9') {
            continue; // side-data lines
        }
        const uint64_t position = std::stoull(line);
        for (uint32_t i = 0; i < starts.size(); ++i) {
            // The tool's packets begin at the three-byte start code, after a four-byte one's zero byte.
            if (starts[i] == position || starts[i] + 1 == position) {
                // A unit starting at 100 matches position 100 or 101. A frame that matches no unit
                // is left out and shows up as a difference in the order.
                order.push_back(i);
            }
        }
    }
    return order;
}

struct StreamCase {
    const char* name;
    const char* x265;
    bool cutAtSecondKeyframe;
};

// Lets gtest print the case by name instead of dumping the struct's bytes.
void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.name;
}

class H265OutputOrder : public ::testing::TestWithParam<StreamCase> {};

TEST_P(H265OutputOrder, IsFfprobesFrameOrder) {
    const StreamCase& c = GetParam();
    // Not const, because a cut stream replaces it below; ffprobe has to read the same bytes that
    // are decoded.
    auto path =
        codecstreams::CachedStream(std::string("h265_order_") + c.name + ".265",
                                   std::string("-f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 40 -c:v "
                                               "libx265 -x265-params 'log-level=error:") +
                                       c.x265 + "' -f hevc");
    ASSERT_TRUE(path.has_value());
    std::vector<uint8_t> stream = codecstreams::ReadBytes(*path);
    if (c.cutAtSecondKeyframe) {
        const auto packets =
            codecstreams::Capture("ffprobe -v error -show_packets -show_entries packet=pos,flags -of "
                                  "csv=p=0 " +
                                  *path);
        ASSERT_TRUE(packets.has_value());
        std::istringstream in(*packets);
        std::string line;
        std::vector<uint64_t> keyframes;
        while (std::getline(in, line)) {
            // A keyframe's line looks like 1234,K__ and stoull stops at the comma, leaving the
            // position.
            if (line.find(",K") != std::string::npos) {
                keyframes.push_back(std::stoull(line));
            }
        }
        // With keyint=16, 40 frames have keyframes at 0, 16 and 32.
        ASSERT_GE(keyframes.size(), 2u);
        // The cut stream can be decoded only because repeat-headers=1 puts parameter sets in front
        // of each keyframe.
        stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(keyframes[1]));
        path = codecstreams::WrittenFile(std::string("h265_order_") + c.name + "_cut.265", stream);
    }
    const auto units = codecsim::H265AccessUnits(stream);
    const Order order = DecodeOrder(units);
    const std::vector<uint32_t> probe = ProbeOrder(*path, units);
    ASSERT_FALSE(probe.empty());
    EXPECT_EQ(order.shown, probe);
    // Together with the order check, this shows that every access unit was either output or
    // skipped, none lost.
    EXPECT_EQ(order.shown.size() + order.skipped.size(), units.size());
    if (c.cutAtSecondKeyframe) {
        EXPECT_FALSE(order.skipped.empty()); // the RASL pictures of the starting CRA
    } else {
        // Uncut open-GOP streams also contain RASL pictures, but their references were decoded, so
        // none may be skipped.
        EXPECT_TRUE(order.skipped.empty());
    }
}

// open_gop and open_gop_cut share their encoder settings and differ only in the cut. Names become
// part of file names and test names, so they must be unique and use letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Streams, H265OutputOrder,
    ::testing::Values(StreamCase{"pyramid", "bframes=7:b-pyramid=1:ref=5:keyint=32:no-open-gop=1", false},
                      StreamCase{"open_gop",
                                 "open-gop=1:keyint=16:min-keyint=16:scenecut=0:bframes=3:repeat-headers=1",
                                 false},
                      StreamCase{"open_gop_cut",
                                 "open-gop=1:keyint=16:min-keyint=16:scenecut=0:bframes=3:repeat-headers=1",
                                 true},
                      StreamCase{"no_reorder", "bframes=0:ref=3", false}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

} // namespace
