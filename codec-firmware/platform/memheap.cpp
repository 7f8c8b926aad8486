// The system heap: block format, class lists, boundary-tag merging and the consistency checks. Blocks are
// addressed by firmware address throughout; next links and footers hold firmware addresses, never pointers.
#include "memheap.h"

#include "hal_boot.h"
#include "hal_memory.h"
#include "memory_map.h"
#include "quarn_fatal.h"

MemHeap quarn_system_heap;
uint32_t memheap_check_table[MEMHEAP_CHECK_SLOTS] = {
    0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu,
    0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu,
    0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu,
    0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
static_assert(sizeof(memheap_check_table) / sizeof(memheap_check_table[0]) == MEMHEAP_CHECK_SLOTS);
uint16_t memheap_check_count;
MemHeapFailureRecord memheap_failure_records[MEMHEAP_FAILURE_RECORDS];
uint32_t memheap_failure_count;
OrxTcb* memheap_null_free_callers[MEMHEAP_NULL_FREE_CALLERS];
uint32_t memheap_null_free_next;

namespace {
uint32_t memheap_generation;
} // namespace

// Every broken invariant stops the firmware with this file's name and the line of the check. The condition is
// tested here so that a check that holds costs no call on the allocation path.
#define MEMHEAP_CHECK(condition)                                                                             \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            assert_loop(0, __LINE__, "memheap", nullptr);                                                    \
        }                                                                                                    \
    } while (0)

