// The encoder's ring queue, bump arena and input list.
#include "quarn_venc_fw_utils.h"

#include <cstring>

#include "quarn_fatal.h"
#include "quarn_mem.h"

namespace {

// Three containers over caller-owned structs. In the ring, a writer fills the slot from WriteSlot
// and Commit publishes it; the reader peeks at a slot in place and pops it afterwards, with count
// deciding what is visible. TakeDue builds on peek and pop to drain frame-stamped entries. The
// bump arena first totals its pieces in counting mode, then hands out aligned addresses from a
// block in carving mode. The input list copies entries in and out under its mutex instead of
// lending slots.
constexpr const char* kSource = QUARN_VENC_UTILS_SOURCE;

uint8_t* Slot(const QuarnVencRing* ring, uint32_t index) {
    return ring->storage + static_cast<uint64_t>(index) * ring->elementSize;
}

// Wraps by comparison, so capacity need not be a power of two: with 8 slots, index 7 goes to 0.
uint32_t Advance(const QuarnVencRing* ring, uint32_t index) {
    return index + 1 >= ring->capacity ? 0 : index + 1;
}

// The count must stay within 0 ... capacity.
void CheckCount(const QuarnVencRing* ring) {
    // The count is signed so that one pop too many shows up as -1 instead of a huge value.
    assert_loop(ring->count >= 0 && ring->count <= static_cast<int32_t>(ring->capacity) ? 1 : 0, __LINE__,
                kSource, nullptr);
}

// The returned pointer still refers to ring storage, which a later write can reuse. With clear set
// the element is already zeroed on return, so its contents must be read through a peek before
// popping.
void* PopLocked(QuarnVencRing* ring, bool clear) {
    QuarnMutex_Lock(ring->mutex);
    void* element = nullptr;
    if (ring->count >= 1) {
        element = Slot(ring, ring->readIndex);
        ring->readIndex = Advance(ring, ring->readIndex);
        --ring->count;
        CheckCount(ring);
        if (clear) {
            std::memset(element, 0, ring->elementSize);
        }
    }
    QuarnMutex_Unlock(ring->mutex);
    return element;
}

// The mask is 64 bits wide so that its complement keeps the upper half of value. Alignment 0 gives
// mask 0 and leaves the value unchanged.
uint64_t AlignUp64(uint64_t value, uint32_t alignment) {
    const uint64_t mask = alignment == 0 ? 0 : alignment - 1;
    return (value + mask) & ~mask;
}

} // namespace

uint32_t QuarnVencRingCreate(QuarnVencRing* ring, uint32_t elementSize, uint32_t capacity,
                             SignalEvent* signalEvent, uint32_t signalBits, uint32_t withMutex) {
    std::memset(ring, 0, sizeof(*ring));
    if (withMutex != 0) {
        QuarnMutex_Create(&ring->mutex);
        if (ring->mutex == nullptr) {
            return 0;
        }
    }
    if (signalEvent != nullptr) {
        ring->signalEvent = signalEvent;
        ring->signalBits = signalBits;
    }
    const uint64_t bytes = static_cast<uint64_t>(capacity) * elementSize;
    // The product is taken in 64 bits so that 65536 x 65536 fails here rather than wrapping to a
    // zero-byte allocation.
    assert_loop(bytes > 0 && bytes <= 0xFFFFFFFFu ? 1 : 0, __LINE__, kSource, nullptr);
    ring->storage = static_cast<uint8_t*>(QuarnMem_Alloc(static_cast<uint32_t>(bytes)));
    assert_loop(ring->storage != nullptr ? 1 : 0, __LINE__, kSource, nullptr);
    std::memset(ring->storage, 0, static_cast<size_t>(bytes));
    ring->capacity = capacity;
    ring->elementSize = elementSize;
    return 1;
}

void QuarnVencRingDestroy(QuarnVencRing* ring) {
    QuarnMutex_Destroy(ring->mutex);
    ring->mutex = nullptr;
    if (ring->storage != nullptr) {
        QuarnMem_Free(ring->storage);
        ring->storage = nullptr;
    }
}

// Reserves nothing: until Commit advances writeIndex, repeated calls give the same slot.
void* QuarnVencRingWriteSlot(QuarnVencRing* ring) {
    if (ring->count >= static_cast<int32_t>(ring->capacity)) {
        return nullptr;
    }
    return Slot(ring, ring->writeIndex);
}

void* QuarnVencRingCommit(QuarnVencRing* ring) {
    QuarnMutex_Lock(ring->mutex);
    void* element = nullptr;
    if (ring->count < static_cast<int32_t>(ring->capacity)) {
        element = Slot(ring, ring->writeIndex);
        ring->writeIndex = Advance(ring, ring->writeIndex);
        ++ring->count;
        CheckCount(ring);
    }
    // The event is raised even when the ring was full and nothing was committed, so a woken reader
    // must still check for an element.
    if (ring->signalEvent != nullptr) {
        QuarnSignal_SetBits(ring->signalEvent, ring->signalBits);
    }
    QuarnMutex_Unlock(ring->mutex);
    return element;
}

void* QuarnVencRingPeek(QuarnVencRing* ring) {
    return ring->count < 1 ? nullptr : Slot(ring, ring->readIndex);
}

void* QuarnVencRingPeekNext(QuarnVencRing* ring) {
    return ring->count < 2 ? nullptr : Slot(ring, Advance(ring, ring->readIndex));
}

