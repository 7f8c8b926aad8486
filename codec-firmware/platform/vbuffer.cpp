// Buffer pools over a handle table that grows by blocks.
#include "vbuffer.h"

#include <cstring>

#include "hal_cpu.h"
#include "hal_memory.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_mem.h"

namespace {

// Names this source in the reports that Stop sends; the line number that goes with it comes from
// the check that failed.
constexpr const char* kSource = "vbuffer";

// Ends the caller for good, so a check that fails under a pool's mutex leaves that mutex held.
[[noreturn]] void Stop(int line) {
    assert_loop(0, line, kSource, nullptr);
    hal_halt(); // not reached: a failed check does not return
}

// The do/while shell makes the check a single statement, usable in an unbraced if. __LINE__
// expands where the macro is used, so the report points at the failed check and not at Stop.
#define VBUF_CHECK(condition)                                                                                \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            Stop(__LINE__);                                                                                  \
        }                                                                                                    \
    } while (0)

uint32_t PoolAddress(const VbufPool* pool) {
    return hal_fw_addr(pool);
}

// Entry n, or null past the capacity.
VbufHandle* EntryAt(VbufPool* pool, uint32_t n) {
    // Turns a pool-wide position into a block and an offset. With blocks of 4 and 4 entries, n = 6
    // passes the first block, becomes 2 and selects entry 2 of the second.
    for (uint32_t block = 0; block < pool->tableBlocks; ++block) {
        const VbufTableBlock& b = pool->table[block];
        if (n < b.count) {
            return &b.entries[n];
        }
        n -= b.count;
    }
    return nullptr;
}

// Walks the table from entry 0 and returns the first entry that matches; every visited entry must carry
// its own position as index. Runs under the pool's mutex.
template <typename Match> VbufHandle* Find(VbufPool* pool, Match match) {
    // Runs on across the blocks, because index is pool-wide: behind a first block of 4 entries,
    // the next block starts at index 4.
    uint32_t position = 0;
    for (uint32_t block = 0; block < pool->tableBlocks; ++block) {
        const VbufTableBlock& b = pool->table[block];
        for (uint32_t i = 0; i < b.count; ++i, ++position) {
            VbufHandle* entry = &b.entries[i];
            // Tested before the predicate sees the entry, so a table whose entries were
            // overwritten or displaced stops the search instead of yielding a wrong handle.
            VBUF_CHECK(entry->index == position);
            if (match(*entry)) {
                return entry;
            }
        }
    }
    return nullptr;
}

// The attached test is needed because VBUF_ResetPool clears only that flag, so an unattached entry
// can still hold an old address.
VbufHandle* FindAttachedData(VbufPool* pool, uint32_t data) {
    return Find(pool, [data](const VbufHandle& e) { return e.attached == 1 && e.data == data; });
}

// The index satisfies the check in Find, and the pool pointer lets calls that get only a handle,
// such as VBUF_Release, reach the mutex. Both are written after the memset, which would otherwise
// erase them.
void InitEntries(VbufPool* pool, VbufHandle* entries, uint32_t count, uint32_t firstIndex) {
    std::memset(entries, 0, sizeof(VbufHandle) * count);
    for (uint32_t i = 0; i < count; ++i) {
        entries[i].index = firstIndex + i;
        entries[i].pool = pool;
    }
}

// Adds a block of entries behind the table; the entries already there keep their addresses.
void AddBlock(VbufPool* pool, VbufHandle* entries, uint32_t count, uint32_t owned) {
    VBUF_CHECK(pool->tableBlocks < VBUF_MAX_TABLE_BLOCKS);
    // Reads the capacity before it is raised below: it is both the current number of entries and
    // the index of the first new one.
    InitEntries(pool, entries, count, pool->capacity);
    pool->table[pool->tableBlocks++] = VbufTableBlock{entries, count, owned};
    pool->capacity += count;
}

