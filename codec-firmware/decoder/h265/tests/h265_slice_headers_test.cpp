// H.265 slice segment headers on the header-engine model: x265 streams made in the test set-up, parsed
// unit by unit as the NAL walk hands them over, agree with ffmpeg's trace_headers on every slice's type,
// address, reference set (against this test's own clause 7.4.8 derivation), active counts, collocated
// index, merge candidates and SliceQpY, and on every picture's order count (clause 8.3.1 on the trace).
#include <gtest/gtest.h>

#include <string>

#include "h265_parser_rig.h"
#include "h265_trace_poc.h"
#include "stream_cache.h"
#include "trace_reader.h"

namespace {

using namespace h265test;
using codecstreams::TraceElement;
using codecstreams::TraceUnit;

// A reference set as this test derives it. u0[i] tells whether the picture at s0[i] is used by the
// current one, and u1 does the same for s1, so each pair of lists grows together.
struct TestRps {
    std::vector<int32_t> s0, s1; // DeltaPocS0 (closest first), DeltaPocS1 (increasing)
    std::vector<uint8_t> u0, u1;
};

// The elements of a unit read in order, as the syntax names them (an index in brackets is ignored).
class Cursor {
public:
    // Keeps a reference to the unit, which must outlive the cursor. The position is the index of
    // the first element to read.
    Cursor(const TraceUnit& unit, size_t position) : unit_(unit), k_(position) {}
    // Takes the next element and demands that it bears this name, so a derivation that leaves the
    // syntax order fails at the first wrong element. The element is used up even when the name
    // differs.
    int64_t Next(const std::string& name) {
        while (k_ < unit_.elements.size()) {
            const TraceElement& e = unit_.elements[k_++];
            // Without a bracket, find gives npos and substr the whole name;
            // "delta_poc_s0_minus1[3]" is cut to "delta_poc_s0_minus1".
            if (e.name.substr(0, e.name.find('[')) == name) {
                return e.value;
            }
            // The failure does not stop the test. The 0 returned reads as an empty count or a
            // cleared flag, so the derivation still comes to an end.
            ADD_FAILURE() << "expected " << name << ", found " << e.name;
            return 0;
        }
        ADD_FAILURE() << "no " << name;
        return 0;
    }

private:
    const TraceUnit& unit_;
    size_t k_;
};

// Gives the place after the first element of exactly this name. If there is none it gives the end,
// where the first Next reports the failure.
size_t After(const TraceUnit& unit, const std::string& name) {
    for (size_t k = 0; k < unit.elements.size(); ++k) {
        if (unit.elements[k].name == name) {
            return k + 1;
        }
    }
    return unit.elements.size();
}

// st_ref_pic_set(index) and its semantics (clause 7.4.8, equations 7-61 and 7-62).
TestRps DeriveRps(Cursor& c, uint32_t index, uint32_t sets, const std::vector<TestRps>& spsSets) {
    // An index below sets is a set of the SPS; index == sets is the set coded in a slice header. A
    // predicted set builds on an earlier one, so spsSets must already hold those before index.
    TestRps r;
    // Set 0 has nothing to be predicted from and its flag is not coded; the short circuit keeps
    // the cursor from asking for it.
    const bool predicted = index != 0 && c.Next("inter_ref_pic_set_prediction_flag") != 0;
    if (!predicted) {
        const auto negative = c.Next("num_negative_pics");
        const auto positive = c.Next("num_positive_pics");
        int32_t poc = 0;
        for (int64_t i = 0; i < negative; ++i) {
            // Each distance is coded minus one and counted from the entry before: 0 and 1 give -1
            // and -3.
            poc -= static_cast<int32_t>(c.Next("delta_poc_s0_minus1")) + 1;
            r.s0.push_back(poc);
            r.u0.push_back(static_cast<uint8_t>(c.Next("used_by_curr_pic_s0_flag")));
        }
        // The positive side counts from the current picture again.
        poc = 0;
        for (int64_t i = 0; i < positive; ++i) {
            poc += static_cast<int32_t>(c.Next("delta_poc_s1_minus1")) + 1;
            r.s1.push_back(poc);
            r.u1.push_back(static_cast<uint8_t>(c.Next("used_by_curr_pic_s1_flag")));
        }
        return r;
    }
    // Only a slice's own set says how far back its reference lies. A set in the SPS is predicted
    // from the one just before it.
    const uint32_t deltaIdx = index == sets ? static_cast<uint32_t>(c.Next("delta_idx_minus1")) + 1 : 1;
    const int32_t sign = static_cast<int32_t>(c.Next("delta_rps_sign"));
    // Sign 1 with a coded 0 gives -1; sign 0 with a coded 2 gives +3.
    const int32_t deltaRps = (1 - 2 * sign) * (static_cast<int32_t>(c.Next("abs_delta_rps_minus1")) + 1);
    const TestRps& ref = spsSets[index - deltaIdx];
    const size_t n = ref.s0.size() + ref.s1.size();
    // One entry more than the reference set has pictures: entry n stands for the reference itself,
    // whose distance is deltaRps.
    std::vector<uint8_t> used(n + 1), useDelta(n + 1);
    for (size_t j = 0; j <= n; ++j) {
        used[j] = static_cast<uint8_t>(c.Next("used_by_curr_pic_flag"));
        // use_delta_flag is coded only after a used flag of 0; otherwise it counts as 1 and must
        // not be read.
        useDelta[j] = used[j] != 0 ? 1 : static_cast<uint8_t>(c.Next("use_delta_flag"));
    }
    const size_t neg = ref.s0.size();
    // The three steps for S0 keep it closest first. With reference s1 {1, 3} and deltaRps -5,
    // walking backwards gives -2 and -4, then deltaRps adds -5, and the old s0 follows further
    // out. The flags of s1 start at index neg.
    for (size_t j = ref.s1.size(); j-- > 0;) {
        const int32_t d = ref.s1[j] + deltaRps;
        if (d < 0 && useDelta[neg + j] != 0) {
            r.s0.push_back(d), r.u0.push_back(used[neg + j]);
        }
    }
    if (deltaRps < 0 && useDelta[n] != 0) {
        r.s0.push_back(deltaRps), r.u0.push_back(used[n]);
    }
    for (size_t j = 0; j < neg; ++j) {
        const int32_t d = ref.s0[j] + deltaRps;
        if (d < 0 && useDelta[j] != 0) {
            r.s0.push_back(d), r.u0.push_back(used[j]);
        }
    }
    // The mirror image for S1: reference s0 {-1, -3} with deltaRps 4 gives 1 and 3 when walked
    // backwards, then 4 itself, then the old s1.
    for (size_t j = neg; j-- > 0;) {
        const int32_t d = ref.s0[j] + deltaRps;
        if (d > 0 && useDelta[j] != 0) {
            r.s1.push_back(d), r.u1.push_back(used[j]);
        }
    }
    if (deltaRps > 0 && useDelta[n] != 0) {
        r.s1.push_back(deltaRps), r.u1.push_back(used[n]);
    }
    for (size_t j = 0; j < ref.s1.size(); ++j) {
        const int32_t d = ref.s1[j] + deltaRps;
        if (d > 0 && useDelta[neg + j] != 0) {
            r.s1.push_back(d), r.u1.push_back(used[neg + j]);
        }
    }
    return r;
}

// The firmware keeps both sides in one array, the negative pictures first, so S1 entry i lies at
// s0.size() + i. The counts are asserted first because that offset and the loops rest on them.
void ExpectSameSet(const H265StRps& fw, const TestRps& r) {
    ASSERT_EQ(fw.NumNegativePics, r.s0.size());
    ASSERT_EQ(fw.NumPositivePics, r.s1.size());
    for (size_t i = 0; i < r.s0.size(); ++i) {
        EXPECT_EQ(fw.DeltaPoc[i], r.s0[i]) << "S0 " << i;
        EXPECT_EQ(fw.UsedByCurrPic[i], r.u0[i]) << "S0 " << i;
    }
    for (size_t i = 0; i < r.s1.size(); ++i) {
        EXPECT_EQ(fw.DeltaPoc[r.s0.size() + i], r.s1[i]) << "S1 " << i;
        EXPECT_EQ(fw.UsedByCurrPic[r.s0.size() + i], r.u1[i]) << "S1 " << i;
    }
}

// What the firmware left for one slice segment.
struct ParsedSlice {
    uint32_t error;
    H265SliceHeader header;
    // Filled only when the segment parsed without error, as are the two fields below.
    H265StRps rps;
    bool newPicture;
    int32_t poc;
};

// Plays the part of the NAL walk around the parser: it resets and advances sliceCount and does the
// bookkeeping at each new picture. Each slice segment gives one entry, refused ones too, so the
// result can be matched with the trace by index. spsSets may be null.
std::vector<ParsedSlice> ParseStream(const std::vector<uint8_t>& stream, std::vector<H265StRps>* spsSets) {
    std::vector<ParsedSlice> slices;
    ParserRig rig;
    rig.Run(stream, [&](H265Decoder& d) {
        for (const Unit& unit : SplitUnits(stream)) {
            // The type is the six bits above the lowest bit of the first header byte: 0x26 gives
            // 19.
            const uint32_t type = (stream[unit.offset] >> 1) & 0x3Fu;
            // Slice types are 0 to 9 and 16 to 21; the numbers between are left out.
            const bool vcl = type <= H265_NAL_CRA && (type <= 9 || type >= H265_NAL_BLA_W_LP);
            // The unit header takes two bytes, so the top bit of the third is
            // first_slice_segment_in_pic_flag.
            if (vcl && (stream[unit.offset + 2] & 0x80u) != 0) {
                d.sliceCount = 0; // the walk's count: the segment starts a picture
            }
            const uint32_t error = ParserRig::ParseUnit(d, unit);
            if (type == H265_NAL_SPS && spsSets != nullptr) {
                const H265Sps* sps = d.params.sps[0];
                // Appends the sets at each SPS unit, so a stream that repeats its headers leaves
                // several copies, the latest at the end.
                for (uint32_t i = 0; sps != nullptr && i < sps->num_short_term_ref_pic_sets; ++i) {
                    spsSets->push_back(*sps->stRps[i]);
                }
            }
            if (!vcl) {
                continue;
            }
            ParsedSlice p{error, d.slice, {}, false, 0};
            if (error == 0) {
                // A set coded in the slice header is found the same way: its index is the number
                // of SPS sets, the slot behind them. It is copied before the next unit is parsed.
                p.rps = *d.sliceSps->stRps[d.slice.short_term_ref_pic_set_idx];
                // Asked before the slice is saved as the previous one below.
                p.newPicture = h265DecIsNewPicture(&d) || d.sliceCount == 0;
                if (p.newPicture) {
                    (void)h265DecDecideSkip(&d);
                    h265DecSavePrevSliceInfo(&d, true);
                    d.sliceCount = 0;
                }
                p.poc = d.poc.PicOrderCntVal;
                ++d.sliceCount;
            }
            slices.push_back(p);
        }
    });
    // Beyond the parsed values, the run must leave no violation recorded on the engine model.
    EXPECT_TRUE(rig.core0.violations().empty());
    return slices;
}

// The name becomes part of the cached file's name and of the test's name, so it has to be unique
// and made of letters, digits and underscores.
struct StreamCase {
    const char* name;
    const char* x265;
};

// GoogleTest finds this by overload and prints the name; without it a failure would show the bytes
// of the two pointers.
void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.name;
}

