// The downscaler's settings for a second output: decimation, two-pass mode and filter classes from the
// scaling ratios, the line-buffer size, and the 29-word register image loaded into the pixel engine's
// downscaler. Ratios are 16.16 fixed point: (input size << 16) / output size.
#pragma once

#include <cstdint>

struct QuarnScalerParams {
    uint32_t hDecimate;
    uint32_t vDecimate;
    uint32_t hTwoPass;
    uint32_t vTwoPass;
    uint32_t hClass;
    uint32_t vClass;
};

constexpr uint32_t QUARN_DOWNSCALER_IMAGE_WORDS = 29;
constexpr uint32_t QUARN_DOWNSCALER_PHASES = 32;
constexpr uint32_t QUARN_DOWNSCALER_CLASSES = 8;

// The 4 taps of a phase of a filter class (classes 0-3 sum to 511 per phase, 4-7 to 512).
const int32_t* QuarnDownscalerTaps(uint32_t filterClass, uint32_t phase);

// Decimation, two-pass flags and filter classes for scaling input to output (two-pass flags already set
// in params stay set).
void vDec_CalcDownscaleParams(QuarnScalerParams* params, uint32_t inputWidth, uint32_t inputHeight,
                              uint32_t outputWidth, uint32_t outputHeight);

// The downscaler's four line buffers for those parameters (each needed twice): horizontal, horizontal
// decimation, vertical, vertical decimation; 0 for one that is not needed.
constexpr uint32_t QUARN_DOWNSCALER_LINE_KINDS = 4;
void vDec_CalcVpssLineBuffers(const QuarnScalerParams* params, uint32_t inputWidth, uint32_t inputHeight,
                              uint32_t outputWidth, uint32_t outputHeight,
                              uint32_t (&sizes)[QUARN_DOWNSCALER_LINE_KINDS]);

// The downscaler's line-buffer size for those parameters: twice the four line buffers.
uint32_t vDec_CalcVpssBufSize(const QuarnScalerParams* params, uint32_t inputWidth, uint32_t inputHeight,
                              uint32_t outputWidth, uint32_t outputHeight);

// The register image: mode 0-3 (no scaling, horizontal, vertical, both), the session's 2-bit scaler option,
// the bit depths of input and second output, the input size and the display size produced.
void vDec_BuildDownscalerImage(const QuarnScalerParams* params, uint32_t mode, uint32_t scalerOption,
                               uint32_t input10Bit, uint32_t output10Bit, uint32_t inputWidth,
                               uint32_t inputHeight, uint32_t displayWidth, uint32_t displayHeight,
                               uint32_t image[QUARN_DOWNSCALER_IMAGE_WORDS]);

// Loads the image into a core's downscaler: words 0 and 1 at 0x2838, the input and output words 2-6 at
// 0x2880, the sixteen coefficient words at 0x2840 and the step words 23-28 at 0x28D0.
void vDec_LoadDownscalerImage(uint32_t core, const uint32_t image[QUARN_DOWNSCALER_IMAGE_WORDS]);
