/*
 * Walks the headers of an H.264 stream and records each element with its value and position.
 * WalkH264 reads the NAL header and hands parameter sets and slices to their parsers, which read
 * strictly in syntax order, because each read moves the engine on. Sequence and picture parameter
 * sets leave behind the few values that decide which elements later headers have and how wide they
 * are. Scaling lists, list modifications, weights and marking are parsed by the engine as a whole
 * and copied into one item.
 */
#include "h264_header_walker.h"

#include "element_reader.h"

#include <map>
#include <string>

namespace codecstreams {

namespace {

// What later units need from a sequence parameter set. The defaults hold when an element is
// absent: chromaFormat stays 1, which is 4:2:0, for profiles that do not send it.
struct Sps {
    uint32_t chromaFormat = 1;
    uint32_t separateColourPlane = 0;
    uint32_t log2MaxFrameNum = 4;
    uint32_t pocType = 0;
    uint32_t log2MaxPocLsb = 4;
    uint32_t deltaPocAlwaysZero = 0;
    uint32_t frameMbsOnly = 1;
};

// What a slice header needs from its picture parameter set. refL0 and refL1 are counts, with the 1
// of the "minus1" elements already added.
struct Pps {
    uint32_t sps = 0;
    uint32_t cabac = 0;
    uint32_t bottomFieldPocPresent = 0;
    uint32_t refL0 = 1;
    uint32_t refL1 = 1;
    uint32_t weightedPred = 0;
    uint32_t weightedBipred = 0;
    uint32_t redundantPicCnt = 0;
    uint32_t deblockingControl = 0;
};

using Walker = ElementReader;

void ScalingLists(Walker& w, uint32_t eightByEight, uint32_t chromaFormat, const char* flagName) {
    // The item is a reference into the unit's vector, so nothing may be recorded between here and
    // its last use: another push_back could move it.
    WalkItem& item = w.Structure(WalkItem::Kind::ScalingLists, flagName);
    const uint32_t mask = w.driver().scaling_lists(0x1D000000u | (eightByEight << 2) | (chromaFormat & 3u));
    item.words = {mask};
    item.listCount = 6 + (eightByEight != 0 ? (chromaFormat == 3 ? 6u : 2u) : 0u);
    // The six 4x4 lists take 16 bytes each and the 8x8 lists 64. With 8x8 lists, 4:2:0 gives 8
    // lists and 224 bytes, 4:4:4 gives 12 lists and 480 bytes, which still fits the 0x200 window.
    const uint32_t bytes = 6 * 16 + (item.listCount - 6) * 64;
    item.lists.assign(w.driver().scratch(), w.driver().scratch() + bytes);
}

void Hrd(Walker& w) {
    const uint32_t count = w.Ue("cpb_cnt_minus1") + 1;
    w.U("bit_rate_scale", 4);
    w.U("cpb_size_scale", 4);
    // The standard allows at most 32 entries; the bound keeps a damaged count from running the
    // loop for very long.
    for (uint32_t i = 0; i < count && i < 32; ++i) {
        w.Ue(Indexed("bit_rate_value_minus1", i));
        w.Ue(Indexed("cpb_size_value_minus1", i));
        w.U(Indexed("cbr_flag", i), 1);
    }
    w.U("initial_cpb_removal_delay_length_minus1", 5);
    w.U("cpb_removal_delay_length_minus1", 5);
    w.U("dpb_output_delay_length_minus1", 5);
    w.U("time_offset_length", 5);
}

void Vui(Walker& w) {
    ReadVuiVideoInfo(w);
    if (w.U("timing_info_present_flag", 1) != 0) {
        w.U("num_units_in_tick", 32);
        w.U("time_scale", 32);
        w.U("fixed_frame_rate_flag", 1);
    }
    const uint32_t nal = w.U("nal_hrd_parameters_present_flag", 1);
    if (nal != 0) {
        Hrd(w);
    }
    const uint32_t vcl = w.U("vcl_hrd_parameters_present_flag", 1);
    if (vcl != 0) {
        Hrd(w);
    }
    // This flag follows when either parameter set was sent, which is why both presence flags are
    // kept.
    if (nal != 0 || vcl != 0) {
        w.U("low_delay_hrd_flag", 1);
    }
    w.U("pic_struct_present_flag", 1);
    if (w.U("bitstream_restriction_flag", 1) != 0) {
        w.U("motion_vectors_over_pic_boundaries_flag", 1);
        w.Ue("max_bytes_per_pic_denom");
        w.Ue("max_bits_per_mb_denom");
        w.Ue("log2_max_mv_length_horizontal");
        w.Ue("log2_max_mv_length_vertical");
        w.Ue("max_num_reorder_frames");
        w.Ue("max_dec_frame_buffering");
    }
}

// Tells whether the sequence parameter set carries the chroma format, bit depth and scaling matrix
// elements. A profile missing here would have all its later elements read from the wrong position.
bool HighProfile(uint32_t profile) {
    for (uint32_t p : {100u, 110u, 122u, 244u, 44u, 83u, 86u, 118u, 128u, 138u, 139u, 134u, 135u}) {
        if (profile == p) {
            return true;
        }
    }
    return false;
}

void ParseSps(Walker& w, std::map<uint32_t, Sps>& stores) {
    Sps sps;
    const uint32_t profile = w.U("profile_idc", 8);
    for (uint32_t i = 0; i < 6; ++i) {
        w.U("constraint_set" + std::to_string(i) + "_flag", 1);
    }
    w.U("reserved_zero_2bits", 2);
    w.U("level_idc", 8);
    const uint32_t id = w.Ue("seq_parameter_set_id");
    if (HighProfile(profile)) {
        sps.chromaFormat = w.Ue("chroma_format_idc");
        if (sps.chromaFormat == 3) {
            sps.separateColourPlane = w.U("separate_colour_plane_flag", 1);
        }
        w.Ue("bit_depth_luma_minus8");
        w.Ue("bit_depth_chroma_minus8");
        w.U("qpprime_y_zero_transform_bypass_flag", 1);
        if (w.U("seq_scaling_matrix_present_flag", 1) != 0) {
            ScalingLists(w, 1, sps.chromaFormat, "seq_scaling_list_present_flag[0]");
        }
    }
    // The sum is the width in bits of frame_num in the slice headers: a coded 0 means 4 bits.
    sps.log2MaxFrameNum = w.Ue("log2_max_frame_num_minus4") + 4;
    sps.pocType = w.Ue("pic_order_cnt_type");
    if (sps.pocType == 0) {
        sps.log2MaxPocLsb = w.Ue("log2_max_pic_order_cnt_lsb_minus4") + 4;
    } else if (sps.pocType == 1) {
        sps.deltaPocAlwaysZero = w.U("delta_pic_order_always_zero_flag", 1);
        w.Se("offset_for_non_ref_pic");
        w.Se("offset_for_top_to_bottom_field");
        const uint32_t cycle = w.Ue("num_ref_frames_in_pic_order_cnt_cycle");
        // The standard's largest cycle is 255, so the bound cuts only invalid counts.
        for (uint32_t i = 0; i < cycle && i < 256; ++i) {
            w.Se(Indexed("offset_for_ref_frame", i));
        }
    }
    w.Ue("max_num_ref_frames");
    w.U("gaps_in_frame_num_allowed_flag", 1);
    w.Ue("pic_width_in_mbs_minus1");
    w.Ue("pic_height_in_map_units_minus1");
    sps.frameMbsOnly = w.U("frame_mbs_only_flag", 1);
    if (sps.frameMbsOnly == 0) {
        w.U("mb_adaptive_frame_field_flag", 1);
    }
    w.U("direct_8x8_inference_flag", 1);
    if (w.U("frame_cropping_flag", 1) != 0) {
        w.Ue("frame_crop_left_offset");
        w.Ue("frame_crop_right_offset");
        w.Ue("frame_crop_top_offset");
        w.Ue("frame_crop_bottom_offset");
    }
    if (w.U("vui_parameters_present_flag", 1) != 0) {
        Vui(w);
    }
    // Stored only once the unit has been read; a repeated id replaces the earlier set for the
    // units that follow.
    stores[id] = sps;
}

void ParsePps(Walker& w, const std::map<uint32_t, Sps>& spss, std::map<uint32_t, Pps>& stores) {
    Pps pps;
    const uint32_t id = w.Ue("pic_parameter_set_id");
    pps.sps = w.Ue("seq_parameter_set_id");
    pps.cabac = w.U("entropy_coding_mode_flag", 1);
    pps.bottomFieldPocPresent = w.U("bottom_field_pic_order_in_frame_present_flag", 1);
    w.Ue("num_slice_groups_minus1");
    pps.refL0 = w.Ue("num_ref_idx_l0_default_active_minus1") + 1;
    pps.refL1 = w.Ue("num_ref_idx_l1_default_active_minus1") + 1;
    pps.weightedPred = w.U("weighted_pred_flag", 1);
    pps.weightedBipred = w.U("weighted_bipred_idc", 2);
    w.Se("pic_init_qp_minus26");
    w.Se("pic_init_qs_minus26");
    w.Se("chroma_qp_index_offset");
    pps.deblockingControl = w.U("deblocking_filter_control_present_flag", 1);
    w.U("constrained_intra_pred_flag", 1);
    pps.redundantPicCnt = w.U("redundant_pic_cnt_present_flag", 1);
    // The elements from here on are an optional tail. Reading them when only the trailing bits are
    // left would record values that the stream does not have.
    if (w.driver().more_rbsp_data()) {
        const uint32_t transform8x8 = w.U("transform_8x8_mode_flag", 1);
        if (w.U("pic_scaling_matrix_present_flag", 1) != 0) {
            auto sps = spss.find(pps.sps);
            // The chroma format sets the number of 8x8 lists and comes from the sequence parameter
            // set this one names; if that has not been seen, 4:2:0 is assumed.
            ScalingLists(w, transform8x8, sps != spss.end() ? sps->second.chromaFormat : 1,
                         "pic_scaling_list_present_flag[0]");
        }
        w.Se("second_chroma_qp_index_offset");
    }
    stores[id] = pps;
}

void ParseSlice(Walker& w, uint32_t nalType, uint32_t nalRefIdc, const std::map<uint32_t, Sps>& spss,
                const std::map<uint32_t, Pps>& ppss) {
    w.Ue("first_mb_in_slice");
    const uint32_t sliceType = w.Ue("slice_type") % 5;
    const auto ppsIt = ppss.find(w.Ue("pic_parameter_set_id"));
    // Without both parameter sets the presence and width of the next elements are unknown, so the
    // walk of this slice ends after three elements.
    if (ppsIt == ppss.end() || spss.find(ppsIt->second.sps) == spss.end()) {
        return;
    }
    const Pps& pps = ppsIt->second;
    const Sps& sps = spss.at(pps.sps);
    // SP slices (3) have the same reference syntax as P slices, so they share this flag.
    const bool p = sliceType == 0 || sliceType == 3;
    const bool b = sliceType == 1;
    if (sps.separateColourPlane != 0) {
        w.U("colour_plane_id", 2);
    }
    w.U("frame_num", sps.log2MaxFrameNum);
    uint32_t field = 0;
    if (sps.frameMbsOnly == 0) {
        // field_pic_flag, then bottom_field_flag only when it is set: the condition command.
        EngineDriver& d = w.driver();
        const uint32_t position = d.position();
        field = d.u(1);
        w.Record("field_pic_flag", field, position);
        // Taken before the conditional read, as the position of an element is where it starts.
        const uint32_t bottomPosition = d.position();
        (void)d.command(0x06000000);
        const uint32_t bottom = d.command(0x03000100);
        // The result word is popped in both cases, so that it does not remain for the next read,
        // but it is an element of the stream only when field is set.
        if (field != 0) {
            w.Record("bottom_field_flag", bottom, bottomPosition);
        }
    }
    if (nalType == 5) {
        w.Ue("idr_pic_id");
    }
    if (sps.pocType == 0) {
        w.U("pic_order_cnt_lsb", sps.log2MaxPocLsb);
        // Only a frame has a second field whose order count can differ, so a field slice carries
        // no bottom delta.
        if (pps.bottomFieldPocPresent != 0 && field == 0) {
            w.Se("delta_pic_order_cnt_bottom");
        }
    } else if (sps.pocType == 1 && sps.deltaPocAlwaysZero == 0) {
        w.Se("delta_pic_order_cnt[0]");
        if (pps.bottomFieldPocPresent != 0 && field == 0) {
            w.Se("delta_pic_order_cnt[1]");
        }
    }
    if (pps.redundantPicCnt != 0) {
        w.Ue("redundant_pic_cnt");
    }
    if (b) {
        w.U("direct_spatial_mv_pred_flag", 1);
    }
    // Starts from the defaults of the picture parameter set; the override replaces them for this
    // slice alone. The weight table below depends on the final counts.
    uint32_t refs[2] = {pps.refL0, pps.refL1};
    if (p || b) {
        if (w.U("num_ref_idx_active_override_flag", 1) != 0) {
            refs[0] = w.Ue("num_ref_idx_l0_active_minus1") + 1;
            if (b) {
                refs[1] = w.Ue("num_ref_idx_l1_active_minus1") + 1;
            }
        }
    }
    // Each reference frame counts as two fields, so a field slice may have twice as many entries.
    // The limit goes into both list modification and marking commands.
    const uint32_t limit = field != 0 ? 32 : 16;
    for (uint32_t list = 0; list < (b ? 2u : (p ? 1u : 0u)); ++list) {
        WalkItem& item = w.Structure(WalkItem::Kind::ListModification,
                                     "ref_pic_list_modification_flag_l" + std::to_string(list));
        item.words = w.driver().operations(0x0E000000u | (limit << 8));
    }
    // Only the value 1 of weighted_bipred_idc puts a table in the header; with 2 the weights are
    // derived from order counts.
    if ((pps.weightedPred != 0 && p) || (pps.weightedBipred == 1 && b)) {
        WalkItem& item = w.Structure(WalkItem::Kind::Weights, "luma_log2_weight_denom");
        const uint32_t l0 = refs[0] - 1;
        // With no second list l1 is 32: the command word carries it as 32, while the four-bit
        // field in parameters becomes 0.
        const uint32_t l1 = b ? refs[1] - 1 : 32;
        // The 0x100 is the table's offset in the scratch area and must match the one used to read
        // it below. For a P slice with l0 = 2 and 4:2:0 the word is 0x100000 + 1 + 4 + (2 << 3) =
        // 0x100015.
        const uint32_t parameters = (0x100u << 12) | (p ? 1u : 0u) | (sps.chromaFormat != 0 ? 4u : 0u) |
                                    (l0 & 0xFu) << 3 | (l1 & 0xFu) << 7;
        item.words = w.driver().weight_table(parameters, 0x0F000000u | (sps.chromaFormat << 16) |
                                                             (l1 & 0xFFu) << 8 | (l0 & 0xFFu));
        item.counts[0] = item.words[0] & 0xFFu;
        item.counts[1] = item.words[1];
        item.chroma = sps.chromaFormat != 0;
        const auto* table = reinterpret_cast<const int16_t*>(w.driver().scratch() + 0x100);
        // The third word is a length in bytes and the entries are 16 bits wide, so 64 bytes give
        // 32 entries.
        item.table.assign(table, table + item.words[2] / 2);
    }
    // Only reference pictures carry marking syntax. An IDR picture has two plain flags instead of
    // a list of operations, since it drops all earlier references anyway.
    if (nalRefIdc != 0) {
        if (nalType == 5) {
            w.U("no_output_of_prior_pics_flag", 1);
            w.U("long_term_reference_flag", 1);
        } else {
            WalkItem& item = w.Structure(WalkItem::Kind::Marking, "adaptive_ref_pic_marking_mode_flag");
            item.words = w.driver().operations(0x0E000001u | (limit << 8));
        }
    }
    if (pps.cabac != 0 && sliceType != 2 && sliceType != 4) {
        w.Ue("cabac_init_idc");
    }
    w.Se("slice_qp_delta");
    if (sliceType == 3 || sliceType == 4) {
        if (sliceType == 3) {
            w.U("sp_for_switch_flag", 1);
        }
        w.Se("slice_qs_delta");
    }
    if (pps.deblockingControl != 0) {
        // The value 1 switches the filter off, and then no offsets follow.
        if (w.Ue("disable_deblocking_filter_idc") != 1) {
            w.Se("slice_alpha_c0_offset_div2");
            w.Se("slice_beta_offset_div2");
        }
    }
}

} // namespace

std::vector<WalkedUnit> WalkH264(EngineDriver& driver) {
    // Both maps live outside the callback, so that sets read in one unit still serve all later
    // ones. A set must come before the units that refer to it.
    std::map<uint32_t, Sps> spss;
    std::map<uint32_t, Pps> ppss;
    return WalkUnits(driver, 0xC00, [&](Walker& w, WalkedUnit& unit) {
        w.U("forbidden_zero_bit", 1);
        const uint32_t refIdc = w.U("nal_ref_idc", 2);
        unit.nalType = w.U("nal_unit_type", 5);
        unit.parsed = true;
        switch (unit.nalType) {
        case 7:
            ParseSps(w, spss);
            break;
        case 8:
            ParsePps(w, spss, ppss);
            break;
        case 1:
        case 5:
            ParseSlice(w, unit.nalType, refIdc, spss, ppss);
            break;
        default:
            // Units of other types are kept with just the three elements of their NAL header; the
            // next search finds the unit after them.
            unit.parsed = false;
            break;
        }
    });
}

} // namespace codecstreams