// Makes room for `needed` entries: the capacity doubles until it suffices, the new entries come as one
// block. Under the pool's mutex.
void Grow(VbufPool* pool, uint32_t needed) {
    if (needed <= pool->capacity) {
        return;
    }
    // An empty table starts at the needed count itself, since doubling 0 would loop forever.
    // Otherwise a capacity of 6 with 13 needed goes to 12, then 24, and adds a block of 18. The
    // 64-bit type keeps the doubling from wrapping.
    uint64_t capacity = pool->capacity == 0 ? needed : pool->capacity;
    while (capacity < needed) {
        capacity *= 2;
    }
    const uint64_t added = capacity - pool->capacity;
    const uint64_t bytes = added * sizeof(VbufHandle);
    // Tested before the casts below narrow the values to 32 bits. Failure stops here instead of
    // being returned, so callers go on as if the room exists.
    if (capacity > UINT32_MAX || bytes > INT32_MAX || pool->tableBlocks == VBUF_MAX_TABLE_BLOCKS) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "VBUF: Memory Allocation Failed \n");
        Stop(__LINE__);
    }
    auto* entries = static_cast<VbufHandle*>(QuarnMem_Alloc(static_cast<uint32_t>(bytes)));
    AddBlock(pool, entries, static_cast<uint32_t>(added), 1);
}

void FreeSegments(VbufPool* pool) {
    if (pool->segments == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < pool->segmentCount; ++i) {
        // The segment keeps a firmware address, which has to be turned back into a pointer for the
        // free. A base of 0 is passed on as null and not translated.
        void* base = pool->segments[i].base != 0 ? hal_fw_ptr(pool->segments[i].base) : nullptr;
        QuarnMem_FreeAligned32(&base);
    }
    QuarnMem_Free(pool->segments);
    // A null pointer makes a second call do nothing and tells FillOwned to create a new segment
    // record.
    pool->segments = nullptr;
    pool->segmentCount = 0;
}

// Frees just the blocks that Grow allocated; a caller's handle table was added with owned 0 and
// stays. Handles into the freed blocks are invalid afterwards.
void FreeTable(VbufPool* pool) {
    for (uint32_t block = 0; block < pool->tableBlocks; ++block) {
        if (pool->table[block].owned != 0) {
            QuarnMem_Free(pool->table[block].entries);
        }
    }
    pool->tableBlocks = 0;
    pool->capacity = 0;
}

// The mutex and the pool go last because the steps before them still read the pool. The mutex is
// not taken, so no other user may be inside the pool at this point.
void FreePool(VbufPool*& pool) {
    FreeSegments(pool);
    FreeTable(pool);
    QuarnMutex_Destroy(pool->mutex);
    QuarnMem_Delete(pool);
}

// Takes one buffer of the pool's size from the segment's cursor.
uint32_t CutBuffer(VbufSegment& segment, uint32_t size) {
    // The sum is taken in 64 bits so that it cannot wrap and slip past the limit.
    VBUF_CHECK(uint64_t{segment.used} + size <= segment.size);
    // Buffers lie back to back: from a base of 0x1000 with size 0x40, the cuts are 0x1000, 0x1040
    // and 0x1080.
    const uint32_t data = segment.cursor;
    segment.cursor += size;
    segment.used += size;
    return data;
}

