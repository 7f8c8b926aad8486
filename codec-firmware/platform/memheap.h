// memheap: the codec firmware's system heap. A segregated-fit allocator over the heap region of the memory
// map with 32 size classes, boundary tags for merging neighbours and a 16-bit check value in every block
// header, keyed by words the host writes into the boot parameter block at each boot. Overwritten headers,
// double frees and foreign pointers stop the firmware through assert_loop (source "memheap").
//
// All changes happen under the heap's lock, a kernel critical section: any task may allocate and free,
// interrupt handlers may not.
#pragma once

#include <cstddef>
#include <cstdint>

#include "memheap_class.h"
#include "orx.h"

// Block header inside the heap region. Every block starts on a 16-byte boundary and its size is a multiple of
// 16, at least 16. The caller's memory of an allocated block starts at byte 8.
struct MemBlockHeader {
    uint16_t check; // free: xor of the halves at bytes 2..11 and the free guard; allocated: bytes 2..7, alloc
                    // guard
    uint8_t slack;  // allocated: block size - request - 8 (0..15); free: 0
    uint8_t state; // low nibble MEMHEAP_STATE_FREE or MEMHEAP_STATE_ALLOCATED; high nibble MEMHEAP_STATE_LAST
    uint32_t size; // block size in bytes, header included
    uint32_t next; // free block only: next block of its class list (firmware address, 0 at the end)
};
static_assert(sizeof(MemBlockHeader) == 12);
static_assert(offsetof(MemBlockHeader, check) == 0 && offsetof(MemBlockHeader, slack) == 2);
static_assert(offsetof(MemBlockHeader, state) == 3 && offsetof(MemBlockHeader, size) == 4);
static_assert(offsetof(MemBlockHeader, next) == 8);

inline constexpr uint8_t MEMHEAP_STATE_ALLOCATED = 0x00;
inline constexpr uint8_t MEMHEAP_STATE_FREE = 0x01;
inline constexpr uint8_t MEMHEAP_STATE_USE_MASK = 0x0F;
inline constexpr uint8_t MEMHEAP_STATE_LAST = 0x10;

inline constexpr uint32_t MEMHEAP_ALIGN = 16;
inline constexpr uint32_t MEMHEAP_HEADER_BYTES = 8;
inline constexpr uint32_t MEMHEAP_MIN_BLOCK = 16;
inline constexpr uint32_t MEMHEAP_MODE_CLASS_LISTS = 2;
inline constexpr uint32_t MEMHEAP_CHECK_SLOTS = 31;
inline constexpr uint32_t MEMHEAP_CHECK_SLOT_UNUSED = 0xFFFFFFFFu;
inline constexpr uint32_t MEMHEAP_FAILURE_RECORDS = 2;
inline constexpr uint32_t MEMHEAP_FAILURE_LARGEST_FREE = 64;
inline constexpr uint32_t MEMHEAP_NULL_FREE_CALLERS = 20;

struct MemHeap;
using MemHeapFailureHandler = void (*)(MemHeap* heap, uint32_t size);
// Returns 0 when the lock was taken or given back, non-zero when the heap has no lock object.
using MemHeapLockFunction = int (*)(MemHeap* heap);

// One size class: free blocks in ascending size order (tail = largest), linked through their next fields.
struct MemHeapClassList {
    uint32_t head; // firmware address of the first block, 0 when empty
    uint32_t tail;
    uint16_t next_non_empty; // this class while it has blocks; else the nearest larger class that had some
    uint32_t count;
};

struct MemHeap {
    uint32_t check_word;   // boot parameter word 0
    uint32_t region_start; // firmware address of the first block, 16-byte aligned
    uint32_t most_recent;  // sequential-fit mode only; unused with class lists
    uint32_t block_count;  // allocated and free blocks in the region
    uint32_t heap_size;    // region size in bytes, multiple of 16
    uint32_t bytes_in_use; // sum of the requested sizes of live allocations
    uint32_t high_water;   // highest bytes_in_use seen
    uint32_t largest_request;
    MemHeapFailureHandler failure_handler;
    MemHeapLockFunction lock;
    MemHeapLockFunction unlock;
    OrxCritSect lock_object;
    MemHeapClassList classes[MEMHEAP_CLASS_COUNT];
    uint32_t mode_flags;  // MEMHEAP_MODE_CLASS_LISTS
    uint16_t free_guard;  // high half of boot parameter word 1
    uint16_t alloc_guard; // low half of boot parameter word 1
    uint16_t slot;        // this heap's entry in memheap_check_table
};

struct MemHeapStats {
    uint32_t total_bytes; // header + requested + free usable + slack
    uint32_t block_count;
    uint32_t allocated_count;
    uint32_t header_bytes;    // 8 per block
    uint32_t requested_bytes; // requested sizes of allocated blocks
    uint32_t free_bytes;      // usable sizes (size - 8) of free blocks
    uint32_t slack_bytes;
    uint32_t largest_free; // largest usable free block
    uint32_t high_water;
    uint32_t largest_request;
};
static_assert(sizeof(MemHeapStats) == 40);
static_assert(offsetof(MemHeapStats, largest_free) == 28 && offsetof(MemHeapStats, largest_request) == 36);

// Filled by QuarnHeap_RecordFailure for the first failed requests, for inspection in a memory dump.
struct MemHeapFailureRecord {
    MemHeap* heap;
    uint32_t size;
    MemHeapStats stats;
    uint32_t largest_free[MEMHEAP_FAILURE_LARGEST_FREE]; // usable sizes of the 64 largest free blocks
};

// The system heap (heap 0) and the records kept beside every heap.
extern MemHeap quarn_system_heap;
extern uint32_t memheap_check_table[MEMHEAP_CHECK_SLOTS]; // 0xFFFFFFFF while unused
extern uint16_t memheap_check_count;                      // heaps initialised so far
extern MemHeapFailureRecord memheap_failure_records[MEMHEAP_FAILURE_RECORDS];
extern uint32_t memheap_failure_count;
extern OrxTcb* memheap_null_free_callers[MEMHEAP_NULL_FREE_CALLERS]; // ring of the last tasks that freed null
extern uint32_t memheap_null_free_next;

// Makes [region_start, region_end) the system heap; called once at start-up, before the kernel runs.
void QuarnHeap_Init(uint32_t region_start, uint32_t region_end);
// At least size bytes aligned to 8 (the block is aligned to 16), or null. Task level only.
[[nodiscard]] void* QuarnHeap_Malloc(uint32_t size);
// Gives back memory from QuarnHeap_Malloc. Task level only; null and foreign addresses are fatal.
void QuarnHeap_Free(void* address);
[[nodiscard]] uint32_t QuarnHeap_BytesInUse();
// Walks every block under the heap lock and fills record; an inconsistent heap is fatal.
void memheap_GetStats(MemHeap* heap, MemHeapStats* record);
// The default failure handler: records the first failures, counts all of them.
void QuarnHeap_RecordFailure(MemHeap* heap, uint32_t size);
