// The host's buffer region: what it records of the buffers it lends, and the engine windows it refuses.
#include <gtest/gtest.h>

#include "host_buffer_region.h"
#include "machine.h"

namespace {

using codecsim::HostBufferRegion;
using Buffer = HostBufferRegion::Buffer;

// Walks one region through its life: three buffers lent, one given back, then lookups. The calls
// depend on order, since each address follows from the sizes lent before it.
TEST(HostBufferRegion, RecordsEveryBufferItLendsWithItsKind) {
    codecsim::Machine machine;
    HostBufferRegion region(machine);
    const uint32_t input = region.allocate("input", 1000);
    const uint32_t scratch = region.allocate("scratch1", 0x10000);
    const uint32_t plain = region.allocate(16);
    EXPECT_EQ(input, 0x50000000u);
    // 1000 is 0x3E8, which rounds up to 0x400, the offset expected here.
    EXPECT_EQ(scratch, 0x50000400u) << "256-byte aligned after the 1000 bytes";
    region.release(input);
    region.release(0x12345678); // not lent: nothing happens
    // A released buffer leaves buffers(), while given() keeps it in lending order. A buffer lent
    // without a name is listed as "buffer".
    EXPECT_EQ(region.buffers(), (std::vector<Buffer>{{"scratch1", scratch, 0x10000}, {"buffer", plain, 16}}));
    EXPECT_EQ(
        region.given(),
        (std::vector<Buffer>{{"input", input, 1000}, {"scratch1", scratch, 0x10000}, {"buffer", plain, 16}}));
    EXPECT_EQ(region.find(scratch + 0x100, 0x100), (Buffer{"scratch1", scratch, 0x10000}));
    // 0xFF00 + 0x200 = 0x10100, so a range that starts inside but ends 0x100 bytes late finds
    // nothing.
    EXPECT_FALSE(region.find(scratch + 0xFF00, 0x200)) << "runs past the buffer";
}

TEST(HostBufferRegion, RefusesWindowsIntoTheRegionOutsideTheLentBuffers) {
    codecsim::Machine machine;
    HostBufferRegion region(machine);
    const uint32_t output = region.allocate("output", 0x2000);
    const uint32_t given_back = region.allocate("input", 0x100);
    region.release(given_back);
    // A true result means refusal, so EXPECT_FALSE marks an accepted window; the whole buffer and
    // a part of it both pass.
    EXPECT_FALSE(region.check_window(output, 0x2000));
    EXPECT_FALSE(region.check_window(output + 0x1000, 0x800));
    EXPECT_TRUE(region.check_window(output + 0x1000, 0x1001)) << "one byte past the buffer";
    EXPECT_TRUE(region.check_window(given_back, 0x100)) << "the host took it back";
    // The window ends at 0x50000100, so checking its start address alone would miss the overlap.
    EXPECT_TRUE(region.check_window(0x4FFFFF00u, 0x200)) << "reaches into the region from below";
    EXPECT_FALSE(region.check_window(0x20000000u, 0x1000)) << "firmware memory is not the region's business";
    EXPECT_FALSE(region.check_window(0x60000000u, 0x1000));
}

} // namespace