// Cuts one block into the n buffers of a type-1 pool. 0 when the block cannot be had.
int FillOwned(VbufPool* pool, uint32_t n) {
    // Widened before the multiplication, so an oversized request is seen by the limit below
    // instead of wrapping to a small block.
    const uint64_t bytes = uint64_t{n} * pool->bufferSize;
    if (n == 0 || bytes == 0 || bytes > INT32_MAX) {
        return 0;
    }
    if (pool->segments == nullptr) {
        pool->segments = QuarnMem_New<VbufSegment>();
        pool->segmentCount = 1;
    }
    void* block = QuarnMem_AllocAligned32(static_cast<uint32_t>(bytes));
    // The segment record stays with the pool on this path; VBUF_CreatePool reacts to the 0 by
    // freeing the whole pool.
    if (block == nullptr) {
        return 0;
    }
    VbufSegment& segment = pool->segments[0];
    // Base and cursor both start at the block's address with nothing used. The size is exactly n
    // buffers, so the last cut fills the segment to its end.
    segment = VbufSegment{1, hal_fw_addr(block), hal_fw_addr(block), 0, static_cast<uint32_t>(bytes)};
    for (uint32_t i = 0; i < n; ++i) {
        VbufHandle* entry = EntryAt(pool, i);
        entry->refCount = 0;
        // Owned buffers are attached from the start with no reference, so VBUF_NewEx2 can hand
        // them out at once.
        entry->attached = 1;
        entry->data = CutBuffer(segment, pool->bufferSize);
        entry->size = pool->bufferSize;
        entry->pool = pool;
    }
    // Equals expectedCount as set by SetUp, so Starved does not hold back a freshly filled pool.
    pool->attachedCount = n;
    return 1;
}

// Sets up n entries of a pool: cut buffers for type 1, empty entries otherwise.
int SetUp(VbufPool* pool, uint32_t n, uint32_t poolType) {
    // Comes first so that EntryAt finds every entry below n. A reused pool that is already large
    // enough keeps its table, including entries past n.
    Grow(pool, n);
    pool->poolType = poolType;
    pool->expectedCount = n;
    if (poolType == VBUF_POOL_OWNED) {
        // Matters when an existing pool is set up again: its old block must be freed before
        // FillOwned overwrites the segment that records it.
        FreeSegments(pool);
        return FillOwned(pool, n);
    }
    for (uint32_t i = 0; i < n; ++i) {
        VbufHandle* entry = EntryAt(pool, i);
        entry->attached = 0;
        entry->refCount = 0;
    }
    return 1;
}

// The rounded buffer size, or 0 when the size cannot be rounded in 32 bits.
uint32_t RoundedSize(uint32_t size) {
    // Adding the alignment less one and masking rounds up; this needs a power of two. With an
    // alignment of 32, for example, 33 becomes 64 and 64 stays 64.
    const uint64_t rounded = (uint64_t{size} + VBUF_SIZE_ALIGN - 1) & ~uint64_t{VBUF_SIZE_ALIGN - 1};
    // A size of 0 also rounds to 0, so callers treat 0 as a failure just when the requested size
    // was not 0.
    return rounded > UINT32_MAX ? 0 : static_cast<uint32_t>(rounded);
}

VbufPool* NewPool(uint32_t bufferSize) {
    auto* pool = QuarnMem_New<VbufPool>();
    pool->bufferSize = bufferSize;
    if (QuarnMutex_Create(&pool->mutex) != 0) {
        // FreePool is not used here, as it would destroy a mutex that was never created.
        QuarnMem_Delete(pool);
        return nullptr;
    }
    return pool;
}

// The entries that AttachEx and AttachBufs fill: entry attachedCount and the n - 1 after it. Grows the
// table first (with the message of a growing attach).
void MakeRoomBehindAttached(VbufPool* pool, uint32_t n) {
    if (uint64_t{pool->attachedCount} + n > pool->capacity) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "%s(%d): VBUF_AttachEx: Expanding pool.", __func__, __LINE__);
        // Keeps the 32-bit sum handed to Grow from wrapping to a small number.
        VBUF_CHECK(uint64_t{pool->attachedCount} + n <= UINT32_MAX);
        Grow(pool, pool->attachedCount + n);
    }
}

