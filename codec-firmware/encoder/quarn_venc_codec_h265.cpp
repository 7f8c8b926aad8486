/*
 * Turns the session's parameters and one frame's decisions into H.265 syntax: the three parameter
 * sets, an access unit delimiter, an HDR SEI unit and the slice segment header. Non-slice units
 * run between QuarnVencNalBegin and QuarnVencNalEnd, while a slice goes through
 * QuarnVencHevcWriteSliceNalHeader, then QuarnVencHevcWriteSliceHeader, then
 * QuarnVencHevcWriteSliceTail for a slice with its own QP. The optional fields of the slice header
 * depend on flags already sent in the SPS and PPS, so both sides must test the same parameters in
 * the same way. The frame decision carries shared state between these steps, since the header
 * writer leaves its writer snapshot there.
 */
#include "quarn_venc_codec_h265.h"

#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_venc_codec_h264.h"
#include "quarn_venc_decision.h"
#include "quarn_venc_motion_estimate.h"

namespace {

constexpr const char* kSource = QUARN_VENC_H265_SOURCE;

constexpr uint32_t kNalVps = 32;
constexpr uint32_t kNalSps = 33;
constexpr uint32_t kNalPps = 34;
constexpr uint32_t kNalAud = 35;
constexpr uint32_t kNalPrefixSei = 39;
constexpr uint32_t kSeiMasteringDisplay = 137;
constexpr uint32_t kSeiContentLight = 144;
// The specialMode value at which the PPS codes explicit beta and tc offsets and loopFilterByte no
// longer switches deblocking off.
constexpr int32_t kSpecialDeblockOffsets = 18;
constexpr uint32_t kMaxPcmLog2 = 5;

inline uint32_t Flag(uint32_t value) {
    return value != 0 ? 1u : 0u;
}

// Rounds down, so 48 gives 5, and both 0 and 1 give 0.
uint32_t FloorLog2(uint32_t v) {
    uint32_t log = 0;
    while (v > 1) {
        v >>= 1;
        ++log;
    }
    return log;
}

// The number of bits needed to code an index below v: 5 gives 3, 4 gives 2, and 1 gives 0, which
// means the index takes no bits at all.
uint32_t CeilLog2(uint32_t v) {
    uint32_t log = 0;
    while ((1u << log) < v) {
        ++log;
    }
    return log;
}

// The three per-sub-layer ordering codes of the VPS and the SPS.
void WriteSubLayerOrdering(QuarnVencBitWriter* w, const VencSharedParam* p) {
    // A layer count of 0 is treated as 1 here, in the VPS, in the SPS and in the profile writer.
    // The count must be the same in all four, because a decoder takes the number of loop rounds
    // from the coded layers - 1.
    const uint32_t layers = p->maxSubLayers != 0 ? p->maxSubLayers : 1;
    const bool allZero = p->gopCode == 12;
    for (uint32_t i = 0; i < layers; ++i) {
        // This code is the DPB size minus 1, so the plain reference count fits: 4 references plus
        // the current picture make 5 buffers, coded as 4.
        QuarnVencPutUe(w, allZero ? 0 : p->maxNumRefFrames);
        QuarnVencPutUe(w, allZero ? 0 : p->maxNumReorder);
        QuarnVencPutUe(w, 0); // max_latency_increase_plus1
    }
}

void WriteVui(QuarnVencBitWriter* w, const VencSharedParam* p) {
    QuarnVencWriteVuiPicture(w, p);
    QuarnVencPutBits(w, 0, 1); // neutral_chroma_indication_flag
    QuarnVencPutBits(w, 0, 1); // field_seq_flag
    QuarnVencPutBits(w, 0, 1); // frame_field_info_present_flag
    QuarnVencPutBits(w, 0, 1); // default_display_window_flag
    // Host settings, when present, replace the session's own time scale. The tick is derived from
    // whichever was chosen, so the two written values describe the same rate.
    const uint32_t timeScale = p->hostSettings != nullptr ? p->hostSettings->vuiTimeScale : p->vuiTimeScale;
    const uint32_t tick = QuarnVencVuiNumUnitsInTick(timeScale, p->frameRateQ16, p->codec);
    // A time scale or tick of 0 is forbidden: without a rate the timing is left out.
    const bool timing = (p->vuiFlags & (1u << 2)) != 0 && tick != 0 && timeScale != 0;
    QuarnVencPutBits(w, timing ? 1 : 0, 1);
    if (timing) {
        QuarnVencPut32(w, tick);
        QuarnVencPut32(w, timeScale);
        QuarnVencPutBits(w, 0, 1); // vui_poc_proportional_to_timing_flag
        QuarnVencPutBits(w, 0, 1); // vui_hrd_parameters_present_flag
    }
    const bool restriction = (p->vuiFlags & (1u << 3)) != 0;
    QuarnVencPutBits(w, restriction ? 1 : 0, 1);
    if (restriction) {
        QuarnVencPutBits(w, 0, 1); // tiles_fixed_structure_flag
        QuarnVencPutBits(w, 1, 1); // motion_vectors_over_pic_boundaries_flag
        QuarnVencPutBits(w, 1, 1); // restricted_ref_pic_lists_flag
        QuarnVencPutUe(w, 0);      // min_spatial_segmentation_idc
        QuarnVencPutUe(w, 2);      // max_bytes_per_pic_denom
        QuarnVencPutUe(w, 1);      // max_bits_per_min_cu_denom
        // These two limits are powers of two in quarter luma samples: 9 promises horizontal
        // vectors within about 128 samples and 8 promises vertical ones within about 64. A wider
        // motion search would need larger values here.
        QuarnVencPutUe(w, 9);      // log2_max_mv_length_horizontal
        QuarnVencPutUe(w, 8);      // log2_max_mv_length_vertical
    }
}

// The deblocking state the PPS gives every slice (no slice overrides it).
bool SliceDeblockingDisabled(const VencSharedParam* p) {
    return p->tuning->specialMode != kSpecialDeblockOffsets && p->loopFilterByte != 0;
}

// The number of used entries of a set as the slice header uses them.
uint32_t UsedShortTerm(const QuarnVencStRps* rps, uint32_t negativeCount, uint32_t forceUnused) {
    // Must mirror HevcCodeShortTermRefPicSet: the result feeds NumPicTotalCurr, which decides
    // whether list modification syntax is present and how wide its entries are. A count that
    // differs from the flags written would make a decoder misread the rest of the header.
    uint32_t used = 0;
    const uint32_t total = negativeCount + rps->numPositive;
    for (uint32_t i = 0; i < total && i < 4; ++i) {
        const bool negative = i < negativeCount;
        // Positive entries are stored after all numNegative negative ones, even when the slice
        // uses fewer. With numNegative 3 and negativeCount 1, i = 1 maps to entry 3, skipping the
        // two unused negatives.
        const uint32_t index = negative ? i : rps->numNegative + (i - negativeCount);
        if (index < 4 && rps->used[index] != 0 && !(negative && forceUnused != 0)) {
            ++used;
        }
    }
    return used;
}

// slice_qp_delta to the end of the slice segment header.
void WriteTail(QuarnVencBitWriter* w, const VencSharedParam* p, uint32_t sliceQp, uint32_t saoLuma,
               uint32_t saoChroma) {
    // The delta is taken from the same qpIByte that gives the PPS its initial QP, so a decoder
    // adding the two gets sliceQp back. With qpIByte 28, a slice at QP 31 codes 3.
    QuarnVencPutSe(w, static_cast<int32_t>(sliceQp) - static_cast<int32_t>(p->qpIByte));
    const VencTuning& t = *p->tuning;
    // H.265: present when the PPS enables filtering across slices and the slice filters at all.
    const bool acrossSlices = t.deblockAcrossSlices != 0;
    // The flag is conditional on values the decoder already holds, so the SAO arguments must be
    // the ones written in this slice's header. With SAO off and deblocking disabled the bit is
    // absent, and writing it anyway would shift what follows.
    if (acrossSlices && (saoLuma != 0 || saoChroma != 0 || !SliceDeblockingDisabled(p))) {
        QuarnVencPutBits(w, 1, 1); // slice_loop_filter_across_slices_enabled_flag
    }
    if (p->tilesEnable != 0) {
        // With a count of 0, neither an offset length nor any offsets follow.
        QuarnVencPutUe(w, 0); // num_entry_point_offsets
    }
    QuarnVencBitWriterAlign(w, 0);
    QuarnVencBitWriterFlush(w);
}

// The slice's SAO flags as written (inferred 0 when SAO is off in the SPS).
void SaoFlags(const VencSharedParam* p, const VencFrameDecision* f, uint32_t* luma, uint32_t* chroma) {
    // The results serve twice, as the coded flags and as part of the condition in WriteTail.
    // Forcing them to 0 when SAO is off keeps a leftover frame flag from adding a bit to the tail.
    const bool sao = p->tuning->saoMode != 0;
    *luma = sao ? Flag(f->slice_sao_luma) : 0;
    *chroma = sao ? Flag(f->slice_sao_chroma) : 0;
}

} // namespace

