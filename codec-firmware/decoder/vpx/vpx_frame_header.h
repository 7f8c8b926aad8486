// The frame-header fields that the header engine reports for VP8 (the frame tag and key-frame size) and
// VP9 (the uncompressed header up to frame_context_idx), read from its status registers after the command,
// and the VP9 helpers the header parsing needs: the interpolation filter and the reference scale factors.
#pragma once

#include <cstdint>

#include "cce_reader.h"

struct Vp8FrameTag {
    uint32_t nonKey;
    uint32_t version;
    uint32_t showFrame;
    uint32_t firstPartSize;
    // Key frames only.
    uint32_t width;
    uint32_t height;
    uint32_t horizontalScale;
    uint32_t verticalScale;
};

struct Vp9FrameHeader {
    uint32_t profileLow;
    uint32_t profileHigh;
    uint32_t showExistingFrame;
    uint32_t frameToShowMapIdx;
    uint32_t nonKey;
    uint32_t showFrame;
    uint32_t errorResilientMode;
    uint32_t colorSpace;
    uint32_t renderAndFrameSizeDifferent;
    uint32_t intraOnly;
    uint32_t colorRange;
    uint32_t subsamplingX;
    uint32_t subsamplingY;
    uint32_t reservedBit;
    uint32_t resetFrameContext;
    uint32_t refreshFrameFlags;
    uint32_t refreshFrameContext;
    uint32_t frameParallelDecodingMode;
    uint32_t frameContextIdx;
    uint32_t refFrameIdx[3]; // LAST, GOLDEN, ALTREF
    uint32_t signBias[3];
    uint32_t foundRef[3];
    uint32_t allowHighPrecisionMv;
    uint32_t isFilterSwitchable;
    uint32_t rawInterpolationFilter;
    uint32_t width; // frame_width_minus_1 + 1 (0 when the size comes from a reference)
    uint32_t height;
    uint32_t renderWidth;
    uint32_t renderHeight;
};

// The VP8 frame tag from 0x848 and, on key frames, the size from 0x84C.
void vpxDec_DecodeVp8Tag(uint32_t headerStatus, uint32_t keySizeStatus, Vp8FrameTag* tag);
// The VP9 fields from the flags, reference, size and render-size words (0x850 to 0x85C).
void vpxDec_DecodeVp9Header(const uint32_t (&words)[4], Vp9FrameHeader* header);

// Runs the VP8 frame-tag command on the loaded reader; false when it failed. bits gets the bit counters'
// sum (24, or 80 on a key frame).
bool vpxDec_ReadVp8Tag(CceReader* reader, Vp8FrameTag* tag, uint32_t* bits);
// Runs the VP9 header command on the loaded reader; false when it failed. bits gets the bit counters' sum,
// the length of the header up to loop_filter_params.
bool vpxDec_ReadVp9Header(CceReader* reader, Vp9FrameHeader* header, uint32_t* bits);

// The session's level word for a VP8 version: 1, 2, 4 or 8 for versions 0 to 3; 0 for an unknown version.
[[nodiscard]] uint32_t vpxDec_Vp8Level(uint32_t version);
// The interpolation filter kept for a frame: 4 (switchable), else the literal mapped through {1, 0, 2, 3}.
[[nodiscard]] uint32_t vpxDec_Vp9InterpolationFilter(uint32_t isFilterSwitchable, uint32_t rawFilter);
// (reference size x 16,384) / frame size.
[[nodiscard]] int32_t vpxDecVP9ScaleOne(uint32_t referenceSize, uint32_t frameSize);
// Both factors, or -1 and -1 when the reference is more than twice or less than a sixteenth of the frame.
void vpxDecVP9ScaleFactors(int32_t* x, int32_t* y, uint32_t referenceWidth, uint32_t referenceHeight,
                           uint32_t frameWidth, uint32_t frameHeight);
[[nodiscard]] bool vpxDecVP9ValidScale(int32_t x, int32_t y);
