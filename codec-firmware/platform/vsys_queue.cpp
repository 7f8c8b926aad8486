// vsys_queue: a priority_queue of copied elements under a mutex, with an optional arrival signal.
#include "vsys_queue.h"

#include <cstring>

#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_mem.h"

namespace {

constexpr const char* kSource = "vsys_queue";

// Reads the first four bytes through memcpy, so the element needs no particular alignment.
uint32_t LengthWord(const void* element) {
    uint32_t length = 0;
    std::memcpy(&length, element, sizeof(length));
    return length;
}

// The test for a free node and the push share one locked section; otherwise two producers could
// both see the last free node. A full queue gives 0, otherwise the result is that of VsysPoolPush.
int PushLocked(vsys_queue* queue, const void* element) {
    QuarnMutex_Lock(queue->mutex);
    const int pushed = VsysListIsEmpty(&queue->base.free) != 0 ? 0 : VsysPoolPush(&queue->base, element);
    QuarnMutex_Unlock(queue->mutex);
    return pushed;
}

// Pops the first element into destination, copying the bytes copyLength gives for its payload.
template <typename CopyLength> int PopInto(vsys_queue* queue, void* destination, CopyLength copyLength) {
    QuarnMutex_Lock(queue->mutex);
    // An empty queue must be caught before the pop, which would stop the firmware. The destination
    // stays untouched.
    if (VsysListIsEmpty(&queue->base.used) != 0) {
        QuarnMutex_Unlock(queue->mutex);
        return 0;
    }
    const void* payload = VsysPoolPop(&queue->base);
    // The payload still lies inside the queue's node block, so it is measured and copied before
    // the mutex is released; afterwards a push may reuse the node.
    std::memcpy(destination, payload, copyLength(payload));
    QuarnMutex_Unlock(queue->mutex);
    return 1;
}

// Appending at the tail of the used list gives first-in, first-out order. The caller must keep
// length within the node's payload space, and the node must not be in another list, since
// appending overwrites its links.
void Append(priority_queue* queue, VsysListNode* node, const void* element, uint32_t length) {
    std::memcpy(node->payload, element, length);
    VsysListAppend(&queue->used, node);
}

} // namespace

int vsys_queue_Create(vsys_queue* queue, VsysInsertFn insert, uint32_t elementSize, uint32_t nodeCount,
                      SignalEvent* signalEvent, uint32_t signalBits) {
    QUARN_ASSERT(queue != nullptr, kSource);
    // Clearing the whole structure would lose the mutex and nodes of a live queue, so a queue must
    // be destroyed before it is created again.
    std::memset(queue, 0, sizeof(*queue));
    queue->signalEvent = signalEvent;
    queue->signalBits = signalEvent != nullptr ? signalBits : 0;
    if (QuarnMutex_Create(&queue->mutex) != 0) {
        return 0;
    }
    if (VsysPoolInit(&queue->base, QuarnMem_Alloc, QuarnMem_Free,
                     insert != nullptr ? insert : vsys_queue_InsertFixed, elementSize, nodeCount) == 0) {
        // The mutex already exists when the node pool fails, so it is undone here and its pointer
        // cleared.
        QuarnMutex_Destroy(queue->mutex);
        queue->mutex = nullptr;
        return 0;
    }
    return 1;
}

// Nothing is locked here and the mutex goes first, so no task may still be using the queue.
void vsys_queue_Destroy(vsys_queue* queue) {
    QUARN_ASSERT(queue != nullptr, kSource);
    QuarnMutex_Destroy(queue->mutex);
    queue->mutex = nullptr;
    VsysPoolDestroy(&queue->base);
}

int vsys_queue_Push(vsys_queue* queue, const void* element) {
    QUARN_ASSERT(queue != nullptr, kSource);
    const int pushed = PushLocked(queue, element);
    // The bits are set after the element is queued and the mutex released, so a woken consumer
    // finds the element and does not have to wait for this task to unlock. A refused element
    // signals nothing.
    if (pushed != 0 && queue->signalEvent != nullptr) {
        QuarnSignal_SetBits(queue->signalEvent, queue->signalBits);
    }
    return pushed;
}

int vsys_queue_PushNoSignal(vsys_queue* queue, const void* element) {
    QUARN_ASSERT(queue != nullptr, kSource);
    return PushLocked(queue, element);
}

