// The picture-level words of the H.265 stream and pixel engines.
#include "h265_hw_frame.h"

namespace {

// Serves when scaling lists are on but neither parameter set carries any. Bit 31 of the first word
// is already set here.
constexpr uint32_t kDefaultScaling[3] = {0x80777777, 0x00777777, 0x77777777};

// Any non-zero flag becomes 1, so a larger value cannot spill into neighbouring bits.
uint32_t Bit(uint32_t flag, uint32_t position) {
    return (flag != 0 ? 1u : 0u) << position;
}

// The mask also cuts negative values passed as unsigned to two's complement of the field's width:
// -2 in 6 bits is 0x3E. The width must be below 32.
uint32_t Field(uint32_t value, uint32_t bits, uint32_t position) {
    return (value & ((1u << bits) - 1)) << position;
}

void Tiles(const H265Sps* sps, const H265Pps* pps, H265FrameWords* w) {
    w->columns = pps->num_tile_columns;
    w->rows = pps->num_tile_rows;
    // Bit 0 is set, the rows start at bit 1 and the columns at bit 15: 2 rows and 3 columns give
    // 0x18005.
    w->tileWord = 1 | w->rows << 1 | w->columns << 15;
    uint32_t start = 0;
    for (uint32_t i = 0; i < w->columns; ++i) {
        // Sizes are in CTBs and starts in luma samples: columns of 10 CTBs of 64 samples start at
        // 0, 640 and 1280.
        w->columnStart[i] = static_cast<uint16_t>(start * sps->CtbSizeY);
        start += pps->tileSizes[i];
    }
    start = 0;
    for (uint32_t i = 0; i < w->rows; ++i) {
        w->rowStart[i] = static_cast<uint16_t>(start * sps->CtbSizeY);
        // The row heights follow the column widths in the same array, hence the offset by the
        // column count.
        start += pps->tileSizes[w->columns + i];
    }
}

} // namespace

