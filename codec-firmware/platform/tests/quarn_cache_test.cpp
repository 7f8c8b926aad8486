// Cache maintenance: which lines a range touches, the whole-cache loops and the enable bits.
#include <gtest/gtest.h>

#include "hal_cpu.h"
#include "hal_memory.h"
#include "machine.h"
#include "memory_map.h"
#include "quarn_cache.h"

namespace {

// Each test gets a fresh machine, so the counts start from zero. The machine must be declared
// before the reference, which is initialised from it.
class CacheTest : public ::testing::Test {
protected:
    codecsim::Machine machine;
    codecsim::CacheModel& cache = machine.cache();
};

// Lines are 32 bytes long. first_line is the address rounded down to a line, and lines is how many
// consecutive lines the range must touch.
struct RangeCase {
    uint32_t address;
    uint32_t length;
    uint32_t first_line;
    uint32_t lines;
};

class CacheRange : public CacheTest, public ::testing::WithParamInterface<RangeCase> {};

} // namespace

TEST_P(CacheRange, TouchesExactlyTheLinesOfTheRangeThenDrains) {
    const RangeCase& range = GetParam();
    QuarnCache_CleanRange(range.address, range.length);
    // The number of touched lines is checked first; together with the loop below it proves that no
    // line outside the range was cleaned.
    ASSERT_EQ(cache.lines().size(), range.lines);
    for (uint32_t index = 0; index < range.lines; ++index) {
        EXPECT_EQ(cache.line(range.first_line + index * 32).clean, 1u) << index;
    }
    EXPECT_EQ(cache.drains(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ranges, CacheRange,
                         ::testing::Values(RangeCase{0x10001F, 1, 0x100000, 1},
                                           RangeCase{0x10001F, 2, 0x100000, 2},
                                           RangeCase{0x100040, 0x100, 0x100040, 8},
                                           RangeCase{0x100044, 0, 0x100040, 1},
                                           RangeCase{0x100021, 0x20, 0x100020, 2}));

TEST_F(CacheTest, EachRangeOperationUsesItsOwnLineOperation) {
    QuarnCache_InvalidateRange(0x200000u, 64);
    QuarnCache_CleanInvalidateRange(0x200040u, 1);
    QuarnCache_CleanRange(hal_fw_ptr(0x200080u), 1);
    // The counts stand for clean, invalidate, and clean with invalidate, in that order. The 64
    // bytes cover two lines, and each of the three calls drains once.
    EXPECT_EQ(cache.line(0x200000), (codecsim::LineCounts{0, 1, 0}));
    EXPECT_EQ(cache.line(0x200020), (codecsim::LineCounts{0, 1, 0}));
    EXPECT_EQ(cache.line(0x200040), (codecsim::LineCounts{0, 0, 1}));
    EXPECT_EQ(cache.line(0x200080), (codecsim::LineCounts{1, 0, 0}));
    EXPECT_EQ(cache.drains(), 3u);
}

TEST_F(CacheTest, WholeCacheLoopsRunUntilNoDirtyLineRemainsThenDrain) {
    cache.set_dirty_lines(3);
    QuarnCache_CleanAll();
    // Three steps clean a dirty line each and the fourth finds none left, which ends the loop. Two
    // dirty lines likewise take three steps.
    EXPECT_EQ(cache.test_clean_steps(), 4u);
    EXPECT_EQ(cache.clean_all_count(), 1u);
    cache.set_dirty_lines(2);
    QuarnCache_CleanInvalidateAll();
    EXPECT_EQ(cache.test_clean_invalidate_steps(), 3u);
    EXPECT_EQ(cache.clean_invalidate_all_count(), 1u);
    EXPECT_EQ(QuarnCache_DrainWriteBuffer(), 0);
    // One drain from each whole-cache loop and one from the explicit call.
    EXPECT_EQ(cache.drains(), 3u);
}

TEST_F(CacheTest, EnableSetsBothCachesAndRoundRobinOnlyWhenAsked) {
    // Starting with the MMU bit set shows that enabling the caches adds bits and keeps those
    // already there.
    cache.control = HAL_CTRL_MMU;
    QuarnCache_Enable(0);
    EXPECT_EQ(cache.control, HAL_CTRL_MMU | HAL_CTRL_ICACHE | HAL_CTRL_DCACHE);
    QuarnCache_Enable(1);
    EXPECT_EQ(cache.control, HAL_CTRL_MMU | HAL_CTRL_ICACHE | HAL_CTRL_DCACHE | HAL_CTRL_ROUND_ROBIN);
    QuarnCache_Enable(2); // bit 0 clear: the replacement bit is left as it is
    EXPECT_NE(cache.control & HAL_CTRL_ROUND_ROBIN, 0u);
}
