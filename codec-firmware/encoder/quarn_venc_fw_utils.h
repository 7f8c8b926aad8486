// The encoder's small containers: a fixed-capacity ring of fixed-size elements (pipeline queues and
// dynamic-configuration queues), a two-pass bump allocator that sizes and then carves one scratch block,
// and the 32-entry FIFO of input-buffer entries. None allocates after creation.
#pragma once

#include <cstdint>

#include "quarn_mutex.h"
#include "quarn_signal.h"

inline constexpr const char* QUARN_VENC_UTILS_SOURCE = "quarn_venc_fw_utils";

// Elements are used in place: a writer fills the slot WriteSlot gives and commits it; a reader looks at
// the slot a peek gives and pops it when done. One writer and one reader per ring.
struct QuarnVencRing {
    QuarnMutex mutex;         // null: created without one
    SignalEvent* signalEvent; // raised on every commit, or null
    uint32_t signalBits;
    uint8_t* storage; // capacity x element size bytes
    uint32_t capacity;
    uint32_t elementSize;
    int32_t count; // committed elements not yet popped
    uint32_t readIndex;
    uint32_t writeIndex;
};

// 1 on success, 0 when the mutex could not be created; a storage allocation failure is fatal.
uint32_t QuarnVencRingCreate(QuarnVencRing* ring, uint32_t elementSize, uint32_t capacity,
                             SignalEvent* signalEvent, uint32_t signalBits, uint32_t withMutex);
void QuarnVencRingDestroy(QuarnVencRing* ring);
[[nodiscard]] void* QuarnVencRingWriteSlot(QuarnVencRing* ring);
void* QuarnVencRingCommit(QuarnVencRing* ring);
[[nodiscard]] void* QuarnVencRingPeek(QuarnVencRing* ring);
[[nodiscard]] void* QuarnVencRingPeekNext(QuarnVencRing* ring);
[[nodiscard]] void* QuarnVencRingPeekNewest(QuarnVencRing* ring);
void* QuarnVencRingPop(QuarnVencRing* ring);
void* QuarnVencRingPopClear(QuarnVencRing* ring);
[[nodiscard]] int32_t QuarnVencRingCount(QuarnVencRing* ring);

// The element of the dynamic-configuration queues.
struct VencDynCfgEntry {
    uint32_t value;
    uint32_t frameNumber;
};
static_assert(sizeof(VencDynCfgEntry) == 8);

// Pops every leading entry of a ring of VencDynCfgEntry due by currentFrame (frame number <= it), the last
// one's value into *value: -1 when none was due, else 1 when entries remain and 0 when the ring is empty.
int32_t QuarnVencRingTakeDue(QuarnVencRing* ring, uint32_t currentFrame, uint32_t* value);

// Counting mode {running total, 1}; carving mode {cursor, remaining bytes}.
struct QuarnVencBumpArena {
    uint32_t cursor;
    uint32_t remaining;
};

// A piece request: size in bytes, count, alignment (a power of two).
struct QuarnVencPiece {
    uint32_t size;
    uint32_t count;
    uint32_t alignment;
};

inline constexpr QuarnVencBumpArena QuarnVencBumpCounting() {
    return {0, 1};
}
// Adds alignment + (size rounded up to the alignment) x count to the running total. The total saturates
// at 0xFFFFFFFF instead of wrapping, so an impossible requirement stays impossible.
void QuarnVencBumpCount(QuarnVencBumpArena* arena, QuarnVencPiece piece);
// The aligned address of a piece of size bytes, or 0 (the arena unchanged) when it does not fit.
[[nodiscard]] uint32_t QuarnVencBumpAlloc(QuarnVencBumpArena* arena, uint32_t alignment, uint32_t size);

inline constexpr uint32_t QUARN_VENC_INPUT_LIST_ENTRIES = 32;

struct QuarnVencInputList {
    uint32_t entries[QUARN_VENC_INPUT_LIST_ENTRIES][2];
    void* records[QUARN_VENC_INPUT_LIST_ENTRIES];
    uint32_t readIndex;
    uint32_t writeIndex;
    uint32_t count;
    QuarnMutex mutex;
};

void QuarnVencInputListInit(QuarnVencInputList* list, uint32_t withMutex);
// 1 pushed, 0 the list is full (nothing changes).
[[nodiscard]] uint32_t QuarnVencInputListPush(QuarnVencInputList* list, uint32_t ignored, uint32_t word0,
                                              uint32_t word1, void* record);
uint32_t QuarnVencInputListPop(QuarnVencInputList* list, uint32_t* entry, void** record);
uint32_t QuarnVencInputListPeek(QuarnVencInputList* list, uint32_t* entry, void** record);

// Rounding helpers of the size calculations: m need not be a power of two.
[[nodiscard]] constexpr uint32_t QuarnVencAlign(uint32_t x, uint32_t m) {
    if (m == 0) {
        return x;
    }
    if ((m & (m - 1)) == 0) {
        return (x + m - 1) & ~(m - 1);
    }
    return (x + m - 1) / m * m;
}
[[nodiscard]] constexpr uint32_t QuarnVencCeilDiv(uint32_t x, uint32_t m) {
    return m == 0 ? 0 : (x + m - 1) / m;
}
[[nodiscard]] constexpr uint32_t QuarnVencAlign4K(uint32_t x) {
    return QuarnVencAlign(x, 4096);
}
// (x + 255) AND 0xFFFFFF00: sizes handed to the hardware.
[[nodiscard]] constexpr uint32_t QuarnVencAlign256(uint32_t x) {
    return (x + 255) & 0xFFFFFF00u;
}