// H.265 counts one tick per picture, while H.264 counts two per frame, hence the doubled divisor.
// With time scale 90000 and 30 frames per second (1966080 in Q16), the results are 3000 and 1500.
// Both divisions round to nearest, the product is formed in 64 bits so it cannot overflow, and a
// result beyond 32 bits is clamped. A frame rate of 0 returns 0, which makes WriteVui leave out
// the timing.
uint32_t QuarnVencVuiNumUnitsInTick(uint32_t timeScale, uint32_t frameRateQ16, uint32_t codec) {
    if (frameRateQ16 == 0) {
        return 0;
    }
    const uint64_t f = frameRateQ16;
    const uint64_t scaled = uint64_t{timeScale} * 65536u;
    const uint64_t tick = codec == QUARN_VENC_CODEC_HEVC ? (scaled + f / 2) / f : (scaled + f) / (2 * f);
    return tick > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(tick);
}

// Scales a by c millionths and rounds to nearest: a = 3 with c = 500000 gives (1500000 + 500000) /
// 1000000 = 2. The arithmetic is 32-bit, so a * c + 500000 has to stay below 2^32.
uint32_t QuarnVencScalePpm(uint32_t a, uint32_t, uint32_t c) {
    return (a * c + 500000u) / 1000000u;
}

// Long-term reference mode forces the flag on, whatever listsModPresent says. The PPS and the
// slice header both ask this function, which keeps the slice's optional list modification flags in
// line with what the PPS announced.
uint32_t QuarnVencHevcListsModificationPresent(const VencSharedParam* p) {
    return p->ltrMode != 0 ? 1u : Flag(p->listsModPresent);
}

// Fills exactly two bytes: type 33 in layer 0 at temporal id 0 gives 0x42 0x01. The temporal id is
// coded plus 1 in 3 bits, so it may range from 0 to 6.
void QuarnVencHevcWriteNalHeader(uint32_t nalUnitType, uint32_t temporalId, QuarnVencBitWriter* w) {
    QuarnVencPutBits(w, 0, 1); // forbidden_zero_bit
    QuarnVencPutBits(w, nalUnitType, 6);
    QuarnVencPutBits(w, 0, 6); // nuh_layer_id
    QuarnVencPutBits(w, temporalId + 1, 3);
}

