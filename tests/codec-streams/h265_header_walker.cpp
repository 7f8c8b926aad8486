/*
 * Reads H.265 VPS, SPS, PPS and slice segment headers element by element, giving the reader each
 * element's name and width. WalkH265 hands WalkUnits a callback that reads the NAL unit header and
 * picks a parser by type. ParseSps and ParsePps keep under their ids the values that shape a slice
 * header, and ParseSlice looks them up, so parameter sets must come before the slices that use
 * them. Where the syntax goes beyond what is covered, a parser calls Stop and leaves the unit.
 * Elements have no markers in the stream, so one read too many or too few shifts everything after
 * it.
 */
#include "h265_header_walker.h"

#include "element_reader.h"

#include <map>
#include <string>

namespace codecstreams {

namespace {

// A set of reference pictures as POC distances from the current picture. Distances -1, -3 and +2
// are stored as deltas {-1, -3, 2} with negative 2 and positive 1, so the positives start at index
// negative. ShortTermRefPicSet keeps count() within the 32 entries of the arrays.
struct ShortTermRps {
    uint32_t negative = 0;
    uint32_t positive = 0;
    int32_t deltas[32] = {}; // negatives first (descending from -1), then positives
    // Runs parallel to deltas. A false entry is kept for later pictures but not referenced by the
    // current one, so it adds nothing to usedCount in ParseSlice.
    bool used[32] = {};
    uint32_t count() const { return negative + positive; }
};

// The SPS values that decide which slice header elements exist and how wide they are; everything
// else in the SPS is read and dropped.
struct Sps {
    uint32_t chromaFormat = 1;
    uint32_t separateColourPlane = 0;
    // The width in bits of slice_pic_order_cnt_lsb and of the long-term POC LSBs, already with the
    // 4 added.
    uint32_t log2MaxPocLsb = 4;
    // Sets the width of slice_segment_address through CeilLog2.
    uint32_t picSizeInCtbs = 1;
    uint32_t sao = 0;
    uint32_t longTermPresent = 0;
    uint32_t numLongTermSps = 0;
    uint32_t temporalMvp = 0;
    // In coding order, because slices choose a set by index and a later set can be predicted from
    // an earlier one.
    std::vector<ShortTermRps> sets;
};

// The PPS values a slice header depends on. The SPS is held as an id and looked up for each slice,
// so an SPS sent again after the PPS takes effect.
struct Pps {
    uint32_t sps = 0;
    uint32_t dependentSlices = 0;
    uint32_t outputFlagPresent = 0;
    uint32_t extraBits = 0;
    uint32_t cabacInitPresent = 0;
    // The reference counts are held as real counts, with the one already added.
    uint32_t refL0 = 1;
    uint32_t refL1 = 1;
    uint32_t sliceChromaQpOffsets = 0;
    uint32_t weightedPred = 0;
    uint32_t weightedBipred = 0;
    uint32_t tiles = 0;
    uint32_t entropySync = 0;
    uint32_t loopFilterAcrossSlices = 0;
    uint32_t deblockingOverride = 0;
    uint32_t deblockingDisabled = 0;
    uint32_t listsModification = 0;
    uint32_t headerExtension = 0;
};

// Bits needed to tell value choices apart: 1 gives 0, 5 gives 3 and 8 gives 3. The value must not
// exceed 2 to the power 31, or the shift leaves its range.
uint32_t CeilLog2(uint32_t value) {
    uint32_t bits = 0;
    while ((1u << bits) < value) {
        ++bits;
    }
    return bits;
}

using Walker = ElementReader;

// Reads the profile, tier and level of a stream without sub-layers. Only streams that are profile
// 2, or declare compatibility with it, and touch none of profiles 4 to 11 get through. A profile 1
// stream therefore needs compatibility flag 2 set.
bool ProfileTierLevel(Walker& w, uint32_t maxSubLayersMinus1) {
    w.U("general_profile_space", 2);
    w.U("general_tier_flag", 1);
    const uint32_t profile = w.U("general_profile_idc", 5);
    bool compatible[32] = {};
    for (uint32_t j = 0; j < 32; ++j) {
        compatible[j] = w.U(Indexed("general_profile_compatibility_flag", j), 1) != 0;
    }
    w.U("general_progressive_source_flag", 1);
    w.U("general_interlaced_source_flag", 1);
    w.U("general_non_packed_constraint_flag", 1);
    w.U("general_frame_only_constraint_flag", 1);
    // A profile counts when it is the main idc or its compatibility flag is set; the 5-bit idc and
    // the 32 flags cover the same range.
    auto is = [&](uint32_t p) { return profile == p || compatible[p]; };
    if (is(4) || is(5) || is(6) || is(7) || is(8) || is(9) || is(10) || is(11)) {
        return w.Stop(); // the range-extension constraint flags are not read here
    }
    if (is(2)) {
        w.U("general_reserved_zero_7bits", 7);
        w.U("general_one_picture_only_constraint_flag", 1);
        // The 35 reserved bits are read in two parts, 24 and 11, under one name.
        w.U("general_reserved_zero_35bits", 24);
        w.U("general_reserved_zero_35bits", 11);
    } else {
        return w.Stop();
    }
    if (is(1) || is(2) || is(3) || is(4) || is(5) || is(9) || is(11)) {
        w.U("general_inbld_flag", 1);
    } else {
        w.U("general_reserved_zero_bit", 1);
    }
    w.U("general_level_idc", 8);
    if (maxSubLayersMinus1 != 0) {
        return w.Stop(); // sub-layer profiles are not read here
    }
    return true;
}

// st_ref_pic_set(index) with the derivation of the new set from a referenced one.
bool ShortTermRefPicSet(Walker& w, uint32_t index, std::vector<ShortTermRps>& sets, uint32_t setsInSps) {
    // Reads set number index into sets. ParseSps calls it with index below setsInSps; ParseSlice
    // passes the same number for both, which marks a set coded in the slice header itself. The new
    // set is either predicted from an earlier one or listed outright.
    ShortTermRps rps;
    uint32_t interPrediction = 0;
    // Set 0 has no earlier set to be predicted from, so the flag is not sent and stays 0.
    if (index != 0) {
        interPrediction = w.U("inter_ref_pic_set_prediction_flag", 1);
    }
    if (interPrediction != 0) {
        uint32_t deltaIdx = 1;
        // Only a slice's own set may choose how far back its reference lies; sets in the SPS use
        // the one just before. With index 4 and delta_idx_minus1 1 the reference is sets[2].
        if (index == setsInSps) {
            deltaIdx = w.Ue("delta_idx_minus1") + 1;
        }
        // Rejects a distance that would reach before the first set, which keeps the index below in
        // range.
        if (deltaIdx > index) {
            return w.Stop();
        }
        // This refers into the vector, so the new set is built in rps and added only at the end,
        // when a reallocation can no longer harm it.
        const ShortTermRps& ref = sets[index - deltaIdx];
        const uint32_t sign = w.U("delta_rps_sign", 1);
        const int32_t absDelta = static_cast<int32_t>(w.Ue("abs_delta_rps_minus1")) + 1;
        const int32_t deltaRps = sign != 0 ? -absDelta : absDelta;
        // One entry more than a set can hold: the entry at ref.count() stands for the reference
        // set's own picture, whose distance in the new set is deltaRps.
        bool usedByCurr[33] = {};
        bool useDelta[33] = {};
        for (uint32_t j = 0; j <= ref.count(); ++j) {
            usedByCurr[j] = w.U(Indexed("used_by_curr_pic_flag", j), 1) != 0;
            // A picture in use is kept without a flag. Only an unused one has use_delta_flag, and
            // 0 there drops it from the new set.
            useDelta[j] = true;
            if (!usedByCurr[j]) {
                useDelta[j] = w.U(Indexed("use_delta_flag", j), 1) != 0;
            }
        }
        // Equations 7-61 and 7-62 of ITU-T H.265.
        int32_t s0[32];
        bool u0[32];
        uint32_t i = 0;
        // Walks the candidates so that s0 comes out nearest first: the old positives from the
        // farthest down, the reference picture itself, then the old negatives. With old distances
        // -1, 1, 2, deltaRps -3 and all kept, s0 is -1, -2, -3, -4 and s1 stays empty.
        for (int32_t j = static_cast<int32_t>(ref.positive) - 1; j >= 0; --j) {
            const int32_t d = ref.deltas[ref.negative + j] + deltaRps;
            // A sum of exactly 0 would be the current picture, so it enters neither list.
            if (d < 0 && useDelta[ref.negative + j] && i < 32) {
                s0[i] = d;
                u0[i++] = usedByCurr[ref.negative + j];
            }
        }
        if (deltaRps < 0 && useDelta[ref.count()] && i < 32) {
            s0[i] = deltaRps;
            u0[i++] = usedByCurr[ref.count()];
        }
        for (uint32_t j = 0; j < ref.negative; ++j) {
            const int32_t d = ref.deltas[j] + deltaRps;
            if (d < 0 && useDelta[j] && i < 32) {
                s0[i] = d;
                u0[i++] = usedByCurr[j];
            }
        }
        rps.negative = i;
        int32_t s1[32];
        bool u1[32];
        i = 0;
        // The mirror image for the positives: the old negatives from the farthest up, the
        // reference picture, then the old positives. Old distances -1 and 1 with deltaRps 2 give
        // 1, 2, 3.
        for (int32_t j = static_cast<int32_t>(ref.negative) - 1; j >= 0; --j) {
            const int32_t d = ref.deltas[j] + deltaRps;
            if (d > 0 && useDelta[j] && i < 32) {
                s1[i] = d;
                u1[i++] = usedByCurr[j];
            }
        }
        if (deltaRps > 0 && useDelta[ref.count()] && i < 32) {
            s1[i] = deltaRps;
            u1[i++] = usedByCurr[ref.count()];
        }
        for (uint32_t j = 0; j < ref.positive; ++j) {
            const int32_t d = ref.deltas[ref.negative + j] + deltaRps;
            if (d > 0 && useDelta[ref.negative + j] && i < 32) {
                s1[i] = d;
                u1[i++] = usedByCurr[ref.negative + j];
            }
        }
        rps.positive = i;
        // The candidates number up to 33, a full reference set and its own picture, so the two
        // lists together can exceed 32 although each one is capped.
        if (rps.count() > 32) {
            return w.Stop();
        }
        for (uint32_t j = 0; j < rps.negative; ++j) {
            rps.deltas[j] = s0[j];
            rps.used[j] = u0[j];
        }
        for (uint32_t j = 0; j < rps.positive; ++j) {
            rps.deltas[rps.negative + j] = s1[j];
            rps.used[rps.negative + j] = u1[j];
        }
    } else {
        rps.negative = w.Ue("num_negative_pics");
        rps.positive = w.Ue("num_positive_pics");
        // Must come before the loops, which write to the fixed arrays by these counts.
        if (rps.count() > 32) {
            return w.Stop();
        }
        int32_t poc = 0;
        for (uint32_t i = 0; i < rps.negative; ++i) {
            // Each distance is coded as the step from the previous entry, minus one: codes 0 and 1
            // give -1 and -3. The positives start again from 0 and count upwards.
            poc -= static_cast<int32_t>(w.Ue(Indexed("delta_poc_s0_minus1", i))) + 1;
            rps.deltas[i] = poc;
            rps.used[i] = w.U(Indexed("used_by_curr_pic_s0_flag", i), 1) != 0;
        }
        poc = 0;
        for (uint32_t i = 0; i < rps.positive; ++i) {
            poc += static_cast<int32_t>(w.Ue(Indexed("delta_poc_s1_minus1", i))) + 1;
            rps.deltas[rps.negative + i] = poc;
            rps.used[rps.negative + i] = w.U(Indexed("used_by_curr_pic_s1_flag", i), 1) != 0;
        }
    }
    // Both callers pass an index equal to the current size of sets, so the new set is appended and
    // lands at its own index.
    if (index < sets.size()) {
        sets[index] = rps;
    } else {
        sets.push_back(rps);
    }
    return true;
}

bool SubLayerOrdering(Walker& w, const char* prefix, uint32_t maxSubLayersMinus1) {
    const uint32_t present = w.U(std::string(prefix) + "_sub_layer_ordering_info_present_flag", 1);
    // With the flag at 0 only the highest sub-layer is described: for maxSubLayersMinus1 2 the
    // loop runs once with i at 2, otherwise for 0, 1 and 2.
    for (uint32_t i = present != 0 ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1; ++i) {
        w.Ue(Indexed(std::string(prefix) + "_max_dec_pic_buffering_minus1", i));
        w.Ue(Indexed(std::string(prefix) + "_max_num_reorder_pics", i));
        w.Ue(Indexed(std::string(prefix) + "_max_latency_increase_plus1", i));
    }
    return true;
}

// Only walks the elements. It keeps nothing, as neither the SPS, the PPS nor the slice parser here
// takes a value from the VPS.
void ParseVps(Walker& w) {
    w.U("vps_video_parameter_set_id", 4);
    w.U("vps_base_layer_internal_flag", 1);
    w.U("vps_base_layer_available_flag", 1);
    w.U("vps_max_layers_minus1", 6);
    const uint32_t subLayers = w.U("vps_max_sub_layers_minus1", 3);
    w.U("vps_temporal_id_nesting_flag", 1);
    w.U("vps_reserved_0xffff_16bits", 16);
    if (!ProfileTierLevel(w, subLayers)) {
        return;
    }
    SubLayerOrdering(w, "vps", subLayers);
    w.U("vps_max_layer_id", 6);
    // More than one layer set would bring a table of layer flags, which is not read here.
    if (w.Ue("vps_num_layer_sets_minus1") != 0) {
        (void)w.Stop();
        return;
    }
    if (w.U("vps_timing_info_present_flag", 1) != 0) {
        w.U("vps_num_units_in_tick", 32);
        w.U("vps_time_scale", 32);
        if (w.U("vps_poc_proportional_to_timing_flag", 1) != 0) {
            w.Ue("vps_num_ticks_poc_diff_one_minus1");
        }
        // HRD parameters would follow at this point, and the elements after them cannot be found
        // without parsing them.
        if (w.Ue("vps_num_hrd_parameters") != 0) {
            (void)w.Stop();
            return;
        }
    }
    w.U("vps_extension_flag", 1);
}

// Reads the VUI from its start up to the end of the bitstream restriction. HRD parameters end the
// walk, and on a false result ParseSps leaves without storing the SPS.
bool Vui(Walker& w) {
    ReadVuiVideoInfo(w);
    w.U("neutral_chroma_indication_flag", 1);
    w.U("field_seq_flag", 1);
    w.U("frame_field_info_present_flag", 1);
    if (w.U("default_display_window_flag", 1) != 0) {
        w.Ue("def_disp_win_left_offset");
        w.Ue("def_disp_win_right_offset");
        w.Ue("def_disp_win_top_offset");
        w.Ue("def_disp_win_bottom_offset");
    }
    if (w.U("vui_timing_info_present_flag", 1) != 0) {
        w.U("vui_num_units_in_tick", 32);
        w.U("vui_time_scale", 32);
        if (w.U("vui_poc_proportional_to_timing_flag", 1) != 0) {
            w.Ue("vui_num_ticks_poc_diff_one_minus1");
        }
        if (w.U("vui_hrd_parameters_present_flag", 1) != 0) {
            return w.Stop();
        }
    }
    if (w.U("bitstream_restriction_flag", 1) != 0) {
        w.U("tiles_fixed_structure_flag", 1);
        w.U("motion_vectors_over_pic_boundaries_flag", 1);
        w.U("restricted_ref_pic_lists_flag", 1);
        w.Ue("min_spatial_segmentation_idc");
        w.Ue("max_bytes_per_pic_denom");
        w.Ue("max_bits_per_min_cu_denom");
        w.Ue("log2_max_mv_length_horizontal");
        w.Ue("log2_max_mv_length_vertical");
    }
    return true;
}

// Fills a local record and stores it only after the last element. An SPS that is abandoned midway
// leaves an earlier one with the same id in force, and slices go on using that.
void ParseSps(Walker& w, std::map<uint32_t, Sps>& stores) {
    Sps sps;
    w.U("sps_video_parameter_set_id", 4);
    const uint32_t subLayers = w.U("sps_max_sub_layers_minus1", 3);
    w.U("sps_temporal_id_nesting_flag", 1);
    if (!ProfileTierLevel(w, subLayers)) {
        return;
    }
    const uint32_t id = w.Ue("sps_seq_parameter_set_id");
    sps.chromaFormat = w.Ue("chroma_format_idc");
    if (sps.chromaFormat == 3) {
        sps.separateColourPlane = w.U("separate_colour_plane_flag", 1);
    }
    const uint32_t width = w.Ue("pic_width_in_luma_samples");
    const uint32_t height = w.Ue("pic_height_in_luma_samples");
    if (w.U("conformance_window_flag", 1) != 0) {
        w.Ue("conf_win_left_offset");
        w.Ue("conf_win_right_offset");
        w.Ue("conf_win_top_offset");
        w.Ue("conf_win_bottom_offset");
    }
    w.Ue("bit_depth_luma_minus8");
    w.Ue("bit_depth_chroma_minus8");
    sps.log2MaxPocLsb = w.Ue("log2_max_pic_order_cnt_lsb_minus4") + 4;
    SubLayerOrdering(w, "sps", subLayers);
    const uint32_t minCb = w.Ue("log2_min_luma_coding_block_size_minus3") + 3;
    const uint32_t ctbLog2 = minCb + w.Ue("log2_diff_max_min_luma_coding_block_size");
    // The block size comes straight from the stream; the mask keeps the shift defined when a
    // damaged header gives 32 or more.
    const uint32_t ctb = 1u << (ctbLog2 & 31u);
    // Partial blocks at the right and bottom edges count as whole ones. A 1920x1080 picture with
    // 64x64 blocks has 30 * 17 = 510, so slice addresses take 9 bits.
    sps.picSizeInCtbs = ((width + ctb - 1) / ctb) * ((height + ctb - 1) / ctb);
    w.Ue("log2_min_luma_transform_block_size_minus2");
    w.Ue("log2_diff_max_min_luma_transform_block_size");
    w.Ue("max_transform_hierarchy_depth_inter");
    w.Ue("max_transform_hierarchy_depth_intra");
    // The second flag exists only when the first is 1, and the short-circuit keeps it unread
    // otherwise. Enabled lists without data are the default ones, and the walk goes on.
    if (w.U("scaling_list_enabled_flag", 1) != 0 && w.U("sps_scaling_list_data_present_flag", 1) != 0) {
        (void)w.Stop();
        return;
    }
    w.U("amp_enabled_flag", 1);
    sps.sao = w.U("sample_adaptive_offset_enabled_flag", 1);
    if (w.U("pcm_enabled_flag", 1) != 0) {
        w.U("pcm_sample_bit_depth_luma_minus1", 4);
        w.U("pcm_sample_bit_depth_chroma_minus1", 4);
        w.Ue("log2_min_pcm_luma_coding_block_size_minus3");
        w.Ue("log2_diff_max_min_pcm_luma_coding_block_size");
        w.U("pcm_loop_filter_disabled_flag", 1);
    }
    const uint32_t sets = w.Ue("num_short_term_ref_pic_sets");
    // The loop index stays below sets, so delta_idx_minus1 is not expected for these. The full
    // count is passed on while the loop itself ends at 64.
    for (uint32_t i = 0; i < sets && i < 64; ++i) {
        if (!ShortTermRefPicSet(w, i, sps.sets, sets)) {
            return;
        }
    }
    sps.longTermPresent = w.U("long_term_ref_pics_present_flag", 1);
    if (sps.longTermPresent != 0) {
        sps.numLongTermSps = w.Ue("num_long_term_ref_pics_sps");
        for (uint32_t i = 0; i < sps.numLongTermSps && i < 33; ++i) {
            // Uses the LSB width read earlier in this SPS.
            w.U(Indexed("lt_ref_pic_poc_lsb_sps", i), sps.log2MaxPocLsb);
            w.U(Indexed("used_by_curr_pic_lt_sps_flag", i), 1);
        }
    }
    sps.temporalMvp = w.U("sps_temporal_mvp_enabled_flag", 1);
    w.U("strong_intra_smoothing_enabled_flag", 1);
    // Vui must run only when the flag is 1, which the order of the two conditions ensures.
    if (w.U("vui_parameters_present_flag", 1) != 0 && !Vui(w)) {
        return;
    }
    // Extension data is not read, and the SPS is then not stored either.
    if (w.U("sps_extension_present_flag", 1) != 0) {
        (void)w.Stop();
        return;
    }
    stores[id] = sps;
}

// Like ParseSps, stores the record only when the end is reached. The SPS it names need not be
// known yet, because nothing in the PPS syntax read here depends on it.
void ParsePps(Walker& w, std::map<uint32_t, Pps>& stores) {
    Pps pps;
    const uint32_t id = w.Ue("pps_pic_parameter_set_id");
    pps.sps = w.Ue("pps_seq_parameter_set_id");
    pps.dependentSlices = w.U("dependent_slice_segments_enabled_flag", 1);
    pps.outputFlagPresent = w.U("output_flag_present_flag", 1);
    pps.extraBits = w.U("num_extra_slice_header_bits", 3);
    w.U("sign_data_hiding_enabled_flag", 1);
    pps.cabacInitPresent = w.U("cabac_init_present_flag", 1);
    pps.refL0 = w.Ue("num_ref_idx_l0_default_active_minus1") + 1;
    pps.refL1 = w.Ue("num_ref_idx_l1_default_active_minus1") + 1;
    w.Se("init_qp_minus26");
    w.U("constrained_intra_pred_flag", 1);
    w.U("transform_skip_enabled_flag", 1);
    if (w.U("cu_qp_delta_enabled_flag", 1) != 0) {
        w.Ue("diff_cu_qp_delta_depth");
    }
    w.Se("pps_cb_qp_offset");
    w.Se("pps_cr_qp_offset");
    pps.sliceChromaQpOffsets = w.U("pps_slice_chroma_qp_offsets_present_flag", 1);
    pps.weightedPred = w.U("weighted_pred_flag", 1);
    pps.weightedBipred = w.U("weighted_bipred_flag", 1);
    w.U("transquant_bypass_enabled_flag", 1);
    pps.tiles = w.U("tiles_enabled_flag", 1);
    pps.entropySync = w.U("entropy_coding_sync_enabled_flag", 1);
    if (pps.tiles != 0) {
        const uint32_t columns = w.Ue("num_tile_columns_minus1");
        const uint32_t rows = w.Ue("num_tile_rows_minus1");
        if (w.U("uniform_spacing_flag", 1) == 0) {
            // The number read is the column count minus one, which is also how many widths are
            // sent: the last column takes what is left. Rows work the same way.
            for (uint32_t i = 0; i < columns && i < 20; ++i) {
                w.Ue(Indexed("column_width_minus1", i));
            }
            for (uint32_t i = 0; i < rows && i < 22; ++i) {
                w.Ue(Indexed("row_height_minus1", i));
            }
        }
        w.U("loop_filter_across_tiles_enabled_flag", 1);
    }
    pps.loopFilterAcrossSlices = w.U("pps_loop_filter_across_slices_enabled_flag", 1);
    // Without this block both deblocking fields keep 0: the filter is on and a slice cannot
    // override it.
    if (w.U("deblocking_filter_control_present_flag", 1) != 0) {
        pps.deblockingOverride = w.U("deblocking_filter_override_enabled_flag", 1);
        pps.deblockingDisabled = w.U("pps_deblocking_filter_disabled_flag", 1);
        if (pps.deblockingDisabled == 0) {
            w.Se("pps_beta_offset_div2");
            w.Se("pps_tc_offset_div2");
        }
    }
    // The list data is not read, so the PPS is dropped here before it is stored.
    if (w.U("pps_scaling_list_data_present_flag", 1) != 0) {
        (void)w.Stop();
        return;
    }
    pps.listsModification = w.U("lists_modification_present_flag", 1);
    w.Ue("log2_parallel_merge_level_minus2");
    pps.headerExtension = w.U("slice_segment_header_extension_present_flag", 1);
    if (w.U("pps_extension_present_flag", 1) != 0) {
        (void)w.Stop();
        return;
    }
    stores[id] = pps;
}

// Reads explicit weights for the first list, or for both when lists is 2. refs must hold the
// active counts after any override in the slice header, since there is one flag per active entry.
void PredWeightTable(Walker& w, const Sps& sps, uint32_t lists, const uint32_t refs[2]) {
    w.Ue("luma_log2_weight_denom");
    const bool chroma = sps.chromaFormat != 0;
    if (chroma) {
        w.Se("delta_chroma_log2_weight_denom");
    }
    for (uint32_t list = 0; list < lists; ++list) {
        const std::string l = std::to_string(list);
        // The flags of all entries come before the first weight, so they are remembered here. With
        // two entries and luma flags 1 and 0, only entry 0 has a weight and an offset to read.
        bool luma[16] = {};
        bool chromaFlags[16] = {};
        for (uint32_t i = 0; i < refs[list] && i < 16; ++i) {
            luma[i] = w.U(Indexed("luma_weight_l" + l + "_flag", i), 1) != 0;
        }
        if (chroma) {
            for (uint32_t i = 0; i < refs[list] && i < 16; ++i) {
                chromaFlags[i] = w.U(Indexed("chroma_weight_l" + l + "_flag", i), 1) != 0;
            }
        }
        for (uint32_t i = 0; i < refs[list] && i < 16; ++i) {
            if (luma[i]) {
                w.Se(Indexed(("delta_luma_weight_l" + l).c_str(), i));
                w.Se(Indexed(("luma_offset_l" + l).c_str(), i));
            }
            if (chromaFlags[i]) {
                // Index 0 is Cb and 1 is Cr.
                for (uint32_t j = 0; j < 2; ++j) {
                    w.Se(Indexed(("delta_chroma_weight_l" + l).c_str(), i, j));
                    w.Se(Indexed(("chroma_offset_l" + l).c_str(), i, j));
                }
            }
        }
    }
}

// Reads one slice segment header up to its extension bytes. The path depends on the NAL unit type,
// the stored PPS and SPS, and earlier elements of the same header, so each condition must match
// the syntax exactly.
void ParseSlice(Walker& w, uint32_t nalType, const std::map<uint32_t, Sps>& spss,
                const std::map<uint32_t, Pps>& ppss) {
    const uint32_t first = w.U("first_slice_segment_in_pic_flag", 1);
    // These are the random access types; only their slices carry this flag.
    if (nalType >= 16 && nalType <= 23) {
        w.U("no_output_of_prior_pics_flag", 1);
    }
    const auto ppsIt = ppss.find(w.Ue("slice_pic_parameter_set_id"));
    // Without both parameter sets the widths of the following elements are unknown, so the walk
    // ends after the PPS id. The check also guarantees that the at() below finds its entry.
    if (ppsIt == ppss.end() || spss.find(ppsIt->second.sps) == spss.end()) {
        return;
    }
    const Pps& pps = ppsIt->second;
    const Sps& sps = spss.at(pps.sps);
    uint32_t dependent = 0;
    // The first segment lies at address 0 and cannot be dependent, so neither element is sent for
    // it.
    if (first == 0) {
        if (pps.dependentSlices != 0) {
            dependent = w.U("dependent_slice_segment_flag", 1);
        }
        // A picture of one coding tree block gives a width of 0 bits.
        w.U("slice_segment_address", CeilLog2(sps.picSizeInCtbs));
    }
    bool saoLuma = false;
    bool saoChroma = false;
    bool deblockingDisabled = pps.deblockingDisabled != 0;
    // A dependent segment takes all of these values from the slice segment before it and goes
    // straight on to the entry points.
    if (dependent == 0) {
        for (uint32_t i = 0; i < pps.extraBits; ++i) {
            w.U(Indexed("slice_reserved_flag", i), 1);
        }
        const uint32_t sliceType = w.Ue("slice_type");
        if (pps.outputFlagPresent != 0) {
            w.U("pic_output_flag", 1);
        }
        if (sps.separateColourPlane != 0) {
            w.U("colour_plane_id", 2);
        }
        uint32_t usedCount = 0;
        uint32_t temporalMvp = 0;
        // IDR pictures, types 19 and 20, have no POC LSB and no reference sets, so usedCount and
        // temporalMvp stay 0 for them.
        if (nalType != 19 && nalType != 20) {
            w.U("slice_pic_order_cnt_lsb", sps.log2MaxPocLsb);
            // A copy, because a set coded in this slice is appended to it and must not reach the
            // stored SPS or other slices.
            std::vector<ShortTermRps> sets = sps.sets;
            const auto count = static_cast<uint32_t>(sps.sets.size());
            uint32_t index = 0;
            if (w.U("short_term_ref_pic_set_sps_flag", 1) == 0) {
                // Passing count as index and as setsInSps marks the set as the slice's own and
                // lets it be predicted from any SPS set.
                if (!ShortTermRefPicSet(w, count, sets, count)) {
                    return;
                }
                index = count;
            } else if (count > 1) {
                index = w.U("short_term_ref_pic_set_idx", CeilLog2(count));
            }
            // The index can point past the end: five sets need 3 bits, which can also say 7. An
            // SPS without sets is caught here as well.
            if (index < sets.size()) {
                for (uint32_t i = 0; i < sets[index].count(); ++i) {
                    usedCount += sets[index].used[i] ? 1 : 0;
                }
            }
            if (sps.longTermPresent != 0) {
                uint32_t ltSps = 0;
                if (sps.numLongTermSps > 0) {
                    ltSps = w.Ue("num_long_term_sps");
                }
                const uint32_t ltPics = w.Ue("num_long_term_pics");
                for (uint32_t i = 0; i < ltSps + ltPics && i < 32; ++i) {
                    if (i < ltSps) {
                        // The index is sent only when there is a choice; three candidates take 2
                        // bits.
                        if (sps.numLongTermSps > 1) {
                            w.U(Indexed("lt_idx_sps", i), CeilLog2(sps.numLongTermSps));
                        }
                    } else {
                        w.U(Indexed("poc_lsb_lt", i), sps.log2MaxPocLsb);
                        usedCount += w.U(Indexed("used_by_curr_pic_lt_flag", i), 1);
                    }
                    if (w.U(Indexed("delta_poc_msb_present_flag", i), 1) != 0) {
                        w.Ue(Indexed("delta_poc_msb_cycle_lt", i));
                    }
                }
            }
            if (sps.temporalMvp != 0) {
                temporalMvp = w.U("slice_temporal_mvp_enabled_flag", 1);
            }
        }
        if (sps.sao != 0) {
            saoLuma = w.U("slice_sao_luma_flag", 1) != 0;
            if (sps.chromaFormat != 0) {
                saoChroma = w.U("slice_sao_chroma_flag", 1) != 0;
            }
        }
        // The numbering differs from H.264: here 0 is B, 1 is P and 2 is I.
        const bool p = sliceType == 1;
        const bool b = sliceType == 0;
        if (p || b) {
            // The PPS defaults hold unless this slice overrides them. The loops and conditions
            // below must use these counts, not those in the PPS.
            uint32_t refs[2] = {pps.refL0, pps.refL1};
            if (w.U("num_ref_idx_active_override_flag", 1) != 0) {
                refs[0] = w.Ue("num_ref_idx_l0_active_minus1") + 1;
                if (b) {
                    refs[1] = w.Ue("num_ref_idx_l1_active_minus1") + 1;
                }
            }
            // Reordering needs at least two pictures to choose from. Each entry is an index among
            // them, so usedCount 3 makes every entry 2 bits wide.
            if (pps.listsModification != 0 && usedCount > 1) {
                const uint32_t bits = CeilLog2(usedCount);
                for (uint32_t list = 0; list < (b ? 2u : 1u); ++list) {
                    const std::string l = std::to_string(list);
                    if (w.U("ref_pic_list_modification_flag_l" + l, 1) != 0) {
                        for (uint32_t i = 0; i < refs[list]; ++i) {
                            w.U(Indexed(("list_entry_l" + l).c_str(), i), bits);
                        }
                    }
                }
            }
            if (b) {
                w.U("mvd_l1_zero_flag", 1);
            }
            if (pps.cabacInitPresent != 0) {
                w.U("cabac_init_flag", 1);
            }
            if (temporalMvp != 0) {
                // A P slice has only list 0, so the flag is not sent and counts as 1.
                uint32_t fromL0 = 1;
                if (b) {
                    fromL0 = w.U("collocated_from_l0_flag", 1);
                }
                // The index is present only when the chosen list has more than one entry.
                if ((fromL0 != 0 && refs[0] > 1) || (fromL0 == 0 && refs[1] > 1)) {
                    w.Ue("collocated_ref_idx");
                }
            }
            if ((pps.weightedPred != 0 && p) || (pps.weightedBipred != 0 && b)) {
                PredWeightTable(w, sps, b ? 2 : 1, refs);
            }
            w.Ue("five_minus_max_num_merge_cand");
        }
        w.Se("slice_qp_delta");
        if (pps.sliceChromaQpOffsets != 0) {
            w.Se("slice_cb_qp_offset");
            w.Se("slice_cr_qp_offset");
        }
        uint32_t overrideFlag = 0;
        if (pps.deblockingOverride != 0) {
            overrideFlag = w.U("deblocking_filter_override_flag", 1);
        }
        if (overrideFlag != 0) {
            // Replaces the PPS default, and the offsets follow only when the filter is on. The
            // result also decides whether the loop filter flag below is present.
            deblockingDisabled = w.U("slice_deblocking_filter_disabled_flag", 1) != 0;
            if (!deblockingDisabled) {
                w.Se("slice_beta_offset_div2");
                w.Se("slice_tc_offset_div2");
            }
        }
        // The flag is sent only if some loop filter acts on this slice. With deblocking disabled
        // and both SAO flags 0 there is nothing to read, although the PPS allows filtering across
        // slices.
        if (pps.loopFilterAcrossSlices != 0 && (saoLuma || saoChroma || !deblockingDisabled)) {
            w.U("slice_loop_filter_across_slices_enabled_flag", 1);
        }
    }
    // Outside the block above because dependent segments carry entry points of their own.
    if (pps.tiles != 0 || pps.entropySync != 0) {
        const uint32_t entries = w.Ue("num_entry_point_offsets");
        if (entries > 0) {
            const uint32_t bits = w.Ue("offset_len_minus1") + 1;
            // The bound limits the reads when a damaged header gives a huge count.
            for (uint32_t i = 0; i < entries && i < 440; ++i) {
                w.U(Indexed("entry_point_offset_minus1", i), bits);
            }
        }
    }
    if (pps.headerExtension != 0) {
        const uint32_t length = w.Ue("slice_segment_header_extension_length");
        for (uint32_t i = 0; i < length && i < 256; ++i) {
            w.U(Indexed("slice_segment_header_extension_data_byte", i), 8);
        }
    }
}

} // namespace

// The parameter set maps live for one walk and are shared by its units through the capture by
// reference. A second walk starts empty and needs its parameter sets again.
std::vector<WalkedUnit> WalkH265(EngineDriver& driver) {
    std::map<uint32_t, Sps> spss;
    std::map<uint32_t, Pps> ppss;
    return WalkUnits(driver, 0xC00, [&](Walker& w, WalkedUnit& unit) {
        // These four elements make up the two-byte NAL unit header: 1 + 6 + 6 + 3 = 16 bits.
        w.U("forbidden_zero_bit", 1);
        unit.nalType = w.U("nal_unit_type", 6);
        w.U("nuh_layer_id", 6);
        w.U("nuh_temporal_id_plus1", 3);
        // Set before parsing and cleared only for types without a parser, so it tells that the
        // type is handled, not that its parser reached the end.
        unit.parsed = true;
        if (unit.nalType == 32) {
            ParseVps(w);
        } else if (unit.nalType == 33) {
            ParseSps(w, spss);
        } else if (unit.nalType == 34) {
            ParsePps(w, ppss);
        } else if (unit.nalType <= 9 || (unit.nalType >= 16 && unit.nalType <= 21)) {
            ParseSlice(w, unit.nalType, spss, ppss);
        } else {
            unit.parsed = false;
        }
    });
}

} // namespace codecstreams
