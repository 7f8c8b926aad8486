// ChunkRingBuf: a byte ring over memory the host handed over as an internal buffer. The stream engine
// writes its bins into two of them and the forward path its slice command lists into two more; one step
// writes and one reads each ring, so it has no lock. Positions are firmware addresses in [start, end); a
// position that reaches or passes end wraps to start + (position - end). The ring is empty when read =
// write, and one byte is always kept free.
#pragma once

#include <cstdint>

struct ChunkRingBuf {
    uint32_t start;
    uint32_t end; // start + size
    uint32_t read;
    uint32_t write;
    uint32_t size;
};
static_assert(sizeof(ChunkRingBuf) == 20);

// 1 with a zeroed descriptor, or 0 with a null one when the heap cannot serve it.
[[nodiscard]] int ChunkRingBufOpen(ChunkRingBuf** ring);
// 1 when the pointer is null or the descriptor was freed (pointer cleared); 0 while memory is attached.
int ChunkRingBufClose(ChunkRingBuf** ring);
void ChunkRingBufAttach(ChunkRingBuf* ring, uint32_t size, uint32_t memory);
// All fields 0; a null descriptor is accepted.
void ChunkRingBufReset(ChunkRingBuf* ring);
void ChunkRingBufRewind(ChunkRingBuf* ring);
[[nodiscard]] uint32_t ChunkRingBufFreeSpace(const ChunkRingBuf* ring);
// Free bytes from the write position to the end; the write position must not be behind the read one.
[[nodiscard]] uint32_t ChunkRingBufFreeSize_(const ChunkRingBuf* ring);
[[nodiscard]] bool ChunkRingBufIsEmpty(const ChunkRingBuf* ring);
// Bytes from the old write position to the new one (wrapping), then write = position.
uint32_t ChunkRingBufSetWr(ChunkRingBuf* ring, uint32_t position);
void ChunkRingBufAdvanceWr(ChunkRingBuf* ring, uint32_t n);
void ChunkRingBufAdvanceRd(ChunkRingBuf* ring, uint32_t n);
uint32_t ChunkRingBufAdvanceWrGet(ChunkRingBuf* ring, uint32_t n);
uint32_t ChunkRingBufAdvanceRdGet(ChunkRingBuf* ring, uint32_t n);
// 1 with [first, end) = the n bytes at the write position (end wrapped) when they are free; nothing moves.
int ChunkRingBufReserve(const ChunkRingBuf* ring, uint32_t n, uint32_t* first, uint32_t* end);
// Copies n bytes between two positions of the ring, continuing at start where a range passes the end,
// then invalidates the destination's cache lines.
void ChunkRingBufMove(ChunkRingBuf* ring, uint32_t destination, uint32_t source, uint32_t n);