void QuarnVencHevcWriteProfileTierLevel(const VencSharedParam* p, QuarnVencBitWriter* w) {
    QuarnVencPutBits(w, 0, 2); // general_profile_space
    QuarnVencPutBits(w, p->tier == 2 ? 1 : 0, 1);
    QuarnVencPutBits(w, p->profile, 5);
    // Flag j sits at bit 31 - j, so this value sets bits 30 and 29, which declare compatibility
    // with the Main and Main 10 profiles.
    QuarnVencPut32(w, 0x60000000u); // compatibility flags j = 1 and j = 2
    QuarnVencPutBits(w, 1, 1);      // general_progressive_source_flag
    QuarnVencPutBits(w, 0, 1);      // general_interlaced_source_flag
    QuarnVencPutBits(w, 1, 1);      // general_non_packed_constraint_flag
    QuarnVencPutBits(w, 1, 1);      // general_frame_only_constraint_flag
    QuarnVencPutBits(w, 0, 16);     // 44 reserved bits
    QuarnVencPutBits(w, 0, 16);
    QuarnVencPutBits(w, 0, 12);
    QuarnVencPutBits(w, p->level, 8);
    const uint32_t layers = p->maxSubLayers != 0 ? p->maxSubLayers : 1;
    if (layers > 1) {
        for (uint32_t i = 0; i + 1 < layers; ++i) {
            QuarnVencPutBits(w, 0, 1); // sub_layer_profile_present_flag
            QuarnVencPutBits(w, 0, 1); // sub_layer_level_present_flag
        }
        // Pads the per-layer flag pairs to eight: 3 layers give 2 pairs of flags and 6 of padding,
        // 16 bits in all. With a single layer H.265 has neither flags nor padding here, hence the
        // enclosing test.
        for (uint32_t i = layers - 1; i < 8; ++i) {
            QuarnVencPutBits(w, 0, 2); // reserved_zero_2bits
        }
    }
}

void QuarnVencHevcWriteVps(const VencSharedParam* p, QuarnVencBitWriter* w, uint32_t lengthPrefixAllowed) {
    const QuarnVencNal nal = QuarnVencNalBegin(w, p, lengthPrefixAllowed != 0);
    QuarnVencHevcWriteNalHeader(kNalVps, 0, w);
    QuarnVencPutBits(w, 0, 4); // vps_video_parameter_set_id
    QuarnVencPutBits(w, 1, 1); // vps_base_layer_internal_flag
    QuarnVencPutBits(w, 1, 1); // vps_base_layer_available_flag
    QuarnVencPutBits(w, 0, 6); // vps_max_layers_minus1
    const uint32_t layers = p->maxSubLayers != 0 ? p->maxSubLayers : 1;
    QuarnVencPutBits(w, layers - 1, 3);
    QuarnVencPutBits(w, 1, 1);       // vps_temporal_id_nesting_flag
    QuarnVencPutBits(w, 0xFFFF, 16); // vps_reserved_0xffff_16bits
    QuarnVencHevcWriteProfileTierLevel(p, w);
    QuarnVencPutBits(w, 1, 1); // vps_sub_layer_ordering_info_present_flag
    WriteSubLayerOrdering(w, p);
    QuarnVencPutBits(w, 0, 6); // vps_max_layer_id
    QuarnVencPutUe(w, 0);      // vps_num_layer_sets_minus1
    QuarnVencPutBits(w, 0, 1); // vps_timing_info_present_flag
    QuarnVencPutBits(w, 0, 1); // vps_extension_flag
    QuarnVencNalEnd(w, nal);
}

