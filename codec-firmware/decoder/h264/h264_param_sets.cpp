// H.264 parameter-set records: defaults, comparison, activation, MaxDpbFrames and the host's profile and
// level codes.
#include "h264_param_sets.h"

#include <cstring>

#include "h264_decoder.h"
#include "hal_memory.h"
#include "memheap.h"

namespace {

// Keeps the H.264 parameter-set records: it sizes the DPB from level limits, compares and
// activates SPS records, and owns their memory and scaling buffers. h264DecCreateDefaultParamSets
// makes the default pair active, so activeSps points at the default SPS record. h264DecActivateSps
// later overwrites that record in place, while activePps is simply pointed at a stored PPS. For
// this reason h264DecFreeParamSets frees the slots, spares and defaults, and only clears the
// active pointers.
struct LevelDpb {
    uint8_t level;
    uint32_t maxDpbMbs;
};
// MaxDpbMbs of Table A-1 of ITU-T H.264 by level_idc.
constexpr LevelDpb kLevels[] = {{9, 396},     {10, 396},    {11, 900},    {12, 2376},   {13, 2376},
                                {20, 2376},   {21, 4752},   {22, 8100},   {30, 8100},   {31, 18000},
                                {32, 20480},  {40, 32768},  {41, 32768},  {42, 34816},  {50, 110400},
                                {51, 184320}, {52, 184320}};
constexpr uint64_t kUnnamedLevelDpbBytes = 70778880; // levels 5.1 and 5.2

// The limit in bytes is MaxDpbMbs times 384, the size of an 8-bit 4:2:0 macroblock (256 luma and
// 128 chroma bytes). A level above 52 is looked up as 52, and one inside the range but without a
// row, such as 14, gets the constant above.
uint64_t MaxDpbBytes(uint8_t levelIdc) {
    const uint8_t level = levelIdc < 10 || levelIdc > 52 ? 52 : levelIdc;
    for (const LevelDpb& entry : kLevels) {
        if (entry.level == level) {
            return uint64_t{entry.maxDpbMbs} * 384;
        }
    }
    return kUnnamedLevelDpbBytes;
}

bool IsMvcProfile(uint8_t profile) {
    return profile == 118 || profile == 128;
}

// Gives back this record's one reference on the buffer. Handle and address are cleared together,
// so a second call does nothing and no address outlives its buffer.
void ReleaseScaling(H264Sps* sps) {
    if (sps->scalingBuffer != nullptr) {
        (void)VBUF_Release(sps->scalingBuffer);
        sps->scalingBuffer = nullptr;
    }
    sps->scalingListAddress = 0;
}

// Takes the pointer by reference so that the caller's slot becomes null and a repeated free is
// harmless. The scaling reference has to go first, since its handle is stored in the record.
void FreeSps(H264Sps*& sps) {
    if (sps != nullptr) {
        ReleaseScaling(sps);
        QuarnHeap_Free(sps);
        sps = nullptr;
    }
}

void FreePps(H264Pps*& pps) {
    if (pps != nullptr) {
        if (pps->scalingBuffer != nullptr) {
            (void)VBUF_Release(pps->scalingBuffer);
        }
        QuarnHeap_Free(pps);
        pps = nullptr;
    }
}

struct LevelCode {
    uint32_t code;
    uint8_t level;
};
constexpr LevelCode kLevelCodes[] = {{0x1, 10},   {0x2, 10},   {0x4, 11},    {0x8, 12},    {0x10, 13},
                                     {0x20, 20},  {0x40, 21},  {0x80, 22},   {0x100, 30},  {0x200, 31},
                                     {0x400, 32}, {0x800, 40}, {0x1000, 41}, {0x2000, 42}, {0x4000, 50}};

} // namespace

// Codes without a match fall back to profile 100 and level 51; level code 0x100 gives 30, while
// 0x8000 has no row and gives 51. The constraint flags are left alone, so 0x1 and 0x20 produce the
// same record.
void h264DecSetProfileLevel(H264Sps* sps, uint32_t profileCode, uint32_t levelCode) {
    switch (profileCode) {
    case 0x1:
    case 0x20:
        sps->profile_idc = 66;
        break;
    case 0x2:
        sps->profile_idc = 77;
        break;
    case 0x8:
    case 0x10:
        sps->profile_idc = 128;
        break;
    default:
        sps->profile_idc = 100;
        break;
    }
    sps->level_idc = 51;
    for (const LevelCode& entry : kLevelCodes) {
        if (entry.code == levelCode) {
            sps->level_idc = entry.level;
        }
    }
}

