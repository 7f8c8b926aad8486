// Closing the rendezvous door while processors still check in: every processor is either counted (its
// arrival succeeded and the BSP waits for it) or turned away, never told it arrived and left uncounted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "Library/SmmCpuSyncLib.h"

namespace {

constexpr unsigned kAps = 3;
constexpr unsigned kRounds = 1000;

// The door closed from a function of its own: gcc 12 with the address sanitizer misplaces a stack slot of
// the caller when an EFIAPI call sits between a range-for's set-up and its loop.
__attribute__((noinline)) UINTN CloseDoor(SMM_CPU_SYNC_CONTEXT* sync) {
    UINTN count = 0;
    SyncCloseDoor(sync, 0, &count);
    return count;
}

void Spin(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
}

TEST(CloseDoorTest, TheCountIsExactlyTheArrivalsThatSucceeded) {
    // A context over semaphores of the test's own (the library's constructor allocates SMRAM).
    alignas(64) volatile UINT32 count = 0;
    volatile UINT32 doorbells[kAps + 1] = {};
    std::vector<std::uint8_t> storage(sizeof(SMM_CPU_SYNC_CONTEXT) + kAps * sizeof(volatile UINT32*));
    auto* sync = reinterpret_cast<SMM_CPU_SYNC_CONTEXT*>(storage.data());
    sync->NumberOfCpus = kAps + 1;
    sync->CpuCount = &count;
    for (unsigned i = 0; i <= kAps; ++i) {
        sync->Run[i] = &doorbells[i];
    }
    // The same threads take part in every round: each waits for the round to begin, arrives after a delay
    // of its own, and reports whether its arrival succeeded.
    std::atomic<int> started{-1};
    std::atomic<unsigned> finished{0};
    std::atomic<unsigned> arrived{0};
    std::vector<std::thread> aps;
    for (unsigned ap = 1; ap <= kAps; ++ap) {
        aps.emplace_back([sync, ap, &started, &finished, &arrived] {
            for (int round = 0; round < static_cast<int>(kRounds); ++round) {
                while (started.load() < round) {
                    std::this_thread::yield();
                }
                Spin((ap * 37 + static_cast<unsigned>(round)) % 200);
                if (SyncArrive(sync, ap) == RETURN_SUCCESS) {
                    arrived.fetch_add(1);
                }
                finished.fetch_add(1);
            }
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool in_time = true;
    for (unsigned round = 0; round < kRounds && in_time; ++round) {
        SyncReset(sync);
        arrived.store(0);
        finished.store(0);
        started.store(static_cast<int>(round));
        Spin(round % 150);
        const UINTN counted = CloseDoor(sync);
        while (finished.load() != kAps && in_time) {
            std::this_thread::yield();
            in_time = std::chrono::steady_clock::now() < deadline;
        }
        ASSERT_TRUE(in_time) << "round " << round << ": the processors did not all check in";
        EXPECT_EQ(counted, arrived.load()) << "round " << round;
        EXPECT_EQ(SmmCpuSyncGetArrivedCpuCount(sync), counted);
        // A second close gives the same count; arriving now is refused.
        EXPECT_EQ(CloseDoor(sync), counted);
        EXPECT_EQ(SyncArrive(sync, 1), RETURN_ABORTED);
    }
    for (std::thread& t : aps) {
        t.join();
    }
}

} // namespace
