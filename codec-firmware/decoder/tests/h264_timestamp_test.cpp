// Timestamps of H.264 pictures that came without one: from the base picture and pic_timing delays, or
// from a fixed frame rate; a timing the SPS leaves zero or absent gives none, and no product overflows.
#include <gtest/gtest.h>

#include "h264_pic_task.h"

namespace {

constexpr uint64_t kInvalid = uint64_t{0x7FFFFFFF} << 32 | 0xFFFFFFFFu;

H264Sps Timing(uint32_t unitsInTick, uint32_t timeScale, uint8_t fixed = 0) {
    H264Sps sps{};
    sps.num_units_in_tick = unitsInTick;
    sps.time_scale = timeScale;
    sps.fixed_frame_rate_flag = fixed;
    return sps;
}

TEST(H264Timestamps, APictureWithoutOneIsPlacedByItsDelaysFromTheBase) {
    H264TimestampBase state{};
    const H264Sps sps = Timing(1001, 60000);
    uint64_t value = 0;
    EXPECT_FALSE(h264DecInterpolateTimestamp(&state, &sps, 1000000, true, true, 0, &value)); // the base
    ASSERT_TRUE(h264DecInterpolateTimestamp(&state, &sps, kInvalid, false, true, 4, &value));
    EXPECT_EQ(value, 1000000u + 66733u); // 1001 x 4 x 10^6 / 60000, rounded
    const H264Sps thousand = Timing(1000, 60000);
    ASSERT_TRUE(h264DecInterpolateTimestamp(&state, &thousand, kInvalid, false, true, 4, &value));
    EXPECT_EQ(value, 1000000u + 66667u);
}

TEST(H264Timestamps, AFixedFrameRateCountsFramesFromTheBase) {
    H264TimestampBase state{};
    const H264Sps sps = Timing(1001, 60000, 1);
    uint64_t value = 0;
    (void)h264DecInterpolateTimestamp(&state, &sps, 0, true, false, 0, &value);
    ASSERT_TRUE(h264DecInterpolateTimestamp(&state, &sps, kInvalid, false, false, 0, &value));
    EXPECT_EQ(value, 33367u); // 1001 x 2 x 10^6 / 60000
    ASSERT_TRUE(h264DecInterpolateTimestamp(&state, &sps, kInvalid, false, false, 0, &value));
    EXPECT_EQ(value, 66733u);
}

TEST(H264Timestamps, UnknownOrHugeTimingGivesNoTimestamp) {
    const struct {
        uint32_t unitsInTick, timeScale, delay;
    } cases[] = {
        {1001, 0, 4},                  // time_scale 0 passes the SPS parse: it would divide by zero
        {0, 60000, 4},                 // no tick
        {0xFFFFFFFFu, 60000, 4},       // absent
        {0xFFFFFFFEu, 1, 0xFFFFFFFEu}, // the product overflows 64 bits
        {1001, 60000, 400},            // more than 5 s from the base
    };
    for (const auto& c : cases) {
        H264TimestampBase state{};
        const H264Sps sps = Timing(c.unitsInTick, c.timeScale, 1);
        uint64_t value = 0;
        (void)h264DecInterpolateTimestamp(&state, &sps, 0, true, true, 0, &value);
        EXPECT_FALSE(h264DecInterpolateTimestamp(&state, &sps, kInvalid, false, true, c.delay, &value))
            << c.unitsInTick << " " << c.timeScale << " " << c.delay;
    }
    H264TimestampBase none{};
    const H264Sps sps = Timing(1001, 60000);
    uint64_t value = 0;
    EXPECT_FALSE(h264DecInterpolateTimestamp(&none, &sps, kInvalid, false, true, 4, &value)); // no base yet
}

} // namespace
