// vsys_queue: the firmware's thread-safe message queue. A fixed number of nodes is allocated once,
// elements are copied in and out under the queue's mutex, and a push can set signal bits of the consuming
// task (after the mutex is released). Queues are shared between tasks, never used by interrupt handlers.
#pragma once

#include <cstdint>

#include "priority_queue.h"
#include "quarn_mutex.h"
#include "quarn_signal.h"

struct vsys_queue {
    priority_queue base;
    QuarnMutex mutex;
    SignalEvent* signalEvent; // or null
    uint32_t signalBits;
};

// 1 on success, 0 for a node count of 0 or a node block that cannot be had. A null insert function means
// vsys_queue_InsertFixed.
int vsys_queue_Create(vsys_queue* queue, VsysInsertFn insert, uint32_t elementSize, uint32_t nodeCount,
                      SignalEvent* signalEvent, uint32_t signalBits);
void vsys_queue_Destroy(vsys_queue* queue);
// 1 when queued (the signal bits are then set), 0 when the queue is full or the element was refused.
int vsys_queue_Push(vsys_queue* queue, const void* element);
int vsys_queue_PushNoSignal(vsys_queue* queue, const void* element);
// 1 when an element was taken (element-size bytes copied), 0 when empty (destination unchanged).
int vsys_queue_Pop(vsys_queue* queue, void* destination);
// As vsys_queue_Pop, for variable-size elements: copies as many bytes as the element's first word gives,
// at most the element size.
int vsys_queue_PopCopy(vsys_queue* queue, void* destination);
// 1 and the first element's payload inside the queue (valid until it is popped), or 0 when empty.
int vsys_queue_Peek(vsys_queue* queue, void** address);
// Removes the first element without copying it; the queue must not be empty. Returns 1.
int vsys_queue_DropFirst(vsys_queue* queue);
[[nodiscard]] int vsys_queue_IsEmpty(vsys_queue* queue);
[[nodiscard]] int vsys_queue_IsFull(vsys_queue* queue);
[[nodiscard]] uint32_t vsys_queue_Count(vsys_queue* queue);
void vsys_queue_Flush(vsys_queue* queue);

// Insert functions: copy the element into the node and append it at the tail. InsertFixed copies the
// element size; InsertSized the length in the element's first word, refusing (0) a length above the
// element size.
int vsys_queue_InsertFixed(priority_queue* queue, VsysListNode* node, const void* element);
int vsys_queue_InsertSized(priority_queue* queue, VsysListNode* node, const void* element);
