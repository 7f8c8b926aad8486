// Hardware DPB slots and slice commands of H.265 pictures.
#include "h265_hw_slice.h"

#include "quarn_debuglog.h"

namespace {

// Turns the decoder's picture state into hardware terms: a table of 16 DPB slots per picture, and
// from it the packed words of a slice command. h265HWGenBufId has to run before h265HWFillSlice,
// because the reference lists are translated through the slotOf table it builds. h265HWFillSlice
// clears the whole command first, so words filled in elsewhere must be written after it.
// h265HWCollocatedMap matches another picture's slots with the current ones by order count and may
// add entries to the current table, which can change the result of h265HWLongTermWord.
constexpr uint32_t kMaxReferencesReported = 8;

uint32_t Bit(uint32_t flag, uint32_t position) {
    return (flag != 0 ? 1u : 0u) << position;
}

// Masking before the shift keeps a value out of its neighbours' bits and lets negative offsets
// through as two's complement: -2 in a 4-bit field becomes 0xE. bits must stay below 32 for the
// shift to be defined.
uint32_t Field(uint32_t value, uint32_t bits, uint32_t position) {
    return (value & ((1u << bits) - 1)) << position;
}

// A count of 0 stays 0; a plain subtraction would wrap and fill the 5-bit field with 31.
uint32_t ActiveMinus1(uint32_t active) {
    return active != 0 ? active - 1 : 0;
}

// A reference list as slot numbers, four bits each, four entries to a 16-bit group.
void PackList(const uint32_t* list, uint32_t count, const H265HwSlots& slots, uint32_t words[2]) {
    words[0] = words[1] = 0;
    for (uint32_t i = 0; i < count && i < H265_HW_SLOTS; ++i) {
        const uint32_t frame = list[i];
        // A list entry without a slot is sent as slot 0, so the engine still gets a valid slot
        // number.
        const uint32_t slot =
            frame < H265_DPB_RECORDS && slots.slotOf[frame] != H265_NO_SLOT ? slots.slotOf[frame] : 0;
        // Eight entries fill one word: entry 9 in slot 5 sets words[1] to 5 << 4, that is 0x50.
        words[i / 8] |= (slot & 0xF) << (4 * (i % 8));
    }
}

} // namespace

void h265HWGenBufId(const H265Dpb* dpb, H265HwSlots* slots) {
    *slots = H265HwSlots{};
    // 0 is a real slot number, so the zeroed table has to be overwritten with the "none" mark
    // before it is filled.
    for (uint8_t& entry : slots->slotOf) {
        entry = H265_NO_SLOT;
    }
    const uint32_t count = dpb->dependencyCount < H265_HW_SLOTS ? dpb->dependencyCount : H265_HW_SLOTS;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t frame = dpb->dependency[i];
        slots->frame[i] = frame;
        // An entry outside the frame records still uses up its slot, which keeps the index of the
        // later ones; its order count and long-term flag stay 0.
        if (frame < H265_DPB_RECORDS) {
            slots->slotOf[frame] = static_cast<uint8_t>(i);
            slots->poc[i] = dpb->frames[frame].PicOrderCntVal;
            slots->longTerm[i] = dpb->frames[frame].longTerm;
        }
    }
    // h265HWCollocatedMap recognises a free slot by this mark.
    for (uint32_t i = count; i < H265_HW_SLOTS; ++i) {
        slots->frame[i] = H265_NO_PICTURE;
    }
    slots->count = static_cast<uint8_t>(count);
    if (count > kMaxReferencesReported) {
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         "%s(%d): Num Reference frames in a picture can not be greater than 8\n", __func__,
                         __LINE__);
    }
}

uint32_t h265HWLongTermWord(const H265HwSlots& slots) {
    uint32_t word = 0;
    for (uint32_t i = 0; i < H265_HW_SLOTS; ++i) {
        word |= Bit(slots.longTerm[i], i);
    }
    return word;
}