void QuarnVencHevcWriteSps(const VencSharedParam* p, QuarnVencBitWriter* w, uint32_t lengthPrefixAllowed) {
    const VencTuning& t = *p->tuning;
    const QuarnVencNal nal = QuarnVencNalBegin(w, p, lengthPrefixAllowed != 0);
    QuarnVencHevcWriteNalHeader(kNalSps, 0, w);
    QuarnVencPutBits(w, 0, 4); // sps_video_parameter_set_id
    const uint32_t layers = p->maxSubLayers != 0 ? p->maxSubLayers : 1;
    QuarnVencPutBits(w, layers - 1, 3);
    QuarnVencPutBits(w, 1, 1); // sps_temporal_id_nesting_flag
    QuarnVencHevcWriteProfileTierLevel(p, w);
    QuarnVencPutUe(w, 0); // sps_seq_parameter_set_id
    QuarnVencPutUe(w, 1); // chroma_format_idc: 4:2:0
    QuarnVencPutUe(w, p->encWidth);
    QuarnVencPutUe(w, p->encHeight);
    // The coded size can exceed the visible one, and the window crops the difference at the right
    // and bottom only. Offsets count chroma samples, which is why they are halved for 4:2:0: 1088
    // coded lines for 1080 visible give a bottom offset of 4.
    const bool window = p->encWidth != p->outputWidth || p->encHeight != p->outputHeight;
    QuarnVencPutBits(w, window ? 1 : 0, 1);
    if (window) {
        QuarnVencPutUe(w, 0);
        QuarnVencPutUe(w, (p->encWidth - p->outputWidth) / 2);
        QuarnVencPutUe(w, 0);
        QuarnVencPutUe(w, (p->encHeight - p->outputHeight) / 2);
    }
    QuarnVencPutUe(w, p->sampleBits - 8u);
    QuarnVencPutUe(w, p->sampleBits - 8u);
    QuarnVencPutUe(w, p->log2MaxPocLsbMinus4);
    QuarnVencPutBits(w, 1, 1); // sps_sub_layer_ordering_info_present_flag
    WriteSubLayerOrdering(w, p);
    // The minimum coding block follows from the CTB size and the number of split levels. With
    // ctbSize 32, log2CtbToMinTb 3 and cbLevels 1, levels is 2 and 32 >> 2 = 8 gives minCb 3, so
    // the codes are 0 and 2. H.265 allows no coding block below 8 samples, so minCb must be at
    // least 3 or the unsigned subtraction wraps.
    const uint32_t levels = static_cast<uint32_t>(p->log2CtbToMinTb) - p->cbLevels;
    const uint32_t minCb = FloorLog2(static_cast<uint32_t>(p->ctbSize) >> levels);
    QuarnVencPutUe(w, minCb - 3);
    QuarnVencPutUe(w, levels);
    QuarnVencPutUe(w, p->log2MinTbSize - 2u);
    QuarnVencPutUe(w, static_cast<uint32_t>(p->log2MaxTbSize) - p->log2MinTbSize);
    // Both depths are stored plus 1, so they must be at least 1 here.
    QuarnVencPutUe(w, p->trDepthInterPlus1 - 1u);
    QuarnVencPutUe(w, p->trDepthIntraPlus1 - 1u);
    QuarnVencPutBits(w, 0, 1); // scaling_list_enabled_flag
    QuarnVencPutBits(w, Flag(p->ampEnabled), 1);
    QuarnVencPutBits(w, static_cast<int32_t>(t.saoMode) > 0 ? 1 : 0, 1);
    QuarnVencPutBits(w, Flag(t.pcmEnabled), 1);
    if (t.pcmEnabled != 0) {
        QuarnVencPutBits(w, t.pcmBitDepthLuma - 1u, 4);
        QuarnVencPutBits(w, t.pcmBitDepthChroma - 1u, 4);
        // PCM blocks may not be larger than the coding tree block nor than 32 samples.
        const uint32_t ctbLog2 = FloorLog2(p->ctbSize);
        const uint32_t maxPcm = ctbLog2 < kMaxPcmLog2 ? ctbLog2 : kMaxPcmLog2;
        // Clamping the minimum to the maximum keeps the coded difference from going below 0. With
        // a CTB of 16 and log2MinPcmCbSize 5, both become 4 and the codes are 1 and 0.
        const uint32_t minPcm = p->log2MinPcmCbSize < maxPcm ? p->log2MinPcmCbSize : maxPcm;
        QuarnVencPutUe(w, minPcm - 3);
        QuarnVencPutUe(w, maxPcm - minPcm);
        QuarnVencPutBits(w, Flag(t.pcmLoopFilterDisabled), 1);
    }
    QuarnVencPutUe(w, p->numStRps);
    for (uint32_t i = 0; i < p->numStRps && p->stRps != nullptr; ++i) {
        // The index doubles as writeInterFlag: set 0 has no earlier set to be predicted from, so
        // H.265 omits the inter prediction flag for it and has it for the later ones.
        HevcCodeShortTermRefPicSet(&p->stRps[i], p->stRps[i].numNegative, i, w, 0);
    }
    if (p->ltrMode != 0) {
        QuarnVencPutBits(w, 1, 1);
        // With no candidates in the SPS, a slice header spells out the POC LSBs of each long-term
        // picture instead of an index into a list.
        QuarnVencPutUe(w, 0); // num_long_term_ref_pics_sps
    } else {
        QuarnVencPutBits(w, 0, 1);
    }
    QuarnVencPutBits(w, Flag(t.temporalMvpEnable), 1);
    QuarnVencPutBits(w, Flag(t.strongIntraSmoothing), 1);
    QuarnVencPutBits(w, p->vuiFlags != 0 ? 1 : 0, 1);
    if (p->vuiFlags != 0) {
        WriteVui(w, p);
    }
    QuarnVencPutBits(w, 0, 1); // sps_extension_present_flag
    QuarnVencNalEnd(w, nal);
}

