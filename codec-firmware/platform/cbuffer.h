// cbuffer: a byte area used as a ring from which a producer reserves contiguous pieces (the hardware reads
// each piece with one address and length) and a consumer releases them by moving the read position. A
// piece that does not fit at the end of the area starts again at offset 0. Misuse stops the firmware
// (source "cbuffer").
#pragma once

#include <cstdint>

// All fields are firmware addresses or byte counts. The bytes from the read index up to the write index
// (wrapping at the size) are in use; read = write means empty. A reservation always leaves one byte free,
// so a full ring never looks empty.
struct CBufferManager {
    uint32_t start; // 0 while nothing is attached
    uint32_t size;
    uint32_t readIndex;
    uint32_t writeIndex;
    uint32_t limit; // kept from the attach; unused by the operations
};
static_assert(sizeof(CBufferManager) == 20);

// Allocates a cleared manager into the cell: 1 (an allocation failure stops the firmware).
int CBuffer_CreateManager(CBufferManager** cell);
// Frees the cell's manager, if any, and empties the cell: 1.
int CBuffer_FreeManager(CBufferManager** cell);
// 1; a manager that already has an area stops the firmware.
int CBuffer_Attach(CBufferManager* manager, uint32_t start, uint32_t size, uint32_t limit);
void CBuffer_Detach(CBufferManager* manager);
// The address of n contiguous free bytes, or 0 when they do not fit. The manager must have an area.
[[nodiscard]] uint32_t CBuffer_ReserveContiguous(CBufferManager* manager, uint32_t n);
// Moves the read position to address + offset, the position up to which the consumer has consumed. It
// must lie inside [start, start + size] (the firmware stops otherwise); the end of the area is offset 0.
void CBuffer_SetReadPos(CBufferManager* manager, uint32_t address, uint32_t offset);
