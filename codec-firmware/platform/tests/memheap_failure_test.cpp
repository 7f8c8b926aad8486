// Out of memory: the failure handler runs once, without the heap lock and without being able to recurse, and
// the default handler keeps two failure records for a memory dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "memheap.h"
#include "memheap_fixture.h"
#include "memheap_oracle.h"
#include "memory_map.h"

namespace {

using namespace memheap_test;

using MemHeapFailure = BootedHeapTest;

TEST_F(MemHeapFailure, NoFittingBlockFillsTheFailureRecordsAndReturnsNull) {
    void* first = allocate(0x80000 - 8); // 512 KiB blocks
    allocate(8);
    void* second = allocate(0x40000 - 8);
    allocate(8);
    void* rest = allocate(kHeapSize - 0x80000 - 0x40000 - 32 - 0x10000 - 8); // leaves 64 KiB at the end
    ASSERT_TRUE(first && second && rest);
    release(first);
    release(second);

    EXPECT_EQ(allocate(0x80000), nullptr);
    ASSERT_EQ(memheap_failure_count, 1u);
    const MemHeapFailureRecord& record = memheap_failure_records[0];
    EXPECT_EQ(record.heap, &quarn_system_heap);
    EXPECT_EQ(record.size, 0x80000u);
    MemHeapStats now{};
    task([&] { memheap_GetStats(&quarn_system_heap, &now); });
    EXPECT_EQ(record.stats.block_count, now.block_count);
    EXPECT_EQ(record.stats.free_bytes, 0x80000u - 8 + 0x40000 - 8 + 0x10000 - 8);
    EXPECT_EQ(record.stats.largest_free, 0x80000u - 8);
    EXPECT_EQ(record.stats.total_bytes, kHeapSize);
    std::vector<uint32_t> kept(std::begin(record.largest_free), std::end(record.largest_free));
    std::sort(kept.rbegin(), kept.rend());
    EXPECT_EQ(kept[0], 0x80000u - 8);
    EXPECT_EQ(kept[1], 0x40000u - 8);
    EXPECT_EQ(kept[2], 0x10000u - 8);
    EXPECT_EQ(kept[3], 0u);

    EXPECT_EQ(allocate(kHeapSize), nullptr);
    EXPECT_EQ(allocate(0x90000), nullptr);
    EXPECT_EQ(memheap_failure_count, 3u);
    EXPECT_EQ(memheap_failure_records[1].size, kHeapSize);
    EXPECT_EQ(memheap_failure_records[0].size, 0x80000u);
    // Out of memory leaves the heap as it was.
    expect_well_formed(FW_HEAP_BASE, kHeapSize);
    EXPECT_NE(allocate(0x80000 - 8), nullptr);
}

TEST_F(MemHeapFailure, RecordKeepsTheSixtyFourLargestFreeBlocks) {
    // 80 free blocks of distinct sizes, each walled in by an allocated 16-byte block.
    std::vector<void*> freed;
    std::vector<uint32_t> usable;
    for (uint32_t i = 0; i < 80; ++i) {
        const uint32_t block_size = 32 + 16 * ((i * 37) % 80); // a permutation of 32..1296
        freed.push_back(allocate(block_size - 8));
        usable.push_back(block_size - 8);
        allocate(8);
    }
    allocate(kHeapSize - 100000 - 8 - 16 * 80 - 16 * (80 * 81 / 2 + 80)); // fill most of the rest
    for (void* memory : freed) {
        release(memory);
    }
    const uint32_t largest_free_now = raw_walk(FW_HEAP_BASE, kHeapSize).back().size - 8;
    usable.push_back(largest_free_now);
    EXPECT_EQ(allocate(largest_free_now + 1), nullptr);

    std::sort(usable.rbegin(), usable.rend());
    usable.resize(64);
    const MemHeapFailureRecord& record = memheap_failure_records[0];
    std::vector<uint32_t> kept(std::begin(record.largest_free), std::end(record.largest_free));
    std::sort(kept.rbegin(), kept.rend());
    EXPECT_EQ(kept, usable);
}

// A handler that gives memory back, checking the conditions it runs under.
struct HandlerProbe {
    void* reserve = nullptr;
    int calls = 0;
    bool lock_free_during_call = false;
    bool handler_removed_during_call = false;
    void* nested_result = reinterpret_cast<void*>(1);
};
HandlerProbe probe;

void releasing_handler(MemHeap* heap, uint32_t) {
    probe.calls++;
    probe.lock_free_during_call = heap->lock_object.count == 0;
    probe.handler_removed_during_call = heap->failure_handler == nullptr;
    probe.nested_result = QuarnHeap_Malloc(kHeapSize - 16); // fails again, must not re-enter the handler
    QuarnHeap_Free(probe.reserve);
}

TEST_F(MemHeapFailure, HandlerRunsOnceWithoutTheLockAndTheSecondAttemptUsesWhatItFreed) {
    probe = HandlerProbe{};
    probe.reserve = allocate(0x100000);
    ASSERT_NE(probe.reserve, nullptr);
    void* filler = allocate(kHeapSize - 0x100000 - 16 - 64);
    ASSERT_NE(filler, nullptr);
    quarn_system_heap.failure_handler = releasing_handler;

    void* memory = allocate(0x80000);
    EXPECT_EQ(memory, probe.reserve);
    EXPECT_EQ(probe.calls, 1);
    EXPECT_TRUE(probe.lock_free_during_call);
    EXPECT_TRUE(probe.handler_removed_during_call);
    EXPECT_EQ(probe.nested_result, nullptr);
    EXPECT_EQ(quarn_system_heap.failure_handler, releasing_handler);
    EXPECT_EQ(memheap_failure_count, 0u);
}

TEST_F(MemHeapFailure, WithoutAHandlerAFailedRequestReturnsNullAtOnce) {
    quarn_system_heap.failure_handler = nullptr;
    allocate(kHeapSize - 64);
    EXPECT_EQ(allocate(100), nullptr);
    EXPECT_EQ(memheap_failure_count, 0u);
}

} // namespace