void QuarnVencHevcWritePps(const VencSharedParam* p, QuarnVencBitWriter* w, uint32_t lengthPrefixAllowed) {
    const VencTuning& t = *p->tuning;
    const QuarnVencNal nal = QuarnVencNalBegin(w, p, lengthPrefixAllowed != 0);
    QuarnVencHevcWriteNalHeader(kNalPps, 0, w);
    QuarnVencPutUe(w, 0); // pps_pic_parameter_set_id
    QuarnVencPutUe(w, 0); // pps_seq_parameter_set_id
    QuarnVencPutBits(w, Flag(t.dependentSliceSegmentsEnabled), 1);
    QuarnVencPutBits(w, 0, 1); // output_flag_present_flag
    QuarnVencPutBits(w, 0, 3); // num_extra_slice_header_bits
    QuarnVencPutBits(w, 0, 1); // sign_data_hiding_enabled_flag
    QuarnVencPutBits(w, Flag(p->cabacInitPresent), 1);
    // Default active reference counts, taken from the set at index sub_gop_size. If that set
    // cannot be reached the default is one reference. P and B slices from this writer override the
    // counts with their own.
    const uint32_t n = p->stRps != nullptr && p->sub_gop_size < QUARN_VENC_RPS_CAPACITY
                           ? p->stRps[p->sub_gop_size].usedRefs
                           : 0;
    QuarnVencPutUe(w, n != 0 ? n - 1 : 0);
    QuarnVencPutUe(w, n != 0 ? n - 1 : 0);
    // H.265 codes the initial QP relative to 26. In 10-bit mode qpIByte includes the QP range
    // offset of 12, hence 38: a qpIByte of 40 codes 2, which a decoder reads as 28, or 40 - 12.
    QuarnVencPutSe(w, static_cast<int32_t>(p->qpIByte) - (p->bitDepth10 != 0 ? 38 : 26));
    QuarnVencPutBits(w, Flag(t.constrainedIntraPred), 1);
    QuarnVencPutBits(w, Flag(t.transformSkipEnabled), 1);
    QuarnVencPutBits(w, Flag(p->qpMapMode), 1);
    if (p->qpMapMode != 0) {
        // Depth 0 makes the whole coding tree block the unit for which a QP change can be sent.
        QuarnVencPutUe(w, 0); // diff_cu_qp_delta_depth
    }
    QuarnVencPutSe(w, 0);      // pps_cb_qp_offset
    QuarnVencPutSe(w, 0);      // pps_cr_qp_offset
    QuarnVencPutBits(w, 0, 1); // pps_slice_chroma_qp_offsets_present_flag
    QuarnVencPutBits(w, 0, 1); // weighted_pred_flag
    QuarnVencPutBits(w, 0, 1); // weighted_bipred_flag
    QuarnVencPutBits(w, Flag(t.transquantBypassEnabled), 1);
    QuarnVencPutBits(w, Flag(p->tilesEnable), 1);
    QuarnVencPutBits(w, 0, 1); // entropy_coding_sync_enabled_flag
    if (p->tilesEnable != 0) {
        QuarnVencPutUe(w, p->tileColumns - 1u);
        QuarnVencPutUe(w, p->tileRows - 1u);
        QuarnVencPutBits(w, 0, 1); // uniform_spacing_flag
        // Sizes are coded for all columns but the last, whose width a decoder works out from the
        // picture width; rows work the same way. Sizes count units of 32 luma samples minus 1, so
        // a tileWidth of 640 codes 19.
        for (uint32_t i = 0; i + 1 < p->tileColumns; ++i) {
            QuarnVencPutUe(w, p->tileWidth / 32 - 1);
        }
        for (uint32_t i = 0; i + 1 < p->tileRows; ++i) {
            QuarnVencPutUe(w, p->tileHeight / 32 - 1);
        }
        QuarnVencPutBits(w, Flag(t.loopFilterAcrossTiles), 1);
    }
    QuarnVencPutBits(w, Flag(t.deblockAcrossSlices), 1);
    if (QuarnVencHevcDeblockOffsetsCoded(p)) {
        assert_loop(t.loopFilterDisable == 0 ? 1 : 0, __LINE__, kSource, nullptr);
        QuarnVencPutBits(w, 1, 1); // deblocking_filter_control_present_flag
        QuarnVencPutBits(w, 0, 1); // deblocking_filter_override_enabled_flag
        QuarnVencPutBits(w, 0, 1); // pps_deblocking_filter_disabled_flag
        // H.265 codes these offsets divided by 2. A halved value of 8 or more is read as a
        // negative 4-bit number: 26 >> 1 = 13 becomes 13 - 16 = -3, while 6 >> 1 = 3 stays 3. Beta
        // must be written before tc.
        int32_t beta = p->sliceBetaOffset >> 1;
        int32_t tc = p->sliceAlphaOffset >> 1;
        beta = beta >= 8 ? beta - 16 : beta;
        tc = tc >= 8 ? tc - 16 : tc;
        QuarnVencPutSe(w, beta);
        QuarnVencPutSe(w, tc);
    } else {
        // Without the control flag a decoder takes deblocking as enabled with zero offsets, so the
        // extra syntax is needed only to switch the filter off. SliceDeblockingDisabled has to
        // give the same answer as this branch.
        QuarnVencPutBits(w, Flag(p->loopFilterByte), 1);
        if (p->loopFilterByte != 0) {
            QuarnVencPutBits(w, 0, 1); // deblocking_filter_override_enabled_flag
            QuarnVencPutBits(w, 1, 1); // pps_deblocking_filter_disabled_flag
        }
    }
    QuarnVencPutBits(w, 0, 1); // pps_scaling_list_data_present_flag
    QuarnVencPutBits(w, QuarnVencHevcListsModificationPresent(p), 1);
    QuarnVencPutUe(w, p->log2ParMrgLevelMinus2);
    QuarnVencPutBits(w, 0, 1); // slice_segment_header_extension_present_flag
    QuarnVencPutBits(w, 0, 1); // pps_extension_present_flag
    QuarnVencNalEnd(w, nal);
}

// Each set refers by id to the one before it, the PPS to the SPS and the SPS to the VPS, so this
// order lets a decoder resolve each reference on arrival.
void QuarnVencH265WriteParamSetsTo(const VencSharedParam* p, QuarnVencBitWriter* w) {
    QuarnVencHevcWriteVps(p, w, 1);
    QuarnVencHevcWriteSps(p, w, 1);
    QuarnVencHevcWritePps(p, w, 1);
}

uint32_t QuarnVencH265WriteParamSets(const VencSharedParam* p, uint8_t* buffer, uint32_t capacity) {
    QuarnVencBitWriter w;
    QuarnVencBitWriterInit(&w, buffer, capacity, 1);
    QuarnVencH265WriteParamSetsTo(p, &w);
    // Returns the size in bytes, or 0 when the sets did not fit, in which case the buffer's
    // content must not be used. The division is exact because each unit ends byte-aligned.
    return QuarnVencBitWriterFits(&w) ? w.bitsOut / 8 : 0;
}