// The output is cleared first, so the scaling and tile fields stay zero whenever their conditions
// below fail.
void h265HWFillFrame(const H265Sps* sps, const H265Pps* pps, const H265FrameSettings& settings,
                     H265FrameWords* w) {
    *w = H265FrameWords{};
    // Must be at least 4, since a word below subtracts 4 from it: 4, 5 and 6 become 0, 1 and 2.
    const uint32_t ctbLog2 = sps->CtbLog2SizeY;
    const uint32_t bdy = sps->bit_depth_luma_minus8;
    const uint32_t bdc = sps->bit_depth_chroma_minus8;
    const uint32_t cf = sps->chroma_format_idc;
    // One deeper component is enough to set the flag for both.
    const uint32_t tenBit = bdy != 0 || bdc != 0 ? 1 : 0;
    const uint32_t width = sps->pic_width_in_luma_samples;
    const uint32_t height = sps->pic_height_in_luma_samples;
    // Deblocking can be off for the whole picture only when no slice may turn it on again.
    const uint32_t deblocking =
        pps->deblocking_filter_override_enabled_flag == 0 && pps->pps_deblocking_filter_disabled_flag != 0
            ? 0
            : 1;
    // With tiles the pixel engine's bit stays set even when deblocking is off, so the two engines'
    // words can differ here.
    const uint32_t deblockingVpp = deblocking == 0 && pps->tiles_enabled_flag == 0 ? 0 : 1;
    // The span between the CTB and the smallest transform block: 6 - 2 = 4 for 64x64 CTBs and 4x4
    // blocks.
    const uint32_t tbRange = ctbLog2 - sps->MinTbLog2SizeY;
    const uint32_t pcmY = sps->pcm_sample_bit_depth_luma;
    const uint32_t pcmC = sps->pcm_sample_bit_depth_chroma;
    const uint32_t single = settings.singleStage != 0 ? 1 : 0;
    // Values shifted in without Field are not masked, so they rely on the ranges of the parsed
    // parameter sets: a bit depth or chroma format out of range would spill into the next field.
    const H265RegisterValue vsp[H265_VSP_FRAME_WORDS] = {
        {0xC00, 9 | cf << 14 | bdc << 16 | bdy << 19 | tenBit << 23 | single << 30},
        {0xC04, height | width << 16},
        {0xC1C, 0x20000000},
        {0xE20, Bit(pps->tiles_enabled_flag, 0) | Bit(pps->entropy_coding_sync_enabled_flag, 1) |
                    Field(ctbLog2, 3, 5) | Field(sps->MinCbLog2SizeY, 3, 8) | Field(ctbLog2, 3, 11) |
                    Field(tbRange, 3, 14) | Bit(pps->sign_data_hiding_enabled_flag, 17) |
                    Field(ctbLog2 - 4, 2, 18) | Field(sps->MaxTbLog2SizeY, 3, 22) |
                    Field(sps->MinTbLog2SizeY, 3, 25) | deblocking << 28 |
                    Bit(sps->sample_adaptive_offset_enabled_flag, 29) |
                    Bit(sps->sps_temporal_mvp_enabled_flag, 30) | 1u << 31},
        {0xE24, Field(sps->Log2MaxIpcmCbSizeY, 3, 0) | Field(sps->Log2MinIpcmCbSizeY, 3, 3) |
                    Bit(sps->pcm_enabled_flag, 6) | Bit(pps->cu_qp_delta_enabled_flag, 7) |
                    Field(pps->diff_cu_qp_delta_depth, 2, 8) |
                    Field(sps->max_transform_hierarchy_depth_inter, 3, 15) |
                    Field(sps->max_transform_hierarchy_depth_intra, 3, 18) | Bit(sps->amp_enabled_flag, 21) |
                    Field(pps->log2_parallel_merge_level_minus2, 3, 22)},
        {0xE28, Bit(pps->weighted_pred_flag, 0) | Bit(pps->weighted_bipred_flag, 1) |
                    Bit(pps->dependent_slice_segments_enabled_flag, 2) |
                    Bit(pps->constrained_intra_pred_flag, 3) |
                    Field(static_cast<uint32_t>(pps->pps_cb_qp_offset), 6, 13) |
                    Field(static_cast<uint32_t>(pps->pps_cr_qp_offset), 6, 19) |
                    Bit(pps->transform_skip_enabled_flag, 25) | Bit(pps->transquant_bypass_enabled_flag, 26)},
        {0xE2C, Field(pcmY, 5, 0) | Field(pcmC, 5, 5)},
        {0xD64, 0x60},
    };
    const uint32_t cip = pps->constrained_intra_pred_flag != 0 ? 1 : 0;
    // The shift by 30 keeps only the low two bits of ctbLog2 + 1, so 4, 5 and 6 end up as 1, 2 and
    // 3. The chroma QP offsets take 5 bits here against 6 in the stream engine's word: -12 is 0x14
    // here and 0x34 there. Width and height also swap halves between 0x140C and 0x2008.
    const H265RegisterValue vpp[H265_VPP_FRAME_WORDS] = {
        {0x1408, 9 | cf << 8 | bdc << 16 | bdy << 19 | tenBit << 23 | single << 30},
        {0x140C, height | width << 16},
        {0x15A0, pcmC << 11 | pcmY << 16 | tbRange << 25 | cip << 29 | (ctbLog2 + 1) << 30},
        {0x1800, Field(width, 14, 0) | Field(height, 14, 16)},
        {0x1804, Field(ctbLog2 - 3, 2, 0) | cip << 2 | Bit(pps->weighted_pred_flag, 3) |
                     Bit(sps->strong_intra_smoothing_enabled_flag, 5) | Bit(pps->weighted_bipred_flag, 6) |
                     cf << 9 | bdc << 16 | bdy << 19},
        {0x180C, 0x306090},
        {0x1890, 0},
        {0x1C00, 0x24 | bdc << 16 | bdy << 19 | cf << 22},
        {0x2000, Field(ctbLog2 - 3, 2, 0) | Bit(pps->pps_loop_filter_across_slices_enabled_flag, 4) |
                     Bit(sps->pcm_loop_filter_disabled_flag, 5) |
                     Bit(sps->sample_adaptive_offset_enabled_flag, 7) | deblockingVpp << 8 |
                     Field(static_cast<uint32_t>(pps->pps_cb_qp_offset), 5, 9) |
                     Field(static_cast<uint32_t>(pps->pps_cr_qp_offset), 5, 14)},
        {0x2004, Bit(pps->loop_filter_across_tiles_enabled_flag, 17) | Bit(pps->tiles_enabled_flag, 20) |
                     Bit(settings.outputModeBit, 22)},
        {0x2008, width | height << 16},
        {0x2010, 9 | bdc << 16 | bdy << 19 | cf << 22},
        {0x1880, 0},
    };
    for (uint32_t i = 0; i < H265_VSP_FRAME_WORDS; ++i) {
        w->vsp[i] = vsp[i];
    }
    for (uint32_t i = 0; i < H265_VPP_FRAME_WORDS; ++i) {
        w->vpp[i] = vpp[i];
    }
    if (sps->scaling_list_enabled_flag != 0) {
        const uint32_t* lists = kDefaultScaling;
        // The PPS lists win over those of the SPS, and the defaults remain when neither is
        // present. The buffer is taken from the same set as the words, so the two always match.
        if (pps->pps_scaling_list_data_present_flag != 0) {
            lists = pps->scalingWords;
            w->scalingBuffer = pps->scalingBuffer;
        } else if (sps->sps_scaling_list_data_present_flag != 0) {
            lists = sps->scalingWords;
            w->scalingBuffer = sps->scalingBuffer;
        }
        for (uint32_t i = 0; i < 3; ++i) {
            w->scaling[i] = lists[i];
        }
        // Compares the pointer, not the contents: lists from a parameter set get bit 31 added
        // here.
        if (lists != kDefaultScaling) {
            w->scaling[0] |= 1u << 31;
        }
    }
    // The two limits keep Tiles within the start arrays. A skipped picture keeps its tile fields
    // at zero.
    if (pps->tiles_enabled_flag != 0 && settings.skipped == 0 && pps->tileSizes != nullptr &&
        pps->num_tile_columns <= H265_MAX_TILE_STARTS && pps->num_tile_rows <= H265_MAX_TILE_STARTS) {
        Tiles(sps, pps, w);
    }
}

