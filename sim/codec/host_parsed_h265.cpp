/*
 * Turns an H.265 byte stream and its header trace into pictures with their decode parameters,
 * output buffers and display order. One walk over the NAL units fills the tables of sequence and
 * picture parameter sets and sends the first slice segment of a picture through the decoding
 * process. That step derives the order count and the reference picture set, re-marks the stored
 * pictures, fills the command, outputs what must leave and stores the new picture. The steps share
 * the picture buffer, so their order matters: markings come before removals, and removals before a
 * buffer is taken. The first fault ends the walk, and what still waits at a clean end is output in
 * order-count order.
 */
#include "host_parsed_h265.h"

#include <algorithm>
#include <map>
#include <optional>

#include "h265_trace_poc.h"
#include "host_parsed_buffers.h"
#include "host_parsed_units.h"
#include "trace_cursor.h"

namespace codecsim {

namespace {

// Table 7-6 of ITU-T H.265: the default 8x8 factors of intra and inter blocks, in up-right diagonal order.
constexpr std::array<uint8_t, 64> kDefaultIntra = {
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 17, 16, 17, 16, 17, 18, 17, 18, 18, 17, 18, 21,
    19, 20, 21, 20, 19, 21, 24, 22, 22, 24, 24, 22, 22, 24, 25, 25, 27, 30, 27, 25, 25, 29,
    31, 35, 35, 31, 29, 36, 41, 44, 41, 36, 47, 54, 54, 47, 65, 70, 65, 88, 88, 115};
constexpr std::array<uint8_t, 64> kDefaultInter = {
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 17, 17, 17, 17, 17, 18, 18, 18, 18, 18, 18, 20,
    20, 20, 20, 20, 20, 20, 24, 24, 24, 24, 24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 28,
    28, 28, 28, 28, 28, 33, 33, 33, 33, 33, 41, 41, 41, 41, 54, 54, 54, 71, 71, 91};

// Every factor and DC value is 16, which weighs all frequencies alike. It serves sequences with
// scaling lists disabled and is the base that DefaultLists() overwrites in part.
H265ScalingLists FlatLists() {
    H265ScalingLists lists;
    for (auto& l : lists.lists4x4) {
        l.fill(16);
    }
    for (auto* group : {&lists.lists8x8, &lists.lists16x16}) {
        for (auto& l : *group) {
            l.fill(16);
        }
    }
    for (auto& l : lists.lists32x32) {
        l.fill(16);
    }
    lists.dc16x16.fill(16);
    lists.dc32x32.fill(16);
    return lists;
}

// The lists of scaling_list_enabled_flag without coded data: flat 4x4, and the defaults of table 7-6
// (matrices 0-2 intra, 3-5 inter) with DC factors of 16.
H265ScalingLists DefaultLists() {
    H265ScalingLists lists = FlatLists();
    for (size_t m = 0; m < 6; ++m) {
        lists.lists8x8[m] = lists.lists16x16[m] = m < 3 ? kDefaultIntra : kDefaultInter;
    }
    // There are just two 32x32 lists, the intra one at index 0 and the inter one at index 1.
    // Matrix ids 0 and 3 reach them through matrixId / 3.
    lists.lists32x32 = {kDefaultIntra, kDefaultInter};
    return lists;
}

// scaling_list_data() of clause 7.3.4 from the cursor, with the semantics of clause 7.4.5: a list
// predicted with delta 0 is the default, else a copy of an earlier matrix (its DC factor too).
H265ScalingLists ReadScalingListData(TraceCursor& c) {
    // Starting from the defaults lets a list predicted with delta 0 stay untouched. Each list is
    // written at most once, in coding order, so it still holds its default when its turn comes.
    H265ScalingLists lists = DefaultLists();
    auto list = [&](uint32_t sizeId, uint32_t matrixId) -> uint8_t* {
        switch (sizeId) {
        case 0:
            return lists.lists4x4[matrixId].data();
        case 1:
            return lists.lists8x8[matrixId].data();
        case 2:
            return lists.lists16x16[matrixId].data();
        default:
            return lists.lists32x32[matrixId / 3].data();
        }
    };
    // Only the 16x16 and 32x32 sizes have a separate DC factor. The null result for the smaller
    // sizes is what the copy code below tests before it touches a DC value.
    auto dc = [&](uint32_t sizeId, uint32_t matrixId) -> uint8_t* {
        return sizeId == 2 ? &lists.dc16x16[matrixId] : sizeId == 3 ? &lists.dc32x32[matrixId / 3] : nullptr;
    };
    for (uint32_t sizeId = 0; sizeId < 4; ++sizeId) {
        // The 32x32 size codes matrices 0 and 3 only, so matrix ids and prediction deltas both go
        // in steps of 3 there.
        const uint32_t step = sizeId == 3 ? 3 : 1;
        const size_t count = sizeId == 0 ? 16 : 64;
        for (uint32_t matrixId = 0; matrixId < 6; matrixId += step) {
            if (c.next("scaling_list_pred_mode_flag", 0, 1) == 0) {
                const auto delta =
                    static_cast<uint32_t>(c.next("scaling_list_pred_matrix_id_delta", 0, matrixId / step));
                if (delta != 0) {
                    // The range of the delta, 0 to matrixId / step, keeps this from going below
                    // zero. Matrix 4 of a 16x16 list with delta 3 copies matrix 1; 32x32 matrix 3
                    // with delta 1 copies matrix 3 - 1 * 3 = 0.
                    const uint32_t ref = matrixId - delta * step;
                    std::copy_n(list(sizeId, ref), count, list(sizeId, matrixId));
                    if (dc(sizeId, matrixId) != nullptr) {
                        *dc(sizeId, matrixId) = *dc(sizeId, ref);
                    }
                } else if (dc(sizeId, matrixId) != nullptr) {
                    *dc(sizeId, matrixId) = 16;
                }
                continue;
            }
            // The factors are coded as differences, and the first one is relative to 8, or to the
            // DC factor for the two larger sizes. A coded DC of -7 to 247 gives 1 to 255.
            int64_t next = 8;
            if (sizeId > 1) {
                next = c.next("scaling_list_dc_coef_minus8", -7, 247) + 8;
                *dc(sizeId, matrixId) = static_cast<uint8_t>(next);
            }
            for (size_t i = 0; i < count; ++i) {
                // Sums wrap modulo 256, and adding 256 first keeps the dividend from going
                // negative. From 8 a difference of -20 gives (8 - 20 + 256) % 256 = 244; from 250
                // a difference of 10 gives 4.
                next = (next + c.next("scaling_list_delta_coeff", -128, 127) + 256) % 256;
                list(sizeId, matrixId)[i] = static_cast<uint8_t>(next);
            }
        }
    }
    return lists;
}

// A short-term reference picture set as distances from the current picture's order count. used0
// and used1 run parallel to s0 and s1 and tell whether the current picture itself may refer to the
// entry or it is just kept for later ones.
struct ShortTermSet {
    std::vector<int32_t> s0; // DeltaPocS0, negative, nearest first
    std::vector<int32_t> s1; // DeltaPocS1, positive, nearest first
    std::vector<bool> used0;
    std::vector<bool> used1;
    size_t numDeltaPocs() const { return s0.size() + s1.size(); }
};

// st_ref_pic_set(stRpsIdx) of clause 7.3.7 with the derivation of clause 7.4.8; `refDeltaPocs` gets
// NumDeltaPocs[RefRpsIdx] of an inter-predicted set.
ShortTermSet ReadShortTermSet(TraceCursor& c, TraceFields& f, size_t index,
                              const std::vector<ShortTermSet>& sets, bool inSlice, uint32_t* refDeltaPocs) {
    ShortTermSet set;
    // Set 0 has no earlier set to predict from, so its flag is not coded and must not be read from
    // the cursor. A set in a slice header comes with index equal to the number of SPS sets.
    const bool predicted = index != 0 && c.next("inter_ref_pic_set_prediction_flag", 0, 1) != 0;
    if (predicted) {
        // Within the SPS the reference is the set just before this one; a slice header may name an
        // earlier one. With index 5 and delta_idx_minus1 of 1 it is set 5 - 2 = 3, and the upper
        // bound of index - 1 reaches set 0 at the furthest.
        const int64_t deltaIdxMinus1 =
            inSlice ? c.next("delta_idx_minus1", 0, static_cast<int64_t>(index) - 1) : 0;
        const ShortTermSet& ref = sets[index - static_cast<size_t>(deltaIdxMinus1 + 1)];
        const int64_t sign = c.next("delta_rps_sign", 0, 1);
        const auto deltaRps =
            static_cast<int32_t>((1 - 2 * sign) * (c.next("abs_delta_rps_minus1", 0, 32767) + 1));
        const size_t n = ref.numDeltaPocs();
        // The flags cover the reference set's entries plus one for the reference picture itself.
        // Index j counts s0 first, then s1, and n stands for the picture itself, whose distance is
        // deltaRps alone.
        std::vector<bool> used(n + 1);
        std::vector<bool> useDelta(n + 1);
        for (size_t j = 0; j <= n; ++j) {
            used[j] = c.next("used_by_curr_pic_flag", 0, 1) != 0;
            // use_delta_flag is coded only when the picture is not used by the current one; the
            // short circuit keeps the cursor in step and takes the flag as 1 otherwise. An entry
            // with both flags 0 is dropped from the new set.
            useDelta[j] = used[j] || c.next("use_delta_flag", 0, 1) != 0;
        }
        if (refDeltaPocs != nullptr) {
            *refDeltaPocs = static_cast<uint32_t>(n);
        }
        const size_t neg = ref.s0.size();
        const size_t pos = ref.s1.size();
        auto add0 = [&](int32_t d, size_t j) {
            if (d < 0 && useDelta[j]) {
                set.s0.push_back(d);
                set.used0.push_back(used[j]);
            }
        };
        auto add1 = [&](int32_t d, size_t j) {
            if (d > 0 && useDelta[j]) {
                set.s1.push_back(d);
                set.used1.push_back(used[j]);
            }
        };
        // Going from the farthest positive distance through the reference picture to the negative
        // ones keeps s0 nearest first. With s0 {-1, -3}, s1 {2}, deltaRps -4 and every entry kept,
        // the results are 2 - 4 = -2, then -4, then -5 and -7.
        for (size_t j = pos; j-- > 0;) {
            add0(ref.s1[j] + deltaRps, neg + j);
        }
        add0(deltaRps, n);
        for (size_t j = 0; j < neg; ++j) {
            add0(ref.s0[j] + deltaRps, j);
        }
        // The mirror image for the positive side: the farthest negative distance comes first. With
        // s0 {-1, -3}, s1 {2} and deltaRps 4 this gives 1, 3, then 4 itself, then 6. A distance
        // that becomes 0 falls into neither list.
        for (size_t j = neg; j-- > 0;) {
            add1(ref.s0[j] + deltaRps, j);
        }
        add1(deltaRps, n);
        for (size_t j = 0; j < pos; ++j) {
            add1(ref.s1[j] + deltaRps, neg + j);
        }
    } else {
        // Distances are coded as steps from the entry before, less one, so they grow strictly and
        // cannot repeat. Coded values 0 and 1 on the negative side give -1 and then -1 - 2 = -3.
        // The second count's range keeps both sides together at 16 or fewer.
        const int64_t neg = c.next("num_negative_pics", 0, 16);
        const int64_t pos = c.next("num_positive_pics", 0, 16 - neg);
        int32_t poc = 0;
        for (int64_t i = 0; i < neg; ++i) {
            poc -= static_cast<int32_t>(c.next("delta_poc_s0_minus1", 0, 32767) + 1);
            set.s0.push_back(poc);
            set.used0.push_back(c.next("used_by_curr_pic_s0_flag", 0, 1) != 0);
        }
        poc = 0;
        for (int64_t i = 0; i < pos; ++i) {
            poc += static_cast<int32_t>(c.next("delta_poc_s1_minus1", 0, 32767) + 1);
            set.s1.push_back(poc);
            set.used1.push_back(c.next("used_by_curr_pic_s1_flag", 0, 1) != 0);
        }
    }
    // Prediction can add one entry to the reference set, so one of 16 pictures can yield 17. The
    // explicit form is already held to 16 by its ranges.
    if (set.numDeltaPocs() > 16) {
        f.fail("a reference picture set of more than 16 pictures");
    }
    return set;
}

// What later steps need of a sequence parameter set. Fields whose names lack the Minus or Plus
// suffix of the syntax element hold the real value, with the offset already added.
struct Sps {
    uint32_t chromaFormat = 1;
    bool separateColourPlanes = false;
    uint32_t width = 0;
    uint32_t height = 0;
    std::array<uint32_t, 4> window{}; // conformance window: left, right, top, bottom
    uint32_t bitDepthLumaMinus8 = 0;
    uint32_t bitDepthChromaMinus8 = 0;
    uint32_t log2MaxPocLsb = 4;
    uint32_t maxDecPicBufferingMinus1 = 0;
    uint32_t maxNumReorder = 0;
    uint32_t maxLatencyIncreasePlus1 = 0;
    uint32_t log2MinCb = 3;
    uint32_t log2DiffMaxMinCb = 0;
    uint32_t log2MinTbMinus2 = 0;
    uint32_t log2DiffMaxMinTb = 0;
    uint32_t maxTransformDepthInter = 0;
    uint32_t maxTransformDepthIntra = 0;
    bool scalingEnabled = false;
    std::optional<H265ScalingLists> scalingData; // coded in the SPS
    uint32_t toolFlags = 0;                      // the command's coding tool bits of the sequence
    std::vector<ShortTermSet> sets;
    bool longTermPresent = false;
    // The SPS's candidates for long-term references, low order-count bits here and the use flag at
    // the same index in ltUsed. A slice header picks one by lt_idx_sps.
    std::vector<uint32_t> ltPocLsb;
    std::vector<bool> ltUsed;
};

// What later steps need of a picture parameter set. It is read without looking at its SPS; spsId
// is resolved afresh at each picture, so a PPS may arrive before the SPS it names.
struct Pps {
    uint32_t spsId = 0;
    bool outputFlagPresent = false;
    uint32_t extraSliceHeaderBits = 0;
    uint32_t toolFlags = 0; // its coding tool bits (20-26)
    uint32_t pictureFlags = 0;
    uint32_t numRefIdxL0Minus1 = 0;
    uint32_t numRefIdxL1Minus1 = 0;
    int32_t initQpMinus26 = 0;
    uint32_t diffCuQpDeltaDepth = 0;
    int32_t cbQpOffset = 0;
    int32_t crQpOffset = 0;
    uint32_t tileColumnsMinus1 = 0;
    uint32_t tileRowsMinus1 = 0;
    // These hold the coded sizes of a non-uniform tile grid. The size of the last column and the
    // last row is not coded, and with uniform spacing the arrays stay zero.
    std::array<uint16_t, 19> columnWidthMinus1{};
    std::array<uint16_t, 21> rowHeightMinus1{};
    int32_t betaOffsetDiv2 = 0;
    int32_t tcOffsetDiv2 = 0;
    uint32_t log2ParallelMergeLevelMinus2 = 0;
    std::optional<H265ScalingLists> scalingData; // coded in the PPS
};

// Gives a one-bit element shifted to its place in a flag word. An element the trace does not have
// counts as 0, which suits flags that are coded only under a condition.
uint32_t Bit(TraceFields& f, const char* name, uint32_t bit) {
    return static_cast<uint32_t>(f.get(name, 0, 1, 0)) << bit;
}

// The value of the last element "NAME[i]" (the highest sub-layer's), or `fallback`.
int64_t LastIndexed(const HeaderTraceUnit& unit, const std::string& name, int64_t fallback) {
    int64_t value = fallback;
    for (const HeaderTraceElement& e : unit.elements) {
        // The bracket is part of the comparison, so a longer element name with the same beginning
        // does not match. No range is checked here.
        if (e.name.compare(0, name.size() + 1, name + "[") == 0) {
            value = e.value;
        }
    }
    return value;
}

// Elements that occur once are looked up by name; repeated ones are read in order by a cursor
// placed just behind the flag or count that introduces them. Faults gather in f, and the caller
// keeps the result only if there are none.
Sps ReadSps(const HeaderTraceUnit& unit, TraceFields& f) {
    Sps sps;
    sps.chromaFormat = static_cast<uint32_t>(f.need("chroma_format_idc", 0, 3));
    sps.separateColourPlanes = f.get("separate_colour_plane_flag", 0, 1, 0) != 0;
    sps.width = static_cast<uint32_t>(f.need("pic_width_in_luma_samples", 8, 16888));
    sps.height = static_cast<uint32_t>(f.need("pic_height_in_luma_samples", 8, 16888));
    if (f.get("conformance_window_flag", 0, 1, 0) != 0) {
        const char* names[] = {"conf_win_left_offset", "conf_win_right_offset", "conf_win_top_offset",
                               "conf_win_bottom_offset"};
        for (size_t i = 0; i < 4; ++i) {
            sps.window[i] = static_cast<uint32_t>(f.need(names[i], 0, 8444));
        }
    }
    sps.bitDepthLumaMinus8 = static_cast<uint32_t>(f.need("bit_depth_luma_minus8", 0, 8));
    sps.bitDepthChromaMinus8 = static_cast<uint32_t>(f.need("bit_depth_chroma_minus8", 0, 8));
    sps.log2MaxPocLsb = static_cast<uint32_t>(f.need("log2_max_pic_order_cnt_lsb_minus4", 0, 12)) + 4;
    sps.maxDecPicBufferingMinus1 =
        static_cast<uint32_t>(LastIndexed(unit, "sps_max_dec_pic_buffering_minus1", 0));
    sps.maxNumReorder = static_cast<uint32_t>(LastIndexed(unit, "sps_max_num_reorder_pics", 0));
    sps.maxLatencyIncreasePlus1 =
        static_cast<uint32_t>(LastIndexed(unit, "sps_max_latency_increase_plus1", 0));
    if (sps.maxDecPicBufferingMinus1 > 15 || sps.maxNumReorder > sps.maxDecPicBufferingMinus1) {
        f.fail("sps_max_dec_pic_buffering_minus1 above 15 or below sps_max_num_reorder_pics");
    }
    sps.log2MinCb = static_cast<uint32_t>(f.need("log2_min_luma_coding_block_size_minus3", 0, 3)) + 3;
    sps.log2DiffMaxMinCb = static_cast<uint32_t>(f.need("log2_diff_max_min_luma_coding_block_size", 0, 3));
    sps.log2MinTbMinus2 = static_cast<uint32_t>(f.need("log2_min_luma_transform_block_size_minus2", 0, 3));
    sps.log2DiffMaxMinTb = static_cast<uint32_t>(f.need("log2_diff_max_min_luma_transform_block_size", 0, 3));
    sps.maxTransformDepthInter = static_cast<uint32_t>(f.need("max_transform_hierarchy_depth_inter", 0, 4));
    sps.maxTransformDepthIntra = static_cast<uint32_t>(f.need("max_transform_hierarchy_depth_intra", 0, 4));
    sps.scalingEnabled = f.need("scaling_list_enabled_flag", 0, 1) != 0;
    // When lists are enabled but not coded here, scalingData stays empty, and decode() falls back
    // to the PPS's lists or the defaults.
    if (sps.scalingEnabled && f.get("sps_scaling_list_data_present_flag", 0, 1, 0) != 0) {
        TraceCursor c(unit, ElementIndex(unit, "sps_scaling_list_data_present_flag") + 1, f);
        sps.scalingData = ReadScalingListData(c);
    }
    const bool pcm = f.need("pcm_enabled_flag", 0, 1) != 0;
    // The sequence fills bits 0 to 19 of the tool flag word, and ReadPps() fills bits 20 to 26, so
    // decode() can combine the two with a plain OR. For example, 8-bit PCM luma has a coded value
    // of 7, placed at bit 4 as 0x70.
    sps.toolFlags = (sps.scalingEnabled ? 1u : 0u) | Bit(f, "amp_enabled_flag", 1) |
                    Bit(f, "sample_adaptive_offset_enabled_flag", 2) | (pcm ? 1u << 3 : 0u);
    if (pcm) {
        sps.toolFlags |=
            static_cast<uint32_t>(f.need("pcm_sample_bit_depth_luma_minus1", 0, 15)) << 4 |
            static_cast<uint32_t>(f.need("pcm_sample_bit_depth_chroma_minus1", 0, 15)) << 8 |
            static_cast<uint32_t>(f.need("log2_min_pcm_luma_coding_block_size_minus3", 0, 3)) << 12 |
            static_cast<uint32_t>(f.need("log2_diff_max_min_pcm_luma_coding_block_size", 0, 3)) << 14 |
            Bit(f, "pcm_loop_filter_disabled_flag", 16);
    }
    const auto numSets = static_cast<size_t>(f.need("num_short_term_ref_pic_sets", 0, 64));
    TraceCursor c(unit, ElementIndex(unit, "num_short_term_ref_pic_sets") + 1, f);
    // Sets must be appended as they are read, since a later one may be predicted from an earlier
    // one. ReadShortTermSet() returns by value, so its reference into the vector is no longer in
    // use when push_back reallocates.
    for (size_t i = 0; i < numSets && f.ok(); ++i) {
        sps.sets.push_back(ReadShortTermSet(c, f, i, sps.sets, false, nullptr));
    }
    sps.longTermPresent = f.need("long_term_ref_pics_present_flag", 0, 1) != 0;
    if (sps.longTermPresent) {
        TraceCursor lt(unit, ElementIndex(unit, "long_term_ref_pics_present_flag") + 1, f);
        const int64_t count = lt.next("num_long_term_ref_pics_sps", 0, 32);
        for (int64_t i = 0; i < count; ++i) {
            // The upper bound follows from the width of the low order-count bits: a log2MaxPocLsb
            // of 4 allows 0 to 15.
            sps.ltPocLsb.push_back(static_cast<uint32_t>(
                lt.next("lt_ref_pic_poc_lsb_sps", 0, (int64_t{1} << sps.log2MaxPocLsb) - 1)));
            sps.ltUsed.push_back(lt.next("used_by_curr_pic_lt_sps_flag", 0, 1) != 0);
        }
    }
    sps.toolFlags |= (sps.longTermPresent ? 1u << 17 : 0u) | Bit(f, "sps_temporal_mvp_enabled_flag", 18) |
                     Bit(f, "strong_intra_smoothing_enabled_flag", 19);
    return sps;
}

Pps ReadPps(const HeaderTraceUnit& unit, TraceFields& f) {
    Pps pps;
    pps.spsId = static_cast<uint32_t>(f.need("pps_seq_parameter_set_id", 0, 15));
    pps.outputFlagPresent = f.need("output_flag_present_flag", 0, 1) != 0;
    pps.extraSliceHeaderBits = static_cast<uint32_t>(f.need("num_extra_slice_header_bits", 0, 7));
    // num_extra_slice_header_bits is a number of up to 7 and takes the three bits 22 to 24, which
    // is why the next flag is at bit 25.
    pps.toolFlags = Bit(f, "dependent_slice_segments_enabled_flag", 20) |
                    (pps.outputFlagPresent ? 1u << 21 : 0u) | pps.extraSliceHeaderBits << 22 |
                    Bit(f, "sign_data_hiding_enabled_flag", 25) | Bit(f, "cabac_init_present_flag", 26);
    pps.numRefIdxL0Minus1 = static_cast<uint32_t>(f.need("num_ref_idx_l0_default_active_minus1", 0, 14));
    pps.numRefIdxL1Minus1 = static_cast<uint32_t>(f.need("num_ref_idx_l1_default_active_minus1", 0, 14));
    pps.initQpMinus26 = static_cast<int32_t>(f.need("init_qp_minus26", -62, 25));
    const bool cuQpDelta = f.need("cu_qp_delta_enabled_flag", 0, 1) != 0;
    pps.diffCuQpDeltaDepth = static_cast<uint32_t>(f.get("diff_cu_qp_delta_depth", 0, 3, 0));
    pps.cbQpOffset = static_cast<int32_t>(f.need("pps_cb_qp_offset", -12, 12));
    pps.crQpOffset = static_cast<int32_t>(f.need("pps_cr_qp_offset", -12, 12));
    const bool tiles = f.need("tiles_enabled_flag", 0, 1) != 0;
    bool uniform = true;
    if (tiles) {
        pps.tileColumnsMinus1 = static_cast<uint32_t>(f.need("num_tile_columns_minus1", 0, 19));
        pps.tileRowsMinus1 = static_cast<uint32_t>(f.need("num_tile_rows_minus1", 0, 21));
        uniform = f.need("uniform_spacing_flag", 0, 1) != 0;
        // The limits on the counts above equal the array sizes, 19 columns and 21 rows, so the
        // loops cannot write past the end. All column widths precede the row heights in the trace.
        if (!uniform) {
            TraceCursor c(unit, ElementIndex(unit, "uniform_spacing_flag") + 1, f);
            for (uint32_t i = 0; i < pps.tileColumnsMinus1; ++i) {
                pps.columnWidthMinus1[i] = static_cast<uint16_t>(c.next("column_width_minus1", 0, 2047));
            }
            for (uint32_t i = 0; i < pps.tileRowsMinus1; ++i) {
                pps.rowHeightMinus1[i] = static_cast<uint16_t>(c.next("row_height_minus1", 0, 2047));
            }
        }
    }
    // Bit 9 needs both tiles and uniform: the local flag starts as true and stays so without
    // tiles, where the spacing flag is not coded.
    pps.pictureFlags = Bit(f, "constrained_intra_pred_flag", 0) | Bit(f, "transform_skip_enabled_flag", 1) |
                       (cuQpDelta ? 1u << 2 : 0u) | Bit(f, "pps_slice_chroma_qp_offsets_present_flag", 3) |
                       Bit(f, "weighted_pred_flag", 4) | Bit(f, "weighted_bipred_flag", 5) |
                       Bit(f, "transquant_bypass_enabled_flag", 6) | (tiles ? 1u << 7 : 0u) |
                       Bit(f, "entropy_coding_sync_enabled_flag", 8) | (tiles && uniform ? 1u << 9 : 0u) |
                       Bit(f, "loop_filter_across_tiles_enabled_flag", 10) |
                       Bit(f, "pps_loop_filter_across_slices_enabled_flag", 11) |
                       Bit(f, "deblocking_filter_override_enabled_flag", 12) |
                       Bit(f, "pps_deblocking_filter_disabled_flag", 13) |
                       Bit(f, "lists_modification_present_flag", 14) |
                       Bit(f, "slice_segment_header_extension_present_flag", 15);
    pps.betaOffsetDiv2 = static_cast<int32_t>(f.get("pps_beta_offset_div2", -6, 6, 0));
    pps.tcOffsetDiv2 = static_cast<int32_t>(f.get("pps_tc_offset_div2", -6, 6, 0));
    pps.log2ParallelMergeLevelMinus2 =
        static_cast<uint32_t>(f.need("log2_parallel_merge_level_minus2", 0, 4));
    if (f.get("pps_scaling_list_data_present_flag", 0, 1, 0) != 0) {
        TraceCursor c(unit, ElementIndex(unit, "pps_scaling_list_data_present_flag") + 1, f);
        pps.scalingData = ReadScalingListData(c);
    }
    return pps;
}

// The reference picture set of a picture (clause 8.3.2) as order counts.
struct OrderCountSets {
    std::vector<int32_t> stCurrBefore, stCurrAfter, stFoll;
    std::vector<std::pair<int32_t, bool>> ltCurr, ltFoll; // count, whether it is a whole count (else lsb)
    uint32_t refDeltaPocs = 0;                            // ucNumDeltaPocsOfRefRpsIdx
};

// An entry of the decoded picture buffer. It stays as long as it is marked as a reference or waits
// for output, and its output buffer is taken for just as long.
struct Picture {
    uint32_t index = 0; // of the picture in the builder's list
    uint8_t buffer = 0;
    int32_t poc = 0;
    // A picture enters the buffer as a short-term reference. Later reference picture sets can turn
    // it into a long-term one or drop it, but not turn a long-term one back.
    enum Marking { Unused, ShortTerm, LongTerm } marking = ShortTerm;
    bool waitingForOutput = false;
    // Counts the pictures stored after this one while it still waits for output.
    uint32_t latency = 0;
};

// Builds one stream. It keeps references to the stream and the trace, which must outlive it, and
// run() does not reset the state, so a new stream needs a new builder.
class H265Builder {
public:
    H265Builder(const std::vector<uint8_t>& stream, const HeaderTrace& trace)
        : stream_(stream), trace_(trace) {}
    HostParsedStream run();

private:
    bool decode(HostParsedPicture& out, const HeaderTraceUnit& header, uint32_t type);
    bool readSets(const HeaderTraceUnit& header, const Sps& sps, int32_t poc, OrderCountSets& sets);
    void bump();
    void removeUnused();
    // Tells whether a picture must be output now, either because more wait than may be reordered
    // or because one has waited too long. With maxNumReorder 2 and maxLatencyIncreasePlus1 3, a
    // picture is late at latency 2 + 3 - 1 = 4. A zero maxLatencyIncreasePlus1 means no latency
    // limit.
    bool waitingOverLimit(const Sps& sps) const {
        uint32_t waiting = 0;
        bool late = false;
        for (const Picture& p : dpb_) {
            waiting += p.waitingForOutput ? 1 : 0;
            late = late || (p.waitingForOutput && sps.maxLatencyIncreasePlus1 != 0 &&
                            p.latency >= sps.maxNumReorder + sps.maxLatencyIncreasePlus1 - 1);
        }
        return waiting > sps.maxNumReorder || late;
    }
    // Keeps the first message, so a fault that follows from an earlier one does not hide its
    // cause.
    void fail(uint32_t picture, const std::string& what) {
        if (error_.empty()) {
            error_ = "picture " + std::to_string(picture) + ": " + what;
        }
    }

