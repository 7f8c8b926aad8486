// TaskQ: the ring through which the stages of an H.264 or H.265 decode pipeline hand picture records to
// one another. One write index and several independent read cursors (co-located buffer, stream engine,
// output buffer and the pixel engines of both cores) move over the same fixed-size slots, so a record
// written once by the forward path passes from stage to stage in place, without copies or locks. The same
// type serves as a plain single-reader FIFO through its read cursor.
//
// Cursors and the write index are free-running 32-bit counters, never reduced; the slot of counter c is
// c AND (capacity - 1). Each counter has one writer task; the others only compare it.
#pragma once

#include <cstdint>

struct TaskQ {
    uint8_t* storage;        // capacity x elementSize bytes, owned by the queue
    uint32_t pixelCursor[2]; // pixel-stage cursors of core 0 and core 1
    uint32_t yuvCursor;      // output-buffer (YUV allocation) stage
    uint32_t vspCursor;      // stream-engine stage
    uint32_t colCursor;      // co-located motion-vector buffer stage
    uint32_t readCursor;     // plain FIFO use
    uint32_t writeIndex;     // elements ever written
    uint32_t elementSize;
    uint32_t capacity; // a power of two
};

// Creation: 1, or 0 with a null queue when the heap cannot serve the descriptor or the storage. A capacity
// that is not a power of two is rounded up to the next one.
[[nodiscard]] int TaskQCreate(TaskQ** queue, uint32_t elementSize, uint32_t capacity);
// Frees storage and descriptor and clears the pointer; a null pointer does nothing.
void TaskQDestroy(TaskQ** queue);
// Every cursor to the write index: empty for every reader, elements untouched.
void TaskQResetCursors(TaskQ* queue);

// Plain FIFO use (read cursor). Put: 1, or 0 when full. Peek and Get: 1 with the element copied out, 0
// when empty.
int TaskQPut(TaskQ* queue, const void* element);
int TaskQPeek(const TaskQ* queue, void* element);
int TaskQGet(TaskQ* queue, void* element);
void TaskQAdvance(TaskQ* queue);
[[nodiscard]] bool TaskQIsEmpty(const TaskQ* queue);

// Wrap-aware comparison: a is at or ahead of b.
[[nodiscard]] bool TaskQIsAtOrAhead(uint32_t a, uint32_t b);
[[nodiscard]] uint32_t TaskQLeadingPixelCursor(const TaskQ* queue);
[[nodiscard]] uint32_t TaskQSlowerPixelCursor(const TaskQ* queue);

// Staged use (the driver queue of a decode pipeline). The writer is bounded by the slower pixel cursor.
int TaskQPutStaged(TaskQ* queue, const void* element);
int TaskQPeekColStage(const TaskQ* queue, void* element);
void TaskQAdvanceColStage(TaskQ* queue);
int TaskQPeekYuvStage(const TaskQ* queue, void* element);
void TaskQAdvanceYuvStage(TaskQ* queue);
// True when the stream engine has nothing: every picture taken, or the next has no co-located buffer yet.
[[nodiscard]] bool TaskQVspIsEmpty(const TaskQ* queue);
int TaskQPeekVsp(const TaskQ* queue, void* element);
void TaskQAdvanceVsp(TaskQ* queue);
// True when the next picture a pixel engine could take lacks its output buffer or its stream-engine run.
[[nodiscard]] bool TaskQVppIsEmpty(const TaskQ* queue);
// The element at core k's own pixel cursor, when TaskQVppIsEmpty is false.
int TaskQPeekVpp(const TaskQ* queue, void* element, uint32_t core);
void TaskQAdvanceVpp(TaskQ* queue, uint32_t core);
// Core k's pixel cursor to the leading one.
void TaskQVppCatchUp(TaskQ* queue, uint32_t core);
// Core k's pixel cursor into the other core's (one core in use).
void TaskQVppShare(TaskQ* queue, uint32_t core);
// The element at the leading pixel cursor, which then advances; 0 when it equals the write index. Drains
// every picture no pixel engine has finished, whatever the other stages.
int TaskQGetVppLead(TaskQ* queue, void* element);
// The element written at counter value cursor (cursor AND (capacity - 1)); 0 when cursor is the write
// index. For walks over the elements between a stage's cursor and the write index.
int TaskQPeekAt(const TaskQ* queue, uint32_t cursor, void* element);