// Codes a set as gaps between neighbouring POC deltas, each minus 1, moving away from the current
// picture. Negative deltas -1 and -3 code 0 and 1; a positive delta of 2 codes 1. Deltas must
// therefore grow strictly in distance within each direction, since a repeated one would wrap to a
// huge code. A set marked interRps hits the assert, as this writer has no syntax for it.
void HevcCodeShortTermRefPicSet(const QuarnVencStRps* rps, uint32_t negativeCount, uint32_t writeInterFlag,
                                QuarnVencBitWriter* w, uint32_t forceUnused) {
    if (writeInterFlag != 0) {
        QuarnVencPutBits(w, Flag(rps->interRps), 1);
        if (rps->interRps != 0) {
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): right now, do not use inter RPS prediction mode\n",
                             "HevcCodeShortTermRefPicSet", __LINE__);
            QuarnDiag_Printf(QUARN_DBG_ERROR, "\n");
            assert_loop(0, __LINE__, kSource, nullptr);
        }
    }
    const uint32_t negatives = negativeCount < 4 ? negativeCount : 4;
    // A set has four entries shared by both directions, so the positives get only what the
    // negatives leave: with 3 negative and 2 positive entries, one positive is coded.
    const uint32_t positives = rps->numPositive < 4 - (rps->numNegative < 4 ? rps->numNegative : 4)
                                   ? rps->numPositive
                                   : 4 - rps->numNegative;
    QuarnVencPutUe(w, negatives);
    QuarnVencPutUe(w, positives);
    int32_t previous = 0;
    for (uint32_t i = 0; i < negatives; ++i) {
        QuarnVencPutUe(w, static_cast<uint32_t>(previous - rps->deltaPoc[i] - 1));
        previous = rps->deltaPoc[i];
        // forceUnused keeps the picture in the decoder's buffer but bars the current picture from
        // referring to it. It applies to negative entries alone; the positive loop writes their
        // own flags.
        QuarnVencPutBits(w, forceUnused != 0 ? 0 : Flag(static_cast<uint32_t>(rps->used[i])), 1);
    }
    previous = 0;
    // Starts at numNegative rather than negativeCount, so that dropping negatives for one slice
    // does not turn them into positives.
    for (uint32_t i = rps->numNegative; i < rps->numNegative + positives && i < 4; ++i) {
        QuarnVencPutUe(w, static_cast<uint32_t>(rps->deltaPoc[i] - previous - 1));
        previous = rps->deltaPoc[i];
        QuarnVencPutBits(w, Flag(static_cast<uint32_t>(rps->used[i])), 1);
    }
}

uint32_t QuarnVencHevcNumPicTotalCurr(const QuarnVencStRps* rps, uint32_t frameType) {
    if (frameType == QUARN_VENC_FRAME_I) {
        return 0;
    }
    uint32_t count = 0;
    const uint32_t total = static_cast<uint32_t>(rps->numNegative) + rps->numPositive + rps->longTermCount;
    for (uint32_t i = 0; i < total && i < 4; ++i) {
        count += rps->used[i] != 0 ? 1 : 0;
    }
    return count;
}

void QuarnVencHevcWriteHdrSei(const VencSharedParam* p, QuarnVencBitWriter* w) {
    // Zero runs are common in this payload, such as the upper half of a small luminance value, and
    // could look like a start code without escape bytes.
    w->emulationPrevention = 1;
    const QuarnVencNal nal = QuarnVencNalBegin(w, p, true);
    QuarnVencHevcWriteNalHeader(kNalPrefixSei, 0, w);
    // The HDR metadata as the host gave it: twelve 32-bit words, display_primaries_x[c] and
    // display_primaries_y[c] for c = 0 to 2, the white point, the maximum and minimum mastering
    // luminance, max_content_light_level and max_pic_average_light_level.
    uint32_t words[QUARN_VENC_HDR10_SEI_SIZE / 4];
    for (uint32_t i = 0; i < QUARN_VENC_HDR10_SEI_SIZE / 4; ++i) {
        const uint8_t* b = &p->hdr10PqSei[4 * i];
        // Assembles each word from little-endian bytes, independent of the processor's byte order
        // and the array's alignment: 10 27 00 00 in hex becomes 0x2710, or 10000.
        words[i] = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                   static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    }
    QuarnVencPutBits(w, kSeiMasteringDisplay, 8);
    // The payload size must match what follows: eight 16-bit values and two 32-bit ones make 16 +
    // 8 = 24 bytes. The second message holds two 16-bit values, hence its size of 4. Both messages
    // share one unit.
    QuarnVencPutBits(w, 24, 8);
    for (uint32_t i = 0; i < 8; ++i) {
        QuarnVencPutBits(w, words[i], 16); // primaries and white point
    }
    QuarnVencPut32(w, words[8]);
    QuarnVencPut32(w, words[9]);
    QuarnVencPutBits(w, kSeiContentLight, 8);
    QuarnVencPutBits(w, 4, 8);
    QuarnVencPutBits(w, words[10], 16);
    QuarnVencPutBits(w, words[11], 16);
    QuarnVencNalEnd(w, nal);
}

void QuarnVencHevcWriteAud(const VencSharedParam* p, const VencFrameDecision* f, QuarnVencBitWriter* w) {
    const QuarnVencNal nal = QuarnVencNalBegin(w, p, true);
    QuarnVencHevcWriteNalHeader(kNalAud, 0, w);
    QuarnVencPutBits(w, f->frame_type, 3); // pic_type
    QuarnVencNalEnd(w, nal);
}

