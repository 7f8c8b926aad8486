// Downscaler settings and register image. The coefficient sets are 4-tap, 32-phase polyphase filters made
// at compile time from cubic kernels (sharper to smoother with the class), each phase rounded to its
// class's sum; phases 17-31 mirror phases 15-1.
#include "downscaler_image.h"

#include "hal_memory.h"
#include "quarn_bitpack.h"

namespace {

struct FilterBank {
    int32_t taps[QUARN_DOWNSCALER_CLASSES][QUARN_DOWNSCALER_PHASES][4];
};

// Cubic interpolation kernel: 1 at distance 0 and 0 at distances 1 and 2, so phase 0 passes a
// sample through. A negative a makes the outer lobes negative, which sharpens; a = 0 leaves
// nothing beyond distance 1.
constexpr double Cubic(double a, double x) {
    x = x < 0 ? -x : x;
    if (x <= 1) {
        return (a + 2) * x * x * x - (a + 3) * x * x + 1;
    }
    if (x < 2) {
        return a * x * x * x - 5 * a * x * x + 8 * a * x - 4 * a;
    }
    return 0;
}

// Cubic B-spline: 4/6 at distance 0 and 1/6 at distance 1. It is never negative and mixes in the
// neighbours even at phase 0, so a larger share of it smooths more.
constexpr double BSpline(double x) {
    x = x < 0 ? -x : x;
    if (x <= 1) {
        return (3 * x * x * x - 6 * x * x + 4) / 6;
    }
    if (x < 2) {
        return (2 - x) * (2 - x) * (2 - x) / 6;
    }
    return 0;
}

// The cast truncates towards zero, so half is added away from zero first: -7.6 becomes -8.1 and
// then -8.
constexpr int32_t Round(double v) {
    return static_cast<int32_t>(v < 0 ? v - 0.5 : v + 0.5);
}

// The taps of one phase: a blend of a cubic interpolator and the cubic B-spline, scaled to sum; what
// rounding leaves goes to the tap nearest the sample position.
constexpr void MakePhase(int32_t* taps, uint32_t phase, double a, double smooth, int32_t sum) {
    const double t = static_cast<double>(phase) / QUARN_DOWNSCALER_PHASES;
    int32_t total = 0;
    for (int i = 0; i < 4; ++i) {
        // Taps 0 to 3 sit at positions -1, 0, 1 and 2. Phase 8 is t = 0.25, which puts them at
        // distances 1.25, 0.25, 0.75 and 1.75.
        const double x = t - (i - 1);
        const double w = (1 - smooth) * Cubic(a, x) + smooth * BSpline(x);
        taps[i] = Round(w * sum);
        total += taps[i];
    }
    // Keeps the sum equal in every phase, so a flat area keeps its level. Class 5 at phase 0
    // rounds to 85, 341, 85, 0, which is 511; the missing 1 goes to tap 1 and makes it 342.
    taps[phase <= QUARN_DOWNSCALER_PHASES / 2 ? 1 : 2] += sum - total;
}

constexpr FilterBank MakeBank() {
    FilterBank bank{};
    // Class: cubic parameter, share of the B-spline, sum. 0 sharp ... 5 smooth; 6 and 7 are fixed.
    const struct {
        double a, smooth;
        int32_t sum;
    } classes[6] = {{-0.6, 0.0, 511}, {-0.45, 0.2, 511}, {-0.3, 0.5, 511},
                    {0.0, 1.0, 511},  {0.0, 0.9, 512},   {0.0, 1.0, 512}};
    for (uint32_t c = 0; c < 6; ++c) {
        // Phases 0 to 16 are computed; the mirror loop below fills the others.
        for (uint32_t p = 0; p <= QUARN_DOWNSCALER_PHASES / 2; ++p) {
            MakePhase(bank.taps[c][p], p, classes[c].a, classes[c].smooth, classes[c].sum);
        }
    }
    // The phases the hardware's tuning fixes: class 0's sharp interpolator and class 3's strong low-pass.
    const int32_t sharp1[4] = {-7, 507, 13, -2};
    const int32_t sharp16[4] = {-38, 293, 294, -38};
    const int32_t smooth0[4] = {107, 132, 141, 131};
    // These overrides must come before the mirroring, so that phase 31 of class 0 becomes the
    // reverse of the fixed phase 1: -2, 13, 507, -7. Each fixed set still adds up to its class's
    // 511.
    for (int i = 0; i < 4; ++i) {
        bank.taps[0][0][i] = i == 1 ? 511 : 0;
        bank.taps[0][1][i] = sharp1[i];
        bank.taps[0][16][i] = sharp16[i];
        bank.taps[3][0][i] = smooth0[i];
    }
    for (uint32_t c = 0; c < 6; ++c) {
        // Phase 0 has no partner in the table and phase 16 would be its own, so both are left out.
        for (uint32_t p = 1; p < QUARN_DOWNSCALER_PHASES / 2; ++p) {
            for (int i = 0; i < 4; ++i) {
                bank.taps[c][QUARN_DOWNSCALER_PHASES - p][i] = bank.taps[c][p][3 - i];
            }
        }
    }
    // Classes 6 and 7 use the same taps in every phase: 64 + 192 + 192 + 64 and 4 * 128 both make
    // 512.
    for (uint32_t p = 0; p < QUARN_DOWNSCALER_PHASES; ++p) {
        const int32_t six[4] = {64, 192, 192, 64};
        for (int i = 0; i < 4; ++i) {
            bank.taps[6][p][i] = six[i];
            bank.taps[7][p][i] = 128;
        }
    }
    return bank;
}

constexpr FilterBank kBank = MakeBank();

constexpr uint32_t kRatio1_25 = 0x14000;
constexpr uint32_t kRatio1_5 = 0x18000;
constexpr uint32_t kRatio2_2 = 0x23333;
constexpr uint32_t kRatio3_0 = 0x30000;
constexpr uint32_t kRatio7_0 = 0x70000;

uint32_t Ratio(uint32_t input, uint32_t output) {
    // Widening to 64 bits keeps the shift from losing high bits. 1920 to 1280 gives 0x18000, or
    // 1.5; an output of 0 gives ratio 0, which selects neither decimation nor two passes.
    return output != 0 ? static_cast<uint32_t>((uint64_t{input} << 16) / output) : 0;
}

// Decimation (above 3.2, which halves the ratio) and the class of one direction.
void DirectionParams(uint32_t ratio, uint32_t twoPass, uint32_t* decimate, uint32_t* filterClass) {
    // Two-pass mode takes one halving off the ratio before decimation is decided, so a ratio of 8
    // is judged as 4 and still decimates.
    if (twoPass != 0) {
        ratio >>= 1;
    }
    *decimate = uint64_t{ratio} * 10 > 0x200000 ? 1 : 0;
    if (*decimate != 0) {
        ratio >>= 1;
    }
    // Without two-pass mode, by the original ratio: up to 1.25 class 0, to 1.5 class 1, to 3.0
    // class 2, to 3.2 class 3. Beyond that decimation halves the ratio and the order starts again:
    // up to about 4.4 class 0, to 6.0 class 1, above it class 3. The tests depend on their order.
    // Classes 5 to 7 are not chosen here.
    if (twoPass != 0) {
        *filterClass = 4;
    } else if (ratio > kRatio3_0) {
        *filterClass = 3;
    } else if (*decimate == 0 && ratio > kRatio1_5) {
        *filterClass = 2;
    } else if ((ratio <= kRatio2_2 || *decimate == 0) &&
               ((ratio > kRatio1_5 && *decimate != 0) || ratio <= kRatio1_25)) {
        *filterClass = 0;
    } else {
        *filterClass = 1;
    }
}

uint32_t LineBufferBytes(uint32_t lines, uint32_t bytesPerGroup) {
    // Rounds up to 256 bytes and adds another 256. For 1080 lines of 16 bytes per group: 270 * 16
    // = 4320, rounded to 4352, result 4608.
    return (((lines + 3) / 4) * bytesPerGroup + 0x1FF) & ~0xFFu;
}

// Eight words of one direction's coefficients: taps 3, 2 and 0 (9, 10 and 9 bits) of the even phases
// 0-14, then phase 15 for a class symmetric about phase 16 (the hardware mirrors the rest), else phase 16.
// Packing starts four bits into the first word so that the nine phases fill the eight words exactly.
void PackCoefficients(uint32_t filterClass, uint32_t* words) {
    const int32_t* middle = QuarnDownscalerTaps(filterClass, 16);
    // Classes 0 to 3 have the odd sum 511, so their phase 16 cannot be symmetric and is packed
    // itself; classes 4 to 7 are symmetric there and send phase 15.
    const bool symmetric = middle[0] == middle[3] && middle[1] == middle[2];
    int16_t index = 0;
    int16_t bit = 4;
    for (uint32_t i = 0; i < 8; ++i) {
        words[i] = 0;
    }
    for (uint32_t n = 0; n < 9; ++n) {
        // Nine phases of 28 bits are 252 bits, and the 4 skipped ones make 256. Tap 1 is not sent;
        // it follows from the class's fixed sum.
        const uint32_t phase = n < 8 ? 2 * n : (symmetric ? 15 : 16);
        const int32_t* taps = QuarnDownscalerTaps(filterClass, phase);
        const uint32_t t3 = static_cast<uint32_t>(taps[3]);
        const uint32_t t2 = static_cast<uint32_t>(taps[2]);
        const uint32_t t0 = static_cast<uint32_t>(taps[0]);
        // The mask keeps a negative tap in two's complement: -38 becomes 0x1DA in 9 bits. Index
        // and bit carry the position from call to call, so the order of these calls is the layout.
        QuarnBitPack(words, &t3, &index, &bit, 9, 1, 0x1FF);
        QuarnBitPack(words, &t2, &index, &bit, 10, 1, 0x3FF);
        QuarnBitPack(words, &t0, &index, &bit, 9, 1, 0x1FF);
    }
}

uint32_t Step(uint32_t input, uint32_t output) {
    if (output == 0) {
        return 0;
    }
    // Fixed point with 18 fraction bits, plus 1: 1920 to 960 gives 0x80001. The cap of 0x100000 is
    // a ratio of 4.
    const uint64_t step = ((uint64_t{input} << 18) / output) + 1;
    return step > 0x100000 ? 0x100000 : static_cast<uint32_t>(step);
}

uint32_t Rounded(uint64_t numerator, uint32_t denominator) {
    return denominator != 0 ? static_cast<uint32_t>((numerator + denominator / 2) / denominator) : 0;
}

} // namespace

