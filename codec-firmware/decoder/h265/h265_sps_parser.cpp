// H.265 sequence parameter sets through the header engine: profile_tier_level, the SPS syntax, the part
// of the VUI that is kept, and the store.
#include <cstring>

#include "cce_reader.h"
#include "h264_scaling_lists.h"
#include "h265_decoder.h"
#include "h265_errors.h"
#include "h265_parse_mode.h"
#include "h265_rps.h"
#include "h265_scaling_lists.h"
#include "memheap.h"
#include "quarn_debuglog.h"
#include "quarn_hwver.h"

namespace {

// Turns the bits of one H.265 sequence parameter set into an H265Sps record and files it under its
// id. ox_h265VspParseSps takes the spare record, h265VspSpsParser fills it strictly in bitstream
// order, and Store swaps it into its slot only if the reader ends with errorCode 0. That
// errorCode, on the decoder's shared reader, carries the outcome, since the parser itself returns
// nothing. Records are recycled between parses, so a field that this parse does not write still
// holds what an earlier SPS left there.
constexpr uint32_t kPlaceholderWidth = 176;
constexpr uint32_t kPlaceholderHeight = 144;

// Records the error and drains the reader but does not unwind: the caller has to return right
// after it, or it would go on parsing from a drained reader.
void Fail(CceReader* reader, uint32_t code) {
    reader->errorCode = code;
    CceReader_Drain(reader);
}

// An SPS that is kept but not decoded: stored with error 0, its slices refused.
void Unsupported(CceReader* reader, H265Sps* sps, bool placeholder) {
    // h265VspSpsParser clears this count at its start and returns after one call here, so it ends
    // as 0 or 1.
    ++sps->unsupported;
    // True when the size fields have not been written from this SPS, so they would otherwise show
    // the size of the record's previous use. False when the real size fitted the fields and stays.
    if (placeholder) {
        sps->pic_width_in_luma_samples = kPlaceholderWidth;
        sps->pic_height_in_luma_samples = kPlaceholderHeight;
    }
    // Store runs only on errorCode 0, so this is what lets a refused SPS still take its slot.
    reader->errorCode = 0;
    CceReader_Drain(reader);
}

// Serves two cases: an SPS without a VUI, and the starting values for ParseVui, which then
// overwrites only what the stream carries.
void VuiAbsent(H265Sps* sps) {
    sps->aspect_ratio_info_present_flag = 0;
    sps->aspect_ratio_idc = 0;
    sps->sar_width = sps->sar_height = 0;
    sps->video_signal_type_present_flag = 0;
    sps->video_format = 0;
    sps->video_full_range_flag = 0;
    sps->colour_description_present_flag = 0;
    sps->colour_primaries = sps->transfer_characteristics = sps->matrix_coeffs = 0;
    sps->chroma_loc_info_present_flag = 0;
    sps->chroma_sample_loc_type_top_field = sps->chroma_sample_loc_type_bottom_field = 0;
    sps->vui_time_scale = sps->vui_num_units_in_tick = H265_TIMING_ABSENT;
    // Nonzero means no timing was sent; ParseVui sets it to 0 once both timing words are read.
    sps->timingAbsent = 255;
}

// vui_parameters (clause E.2.1) up to the timing information.
void ParseVui(CceReader* reader, H265Sps* sps) {
    VuiAbsent(sps);
    sps->aspect_ratio_info_present_flag = static_cast<uint16_t>(CceReader_U(reader, 1));
    if (sps->aspect_ratio_info_present_flag != 0) {
        sps->aspect_ratio_idc = static_cast<uint16_t>(CceReader_U(reader, 8));
        // 255 is the code for an explicit sample aspect ratio. For other codes sar_width and
        // sar_height stay 0, and the ratio has to come from aspect_ratio_idc.
        if (sps->aspect_ratio_idc == 255) {
            sps->sar_width = static_cast<uint16_t>(CceReader_U(reader, 16));
            sps->sar_height = static_cast<uint16_t>(CceReader_U(reader, 16));
        }
    }
    // Not kept, but the bits have to be consumed, or each later field would be read from the wrong
    // position. The same holds for the other discarded reads up to the timing.
    if (CceReader_U(reader, 1) != 0) { // overscan_info_present_flag
        (void)CceReader_U(reader, 1);
    }
    sps->video_signal_type_present_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    if (sps->video_signal_type_present_flag != 0) {
        sps->video_format = CceReader_U(reader, 3);
        sps->video_full_range_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
        sps->colour_description_present_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
        QuarnDiag_Printf(QUARN_DBG_LOW, "VUI: vui_colour_description_present_flag %d",
                         static_cast<int>(sps->colour_description_present_flag));
        if (sps->colour_description_present_flag != 0) {
            sps->colour_primaries = CceReader_U(reader, 8);
            sps->transfer_characteristics = CceReader_U(reader, 8);
            sps->matrix_coeffs = CceReader_U(reader, 8);
            QuarnDiag_Printf(
                QUARN_DBG_LOW,
                "VUI: color_primaries %d, transfer_characteristics %d, matrix_coefficients %d \n",
                static_cast<int>(sps->colour_primaries), static_cast<int>(sps->transfer_characteristics),
                static_cast<int>(sps->matrix_coeffs));
        }
    }
    sps->chroma_loc_info_present_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    if (sps->chroma_loc_info_present_flag != 0) {
        sps->chroma_sample_loc_type_top_field = CceReader_Ue(reader);
        sps->chroma_sample_loc_type_bottom_field = CceReader_Ue(reader);
    }
    (void)CceReader_U(reader, 1);      // neutral_chroma_indication_flag
    (void)CceReader_U(reader, 1);      // field_seq_flag
    (void)CceReader_U(reader, 1);      // frame_field_info_present_flag
    if (CceReader_U(reader, 1) != 0) { // default_display_window_flag
        for (uint32_t i = 0; i < 4; ++i) {
            (void)CceReader_Ue(reader);
        }
    }
    if (CceReader_U(reader, 1) != 0) { // vui_timing_info_present_flag
        // The tick length comes before the time scale: 1001 followed by 60000 means 60000 / 1001,
        // about 59.94 ticks per second.
        sps->vui_num_units_in_tick = CceReader_U(reader, 32);
        sps->vui_time_scale = CceReader_U(reader, 32);
        sps->timingAbsent = 0;
    }
}

// The 44 bits after the compatibility flags of a profile (source, constraint and reserved flags).
void SkipProfileFlags(CceReader* reader) {
    (void)CceReader_U(reader, 4);
    (void)CceReader_U(reader, 32);
    (void)CceReader_U(reader, 12);
}

// The record for a parse: the spare one, allocated on first use (32-byte aligned, zero-filled). Never the
// active record, which slices of the picture in progress still read.
H265Sps* SpareSps(H265Decoder* decoder) {
    H265ParamSetStore& params = decoder->params;
    // The pointer stays in spareSps during the parse, so a record whose parse fails is simply used
    // again by the next one. Only Store takes it out.
    if (params.spareSps == nullptr) {
        params.spareSps = static_cast<H265Sps*>(QuarnHeap_Malloc(sizeof(H265Sps)));
        if (params.spareSps == nullptr) {
            Fail(&decoder->reader, H265_ERR_NO_MEMORY);
            return nullptr;
        }
        // The parser hands scalingBuffer and scalingAddress to the scaling-list functions before
        // anything else has set them, so a new record must not start with random contents.
        std::memset(params.spareSps, 0, sizeof(H265Sps));
    }
    return params.spareSps;
}

// The spare record goes into its slot; the slot's old record becomes the spare, unless it is the active
// record, which stays aside until another SPS becomes active.
void Store(H265Decoder* decoder, H265Sps* sps) {
    H265ParamSetStore& params = decoder->params;
    // The index is in range because the parser writes the id field only after checking it against
    // H265_MAX_SPS, and a new record starts with id 0.
    H265Sps*& slot = params.sps[sps->sps_seq_parameter_set_id];
    H265Sps* old = slot;
    slot = sps;
    // The slot owns the record now. Were it still the spare as well, the next parse would
    // overwrite a stored SPS.
    params.spareSps = nullptr;
    // Example: SPS 0 is active and is sent again. Slot 0 gets the new record, the old one goes to
    // retiredSps, and spareSps stays null, so the next parse allocates. Had the slot been empty,
    // the spare would be null too.
    if (old != nullptr && old == params.activeSps) {
        // There is room for one retired record, so the previous one is handed on before its
        // pointer is overwritten.
        h265DecRetireSps(decoder, params.retiredSps);
        params.retiredSps = old;
    } else {
        params.spareSps = old;
    }
}

} // namespace