int vsys_queue_Pop(vsys_queue* queue, void* destination) {
    QUARN_ASSERT(queue != nullptr, kSource);
    // The destination needs room for the full element size, even if the queued element is shorter.
    const uint32_t size = queue->base.elementSize;
    return PopInto(queue, destination, [size](const void*) { return size; });
}

int vsys_queue_PopCopy(vsys_queue* queue, void* destination) {
    QUARN_ASSERT(queue != nullptr, kSource);
    const uint32_t size = queue->base.elementSize;
    return PopInto(queue, destination, [size](const void* payload) {
        // The length word counts from the element's first byte, itself included. With an element
        // size of 64, a word of 20 copies 20 bytes and a word of 200 copies 64.
        const uint32_t length = LengthWord(payload);
        return length < size ? length : size;
    });
}

int vsys_queue_Peek(vsys_queue* queue, void** address) {
    QUARN_ASSERT(queue != nullptr && address != nullptr, kSource);
    QuarnMutex_Lock(queue->mutex);
    // The mutex covers only the lookup. The caller reads the payload unlocked, so no other task
    // may pop or flush meanwhile; DropFirst then removes the element after use.
    void* payload = VsysPoolPeek(&queue->base);
    QuarnMutex_Unlock(queue->mutex);
    if (payload == nullptr) {
        return 0;
    }
    *address = payload;
    return 1;
}

int vsys_queue_DropFirst(vsys_queue* queue) {
    QUARN_ASSERT(queue != nullptr, kSource);
    QuarnMutex_Lock(queue->mutex);
    (void)VsysPoolPop(&queue->base); // an empty queue stops the firmware (source "priority_queue")
    QuarnMutex_Unlock(queue->mutex);
    return 1;
}

int vsys_queue_IsEmpty(vsys_queue* queue) {
    QUARN_ASSERT(queue != nullptr, kSource);
    QuarnMutex_Lock(queue->mutex);
    // The answer can be outdated as soon as the mutex is released, unless the caller is the only
    // consumer.
    const int empty = VsysListIsEmpty(&queue->base.used);
    QuarnMutex_Unlock(queue->mutex);
    return empty;
}

int vsys_queue_IsFull(vsys_queue* queue) {
    QUARN_ASSERT(queue != nullptr, kSource);
    QuarnMutex_Lock(queue->mutex);
    // Full means no free node is left, the same test PushLocked makes.
    const int full = VsysListIsEmpty(&queue->base.free);
    QuarnMutex_Unlock(queue->mutex);
    return full;
}

uint32_t vsys_queue_Count(vsys_queue* queue) {
    QUARN_ASSERT(queue != nullptr, kSource);
    QuarnMutex_Lock(queue->mutex);
    const uint32_t count = VsysListCount(&queue->base.used);
    QuarnMutex_Unlock(queue->mutex);
    return count;
}

void vsys_queue_Flush(vsys_queue* queue) {
    QUARN_ASSERT(queue != nullptr, kSource);
    // One lock spans the whole loop, so no push slips in between two pops. Signal bits already set
    // stay set, so the consumer may wake to an empty queue.
    QuarnMutex_Lock(queue->mutex);
    while (VsysListIsEmpty(&queue->base.used) == 0) {
        (void)VsysPoolPop(&queue->base);
    }
    QuarnMutex_Unlock(queue->mutex);
}

int vsys_queue_InsertFixed(priority_queue* queue, VsysListNode* node, const void* element) {
    QUARN_ASSERT(queue != nullptr && node != nullptr && element != nullptr, kSource);
    Append(queue, node, element, queue->elementSize);
    return 1;
}

int vsys_queue_InsertSized(priority_queue* queue, VsysListNode* node, const void* element) {
    QUARN_ASSERT(queue != nullptr && node != nullptr && element != nullptr, kSource);
    const uint32_t length = LengthWord(element);
    // The length is checked before the node is written. With an element size of 64, a length of 64
    // is accepted and 65 is refused.
    if (length > queue->elementSize) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): element of %u bytes refused: the queue holds at most %u\n",
                         __func__, __LINE__, static_cast<unsigned>(length),
                         static_cast<unsigned>(queue->elementSize));
        return 0;
    }
    Append(queue, node, element, length);
    return 1;
}
