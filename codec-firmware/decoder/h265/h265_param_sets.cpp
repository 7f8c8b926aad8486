// H.265 parameter-set records: defaults, activation, comparison, tile completion, MaxDpbSize and the
// host's profile and level codes.
#include <cstring>

#include "h264_scaling_lists.h"
#include "h265_decoder.h"
#include "h265_errors.h"
#include "h265_scaling_lists.h"
#include "memheap.h"
#include "quarn_debuglog.h"

namespace {

// general_level_idc is thirty times the level number, so these bounds are level 1 and level 6.2.
constexpr uint32_t kMinLevel = 30;
constexpr uint32_t kMaxLevel = 186;
// The DPB size in pictures for a picture above three quarters of the level's luma limit; smaller
// pictures get 8, 12 or 16.
constexpr uint32_t kMaxDpbPicBuf = 6;

// Levels are keyed by general_level_idc / 3 in integer division: 153 gives 51, the row of level
// 5.1.
struct LevelLuma {
    uint8_t level; // level_idc / 3
    uint32_t maxLumaPs;
};
// MaxLumaPs of Table A.6 of ITU-T H.265.
constexpr LevelLuma kLevels[] = {{10, 36864},    {20, 122880},   {21, 245760},  {30, 552960},  {31, 983040},
                                 {40, 2228224},  {41, 2228224},  {50, 8912896}, {51, 8912896}, {52, 8912896},
                                 {60, 35651584}, {61, 35651584}, {62, 35651584}};
constexpr uint32_t kOutsideLevelLumaPs = 8912896;

// Each host level code is a single bit and is compared as a whole value, so a combination of bits
// matches no row.
struct LevelCode {
    uint32_t code;
    uint8_t level;
};
constexpr LevelCode kLevelCodes[] = {{0x1, 30},    {0x2, 60},    {0x4, 63},    {0x8, 90},    {0x10, 93},
                                     {0x20, 120},  {0x40, 123},  {0x80, 150},  {0x100, 153}, {0x200, 156},
                                     {0x400, 180}, {0x800, 183}, {0x1000, 186}};

// Frees the SPS with its scaling buffer and its short-term sets, then nulls the caller's pointer,
// so a second call on the same slot does nothing. The record must have been cleared after
// allocation, since every stRps entry is read here.
void FreeSps(H265Sps*& sps) {
    if (sps == nullptr) {
        return;
    }
    h264ReleaseScalingBuffer(&sps->scalingBuffer, &sps->scalingAddress);
    for (H265StRps*& rps : sps->stRps) {
        if (rps != nullptr) {
            QuarnHeap_Free(rps);
            rps = nullptr;
        }
    }
    QuarnHeap_Free(sps);
    sps = nullptr;
}

void FreePps(H265Pps*& pps) {
    if (pps == nullptr) {
        return;
    }
    h264ReleaseScalingBuffer(&pps->scalingBuffer, &pps->scalingAddress);
    if (pps->tileSizes != nullptr) {
        QuarnHeap_Free(pps->tileSizes);
    }
    QuarnHeap_Free(pps);
    pps = nullptr;
}

// Copies only the size, CTB and DPB fields; h265DecSpsChanged stores the bit depths itself.
void CopySequence(H265Sps* reference, const H265Sps* sps) {
    reference->pic_width_in_luma_samples = sps->pic_width_in_luma_samples;
    reference->pic_height_in_luma_samples = sps->pic_height_in_luma_samples;
    reference->CtbLog2SizeY = sps->CtbLog2SizeY;
    reference->max_dec_pic_buffering[H265_SUB_LAYER_MAXIMUM] =
        sps->max_dec_pic_buffering[H265_SUB_LAYER_MAXIMUM];
}

// Any depth above 8 bits in either component counts, so 9 and 10 bits compare as equal.
bool TenBit(const H265Sps* sps) {
    return sps->bit_depth_luma_minus8 != 0 || sps->bit_depth_chroma_minus8 != 0;
}

// Completes one dimension of the layout; false when the sizes do not fit the picture.
bool CompleteSizes(uint16_t* sizes, uint32_t count, uint32_t uniform, uint32_t pictureInCtbs) {
    // Each tile needs at least one CTB. Rejecting a count of 0 also keeps the index count - 1
    // below within the array.
    if (count == 0 || count > pictureInCtbs) {
        return false;
    }
    uint32_t sum = 0;
    for (uint32_t i = 0; i + 1 < count; ++i) {
        if (uniform != 0) {
            // Differences of rounded-down boundaries spread the remainder: 11 CTBs in 3 tiles have
            // boundaries at 3 and 7, giving sizes 3, 4 and, from the last line, 4.
            sizes[i] = static_cast<uint16_t>(((i + 1) * pictureInCtbs) / count - (i * pictureInCtbs) / count);
        }
        if (sizes[i] == 0) {
            return false;
        }
        sum += sizes[i];
        if (sum >= pictureInCtbs) {
            return false; // the last size would be zero or negative
        }
    }
    // The last size is what remains, in both spacing modes. The checks in the loop keep it at 1 or
    // more, and a single tile takes the whole dimension.
    sizes[count - 1] = static_cast<uint16_t>(pictureInCtbs - sum);
    return true;
}

} // namespace