namespace {

MemBlockHeader* header(uint32_t block) {
    return hal_fw_ptr_as<MemBlockHeader>(block);
}

uint32_t& word_at(uint32_t address) {
    return *hal_fw_ptr_as<uint32_t>(address);
}

uint32_t region_end(const MemHeap* heap) {
    return heap->region_start + heap->heap_size;
}

// True when a whole minimum-size block starting at block lies inside the region, so its header is readable.
bool in_region(const MemHeap* heap, uint32_t block) {
    return block >= heap->region_start && block < region_end(heap) &&
           region_end(heap) - block >= MEMHEAP_MIN_BLOCK;
}

bool is_free(const MemBlockHeader* h) {
    return (h->state & MEMHEAP_STATE_USE_MASK) == MEMHEAP_STATE_FREE;
}

bool is_last(const MemBlockHeader* h) {
    return (h->state & MEMHEAP_STATE_LAST) != 0;
}

// The check values xor the little-endian 16-bit halves of the covered bytes with a guard.
uint16_t halves_of(uint32_t value) {
    return static_cast<uint16_t>((value & 0xFFFFu) ^ (value >> 16));
}

uint16_t free_check(const MemHeap* heap, const MemBlockHeader* h) {
    const uint16_t slack_state = static_cast<uint16_t>(h->slack | (h->state << 8));
    return static_cast<uint16_t>(slack_state ^ halves_of(h->size) ^ halves_of(h->next) ^ heap->free_guard);
}

uint16_t allocated_check(const MemHeap* heap, const MemBlockHeader* h) {
    const uint16_t slack_state = static_cast<uint16_t>(h->slack | (h->state << 8));
    return static_cast<uint16_t>(slack_state ^ halves_of(h->size) ^ heap->alloc_guard);
}

void seal_free(const MemHeap* heap, uint32_t block) {
    MemBlockHeader* h = header(block);
    h->check = free_check(heap, h);
}

void verify_free(const MemHeap* heap, uint32_t block) {
    const MemBlockHeader* h = header(block);
    MEMHEAP_CHECK(h->check == free_check(heap, h));
}

// Boundary tag of a free block: {check word, size} in its last 8 bytes; a 16-byte block has room only for the
// size, in its last word.
void write_footer(const MemHeap* heap, uint32_t block, uint32_t size) {
    word_at(block + size - 4) = size;
    if (size > MEMHEAP_MIN_BLOCK) {
        word_at(block + size - 8) = heap->check_word;
    }
}

void clear_footer(uint32_t block, uint32_t size) {
    word_at(block + size - 4) = 0;
    if (size > MEMHEAP_MIN_BLOCK) {
        word_at(block + size - 8) = 0;
    }
}

void clear_words(uint32_t address, uint32_t bytes) {
    for (uint32_t offset = 0; offset < bytes; offset += 4) {
        word_at(address + offset) = 0;
    }
}

void lock_heap(MemHeap* heap) {
    MEMHEAP_CHECK(heap->lock != nullptr);
    MEMHEAP_CHECK(heap->lock(heap) == 0);
}

void unlock_heap(MemHeap* heap) {
    MEMHEAP_CHECK(heap->unlock != nullptr);
    MEMHEAP_CHECK(heap->unlock(heap) == 0);
}

int crit_sect_lock(MemHeap* heap) {
    if (heap == nullptr) {
        return -1;
    }
    orx_enter_crit_sect(&heap->lock_object);
    return 0;
}

int crit_sect_unlock(MemHeap* heap) {
    if (heap == nullptr) {
        return -1;
    }
    orx_leave_crit_sect(&heap->lock_object);
    return 0;
}

void verify_check_word(const MemHeap* heap) {
    MEMHEAP_CHECK(heap->slot < MEMHEAP_CHECK_SLOTS && heap->check_word == memheap_check_table[heap->slot]);
}

// A class that became empty: every class from it downwards that pointed to it now points where the class
// above it points. The top class keeps pointing to itself.
void retarget_emptied(MemHeap* heap, uint32_t emptied) {
    if (emptied >= MEMHEAP_TOP_CLASS) {
        return;
    }
    const uint16_t target = heap->classes[emptied + 1].next_non_empty;
    for (uint32_t c = emptied + 1; c-- > 0;) {
        if (heap->classes[c].next_non_empty != emptied) {
            break;
        }
        heap->classes[c].next_non_empty = target;
    }
}

// Removes block from class c's list; previous is its predecessor in the list (0 when it is the head).
void unlink(MemHeap* heap, uint32_t c, uint32_t block, uint32_t previous) {
    MemHeapClassList& list = heap->classes[c];
    const uint32_t next = header(block)->next;
    if (previous == 0) {
        list.head = next;
    } else {
        header(previous)->next = next;
        seal_free(heap, previous);
    }
    if (list.tail == block) {
        list.tail = previous;
    }
    list.count--;
    if (list.count == 0) {
        retarget_emptied(heap, c);
    }
}

// Takes a free block that a merge absorbs out of its class list.
void unlink_merged(MemHeap* heap, uint32_t block) {
    const uint32_t c = memheap_class(header(block)->size);
    uint32_t previous = 0;
    uint32_t current = heap->classes[c].head;
    while (current != block) {
        MEMHEAP_CHECK(current != 0 && in_region(heap, current));
        previous = current;
        current = header(current)->next;
    }
    unlink(heap, c, block, previous);
}

// Links a free block into its class list before the first block that is not smaller, so that among blocks of
// equal size the most recently freed comes first.
void insert(MemHeap* heap, uint32_t block) {
    MemBlockHeader* h = header(block);
    const uint32_t c = memheap_class(h->size);
    MemHeapClassList& list = heap->classes[c];
    if (list.count == 0) {
        list.head = block;
        list.tail = block;
        h->next = 0;
        list.count = 1;
        list.next_non_empty = static_cast<uint16_t>(c);
        for (uint32_t below = c; below-- > 0;) {
            if (heap->classes[below].count != 0) {
                break;
            }
            heap->classes[below].next_non_empty = static_cast<uint16_t>(c);
        }
        return;
    }
    uint32_t previous = 0;
    uint32_t current = list.head;
    while (current != 0) {
        MEMHEAP_CHECK(in_region(heap, current));
        const MemBlockHeader* ch = header(current);
        if (ch->size >= h->size) {
            break;
        }
        previous = current;
        current = ch->next;
    }
    h->next = current;
    if (previous == 0) {
        list.head = block;
    } else {
        verify_free(heap, previous);
        header(previous)->next = block;
        seal_free(heap, previous);
    }
    if (current == 0) {
        list.tail = block;
    }
    list.count++;
}

// Makes the whole region one free block carrying the last-block flag, with empty class lists around it.
void make_single_block(MemHeap* heap) {
    const uint32_t block = heap->region_start;
    clear_words(block, sizeof(MemBlockHeader));
    MemBlockHeader* h = header(block);
    h->size = heap->heap_size;
    h->state = MEMHEAP_STATE_LAST | MEMHEAP_STATE_FREE;
    heap->block_count = 1;
    for (MemHeapClassList& list : heap->classes) {
        list = MemHeapClassList{};
    }
    insert(heap, block);
    write_footer(heap, block, h->size);
    seal_free(heap, block);
}

// One allocation attempt under the lock: the block address of a block of at least needed bytes, or 0.
uint32_t take_block(MemHeap* heap, uint32_t needed, uint32_t size) {
    verify_check_word(heap);
    uint32_t k = heap->classes[memheap_class(needed)].next_non_empty;
    if (heap->classes[k].count == 0) {
        return 0;
    }
    const uint32_t tail = heap->classes[k].tail;
    MEMHEAP_CHECK(in_region(heap, tail));
    verify_free(heap, tail);
    if (header(tail)->size < needed && k < MEMHEAP_TOP_CLASS) {
        k = heap->classes[k + 1].next_non_empty;
    }

    uint32_t previous = 0;
    uint32_t block = heap->classes[k].head;
    while (block != 0) {
        MEMHEAP_CHECK(in_region(heap, block));
        const MemBlockHeader* bh = header(block);
        if (bh->size >= needed) {
            break;
        }
        previous = block;
        block = bh->next;
    }
    if (block == 0) {
        return 0;
    }
    verify_free(heap, block);
    unlink(heap, k, block, previous);

    MemBlockHeader* h = header(block);
    if (h->size > needed) {
        const uint32_t remainder = block + needed;
        const uint32_t remainder_size = h->size - needed;
        clear_words(remainder, sizeof(MemBlockHeader));
        MemBlockHeader* r = header(remainder);
        r->size = remainder_size;
        r->state = static_cast<uint8_t>((h->state & MEMHEAP_STATE_LAST) | MEMHEAP_STATE_FREE);
        h->state = static_cast<uint8_t>(h->state & ~MEMHEAP_STATE_LAST);
        h->size = needed;
        heap->block_count++;
        insert(heap, remainder);
        write_footer(heap, remainder, remainder_size);
        seal_free(heap, remainder);
    }

    h->state = static_cast<uint8_t>((h->state & MEMHEAP_STATE_LAST) | MEMHEAP_STATE_ALLOCATED);
    h->slack = static_cast<uint8_t>(needed - size - MEMHEAP_HEADER_BYTES);
    heap->bytes_in_use += size;
    MEMHEAP_CHECK(heap->bytes_in_use <= heap->heap_size);
    if (heap->bytes_in_use > heap->high_water) {
        heap->high_water = heap->bytes_in_use;
    }
    if (size > heap->largest_request) {
        heap->largest_request = size;
    }
    clear_words(block + needed - 8, 8);
    h->check = allocated_check(heap, h);
    return block;
}

void* heap_malloc(MemHeap* heap, uint32_t size) {
    MEMHEAP_CHECK(heap != nullptr);
    MEMHEAP_CHECK(!orx_in_isr());
    if (size == 0 || size > heap->heap_size || size > 0xFFFFFFFFu - 24) {
        return nullptr;
    }
    const uint32_t needed = (size + MEMHEAP_HEADER_BYTES + MEMHEAP_ALIGN - 1) & ~(MEMHEAP_ALIGN - 1);

    lock_heap(heap);
    uint32_t block = take_block(heap, needed, size);
    unlock_heap(heap);
    if (block == 0) {
        // The handler is taken out of the heap while it runs so that an allocation inside it cannot recurse.
        lock_heap(heap);
        const MemHeapFailureHandler handler = heap->failure_handler;
        heap->failure_handler = nullptr;
        unlock_heap(heap);
        if (handler == nullptr) {
            return nullptr;
        }
        handler(heap, size);
        lock_heap(heap);
        heap->failure_handler = handler;
        block = take_block(heap, needed, size);
        unlock_heap(heap);
        if (block == 0) {
            return nullptr;
        }
    }
    return hal_fw_ptr(block + MEMHEAP_HEADER_BYTES);
}

// The block being freed, checked against everything its header and the heap state say about it.
void verify_freed_block(const MemHeap* heap, uint32_t block) {
    MEMHEAP_CHECK(in_region(heap, block));
    MEMHEAP_CHECK((block - heap->region_start) % MEMHEAP_ALIGN == 0);
    const MemBlockHeader* h = header(block);
    MEMHEAP_CHECK((h->state & MEMHEAP_STATE_USE_MASK) == MEMHEAP_STATE_ALLOCATED);
    MEMHEAP_CHECK(h->size >= 12);
    MEMHEAP_CHECK(h->slack < 16);
    MEMHEAP_CHECK(h->size <= region_end(heap) - block);
    MEMHEAP_CHECK(h->check == allocated_check(heap, h));
    MEMHEAP_CHECK(h->size - MEMHEAP_HEADER_BYTES - h->slack <= heap->bytes_in_use);
}

// Merges block with a free predecessor found through the boundary tag in front of it; returns the start
// of the merged block.
uint32_t merge_previous(MemHeap* heap, uint32_t block) {
    if (block == heap->region_start) {
        return block;
    }
    const uint32_t p = word_at(block - 4);
    if (p < MEMHEAP_MIN_BLOCK || p % MEMHEAP_ALIGN != 0) {
        return block;
    }
    if (p != MEMHEAP_MIN_BLOCK && word_at(block - 8) != heap->check_word) {
        return block;
    }
    if (p > block - heap->region_start) {
        return block;
    }
    const uint32_t previous = block - p;
    MemBlockHeader* ph = header(previous);
    if (ph->size != p || ph->check != free_check(heap, ph) || !is_free(ph)) {
        return block;
    }
    unlink_merged(heap, previous);
    clear_footer(previous, p);
    MemBlockHeader* h = header(block);
    ph->size += h->size;
    ph->state = static_cast<uint8_t>((h->state & MEMHEAP_STATE_LAST) | MEMHEAP_STATE_FREE);
    clear_words(block, MEMHEAP_HEADER_BYTES);
    heap->block_count--;
    return previous;
}

void merge_next(MemHeap* heap, uint32_t block) {
    MemBlockHeader* h = header(block);
    if (is_last(h)) {
        return;
    }
    const uint32_t next = block + h->size;
    if (!in_region(heap, next)) {
        return;
    }
    const MemBlockHeader* nh = header(next);
    if (!is_free(nh)) {
        return;
    }
    verify_free(heap, next);
    unlink_merged(heap, next);
    h->size += nh->size;
    h->state = static_cast<uint8_t>((nh->state & MEMHEAP_STATE_LAST) | MEMHEAP_STATE_FREE);
    clear_words(next, MEMHEAP_HEADER_BYTES);
    heap->block_count--;
}

void heap_free(MemHeap* heap, void* address) {
    MEMHEAP_CHECK(heap != nullptr);
    verify_check_word(heap);
    MEMHEAP_CHECK(!orx_in_isr());
    if (address == nullptr) {
        lock_heap(heap);
        memheap_null_free_callers[memheap_null_free_next] = orx_self();
        memheap_null_free_next = (memheap_null_free_next + 1) % MEMHEAP_NULL_FREE_CALLERS;
        unlock_heap(heap);
        MEMHEAP_CHECK(false);
        return;
    }

    lock_heap(heap);
    uint32_t block = hal_fw_addr(address) - MEMHEAP_HEADER_BYTES;
    verify_freed_block(heap, block);
    MemBlockHeader* h = header(block);
    heap->bytes_in_use -= h->size - MEMHEAP_HEADER_BYTES - h->slack;
    h->state = static_cast<uint8_t>((h->state & MEMHEAP_STATE_LAST) | MEMHEAP_STATE_FREE);
    h->slack = 0;

    block = merge_previous(heap, block);
    merge_next(heap, block);
    insert(heap, block);
    seal_free(heap, block);
    write_footer(heap, block, header(block)->size);

    if (heap->bytes_in_use == 0) {
        make_single_block(heap);
    }
    unlock_heap(heap);
}

// Visits every block by address from the region start, checking that the walk stays inside the region and
// never sees more blocks than the heap counts. Visitor is called as visit(const MemBlockHeader&).
template <typename Visitor> uint32_t walk_blocks(const MemHeap* heap, Visitor&& visit) {
    uint32_t seen = 0;
    uint32_t block = heap->region_start;
    for (;;) {
        MEMHEAP_CHECK(in_region(heap, block));
        seen++;
        MEMHEAP_CHECK(seen <= heap->block_count);
        const MemBlockHeader* h = header(block);
        visit(*h);
        if (is_last(h)) {
            break;
        }
        block += h->size;
    }
    return seen;
}

// The records beside the heaps start as the image loads them; a hosted run loads the image once but boots
// many times, so they are brought back to that state at the first heap initialisation of each boot.
void reset_image_state() {
    if (memheap_generation == hal_boot_generation()) {
        return;
    }
    memheap_generation = hal_boot_generation();
    for (uint32_t& slot : memheap_check_table) {
        slot = MEMHEAP_CHECK_SLOT_UNUSED;
    }
    memheap_check_count = 0;
    for (MemHeapFailureRecord& record : memheap_failure_records) {
        record = MemHeapFailureRecord{};
    }
    memheap_failure_count = 0;
    for (OrxTcb*& caller : memheap_null_free_callers) {
        caller = nullptr;
    }
    memheap_null_free_next = 0;
}

void heap_init(MemHeap* heap, uint32_t start, uint32_t end) {
    reset_image_state();
    *heap = MemHeap{};
    MEMHEAP_CHECK(end > start);
    const uint32_t aligned = (start + MEMHEAP_ALIGN - 1) & ~(MEMHEAP_ALIGN - 1);
    MEMHEAP_CHECK(aligned >= start && aligned < end);
    heap->region_start = aligned;
    heap->heap_size = (end - aligned) & ~(MEMHEAP_ALIGN - 1);
    MEMHEAP_CHECK(heap->heap_size >= MEMHEAP_MIN_BLOCK);
    heap->mode_flags = MEMHEAP_MODE_CLASS_LISTS;
    heap->failure_handler = QuarnHeap_RecordFailure;

    const uint32_t* boot = hal_fw_ptr_as<uint32_t>(FW_BOOT_PARAMS);
    heap->check_word = boot[0];
    heap->free_guard = static_cast<uint16_t>(boot[1] >> 16);
    heap->alloc_guard = static_cast<uint16_t>(boot[1] & 0xFFFFu);
    MEMHEAP_CHECK(memheap_check_count < MEMHEAP_CHECK_SLOTS);
    heap->slot = memheap_check_count;
    memheap_check_table[heap->slot] = heap->check_word;
    memheap_check_count++;

    make_single_block(heap);

    orx_init_crit_sect(&heap->lock_object);
    heap->lock = crit_sect_lock;
    heap->unlock = crit_sect_unlock;
}

} // namespace