void* QuarnVencRingPeekNewest(QuarnVencRing* ring) {
    QuarnMutex_Lock(ring->mutex);
    void* element = nullptr;
    if (ring->count >= 1) {
        // writeIndex points one past the newest element, so at 0 the newest sits in the last slot.
        element = Slot(ring, ring->writeIndex == 0 ? ring->capacity - 1 : ring->writeIndex - 1);
    }
    QuarnMutex_Unlock(ring->mutex);
    return element;
}

void* QuarnVencRingPop(QuarnVencRing* ring) {
    return PopLocked(ring, false);
}

void* QuarnVencRingPopClear(QuarnVencRing* ring) {
    return PopLocked(ring, true);
}

int32_t QuarnVencRingCount(QuarnVencRing* ring) {
    QuarnMutex_Lock(ring->mutex);
    const int32_t count = ring->count;
    QuarnMutex_Unlock(ring->mutex);
    return count;
}

int32_t QuarnVencRingTakeDue(QuarnVencRing* ring, uint32_t currentFrame, uint32_t* value) {
    bool taken = false;
    while (auto* entry = static_cast<VencDynCfgEntry*>(QuarnVencRingPeek(ring))) {
        // Stops at the first future entry, so entries must be queued in frame order. With frames
        // 3, 5 and 9 queued and current frame 6, 3 and 5 are popped, the value of 5 wins and the
        // result is 1.
        if (entry->frameNumber > currentFrame) {
            break;
        }
        *value = entry->value;
        (void)QuarnVencRingPop(ring);
        taken = true;
    }
    if (!taken) {
        // The caller's value is left untouched here.
        return -1;
    }
    return ring->count > 0 ? 1 : 0;
}

void QuarnVencBumpCount(QuarnVencBumpArena* arena, QuarnVencPiece piece) {
    assert_loop(arena->remaining == 1 ? 1 : 0, __LINE__, kSource, nullptr);
    const uint64_t rounded = AlignUp64(piece.size, piece.alignment);
    // The extra alignment covers the padding before the first piece; later ones follow aligned
    // because sizes are rounded. Three pieces of 100 bytes at alignment 64 add 64 + 3 x 128 = 448.
    const uint64_t total = arena->cursor + piece.alignment + rounded * piece.count;
    arena->cursor = total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(total);
}

uint32_t QuarnVencBumpAlloc(QuarnVencBumpArena* arena, uint32_t alignment, uint32_t size) {
    // Address 0 is the failure result, so a carving arena cannot start there.
    assert_loop(arena->cursor != 0 ? 1 : 0, __LINE__, kSource, nullptr);
    const uint64_t aligned = AlignUp64(arena->cursor, alignment);
    const uint64_t roundedSize = AlignUp64(size, alignment);
    const uint64_t need = roundedSize + (aligned - arena->cursor);
    // A piece that does not fit, or whose end would pass the 32-bit address space, is not handed out.
    if (arena->remaining < need || aligned + roundedSize > 0x100000000ull) {
        return 0;
    }
    arena->cursor += static_cast<uint32_t>(need);
    arena->remaining -= static_cast<uint32_t>(need);
    return static_cast<uint32_t>(aligned);
}

void QuarnVencInputListInit(QuarnVencInputList* list, uint32_t withMutex) {
    list->readIndex = 0;
    list->writeIndex = 0;
    list->count = 0;
    list->mutex = nullptr;
    if (withMutex != 0) {
        QuarnMutex_Create(&list->mutex);
    }
}

uint32_t QuarnVencInputListPush(QuarnVencInputList* list, uint32_t /*ignored*/, uint32_t word0,
                                uint32_t word1, void* record) {
    QuarnMutex_Lock(list->mutex);
    // A full list keeps its entries: a push past the 32 would overwrite the oldest one.
    if (list->count >= QUARN_VENC_INPUT_LIST_ENTRIES) {
        QuarnMutex_Unlock(list->mutex);
        return 0;
    }
    list->entries[list->writeIndex][0] = word0;
    list->entries[list->writeIndex][1] = word1;
    list->records[list->writeIndex] = record;
    list->writeIndex = (list->writeIndex + 1) % QUARN_VENC_INPUT_LIST_ENTRIES;
    ++list->count;
    QuarnMutex_Unlock(list->mutex);
    return 1;
}

namespace {

// An empty list zeroes the outputs and returns 0, so callers never see stale words.
uint32_t TakeInput(QuarnVencInputList* list, uint32_t* entry, void** record, bool remove) {
    QuarnMutex_Lock(list->mutex);
    uint32_t result = 0;
    if (list->count > 0) {
        entry[0] = list->entries[list->readIndex][0];
        entry[1] = list->entries[list->readIndex][1];
        *record = list->records[list->readIndex];
        if (remove) {
            list->readIndex = (list->readIndex + 1) % QUARN_VENC_INPUT_LIST_ENTRIES;
            --list->count;
        }
        result = 1;
    } else {
        entry[0] = 0;
        entry[1] = 0;
        *record = nullptr;
    }
    QuarnMutex_Unlock(list->mutex);
    return result;
}

} // namespace

uint32_t QuarnVencInputListPop(QuarnVencInputList* list, uint32_t* entry, void** record) {
    return TakeInput(list, entry, record, true);
}

uint32_t QuarnVencInputListPeek(QuarnVencInputList* list, uint32_t* entry, void** record) {
    return TakeInput(list, entry, record, false);
}
