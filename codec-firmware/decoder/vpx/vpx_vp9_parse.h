// The VP9 frame header of a firmware-parsed session: the header engine reads the uncompressed header up
// to frame_context_idx, and from its fields the firmware fills the frame record, chooses the LAST, GOLDEN
// and ALTREF frames and their scale factors, keeps the stream's colour configuration and last-frame state,
// and decides whether the frame starts a new sequence (a size or bit-depth change).
#pragma once

#include "vpx_decoder.h"
#include "vpx_frame_info.h"

// Parses the header of the frame being filled with the reader loaded at the frame; false when the
// session cannot decode it (a failed command, RGB content).
bool vpxDec_ParseVp9FrameHeader(VpxDecoder* decoder, VpxFrameInfo* frame);

// The session's sizes for a VP9 frame of w x h: exact w x h, coded rounded up to 8, macroblocks rounded
// up; the output layout follows.
void vpxDec_SetVp9SessionSize(QuarnVideoDecoder* session, uint32_t width, uint32_t height);
