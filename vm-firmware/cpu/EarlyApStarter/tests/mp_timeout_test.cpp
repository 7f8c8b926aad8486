// Time-outs on the ACPI timer: the conversion to ticks on both sides of the overflow bound, a time-out of
// 0 that is no limit (and divides by nothing), and the 24-bit counter's wrap.
#include <gtest/gtest.h>

#include "MpTimeout.h"

namespace {

TEST(MpTimeoutTest, MicrosecondsBecomeTicks) {
    EXPECT_EQ(MicrosecondsToTicks(50000), 178977u);           // 50 ms
    EXPECT_EQ(MicrosecondsToTicks(0xFFFFFFFF), 15374028705u); // about 71 minutes
    // Above MAX_UINT64 / 3,579,545 the product would overflow: whole seconds are converted instead.
    const UINTN huge = 0xFFFFFFFFFFFFFFFFull / 3579545 + 1;
    EXPECT_EQ(MicrosecondsToTicks(huge), (huge / 1000000) * 3579545);
}

TEST(MpTimeoutTest, ZeroIsNoLimit) {
    EXPECT_EQ(MicrosecondsToTicks(0), 0u);
    UINT64 total = 0;
    UINT32 last = 0;
    EXPECT_FALSE(TimeoutElapsedAt(0, &total, &last, 0xFFFFFF));
    EXPECT_FALSE(TimeoutElapsedAt(0, &total, &last, 0x10));
}

TEST(MpTimeoutTest, TheCounterWrapIsCountedOnce) {
    UINT64 total = 0;
    UINT32 last = 0xFFFF00;
    EXPECT_FALSE(TimeoutElapsedAt(0x200, &total, &last, 0x000080)); // 0x180 ticks across the wrap
    EXPECT_EQ(total, 0x180u);
    EXPECT_FALSE(TimeoutElapsedAt(0x200, &total, &last, 0x000100)); // exactly the limit: not yet past it
    EXPECT_TRUE(TimeoutElapsedAt(0x200, &total, &last, 0x000101));
}

} // namespace
