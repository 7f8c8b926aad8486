// The downscaler's settings for a second output: the coefficient sets, decimation, two-pass and filter
// classes by ratio, the line-buffer size and the register image.
#include <gtest/gtest.h>

#include <cstdint>

#include "downscaler_image.h"

namespace {

TEST(DownscalerFilters, EveryPhaseSumsToItsClassAndTheFixedPhasesHoldTheirTaps) {
    for (uint32_t c = 0; c < 8; ++c) {
        for (uint32_t p = 0; p < 32; ++p) {
            const int32_t* t = QuarnDownscalerTaps(c, p);
            EXPECT_EQ(t[0] + t[1] + t[2] + t[3], c < 4 ? 511 : 512) << "class " << c << " phase " << p;
        }
        // Phase 31 mirrors phase 1.
        const int32_t* one = QuarnDownscalerTaps(c, 1);
        const int32_t* last = QuarnDownscalerTaps(c, 31);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(last[i], one[3 - i]) << "class " << c;
        }
    }
    const struct {
        uint32_t filterClass, phase;
        int32_t taps[4];
    } fixed[] = {
        {0, 0, {0, 511, 0, 0}},       {0, 1, {-7, 507, 13, -2}},  {0, 16, {-38, 293, 294, -38}},
        {3, 0, {107, 132, 141, 131}}, {6, 9, {64, 192, 192, 64}}, {7, 20, {128, 128, 128, 128}},
    };
    for (const auto& f : fixed) {
        const int32_t* t = QuarnDownscalerTaps(f.filterClass, f.phase);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(t[i], f.taps[i]) << "class " << f.filterClass << " phase " << f.phase << " tap " << i;
        }
    }
}

TEST(DownscalerParams, RatiosChooseDecimationTwoPassAndClasses) {
    const struct {
        uint32_t iw, ih, ow, oh;
        QuarnScalerParams expected; // hDecimate, vDecimate, hTwoPass, vTwoPass, hClass, vClass
    } cases[] = {
        {1920, 1080, 640, 360, {0, 0, 0, 0, 2, 2}},   // 3.0: no decimation, class 2
        {1920, 1080, 480, 270, {1, 1, 0, 0, 0, 0}},   // 4.0: decimated to 2.0, class 0
        {1920, 1080, 400, 216, {1, 1, 0, 0, 1, 1}},   // 4.8 and 5.0: decimated to 2.4 and 2.5
        {1920, 1080, 256, 144, {1, 1, 1, 1, 4, 4}},   // 7.5: two passes, then 3.75 is decimated
        {1920, 1080, 1600, 700, {0, 0, 0, 0, 0, 2}},  // 1.2 and 1.54
        {1920, 1080, 1600, 720, {0, 0, 0, 0, 0, 1}},  // 1.5 exactly is not above 1.5
        {1920, 1080, 1400, 1080, {0, 0, 0, 0, 1, 0}}, // 1.37 and 1.0
        {1920, 1080, 600, 1000, {0, 0, 0, 0, 3, 0}},  // 3.2 (not above it: no decimation)
    };
    for (const auto& c : cases) {
        QuarnScalerParams p{};
        vDec_CalcDownscaleParams(&p, c.iw, c.ih, c.ow, c.oh);
        const uint32_t got[6] = {p.hDecimate, p.vDecimate, p.hTwoPass, p.vTwoPass, p.hClass, p.vClass};
        const uint32_t want[6] = {c.expected.hDecimate, c.expected.vDecimate, c.expected.hTwoPass,
                                  c.expected.vTwoPass,  c.expected.hClass,    c.expected.vClass};
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(got[i], want[i]) << c.ow << "x" << c.oh << " field " << i;
        }
    }
    // A two-pass flag set by an earlier computation stays set and halves its ratio.
    QuarnScalerParams p{};
    p.hTwoPass = 1;
    vDec_CalcDownscaleParams(&p, 1920, 1080, 640, 360);
    EXPECT_EQ(p.hClass, 4u);
    EXPECT_EQ(p.vClass, 2u);
}

TEST(DownscalerParams, LineBufferSize) {
    QuarnScalerParams p{};
    vDec_CalcDownscaleParams(&p, 1920, 1080, 640, 360);
    // Horizontal: (1083 / 4) x 16 + 0x1FF rounded down to 256 = 4608; vertical: 640 x 4; twice the sum.
    EXPECT_EQ(vDec_CalcVpssBufSize(&p, 1920, 1080, 640, 360), 14336u);
    QuarnScalerParams same{};
    EXPECT_EQ(vDec_CalcVpssBufSize(&same, 1920, 1088, 1920, 1088), 0u);
}

