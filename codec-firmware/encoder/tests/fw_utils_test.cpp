// The encoder's ring queue, bump arena and input list on the simulated processor.
#include <gtest/gtest.h>

#include "pmx_test_machine.h"
#include "quarn_venc_fw_utils.h"

namespace {

using codecsim::RunResult;

// Runs the ring tests inside the simulated firmware, one machine per test. The arena and
// input-list tests further down call their functions directly and do without it.
class FwUtils : public ::testing::Test {
protected:
    // The body must come to rest by itself; a run that ends in any other state fails the test,
    // even when each expectation inside held.
    void Run(std::function<void()> body) { ASSERT_EQ(run.Run(std::move(body)), RunResult::Idle); }
    pmxtest::FirmwareRun run;
};

TEST_F(FwUtils, ARingOfOneHoldsOneElementUntilItIsPopped) {
    Run([] {
        QuarnVencRing ring;
        ASSERT_EQ(QuarnVencRingCreate(&ring, 8, 1, nullptr, 0, 1), 1u);
        // Getting a slot does not publish it. The element counts only after the commit, which
        // returns the same address.
        auto* slot = static_cast<uint32_t*>(QuarnVencRingWriteSlot(&ring));
        ASSERT_NE(slot, nullptr);
        slot[0] = 42;
        EXPECT_EQ(QuarnVencRingCommit(&ring), slot);
        EXPECT_EQ(QuarnVencRingWriteSlot(&ring), nullptr);
        EXPECT_EQ(QuarnVencRingCommit(&ring), nullptr); // full: nothing committed
        EXPECT_EQ(QuarnVencRingPeek(&ring), slot);
        EXPECT_EQ(QuarnVencRingPeekNewest(&ring), slot);
        // One element is both the oldest and the newest, and nothing follows it.
        EXPECT_EQ(QuarnVencRingPeekNext(&ring), nullptr);
        EXPECT_EQ(QuarnVencRingPopClear(&ring), slot);
        // The slot's memory stays with the ring after the pop, so the pointer can still be read
        // until the ring is destroyed.
        EXPECT_EQ(slot[0], 0u);
        EXPECT_EQ(QuarnVencRingPop(&ring), nullptr);
        EXPECT_EQ(QuarnVencRingCount(&ring), 0);
        QuarnVencRingDestroy(&ring);
    });
}

TEST_F(FwUtils, CommitRaisesTheSignalEvenWhenFullAndPeekNextWraps) {
    Run([] {
        SignalEvent* event = nullptr;
        ASSERT_EQ(QuarnSignal_CreateEvent(&event, nullptr), 0);
        QuarnVencRing ring;
        ASSERT_EQ(QuarnVencRingCreate(&ring, 4, 3, event, 0x10, 1), 1u);
        for (uint32_t i = 0; i < 3; ++i) {
            *static_cast<uint32_t*>(QuarnVencRingWriteSlot(&ring)) = i;
            ASSERT_NE(QuarnVencRingCommit(&ring), nullptr);
        }
        (void)QuarnSignal_ClearBits(event, 0x10);
        // The bit was cleared just before, so finding it set afterwards proves that this refused
        // commit raised it. A waiting consumer is thus woken even when nothing was added.
        EXPECT_EQ(QuarnVencRingCommit(&ring), nullptr);
        EXPECT_EQ(QuarnSignal_GetBits(event) & 0x10u, 0x10u);
        (void)QuarnVencRingPop(&ring);
        (void)QuarnVencRingPop(&ring);
        *static_cast<uint32_t*>(QuarnVencRingWriteSlot(&ring)) = 7; // slot 0 again
        (void)QuarnVencRingCommit(&ring);
        // The oldest is in the last slot, the next one in slot 0.
        EXPECT_EQ(*static_cast<uint32_t*>(QuarnVencRingPeek(&ring)), 2u);
        // The read position is slot 2 of three, so the next element is found by wrapping to slot 0
        // and not by stepping past the storage.
        EXPECT_EQ(*static_cast<uint32_t*>(QuarnVencRingPeekNext(&ring)), 7u);
        // The ring holds the event it signals, so it goes first.
        QuarnVencRingDestroy(&ring);
        QuarnSignal_DestroyEvent(&event);
    });
}

TEST_F(FwUtils, TakeDueTakesTheLeadingDueEntriesAndKeepsTheLastValue) {
    Run([] {
        QuarnVencRing ring;
        ASSERT_EQ(QuarnVencRingCreate(&ring, sizeof(VencDynCfgEntry), 8, nullptr, 0, 0), 1u);
        uint32_t value = 99;
        // An empty ring gives -1 and leaves the caller's value untouched, which is how 99
        // survives.
        EXPECT_EQ(QuarnVencRingTakeDue(&ring, 5, &value), -1);
        EXPECT_EQ(value, 99u);
        // Each entry is a value followed by its frame number, queued in rising frame order.
        for (const VencDynCfgEntry e :
             {VencDynCfgEntry{30, 3}, VencDynCfgEntry{50, 5}, VencDynCfgEntry{90, 9}}) {
            *static_cast<VencDynCfgEntry*>(QuarnVencRingWriteSlot(&ring)) = e;
            (void)QuarnVencRingCommit(&ring);
        }
        // Frames 3 and 5 are both due at 5. Both leave the ring, the later value 50 wins over 30,
        // and the result is the one entry still waiting.
        EXPECT_EQ(QuarnVencRingTakeDue(&ring, 5, &value), 1);
        EXPECT_EQ(value, 50u);
        EXPECT_EQ(QuarnVencRingTakeDue(&ring, 9, &value), 0);
        EXPECT_EQ(value, 90u);
        QuarnVencRingDestroy(&ring);
    });
}

TEST(BumpArena, CountsAnAllowancePerPieceAndCarvesOnlyWhatFits) {
    QuarnVencBumpArena counting = QuarnVencBumpCounting();
    // At an alignment of 256 each piece of 100 takes 256. Three make 768, and a further 256 brings
    // the count to 1024.
    QuarnVencBumpCount(&counting, {100, 3, 256});
    EXPECT_EQ(counting.cursor, 256u + 3 * 256);
    // A wrapped total would look like a small need; the largest value cannot be mistaken for one.
    QuarnVencBumpCount(&counting, {0xFFFFFFFF, 2, 256}); // saturates instead of wrapping
    EXPECT_EQ(counting.cursor, 0xFFFFFFFFu);

    QuarnVencBumpArena arena = {0x50000010, 0x110};
    // Aligning 0x50000010 to 256 skips 0xF0 bytes, and 0x11 is rounded up to 0x100. That makes
    // 0x1F0, more than the 0x110 left, and the refusal must not consume anything.
    EXPECT_EQ(QuarnVencBumpAlloc(&arena, 256, 0x11), 0u); // needs 0xF0 + 0x100
    EXPECT_EQ(arena.remaining, 0x110u);
    EXPECT_EQ(QuarnVencBumpAlloc(&arena, 16, 0x100), 0x50000010u);
    EXPECT_EQ(QuarnVencBumpAlloc(&arena, 16, 0x10), 0x50000110u); // exactly the rest
    EXPECT_EQ(arena.remaining, 0u);
    EXPECT_EQ(QuarnVencBumpAlloc(&arena, 16, 1), 0u);
    // A piece whose end would pass the 32-bit space is not handed out.
    QuarnVencBumpArena top = {0xFFFFFF00, 0x200};
    // 0xFFFFFF00 + 0x200 would wrap to 0x100, although the remaining size alone would allow it.
    EXPECT_EQ(QuarnVencBumpAlloc(&top, 256, 0x200), 0u);
}

TEST(InputList, WrapsFromSlot31ToSlot0) {
    QuarnVencInputList list;
    QuarnVencInputListInit(&list, 0);
    uint32_t entry[2];
    void* record = nullptr;
    // Only the address matters: the list hands the record pointer back as it was given.
    int marker = 0;
    for (uint32_t i = 0; i < 40; ++i) {
        ASSERT_EQ(QuarnVencInputListPush(&list, 0, i, i + 100, &marker), 1u);
        ASSERT_EQ(QuarnVencInputListPop(&list, entry, &record), 1u);
        EXPECT_EQ(entry[0], i);
        EXPECT_EQ(entry[1], i + 100);
        EXPECT_EQ(record, &marker);
    }
    // Forty rounds leave the index at 8, so the wrap was crossed once.
    EXPECT_EQ(list.readIndex, 40u % 32);
    // Peeking at an empty list reports 0 and also clears both outputs, which still held the last
    // popped entry.
    EXPECT_EQ(QuarnVencInputListPeek(&list, entry, &record), 0u);
    EXPECT_EQ(entry[0], 0u);
    EXPECT_EQ(record, nullptr);
}

TEST(InputList, AFullListRefusesThe33rdPushAndKeepsItsEntries) {
    QuarnVencInputList list;
    QuarnVencInputListInit(&list, 0);
    for (uint32_t i = 0; i < 32; ++i) {
        ASSERT_EQ(QuarnVencInputListPush(&list, 0, i, 0, nullptr), 1u);
    }
    // All 32 slots are usable, so full and empty have to be told apart by more than equal read and
    // write positions.
    EXPECT_EQ(QuarnVencInputListPush(&list, 0, 99, 0, nullptr), 0u);
    uint32_t entry[2];
    void* record = nullptr;
    for (uint32_t i = 0; i < 32; ++i) {
        ASSERT_EQ(QuarnVencInputListPop(&list, entry, &record), 1u);
        EXPECT_EQ(entry[0], i); // the oldest entry was not overwritten
    }
    EXPECT_EQ(QuarnVencInputListPop(&list, entry, &record), 0u);
}

} // namespace