// Reads profile_tier_level for subLayers temporal layers, a count and not the minus1 value. The
// presence flags of all lower layers come first, then padding, then the data they announce, hence
// two loops over the same layers. With profilePresentFlag 0 the general profile fields keep their
// old values, and the profile at the end is still derived from them.
void h265VspParsePtl(H265Decoder* decoder, uint32_t profilePresentFlag, uint32_t subLayers, H265Sps* sps) {
    CceReader* reader = &decoder->reader;
    if (profilePresentFlag != 0) {
        sps->general_profile_space = static_cast<uint8_t>(CceReader_U(reader, 2));
        sps->general_tier_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
        sps->general_profile_idc = static_cast<uint8_t>(CceReader_U(reader, 5));
        sps->general_profile_compatibility = CceReader_U(reader, 32);
        SkipProfileFlags(reader);
    }
    sps->general_level_idc = static_cast<uint8_t>(CceReader_U(reader, 8));
    // The highest layer has no entry of its own, as the general fields describe it. Writing the
    // test as i + 1 also keeps a count of 0 from wrapping.
    for (uint32_t i = 0; i + 1 < subLayers; ++i) {
        sps->subLayers[i].sub_layer_profile_present_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
        sps->subLayers[i].sub_layer_level_present_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    }
    // Pads the flag pairs to eight: with 3 layers, two pairs were read and i runs from 2 to 7 for
    // six more, 16 bits in all. A single layer has neither flags nor padding.
    if (subLayers > 1) {
        for (uint32_t i = subLayers - 1; i < 8; ++i) {
            (void)CceReader_U(reader, 2); // reserved_zero_2bits
        }
    }
    for (uint32_t i = 0; i + 1 < subLayers; ++i) {
        H265SubLayer& layer = sps->subLayers[i];
        if (layer.sub_layer_profile_present_flag != 0) {
            layer.sub_layer_profile_space = static_cast<uint8_t>(CceReader_U(reader, 2));
            layer.sub_layer_tier_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
            layer.sub_layer_profile_idc = static_cast<uint8_t>(CceReader_U(reader, 5));
            layer.sub_layer_profile_compatibility = CceReader_U(reader, 32);
            SkipProfileFlags(reader);
        }
        if (layer.sub_layer_level_present_flag != 0) {
            layer.sub_layer_level_idc = static_cast<uint8_t>(CceReader_U(reader, 8));
        }
    }
    // The 32 compatibility flags are read first bit highest, so flag j sits at bit 31 - j and bit
    // 29 is flag 2, Main 10. A stream with profile_idc 1 and that flag set counts as Main 10;
    // whatever matches neither test is treated as Main.
    const bool main10 =
        sps->general_profile_idc == 2 || (sps->general_profile_compatibility & (1u << 29)) != 0;
    sps->profile = main10 ? H265_PROFILE_MAIN10 : H265_PROFILE_MAIN;
}