    const std::vector<uint8_t>& stream_;
    const HeaderTrace& trace_;
    std::string error_;
    std::map<uint32_t, Sps> sps_;
    std::map<uint32_t, Pps> pps_;
    // Kept in decoding order. Removal shifts the positions, so anything that must survive a bump
    // is held by Picture::index instead.
    std::vector<Picture> dpb_;
    // Points at the vector in run()'s result, not at an element, so it stays valid while pictures
    // are appended.
    std::vector<HostParsedPicture>* pictures_ = nullptr;
    HostOutputBuffers buffers_;
    std::optional<H265TracePoc> poc_;
    uint32_t pocLsbBits_ = 0;
    uint32_t nextDisplay_ = 0;
    bool afterEndOfSequence_ = true; // the first picture starts the decoding as one after an end does
    bool skipRasl_ = false;          // the last random access point started the decoding
};

// Takes out the pictures that are neither references nor waiting for output and returns their
// buffers. The buffer is given back before erase, which ends the life of the entry.
void H265Builder::removeUnused() {
    for (auto p = dpb_.begin(); p != dpb_.end();) {
        if (p->marking == Picture::Unused && !p->waitingForOutput) {
            buffers_.give(p->buffer);
            p = dpb_.erase(p);
        } else {
            ++p;
        }
    }
}

// Outputs the waiting picture with the lowest order count by giving it the next display number. A
// picture that is still a reference stays stored afterwards, so one call need not free a place.
void H265Builder::bump() {
    Picture* next = nullptr;
    for (Picture& p : dpb_) {
        if (p.waitingForOutput && (next == nullptr || p.poc < next->poc)) {
            next = &p;
        }
    }
    if (next != nullptr) {
        (*pictures_)[next->index].displayIndex = nextDisplay_++;
        // The flag must be cleared before removeUnused(), which would otherwise keep the picture.
        // After that call the pointer may be dangling and is not used again.
        next->waitingForOutput = false;
        removeUnused();
    }
}

// Reads the reference picture set from a slice segment header and turns its distances into order
// counts. The cursor goes forward only, so the reads below must follow the order of the header
// syntax. On a fault it sets error_ and returns false.
bool H265Builder::readSets(const HeaderTraceUnit& header, const Sps& sps, int32_t poc, OrderCountSets& sets) {
    std::string error;
    TraceFields f(header, error);
    ShortTermSet set;
    const size_t flagAt = ElementIndex(header, "short_term_ref_pic_set_sps_flag");
    TraceCursor c(header, flagAt + 1, f);
    if (f.need("short_term_ref_pic_set_sps_flag", 0, 1) == 0) {
        // A set coded in the slice counts as the one after the last SPS set, so its prediction can
        // reach all of them.
        set = ReadShortTermSet(c, f, sps.sets.size(), sps.sets, true, &sets.refDeltaPocs);
    } else {
        if (sps.sets.empty()) {
            f.fail("short_term_ref_pic_set_sps_flag with no set in the SPS");
            error_ = error;
            return false;
        }
        // The index is coded only when there is a choice; with a single set it is 0 and nothing
        // may be read.
        const int64_t idx = sps.sets.size() > 1 ? c.next("short_term_ref_pic_set_idx", 0,
                                                         static_cast<int64_t>(sps.sets.size()) - 1)
                                                : 0;
        set = sps.sets[static_cast<size_t>(idx)];
    }
    // Entries the current picture may use go to the current lists, the others to stFoll, which
    // only keeps them stored. At order count 8, a used distance of -1 gives 7 in stCurrBefore, and
    // an unused +4 gives 12 in stFoll.
    for (size_t i = 0; i < set.s0.size(); ++i) {
        (set.used0[i] ? sets.stCurrBefore : sets.stFoll).push_back(poc + set.s0[i]);
    }
    for (size_t i = 0; i < set.s1.size(); ++i) {
        (set.used1[i] ? sets.stCurrAfter : sets.stFoll).push_back(poc + set.s1[i]);
    }
    if (sps.longTermPresent && f.ok()) {
        const int64_t numSps = sps.ltPocLsb.empty() ? 0 : c.next("num_long_term_sps", 0, sps.ltPocLsb.size());
        const int64_t numPics = c.next("num_long_term_pics", 0, 32);
        const int64_t maxLsb = int64_t{1} << sps.log2MaxPocLsb;
        const int64_t lsb = header.value("slice_pic_order_cnt_lsb").value_or(0);
        int64_t cycle = 0;
        for (int64_t i = 0; i < numSps + numPics && f.ok(); ++i) {
            int64_t pocLsbLt = 0;
            bool used = false;
            if (i < numSps) {
                const int64_t idx =
                    sps.ltPocLsb.size() > 1
                        ? c.next("lt_idx_sps", 0, static_cast<int64_t>(sps.ltPocLsb.size()) - 1)
                        : 0;
                pocLsbLt = sps.ltPocLsb[static_cast<size_t>(idx)];
                used = sps.ltUsed[static_cast<size_t>(idx)];
            } else {
                pocLsbLt = c.next("poc_lsb_lt", 0, maxLsb - 1);
                used = c.next("used_by_curr_pic_lt_flag", 0, 1) != 0;
            }
            const bool msbPresent = c.next("delta_poc_msb_present_flag", 0, 1) != 0;
            const int64_t delta = msbPresent ? c.next("delta_poc_msb_cycle_lt", 0, int64_t{1} << 28) : 0;
            // The cycles are coded as differences from the entry before, and the sum restarts at
            // the first entry taken from the SPS and at the first one coded in the slice.
            // Differences 1 and 2 within one group give cycles 1 and 3.
            cycle = (i == 0 || i == numSps) ? delta : delta + cycle;
            // With the high bits present this is a whole order count. For poc 40, maxLsb 16, lsb
            // 8, pocLsbLt 4 and cycle 1 it is 40 - 16 - (8 - 4) = 20, whose low four bits are 4
            // again. Otherwise only the low bits are known.
            const int64_t value = msbPresent ? poc - cycle * maxLsb - (lsb - pocLsbLt) : pocLsbLt;
            (used ? sets.ltCurr : sets.ltFoll).emplace_back(static_cast<int32_t>(value), msbPresent);
        }
    }
    if (!f.ok()) {
        error_ = error;
        return false;
    }
    return true;
}

bool H265Builder::decode(HostParsedPicture& out, const HeaderTraceUnit& header, uint32_t type) {
    std::string error;
    TraceFields f(header, error);
    const auto ppsId = static_cast<uint32_t>(f.need("slice_pic_parameter_set_id", 0, 63));
    if (!f.ok()) {
        error_ = error;
        return false;
    }
    const auto ppsIt = pps_.find(ppsId);
    if (ppsIt == pps_.end() || sps_.count(ppsIt->second.spsId) == 0) {
        fail(out.decodeIndex, "slice segment at line " + std::to_string(header.line) +
                                  " names no known PPS or SPS (PPS " + std::to_string(ppsId) + ")");
        return false;
    }
    const Pps& pps = ppsIt->second;
    const Sps& sps = sps_[pps.spsId];
    // The order-count state depends on the width of the low bits, so it is made anew when the
    // active SPS changes that width.
    if (!poc_ || pocLsbBits_ != sps.log2MaxPocLsb) {
        poc_.emplace(sps.log2MaxPocLsb);
        pocLsbBits_ = sps.log2MaxPocLsb;
    }
    const bool irap = type >= 16 && type <= 23;
    const bool idr = type == 19 || type == 20;
    // True for a random access point that starts decoding afresh: IDR (19, 20), types 16 to 18, or
    // another one that is the first picture or follows an end of sequence.
    const bool noRaslOutput = irap && (idr || type <= 18 || afterEndOfSequence_);
    const int32_t poc = poc_->next(header, noRaslOutput);
    out.poc = poc;

    OrderCountSets sets;
    // An IDR picture's header carries no reference picture set. Its sets stay empty, so every
    // stored picture ends up unused below.
    if (!idr && !readSets(header, sps, poc, sets)) {
        return false;
    }
    // Clause 8.3.2: a random access point that starts the decoding drops every reference; the set names
    // what stays a reference, long-term entries first.
    if (noRaslOutput) {
        for (Picture& p : dpb_) {
            p.marking = Picture::Unused;
        }
    }
    const int32_t lsbMask = (int32_t{1} << sps.log2MaxPocLsb) - 1;
    // New markings are gathered apart from the old ones, because the lookups must still see the
    // old state. A picture that no set names keeps the initial Unused and so stops being a
    // reference.
    std::vector<Picture::Marking> marking(dpb_.size(), Picture::Unused);
    // Any picture still marked as a reference can match, short-term ones too, which is how a
    // picture becomes long-term. With low bits only, a mask of 15 lets order count 20 match an
    // entry of 4.
    auto findLong = [&](const std::pair<int32_t, bool>& entry) -> std::optional<size_t> {
        for (size_t i = 0; i < dpb_.size(); ++i) {
            const int32_t value = entry.second ? dpb_[i].poc : (dpb_[i].poc & lsbMask);
            if (dpb_[i].marking != Picture::Unused && value == entry.first) {
                return i;
            }
        }
        return std::nullopt;
    };
    auto findShort = [&](int32_t value) -> std::optional<size_t> {
        for (size_t i = 0; i < dpb_.size(); ++i) {
            if (dpb_[i].marking == Picture::ShortTerm && dpb_[i].poc == value) {
                return i;
            }
        }
        return std::nullopt;
    };
    // The current sets as the pictures' indices (the buffer changes below).
    auto indexOf = [&](const std::optional<size_t>& at) -> std::optional<uint32_t> {
        return at ? std::optional<uint32_t>(dpb_[*at].index) : std::nullopt;
    };
    std::vector<std::optional<uint32_t>> ltCurr;
    for (const auto& entry : sets.ltCurr) {
        const auto at = findLong(entry);
        // A missing reference is recorded as an empty entry and does not fail the picture;
        // fillSet() passes over it later.
        ltCurr.push_back(indexOf(at));
        if (at) {
            marking[*at] = Picture::LongTerm;
        }
    }
    for (const auto& entry : sets.ltFoll) {
        if (const auto i = findLong(entry)) {
            marking[*i] = Picture::LongTerm;
        }
    }
    auto shortList = [&](const std::vector<int32_t>& values) {
        std::vector<std::optional<uint32_t>> found;
        for (const int32_t value : values) {
            const auto at = findShort(value);
            found.push_back(indexOf(at));
            // The long-term sets were handled first, and this test keeps their marking if a
            // short-term set names the same picture.
            if (at && marking[*at] == Picture::Unused) {
                marking[*at] = Picture::ShortTerm;
            }
        }
        return found;
    };
    const auto before = shortList(sets.stCurrBefore);
    const auto after = shortList(sets.stCurrAfter);
    // Called for its effect on the markings alone; these pictures are kept but belong to none of
    // the current lists.
    shortList(sets.stFoll);
    // The markings go by position, so they must be written back before any removal shifts the
    // buffer.
    for (size_t i = 0; i < dpb_.size(); ++i) {
        dpb_[i].marking = marking[i];
    }

    // The command's parameters, with the references the set keeps.
    H265PictureParameters p;
    const uint32_t minCb = 1u << sps.log2MinCb;
    // The command gives the size in minimum coding blocks, so a remainder would be lost. A height
    // of 1080 fits blocks of 8 as 135, but blocks of 16 leave 8 lines over and the picture is
    // refused.
    if (sps.width % minCb != 0 || sps.height % minCb != 0) {
        fail(out.decodeIndex, "the picture size is not a multiple of MinCbSizeY");
        return false;
    }
    p.PicWidthInMinCbsY = static_cast<uint16_t>(sps.width / minCb);
    p.PicHeightInMinCbsY = static_cast<uint16_t>(sps.height / minCb);
    p.wFormatAndSequenceInfoFlags = static_cast<uint16_t>(
        sps.chromaFormat | (sps.separateColourPlanes ? 4u : 0u) | sps.bitDepthLumaMinus8 << 3 |
        sps.bitDepthChromaMinus8 << 6 | (sps.log2MaxPocLsb - 4) << 9);
    p.sps_max_dec_pic_buffering_minus1 = static_cast<uint8_t>(sps.maxDecPicBufferingMinus1);
    p.log2_min_luma_coding_block_size_minus3 = static_cast<uint8_t>(sps.log2MinCb - 3);
    p.log2_diff_max_min_luma_coding_block_size = static_cast<uint8_t>(sps.log2DiffMaxMinCb);
    p.log2_min_transform_block_size_minus2 = static_cast<uint8_t>(sps.log2MinTbMinus2);
    p.log2_diff_max_min_transform_block_size = static_cast<uint8_t>(sps.log2DiffMaxMinTb);
    p.max_transform_hierarchy_depth_inter = static_cast<uint8_t>(sps.maxTransformDepthInter);
    p.max_transform_hierarchy_depth_intra = static_cast<uint8_t>(sps.maxTransformDepthIntra);
    p.num_short_term_ref_pic_sets = static_cast<uint8_t>(sps.sets.size());
    p.num_long_term_ref_pics_sps = static_cast<uint8_t>(sps.ltPocLsb.size());
    p.num_ref_idx_l0_default_active_minus1 = static_cast<uint8_t>(pps.numRefIdxL0Minus1);
    p.num_ref_idx_l1_default_active_minus1 = static_cast<uint8_t>(pps.numRefIdxL1Minus1);
    p.init_qp_minus26 = static_cast<int8_t>(pps.initQpMinus26);
    p.ucNumDeltaPocsOfRefRpsIdx = static_cast<uint8_t>(sets.refDeltaPocs);
    p.dwCodingParamToolFlags = sps.toolFlags | pps.toolFlags;
    p.dwCodingSettingPicturePropertyFlags = pps.pictureFlags;
    p.pps_cb_qp_offset = static_cast<int8_t>(pps.cbQpOffset);
    p.pps_cr_qp_offset = static_cast<int8_t>(pps.crQpOffset);
    p.num_tile_columns_minus1 = static_cast<uint8_t>(pps.tileColumnsMinus1);
    p.num_tile_rows_minus1 = static_cast<uint8_t>(pps.tileRowsMinus1);
    p.column_width_minus1 = pps.columnWidthMinus1;
    p.row_height_minus1 = pps.rowHeightMinus1;
    p.diff_cu_qp_delta_depth = static_cast<uint8_t>(pps.diffCuQpDeltaDepth);
    p.pps_beta_offset_div2 = static_cast<int8_t>(pps.betaOffsetDiv2);
    p.pps_tc_offset_div2 = static_cast<int8_t>(pps.tcOffsetDiv2);
    p.log2_parallel_merge_level_minus2 = static_cast<uint8_t>(pps.log2ParallelMergeLevelMinus2);
    p.CurrPicOrderCntVal = poc;
    p.scalingMatricesPresent = sps.scalingEnabled ? 1 : 0;
    // Lists of the PPS take precedence over those of the SPS, and the defaults apply when neither
    // codes any. With scaling disabled in the SPS even coded PPS lists are ignored.
    p.scalingLists = !sps.scalingEnabled ? FlatLists()
                     : pps.scalingData   ? *pps.scalingData
                     : sps.scalingData   ? *sps.scalingData
                                         : DefaultLists();

    // C.5.2.2: output and removal before the picture is decoded.
    const bool firstPicture = out.decodeIndex == 0;
    if (noRaslOutput && !firstPicture) {
        // A CRA picture (type 21) that starts decoding after an end of sequence discards waiting
        // pictures whatever its flag says. Pictures discarded here get no display number from
        // bump().
        const bool noOutputOfPriorPics = type == 21 || f.get("no_output_of_prior_pics_flag", 0, 1, 0) != 0;
        if (noOutputOfPriorPics) {
            for (Picture& pic : dpb_) {
                pic.waitingForOutput = false;
            }
        }
        // Pictures that were not discarded all leave before the new sequence's first picture, so
        // their display numbers come first even if their order counts are higher. Each bump clears
        // one flag, so the loop ends.
        while (
            std::any_of(dpb_.begin(), dpb_.end(), [](const Picture& pic) { return pic.waitingForOutput; })) {
            bump();
        }
    }
    // Needed on its own because the new markings can release pictures that were output long ago,
    // and bump() removes nothing unless it has a picture to output.
    removeUnused();
    // Makes room for the current picture: with sps_max_dec_pic_buffering_minus1 of 4, output goes
    // on while 5 pictures are stored. The test for a waiting picture ends the loop when references
    // alone fill the buffer, where bump() would change nothing.
    while (std::any_of(dpb_.begin(), dpb_.end(), [](const Picture& pic) { return pic.waitingForOutput; }) &&
           (waitingOverLimit(sps) || dpb_.size() >= sps.maxDecPicBufferingMinus1 + 1)) {
        bump();
    }

    // Taken only after the removals above, so that the buffers they returned are already back.
    const uint8_t buffer = buffers_.take();
    p.CurrPic = buffer;
    p.RefPicList.fill(HOST_PARSED_NO_PICTURE);
    p.RefPicSetStCurrBefore.fill(0xff);
    p.RefPicSetStCurrAfter.fill(0xff);
    p.RefPicSetLtCurr.fill(0xff);
    std::map<uint32_t, uint8_t> entryOf; // picture index to its RefPicList entry
    size_t entries = 0;
    // The list holds every picture still marked as a reference, including those kept just for
    // later pictures. Bumping has not removed any of them, since only unused pictures leave the
    // buffer.
    for (size_t i = 0; i < dpb_.size(); ++i) {
        if (dpb_[i].marking == Picture::Unused) {
            continue;
        }
        if (entries == p.RefPicList.size()) {
            fail(out.decodeIndex, "more than 15 reference pictures");
            return false;
        }
        entryOf[dpb_[i].index] = static_cast<uint8_t>(entries);
        // The top bit marks a long-term reference and the lower bits hold the output buffer:
        // buffer 3 becomes 0x83 as long-term and 3 as short-term.
        p.RefPicList[entries] =
            static_cast<uint8_t>(dpb_[i].buffer | (dpb_[i].marking == Picture::LongTerm ? 0x80 : 0));
        p.PicOrderCntValList[entries] = dpb_[i].poc;
        ++entries;
    }
    // Translates pictures into positions in RefPicList, not buffer numbers. Missing pictures are
    // skipped without leaving a gap, entries past the eighth are dropped, and unused places keep
    // 0xff.
    auto fillSet = [&](std::array<uint8_t, 8>& set, const std::vector<std::optional<uint32_t>>& found) {
        size_t j = 0;
        for (const auto& index : found) {
            const auto entry = index ? entryOf.find(*index) : entryOf.end();
            if (entry != entryOf.end() && j < set.size()) {
                set[j++] = entry->second;
            }
        }
    };
    fillSet(p.RefPicSetStCurrBefore, before);
    fillSet(p.RefPicSetStCurrAfter, after);
    fillSet(p.RefPicSetLtCurr, ltCurr);
    out.h265 = p;
    out.outputBuffer = buffer;
    // The window offsets count chroma samples, so they double horizontally for 4:2:0 and 4:2:2,
    // and vertically for 4:2:0 alone. A height of 1088 with a bottom offset of 4 in 4:2:0 is
    // cropped by 8 to 1080.
    const uint32_t subWidth = sps.chromaFormat == 1 || sps.chromaFormat == 2 ? 2 : 1;
    const uint32_t subHeight = sps.chromaFormat == 1 ? 2 : 1;
    const uint32_t cropX = subWidth * (sps.window[0] + sps.window[1]);
    const uint32_t cropY = subHeight * (sps.window[2] + sps.window[3]);
    // Checked before the subtraction, which is unsigned and would wrap to a huge size; equality
    // would leave a size of zero.
    if (cropX >= sps.width || cropY >= sps.height) {
        fail(out.decodeIndex, "the conformance window leaves no picture");
        return false;
    }
    out.width = sps.width - cropX;
    out.height = sps.height - cropY;

    // C.5.2.3: the decoded picture is stored; more output when too many wait or waited too long.
    for (Picture& pic : dpb_) {
        pic.latency += pic.waitingForOutput ? 1 : 0;
    }
    Picture current;
    current.index = out.decodeIndex;
    current.buffer = buffer;
    current.poc = poc;
    // Without the PPS's output_flag_present_flag the picture is output whatever else the header
    // holds; with it, a missing pic_output_flag counts as 1.
    current.waitingForOutput = !pps.outputFlagPresent || f.get("pic_output_flag", 0, 1, 1) != 0;
    dpb_.push_back(current);
    // The current picture takes part too: with sps_max_num_reorder_pics of 0 it is output at once
    // and remains stored as a reference.
    while (waitingOverLimit(sps)) {
        bump();
    }
    // Reads by name since the first check may have noted a fault in f, so it is tested once more
    // before the picture counts as done.
    if (!f.ok()) {
        error_ = error;
        return false;
    }
    return true;
}

HostParsedStream H265Builder::run() {
    HostParsedStream result;
    result.codec = HostParsedCodec::H265;
    pictures_ = &result.pictures;
    PictureCuts cuts;
    std::vector<size_t> cutOf; // the cut of each picture sent
    size_t t = 0;
    for (const StreamUnit& unit : StreamUnits(stream_)) {
        // The header is two bytes long, and both are read below.
        if (unit.header + 1 >= stream_.size()) {
            error_ = "the stream's unit at byte " + std::to_string(unit.offset) + " has no header";
            break;
        }
        // The type is the six bits after the top bit of the first byte, and the layer id spans
        // both bytes. Bytes 0x42 0x01 give type 33, an SPS, in layer 0.
        const uint32_t type = (stream_[unit.header] >> 1) & 0x3fu;
        const uint32_t layer = (stream_[unit.header] & 1u) << 5 | stream_[unit.header + 1] >> 3;
        const HeaderTraceUnit* tracedUnit = TraceUnitFor(trace_, t, unit, type, error_);
        if (tracedUnit == nullptr) {
            break;
        }
        const HeaderTraceUnit& traced = *tracedUnit;
        std::string unitError;
        TraceFields f(traced, unitError);
        const bool vcl = type <= 9 || (type >= 16 && type <= 21);
        if (layer != 0 || !vcl) {
            // Suffix SEI, end of sequence or bitstream and filler stay with the picture before them.
            cuts.other(unit, layer != 0 || type == 36 || type == 37 || type == 38 || type == 40);
        }
        if (layer != 0) {
            continue; // units of other layers are not the base layer's pictures
        }
        if (type == 33) {
            const auto id = static_cast<uint32_t>(f.need("sps_seq_parameter_set_id", 0, 15));
            Sps sps = ReadSps(traced, f);
            // A parameter set is stored only when it was read without fault, and it replaces an
            // earlier one with the same id. Pictures already built are not affected, as their
            // parameters were copied.
            if (f.ok()) {
                sps_[id] = std::move(sps);
            }
        } else if (type == 34) {
            const auto id = static_cast<uint32_t>(f.need("pps_pic_parameter_set_id", 0, 63));
            Pps pps = ReadPps(traced, f);
            if (f.ok()) {
                pps_[id] = std::move(pps);
            }
        } else if (vcl) {
            const bool first = f.need("first_slice_segment_in_pic_flag", 0, 1) != 0;
            cuts.slice(unit, first);
            // The first slice segment alone drives the decoding process; later segments of the
            // picture only extend its cut.
            if (first && f.ok()) {
                const bool irap = type >= 16;
                if (irap) {
                    // Decided at each random access point and kept until the next one. It must be
                    // read before afterEndOfSequence_ is cleared below, or a CRA picture at the
                    // start would not have its RASL pictures skipped.
                    skipRasl_ = type <= 18 || type == 19 || type == 20 || afterEndOfSequence_;
                }
                if ((type == 8 || type == 9) && skipRasl_) {
                    continue; // a RASL picture of a random access point that started the decoding
                }
                HostParsedPicture picture;
                picture.decodeIndex = static_cast<uint32_t>(result.pictures.size());
                // The picture must be in the list before decode() runs, because bump() can already
                // give the current picture its display number through its index.
                result.pictures.push_back(std::move(picture));
                // Skipped RASL pictures have a cut but no picture, so the two counts can drift
                // apart. If the second of three cuts is skipped, cutOf becomes {0, 2}.
                cutOf.push_back(cuts.count() - 1);
                if (!decode(result.pictures.back(), traced, type)) {
                    break;
                }
                afterEndOfSequence_ = false;
            }
        } else if (type == 36) {
            // The next CRA picture is then treated like one at the start of the stream, and its
            // RASL pictures are skipped.
            afterEndOfSequence_ = true;
        }
        if (!unitError.empty()) {
            error_ = error_.empty() ? unitError : error_;
        }
        if (!error_.empty()) {
            break;
        }
    }
    CheckWalkEnd(trace_, t, result.pictures.size(), error_);
    // At the end of a stream without fault no limit forces output any more, so everything still
    // waiting is put out here, lowest order count first.
    while (error_.empty() &&
           std::any_of(dpb_.begin(), dpb_.end(), [](const Picture& p) { return p.waitingForOutput; })) {
        bump();
    }
    FinishStream(result, error_, cuts, cutOf, stream_, buffers_.count());
    return result;
}

} // namespace

// Each call has its own builder, so no parameter sets or stored pictures carry over from one
// stream to the next.
HostParsedStream BuildH265Pictures(const std::vector<uint8_t>& stream, const HeaderTrace& trace) {
    return H265Builder(stream, trace).run();
}

// The lambda hands the parsed trace to the overload above, so both entry points build pictures in
// the same way.
HostParsedStream BuildH265Pictures(const std::vector<uint8_t>& stream, const std::string& traceText) {
    return BuildFromTraceText(HostParsedCodec::H265, traceText,
                              [&](const HeaderTrace& trace) { return BuildH265Pictures(stream, trace); });
}

} // namespace codecsim