void TakeEntry(VbufHandle* entry, VbufHandle** handle, uint32_t* data, uint32_t* secondAddress) {
    // Done under the caller's mutex, so the next search already sees the entry as taken.
    entry->refCount = 1;
    *handle = entry;
    *data = entry->data;
    if (secondAddress != nullptr) {
        *secondAddress = entry->secondAddress;
    }
    QuarnDiag_Printf(QUARN_DBG_LOW, "VBUF_NewEx - Found buffer#[%d] 0x%x  RefCnt=%d\n",
                     static_cast<int>(entry->index), static_cast<unsigned>(entry->data),
                     static_cast<int>(entry->refCount));
}

void NoBuffer(VbufHandle** handle, uint32_t* data, uint32_t* secondAddress) {
    *handle = nullptr;
    *data = 0;
    if (secondAddress != nullptr) {
        *secondAddress = 0;
    }
}

// Holds a pool back until its expected number of buffers is attached: with 4 expected and 3
// attached, nothing is handed out. A nonzero allowPartial lifts this.
bool Starved(const VbufPool* pool) {
    return pool->allowPartial == 0 && pool->attachedCount < pool->expectedCount;
}

// Under the pool's mutex: the entry must hold a buffer that has a reference to give back.
void CheckReleasable(const VbufHandle* handle, const char* function, int line) {
    VBUF_CHECK(handle->attached == 1);
    if (handle->refCount == 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): ASSERTING! Reference Count = %d,  addr 0x%x\n", function,
                         line, static_cast<int>(handle->refCount), static_cast<unsigned>(handle->data));
        // Passes on the releasing function's line, so the report leads to that function and not to
        // this helper.
        Stop(line);
    }
}

// Attaches one buffer at the entry behind the attached ones (the table has room for it).
void AttachBehind(VbufPool* pool, uint32_t size, uint32_t inUse, uint32_t data, uint32_t secondAddress,
                  uint32_t privateWord) {
    // Uses attachedCount as a position and does not search, so the attached entries must be packed
    // from entry 0. If entry 0 of three is detached, the count is 2 while entry 2 is still
    // attached, and the check below stops.
    VbufHandle* entry = EntryAt(pool, pool->attachedCount);
    VBUF_CHECK(entry != nullptr && entry->attached == 0);
    entry->attached = 1;
    entry->size = size;
    // A buffer attached as in use starts with one reference and must be released before it can be
    // handed out; any inUse value other than 1 makes it available at once.
    entry->refCount = inUse == 1 ? 1 : 0;
    entry->data = data;
    entry->secondAddress = secondAddress;
    entry->privateWord = privateWord;
    pool->attachedCount++;
}

// Both a position past the capacity and an entry without a buffer stop, so callers can use the
// result without a test.
VbufHandle* AttachedEntryAt(VbufPool* pool, uint32_t n) {
    VbufHandle* entry = EntryAt(pool, n);
    VBUF_CHECK(entry != nullptr && entry->attached == 1);
    return entry;
}

} // namespace

int VBUF_CreatePool(uint32_t n, uint32_t bufferSize, VbufPool** cell, uint32_t poolType) {
    if (cell == nullptr) {
        return 0;
    }
    const uint32_t rounded = RoundedSize(bufferSize);
    if (rounded == 0 && bufferSize != 0) {
        return 0;
    }
    VbufPool* pool = *cell;
    if (pool != nullptr) {
        // A pool that still has buffers attached is kept unchanged and reported as success; the
        // requested count, size and type are not compared with it.
        if (pool->attachedCount != 0) {
            return 1;
        }
        QuarnMutex_Lock(pool->mutex);
        pool->bufferSize = rounded;
        const int done = SetUp(pool, n, poolType);
        QuarnMutex_Unlock(pool->mutex);
        if (done == 0) {
            // Runs after the unlock because it destroys the mutex. It works on the local pointer,
            // so the caller's cell has to be cleared separately.
            FreePool(pool);
            *cell = nullptr;
        }
        return done;
    }
    pool = NewPool(rounded);
    if (pool == nullptr) {
        return 0;
    }
    // No lock is needed here: the pool is not yet in the caller's cell, which is written only
    // after setup succeeds and so keeps its null on failure.
    if (SetUp(pool, n, poolType) == 0) {
        FreePool(pool);
        return 0;
    }
    *cell = pool;
    return 1;
}