// Entry t is the number of CTBs in the tiles before t, and the last entry is the total. Columns of
// 10 and 20 with rows of 5 and 7 give 0, 50, 150, 220, 360.
bool h265HWBuildTileStartTable(const H265Pps* pps, uint32_t* table) {
    const uint32_t columns = pps->num_tile_columns;
    const uint32_t rows = pps->num_tile_rows;
    // The last index written is columns * rows, so the bound keeps it inside the table. On false
    // the table is untouched.
    if (pps->tileSizes == nullptr || columns * rows >= H265_TILE_TABLE_WORDS - 1) {
        return false;
    }
    table[0] = 0;
    for (uint32_t r = 0; r < rows; ++r) {
        for (uint32_t c = 0; c < columns; ++c) {
            const uint32_t t = r * columns + c;
            table[t + 1] = table[t] + uint32_t{pps->tileSizes[columns + r]} * pps->tileSizes[c];
        }
    }
    return true;
}

// Finds a word by its offset, so the order of the tables above does not matter here. An offset
// that is not listed gives 0, which a caller cannot tell from a listed word whose value is 0.
uint32_t h265HWFrameWord(const H265FrameWords& words, bool vsp, uint32_t offset) {
    const H265RegisterValue* list = vsp ? words.vsp : words.vpp;
    const uint32_t count = vsp ? H265_VSP_FRAME_WORDS : H265_VPP_FRAME_WORDS;
    for (uint32_t i = 0; i < count; ++i) {
        if (list[i].offset == offset) {
            return list[i].value;
        }
    }
    return 0;
}
