// The Reorder's bitstream fix-ups, done in place in the output buffer before it goes back to the host:
// HEVC parameter sets in front of an IDR picture, 4-byte NAL length prefixes over the start codes, the
// VP8 frame tag and frame-size header, and the flags and picture type of the fill-buffer-done message.
#pragma once

#include <cstdint>

#include "quarn_venc_records.h"

// FBD picture types.
inline constexpr uint32_t QUARN_VENC_PICTURE_I = 1;
inline constexpr uint32_t QUARN_VENC_PICTURE_P = 2;
inline constexpr uint32_t QUARN_VENC_PICTURE_B = 4;
inline constexpr uint32_t QUARN_VENC_PICTURE_IDR = 8;

// FBD flag bits.
inline constexpr uint32_t QUARN_VENC_FBD_EOS = 1u << 0;
inline constexpr uint32_t QUARN_VENC_FBD_END_OF_FRAME = 1u << 4;
inline constexpr uint32_t QUARN_VENC_FBD_SYNC_FRAME = 1u << 5;
inline constexpr uint32_t QUARN_VENC_FBD_EXTRADATA = 1u << 6;
inline constexpr uint32_t QUARN_VENC_FBD_PARTIAL_FRAME = 1u << 10;

// The 12-byte frame-size header the stream processor writes in front of a VP8 frame.
inline constexpr uint32_t QUARN_VENC_VP8_SIZE_HEADER = 12;
inline constexpr uint32_t QUARN_VENC_VP8_HEADER_AREA = 16;

// Moves the `filled` bytes of the buffer up by `length` and puts `sets` in front: the new filled length,
// or 0 (nothing moved) when the total does not fit the buffer's `capacity`.
uint32_t QuarnVencInsertParamSets(uint8_t* buffer, uint32_t filled, uint32_t capacity, const uint8_t* sets,
                                  uint32_t length);

// Overwrites the start code of each slice with its length, big-endian (startCode: 3 or 4 bytes, the
// prefix replaces the last four bytes up to the slice's NAL unit); slices whose prefix would lie outside
// the buffer are left as they are. The number of prefixes written.
uint32_t QuarnVencWriteLengthPrefixes(uint8_t* buffer, uint32_t capacity, const VencReorderEntry* entry,
                                      uint32_t startCode);

// The VP8 frame of H bytes of header and first partition and T bytes of token partition: sets the 19-bit
// first_part_size of the frame tag and the frame-size word in the 16-byte header area; the frame's length
// (H + T), 0 when there is no token partition.
uint32_t QuarnVencVp8FixHeader(uint8_t* headerArea, uint32_t headerBits, uint32_t firstPartBits,
                               uint32_t tokenBits, bool keyFrame);

// The FBD's flags and picture type of an entry.
struct VencFbdKind {
    uint32_t flags;
    uint32_t pictureType;
};
struct VencFbdRules {
    uint32_t codec;
    uint8_t extradataAny;
    uint8_t grid; // heicGridEnable
    uint32_t partitionCount;
};
[[nodiscard]] VencFbdKind QuarnVencFbdKind(const VencReorderEntry* entry, const VencFbdRules& rules);
