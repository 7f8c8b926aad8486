// Buffer pools (VBUF): tables of reference-counted buffer handles. A buffer is taken with a reference
// count of 1, shared by adding references, and free again when the count drops to 0. A pool of type 1 owns
// its memory (one block cut into equal buffers); a pool of type 0 holds buffers that belong to somebody
// else (the host's frame buffers), attached one by one or in groups and detached again.
//
// The handle table grows by blocks and never moves: a handle stays valid for the pool's whole life, so
// decoders may keep the handles of taken buffers while the host-driver task attaches more. Every change
// and every search runs under the pool's mutex; pools are shared between tasks, never used by interrupt
// handlers. Misuse stops the firmware (source "vbuffer").
//
// Addresses are firmware addresses (the hardware and the host use the same 32-bit values).
#pragma once

#include <cstdint>

#include "quarn_mutex.h"

inline constexpr uint32_t VBUF_POOL_EXTERNAL = 0; // buffers attached from outside
inline constexpr uint32_t VBUF_POOL_OWNED = 1;    // one block cut into equal buffers
inline constexpr uint32_t VBUF_SIZE_ALIGN = 8;
// Growth doubles the capacity, so a table never has more blocks than a 32-bit capacity has bits.
inline constexpr uint32_t VBUF_MAX_TABLE_BLOCKS = 32;

struct VbufPool;

struct VbufHandle {
    uint32_t index;    // the entry's position in the table (checked on every search)
    uint32_t refCount; // 0: free (when attached)
    uint32_t spare;    // 0
    uint32_t attached; // 1 when the entry holds a buffer
    uint32_t data;
    uint32_t size;
    uint32_t secondAddress; // buffers that come in pairs (luma and chroma planes), or 0
    uint32_t privateWord;   // the second part's length for paired attachments, or 0
    uint32_t tag;           // a word the owner stores with the buffer
    VbufPool* pool;
};

struct VbufSegment {
    uint32_t inUse;
    uint32_t base; // the aligned block (QuarnMem_AllocAligned32)
    uint32_t cursor;
    uint32_t used;
    uint32_t size;
};

// One block of the handle table: entries [first, first + count) of the table.
struct VbufTableBlock {
    VbufHandle* entries;
    uint32_t count;
    uint32_t owned; // 0 for the table a caller supplied (VBUF_CreateExtPool)
};

struct VbufPool {
    QuarnMutex mutex;
    VbufTableBlock table[VBUF_MAX_TABLE_BLOCKS]; // the handle table, block by block
    uint32_t tableBlocks;
    uint32_t expectedCount; // buffers the pool is meant to hold
    uint32_t attachedCount; // entries whose attached flag is set
    uint32_t capacity;      // entries of the handle table
    uint32_t bufferSize;    // rounded up to a multiple of 8
    VbufSegment* segments;  // pools of type 1 only
    uint32_t segmentCount;
    uint32_t poolType;
    uint32_t allowPartial; // 0: nothing is handed out before the expected count is attached
};

// Pools. Creation returns 1, or 0 after destroying what was built (the cell is left empty). A cell that
// already holds a pool with buffers attached is left as it is (1); one without is set up again for n.
int VBUF_CreatePool(uint32_t n, uint32_t bufferSize, VbufPool** cell, uint32_t poolType);
void VBUF_DestroyPool(VbufPool** cell);
// A pool of type 0 whose first n handles are the caller's table (cleared here). Destroying it frees what
// the pool allocated, never the caller's table.
int VBUF_CreateExtPool(uint32_t n, uint32_t bufferSize, VbufPool** cell, VbufHandle* handleTable);
void VBUF_DestroyExtPool(VbufPool** cell);
void VBUF_SetAllowPartial(VbufPool* pool, uint32_t flag);
// Forgets every buffer (attached flags and count cleared), under the mutex.
void VBUF_ResetPool(VbufPool* pool);
// Frees every attached buffer (reference counts 0), without the mutex.
void VBUF_ResetPoolUnlocked(VbufPool* pool);

// Attaching buffers the pool does not own. VBUF_AttachBuf returns 1 when attached and 0, with the pool
// unchanged, when an attached entry already has that data address (the caller answers the host).
[[nodiscard]] int VBUF_AttachBuf(VbufPool* pool, uint32_t size, uint32_t secondLength, uint32_t data,
                                 uint32_t secondAddress, uint32_t paired, uint32_t tag);
// n buffers at the entries that follow the attached ones. addresses: n data addresses, or with the
// paired flag n {data, second address} pairs.
void VBUF_AttachEx(VbufPool* pool, uint32_t n, uint32_t size, uint32_t secondLength,
                   const uint32_t* addresses, uint32_t inUse, uint32_t paired);
void VBUF_Attach(VbufPool* pool, uint32_t n, uint32_t size, const uint32_t* addresses, uint32_t inUse);
// n buffers cut from one area: buffer i at *base + i * size.
void VBUF_AttachBufs(VbufPool* pool, uint32_t n, uint32_t size, const uint32_t* base, uint32_t inUse);
// Release that detaches the entry when the count reaches 0; returns the new count.
uint32_t VBUF_ReleaseAndDetachBuf(VbufHandle* handle);
// The same by data address; an address no entry holds does nothing. Returns 0.
uint32_t VBUF_ReleaseAndDetachByPtr(VbufPool* pool, uint32_t data);

// Taking and returning buffers. No free buffer (or, without partial use, too few attached) gives null
// outputs: running out is not an error.
void VBUF_NewEx(VbufPool* pool, VbufHandle** handle, uint32_t* data, uint32_t* secondAddress);
void VBUF_New(VbufPool* pool, VbufHandle** handle, uint32_t* data);
// The first free buffer of at least minimumSize bytes.
void VBUF_NewEx2(VbufPool* pool, VbufHandle** handle, uint32_t* data, uint32_t* secondAddress,
                 uint32_t minimumSize);
uint32_t VBUF_AddRef(VbufHandle* handle);
uint32_t VBUF_Release(VbufHandle* handle);
// Release by data address, setting the tag to tagValue when setTag is 1; returns the new count.
uint32_t VBUF_ReleaseByPtrEx(VbufPool* pool, uint32_t data, uint32_t tagValue, uint32_t setTag);
uint32_t VBUF_ReleaseByPtr(VbufPool* pool, uint32_t data);

// Queries.
uint32_t VBUF_GetNumBufferFree(VbufPool* pool);
uint32_t VBUF_GetRefCount(VbufHandle* handle);
void VBUF_GetData(const VbufHandle* handle, uint32_t* data);
void VBUF_GetAddrs(const VbufHandle* handle, uint32_t* data, uint32_t* secondAddress);
void VBUF_GetSizeAndPrivate(const VbufHandle* handle, uint32_t* size, uint32_t* privateWord);
uint32_t VBUF_GetPrivate(const VbufHandle* handle);
void VBUF_GetTag(const VbufHandle* handle, uint32_t* tag);
// Entry n, which must be attached.
void VBUF_GetDataByIndex(VbufPool* pool, uint32_t* data, uint32_t n);
void VBUF_SetDataByIndex(VbufPool* pool, uint32_t data, uint32_t n);
