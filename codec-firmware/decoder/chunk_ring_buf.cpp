// The chunk ring buffer.
#include "chunk_ring_buf.h"

#include <cstring>

#include "hal_memory.h"
#include "memheap.h"
#include "quarn_cache.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"

namespace {

constexpr const char* kSource = "video_decoder_utils";
constexpr uint32_t kCacheLine = 32;

// A zeroed descriptor fails here because its size is 0, so the functions that call this refuse a
// ring that is reset or not yet attached.
void CheckAttached(const ChunkRingBuf* ring) {
    QUARN_ASSERT(ring != nullptr, kSource);
    QUARN_ASSERT(ring->size != 0 && ring->end - ring->start == ring->size, kSource);
}

// The position n bytes after position, wrapped into [start, end).
uint32_t Advanced(const ChunkRingBuf* ring, uint32_t position, uint32_t n) {
    CheckAttached(ring);
    QUARN_ASSERT(position >= ring->start && position < ring->end, kSource);
    // The sum is 64 bits wide so that a large n cannot overflow before the modulo. In a 100-byte
    // ring, offset 90 advanced by 20 gives 110 % 100 = 10.
    const uint64_t offset = uint64_t{position - ring->start} + n;
    return ring->start + static_cast<uint32_t>(offset % ring->size);
}

// Bytes from position to the ring's end.
uint32_t ToEnd(const ChunkRingBuf* ring, uint32_t position) {
    QUARN_ASSERT(position >= ring->start && position < ring->end, kSource);
    return ring->end - position;
}

void Copy(uint32_t destination, uint32_t source, uint32_t n) {
    // For n = 0 neither address is translated. memmove is used because source and destination may
    // overlap.
    if (n != 0) {
        std::memmove(hal_fw_ptr(destination), hal_fw_ptr(source), n);
    }
}

} // namespace

int ChunkRingBufOpen(ChunkRingBuf** ring) {
    QUARN_ASSERT(ring != nullptr, kSource);
    *ring = static_cast<ChunkRingBuf*>(QuarnHeap_Malloc(sizeof(ChunkRingBuf)));
    if (*ring == nullptr) {
        return 0;
    }
    **ring = ChunkRingBuf{};
    return 1;
}

int ChunkRingBufClose(ChunkRingBuf** ring) {
    if (ring == nullptr || *ring == nullptr) {
        return 1;
    }
    // A non-zero start is the mark of attached memory, which is why ChunkRingBufAttach refuses
    // address 0. Call ChunkRingBufReset first; neither function frees the ring's memory.
    if ((*ring)->start != 0) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "ChunkRingBufClose: Detach and release buffer data first.");
        return 0;
    }
    QuarnHeap_Free(*ring);
    *ring = nullptr;
    return 1;
}

// Read and write both begin at start, so the ring is empty. A previous attachment is overwritten
// without being released.
void ChunkRingBufAttach(ChunkRingBuf* ring, uint32_t size, uint32_t memory) {
    QUARN_ASSERT(ring != nullptr, kSource);
    QUARN_ASSERT(memory != 0, kSource);
    // Adding in 64 bits lets the check see a range that would run past the 32-bit address space.
    QUARN_ASSERT(uint64_t{memory} + size <= 0x100000000ull, kSource);
    *ring = ChunkRingBuf{memory, memory + size, memory, memory, size};
}

void ChunkRingBufReset(ChunkRingBuf* ring) {
    if (ring != nullptr) {
        *ring = ChunkRingBuf{};
    }
}

void ChunkRingBufRewind(ChunkRingBuf* ring) {
    QUARN_ASSERT(ring != nullptr, kSource);
    ring->read = ring->start;
    ring->write = ring->start;
}

uint32_t ChunkRingBufFreeSpace(const ChunkRingBuf* ring) {
    QUARN_ASSERT(ring != nullptr, kSource);
    // The byte held back keeps a full ring from looking empty. With size 100, read 10 and write 30
    // the result is -20 + 100 - 1 = 79; equal positions give 99, and a zeroed descriptor gives 0.
    int64_t space = int64_t{ring->read} - int64_t{ring->write};
    if (space <= 0) {
        space += ring->size;
    }
    return space > 0 ? static_cast<uint32_t>(space - 1) : 0;
}

uint32_t ChunkRingBufFreeSize_(const ChunkRingBuf* ring) {
    QUARN_ASSERT(ring != nullptr, kSource);
    if (ring->write < ring->read) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): ChunkRingBufFreeSize_: Wrong state of wr.", __func__,
                         __LINE__);
        QUARN_ASSERT(false, kSource);
    }
    // Counts one contiguous piece and leaves out free bytes before the read position: end 100 and
    // write 60 give 39. Writing that many bytes stops short of end, so the write position does not
    // wrap.
    return ring->end - ring->write - 1;
}

