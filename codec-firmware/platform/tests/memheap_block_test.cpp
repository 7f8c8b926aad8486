// Block format, splitting, merging and reuse of the system heap, checked against the raw bytes of the region.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "memheap.h"
#include "memheap_fixture.h"
#include "memheap_oracle.h"
#include "memory_map.h"

namespace {

using namespace memheap_test;

// A block starts 8 bytes before the memory handed out: check, slack and state fill the first four
// bytes, the size the next four. A free block's next link sits at block + 8, so it shares its
// bytes with the caller's memory once the block is allocated.
uint32_t block_of(void* memory) {
    return hal_fw_addr(memory) - 8;
}

class MemHeapBlocks : public BootedHeapTest {
protected:
    // Holds both after start-up and after everything was freed. State 0x11 combines free (low
    // nibble 1) with last block (high nibble 1), and the footer in the final 8 bytes repeats the
    // check word and the size.
    void expect_single_free_block() {
        const RawBlock block = raw_block(FW_HEAP_BASE);
        EXPECT_EQ(block.size, kHeapSize);
        EXPECT_EQ(block.state, 0x11);
        EXPECT_EQ(block.slack, 0);
        EXPECT_EQ(block.next, 0u);
        EXPECT_EQ(block.check, expected_free_check(FW_HEAP_BASE));
        EXPECT_EQ(raw_word(FW_HEAP_END - 8), kCheckWord);
        EXPECT_EQ(raw_word(FW_HEAP_END - 4), kHeapSize);
        EXPECT_EQ(quarn_system_heap.block_count, 1u);
    }
};

TEST_F(MemHeapBlocks, InitMakesTheRegionOneFreeBlockKeyedByTheBootParameters) {
    expect_single_free_block();
    EXPECT_EQ(quarn_system_heap.check_word, kCheckWord);
    // The second boot word, 0xC3A53C5A, is split: the high half guards free headers and the low
    // half allocated ones, so the same header bytes give different check values in the two states.
    EXPECT_EQ(quarn_system_heap.free_guard, kFreeGuard);
    EXPECT_EQ(quarn_system_heap.alloc_guard, kAllocGuard);
    EXPECT_EQ(quarn_system_heap.mode_flags, 2u);
    EXPECT_EQ(quarn_system_heap.slot, 0);
    EXPECT_EQ(memheap_check_count, 1);
    EXPECT_EQ(memheap_check_table[0], kCheckWord);
    EXPECT_EQ(memheap_check_table[1], 0xFFFFFFFFu);
    EXPECT_EQ(quarn_system_heap.failure_handler, &QuarnHeap_RecordFailure);
    // The 2 MiB region is in the top class, and every class leads there.
    for (const MemHeapClassList& list : quarn_system_heap.classes) {
        // next_non_empty names the first class at or above its own that holds a block, so with a
        // single block in class 31 all the links agree.
        EXPECT_EQ(list.next_non_empty, 31);
    }
    EXPECT_EQ(quarn_system_heap.classes[31].head, FW_HEAP_BASE);
}

// The start rounds up and the size rounds down, so the heap never reaches outside the range it was
// given. Here the end lies 0xFFED bytes past the aligned start, and clearing the low four bits
// leaves 0xFFE0.
TEST_F(MemHeapBlocks, InitAlignsAnOddRegionToSixteenBytes) {
    const uint32_t start = FW_HEAP_BASE + 5;
    const uint32_t end = FW_HEAP_BASE + 0x10000 - 3;
    ASSERT_FALSE(machine.boot(start, end));
    EXPECT_EQ(quarn_system_heap.region_start, FW_HEAP_BASE + 16);
    EXPECT_EQ(quarn_system_heap.heap_size, (end - (FW_HEAP_BASE + 16)) & ~15u);
    const RawBlock block = raw_block(FW_HEAP_BASE + 16);
    EXPECT_EQ(block.size, quarn_system_heap.heap_size);
    EXPECT_EQ(block.state, 0x11);
    // 0xFFE0 bytes are class 28: classes 0..28 lead to it.
    EXPECT_EQ(quarn_system_heap.heap_size, 0xFFE0u);
    EXPECT_EQ(quarn_system_heap.classes[0].next_non_empty, 28);
    EXPECT_EQ(quarn_system_heap.classes[28].next_non_empty, 28);
}

TEST_F(MemHeapBlocks, RequestSizesRoundToBlocksWithExactHeadersAndRemainders) {
    struct Case {
        uint32_t request;
        uint32_t block_size;
    };
    // The block size is the request plus the 8-byte header, rounded up to a multiple of 16. A
    // request of 8 fits 16 exactly, while 9 needs 17 and gets 32; 1000 again fits exactly, in
    // 1008.
    for (const Case& c :
         {Case{1, 16}, Case{8, 16}, Case{9, 32}, Case{24, 32}, Case{25, 48}, Case{1000, 1008}}) {
        SCOPED_TRACE(testing::Message() << "request " << c.request);
        // Booting again for each case means that every request is cut from the front of one
        // untouched free block, which is why the address is the region start each time.
        ASSERT_FALSE(machine.boot());
        void* memory = allocate(c.request);
        ASSERT_NE(memory, nullptr);
        const uint32_t block = block_of(memory);
        EXPECT_EQ(block, FW_HEAP_BASE);
        EXPECT_EQ(hal_fw_addr(memory) % 8, 0u);
        const RawBlock header = raw_block(block);
        EXPECT_EQ(header.size, c.block_size);
        EXPECT_EQ(header.state, 0x00);
        // Slack is what rounding added: request 9 in a 32-byte block leaves 32 - 9 - 8 = 15, the
        // largest possible value. It lets the requested size be recovered from the header.
        EXPECT_EQ(header.slack, c.block_size - c.request - 8);
        EXPECT_EQ(header.check, expected_alloc_check(block));
        // An allocated block has no footer. In a 16-byte block these two words are the whole of
        // the caller's memory.
        EXPECT_EQ(raw_word(block + c.block_size - 8), 0u);
        EXPECT_EQ(raw_word(block + c.block_size - 4), 0u);

        // The remainder behind the cut takes over the last-block flag and gets a header of its
        // own, and the footer at the region's end must now give the reduced size.
        const RawBlock rest = raw_block(block + c.block_size);
        EXPECT_EQ(rest.size, kHeapSize - c.block_size);
        EXPECT_EQ(rest.state, 0x11);
        EXPECT_EQ(rest.next, 0u);
        EXPECT_EQ(rest.check, expected_free_check(rest.address));
        EXPECT_EQ(raw_word(FW_HEAP_END - 4), rest.size);
        EXPECT_EQ(quarn_system_heap.block_count, 2u);
        EXPECT_EQ(QuarnHeap_BytesInUse(), c.request);
        expect_well_formed(FW_HEAP_BASE, kHeapSize);
    }
}

TEST_F(MemHeapBlocks, ZeroAndOversizedRequestsReturnNullWithoutTheFailureHandler) {
    // The two largest values would wrap in 32 bits when the header and rounding are added:
    // 0xFFFFFFF0 + 8 + 15 comes out as 7, which rounds down to a block size of 0. They have to be
    // refused before that arithmetic is relied on.
    for (uint32_t request : {0u, kHeapSize + 1, 0xFFFFFFF0u, 0xFFFFFFFFu}) {
        EXPECT_EQ(allocate(request), nullptr) << "request " << request;
    }
    EXPECT_EQ(memheap_failure_count, 0u);
    expect_single_free_block();
}

TEST_F(MemHeapBlocks, FreeMergesWithBothNeighboursThroughBoundaryTags) {
    void* keep = allocate(40);   // 48-byte block, stays allocated so the heap is not rebuilt
    void* left = allocate(100);  // 112
    void* middle = allocate(8);  // 16
    void* right = allocate(200); // 208
    ASSERT_TRUE(keep && left && middle && right);
    const uint32_t left_block = block_of(left);

    // The left block has allocated neighbours on both sides and stays alone, so four blocks
    // remain: keep, left, middle, and right joined with the rest.
    release(left);
    release(right); // merges with the free rest of the region
    EXPECT_EQ(quarn_system_heap.block_count, 4u);
    EXPECT_EQ(raw_block(block_of(right)).size, kHeapSize - 48 - 112 - 16);
    expect_well_formed(FW_HEAP_BASE, kHeapSize);

    release(middle); // joins the left block, itself and the right block into one
    EXPECT_EQ(quarn_system_heap.block_count, 2u);
    const RawBlock merged = raw_block(left_block);
    EXPECT_EQ(merged.size, kHeapSize - 48);
    EXPECT_EQ(merged.state, 0x11);
    EXPECT_EQ(merged.check, expected_free_check(left_block));
    // The absorbed headers and the footer between the left and middle blocks are gone.
    EXPECT_EQ(raw_word(block_of(middle)), 0u);
    EXPECT_EQ(raw_word(block_of(middle) + 4), 0u);
    EXPECT_EQ(raw_word(block_of(middle) - 4), 0u);
    EXPECT_EQ(raw_word(block_of(right) + 4), 0u);
    expect_well_formed(FW_HEAP_BASE, kHeapSize);
    EXPECT_EQ(QuarnHeap_BytesInUse(), 40u);
}

// The header and next link take 12 of the 16 bytes, leaving room for just the size word. A check
// word at block + 8 would overwrite the next link.
TEST_F(MemHeapBlocks, SixteenByteFreeBlockKeepsOnlyItsSizeAsFooter) {
    void* a = allocate(4);
    void* b = allocate(4);
    void* c = allocate(4);
    ASSERT_TRUE(a && b && c);
    release(b);
    const uint32_t block = block_of(b);
    EXPECT_EQ(raw_word(block + 12), 16u);
    EXPECT_EQ(raw_block(block).check, expected_free_check(block));
    // The size word just before c leads back to b, and the free rest behind c is joined in the
    // same call, so only a and one free block remain.
    release(c); // merges backwards over the 16-byte block, whose footer has no check word
    const RawBlock merged = raw_block(block);
    EXPECT_EQ(merged.size, kHeapSize - 16);
    EXPECT_EQ(quarn_system_heap.block_count, 2u);
    expect_well_formed(FW_HEAP_BASE, kHeapSize);
}

TEST_F(MemHeapBlocks, EqualSizedFreeBlocksAreReusedLastFreedFirst) {
    std::vector<void*> blocks;
    for (int i = 0; i < 6; ++i) {
        blocks.push_back(allocate(i % 2 == 0 ? 56 : 8)); // 64-byte blocks kept apart by 16-byte ones
    }
    release(blocks[0]);
    release(blocks[2]);
    release(blocks[4]);
    // All three blocks have the same size and fit exactly, so the order they come back in shows
    // the list order alone.
    EXPECT_EQ(allocate(56), blocks[4]);
    EXPECT_EQ(allocate(56), blocks[2]);
    EXPECT_EQ(allocate(56), blocks[0]);
}

TEST_F(MemHeapBlocks, ClassListsStayAscendingAndTheSmallestFittingBlockIsTaken) {
    // Free blocks of 208, 160 and 240 bytes (classes 8 and 9), each walled in by a 16-byte block.
    void* big = allocate(232);
    // These walls are never released; without them the freed neighbours would merge and the three
    // sizes would disappear.
    allocate(8);
    void* small = allocate(152);
    allocate(8);
    void* mid = allocate(200);
    allocate(8);
    release(mid);
    release(big);
    release(small);
    const MemHeapClassList& class8 = quarn_system_heap.classes[8]; // 193..224
    EXPECT_EQ(class8.count, 1u);
    EXPECT_EQ(class8.head, block_of(mid));
    const MemHeapClassList& class9 = quarn_system_heap.classes[9]; // 225..256
    EXPECT_EQ(class9.head, block_of(big));
    EXPECT_EQ(quarn_system_heap.classes[7].head, block_of(small));
    // A 180-byte block is class 7 (<=192); the 160-byte block there is too small, so the next class serves.
    EXPECT_EQ(allocate(172), mid);
    // Taking the 208-byte block empties class 8, so its link has to move on to class 9, where the
    // 240-byte block still waits. Class 7 keeps pointing to itself because the 160-byte block was
    // passed over, not removed.
    EXPECT_EQ(quarn_system_heap.classes[8].count, 0u);
    EXPECT_EQ(quarn_system_heap.classes[8].next_non_empty, 9);
    EXPECT_EQ(quarn_system_heap.classes[7].next_non_empty, 7);
    expect_well_formed(FW_HEAP_BASE, kHeapSize);
}

TEST_F(MemHeapBlocks, FreeingEverythingRebuildsOneBlock) {
    std::vector<void*> live;
    for (uint32_t size : {5u, 300u, 17u, 4096u, 64u, 1u, 70000u, 33u}) {
        live.push_back(allocate(size));
    }
    // The mixed order makes blocks merge backwards, forwards, on both sides or not at all before
    // the last release leaves nothing allocated.
    for (size_t i : {3u, 0u, 6u, 7u, 1u, 5u, 2u, 4u}) {
        release(live[i]);
    }
    expect_single_free_block();
    EXPECT_EQ(QuarnHeap_BytesInUse(), 0u);
    // The high-water mark adds up requested bytes, not block sizes, and like the largest request
    // it survives the freeing of everything.
    EXPECT_EQ(quarn_system_heap.high_water, 5u + 300 + 17 + 4096 + 64 + 1 + 70000 + 33);
    EXPECT_EQ(quarn_system_heap.largest_request, 70000u);
    for (uint32_t c = 0; c < 31; ++c) {
        EXPECT_EQ(quarn_system_heap.classes[c].count, 0u);
    }
    EXPECT_EQ(quarn_system_heap.classes[31].count, 1u);
}

// The blocks are 16, 112 (free), 48 and the free rest. Four headers of 8, 31 requested bytes and 7
// + 10 slack make 80, and the free bytes are kHeapSize - 80, so the parts add up to the whole
// region. The high-water mark of 131 dates from before b was released.
TEST_F(MemHeapBlocks, StatisticsWalkAccountsForEveryByte) {
    void* a = allocate(1);
    void* b = allocate(100);
    allocate(30);
    release(b);
    (void)a;
    MemHeapStats stats{};
    task([&] { memheap_GetStats(&quarn_system_heap, &stats); });
    EXPECT_EQ(stats.block_count, 4u);
    EXPECT_EQ(stats.allocated_count, 2u);
    EXPECT_EQ(stats.header_bytes, 32u);
    EXPECT_EQ(stats.requested_bytes, 31u);
    EXPECT_EQ(stats.slack_bytes, (16u - 1 - 8) + (48u - 30 - 8));
    EXPECT_EQ(stats.free_bytes, (112u - 8) + (kHeapSize - 16 - 112 - 48 - 8));
    EXPECT_EQ(stats.largest_free, kHeapSize - 16 - 112 - 48 - 8);
    EXPECT_EQ(stats.total_bytes, kHeapSize);
    EXPECT_EQ(stats.high_water, 131u);
    EXPECT_EQ(stats.largest_request, 100u);
}

} // namespace