// The reverse mapping is not exact: level 10 comes from 0x1 or 0x2 but is reported as 0x1, and
// levels without a row, such as 51 and 52, are reported as 0x8000.
void h264DecGetProfileLevel(const H264Sps* sps, uint32_t* profileCode, uint32_t* levelCode) {
    const uint8_t* flags = sps->constraint_set_flag;
    switch (sps->profile_idc) {
    case 66:
        *profileCode = flags[1] != 0 ? 0x20 : 0x1;
        break;
    case 77:
        *profileCode = 0x2;
        break;
    case 128:
        *profileCode = 0x8;
        break;
    case 100:
        *profileCode = flags[4] != 0 && flags[5] != 0 ? 0x40 : 0x4;
        break;
    default:
        *profileCode = 0x4;
        break;
    }
    *levelCode = 0x8000;
    for (const LevelCode& entry : kLevelCodes) {
        if (entry.level == sps->level_idc && entry.code != 0x2) {
            *levelCode = entry.code;
            break;
        }
    }
}

// Needs the level, profile, frame size, VUI limits and max_num_ref_frames already set. At level 40
// a frame of 120 x 68 macroblocks gives 32768 / 8160, rounded down to 4 frames.
void h264DecCalcMaxDpbFrames(H264Sps* sps) {
    const uint32_t cap = 16; // 16 x Max(1, Ceil(Log2(NumViews))) for one or two views
    const uint64_t bytes = MaxDpbBytes(sps->level_idc) * (IsMvcProfile(sps->profile_idc) ? 2 : 1);
    // Widened to 64 bits first, because two 16-bit dimensions times 384 can exceed 32 bits. A zero
    // size takes the cap instead of dividing by zero.
    const uint64_t frameBytes = uint64_t{sps->PicWidthInMbs} * sps->FrameHeightInMbs * 384;
    uint64_t frames = frameBytes != 0 ? bytes / frameBytes : cap;
    if (frames > cap) {
        frames = cap;
    }
    // The VUI value can only lower the count, and a zero there counts as no limit.
    if (sps->vui_parameters_present_flag != 0 && sps->bitstream_restriction_flag != 0 &&
        sps->max_dec_frame_buffering != 0 && sps->max_dec_frame_buffering < frames) {
        frames = sps->max_dec_frame_buffering;
    }
    // The reference frames must fit even when the level or VUI allows fewer. max_num_ref_frames
    // can itself exceed 16, hence the second cap below.
    if (frames < sps->max_num_ref_frames) {
        frames = sps->max_num_ref_frames;
    }
    sps->MaxDpbFrames = static_cast<uint32_t>(frames > cap ? cap : frames);
}

// Tests run from the strongest difference to the weakest, so a result of 1 means that no
// new-sequence condition held. Each path that finds sizeOverride set clears it and returns 2,
// which makes the host's request take effect once.
uint32_t h264DecCompareSps(H264Sps* active, const H264Sps* candidate) {
    if (active == nullptr) {
        return 0;
    }
    if (active->PicWidthInMbs != candidate->PicWidthInMbs ||
        active->PicHeightInMapUnits != candidate->PicHeightInMapUnits ||
        active->level_idc != candidate->level_idc || active->max_num_ref_frames != candidate->max_num_ref_frames ||
        active->direct_8x8_inference_flag != candidate->direct_8x8_inference_flag ||
        active->frame_mbs_only_flag != candidate->frame_mbs_only_flag) {
        active->sizeOverride = 0;
        return 2;
    }
    // Only 8-bit against deeper matters here: a change from 9 to 10 bits does not count as a
    // difference.
    const bool activeDeep = active->bit_depth_luma_minus8 != 0 || active->bit_depth_chroma_minus8 != 0;
    const bool candidateDeep = candidate->bit_depth_luma_minus8 != 0 || candidate->bit_depth_chroma_minus8 != 0;
    if (activeDeep != candidateDeep || active->pic_order_cnt_type != candidate->pic_order_cnt_type ||
        active->sizeOverride != 0) {
        active->sizeOverride = 0;
        return 2;
    }
    // A profile change starts a new sequence unless either side is an MVC profile, as when 100 and
    // 128 alternate between views.
    if (active->profile_idc != candidate->profile_idc) {
        return IsMvcProfile(active->profile_idc) || IsMvcProfile(candidate->profile_idc) ? 1 : 2;
    }
    if (active->log2_max_frame_num != candidate->log2_max_frame_num ||
        active->seq_scaling_matrix_present_flag != candidate->seq_scaling_matrix_present_flag ||
        active->log2_max_pic_order_cnt_lsb != candidate->log2_max_pic_order_cnt_lsb) {
        return 1;
    }
    if (active->seq_scaling_matrix_present_flag == 0) {
        return 0;
    }
    // With one address missing there is nothing to compare, so the lists are equal only when both
    // are absent.
    if (active->scalingListAddress == 0 || candidate->scalingListAddress == 0) {
        return active->scalingListAddress == candidate->scalingListAddress ? 0 : 1;
    }
    // Contents are compared, not addresses, because a resent SPS may hold the same lists in
    // another buffer.
    return std::memcmp(hal_fw_ptr(active->scalingListAddress), hal_fw_ptr(candidate->scalingListAddress),
                       H264_SCALING_BUFFER_SIZE) == 0
               ? 0
               : 1;
}