// Clearing the cell afterwards makes a second call on the same cell harmless.
void VBUF_DestroyPool(VbufPool** cell) {
    if (cell == nullptr || *cell == nullptr) {
        return;
    }
    FreePool(*cell);
    *cell = nullptr;
}

// Uses the caller's handle table as block 0. AddBlock zeroes it, and it must outlive the pool
// because the entries are used in place.
int VBUF_CreateExtPool(uint32_t n, uint32_t bufferSize, VbufPool** cell, VbufHandle* handleTable) {
    const uint32_t rounded = RoundedSize(bufferSize);
    if (cell == nullptr || (handleTable == nullptr && n != 0) || (rounded == 0 && bufferSize != 0)) {
        return 0;
    }
    VbufPool* pool = NewPool(rounded);
    if (pool == nullptr) {
        return 0;
    }
    // With n of 0 the table stays empty, and the first attach creates its first block through
    // Grow.
    if (n != 0) {
        AddBlock(pool, handleTable, n, 0);
    }
    pool->poolType = VBUF_POOL_EXTERNAL;
    // No buffer is attached yet, so with n above 0 the pool hands out nothing until n buffers are
    // attached or partial use is allowed.
    pool->expectedCount = n;
    *cell = pool;
    return 1;
}

void VBUF_DestroyExtPool(VbufPool** cell) {
    VBUF_DestroyPool(cell); // block 0 is the caller's: FreeTable leaves it alone
}

void VBUF_SetAllowPartial(VbufPool* pool, uint32_t flag) {
    VBUF_CHECK(pool != nullptr);
    pool->allowPartial = flag;
}

// Clears only the attached flags; addresses and reference counts stay in the entries until an
// attach overwrites them. With the count at 0, VBUF_CreatePool will set the pool up anew instead
// of returning early.
void VBUF_ResetPool(VbufPool* pool) {
    VBUF_CHECK(pool != nullptr);
    QuarnMutex_Lock(pool->mutex);
    for (uint32_t i = 0; i < pool->capacity; ++i) {
        EntryAt(pool, i)->attached = 0;
    }
    pool->attachedCount = 0;
    QuarnMutex_Unlock(pool->mutex);
}

// Drops all references but keeps the buffers attached, so each attached one becomes available
// again. The caller must keep other users out, since the mutex is not taken.
void VBUF_ResetPoolUnlocked(VbufPool* pool) {
    VBUF_CHECK(pool != nullptr);
    for (uint32_t i = 0; i < pool->capacity; ++i) {
        EntryAt(pool, i)->refCount = 0;
    }
}

// Takes the first unattached entry wherever it lies, so unlike VBUF_AttachEx it can fill gaps left
// by detached buffers. An address that is already attached is refused with 0.
int VBUF_AttachBuf(VbufPool* pool, uint32_t size, uint32_t secondLength, uint32_t data,
                   uint32_t secondAddress, uint32_t paired, uint32_t tag) {
    VBUF_CHECK(pool != nullptr);
    QuarnMutex_Lock(pool->mutex);
    if (FindAttachedData(pool, data) != nullptr) {
        QuarnMutex_Unlock(pool->mutex);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): VBUF_AttachBuf: buffer 0x%x is already attached\n",
                         __func__, __LINE__, static_cast<unsigned>(data));
        return 0;
    }
    VBUF_CHECK(pool->attachedCount < UINT32_MAX);
    Grow(pool, pool->attachedCount + 1);
    // The growth above leaves the capacity larger than attachedCount, so at least one unattached
    // entry must exist; not finding one means the count and the flags disagree.
    VbufHandle* entry = Find(pool, [](const VbufHandle& e) { return e.attached == 0; });
    VBUF_CHECK(entry != nullptr);
    entry->attached = 1;
    entry->refCount = 0;
    entry->size = size;
    entry->data = data;
    entry->tag = tag;
    entry->spare = 0;
    entry->secondAddress = paired == 1 ? secondAddress : 0;
    // For a paired buffer the second length is kept in privateWord, where VBUF_GetPrivate reads
    // it.
    entry->privateWord = paired == 1 ? secondLength : 0;
    pool->attachedCount++;
    QuarnMutex_Unlock(pool->mutex);
    return 1;
}