// Writes the slice elements that come before slice_type; QuarnVencHevcWriteSliceHeader continues
// from there and must follow for the same frame.
void QuarnVencHevcWriteSliceNalHeader(const VencSharedParam*, const VencFrameDecision* f,
                                      QuarnVencBitWriter* w) {
    w->emulationPrevention = 0;
    QuarnVencHevcWriteNalHeader(f->nal_unit_type, f->temporal_id, w);
    QuarnVencPutBits(w, 1, 1); // first_slice_segment_in_pic_flag
    // Types 16 to 23 are the random access pictures, the only ones whose slice header has this
    // flag.
    if (f->nal_unit_type >= 16 && f->nal_unit_type <= 23) {
        QuarnVencPutBits(w, 0, 1); // no_output_of_prior_pics_flag
    }
    QuarnVencPutUe(w, 0); // slice_pic_parameter_set_id
    QuarnVencBitWriterAlign(w, 0);
    QuarnVencBitWriterFlush(w);
}

uint32_t QuarnVencHevcWriteSliceHeader(const VencSharedParam* p, VencFrameDecision* f, QuarnVencBitWriter* w,
                                       const VencMeContext* references) {
    w->emulationPrevention = 0;
    const VencTuning& t = *p->tuning;
    // A frame type beyond B is treated as B, which also keeps the 2 - type below from wrapping.
    const uint8_t type = f->frame_type <= QUARN_VENC_FRAME_B ? f->frame_type : QUARN_VENC_FRAME_B;
    const bool predicted = type != QUARN_VENC_FRAME_I;
    const bool bidirectional = type == QUARN_VENC_FRAME_B;
    QuarnVencPutUe(w, 2u - type);
    uint32_t numPicTotalCurr = 0;
    // Types 19 and 20 are IDR pictures. They restart the POC at 0 and drop earlier references, so
    // H.265 gives them no POC, reference set or temporal MVP flag.
    if (f->nal_unit_type != 19 && f->nal_unit_type != 20) {
        const uint32_t lsbBits = p->log2MaxPocLsbMinus4 + 4u;
        // Only the low bits are sent, and a decoder restores the rest from earlier pictures. With
        // log2MaxPocLsbMinus4 4 there are 8 bits, so POC 300 is sent as 44.
        QuarnVencPutBits(w, static_cast<uint32_t>(f->poc) & ((1u << lsbBits) - 1u), lsbBits);
        const QuarnVencStRps empty = {};
        const QuarnVencStRps* rps =
            p->stRps != nullptr && f->rps_index < QUARN_VENC_RPS_CAPACITY ? &p->stRps[f->rps_index] : &empty;
        if (p->ltrMode != 0) {
            // When a long-term picture was both activated and chosen, the negative short-term
            // references are sent as kept but unused. The same value goes to the set writer and to
            // UsedShortTerm so that flags and count agree.
            const uint32_t forceUnused =
                references != nullptr && references->ltrUseActive != 0 && references->ltrUseChosen != 0 ? 1
                                                                                                        : 0;
            QuarnVencPutBits(w, 0, 1); // short_term_ref_pic_set_sps_flag
            HevcCodeShortTermRefPicSet(rps, f->num_neg_pics, 1, w, forceUnused);
            numPicTotalCurr = UsedShortTerm(rps, f->num_neg_pics, forceUnused);
            // The long-term part.
            uint32_t count = 0;
            for (uint32_t i = 0; references != nullptr && i < QUARN_VENC_LTR_SLOTS; ++i) {
                // A negative ltrPoc marks an empty slot. The writing loop below skips slots by the
                // same test, so it emits exactly the number of entries announced here.
                count += references->ltrPoc[i] >= 0 ? 1 : 0;
            }
            QuarnVencPutUe(w, count);
            int32_t ltRefPoc = -1;
            // Looks up the POC of the current picture's first L0 reference if that entry's marking
            // is 3. Only the long-term entry with this POC gets its used flag set; when the lookup
            // finds nothing, -1 matches no occupied slot.
            if (references != nullptr && references->currentEntry < QUARN_VENC_DPB_ENTRIES) {
                const VencDpbEntry& current = references->dpb[references->currentEntry];
                const int8_t ref = current.l0Index[0];
                if (ref >= 0 && static_cast<uint32_t>(ref) < QUARN_VENC_DPB_ENTRIES &&
                    references->dpb[ref].marking == 3) {
                    ltRefPoc = references->dpb[ref].poc;
                }
            }
            uint32_t previousCycle = 0; // DeltaPocMsbCycleLt of the previous entry
            for (int32_t slot = QUARN_VENC_LTR_SLOTS - 1; references != nullptr && slot >= 0; --slot) {
                const int32_t ltPoc = references->ltrPoc[slot];
                if (ltPoc < 0) {
                    continue;
                }
                QuarnVencPutBits(w, static_cast<uint32_t>(ltPoc) & ((1u << lsbBits) - 1u), lsbBits);
                const uint32_t used = ltPoc == ltRefPoc ? 1 : 0;
                QuarnVencPutBits(w, used, 1);
                numPicTotalCurr += used;
                // The high part of the POC is sent as a distance in LSB cycles. With 4 LSB bits
                // and a current POC of 70 (cycle 4), entries 40 and then 20 lie 2 and 3 cycles
                // back, so they code 2 and then the change 1.
                const uint32_t msb = static_cast<uint32_t>(ltPoc) >> lsbBits;
                QuarnVencPutBits(w, msb != 0 ? 1 : 0, 1);
                if (msb != 0) {
                    // H.265 codes each entry's cycle as the change from the previous entry.
                    const uint32_t cycle = (static_cast<uint32_t>(f->poc) >> lsbBits) - msb;
                    const uint32_t change = cycle >= previousCycle ? cycle - previousCycle : 0;
                    QuarnVencPutUe(w, change);
                    previousCycle += change;
                }
            }
        } else if (p->numStRps > f->rps_index) {
            QuarnVencPutBits(w, 1, 1); // short_term_ref_pic_set_sps_flag
            // The index width follows from the number of sets in the SPS: 5 sets take 3 bits,
            // while a single set takes none.
            QuarnVencPutBits(w, f->rps_index, CeilLog2(p->numStRps));
            // A set chosen from the SPS applies whole, so its own numNegative counts here and not
            // the frame's num_neg_pics.
            numPicTotalCurr = UsedShortTerm(rps, rps->numNegative, 0);
        } else {
            QuarnVencPutBits(w, 0, 1);
            // The set is written out when the SPS has none at this index. H.265 treats it as the
            // set after the last SPS one, so the inter prediction flag is present unless the SPS
            // has no sets.
            HevcCodeShortTermRefPicSet(rps, f->num_neg_pics, p->numStRps != 0 ? 1 : 0, w, 0);
            numPicTotalCurr = UsedShortTerm(rps, f->num_neg_pics, 0);
        }
        if (t.temporalMvpEnable != 0) {
            QuarnVencPutBits(w, Flag(f->slice_tmvp), 1);
        }
    }
    if (!predicted) {
        numPicTotalCurr = 0;
    }
    uint32_t saoLuma = 0;
    uint32_t saoChroma = 0;
    SaoFlags(p, f, &saoLuma, &saoChroma);
    if (t.saoMode != 0) {
        QuarnVencPutBits(w, saoLuma, 1);
        QuarnVencPutBits(w, saoChroma, 1);
    }
    if (predicted) {
        QuarnVencPutBits(w, 1, 1); // num_ref_idx_active_override_flag
        QuarnVencPutUe(w, f->num_ref_idx_l0 - 1u);
        if (bidirectional) {
            QuarnVencPutUe(w, f->num_ref_idx_l1 - 1u);
        }
        // With a single usable picture there is nothing to reorder, and H.265 leaves out the flags
        // even when the PPS allows them.
        if (QuarnVencHevcListsModificationPresent(p) == 1 && numPicTotalCurr > 1) {
            QuarnVencPutBits(w, 0, 1); // ref_pic_list_modification_flag_l0
            if (bidirectional) {
                QuarnVencPutBits(w, Flag(f->l1_swap), 1);
                if (f->l1_swap != 0) {
                    const uint32_t bits = CeilLog2(numPicTotalCurr);
                    for (uint32_t i = 0; i < f->num_ref_idx_l1; ++i) {
                        // Swaps the first two pictures of L1: entries code 1, 0, and then 0 for
                        // the rest. Their width depends on the used count, so 3 usable pictures
                        // give 2 bits per entry.
                        QuarnVencPutBits(w, i < 2 ? 1 - i : 0, bits);
                    }
                }
            }
        }
        if (bidirectional) {
            QuarnVencPutBits(w, 0, 1); // mvd_l1_zero_flag
        }
        if (p->cabacInitPresent != 0) {
            QuarnVencPutBits(w, Flag(t.cabac_init_flag), 1);
        }
        if (f->slice_tmvp != 0 && t.temporalMvpEnable != 0) {
            bool fromL0 = true;
            if (bidirectional) {
                // A P slice has only L0, so the direction bit is left out and taken as L0. The
                // index after it is coded only if the chosen list has more than one active entry.
                fromL0 = f->collocated_from_l0 != 0;
                QuarnVencPutBits(w, fromL0 ? 1 : 0, 1);
            }
            const uint32_t active = fromL0 ? f->num_ref_idx_l0 : f->num_ref_idx_l1;
            if (active > 1) {
                QuarnVencPutUe(w, 0); // collocated_ref_idx
            }
        }
        // maxNumMergeCand must lie between 1 and 5, as the code is its distance from 5.
        QuarnVencPutUe(w, 5u - t.maxNumMergeCand);
    }
    // Must stay directly before the tail: QuarnVencHevcWriteSliceTail resumes from a copy of this
    // state with another slice's QP, so a field added after this point has to go into WriteTail to
    // reach those slices.
    f->slice_hdr_snapshot = *w;
    WriteTail(w, p, f->slice_qp, saoLuma, saoChroma);
    return 0;
}

// Expects the SAO flags of the frame whose snapshot is being continued. It masks them by saoMode
// just as the full header does, so tails differ only in their QP delta.
void QuarnVencHevcWriteSliceTail(const VencSharedParam* p, uint32_t sliceQp, uint32_t saoLuma,
                                 uint32_t saoChroma, QuarnVencBitWriter* w) {
    const bool sao = p->tuning->saoMode != 0;
    WriteTail(w, p, sliceQp, sao ? Flag(saoLuma) : 0, sao ? Flag(saoChroma) : 0);
}

// Decides between the two deblocking forms of the PPS. It tests the same mode as
// SliceDeblockingDisabled, so a change to the condition has to be made in both.
bool QuarnVencHevcDeblockOffsetsCoded(const VencSharedParam* p) {
    return p->tuning->specialMode == kSpecialDeblockOffsets;
}