bool h264DecIsWithinCapability(const H264Decoder*) {
    return true;
}

uint32_t h264DecCreateDefaultParamSets(H264Decoder* decoder) {
    H264ParamSetStore& params = decoder->params;
    auto* sps = static_cast<H264Sps*>(QuarnHeap_Malloc(sizeof(H264Sps)));
    auto* pps = static_cast<H264Pps*>(QuarnHeap_Malloc(sizeof(H264Pps)));
    // Nothing in the store has changed yet, so on failure it is enough to free whichever record
    // was obtained.
    if (sps == nullptr || pps == nullptr) {
        if (sps != nullptr) {
            QuarnHeap_Free(sps);
        }
        if (pps != nullptr) {
            QuarnHeap_Free(pps);
        }
        return 1;
    }
    *sps = H264Sps{};
    sps->profile_idc = 100;
    sps->constraint_set_flag[1] = 1;
    sps->level_idc = 52;
    sps->chroma_format_idc = 1;
    sps->log2_max_frame_num = 12;
    sps->MaxFrameNum = 4096;
    sps->pic_order_cnt_type = 0;
    sps->log2_max_pic_order_cnt_lsb = 12;
    sps->frame_mbs_only_flag = 1;
    sps->max_num_ref_frames = 1;
    // 11 x 9 macroblocks is 176 x 144 luma samples.
    sps->PicWidthInMbs = 11;
    sps->PicHeightInMapUnits = 9;
    sps->FrameHeightInMbs = 9;
    sps->time_scale = H264_VUI_ABSENT_TIMING;
    sps->num_units_in_tick = H264_VUI_ABSENT_TIMING;
    sps->fixed_frame_rate_flag = 255;
    sps->max_num_reorder_frames = H264_REORDER_NOT_GIVEN;
    sps->pocFunction = h264DecCalcPocType0;
    // Comes after the size and level fields it reads. Level 52 would allow far more frames of this
    // size, so the result is the cap of 16.
    h264DecCalcMaxDpbFrames(sps);
    *pps = H264Pps{};
    pps->num_ref_idx_l0_default_active = 16;
    pps->num_ref_idx_l1_default_active = 16;
    pps->pic_init_qp = 26;
    pps->deblocking_filter_control_present_flag = 1;
    pps->constrained_intra_pred_flag = 1;
    params.defaultSps = sps;
    params.defaultPps = pps;
    params.activeSps = sps;
    params.activePps = pps;
    decoder->MaxFrameNum = sps->MaxFrameNum;
    decoder->max_num_ref_frames = sps->max_num_ref_frames;
    decoder->gaps_in_frame_num_value_allowed_flag = 0;
    return 0;
}

void h264DecActivateSps(H264Decoder* decoder, const H264Sps* sps) {
    H264Sps* active = decoder->params.activeSps;
    if (active == nullptr || active == sps) {
        return;
    }
    // The active record holds its own reference on the scaling lists it copies.
    VbufHandle* previous = active->scalingBuffer;
    // The override belongs to the active record, so it is carried across the copy; otherwise a
    // host request still waiting for h264DecCompareSps would be lost.
    const uint8_t sizeOverride = active->sizeOverride;
    *active = *sps;
    active->sizeOverride = sizeOverride;
    // The new reference is taken before the old one is dropped, so a buffer shared by both records
    // cannot lose its last reference in between.
    if (active->scalingBuffer != nullptr) {
        (void)VBUF_AddRef(active->scalingBuffer);
    }
    if (previous != nullptr) {
        (void)VBUF_Release(previous);
    }
}

// The lowest occupied slot wins. If a kind has no stored record, its active one stays as it was,
// normally the default.
void h264DecActivateFirstParamSets(H264Decoder* decoder) {
    H264ParamSetStore& params = decoder->params;
    for (H264Sps* sps : params.sps) {
        if (sps != nullptr) {
            h264DecActivateSps(decoder, sps);
            break;
        }
    }
    for (H264Pps* pps : params.pps) {
        if (pps != nullptr) {
            params.activePps = pps;
            break;
        }
    }
}

void h264DecFreeParamSets(H264Decoder* decoder) {
    H264ParamSetStore& params = decoder->params;
    for (H264Sps*& sps : params.sps) {
        FreeSps(sps);
    }
    for (H264Pps*& pps : params.pps) {
        FreePps(pps);
    }
    FreeSps(params.spareSps);
    FreePps(params.sparePps);
    FreeSps(params.defaultSps);
    FreePps(params.defaultPps);
    // These point at records freed above, so they are cleared, not freed again.
    params.activeSps = nullptr;
    params.activePps = nullptr;
}
