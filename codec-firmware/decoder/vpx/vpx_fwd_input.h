// How the forward path of a VP8/VP9 session takes an input: where its data lies, whether it is the end of
// the stream (with or without data), and for VP9 whether it is a superframe whose frames are taken one
// after another, each at its offset in the input, the input going back with the last of them.
#pragma once

#include <cstdint>

#include "vdec_messages.h"
#include "vpx_superframe.h"

struct VpxSubFrameState {
    uint32_t sizes[VPX_SUPERFRAME_MAX_FRAMES + 1]; // the sizes in order, then 0
    uint32_t index;                                // of the next sub-frame
    uint32_t offset;                               // of the next sub-frame in the input
    uint32_t noSubFramePending;                    // 1 while no input is being split (the initial state)
};
void vpxDec_ResetSubFrames(VpxSubFrameState* state);

struct VpxTakenInput {
    uint32_t dataStart; // buffer + offset
    uint32_t dataEnd;
    uint32_t length;
    bool endOfStream;
    // The end of the stream without data: one record that is not parsed.
    bool noData;
    // An end of stream without a buffer but with a length: it is taken as the end of the stream without
    // data, never read, and reported as an invalid input.
    bool invalidInput;
};
// State 0 of the forward path over the copy of an empty-buffer command.
[[nodiscard]] VpxTakenInput vpxDec_TakeInput(const VDecEmptyBufferCmd& command);

// Whether a VP9 input needs its superframe index read: it has data, and more than 2 bytes of it.
[[nodiscard]] bool vpxDec_MayHoldSuperframeIndex(const VpxTakenInput& input);

// Reads the index from `tail` (the input's bytes, or with `copied` the copy of its last `length` bytes)
// of an input of `filledLength` bytes into the state: 1 when the input is split into sub-frames, 0 when it
// is one frame; `corrupt` is set when the index is damaged or claims more than the input holds.
uint32_t vpxDec_ParseForSuperFrame(const uint8_t* tail, uint32_t length, uint32_t filledLength, bool copied,
                                   uint32_t frameNumber, VpxSubFrameState* state, bool* corrupt);

struct VpxSubFrame {
    uint32_t offset; // of the frame in the input
    uint32_t size;
    bool lastOfInput; // the input goes back with this frame
    bool corrupt;     // a size of 0 in the index
};
// The next sub-frame of the input being split.
[[nodiscard]] VpxSubFrame vpxDec_NextSubFrame(VpxSubFrameState* state);
