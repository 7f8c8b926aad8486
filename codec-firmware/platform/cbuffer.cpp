// The circular byte buffer.
#include "cbuffer.h"

#include "quarn_fatal.h"
#include "quarn_mem.h"

namespace {

constexpr const char* kSource = "cbuffer";

} // namespace

int CBuffer_CreateManager(CBufferManager** cell) {
    QUARN_ASSERT(cell != nullptr, kSource);
    *cell = QuarnMem_New<CBufferManager>();
    QUARN_ASSERT(*cell != nullptr, kSource);
    return 1;
}

int CBuffer_FreeManager(CBufferManager** cell) {
    if (cell != nullptr) {
        QuarnMem_Delete(*cell);
    }
    return 1;
}

// A nonzero start is what marks the manager as attached, so an area at address 0 would still count
// as detached. Attaching resets both indexes, so the ring begins empty.
int CBuffer_Attach(CBufferManager* manager, uint32_t start, uint32_t size, uint32_t limit) {
    QUARN_ASSERT(manager != nullptr, kSource);
    if (manager->start != 0) {
        QUARN_ASSERT(false, kSource);
        return 0;
    }
    *manager = CBufferManager{start, size, 0, 0, limit};
    return 1;
}

void CBuffer_Detach(CBufferManager* manager) {
    QUARN_ASSERT(manager != nullptr, kSource);
    *manager = CBufferManager{};
}

// The write index moves at once, so the piece counts as in use before the producer fills it. Even
// an empty ring may refuse less than its size: with size 100 and both indexes at 50, 49 bytes is
// the most that fits.
uint32_t CBuffer_ReserveContiguous(CBufferManager* manager, uint32_t n) {
    QUARN_ASSERT(manager != nullptr && manager->start != 0, kSource);
    uint32_t& write = manager->writeIndex;
    const uint32_t read = manager->readIndex;
    const uint32_t size = manager->size;
    if (write < read) {
        if (n >= read - write) {
            return 0;
        }
    } else if (n >= size - write) {
        // With size 100, write 90 and read 20, a request for 10 restarts at offset 0, where at
        // most 19 fit; taking 20 would make write equal read, which means empty.
        if (n >= read) {
            return 0;
        }
        write = 0; // the bytes from the old write index to the end stay unused this round
    }
    const uint32_t address = manager->start + write;
    const uint64_t advanced = uint64_t{write} + n;
    write = static_cast<uint32_t>(advanced >= size ? advanced - size : advanced);
    return address;
}

void CBuffer_SetReadPos(CBufferManager* manager, uint32_t address, uint32_t offset) {
    QUARN_ASSERT(manager != nullptr, kSource);
    // The sum is 64-bit so that an overflowing offset fails the range check instead of wrapping
    // back into the area.
    const uint64_t position = uint64_t{address} + offset;
    QUARN_ASSERT(position >= manager->start && position <= uint64_t{manager->start} + manager->size, kSource);
    const auto index = static_cast<uint32_t>(position - manager->start);
    // Consumed up to the area's end is consumed up to offset 0: the producer may already write there.
    manager->readIndex = index == manager->size ? 0 : index;
}
