// The node queue under vsys_queue.
#include "priority_queue.h"

#include <cstring>

#include "quarn_fatal.h"

namespace {

constexpr const char* kSource = "priority_queue";

} // namespace

// Computed in 64 bits so that rounding an element size near the 32-bit limit does not wrap to a
// small one. With 4-byte alignment and a 12-byte node, an element of 10 bytes takes 12 + 12 = 24.
uint64_t VsysNodeBytes(uint32_t elementSize) {
    const uint64_t payload = (uint64_t{elementSize} + VSYS_NODE_ALIGN - 1) & ~uint64_t{VSYS_NODE_ALIGN - 1};
    return payload + sizeof(VsysListNode);
}

int VsysPoolInit(priority_queue* queue, VsysAllocFn allocate, VsysFreeFn release, VsysInsertFn insert,
                 uint32_t elementSize, uint32_t count) {
    QUARN_ASSERT(queue != nullptr && allocate != nullptr && release != nullptr && insert != nullptr, kSource);
    std::memset(queue, 0, sizeof(*queue));
    queue->allocate = allocate;
    queue->release = release;
    queue->insert = insert;
    queue->elementSize = elementSize;
    VsysListInit(&queue->used);
    VsysListInit(&queue->free);
    const uint64_t nodeBytes = VsysNodeBytes(elementSize);
    const uint64_t blockBytes = nodeBytes * count;
    // On this and the next failure both lists are empty and nodeBlock is null, so VsysPoolDestroy
    // has nothing to release.
    if (count == 0 || blockBytes > INT32_MAX) {
        return 0;
    }
    auto* block = static_cast<uint8_t*>(allocate(static_cast<uint32_t>(blockBytes)));
    if (block == nullptr) {
        return 0;
    }
    queue->nodeBlock = block;
    for (uint32_t i = 0; i < count; ++i) {
        auto* node = reinterpret_cast<VsysListNode*>(block + i * nodeBytes);
        node->payload = node + 1;
        VsysListAppend(&queue->free, node);
        queue->lastNode = node;
    }
    return 1;
}

// The nodes lie inside the block, so the lists are emptied rather than walked, and payload
// pointers still held by callers become invalid. A second call releases nothing.
void VsysPoolDestroy(priority_queue* queue) {
    QUARN_ASSERT(queue != nullptr, kSource);
    VsysListInit(&queue->used);
    VsysListInit(&queue->free);
    if (queue->nodeBlock != nullptr) {
        queue->release(queue->nodeBlock);
    }
    queue->nodeBlock = nullptr;
    queue->lastNode = nullptr;
}

int VsysPoolPush(priority_queue* queue, const void* element) {
    QUARN_ASSERT(queue != nullptr && VsysListIsEmpty(&queue->free) == 0, kSource);
    VsysListNode* node = VsysListPopHead(&queue->free);
    if (queue->insert(queue, node, element) != 0) {
        return 1;
    }
    VsysListInsertAfter(&queue->free, nullptr, node); // refused: first free node again
    return 0;
}

// The node goes to the tail of the free list while pushes take from the head, so its payload
// survives as long as possible. With two other nodes free, the next two pushes leave it intact.
void* VsysPoolPop(priority_queue* queue) {
    QUARN_ASSERT(queue != nullptr && VsysListIsEmpty(&queue->used) == 0, kSource);
    VsysListNode* node = VsysListPopHead(&queue->used);
    VsysListAppend(&queue->free, node);
    return node->payload;
}

// Unlike VsysPoolPop, this accepts an empty queue, and the node stays queued.
void* VsysPoolPeek(const priority_queue* queue) {
    QUARN_ASSERT(queue != nullptr, kSource);
    const VsysListNode* head = VsysListHead(&queue->used);
    return head != nullptr ? head->payload : nullptr;
}