// The 28-bit values of the packed coefficient words: taps 3, 2, 0 of nine phases after four leading bits.
int32_t PackedTap(const uint32_t* words, uint32_t phaseIndex, uint32_t tapIndex) {
    const uint32_t widths[3] = {9, 10, 9};
    uint32_t bit = 4 + phaseIndex * 28;
    for (uint32_t i = 0; i < tapIndex; ++i) {
        bit += widths[i];
    }
    uint32_t value = 0;
    for (uint32_t i = 0; i < widths[tapIndex]; ++i, ++bit) {
        value = value << 1 | ((words[bit / 32] >> (31 - bit % 32)) & 1u);
    }
    const uint32_t sign = 1u << (widths[tapIndex] - 1);
    return static_cast<int32_t>(value ^ sign) - static_cast<int32_t>(sign);
}

TEST(DownscalerImage, WordsForA1080pPictureShownAt640x360) {
    QuarnScalerParams p{};
    vDec_CalcDownscaleParams(&p, 1920, 1080, 640, 360);
    uint32_t image[29];
    vDec_BuildDownscalerImage(&p, 3, 0, 0, 0, 1920, 1080, 640, 360, image);
    EXPECT_EQ(image[0], 0x2181u); // enable, mode 3 << 7, 0x2000
    EXPECT_EQ(image[1], 0x2u);
    EXPECT_EQ(image[2], 1920u | 1080u << 16);
    EXPECT_EQ(image[3], 0x12u); // 2, one pass without decimation (1 << 4)
    EXPECT_EQ(image[4], 640u | 360u << 16);
    EXPECT_EQ(image[5], 0xFF0000u);
    EXPECT_EQ(image[6], 0xFF0000u);
    EXPECT_EQ(image[23], 0xC0001u);  // (1920 << 18) / 640 + 1
    EXPECT_EQ(image[24], 0xC00000u); // 3 << 22
    EXPECT_EQ(image[25], 0x155555u); // ((640 << 22) + 960) / 1920
    EXPECT_EQ(image[26], 0xC0001u);
    EXPECT_EQ(image[27], 0xC00000u);
    EXPECT_EQ(image[28], 0x155555u);
    for (uint32_t n = 0; n < 9; ++n) {
        const int32_t* taps = QuarnDownscalerTaps(2, n < 8 ? 2 * n : 16); // class 2 is not symmetric
        EXPECT_EQ(PackedTap(&image[7], n, 0), taps[3]) << n;
        EXPECT_EQ(PackedTap(&image[7], n, 1), taps[2]) << n;
        EXPECT_EQ(PackedTap(&image[7], n, 2), taps[0]) << n;
    }
}

TEST(DownscalerImage, TenBitOutputsTwoPassDecimationAndTheSharpClass) {
    QuarnScalerParams p{};
    vDec_CalcDownscaleParams(&p, 1920, 1080, 256, 144);
    uint32_t image[29];
    vDec_BuildDownscalerImage(&p, 3, 1, 1, 1, 1920, 1080, 256, 144, image);
    EXPECT_EQ(image[0], 0x2181u | 3u << 9);
    EXPECT_EQ(image[1], 0x7u); // 10-bit input, 2, scaler option 1 << 2
    EXPECT_EQ(image[3], 0x3u | 1u << 6 | 1u << 7 | 2u << 4);
    EXPECT_EQ(image[5], 0x3FF0000u);
    // Input halved by the two passes (960x540), output doubled by decimation (512x288).
    EXPECT_EQ(image[23], (960u << 18) / 512 + 1);
    EXPECT_EQ(image[24], ((uint64_t{960} << 23) + 256) / 512); // the scaler option shifts by 23
    EXPECT_EQ(image[26], (540u << 18) / 288 + 1);
    // Class 4 is symmetric about phase 16: phase 15 is packed last.
    const int32_t* fifteen = QuarnDownscalerTaps(4, 15);
    EXPECT_EQ(PackedTap(&image[7], 8, 0), fifteen[3]);
    EXPECT_EQ(PackedTap(&image[7], 8, 2), fifteen[0]);
    // The sharp class: phase 0 packs as zeros, phase 16 as -38, 294, -38.
    QuarnScalerParams sharp{};
    vDec_CalcDownscaleParams(&sharp, 1920, 1080, 1600, 1080);
    ASSERT_EQ(sharp.hClass, 0u);
    vDec_BuildDownscalerImage(&sharp, 1, 0, 0, 0, 1920, 1080, 1600, 1080, image);
    EXPECT_EQ(PackedTap(&image[7], 0, 0), 0);
    EXPECT_EQ(PackedTap(&image[7], 0, 1), 0);
    EXPECT_EQ(PackedTap(&image[7], 8, 0), -38);
    EXPECT_EQ(PackedTap(&image[7], 8, 1), 294);
    EXPECT_EQ(PackedTap(&image[7], 8, 2), -38);
    EXPECT_EQ(image[26], 0x40001u); // 1:1 vertically
}

} // namespace
