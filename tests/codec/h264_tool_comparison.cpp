/*
 * Turns each disagreement between the firmware's parsed H.264 headers and ffmpeg's reports into a
 * line of text in a list the caller owns. Parameter sets and slices are paired by their position
 * in the stream: the counts are compared first, then the pairs both sides have, so one missing
 * unit also shifts the pairs after it. Each pair gets a Checker that puts the unit's name before
 * its lines. The comparisons translate between the two forms, since the trace holds syntax
 * elements as sent and the firmware often holds the derived value. The comparison with the decoder
 * walks pictures and slices instead, because order counts belong to the picture.
 */
#include "h264_tool_comparison.h"

#include <optional>
#include <sstream>

namespace h264e2e {

namespace {

// Keeps a reference to the caller's list, which must outlive it. A line reads like "SPS 0
// level_idc: firmware 41, ffmpeg 40".
class Checker {
public:
    Checker(Differences& out, std::string where) : out_(out), where_(std::move(where)) {}
    // Both sides are widened to 64 bits, so an unsigned 0xFFFFFFFF and a -1 stay different values.
    void Equal(const std::string& field, int64_t ours, int64_t theirs) {
        if (ours != theirs) {
            std::ostringstream text;
            text << where_ << " " << field << ": firmware " << ours << ", ffmpeg " << theirs;
            out_.push_back(text.str());
        }
    }
    // A field of the unit, when the unit has it (else the absent value).
    void Field(const codecstreams::TraceUnit& unit, const std::string& name, int64_t ours, int64_t absent = 0,
               int64_t add = 0) {
        const std::optional<int64_t> theirs = unit.value(name);
        // The add applies only to a value that was sent; the absent value is compared as it
        // stands. With add 4, a sent 2 expects 6, while a missing element expects plain 0.
        Equal(name, ours, theirs ? *theirs + add : absent);
    }
    // Compares length and order as well as values, and prints both lists whole so that a shifted
    // entry can be seen.
    void Values(const std::string& field, const std::vector<int64_t>& ours,
                const std::vector<int64_t>& theirs) {
        if (ours != theirs) {
            std::ostringstream text;
            text << where_ << " " << field << ": firmware";
            for (int64_t v : ours) {
                text << " " << v;
            }
            text << ", ffmpeg";
            for (int64_t v : theirs) {
                text << " " << v;
            }
            out_.push_back(text.str());
        }
    }

private:
    Differences& out_;
    std::string where_;
};

void CompareSps(const H264Sps& sps, const codecstreams::TraceUnit& u, Checker& c) {
    c.Field(u, "profile_idc", sps.profile_idc);
    const int64_t level = u.value("level_idc").value_or(0);
    // A level_idc above 52 is expected to be stored as 41: 60 expects 41, while 52 expects 52.
    c.Equal("level_idc", sps.level_idc, level > 52 ? 41 : level);
    c.Field(u, "seq_parameter_set_id", sps.seq_parameter_set_id);
    for (uint32_t i = 0; i < 6; ++i) {
        c.Field(u, "constraint_set" + std::to_string(i) + "_flag", sps.constraint_set_flag[i]);
    }
    if (sps.unsupported != 0) {
        return; // parsed as far as needed to recognise it
    }
    // Only the high profiles send this element; without it the standard infers 1, which is 4:2:0.
    c.Field(u, "chroma_format_idc", sps.chroma_format_idc, 1);
    c.Field(u, "bit_depth_luma_minus8", sps.bit_depth_luma_minus8);
    c.Field(u, "bit_depth_chroma_minus8", sps.bit_depth_chroma_minus8);
    c.Field(u, "seq_scaling_matrix_present_flag", sps.seq_scaling_matrix_present_flag);
    // The firmware keeps the full logarithm, so a sent 0 stands for 4.
    c.Field(u, "log2_max_frame_num_minus4", sps.log2_max_frame_num, 0, 4);
    c.Field(u, "pic_order_cnt_type", sps.pic_order_cnt_type);
    // Elements of one order count type are checked only for that type. A trace without them would
    // otherwise demand 0 from fields that have no meaning there.
    if (sps.pic_order_cnt_type == 0) {
        c.Field(u, "log2_max_pic_order_cnt_lsb_minus4", sps.log2_max_pic_order_cnt_lsb, 0, 4);
    }
    if (sps.pic_order_cnt_type == 1) {
        c.Field(u, "delta_pic_order_always_zero_flag", sps.delta_pic_order_always_zero_flag);
        c.Field(u, "offset_for_non_ref_pic", sps.offset_for_non_ref_pic);
        c.Field(u, "offset_for_top_to_bottom_field", sps.offset_for_top_to_bottom_field);
        c.Field(u, "num_ref_frames_in_pic_order_cnt_cycle", sps.num_ref_frames_in_pic_order_cnt_cycle);
    }
    c.Field(u, "max_num_ref_frames", sps.max_num_ref_frames);
    c.Field(u, "gaps_in_frame_num_allowed_flag", sps.gaps_in_frame_num_value_allowed_flag);
    // Sizes are stored as counts: for a width of 1920 the stream sends 119 and the firmware holds
    // 120.
    c.Field(u, "pic_width_in_mbs_minus1", sps.PicWidthInMbs, 0, 1);
    c.Field(u, "pic_height_in_map_units_minus1", sps.PicHeightInMapUnits, 0, 1);
    c.Field(u, "frame_mbs_only_flag", sps.frame_mbs_only_flag);
    c.Field(u, "mb_adaptive_frame_field_flag", sps.mb_adaptive_frame_field_flag);
    c.Field(u, "direct_8x8_inference_flag", sps.direct_8x8_inference_flag);
    c.Field(u, "frame_crop_left_offset", sps.frame_crop_left_offset);
    c.Field(u, "frame_crop_right_offset", sps.frame_crop_right_offset);
    c.Field(u, "frame_crop_top_offset", sps.frame_crop_top_offset);
    c.Field(u, "frame_crop_bottom_offset", sps.frame_crop_bottom_offset);
    c.Field(u, "vui_parameters_present_flag", sps.vui_parameters_present_flag);
    if (sps.vui_parameters_present_flag == 0) {
        return;
    }
    c.Field(u, "aspect_ratio_info_present_flag", sps.aspect_ratio_info_present_flag);
    c.Field(u, "aspect_ratio_idc", sps.aspect_ratio_idc);
    c.Field(u, "video_signal_type_present_flag", sps.video_signal_type_present_flag);
    c.Field(u, "colour_primaries", sps.colour_primaries);
    // Missing timing is expected as all ones, and the fixed rate flag below as 255, so that "not
    // sent" stays distinct from a sent 0. The ll suffix keeps the value at 4294967295.
    c.Field(u, "num_units_in_tick", sps.num_units_in_tick, 0xFFFFFFFFll);
    c.Field(u, "time_scale", sps.time_scale, 0xFFFFFFFFll);
    c.Field(u, "fixed_frame_rate_flag", sps.fixed_frame_rate_flag, 255);
    c.Field(u, "nal_hrd_parameters_present_flag", sps.nal_hrd_parameters_present_flag);
    // The lengths are stored without the minus1, so a sent 23 expects 24. With no HRD there is
    // nothing to compare them with.
    if (sps.nal_hrd_parameters_present_flag != 0) {
        c.Field(u, "cpb_removal_delay_length_minus1", sps.nal_cpb_removal_delay_length, 0, 1);
        c.Field(u, "dpb_output_delay_length_minus1", sps.nal_dpb_output_delay_length, 0, 1);
    }
    c.Field(u, "bitstream_restriction_flag", sps.bitstream_restriction_flag);
    // 255 marks a reorder depth that was not sent, since 0 is a real value meaning no reordering.
    // The buffering depth below is expected as 0 when missing.
    c.Field(u, "max_num_reorder_frames", sps.max_num_reorder_frames, 255);
    c.Field(u, "max_dec_frame_buffering", sps.max_dec_frame_buffering);
}

void ComparePps(const H264Pps& pps, const codecstreams::TraceUnit& u, Checker& c) {
    c.Field(u, "pic_parameter_set_id", pps.pic_parameter_set_id);
    c.Field(u, "seq_parameter_set_id", pps.seq_parameter_set_id);
    c.Field(u, "entropy_coding_mode_flag", pps.entropy_coding_mode_flag);
    c.Field(u, "bottom_field_pic_order_in_frame_present_flag",
            pps.bottom_field_pic_order_in_frame_present_flag);
    c.Field(u, "num_slice_groups_minus1", pps.num_slice_groups_minus1);
    c.Field(u, "num_ref_idx_l0_default_active_minus1", pps.num_ref_idx_l0_default_active, 0, 1);
    c.Field(u, "num_ref_idx_l1_default_active_minus1", pps.num_ref_idx_l1_default_active, 0, 1);
    c.Field(u, "weighted_pred_flag", pps.weighted_pred_flag);
    c.Field(u, "weighted_bipred_idc", pps.weighted_bipred_idc);
    // The stored value is the QP itself: a sent -3 expects 23.
    c.Field(u, "pic_init_qp_minus26", pps.pic_init_qp, 0, 26);
    c.Field(u, "chroma_qp_index_offset", pps.chroma_qp_index_offset);
    c.Field(u, "deblocking_filter_control_present_flag", pps.deblocking_filter_control_present_flag);
    c.Field(u, "constrained_intra_pred_flag", pps.constrained_intra_pred_flag);
    c.Field(u, "transform_8x8_mode_flag", pps.transform_8x8_mode_flag);
    c.Field(u, "pic_scaling_matrix_present_flag", pps.pic_scaling_matrix_present_flag);
    // When the PPS ends before this element, the standard gives the second chroma offset the value
    // of the first, so that is the fallback here.
    c.Field(u, "second_chroma_qp_index_offset", pps.second_chroma_qp_index_offset,
            pps.chroma_qp_index_offset);
}

// pps is null when no stored PPS has the slice's id. The default reference counts are then
// expected as -1, which shows up as a difference, and the QP check is left out.
void CompareSlice(const SliceRecord& slice, const H264Pps* pps, const codecstreams::TraceUnit& u,
                  Checker& c) {
    const H264SliceHeader& h = slice.header;
    c.Field(u, "first_mb_in_slice", h.first_mb_in_slice);
    c.Field(u, "slice_type", h.slice_type);
    c.Field(u, "pic_parameter_set_id", h.pic_parameter_set_id);
    c.Field(u, "frame_num", h.frame_num);
    c.Field(u, "field_pic_flag", h.field_pic_flag);
    c.Field(u, "bottom_field_flag", h.bottom_field_flag);
    c.Field(u, "idr_pic_id", h.idr_pic_id);
    c.Field(u, "pic_order_cnt_lsb", h.pic_order_cnt_lsb);
    c.Field(u, "delta_pic_order_cnt_bottom", h.delta_pic_order_cnt_bottom);
    c.Field(u, "direct_spatial_mv_pred_flag", h.direct_spatial_mv_pred_flag);
    // Types 5 to 9 repeat 0 to 4 and add that the whole picture has that type, so 5 counts as P
    // (0) and 6 as B (1).
    const uint32_t kind = h.slice_type % 5;
    if (kind == 0 || kind == 1) {
        // The slice's own counts apply only with the override flag; otherwise the PPS defaults do.
        // An override that sends minus1 = 1 expects 2 active references.
        const bool override = u.value("num_ref_idx_active_override_flag").value_or(0) != 0;
        const int64_t l0 = override ? u.value("num_ref_idx_l0_active_minus1").value_or(0) + 1
                                    : (pps ? pps->num_ref_idx_l0_default_active : -1);
        c.Equal("num_ref_idx_l0_active", h.num_ref_idx_l0_active, l0);
        if (kind == 1) {
            const int64_t l1 = override ? u.value("num_ref_idx_l1_active_minus1").value_or(0) + 1
                                        : (pps ? pps->num_ref_idx_l1_default_active : -1);
            c.Equal("num_ref_idx_l1_active", h.num_ref_idx_l1_active, l1);
        }
        std::vector<int64_t> idcs;
        std::vector<int64_t> differences;
        // The trace gives the values of both lists in one sequence, so list 0 and then list 1 are
        // joined in the order they are sent.
        for (uint32_t list = 0; list < (kind == 1 ? 2u : 1u); ++list) {
            const H264ListModification& m = h.modification[list];
            if (m.ref_pic_list_modification_flag == 0) {
                continue;
            }
            for (uint32_t i = 0;; ++i) {
                const uint32_t idc = m.modification_of_pic_nums_idc[i];
                idcs.push_back(idc);
                // The closing 3 is part of the stream and so is pushed before the loop ends. The
                // codes 0, 2, 3 give three entries here but one difference, since code 2 carries a
                // long-term picture number instead.
                if (idc == 3) {
                    break;
                }
                if (idc == 0 || idc == 1) {
                    differences.push_back(m.abs_diff_pic_num_minus1[i]);
                }
            }
        }
        c.Values("modification_of_pic_nums_idc", idcs, u.values("modification_of_pic_nums_idc"));
        c.Values("abs_diff_pic_num_minus1", differences, u.values("abs_diff_pic_num_minus1"));
    }
    // The denominators are checked only when the slice sent a weight table.
    if (u.value("luma_log2_weight_denom")) {
        c.Field(u, "luma_log2_weight_denom", h.luma_log2_weight_denom);
        c.Field(u, "chroma_log2_weight_denom", h.chroma_log2_weight_denom);
    }
    // Marking syntax is sent only for reference pictures. An IDR picture has two flags, any other
    // an optional list of operations.
    if (h.nal_ref_idc != 0) {
        if (h.IdrPicFlag != 0) {
            c.Field(u, "no_output_of_prior_pics_flag", h.marking.no_output_of_prior_pics_flag);
            c.Field(u, "long_term_reference_flag", h.marking.long_term_reference_flag);
        } else {
            c.Field(u, "adaptive_ref_pic_marking_mode_flag", h.marking.adaptive_ref_pic_marking_mode_flag);
            std::vector<int64_t> operations;
            std::vector<int64_t> differences;
            std::vector<int64_t> indexes;
            if (h.marking.adaptive_ref_pic_marking_mode_flag != 0) {
                // The bound includes operationCount itself, because the trace also lists the
                // closing 0: operations 4, 3, 6 have count 3 and are compared as 4 3 6 0.
                for (uint32_t i = 0; i <= h.marking.operationCount; ++i) {
                    const uint32_t op = h.marking.memory_management_control_operation[i];
                    operations.push_back(op);
                    if (op == 1 || op == 3) {
                        // The firmware stores the difference itself and the stream sends it less
                        // one. Widening before the subtraction turns a stored 0 into -1 instead of
                        // a huge unsigned number.
                        differences.push_back(int64_t{h.marking.difference_of_pic_nums[i]} - 1);
                    }
                    // Operation 3 carries both a difference and an index, so it adds to both
                    // lists; 6 carries the index alone.
                    if (op == 3 || op == 6) {
                        indexes.push_back(h.marking.long_term_frame_idx[i]);
                    }
                }
            }
            c.Values("memory_management_control_operation", operations,
                     u.values("memory_management_control_operation"));
            c.Values("difference_of_pic_nums_minus1", differences, u.values("difference_of_pic_nums_minus1"));
            c.Values("long_term_frame_idx", indexes, u.values("long_term_frame_idx"));
        }
    }
    c.Field(u, "cabac_init_idc", h.cabac_init_idc);
    if (pps != nullptr) {
        // pic_init_qp already includes the 26, which is taken out and put back to follow the
        // standard's formula. A stored 23 and a delta of -2 expect 21.
        c.Equal("SliceQPY", h.SliceQPY, 26 + (pps->pic_init_qp - 26) + u.value("slice_qp_delta").value_or(0));
    }
    c.Field(u, "disable_deblocking_filter_idc", h.disable_deblocking_filter_idc);
    c.Field(u, "slice_alpha_c0_offset_div2", h.slice_alpha_c0_offset_div2);
    c.Field(u, "slice_beta_offset_div2", h.slice_beta_offset_div2);
}

} // namespace

void CompareParameterSets(const ParseRun& run, const codecstreams::Trace& trace, Differences& out) {
    const std::vector<const codecstreams::TraceUnit*> sps = trace.titled("Sequence Parameter Set");
    const std::vector<const codecstreams::TraceUnit*> pps = trace.titled("Picture Parameter Set");
    Checker counts(out, "stream");
    counts.Equal("SPS count", static_cast<int64_t>(run.sps.size()), static_cast<int64_t>(sps.size()));
    counts.Equal("PPS count", static_cast<int64_t>(run.pps.size()), static_cast<int64_t>(pps.size()));
    for (size_t i = 0; i < run.sps.size() && i < sps.size(); ++i) {
        Checker c(out, "SPS " + std::to_string(i));
        CompareSps(run.sps[i], *sps[i], c);
    }
    for (size_t i = 0; i < run.pps.size() && i < pps.size(); ++i) {
        Checker c(out, "PPS " + std::to_string(i));
        ComparePps(run.pps[i], *pps[i], c);
    }
}

void CompareSliceHeaders(const ParseRun& run, const codecstreams::Trace& trace, Differences& out) {
    std::vector<const SliceRecord*> ours;
    for (const PictureRecord& picture : run.pictures) {
        for (const SliceRecord& slice : picture.slices) {
            // The pointers lead into run, which must stay unchanged while they are used.
            ours.push_back(&slice);
        }
    }
    const std::vector<const codecstreams::TraceUnit*> theirs = trace.titled("Slice Header");
    Checker counts(out, "stream");
    counts.Equal("slice count", static_cast<int64_t>(ours.size()), static_cast<int64_t>(theirs.size()));
    for (size_t i = 0; i < ours.size() && i < theirs.size(); ++i) {
        const H264Pps* pps = nullptr;
        // The search does not stop at the first match, so of several stored PPSs with the same id
        // the last one is used.
        for (const H264Pps& candidate : run.pps) {
            if (candidate.pic_parameter_set_id == ours[i]->header.pic_parameter_set_id) {
                pps = &candidate;
            }
        }
        Checker c(out, "slice " + std::to_string(i));
        CompareSlice(*ours[i], pps, *theirs[i], c);
    }
}

void CompareSlicesWithDecoder(const ParseRun& run, const std::vector<codecstreams::PictSlice>& slices,
                              Differences& out) {
    size_t at = 0;
    // libavcodec counts type-0 order counts from 65536 after an IDR picture.
    int32_t offset = 0;
    for (const PictureRecord& picture : run.pictures) {
        // One branch is a temporary, so the result is a copy of the header, kept alive by the
        // reference. It also covers a picture without slices.
        const H264SliceHeader& first = picture.slices.empty() ? H264SliceHeader{} : picture.slices[0].header;
        const bool typeZero = !run.sps.empty() && run.sps.back().pic_order_cnt_type == 0;
        if (first.IdrPicFlag != 0) {
            // The offset holds until the next IDR picture: with type 0, a printed 65540 is
            // compared as 4.
            offset = typeZero ? 65536 : 0;
        }
        for (const SliceRecord& slice : picture.slices) {
            // Returning here skips the count check at the end, so a short decoder list is reported
            // once.
            if (at == slices.size()) {
                out.push_back("-debug pict has fewer slices");
                return;
            }
            const codecstreams::PictSlice& s = slices[at];
            Checker c(out, "slice " + std::to_string(at));
            const H264SliceHeader& h = slice.header;
            // Structure is a set of two bits, 1 for the top field and 2 for the bottom, so a frame
            // is 3. A single field has only its own order count, and the other is not compared.
            c.Equal("structure", picture.structure, s.structure == 'F' ? 3 : (s.structure == 'T' ? 1 : 2));
            if (picture.structure != 2) {
                c.Equal("TopFieldOrderCnt", picture.topPoc, s.pocTop - offset);
            }
            if (picture.structure != 1) {
                c.Equal("BottomFieldOrderCnt", picture.bottomPoc, s.pocBottom - offset);
            }
            c.Equal("ref l0", h.num_ref_idx_l0_active, s.ref0);
            if (h.slice_type % 5 == 1) { // libavcodec keeps a count for list 1 in P slices too
                c.Equal("ref l1", h.num_ref_idx_l1_active, s.ref1);
            }
            c.Equal("qp", h.SliceQPY, s.qp);
            if (picture.structure == 3) { // for fields the decoder prints a macroblock address of the frame
                c.Equal("first_mb_in_slice", h.first_mb_in_slice, s.firstMb);
            }
            ++at;
        }
    }
    Checker counts(out, "stream");
    // Reached only when every slice of the firmware had a partner, so a difference here means that
    // the decoder printed more.
    counts.Equal("slices against -debug pict", static_cast<int64_t>(at), static_cast<int64_t>(slices.size()));
}

} // namespace h264e2e