class X265SliceHeaders : public ::testing::TestWithParam<StreamCase> {};

TEST_P(X265SliceHeaders, AgreeWithTheTraceAndClause831) {
    const StreamCase& c = GetParam();
    const auto path = codecstreams::CachedStream(
        std::string("h265_sh_") + c.name + ".265",
        std::string("-f lavfi -i testsrc2=size=176x144:rate=25 -vf fade=in:0:12 -frames:v 20 -c:v libx265 "
                    "-x265-params 'log-level=error:") +
            c.x265 + "' -f hevc");
    ASSERT_TRUE(path.has_value());
    const auto trace = codecstreams::TraceHeaders(*path);
    ASSERT_TRUE(trace.has_value());
    const std::vector<uint8_t> stream = codecstreams::ReadBytes(*path);
    // Checked before the rig is given the stream.
    ASSERT_LT(stream.size(), ccetest::kStreamSize);
    std::vector<H265StRps> fwSpsSets;
    const std::vector<ParsedSlice> parsed = ParseStream(stream, &fwSpsSets);
    // The SPS's sets and the PPS values the slices need, from the trace.
    const TraceUnit& sps = *trace->titled("Sequence Parameter Set").front();
    // The first SPS and PPS of the trace serve for the whole stream, so a case whose parameter
    // sets change on the way would not suit this test.
    const TraceUnit& pps = *trace->titled("Picture Parameter Set").front();
    const auto sets = static_cast<uint32_t>(sps.value("num_short_term_ref_pic_sets").value_or(0));
    std::vector<TestRps> spsSets;
    Cursor spsCursor(sps, After(sps, "num_short_term_ref_pic_sets"));
    // In rising order, since set i may be predicted from set i - 1.
    for (uint32_t i = 0; i < sets; ++i) {
        spsSets.push_back(DeriveRps(spsCursor, i, sets, spsSets));
    }
    ASSERT_EQ(fwSpsSets.size() >= sets, true);
    for (uint32_t i = 0; i < sets; ++i) {
        SCOPED_TRACE("SPS set " + std::to_string(i));
        // Compares the last copy: two SPS units with 3 sets each leave 6 entries, and the
        // comparison starts at 6 - 3 = 3. That is why more sets than the trace's count are
        // accepted above.
        ExpectSameSet(fwSpsSets[fwSpsSets.size() - sets + i], spsSets[i]);
    }
    const int64_t initQp = 26 + pps.value("init_qp_minus26").value_or(0);
    // A coded 4 means 8 bits, so the low part of the order count wraps at 256.
    const uint32_t log2MaxLsb =
        static_cast<uint32_t>(sps.value("log2_max_pic_order_cnt_lsb_minus4").value_or(0)) + 4;
    const auto headers = trace->titled("Slice Segment Header");
    // The loop pairs both lists by index, so one segment more or less would shift the comparisons
    // after it.
    ASSERT_EQ(parsed.size(), headers.size());
    codecsim::H265TracePoc tracePoc(log2MaxLsb);
    int32_t poc = 0;
    for (size_t i = 0; i < headers.size(); ++i) {
        const TraceUnit& t = *headers[i];
        const ParsedSlice& p = parsed[i];
        SCOPED_TRACE("slice segment " + std::to_string(i));
        ASSERT_EQ(p.error, 0u);
        const auto type = static_cast<uint32_t>(t.type());
        const int64_t sliceType = t.value("slice_type").value_or(2);
        EXPECT_EQ(p.header.slice_type, sliceType);
        EXPECT_EQ(p.header.slice_segment_address, t.value("slice_segment_address").value_or(0));
        const bool first = t.value("first_slice_segment_in_pic_flag").value_or(0) != 0;
        EXPECT_EQ(p.newPicture, first);
        // The order count depends on the pictures before, so it is advanced once per picture, in
        // decoding order; further segments must show the same count.
        if (first) {
            poc = tracePoc.next(t);
        }
        EXPECT_EQ(p.poc, poc);
        // IDR pictures (19 and 20) carry no reference set.
        if (type != 19 && type != 20) {
            const bool fromSps = t.value("short_term_ref_pic_set_sps_flag").value_or(0) != 0;
            if (fromSps) {
                // With a single set in the SPS the index is not coded and is 0.
                const auto index = static_cast<uint32_t>(t.value("short_term_ref_pic_set_idx").value_or(0));
                EXPECT_EQ(p.header.short_term_ref_pic_set_idx, index);
                ExpectSameSet(p.rps, spsSets[index]);
            } else {
                Cursor cursor(t, After(t, "short_term_ref_pic_set_sps_flag"));
                ExpectSameSet(p.rps, DeriveRps(cursor, sets, sets, spsSets));
                EXPECT_EQ(p.header.short_term_ref_pic_set_idx, sets);
            }
        }
        if (sliceType != 2) {
            const bool override = t.value("num_ref_idx_active_override_flag").value_or(0) != 0;
            // Counts are coded minus one in both places; the slice's own value counts only when
            // the override flag is set.
            const int64_t l0 = override ? t.value("num_ref_idx_l0_active_minus1").value_or(0) + 1
                                        : pps.value("num_ref_idx_l0_default_active_minus1").value_or(0) + 1;
            EXPECT_EQ(p.header.num_ref_idx_l0_active, l0);
            if (sliceType == 0) {
                const int64_t l1 = override
                                       ? t.value("num_ref_idx_l1_active_minus1").value_or(0) + 1
                                       : pps.value("num_ref_idx_l1_default_active_minus1").value_or(0) + 1;
                EXPECT_EQ(p.header.num_ref_idx_l1_active, l1);
            }
            // Values used when the element is absent: index 0, taken from list 0.
            EXPECT_EQ(p.header.collocated_ref_idx, t.value("collocated_ref_idx").value_or(0));
            EXPECT_EQ(p.header.collocated_from_l0_flag, t.value("collocated_from_l0_flag").value_or(1));
            // A coded 2 leaves 5 - 2 = 3 candidates.
            EXPECT_EQ(p.header.MaxNumMergeCand, 5 - t.value("five_minus_max_num_merge_cand").value_or(0));
        }
        EXPECT_EQ(p.header.SliceQpY, initQp + t.value("slice_qp_delta").value_or(0));
        // A slice that does not carry the flag takes the value of the PPS.
        EXPECT_EQ(p.header.slice_loop_filter_across_slices_enabled_flag,
                  t.value("slice_loop_filter_across_slices_enabled_flag")
                      .value_or(pps.value("pps_loop_filter_across_slices_enabled_flag").value_or(0)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, X265SliceHeaders,
    ::testing::Values(StreamCase{"pyramid", "bframes=7:b-pyramid=1:ref=5:keyint=32:no-open-gop=1"},
                      StreamCase{"open_gop",
                                 "open-gop=1:keyint=16:min-keyint=16:scenecut=0:bframes=3:repeat-headers=1"},
                      StreamCase{"slices", "slices=4:ref=3:bframes=2"},
                      StreamCase{"weighted", "weightp=1:weightb=1:bframes=3:ref=3"},
                      StreamCase{"temporal_layers", "temporal-layers=1:bframes=3"},
                      StreamCase{"ctu64", "ctu=64:min-cu-size=16:keyint=40:bframes=2"}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

} // namespace