const int32_t* QuarnDownscalerTaps(uint32_t filterClass, uint32_t phase) {
    // Both indices wrap instead of failing, so phase 32 returns phase 0. The pointer refers to the
    // constant table and must not be freed.
    return kBank.taps[filterClass % QUARN_DOWNSCALER_CLASSES][phase % QUARN_DOWNSCALER_PHASES];
}

void vDec_CalcDownscaleParams(QuarnScalerParams* params, uint32_t inputWidth, uint32_t inputHeight,
                              uint32_t outputWidth, uint32_t outputHeight) {
    const uint32_t rh = Ratio(inputWidth, outputWidth);
    const uint32_t rv = Ratio(inputHeight, outputHeight);
    // Both directions must exceed 7 for either flag to be set. The flags are never cleared here
    // and are read just below, so the caller must initialise them.
    if (rh > kRatio7_0 && rv > kRatio7_0) {
        params->hTwoPass = 1;
        params->vTwoPass = 1;
    }
    DirectionParams(rh, params->hTwoPass, &params->hDecimate, &params->hClass);
    DirectionParams(rv, params->vTwoPass, &params->vDecimate, &params->vClass);
}

void vDec_CalcVpssLineBuffers(const QuarnScalerParams* params, uint32_t inputWidth, uint32_t inputHeight,
                              uint32_t outputWidth, uint32_t outputHeight,
                              uint32_t (&sizes)[QUARN_DOWNSCALER_LINE_KINDS]) {
    // Two passes halve the input lines to buffer, while vertical decimation doubles the output
    // lines, as the filter then produces twice the final height.
    const uint32_t h = params->vTwoPass != 0 ? inputHeight / 2 : inputHeight;
    const uint32_t o = params->vDecimate != 0 ? outputHeight * 2 : outputHeight;
    for (uint32_t& size : sizes) {
        size = 0;
    }
    // Horizontal buffers grow with the number of lines and vertical ones with the output width. A
    // direction that keeps its size or grows needs none.
    if (outputWidth < inputWidth) {
        sizes[0] = LineBufferBytes(h, 16);
        if (params->hDecimate != 0) {
            sizes[1] = LineBufferBytes(o, 32);
        }
    }
    if (outputHeight < inputHeight) {
        sizes[2] = (outputWidth << params->hDecimate) * 4;
        if (params->vDecimate != 0) {
            sizes[3] = outputWidth * 4;
        }
    }
}