// Fills sps from the reader, which must stand at the first bit of the SPS payload. Success or
// failure shows only in reader->errorCode, and an early return leaves the record partly filled.
// The order of reads is fixed by the syntax, and later steps also use earlier results: the
// coding-block sizes bound the transform sizes, and the order-count width sets how many bits a
// long-term entry takes.
void h265VspSpsParser(H265Decoder* decoder, H265Sps* sps) {
    CceReader* reader = &decoder->reader;
    sps->unsupported = 0;
    sps->sps_video_parameter_set_id = static_cast<uint8_t>(CceReader_U(reader, 4));
    const uint32_t subLayers = CceReader_U(reader, 3) + 1;
    sps->sps_temporal_id_nesting_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    // Three bits plus one give 1 to 8, and 8 is not a legal count. Refusing it keeps the sub-layer
    // indexes in the loops below at 6 or less.
    if (subLayers == 8) {
        Fail(reader, H265_ERR_SPS_ID);
        return;
    }
    sps->subLayerCount = static_cast<uint8_t>(subLayers);
    // Layers whose flags are unset are skipped by h265VspParsePtl, so without this they would show
    // the levels and profiles of the record's previous SPS.
    std::memset(sps->subLayers, 0, sizeof sps->subLayers);
    h265VspParsePtl(decoder, 1, subLayers, sps);
    const uint32_t spsId = CceReader_Ue(reader);
    // Tested at full width before narrowing: an id of 256 would otherwise become 0 in the 8-bit
    // field and replace SPS 0.
    if (spsId >= H265_MAX_SPS) {
        Fail(reader, H265_ERR_SPS_ID);
        return;
    }
    sps->sps_seq_parameter_set_id = static_cast<uint8_t>(spsId);
    const uint32_t chromaFormat = CceReader_Ue(reader);
    sps->chroma_format_idc = static_cast<uint8_t>(chromaFormat);
    sps->separate_colour_plane_flag = 0;
    if (chromaFormat != 1) {
        Unsupported(reader, sps, true);
        return;
    }
    // Width and height as read: a size that does not fit the record's 16 bits, or none, is unsupported.
    const uint32_t width = CceReader_Ue(reader);
    const uint32_t height = CceReader_Ue(reader);
    if (width == 0 || height == 0 || width > 0xFFFFu || height > 0xFFFFu) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Unsupported resolution: pic_width = %u, pic_height = %u\n",
                         __func__, __LINE__, static_cast<unsigned>(width), static_cast<unsigned>(height));
        Unsupported(reader, sps, true);
        return;
    }
    sps->pic_width_in_luma_samples = static_cast<uint16_t>(width);
    sps->pic_height_in_luma_samples = static_cast<uint16_t>(height);
    // The limit is asked in 16x16 blocks, rounded up: 1920x1080 gives 120 by 68. The size fits the
    // record here, so the real one is kept instead of the placeholder.
    if (QuarnFrameExceedsHwLimit((width + 15) / 16, (height + 15) / 16)) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Unsupported resolution: pic_width = %u, pic_height = %u\n",
                         __func__, __LINE__, static_cast<unsigned>(width), static_cast<unsigned>(height));
        Unsupported(reader, sps, false);
        return;
    }
    uint32_t window[4] = {};
    if (CceReader_U(reader, 1) != 0) { // conformance_window_flag
        for (uint32_t& offset : window) {
            offset = CceReader_Ue(reader);
        }
    }
    // Offsets count in chroma samples: the luma samples they cut are twice as many (4:2:0).
    if (2 * (uint64_t{window[0]} + window[1]) >= width) {
        window[0] = window[1] = 0;
    }
    if (2 * (uint64_t{window[2]} + window[3]) >= height) {
        window[2] = window[3] = 0;
    }
    // The narrowing loses nothing: twice the sum is below a size of at most 65535, so each offset
    // is under 32768.
    sps->conf_win_left_offset = static_cast<uint16_t>(window[0]);
    sps->conf_win_right_offset = static_cast<uint16_t>(window[1]);
    sps->conf_win_top_offset = static_cast<uint16_t>(window[2]);
    sps->conf_win_bottom_offset = static_cast<uint16_t>(window[3]);
    const uint32_t depthLuma = CceReader_Ue(reader);
    const uint32_t depthChroma = CceReader_Ue(reader);
    // 0 to 2 stand for 8 to 10 bits per sample; luma and chroma may differ.
    if (depthLuma > 2 || depthChroma > 2) {
        Fail(reader, H265_ERR_BIT_DEPTH);
        return;
    }
    sps->bit_depth_luma_minus8 = static_cast<uint8_t>(depthLuma);
    sps->bit_depth_chroma_minus8 = static_cast<uint8_t>(depthChroma);
    const uint32_t log2PocLsb = CceReader_Ue(reader);
    if (log2PocLsb > 12) {
        Fail(reader, H265_ERR_LOG2_MAX_POC_LSB);
        return;
    }
    // Stored with the 4 already added, so the field is the number of bits itself, 4 to 16, and can
    // be passed straight to a bit read.
    sps->log2_max_pic_order_cnt_lsb = static_cast<uint8_t>(log2PocLsb + 4);
    const uint32_t orderingInfo = CceReader_U(reader, 1);
    // The maximum entry is built up by comparison below, so it has to start from 0, and entries
    // for layers that are not sent must not keep old values.
    for (uint32_t i = 0; i < 8; ++i) {
        sps->max_dec_pic_buffering[i] = 0;
        sps->num_reorder_pics[i] = 0;
        sps->max_latency_increase_plus1[i] = 0;
    }
    // Without per-layer information the stream carries a single set, which goes to entry 0 and
    // into the maximum entry.
    const uint32_t orderingSets = orderingInfo != 0 ? subLayers : 1;
    for (uint32_t i = 0; i < orderingSets; ++i) {
        // The stream holds the value minus 1. A read of 4 gives 5; a read of 255 becomes 256,
        // masks to 0 and is taken as 16, as is a result above 16. Bad values are clamped here, not
        // refused.
        uint32_t buffering = (CceReader_Ue(reader) + 1) & 0xFFu;
        if (buffering == 0 || buffering > 16) {
            buffering = 16;
        }
        uint32_t reorder = CceReader_Ue(reader);
        if (reorder > buffering) {
            reorder = buffering;
        }
        const uint32_t latency = CceReader_Ue(reader);
        sps->max_dec_pic_buffering[i] = static_cast<uint8_t>(buffering);
        sps->num_reorder_pics[i] = static_cast<uint8_t>(reorder);
        sps->max_latency_increase_plus1[i] = latency;
        uint8_t& maxBuffering = sps->max_dec_pic_buffering[H265_SUB_LAYER_MAXIMUM];
        uint8_t& maxReorder = sps->num_reorder_pics[H265_SUB_LAYER_MAXIMUM];
        uint32_t& maxLatency = sps->max_latency_increase_plus1[H265_SUB_LAYER_MAXIMUM];
        maxBuffering = buffering > maxBuffering ? static_cast<uint8_t>(buffering) : maxBuffering;
        maxReorder = reorder > maxReorder ? static_cast<uint8_t>(reorder) : maxReorder;
        maxLatency = latency > maxLatency ? latency : maxLatency;
    }
    // Coding-block sizes as read, for every profile: the sizes become shifts and CtbSizeY a divisor.
    const uint32_t minCb = CceReader_Ue(reader);
    const uint32_t diffCb = CceReader_Ue(reader);
    // Smallest blocks of 8 to 64 and coding tree blocks of 16 to 64 pass. Both zero would mean a
    // tree block of 8 and fails. The first two tests also keep the sums from wrapping.
    if (minCb > 3 || diffCb > 3 || minCb + 3 + diffCb < 4 || minCb + 3 + diffCb > 6) {
        Fail(reader, H265_ERR_LIMIT);
        return;
    }
    sps->MinCbLog2SizeY = static_cast<uint8_t>(minCb + 3);
    sps->MinCbSizeY = static_cast<uint8_t>(1u << sps->MinCbLog2SizeY);
    sps->CtbLog2SizeY = static_cast<uint8_t>(sps->MinCbLog2SizeY + diffCb);
    sps->CtbSizeY = static_cast<uint8_t>(1u << sps->CtbLog2SizeY);
    // Rounded up, so a partial block at the right or bottom edge counts: 1920x1080 with 64-sample
    // blocks gives 30 by 17.
    sps->PicWidthInCtbsY = static_cast<uint16_t>((width + sps->CtbSizeY - 1) >> sps->CtbLog2SizeY);
    sps->PicHeightInCtbsY = static_cast<uint16_t>((height + sps->CtbSizeY - 1) >> sps->CtbLog2SizeY);
    const uint32_t minTb = CceReader_Ue(reader) + 2;
    // The smallest transform must be smaller than the smallest coding block. This also keeps the
    // subtraction for ctbLog2MinusMinTbLog2 above 0.
    if (minTb >= sps->MinCbLog2SizeY) {
        Fail(reader, H265_ERR_SPS);
        return;
    }
    sps->MinTbLog2SizeY = static_cast<uint8_t>(minTb);
    sps->MaxTbLog2SizeY = static_cast<uint8_t>(minTb + CceReader_Ue(reader));
    sps->ctbLog2MinusMinTbLog2 = static_cast<uint8_t>(sps->CtbLog2SizeY - minTb);
    const uint32_t depthInter = CceReader_Ue(reader);
    const uint32_t depthIntra = CceReader_Ue(reader);
    // A transform tree cannot split more often than there are sizes between the tree block and the
    // smallest transform: 64 and 4 samples give 6 - 2 = 4 levels at most.
    if (depthInter > sps->ctbLog2MinusMinTbLog2 || depthIntra > sps->ctbLog2MinusMinTbLog2) {
        Fail(reader, H265_ERR_SPS);
        return;
    }
    sps->max_transform_hierarchy_depth_inter = static_cast<uint8_t>(depthInter);
    sps->max_transform_hierarchy_depth_intra = static_cast<uint8_t>(depthIntra);
    sps->scaling_list_enabled_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    sps->sps_scaling_list_data_present_flag = 0;
    if (sps->scaling_list_enabled_flag != 0) {
        sps->sps_scaling_list_data_present_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    }
    if (sps->sps_scaling_list_data_present_flag != 0) {
        if (!h265ParseScalingLists(decoder, true, &sps->scalingBuffer, &sps->scalingAddress,
                                   sps->scalingWords)) {
            // No code is set on this path: errorCode stays as h265ParseScalingLists left it.
            CceReader_Drain(reader);
            return;
        }
    } else {
        // Taken both with scaling off and with scaling on but no lists sent. A recycled record may
        // still hold the buffer and words of an earlier SPS, which must not pass for this one's.
        h264ReleaseScalingBuffer(&sps->scalingBuffer, &sps->scalingAddress);
        std::memset(sps->scalingWords, 0, sizeof sps->scalingWords);
    }
    sps->amp_enabled_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    sps->sample_adaptive_offset_enabled_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    sps->pcm_sample_bit_depth_luma = 8;
    sps->pcm_sample_bit_depth_chroma = 8;
    // Minimum 7 above maximum 5 is an empty range, so without PCM no block size can lie between
    // the two.
    sps->Log2MinIpcmCbSizeY = 7;
    sps->Log2MaxIpcmCbSizeY = 5;
    sps->pcm_loop_filter_disabled_flag = 0;
    sps->pcm_enabled_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    if (sps->pcm_enabled_flag != 0) {
        sps->pcm_sample_bit_depth_luma = static_cast<uint8_t>(CceReader_U(reader, 4) + 1);
        sps->pcm_sample_bit_depth_chroma = static_cast<uint8_t>(CceReader_U(reader, 4) + 1);
        const uint32_t minPcm = CceReader_Ue(reader) + 3;
        const uint32_t diffPcm = CceReader_Ue(reader);
        sps->Log2MinIpcmCbSizeY = static_cast<uint8_t>(minPcm);
        sps->Log2MaxIpcmCbSizeY = static_cast<uint8_t>(minPcm + diffPcm);
        sps->pcm_loop_filter_disabled_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
        // PCM samples may not have more bits than decoded ones: with depthLuma 0 a PCM luma depth
        // of 9 is refused.
        if (sps->pcm_sample_bit_depth_luma > depthLuma + 8 ||
            sps->pcm_sample_bit_depth_chroma > depthChroma + 8) {
            Fail(reader, H265_ERR_SPS);
            return;
        }
    }
    const uint32_t sets = CceReader_Ue(reader);
    if (sets > H265_MAX_ST_RPS) {
        Fail(reader, H265_ERR_SPS);
        return;
    }
    sps->num_short_term_ref_pic_sets = static_cast<uint8_t>(sets);
    // Parsed in index order because a set may be coded as a difference from an earlier one. An
    // error from the hook is passed on with its own code.
    for (uint32_t i = 0; i < sets; ++i) {
        const uint32_t error = h265DecParseModeHooks().RpsParseHook(decoder, sps, i, false);
        if (error != 0) {
            reader->errorCode = error;
            CceReader_Drain(reader);
            return;
        }
    }
    // Comes after the loop, once the number of sets is settled, and is called for 0 sets too. A
    // nonzero result is reported as H265_ERR_SPS.
    if (h265DecAllocSliceRps(sps, sets) != 0) {
        Fail(reader, H265_ERR_SPS);
        return;
    }
    sps->long_term_ref_pics_present_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    sps->num_long_term_ref_pics_sps = 0;
    if (sps->long_term_ref_pics_present_flag != 0) {
        const uint32_t candidates = CceReader_Ue(reader);
        // The count bounds the two candidate arrays, so it is checked before the loop writes to
        // them.
        if (candidates > H265_MAX_LT_SPS) {
            Fail(reader, H265_ERR_SPS);
            return;
        }
        sps->num_long_term_ref_pics_sps = static_cast<uint8_t>(candidates);
        for (uint32_t i = 0; i < candidates; ++i) {
            // Each entry is as wide as the order-count low bits: log2PocLsb 4 was stored as 8, so
            // 8 bits are read.
            sps->lt_ref_pic_poc_lsb_sps[i] = CceReader_U(reader, sps->log2_max_pic_order_cnt_lsb);
            sps->used_by_curr_pic_lt_sps_flag[i] = static_cast<uint8_t>(CceReader_U(reader, 1));
        }
    }
    sps->sps_temporal_mvp_enabled_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    sps->strong_intra_smoothing_enabled_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    sps->vui_parameters_present_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    if (sps->vui_parameters_present_flag != 0) {
        ParseVui(reader, sps);
        // The rest of the VUI (HRD, bitstream restriction) and the extensions are not interpreted.
        sps->sps_extension = 0;
    } else {
        VuiAbsent(sps);
        // Only without a VUI is the extension flag the next bit. ParseVui stops after the timing,
        // so the reader would stand in the middle of the VUI.
        sps->sps_extension = CceReader_U(reader, 1);
    }
    // Reached only when the whole SPS was parsed; one kept as unsupported has returned earlier and
    // is stored without this step.
    h265DecClampMaxDecPicBuffering(sps);
}