bool ChunkRingBufIsEmpty(const ChunkRingBuf* ring) {
    QUARN_ASSERT(ring != nullptr, kSource);
    return ring->read == ring->write;
}

uint32_t ChunkRingBufSetWr(ChunkRingBuf* ring, uint32_t position) {
    CheckAttached(ring);
    QUARN_ASSERT(position >= ring->start && position < ring->end, kSource);
    const uint32_t old = ring->write;
    // In a 100-byte ring a move from offset 90 to offset 10 counts 10 + 100 - 90 = 20 bytes. An
    // unchanged position counts as 0, not as a full turn. The read position is not compared, so
    // the caller must keep the writer from passing it.
    const uint32_t bytes = position >= old ? position - old : position + ring->size - old;
    ring->write = position;
    return bytes;
}

// Free space is not checked here; ChunkRingBufReserve with the same n does that and yields the
// same end position.
void ChunkRingBufAdvanceWr(ChunkRingBuf* ring, uint32_t n) {
    ring->write = Advanced(ring, ring->write, n);
}

// The caller must not advance by more than was written, because the write position is not
// consulted.
void ChunkRingBufAdvanceRd(ChunkRingBuf* ring, uint32_t n) {
    ring->read = Advanced(ring, ring->read, n);
}

uint32_t ChunkRingBufAdvanceWrGet(ChunkRingBuf* ring, uint32_t n) {
    ChunkRingBufAdvanceWr(ring, n);
    return ring->write;
}

uint32_t ChunkRingBufAdvanceRdGet(ChunkRingBuf* ring, uint32_t n) {
    ChunkRingBufAdvanceRd(ring, n);
    return ring->read;
}

int ChunkRingBufReserve(const ChunkRingBuf* ring, uint32_t n, uint32_t* first, uint32_t* end) {
    CheckAttached(ring);
    // On refusal first and end are left untouched. On success end is lower than first when the
    // range wraps.
    if (n > ChunkRingBufFreeSpace(ring)) {
        return 0;
    }
    *first = ring->write;
    *end = Advanced(ring, ring->write, n);
    return 1;
}

void ChunkRingBufMove(ChunkRingBuf* ring, uint32_t destination, uint32_t source, uint32_t n) {
    CheckAttached(ring);
    // With n no larger than the ring, a range passes the end at most once, so two pieces are
    // enough for it.
    QUARN_ASSERT(n <= ring->size, kSource);
    const uint32_t destinationRoom = ToEnd(ring, destination);
    const uint32_t sourceRoom = ToEnd(ring, source);
    const bool destinationWraps = n > destinationRoom;
    const bool sourceWraps = n > sourceRoom;
    if (!destinationWraps && !sourceWraps) {
        Copy(destination, source, n);
    } else if (destinationWraps && !sourceWraps) {
        // Destination offset 90, source 20 and n = 30 in a 100-byte ring: 10 bytes go to 90, then
        // the 20 from offset 30 go to the start.
        Copy(destination, source, destinationRoom);
        Copy(ring->start, source + destinationRoom, n - destinationRoom);
    } else if (!destinationWraps) {
        // The mirrored case splits at the source's end: from offset 90 to 20 with n = 30, 10 bytes
        // go to 20 and the 20 from the start go to 30.
        Copy(destination, source, sourceRoom);
        Copy(destination + sourceRoom, ring->start, n - sourceRoom);
    } else {
        // Both ranges pass the end: only when they pass it at the same distance is the copy two pieces.
        QUARN_ASSERT(destinationRoom == sourceRoom, kSource);
        Copy(destination, source, destinationRoom);
        Copy(ring->start, ring->start, n - destinationRoom);
    }
    // The range begins at the cache line holding the first byte, and its length grows by the bytes
    // added in front: destination 0x1005 with n = 0x30 gives 0x1000 and length 0x35.
    const uint32_t first = destination & ~(kCacheLine - 1);
    const uint64_t last = uint64_t{destination} + n;
    if (last <= ring->end) {
        QuarnCache_InvalidateRange(first, static_cast<uint32_t>(last - first));
    } else {
        // A wrapped destination needs two ranges, up to the end and then from start for the bytes
        // that passed it.
        QuarnCache_InvalidateRange(first, ring->end - first);
        QuarnCache_InvalidateRange(ring->start, static_cast<uint32_t>(last - ring->end));
    }
}
