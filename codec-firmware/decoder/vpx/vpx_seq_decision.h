// Whether a VP8 or VP9 frame starts a new sequence, and whether the session's buffers can hold it: the
// sequence-change state the forward path acts on (0 none, 1 sufficient, 2 smaller frame reported with the
// references kept, 3 insufficient, 4 insufficient with the references kept), and the frame sizes the
// hardware can decode at all.
#pragma once

#include <cstdint>

struct VpxSeqFacts {
    uint32_t width; // the new frame's (VP8: coded, in whole macroblocks)
    uint32_t height;
    uint32_t codedWidth; // the session's
    uint32_t codedHeight;
    uint32_t outputsSet; // output buffers the host set, and how many the session requires
    uint32_t outputsRequired;
    bool twoStage;       // the session decodes in two stages
    bool buffersInPlace; // the required internal scratch and bin buffers are set
    bool firstFrame;
    bool keyFrame;           // inter and intra-only frames keep their references
    bool smallerFrameReport; // the host asked to hear of smaller frames
};

struct VpxSeqDecision {
    uint32_t state;
    // A smaller inter frame decoded in the present buffers without telling the host: the session's sizes
    // stay, and the frame carries its own second-output layout.
    bool smallerInPlace;
};

// A frame of fewer than 942,081 pixels in a two-stage session asks for direct mode, so the buffers are
// insufficient whatever their sizes.
[[nodiscard]] VpxSeqDecision vpxDec_SequenceDecision(const VpxSeqFacts& facts);

// The sizes the engines decode: at least 96 pixels each way, at most the maximum width and height, and no
// more macroblocks than the maximum (the register fields of the frame size hold 16 bits).
[[nodiscard]] bool vpxDec_FrameSizeSupported(uint32_t width, uint32_t height, uint32_t maxWidth,
                                             uint32_t maxHeight, uint32_t maxMbs);