void h265HWFillSlice(const H265SliceCommandInput& input, uint32_t command[H265_SLICE_COMMAND_WORDS]) {
    const H265SliceHeader& s = *input.slice;
    const H265Sps& sps = *input.sps;
    for (uint32_t i = 0; i < H265_SLICE_COMMAND_WORDS; ++i) {
        command[i] = 0;
    }
    const uint32_t address = s.slice_segment_address;
    const uint32_t x = sps.CtbSizeY * (address % sps.PicWidthInCtbsY);
    const uint32_t y = sps.CtbSizeY * (address / sps.PicWidthInCtbsY);
    // Positions are in units of 8 luma samples. With 64-sample CTBs and 20 CTBs to a row, address
    // 45 is column 5, row 2: x = 320, y = 128, and the word is 1 << 20 | 16 << 10 | 40 = 0x104028.
    command[0] = 1u << 20 | Field(y / 8, 10, 10) | Field(x / 8, 10, 0);
    command[1] = input.dataOffset;
    command[3] = Field(s.slice_type, 2, 0) | Bit(s.cabac_init_flag, 2) |
                 Field(static_cast<uint32_t>(s.slice_tc_offset_div2), 4, 4) |
                 Field(static_cast<uint32_t>(s.slice_beta_offset_div2), 4, 8) |
                 Bit(s.slice_temporal_mvp_enabled_flag, 12) |
                 Bit(s.slice_deblocking_filter_disabled_flag, 13) | Bit(input.headerError, 15);
    const uint32_t weights = s.dependent_slice_segment_flag != 0
                                 ? 0
                                 : Field(s.weightSizes[0], 3, 0) | Field(s.weightSizes[1], 3, 3);
    command[4] = weights | Field(ActiveMinus1(s.num_ref_idx_l0_active), 5, 11) |
                 Field(ActiveMinus1(s.num_ref_idx_l1_active), 5, 16) |
                 Field(static_cast<uint32_t>(s.SliceQpY), 7, 22);
    // A P slice has only list 0, so the flag is forced to 1 whatever the header record holds.
    const uint32_t fromL0 = s.slice_type == H265_SLICE_P ? 1 : s.collocated_from_l0_flag;
    command[5] = Field(s.collocated_ref_idx, 4, 0) |
                 Field(static_cast<uint32_t>(s.slice_cb_qp_offset), 5, 4) |
                 Field(static_cast<uint32_t>(s.slice_cr_qp_offset), 5, 9) |
                 Bit(s.slice_loop_filter_across_slices_enabled_flag, 14) | Bit(s.slice_sao_chroma_flag, 15) |
                 Bit(s.slice_sao_luma_flag, 16) | Bit(s.dependent_slice_segment_flag, 17) |
                 Field(s.MaxNumMergeCand, 4, 18) | Bit(s.mvd_l1_zero_flag, 22) | Bit(fromL0, 23);
    if (s.slice_type != H265_SLICE_I) {
        PackList(input.dpb->RefPicList0, s.num_ref_idx_l0_active, *input.slots, &command[8]);
    }
    if (s.slice_type == H265_SLICE_B) {
        PackList(input.dpb->RefPicList1, s.num_ref_idx_l1_active, *input.slots, &command[10]);
    }
}

uint32_t h265HWCollocatedFrame(const H265SliceHeader* slice, const H265Dpb* dpb) {
    if (slice->slice_temporal_mvp_enabled_flag == 0 || slice->slice_type == H265_SLICE_I ||
        slice->collocated_ref_idx >= H265_DPB_LIST) {
        return H265_NO_PICTURE;
    }
    const bool fromL1 = slice->slice_type == H265_SLICE_B && slice->collocated_from_l0_flag == 0;
    return fromL1 ? dpb->RefPicList1[slice->collocated_ref_idx] : dpb->RefPicList0[slice->collocated_ref_idx];
}

void h265HWCollocatedMap(H265HwSlots* current, const H265HwSlots& collocated, uint32_t words[3]) {
    words[0] = words[1] = words[2] = 0;
    uint32_t previous = 0;
    uint32_t nextFree = H265_HW_SLOTS - 1;
    for (uint32_t j = 0; j < H265_HW_SLOTS; ++j) {
        uint32_t value = previous;
        if (j < collocated.count && collocated.frame[j] != H265_NO_PICTURE) {
            uint32_t found = H265_HW_SLOTS;
            for (uint32_t i = 0; i < H265_HW_SLOTS && found == H265_HW_SLOTS; ++i) {
                // Pictures are matched by order count, not by frame index.
                if (current->frame[i] != H265_NO_PICTURE && current->poc[i] == collocated.poc[j]) {
                    found = i;
                }
            }
            // A picture the current slots lack takes a free slot from the top, while one is free.
            while (found == H265_HW_SLOTS && nextFree >= current->count && nextFree < H265_HW_SLOTS) {
                if (current->frame[nextFree] == H265_NO_PICTURE) {
                    found = nextFree;
                    // Neither count nor slotOf changes here, so an added picture is found by later
                    // order-count searches but not by the reference lists.
                    current->frame[found] = collocated.frame[j];
                    current->poc[found] = collocated.poc[j];
                    current->longTerm[found] = collocated.longTerm[j];
                }
                // The index is kept across the outer loop, so no slot is tried twice. When count
                // is 0, stepping below slot 0 wraps to a huge value, which the upper bound in the
                // loop condition catches.
                --nextFree;
            }
            value = found < H265_HW_SLOTS ? found : previous;
        }
        // Six 5-bit values fit a word: for j = 7 the value 12 lands in words[1] as 12 << 5 =
        // 0x180.
        words[j / 6] |= (value & 0x1F) << (5 * (j % 6));
        previous = value;
    }
}
