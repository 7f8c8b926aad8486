// Data and instruction cache maintenance (32-byte lines) and the cache enable at start-up. Memory shared
// with the host and the hardware cores is cached: clean before another master reads what the processor
// wrote, invalidate before the processor reads what another master wrote.
#pragma once

#include <cstdint>

// Whole data cache, then a write-buffer drain.
void QuarnCache_CleanAll();
void QuarnCache_CleanInvalidateAll();
int QuarnCache_DrainWriteBuffer();

// Ranges by firmware address: from the line that holds address up to address + length, then a drain. A
// range of length 0 still maintains the line that holds address. Invalidation discards dirty data in the
// first and last line too: buffers that another master writes are 32-byte aligned.
void QuarnCache_CleanRange(uint32_t address, uint32_t length);
void QuarnCache_InvalidateRange(uint32_t address, uint32_t length);
void QuarnCache_CleanInvalidateRange(uint32_t address, uint32_t length);
// The same for memory the firmware holds a pointer to (it must lie in the firmware's address space).
void QuarnCache_CleanRange(const void* address, uint32_t length);
void QuarnCache_InvalidateRange(const void* address, uint32_t length);
void QuarnCache_CleanInvalidateRange(const void* address, uint32_t length);

// Turns both caches on; bit 0 of replacement also selects round-robin replacement (else left as it is).
void QuarnCache_Enable(uint32_t replacement);