// Index H265_MAX_ST_RPS itself is valid, because the array has one extra entry for a slice
// header's own set. An existing set is reused but cleared, so nothing from an earlier parse
// remains; a larger index returns the same error as a failed allocation.
uint32_t h265DecAllocSliceRps(H265Sps* sps, uint32_t index) {
    if (index > H265_MAX_ST_RPS) {
        return H265_ERR_NO_MEMORY;
    }
    H265StRps*& rps = sps->stRps[index];
    if (rps == nullptr) {
        rps = static_cast<H265StRps*>(QuarnHeap_Malloc(sizeof(H265StRps)));
        if (rps == nullptr) {
            return H265_ERR_NO_MEMORY;
        }
    }
    std::memset(rps, 0, sizeof(H265StRps));
    return 0;
}

uint32_t h265DecCreateDefaultParamSets(H265Decoder* decoder) {
    H265ParamSetStore& params = decoder->params;
    auto* sps = static_cast<H265Sps*>(QuarnHeap_Malloc(sizeof(H265Sps)));
    auto* pps = static_cast<H265Pps*>(QuarnHeap_Malloc(sizeof(H265Pps)));
    // Cleared before the checks, because FreeSps on the failure path walks the record's pointers.
    if (sps != nullptr) {
        std::memset(sps, 0, sizeof(H265Sps));
    }
    if (sps == nullptr || pps == nullptr || h265DecAllocSliceRps(sps, 0) != 0) {
        FreeSps(sps);
        // The PPS is still uninitialised here, so it is freed directly; FreePps would read its
        // indeterminate pointers.
        if (pps != nullptr) {
            QuarnHeap_Free(pps);
        }
        return H265_ERR_NO_MEMORY;
    }
    std::memset(pps, 0, sizeof(H265Pps));
    sps->profile = H265_PROFILE_MAIN;
    sps->general_level_idc = H265_LEVEL_51;
    sps->subLayerCount = 1;
    sps->chroma_format_idc = 1;
    sps->pic_width_in_luma_samples = 176;
    sps->pic_height_in_luma_samples = 144;
    sps->MinCbLog2SizeY = 3;
    sps->MinCbSizeY = 8;
    sps->CtbLog2SizeY = 4;
    sps->CtbSizeY = 16;
    // 176 / 16 = 11 and 144 / 16 = 9 CTBs, so these change together with the picture and CTB sizes
    // above.
    sps->PicWidthInCtbsY = 11;
    sps->PicHeightInCtbsY = 9;
    sps->ctbLog2MinusMinTbLog2 = 3;
    sps->MinTbLog2SizeY = 2;
    sps->MaxTbLog2SizeY = 5;
    sps->log2_max_pic_order_cnt_lsb = 4;
    sps->max_dec_pic_buffering[H265_SUB_LAYER_MAXIMUM] = 16;
    sps->num_reorder_pics[H265_SUB_LAYER_MAXIMUM] = 16;
    sps->max_latency_increase_plus1[H265_SUB_LAYER_MAXIMUM] = 16;
    sps->sps_temporal_mvp_enabled_flag = 1;
    sps->pcm_sample_bit_depth_luma = sps->pcm_sample_bit_depth_chroma = 8;
    sps->Log2MinIpcmCbSizeY = 7;
    sps->Log2MaxIpcmCbSizeY = 5;
    // Missing timing needs explicit markers, since the zeros left by memset do not stand for it.
    sps->vui_time_scale = sps->vui_num_units_in_tick = H265_TIMING_ABSENT;
    sps->timingAbsent = 255;
    sps->pocFunction = h265DecCalcPoc;
    pps->num_ref_idx_l0_default_active = 15;
    pps->num_ref_idx_l1_default_active = 15;
    pps->init_qp = 26;
    pps->constrained_intra_pred_flag = 1;
    pps->deblocking_filter_control_present_flag = 1;
    pps->num_tile_columns = pps->num_tile_rows = 1;
    params.defaultSps = sps;
    params.defaultPps = pps;
    params.activeSps = sps;
    params.activePps = pps;
    return 0;
}