void VBUF_AttachEx(VbufPool* pool, uint32_t n, uint32_t size, uint32_t secondLength,
                   const uint32_t* addresses, uint32_t inUse, uint32_t paired) {
    if (pool == nullptr) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): VBUF_AttachEx: pBufferManager is NULL", __func__,
                         __LINE__);
        Stop(__LINE__);
    }
    VBUF_CHECK(n == 0 || addresses != nullptr);
    QuarnMutex_Lock(pool->mutex);
    MakeRoomBehindAttached(pool, n);
    for (uint32_t i = 0; i < n; ++i) {
        // Paired input holds two addresses per buffer, so i = 1 reads elements 2 and 3 and the
        // array needs 2 * n elements. Unpaired input holds one per buffer, and 0 is not accepted
        // there.
        if (paired == 1) {
            AttachBehind(pool, size, inUse, addresses[2 * i], addresses[2 * i + 1], secondLength);
        } else {
            VBUF_CHECK(addresses[i] != 0);
            AttachBehind(pool, size, inUse, addresses[i], 0, 0);
        }
    }
    QuarnMutex_Unlock(pool->mutex);
}

void VBUF_Attach(VbufPool* pool, uint32_t n, uint32_t size, const uint32_t* addresses, uint32_t inUse) {
    VBUF_AttachEx(pool, n, size, 0, addresses, inUse, 0);
}

void VBUF_AttachBufs(VbufPool* pool, uint32_t n, uint32_t size, const uint32_t* base, uint32_t inUse) {
    VBUF_CHECK(pool != nullptr && base != nullptr);
    QuarnMutex_Lock(pool->mutex);
    MakeRoomBehindAttached(pool, n);
    for (uint32_t i = 0; i < n; ++i) {
        // Derives the addresses from one contiguous area: *base = 0x1000 and size = 0x100 give
        // 0x1000, 0x1100, 0x1200.
        AttachBehind(pool, size, inUse, *base + i * size, 0, 0);
    }
    QuarnMutex_Unlock(pool->mutex);
}

uint32_t VBUF_ReleaseAndDetachBuf(VbufHandle* handle) {
    VBUF_CHECK(handle != nullptr && handle->pool != nullptr);
    VbufPool* pool = handle->pool;
    QuarnMutex_Lock(pool->mutex);
    CheckReleasable(handle, __func__, __LINE__);
    const uint32_t count = --handle->refCount;
    // Only the last reference detaches the buffer; with 2 references the first call just returns
    // 1. The entry is then free for VBUF_AttachBuf to refill.
    if (count == 0) {
        handle->attached = 0;
        handle->data = 0;
        handle->secondAddress = 0;
        // This can bring the count below expectedCount, after which the pool hands out nothing
        // until another buffer is attached, unless partial use is allowed.
        pool->attachedCount--;
        QuarnDiag_Printf(QUARN_DBG_LOW, "VBUF_ReleaseAndDetachBuf: Detached Buffer");
    }
    QuarnMutex_Unlock(pool->mutex);
    return count;
}

uint32_t VBUF_ReleaseAndDetachByPtr(VbufPool* pool, uint32_t data) {
    VBUF_CHECK(pool != nullptr);
    // Searched and released under the mutex (recursive), so that a growing table cannot move under it.
    QuarnMutex_Lock(pool->mutex);
    if (VbufHandle* entry = FindAttachedData(pool, data)) {
        (void)VBUF_ReleaseAndDetachBuf(entry);
    }
    QuarnMutex_Unlock(pool->mutex);
    // The result is 0 whether the buffer was detached, still has references or was not found, so
    // it says nothing about the remaining count.
    return 0;
}

