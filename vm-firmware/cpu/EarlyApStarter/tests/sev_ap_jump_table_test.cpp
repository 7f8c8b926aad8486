// The SEV-ES AP jump table at 0x80B004: the real-mode far jump through 0x80B00C, aimed at the wake-up
// buffer's segment.
#include <gtest/gtest.h>

#include <cstring>

#include "SevApJumpTable.h"
#include "machine.h"

namespace {

TEST(SevApJumpTableTest, TheJumpAimsAtTheWakeupBuffer) {
    simvm::machine().reset();
    PointApJumpTable(0x87000);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(0x80B004);
    const std::uint8_t jump[] = {0x2E, 0xFF, 0x2E, 0x0C, 0xB0};
    EXPECT_EQ(std::memcmp(bytes, jump, sizeof(jump)), 0);
    std::uint16_t offset = 0xFFFF, segment = 0;
    std::memcpy(&offset, reinterpret_cast<const void*>(0x80B00C), 2);
    std::memcpy(&segment, reinterpret_cast<const void*>(0x80B00E), 2);
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(segment, 0x8700);
}

} // namespace