uint32_t vDec_CalcVpssBufSize(const QuarnScalerParams* params, uint32_t inputWidth, uint32_t inputHeight,
                              uint32_t outputWidth, uint32_t outputHeight) {
    uint32_t sizes[QUARN_DOWNSCALER_LINE_KINDS];
    vDec_CalcVpssLineBuffers(params, inputWidth, inputHeight, outputWidth, outputHeight, sizes);
    // 1920x1080 to 960x540 without decimation needs 4608 horizontal and 3840 vertical bytes, so 2
    // * 8448 = 16896.
    return 2 * (sizes[0] + sizes[1] + sizes[2] + sizes[3]);
}

void vDec_BuildDownscalerImage(const QuarnScalerParams* params, uint32_t mode, uint32_t scalerOption,
                               uint32_t input10Bit, uint32_t output10Bit, uint32_t inputWidth,
                               uint32_t inputHeight, uint32_t displayWidth, uint32_t displayHeight,
                               uint32_t image[QUARN_DOWNSCALER_IMAGE_WORDS]) {
    for (uint32_t i = 0; i < QUARN_DOWNSCALER_IMAGE_WORDS; ++i) {
        image[i] = 0;
    }
    const uint32_t alignedWidth = (inputWidth + 7) & ~7u;
    const uint32_t alignedHeight = (inputHeight + 7) & ~7u;
    const uint32_t decimated = params->hDecimate | params->vDecimate;
    // The fields are joined without masks, so mode must stay within 0 to 3 and the flags within 0
    // and 1, or they spill into neighbouring bits. Mode 3 with no two-pass flag gives 0x2181.
    image[0] = 1u | mode << 7 | (params->hTwoPass | params->vTwoPass << 1) << 9 | 0x2000u;
    image[1] = (input10Bit & 1u) | 2u | (scalerOption & 3u) << 2;
    image[2] = alignedWidth | alignedHeight << 16;
    image[3] = (output10Bit & 1u) | 2u | params->hDecimate << 6 | params->vDecimate << 7 |
               (decimated != 0 ? 2u : 1u) << 4;
    image[4] = displayWidth | displayHeight << 16;
    // The upper half holds the largest sample value of the output depth, 1023 or 255.
    image[5] = output10Bit != 0 ? 0x3FF0000u : 0xFF0000u;
    image[6] = image[5];
    PackCoefficients(params->hClass, &image[7]);
    PackCoefficients(params->vClass, &image[15]);
    // The steps describe the scaling left to the filter: input after the two-pass halving, output
    // before decimation. 3840 to 960 with decimation is stepped as 3840 to 1920, a ratio of 2.
    const uint32_t iw = alignedWidth >> params->hTwoPass;
    const uint32_t ih = alignedHeight >> params->vTwoPass;
    const uint32_t ow = displayWidth << params->hDecimate;
    const uint32_t oh = displayHeight << params->vDecimate;
    const uint32_t up = scalerOption != 0 ? 23 : 22;
    image[23] = Step(iw, ow);
    // Word 24 is the ratio and word 25 its inverse, rounded to nearest. For 3840 to 1920 with
    // option 0 they are 0x800000 and 0x200000; a non-zero option doubles the first but not the
    // second.
    image[24] = Rounded(uint64_t{iw} << up, ow);
    image[25] = Rounded(uint64_t{ow} << 22, iw);
    image[26] = Step(ih, oh);
    image[27] = Rounded(uint64_t{ih} << up, oh);
    image[28] = Rounded(uint64_t{oh} << 22, ih);
}

void vDec_LoadDownscalerImage(uint32_t core, const uint32_t image[QUARN_DOWNSCALER_IMAGE_WORDS]) {
    const auto write = [core](uint32_t offset, uint32_t value) {
        // Each core's registers lie 0x8000 above those of the core before it.
        hal_reg_write(0xE0000000u + core * 0x8000u + offset, value);
    };
    write(0x2838, image[0]);
    write(0x283C, image[1]);
    for (uint32_t i = 0; i < 5; ++i) {
        write(0x2880 + 4 * i, image[2 + i]);
    }
    for (uint32_t i = 0; i < 16; ++i) {
        // Sixteen words from 0x2840 end at 0x287C, just below the size words at 0x2880. Horizontal
        // coefficients come first, then vertical.
        write(0x2840 + 4 * i, image[7 + i]);
    }
    for (uint32_t i = 0; i < 6; ++i) {
        write(0x28D0 + 4 * i, image[23 + i]);
    }
}