// The active pointers own nothing, so they are nulled and not freed; the records are released
// through the slots that hold them.
void h265DecFreeParamSets(H265Decoder* decoder) {
    H265ParamSetStore& params = decoder->params;
    for (H265Sps*& sps : params.sps) {
        FreeSps(sps);
    }
    for (H265Pps*& pps : params.pps) {
        FreePps(pps);
    }
    FreeSps(params.spareSps);
    FreeSps(params.retiredSps);
    FreePps(params.sparePps);
    FreeSps(params.defaultSps);
    FreePps(params.defaultPps);
    params.activeSps = nullptr;
    params.activePps = nullptr;
}

// Takes ownership of the record unless it is null or still active. It becomes the spare if that
// place is empty and is freed otherwise, so the caller must not use its pointer afterwards.
void h265DecRetireSps(H265Decoder* decoder, H265Sps* sps) {
    H265ParamSetStore& params = decoder->params;
    if (sps == nullptr || sps == params.activeSps) {
        return;
    }
    // The retired slot lets go first; otherwise the same record would be held twice and freed
    // twice.
    if (params.retiredSps == sps) {
        params.retiredSps = nullptr;
    }
    if (params.spareSps == nullptr) {
        params.spareSps = sps;
    } else {
        FreeSps(sps);
    }
}

// The new SPS is set before the old one is retired, because h265DecRetireSps leaves a record alone
// while it is active. A retired record that is itself being activated stays where it is.
void h265DecActivateSps(H265Decoder* decoder, H265Sps* sps) {
    H265ParamSetStore& params = decoder->params;
    params.activeSps = sps;
    if (params.retiredSps != nullptr && params.retiredSps != sps) {
        h265DecRetireSps(decoder, params.retiredSps);
    }
}

// Takes the filled slot with the lowest index for each kind; when there is none, the previous
// active record stays.
void h265DecSelectActiveParamSets(H265Decoder* decoder) {
    H265ParamSetStore& params = decoder->params;
    for (H265Sps* sps : params.sps) {
        if (sps != nullptr) {
            h265DecActivateSps(decoder, sps);
            // Updates the reference record, so that the next h265DecSpsChanged compares against
            // this SPS's dimensions and DPB size.
            CopySequence(params.defaultSps, sps);
            break;
        }
    }
    for (H265Pps* pps : params.pps) {
        if (pps != nullptr) {
            params.activePps = pps;
            break;
        }
    }
}

// Has side effects: a reported change updates the reference, so asking again with the same SPS
// returns 0. Without a reference it returns 1 and records nothing.
uint32_t h265DecSpsChanged(H265Sps* reference, const H265Sps* sps) {
    if (reference == nullptr) {
        return 1;
    }
    const bool changed = reference->pic_width_in_luma_samples != sps->pic_width_in_luma_samples ||
                         reference->pic_height_in_luma_samples != sps->pic_height_in_luma_samples ||
                         reference->CtbLog2SizeY != sps->CtbLog2SizeY ||
                         h265SpsMaxDecPicBuffering(reference) != h265SpsMaxDecPicBuffering(sps) ||
                         TenBit(reference) != TenBit(sps) || reference->forceChange != 0;
    if (changed) {
        CopySequence(reference, sps);
        // A forced change is reported once.
        reference->forceChange = 0;
    }
    // Stored even without a reported change, so a step from 9 to 10 bits is recorded but does not
    // start a new sequence.
    reference->bit_depth_luma_minus8 = sps->bit_depth_luma_minus8;
    reference->bit_depth_chroma_minus8 = sps->bit_depth_chroma_minus8;
    return changed ? 1 : 0;
}

void h265DecCompleteTileSizes(H265Decoder* decoder) {
    H265Pps* pps = decoder->params.activePps;
    const H265Sps* sps = decoder->params.activeSps;
    if (pps == nullptr || sps == nullptr || pps->tiles_enabled_flag == 0) {
        return;
    }
    // The layout was checked against the SPS the PPS named at its parse; the active one may differ.
    const bool fits = pps->tileSizes != nullptr &&
                      CompleteSizes(pps->tileSizes, pps->num_tile_columns, pps->uniform_spacing_flag,
                                    sps->PicWidthInCtbsY) &&
                      CompleteSizes(pps->tileSizes + pps->num_tile_columns, pps->num_tile_rows,
                                    pps->uniform_spacing_flag, sps->PicHeightInCtbsY);
    // Clearing the flag makes later calls with this PPS return at once, so the error is added only
    // once for it. The sizes may already be partly rewritten by then.
    if (!fits) {
        decoder->reader.errorCode += H265_ERR_LIMIT;
        pps->tiles_enabled_flag = 0;
    }
}