// Parses one SPS from the decoder's reader and stores it if it ends without error. The return
// value is 0 in every case, failed allocation included, so a caller has to look at
// reader->errorCode.
uint32_t ox_h265VspParseSps(H265Decoder* decoder) {
    CceReader* reader = &decoder->reader;
    H265Sps* sps = SpareSps(decoder);
    if (sps == nullptr) {
        return 0;
    }
    sps->pocFunction = h265DecCalcPoc;
    h265VspSpsParser(decoder, sps);
    // The closing checks run only if nothing has failed yet, so they cannot replace the code of
    // the first error.
    if (reader->errorCode == 0) {
        (void)CceReader_ErrCheck(reader, __func__, __LINE__);
        (void)CceReader_ResEmptyCheck(reader, __func__, __LINE__);
    }
    H265ParamSetStore& params = decoder->params;
    if (params.scalingListErrorSeen != 0) {
        // Cleared whether or not the error is forgiven, so that it does not affect the next SPS.
        params.scalingListErrorSeen = 0;
        // A reader error tied to scaling lists is forgiven only while the slot is empty. If an SPS
        // with this id is already stored, the error stands and the stored one remains.
        if (params.sps[sps->sps_seq_parameter_set_id] == nullptr && reader->errorCode == CCE_ERROR_READER) {
            QuarnDiag_Printf(QUARN_DBG_HIGH, "Ignoring error in SPS with seq_parameter_set_id = %d",
                             static_cast<int>(sps->sps_seq_parameter_set_id));
            reader->errorCode = 0;
        }
    }
    CceReader_Drain(reader);
    // On an error the record is still the spare, the slots are untouched, and the next parse
    // writes over it.
    if (reader->errorCode == 0) {
        Store(decoder, sps);
    }
    return 0;
}