void VBUF_NewEx(VbufPool* pool, VbufHandle** handle, uint32_t* data, uint32_t* secondAddress) {
    VBUF_NewEx2(pool, handle, data, secondAddress, 0);
}

void VBUF_New(VbufPool* pool, VbufHandle** handle, uint32_t* data) {
    VBUF_NewEx2(pool, handle, data, nullptr, 0);
}

void VBUF_NewEx2(VbufPool* pool, VbufHandle** handle, uint32_t* data, uint32_t* secondAddress,
                 uint32_t minimumSize) {
    if (pool == nullptr) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): VBUF_NewEx: pBufferManager is NULL", __func__, __LINE__);
        Stop(__LINE__);
    }
    // Clears the outputs before anything can return, so a null handle is how the caller learns
    // that no buffer was available. handle and data must be valid pointers; secondAddress may be
    // null.
    NoBuffer(handle, data, secondAddress);
    if (Starved(pool)) {
        return;
    }
    QuarnMutex_Lock(pool->mutex);
    // Takes the first fit, not the best: with free sizes 64, 256 and 128 and a minimum of 100, it
    // picks 256. A minimum of 0 accepts any size.
    VbufHandle* entry = Find(pool, [minimumSize](const VbufHandle& e) {
        return e.attached == 1 && e.refCount == 0 && e.size >= minimumSize;
    });
    if (entry != nullptr) {
        TakeEntry(entry, handle, data, secondAddress);
    }
    QuarnMutex_Unlock(pool->mutex);
}

uint32_t VBUF_AddRef(VbufHandle* handle) {
    VBUF_CHECK(handle != nullptr && handle->pool != nullptr);
    QuarnMutex_Lock(handle->pool->mutex);
    // The new count is copied under the mutex, so the value logged and returned is the one this
    // call produced.
    const uint32_t count = ++handle->refCount;
    QuarnMutex_Unlock(handle->pool->mutex);
    QuarnDiag_Printf(QUARN_DBG_LOW, "VBUF_AddRef - 0x%x  RefCnt=%d\n", static_cast<unsigned>(handle->data),
                     static_cast<int>(count));
    return count;
}

uint32_t VBUF_Release(VbufHandle* handle) {
    VBUF_CHECK(handle != nullptr && handle->pool != nullptr);
    VbufPool* pool = handle->pool;
    QuarnMutex_Lock(pool->mutex);
    CheckReleasable(handle, __func__, __LINE__);
    // At 0 the entry stays attached, which makes it available to VBUF_NewEx2 again; the buffer's
    // memory is not freed.
    const uint32_t count = --handle->refCount;
    QuarnMutex_Unlock(pool->mutex);
    QuarnDiag_Printf(QUARN_DBG_LOW, "VBUF_Release: pBufManager-0x%x  pBufHandle->pData-0x%x refcnt=%d\n",
                     static_cast<unsigned>(PoolAddress(pool)), static_cast<unsigned>(handle->data),
                     static_cast<int>(count));
    return count;
}

