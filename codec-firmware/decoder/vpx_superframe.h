// The VP9 superframe index: an input that carries several frames (a hidden frame and the frame shown
// after it) ends in an index of their sizes. The marker byte 110xxyyy (yyy + 1 frames, xx + 1 bytes per
// size) ends the input and also starts the index, whose size is frames x bytes + 2; each size is
// little-endian. The sub-frames follow one another from the start of the input.
#pragma once

#include <cstdint>

inline constexpr uint32_t VPX_SUPERFRAME_MAX_FRAMES = 8;
// The most bytes an index takes (8 sizes of 4 bytes and two markers): what a protected input's copy holds.
inline constexpr uint32_t VPX_SUPERFRAME_MAX_INDEX = 34;

struct VpxSuperframeIndex {
    uint32_t sizes[VPX_SUPERFRAME_MAX_FRAMES + 1]; // the sizes in order, then 0
    uint32_t frames;
    uint32_t bytesPerSize;
    uint32_t indexSize;
};

enum class VpxSuperframeStatus : uint32_t {
    NotSuperframe = 0, // one frame per input
    Superframe = 1,
    IndexInvalid = 2,  // the input is shorter than the index it announces
    MarkersDiffer = 3, // the first byte of the index is not the marker
    SizesTooLarge = 4, // index and sub-frames need more bytes than the input holds
};

// Reads the index from the last `length` bytes of an input of `filledLength` bytes: `tail` is the input
// itself (length = filledLength) or a copy of its last bytes (a protected input, length <= 34). The
// sub-frame sizes are summed without wrap, and index size plus sizes must fit the filled length in both
// cases, so that no sub-frame reaches past the input.
VpxSuperframeStatus vpxDec_ParseSuperframeIndex(const uint8_t* tail, uint32_t length, uint32_t filledLength,
                                                VpxSuperframeIndex* index);
