// The hardware DPB slots of an H.265 picture and the 64-byte slice command of each slice segment: start
// position, slice flags and offsets, reference lists as slot numbers and the collocated picture's slot map.
#pragma once

#include <cstdint>

#include "h265_dpb.h"
#include "h265_slice_header.h"

inline constexpr uint32_t H265_HW_SLOTS = 16;
inline constexpr uint8_t H265_NO_SLOT = 0xFF;
inline constexpr uint32_t H265_SLICE_COMMAND_WORDS = 16;

// The slots of a picture: slot i holds dependency entry i of the reference picture set.
struct H265HwSlots {
    uint8_t count;
    uint8_t frame[H265_HW_SLOTS]; // frame-info index of each slot (H265_NO_PICTURE: lost)
    int32_t poc[H265_HW_SLOTS];
    uint8_t longTerm[H265_HW_SLOTS];
    uint8_t slotOf[H265_DPB_RECORDS]; // frame-info index -> slot, H265_NO_SLOT none
};

// The slots of the current picture from the DPB's dependency list (at its first slice segment). More than
// eight references are reported and still programmed.
void h265HWGenBufId(const H265Dpb* dpb, H265HwSlots* slots);
// VSP 0xE88: the long-term flag of slot i in bit i.
[[nodiscard]] uint32_t h265HWLongTermWord(const H265HwSlots& slots);

// What a slice command takes beside the slice header.
struct H265SliceCommandInput {
    const H265SliceHeader* slice;
    const H265Sps* sps;
    const H265Dpb* dpb;       // RefPicList0/1 of the slice
    const H265HwSlots* slots; // the current picture's
    uint32_t dataOffset;      // slice data from the start of the input buffer
    uint32_t headerError;     // the slice header had an error
};
// Words 0..11 of the slice command (words 2 and 6 are the walk's, words 12..14 the collocated map's).
void h265HWFillSlice(const H265SliceCommandInput& input, uint32_t command[H265_SLICE_COMMAND_WORDS]);
// The frame-info index of the slice's collocated picture (H265_NO_PICTURE without temporal prediction).
[[nodiscard]] uint32_t h265HWCollocatedFrame(const H265SliceHeader* slice, const H265Dpb* dpb);
// Words 12..14: each slot of the collocated picture as a slot of the current one, a picture the current
// slots lack added from slot 15 downwards; an empty slot repeats the previous value.
void h265HWCollocatedMap(H265HwSlots* current, const H265HwSlots& collocated, uint32_t words[3]);