void QuarnHeap_Init(uint32_t region_start, uint32_t region_end) {
    heap_init(&quarn_system_heap, region_start, region_end);
}

void* QuarnHeap_Malloc(uint32_t size) {
    return heap_malloc(&quarn_system_heap, size);
}

void QuarnHeap_Free(void* address) {
    heap_free(&quarn_system_heap, address);
}

uint32_t QuarnHeap_BytesInUse() {
    return quarn_system_heap.bytes_in_use;
}

void memheap_GetStats(MemHeap* heap, MemHeapStats* record) {
    MEMHEAP_CHECK(heap != nullptr && record != nullptr);
    lock_heap(heap);
    MemHeapStats stats{};
    stats.block_count = walk_blocks(heap, [&stats](const MemBlockHeader& h) {
        if (is_free(&h)) {
            const uint32_t usable = h.size - MEMHEAP_HEADER_BYTES;
            stats.free_bytes += usable;
            if (usable > stats.largest_free) {
                stats.largest_free = usable;
            }
        } else {
            stats.allocated_count++;
            stats.requested_bytes += h.size - MEMHEAP_HEADER_BYTES - h.slack;
            stats.slack_bytes += h.slack;
        }
    });
    stats.header_bytes = stats.block_count * MEMHEAP_HEADER_BYTES;
    stats.total_bytes = stats.header_bytes + stats.requested_bytes + stats.free_bytes + stats.slack_bytes;
    stats.high_water = heap->high_water;
    stats.largest_request = heap->largest_request;
    MEMHEAP_CHECK(stats.requested_bytes == heap->bytes_in_use);
    MEMHEAP_CHECK(stats.block_count != 0);
    MEMHEAP_CHECK(stats.total_bytes == heap->heap_size);
    unlock_heap(heap);
    *record = stats;
}

void QuarnHeap_RecordFailure(MemHeap* heap, uint32_t size) {
    if (memheap_failure_count < MEMHEAP_FAILURE_RECORDS) {
        MemHeapFailureRecord& record = memheap_failure_records[memheap_failure_count];
        record.heap = heap;
        record.size = size;
        memheap_GetStats(heap, &record.stats);
        for (uint32_t& kept : record.largest_free) {
            kept = 0;
        }
        lock_heap(heap);
        walk_blocks(heap, [&record](const MemBlockHeader& h) {
            if (!is_free(&h)) {
                return;
            }
            uint32_t* smallest = &record.largest_free[0];
            for (uint32_t& kept : record.largest_free) {
                if (kept < *smallest) {
                    smallest = &kept;
                }
            }
            const uint32_t usable = h.size - MEMHEAP_HEADER_BYTES;
            if (usable > *smallest) {
                *smallest = usable;
            }
        });
        unlock_heap(heap);
    }
    memheap_failure_count++;
}
