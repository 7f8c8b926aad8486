// The second output of a VP8/VP9 session: the display size chosen as every decoder session chooses it
// (aspect ratio kept when asked, no upscaling, at most 8:1), the downscaler's settings from the decoded
// size (aligned to 8 for VP9) to it, its eight line buffers (two each of four sizes, carved after the
// scratch sections) and the register image the pixel engine's downscaler is loaded with.
#pragma once

#include <cstdint>

#include "downscaler_image.h"
#include "video_decoder.h"

inline constexpr uint32_t VPX_DOWNSCALER_LINE_BUFFERS = 2 * QUARN_DOWNSCALER_LINE_KINDS;

struct VpxSecondOutput {
    uint32_t valid; // the second output is on and its size can be produced
    QuarnScalerParams scaler;
    uint32_t lineSizes[QUARN_DOWNSCALER_LINE_KINDS];
    uint32_t displayWidth;
    uint32_t displayHeight;
    uint32_t image[QUARN_DOWNSCALER_IMAGE_WORDS];
};

// Recomputes the second output for the session's frame size (again after each sequence change); a size
// beyond 8:1 is refused with the session error 0x1012, one the aspect correction cannot fit with 0x1014,
// and either leaves it not valid.
void vpxDec_UpdateSecondOutput(QuarnVideoDecoder* session, bool vp9, VpxSecondOutput* second);
// The eight line-buffer sizes in carving order (a, a, b, b, c, c, d, d), each rounded up to 256 bytes;
// all 0 when the second output is not valid.
void vpxDec_SecondOutputLines(const VpxSecondOutput& second, uint32_t (&sizes)[VPX_DOWNSCALER_LINE_BUFFERS]);
