// A queue of nodes cut from one block, whose placement on insertion is left to an insert function. Every
// queue of this firmware appends at the tail, so all of them are first in, first out. Pushing to a full
// queue or popping an empty one stops the firmware (source "priority_queue"): callers test first.
#pragma once

#include <cstdint>

#include "vsys_list.h"

struct priority_queue;

using VsysAllocFn = void* (*)(uint32_t size);
using VsysFreeFn = void (*)(void* address);
// Links node, holding a copy of element, into the used list: 1, or 0 when it refuses the element (the
// node then goes back to the free list).
using VsysInsertFn = int (*)(priority_queue* queue, VsysListNode* node, const void* element);

struct priority_queue {
    VsysAllocFn allocate;
    VsysFreeFn release;
    VsysInsertFn insert;
    uint32_t elementSize;
    VsysList used;
    VsysList free;
    VsysListNode* lastNode; // the last node of the node block
    void* nodeBlock;
};

// Payloads are rounded to the node's own alignment (4 bytes on the target), so that every node of the
// block is aligned as its three words need.
inline constexpr uint32_t VSYS_NODE_ALIGN = alignof(VsysListNode);

// Bytes of one node of the block: its three words and the rounded payload.
[[nodiscard]] uint64_t VsysNodeBytes(uint32_t elementSize);
// Allocates the node block (count nodes, all in the free list in address order): 1, or 0 for a count of 0,
// a block too large for 32 bits or a failed allocation.
int VsysPoolInit(priority_queue* queue, VsysAllocFn allocate, VsysFreeFn release, VsysInsertFn insert,
                 uint32_t elementSize, uint32_t count);
// Empties both lists and frees the node block.
void VsysPoolDestroy(priority_queue* queue);
// Takes the first free node and hands it to the insert function: the insert function's result.
int VsysPoolPush(priority_queue* queue, const void* element);
// Unlinks the first queued node, moves it to the tail of the free list and returns its payload (valid
// until the node is used again).
void* VsysPoolPop(priority_queue* queue);
// The first queued payload, or null.
[[nodiscard]] void* VsysPoolPeek(const priority_queue* queue);
