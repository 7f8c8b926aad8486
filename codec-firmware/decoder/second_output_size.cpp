/*
 * Turns a requested second-output size into the size and scaling mode to use. The request is
 * copied into the result, optionally shrunk to the picture's aspect ratio, and then fitted to the
 * downscaler's input, each stage editing the same width and height in place. Aspect correction
 * works from the picture size, while the scaling limits work from the input size, so the two must
 * not be swapped. Zero dimensions are rejected before either stage because both divide by them.
 */
#include "second_output_size.h"

#include "quarn_debuglog.h"

namespace {

// Ratios are 16.16 fixed point in 64 bits. For a 1920x1080 picture the ratio is 116508: a 1280x800
// display gives h = 720, which fits, so the result is 1280x720. With 1280x600, h = 720 is too
// tall, so the width becomes 1066 and the result is 1066x600. The picture height and the display
// height must be nonzero.
uint32_t CorrectAspect(uint32_t pictureWidth, uint32_t pictureHeight, uint32_t* width, uint32_t* height,
                       const char* line) {
    // A display larger than the picture in either dimension is passed on unchanged;
    // DecideScaleMode deals with sizes above the input.
    if (*width > pictureWidth || *height > pictureHeight) {
        return 1;
    }
    const uint64_t ratio = (uint64_t{pictureWidth} << 16) / pictureHeight;
    if (ratio == (uint64_t{*width} << 16) / *height) {
        return 1;
    }
    const uint32_t h = static_cast<uint32_t>((uint64_t{*width} << 16) / ratio) & ~1u;
    if (h <= *height) {
        *height = h;
    } else {
        const uint32_t w = static_cast<uint32_t>((uint64_t{*height} * ratio) >> 16) & ~1u;
        if (w > *width) {
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Invalid frame dimensions for downscale!", __func__,
                             __LINE__);
            return VDEC_SECOND_OUTPUT_ASPECT_INVALID;
        }
        *width = w;
    }
    QuarnDiag_Printf(QUARN_DBG_MED, line, static_cast<int>(*width), static_cast<int>(*height));
    return 1;
}

// No upscaling and at most 8:1: 1, 0x1012 or 0x1013 (adjusted along the larger side).
uint32_t DecideScaleMode(uint32_t inputWidth, uint32_t inputHeight, VDecSecondOutputSize* size) {
    uint32_t& width = size->width;
    uint32_t& height = size->height;
    size->mode = 0;
    if (width > inputWidth && height > inputHeight) {
        QuarnDiag_Printf(QUARN_DBG_MED,
                         "Output H and W >  input - upscale not supported. going 1:1 : NO_SCALING. ");
        width = inputWidth;
        height = inputHeight;
        return 1;
    }
    // Width alone is too large, so it is derived from the height's reduction and rounded up to
    // even. With input 1920x1088 and a request of 2000x544, the height ratio is 32768 (one half),
    // giving 960 + 1, which the mask brings to 960.
    if (width > inputWidth) {
        width = static_cast<uint32_t>(
                    ((uint64_t{inputWidth} * ((uint64_t{height} << 16) / inputHeight)) >> 16) + 1) &
                ~1u;
        size->mode = 3;
        return VDEC_SECOND_OUTPUT_ADJUSTED;
    }
    if (height > inputHeight) {
        height = static_cast<uint32_t>(
                     ((uint64_t{inputHeight} * ((uint64_t{width} << 16) / inputWidth)) >> 16) + 1) &
                 ~1u;
        size->mode = 3;
        return VDEC_SECOND_OUTPUT_ADJUSTED;
    }
    if (width == inputWidth && height == inputHeight) {
        QuarnDiag_Printf(QUARN_DBG_MED, "Output2 Dimensions 1:1 : NO_SCALING");
        return 1;
    }
    // Multiplying the output avoids the rounding of a division, and 64 bits avoid overflow. For an
    // input width of 1920, 240 passes (1920) and 239 fails (1912).
    if (uint64_t{width} * 8 < inputWidth || uint64_t{height} * 8 < inputHeight) {
        return VDEC_SECOND_OUTPUT_INVALID;
    }
    // Equal sizes have already returned, so the final 1 means that width alone is reduced.
    size->mode = width < inputWidth && height < inputHeight ? 3 : height < inputHeight ? 2 : 1;
    return 1;
}

} // namespace

uint32_t vDec_CalcDisplay2Dimensions(uint32_t pictureWidth, uint32_t pictureHeight, uint32_t* width,
                                     uint32_t* height) {
    return CorrectAspect(pictureWidth, pictureHeight, width, height,
                         "vDec_CalcDisplay2Dimensions: Aspect Ratio Corrected  Width=%d, Height=%d");
}

uint32_t vDec_ReCalcNewDisplay2Dimensions(uint32_t pictureWidth, uint32_t pictureHeight, uint32_t* width,
                                          uint32_t* height) {
    return CorrectAspect(pictureWidth, pictureHeight, width, height,
                         "vDec_ReCalcDisplay2Dimensions: Aspect Ratio Corrected  Width=%d, Height=%d");
}

namespace {

uint32_t Choose(const VDecSecondOutputRequest& request, VDecSecondOutputSize* size) {
    *size = VDecSecondOutputSize{request.width, request.height, 0};
    QuarnDiag_Printf(QUARN_DBG_MED,
                     "bDownscalingEnabled %x, Downscaling to : W=%d x H=%d, Aspect W=%d x H=%d",
                     static_cast<unsigned>(request.downscaler), static_cast<int>(request.width),
                     static_cast<int>(request.height), static_cast<int>(request.pictureWidth),
                     static_cast<int>(request.pictureHeight));
    // A size left 0 is invalid before any ratio is taken of it.
    if (request.width == 0 || request.height == 0 || request.pictureWidth == 0 ||
        request.pictureHeight == 0 || request.inputWidth == 0 || request.inputHeight == 0) {
        return VDEC_SECOND_OUTPUT_INVALID;
    }
    if (request.keepAspect != 0) {
        // Both functions compute the same result; afterSequence selects just the log line.
        const uint32_t corrected =
            request.afterSequence != 0
                ? vDec_ReCalcNewDisplay2Dimensions(request.pictureWidth, request.pictureHeight, &size->width,
                                                   &size->height)
                : vDec_CalcDisplay2Dimensions(request.pictureWidth, request.pictureHeight, &size->width,
                                              &size->height);
        if (corrected != 1) {
            return corrected;
        }
    }
    const uint32_t result = DecideScaleMode(request.inputWidth, request.inputHeight, size);
    // The adjusted code does not leave this function: it becomes an invalid size when the
    // downscaler property is on, and plain success otherwise.
    return result == VDEC_SECOND_OUTPUT_ADJUSTED && request.downscaler != 0 ? VDEC_SECOND_OUTPUT_INVALID
           : result == VDEC_SECOND_OUTPUT_ADJUSTED                          ? 1u
                                                                            : result;
}

} // namespace

// The size is written even when the request is refused, so use it only with a result of 1. The
// aspect failure is not logged here because CorrectAspect has already done so.
uint32_t vDec_ChooseSecondOutputSize(const VDecSecondOutputRequest& request, VDecSecondOutputSize* size) {
    const uint32_t result = Choose(request, size);
    if (result == VDEC_SECOND_OUTPUT_INVALID) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Invalid frame dimensions for output2!", __func__,
                         __LINE__);
    }
    return result;
}