// An address that is not attached stops here, whereas VBUF_ReleaseAndDetachByPtr ignores it.
uint32_t VBUF_ReleaseByPtrEx(VbufPool* pool, uint32_t data, uint32_t tagValue, uint32_t setTag) {
    VBUF_CHECK(pool != nullptr);
    QuarnMutex_Lock(pool->mutex);
    VbufHandle* entry = FindAttachedData(pool, data);
    if (entry == nullptr) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): VBUF_ReleaseByPtrEx: invalid buffer ptr!! Asserting!",
                         __func__, __LINE__);
        Stop(__LINE__);
    }
    if (entry->refCount == 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         "%s(%d): ASSERTING! VBUF_ReleaseByPtrEx - buffer#[%d] 0x%x  RefCnt=%d\n", __func__,
                         __LINE__, static_cast<int>(entry->index), static_cast<unsigned>(data),
                         static_cast<int>(entry->refCount));
        Stop(__LINE__);
    }
    const uint32_t count = --entry->refCount;
    // The tag is written under the same lock as the release, so the next owner cannot take the
    // buffer before its tag is set. Any setTag other than 1 leaves the old tag.
    if (setTag == 1) {
        entry->tag = tagValue;
    }
    const uint32_t index = entry->index;
    QuarnMutex_Unlock(pool->mutex);
    QuarnDiag_Printf(QUARN_DBG_LOW, "VBUF_ReleaseByPtrEx - buffer#[%d] 0x%x  RefCnt=%d\n",
                     static_cast<int>(index), static_cast<unsigned>(data), static_cast<int>(count));
    return count;
}

uint32_t VBUF_ReleaseByPtr(VbufPool* pool, uint32_t data) {
    return VBUF_ReleaseByPtrEx(pool, data, 0, 0);
}

uint32_t VBUF_GetNumBufferFree(VbufPool* pool) {
    VBUF_CHECK(pool != nullptr);
    // Matches VBUF_NewEx2: while the pool is held back, free buffers cannot be obtained and are
    // therefore reported as 0.
    if (Starved(pool)) {
        return 0;
    }
    QuarnMutex_Lock(pool->mutex);
    uint32_t free = 0;
    (void)Find(pool, [&free](const VbufHandle& e) {
        free += e.attached == 1 && e.refCount == 0 ? 1 : 0;
        // Never matching makes Find visit the whole table, so the count covers every block.
        return false;
    });
    QuarnMutex_Unlock(pool->mutex);
    return free;
}

// A snapshot: another user may change the count as soon as the mutex is released.
uint32_t VBUF_GetRefCount(VbufHandle* handle) {
    VBUF_CHECK(handle != nullptr && handle->pool != nullptr);
    QuarnMutex_Lock(handle->pool->mutex);
    const uint32_t count = handle->refCount;
    QuarnMutex_Unlock(handle->pool->mutex);
    return count;
}

void VBUF_GetData(const VbufHandle* handle, uint32_t* data) {
    *data = handle->data;
}

void VBUF_GetAddrs(const VbufHandle* handle, uint32_t* data, uint32_t* secondAddress) {
    *data = handle->data;
    *secondAddress = handle->secondAddress;
}

// Reads without the mutex, so the caller should hold a reference that keeps the buffer attached
// meanwhile.
void VBUF_GetSizeAndPrivate(const VbufHandle* handle, uint32_t* size, uint32_t* privateWord) {
    *size = handle->size;
    *privateWord = handle->privateWord;
}

uint32_t VBUF_GetPrivate(const VbufHandle* handle) {
    return handle->privateWord;
}

void VBUF_GetTag(const VbufHandle* handle, uint32_t* tag) {
    *tag = handle->tag;
}

// Here n is the position in the table, equal to the handle's index, and not the n-th attached
// buffer; a gap at that position stops.
void VBUF_GetDataByIndex(VbufPool* pool, uint32_t* data, uint32_t n) {
    VBUF_CHECK(pool != nullptr);
    QuarnMutex_Lock(pool->mutex);
    *data = AttachedEntryAt(pool, n)->data;
    QuarnMutex_Unlock(pool->mutex);
}

void VBUF_SetDataByIndex(VbufPool* pool, uint32_t data, uint32_t n) {
    VBUF_CHECK(pool != nullptr);
    QuarnMutex_Lock(pool->mutex);
    // Replaces only the address: size, second address, tag and reference count stay. Later calls
    // by pointer must use the new address.
    AttachedEntryAt(pool, n)->data = data;
    QuarnMutex_Unlock(pool->mutex);
}