// Compares the picture with fractions of the level's limit, smallest first. A 1920x1080 picture
// has 2073600 samples: at level_idc 123 that exceeds three quarters of 2228224 and gives 6, at 153
// it is below a quarter of 8912896 and gives 16.
uint32_t h265DecMaxDpbSize(uint32_t picSizeInSamplesY, uint32_t levelIdc) {
    uint32_t maxLumaPs = kOutsideLevelLumaPs;
    if (levelIdc >= kMinLevel && levelIdc <= kMaxLevel) {
        // A value in range without a table row, such as 33, keeps the limit 0, so any non-empty
        // picture gets 6.
        maxLumaPs = 0;
        for (const LevelLuma& entry : kLevels) {
            if (entry.level == levelIdc / 3) {
                maxLumaPs = entry.maxLumaPs;
            }
        }
    }
    const uint64_t size = picSizeInSamplesY;
    if (size <= maxLumaPs / 4) {
        return 16;
    }
    if (size <= maxLumaPs / 2) {
        return 12;
    }
    if (size <= uint64_t{3} * maxLumaPs / 4) {
        return 8;
    }
    return kMaxDpbPicBuf;
}

// Level 5.1 sets the hard ceiling; exceeding only the declared level's size is logged and kept.
// For 1920x1080 at level_idc 123, a maximum of 8 is above 6 but below 16 and stays. For 3840x2160,
// a maximum of 10 is cut to 6 and the level becomes 5.1.
void h265DecClampMaxDecPicBuffering(H265Sps* sps) {
    // The cast keeps the product unsigned: two 16-bit values near 65535 would overflow a signed
    // int but fit in 32 unsigned bits.
    const uint32_t picSize = uint32_t{sps->pic_width_in_luma_samples} * sps->pic_height_in_luma_samples;
    if (sps->general_level_idc < kMinLevel || sps->general_level_idc > kMaxLevel) {
        sps->general_level_idc = H265_LEVEL_51;
    }
    const uint32_t m = h265DecMaxDpbSize(picSize, sps->general_level_idc);
    const uint32_t m51 = h265DecMaxDpbSize(picSize, H265_LEVEL_51);
    // A reference, so the clamp below writes into the SPS.
    uint8_t& maximum = sps->max_dec_pic_buffering[H265_SUB_LAYER_MAXIMUM];
    if (maximum > m51) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "WARNING: sps_max_dec_pic_buffering %d clamped to %d \n",
                         static_cast<int>(maximum), static_cast<int>(m51));
        maximum = static_cast<uint8_t>(m51);
        sps->general_level_idc = H265_LEVEL_51;
    } else if (maximum > m) {
        QuarnDiag_Printf(QUARN_DBG_HIGH,
                         "WARNING: sps_max_dec_pic_buffering %d is larger than MaxDpbSize %d \n",
                         static_cast<int>(maximum), static_cast<int>(m));
    }
}

// Host profile 2 selects Main 10 and any other value Main; a level code without a table row leaves
// level 5.1.
void h265DecSetProfileLevel(H265Sps* sps, uint32_t hostProfile, uint32_t hostLevel) {
    sps->profile = hostProfile == 2 ? H265_PROFILE_MAIN10 : H265_PROFILE_MAIN;
    sps->general_level_idc = H265_LEVEL_51;
    for (const LevelCode& entry : kLevelCodes) {
        if (entry.code == hostLevel) {
            sps->general_level_idc = entry.level;
        }
    }
}

void h265DecGetProfileLevel(const H265Sps* sps, uint32_t* hostProfile, uint32_t* hostLevel) {
    *hostProfile = sps->profile == H265_PROFILE_MAIN10 ? 2 : 1;
    *hostLevel = 0x100;
    // A level without a row keeps 0x100, the code of level 5.1, matching the fallback of
    // h265DecSetProfileLevel.
    for (const LevelCode& entry : kLevelCodes) {
        if (entry.level == sps->general_level_idc) {
            *hostLevel = entry.code;
        }
    }
}
