// Spin locks: the two legal values, a corrupted lock stopping at an assertion, and the cache-line size
// that keeps each lock alone in its line.
#include <gtest/gtest.h>

#include "Library/SynchronizationLib.h"
#include "machine.h"

namespace {

// A handler that returns true lets a test run on past an assertion and count the stops. The
// simulated machine is shared, so it is reset before each test and the handler removed after it.
class SpinLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        simvm::machine().reset();
        simvm::machine().set_dead_loop_handler([](const simvm::DeadLoopStop&) { return true; });
    }
    void TearDown() override { simvm::machine().set_dead_loop_handler(nullptr); }
};

TEST_F(SpinLockTest, ALockIsTakenOnceAndReleased) {
    SPIN_LOCK lock = 0;
    SpinLockInit(&lock);
    EXPECT_EQ(lock, 1u);
    EXPECT_TRUE(AcquireSpinLockOrFail(&lock));
    EXPECT_EQ(lock, 2u);
    EXPECT_FALSE(AcquireSpinLockOrFail(&lock));
    SpinLockRelease(&lock);
    EXPECT_EQ(SpinLockAcquire(&lock), &lock);
    EXPECT_EQ(simvm::machine().dead_loop_entries(), 0u);
}

// A lock of 0 is neither free nor taken: the check asserts, and the exchange, which expects 1,
// then fails as well.
TEST_F(SpinLockTest, ACorruptedLockIsAnAssertion) {
    SPIN_LOCK lock = 0;
    EXPECT_FALSE(AcquireSpinLockOrFail(&lock));
    EXPECT_EQ(simvm::machine().dead_loop_entries(), 1u);
    EXPECT_NE(simvm::machine().debug_console().output().find(
                  "LockValue == ((UINTN) 2) || LockValue == ((UINTN) 1)"),
              std::string::npos);
    // Release checks the old value before storing, so 7 is reported as the second stop.
    lock = 7;
    SpinLockRelease(&lock);
    EXPECT_EQ(simvm::machine().dead_loop_entries(), 2u);
}

struct LineCase {
    const char* Name;
    std::uint32_t Eax, Ebx;
    UINTN Size;
};

// Covers both multipliers and the floor. Model 6 with a field of 4 gives 4 x 16 = 64, model 5 with
// 8 gives 8 x 8 = 64, and a field of 2 gives 16, raised to 32.
TEST_F(SpinLockTest, TheSlotIsTheCacheLineTheProcessorReports) {
    const LineCase cases[] = {
        {"CLFLUSH line 8 (x 8)", 0x000A0F11, 0x00000800, 64},
        {"family 0xF, model 4: x 16", 0x00000F41, 0x00000800, 128},
        {"family 0xF, model 6: x 16", 0x00000F61, 0x00000400, 64},
        {"family 0xF, model 5: x 8", 0x00000F51, 0x00000800, 64},
        {"a line of 16 bytes is raised to 32", 0x000A0F11, 0x00000200, 32},
    };
    for (const LineCase& c : cases) {
        simvm::GuestConfig config = simvm::GuestConfig::of(simvm::GuestKind::Plain);
        // Leaf 1, subleaf 0 is the one SpinLockProperties reads; EAX carries the signature and EBX
        // the line size.
        config.Cpuid[{1, 0}] = simvm::CpuidResult{c.Eax, c.Ebx, 0, 0};
        simvm::machine().reset(config);
        EXPECT_EQ(SpinLockProperties(), c.Size) << c.Name;
    }
}

} // namespace
