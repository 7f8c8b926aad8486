// Bit packer widths and the hardware predicates over versions and fuses.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "quarn_bitpack.h"
#include "quarn_hwver.h"

namespace {

// Reference: a plain MSB-first bit stream, then cut into 32-bit words (the last one right-aligned).
std::vector<uint32_t> ReferencePack(const std::vector<uint32_t>& values, uint32_t bits, int16_t* index,
                                    int16_t* position) {
    // One entry per bit, so no word boundary plays a part until the stream is cut up below.
    std::vector<bool> stream;
    for (uint32_t v : values) {
        // The counter is signed because the loop ends at -1; an unsigned one would wrap and never
        // finish.
        for (int b = static_cast<int>(bits) - 1; b >= 0; --b) {
            stream.push_back(((v >> b) & 1u) != 0);
        }
    }
    // The extra word keeps words[index] valid when the stream ends on a boundary: 64 bits give 2 +
    // 1 words and index 2.
    std::vector<uint32_t> words((stream.size() + 31) / 32 + 1, 0);
    for (size_t i = 0; i < stream.size(); ++i) {
        // Shifting in from the right leaves a partial last word right-aligned: with 36 bits, word
        // 1 holds the last 4 bits at its low end.
        words[i / 32] = (words[i / 32] << 1) | (stream[i] ? 1u : 0u);
    }
    *index = static_cast<int16_t>(stream.size() / 32);
    *position = static_cast<int16_t>(stream.size() % 32);
    return words;
}

TEST(QuarnBitPack, ThreeTwelveBitValuesSpillIntoTheSecondWord) {
    std::array<uint32_t, 4> words{};
    const uint32_t values[] = {0xABC, 0x123, 0xDEF};
    int16_t index = 0;
    int16_t position = 0;
    QuarnBitPack(words.data(), values, &index, &position, 12, 3, 0xFFF);
    // 3 * 12 = 36 bits: the first word takes 12 + 12 + 8 of them, and the last nibble, 0xF, goes
    // on to the next word.
    EXPECT_EQ(words[0], (0xABCu << 20) | (0x123u << 8) | 0xDEu);
    EXPECT_EQ(words[1], 0xDEFu); // the high bits of the third value are shifted out by later values
    EXPECT_EQ(index, 1);
    EXPECT_EQ(position, 4);
}

TEST(QuarnBitPack, EveryWidthFromOneToThirtyTwoMatchesAPlainBitStream) {
    for (uint32_t bits = 1; bits <= 32; ++bits) {
        // Shifting a 32-bit value by 32 is undefined, so the full width gets its mask directly.
        const uint32_t mask = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
        std::vector<uint32_t> values;
        // 37 is odd, so 37 * bits is a multiple of 32 only at width 32; every other width ends in
        // a partial word.
        for (uint32_t i = 0; i < 37; ++i) {
            values.push_back((0x9E3779B9u * (i + 1)) & mask);
        }
        int16_t wantIndex = 0;
        int16_t wantPosition = 0;
        const std::vector<uint32_t> want = ReferencePack(values, bits, &wantIndex, &wantPosition);

        std::vector<uint32_t> words(want.size() + 1, 0);
        int16_t index = 0;
        int16_t position = 0;
        // Two calls, as callers keep index and position between them.
        QuarnBitPack(words.data(), values.data(), &index, &position, bits, 20, mask);
        // The second call resumes in mid-word for each width that is not a multiple of 8: at 12
        // bits the first leaves 240 % 32 = 16.
        QuarnBitPack(words.data(), values.data() + 20, &index, &position, bits, 17, mask);
        ASSERT_EQ(index, wantIndex) << bits << " bits";
        ASSERT_EQ(position, wantPosition) << bits << " bits";
        for (int w = 0; w < wantIndex; ++w) {
            ASSERT_EQ(words[w], want[w]) << bits << " bits, word " << w;
        }
        if (wantPosition != 0) {
            // The packer may leave bits of earlier values above the partial word, so only the low
            // wantPosition bits are compared. The position is below 32, which keeps the shift
            // defined.
            const uint32_t low = (1u << wantPosition) - 1;
            EXPECT_EQ(words[wantIndex] & low, want[wantIndex] & low) << bits << " bits, partial word";
        }
    }
}

TEST(QuarnBitPack, ThirtyTwoBitValuesAreKeptWhole) {
    // The first word starts non-zero to show that a full-width value replaces all the old bits.
    std::array<uint32_t, 3> words{0x55555555u, 0, 0};
    const uint32_t values[] = {0xDEADBEEF, 0x01234567};
    int16_t index = 0;
    int16_t position = 0;
    QuarnBitPack(words.data(), values, &index, &position, 32, 2, 0xFFFFFFFFu);
    EXPECT_EQ(words[0], 0xDEADBEEFu);
    EXPECT_EQ(words[1], 0x01234567u);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(position, 0);
}

TEST(QuarnBitPack, TheMaskIsAppliedToEveryValue) {
    std::array<uint32_t, 2> words{};
    const uint32_t values[] = {0xFF, 0xFF};
    int16_t index = 0;
    int16_t position = 0;
    // The mask is narrower than the 4-bit width: 0xFF & 0x5 is 5, and two such nibbles make 0x55.
    QuarnBitPack(words.data(), values, &index, &position, 4, 2, 0x5);
    EXPECT_EQ(words[0], 0x55u);
}

struct PredicateCase {
    uint32_t version;
    bool family, step11, step266, step522, step1034, dx;
};

TEST(QuarnHw, PredicatesFollowFamilyAndStep) {
    // The low half of the version is the step: 0x10A is 266, 0x20A is 522, 0x40A is 1034 and 0x0B
    // is 11. Step 0x1F matches none of the step predicates yet uses the dx dispatch.
    const PredicateCase cases[] = {
        {0x4044010A, true, false, true, false, false, false},
        {0x4044020A, true, false, false, true, false, false},
        {0x4044040A, true, false, false, false, true, false},
        {0x4044000B, true, true, false, false, false, true},
        {0x4044001F, true, false, false, false, false, true},
        {0x4045010A, false, false, false, false, false, false}, // step 266 of another family
        {0x0000000B, false, false, false, false, false, false},
    };
    for (const PredicateCase& c : cases) {
        QuarnHwSetIdentity(c.version, 0);
        // The getter drops the step and returns the upper half alone.
        EXPECT_EQ(QuarnHwGetVersion(), c.version & 0xFFFF0000u);
        EXPECT_EQ(QuarnHwIsFamily(), c.family) << std::hex << c.version;
        EXPECT_EQ(QuarnHwIsStep11(), c.step11) << std::hex << c.version;
        EXPECT_EQ(QuarnHwIsStep266(), c.step266) << std::hex << c.version;
        EXPECT_EQ(QuarnHwIsStep522(), c.step522) << std::hex << c.version;
        EXPECT_EQ(QuarnHwIsStep1034(), c.step1034) << std::hex << c.version;
        EXPECT_EQ(QuarnHwUsesDxDispatch(), c.dx) << std::hex << c.version;
    }
}

TEST(QuarnHw, OnlyH265IsCutByFuses) {
    struct Case {
        uint32_t fuses, codec, domain, disabled;
    };
    // Fuse 0x2 cuts codec 0x2000 in domain 2 and fuse 0x4 cuts it in domain 1. The combined domain
    // 3 stays enabled even with both fuses, and codec 0x2 ignores them.
    const Case cases[] = {
        {0x2, 0x2000, 2, 1}, {0x2, 0x2000, 1, 0}, {0x4, 0x2000, 1, 1}, {0x4, 0x2000, 2, 0},
        {0x6, 0x2000, 3, 0}, {0x7, 0x2, 2, 0},    {0x7, 0x2, 1, 0},    {0x0, 0x2000, 2, 0},
    };
    for (const Case& c : cases) {
        QuarnHwSetIdentity(0x4044010A, c.fuses);
        EXPECT_EQ(QuarnIsCodecFuseDisabled(c.codec, c.domain), c.disabled)
            << "fuses " << c.fuses << " codec " << c.codec << " domain " << c.domain;
    }
}

TEST(QuarnHw, FrameLimitComparesTheFullProduct) {
    QuarnHwSetFrameSizeLimit(64800);
    // The limit is inclusive: 240 * 270 = 64800 passes, 241 * 270 = 65070 does not.
    EXPECT_FALSE(QuarnFrameExceedsHwLimit(240, 270)); // exactly 64800
    EXPECT_TRUE(QuarnFrameExceedsHwLimit(241, 270));
    // A product that wraps 32 bits must not look small.
    EXPECT_TRUE(QuarnFrameExceedsHwLimit(0x10000, 0x10000));
}

TEST(QuarnHw, CoreLoadCountersNeverGoBelowZero) {
    // The counters are global and nothing here resets them, so this expects that no earlier test
    // in the process has left a load on core 1.
    EXPECT_EQ(QuarnCoreLoadGet(1), 0u);
    QuarnCoreLoadDec(1);
    EXPECT_EQ(QuarnCoreLoadGet(1), 0u);
    QuarnCoreLoadInc(1);
    QuarnCoreLoadInc(1);
    QuarnCoreLoadInc(0);
    QuarnCoreLoadDec(1);
    EXPECT_EQ(QuarnCoreLoadGet(0), 1u);
    EXPECT_EQ(QuarnCoreLoadGet(1), 1u);
    QuarnCoreLoadInc(7); // no such core
    EXPECT_EQ(QuarnCoreLoadGet(7), 0u);
}

} // namespace
