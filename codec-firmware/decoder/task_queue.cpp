// The multi-stage task queue.
#include "task_queue.h"

#include <cstring>

#include "memheap.h"
#include "quarn_fatal.h"

namespace {

constexpr const char* kSource = "taskq";
// Half the counter range: a wrapped difference below this counts as ahead, a larger one as behind.
constexpr uint32_t kAheadLimit = 0x7FFFFFFFu;

// For example 5 gives 8. The loop stops at 0x80000000 because another shift would give 0 and never
// end; a value above that yields 0, which TaskQCreate rejects.
uint32_t RoundUpToPowerOfTwo(uint32_t value) {
    uint32_t power = 1;
    while (power < value && power != 0x80000000u) {
        power <<= 1;
    }
    return power < value ? 0 : power;
}

// The mask works because capacity is a power of two: with 8 slots, counter 13 lands in slot 5. The
// mapping stays continuous when the counter wraps past 32 bits.
uint8_t* Slot(const TaskQ* queue, uint32_t counter) {
    return queue->storage + static_cast<std::size_t>(counter & (queue->capacity - 1)) * queue->elementSize;
}

void CopyOut(const TaskQ* queue, uint32_t counter, void* element) {
    std::memcpy(element, Slot(queue, counter), queue->elementSize);
}

int Write(TaskQ* queue, uint32_t bound, const void* element) {
    // The unsigned difference is the number of slots still in use, even across a wrap: index 2
    // with bound 0xFFFFFFFE gives 4. Empty is 0 and full is capacity, so no slot has to be kept
    // free.
    if (queue->writeIndex - bound >= queue->capacity) {
        return 0;
    }
    std::memcpy(Slot(queue, queue->writeIndex), element, queue->elementSize);
    ++queue->writeIndex; // only after the element is complete: a reader never sees it half-written
    return 1;
}

int PeekAt(const TaskQ* queue, uint32_t cursor, void* element) {
    if (cursor == queue->writeIndex) {
        return 0;
    }
    CopyOut(queue, cursor, element);
    return 1;
}

void CheckCore(uint32_t core) {
    QUARN_ASSERT(core < 2, kSource);
}

} // namespace

int TaskQCreate(TaskQ** queue, uint32_t elementSize, uint32_t capacity) {
    QUARN_ASSERT(queue != nullptr, kSource);
    *queue = nullptr;
    const uint32_t slots = RoundUpToPowerOfTwo(capacity == 0 ? 1 : capacity);
    // Computed in 64 bits so that an oversized product is refused instead of wrapping into a small
    // allocation.
    const uint64_t bytes = uint64_t{slots} * elementSize;
    if (slots == 0 || elementSize == 0 || bytes > 0xFFFFFFFFu) {
        return 0;
    }
    auto* descriptor = static_cast<TaskQ*>(QuarnHeap_Malloc(sizeof(TaskQ)));
    if (descriptor == nullptr) {
        return 0;
    }
    *descriptor = TaskQ{};
    descriptor->storage = static_cast<uint8_t*>(QuarnHeap_Malloc(static_cast<uint32_t>(bytes)));
    if (descriptor->storage == nullptr) {
        QuarnHeap_Free(descriptor);
        return 0;
    }
    descriptor->elementSize = elementSize;
    descriptor->capacity = slots;
    *queue = descriptor;
    return 1;
}

void TaskQDestroy(TaskQ** queue) {
    if (queue == nullptr || *queue == nullptr) {
        return;
    }
    if ((*queue)->storage != nullptr) {
        QuarnHeap_Free((*queue)->storage);
    }
    QuarnHeap_Free(*queue);
    *queue = nullptr;
}

// Writes the cursors of all stages, so no stage may be advancing its own at the same time.
void TaskQResetCursors(TaskQ* queue) {
    QUARN_ASSERT(queue != nullptr, kSource);
    const uint32_t write = queue->writeIndex;
    queue->readCursor = write;
    queue->pixelCursor[0] = write;
    queue->pixelCursor[1] = write;
    queue->yuvCursor = write;
    queue->vspCursor = write;
    queue->colCursor = write;
}

int TaskQPut(TaskQ* queue, const void* element) {
    return Write(queue, queue->readCursor, element);
}

int TaskQPeek(const TaskQ* queue, void* element) {
    return PeekAt(queue, queue->readCursor, element);
}

int TaskQGet(TaskQ* queue, void* element) {
    if (PeekAt(queue, queue->readCursor, element) == 0) {
        return 0;
    }
    ++queue->readCursor;
    return 1;
}

// Does not check for an empty queue, so call it only after a successful peek. Stepping past the
// write index would make the difference in Write 0xFFFFFFFF, and the queue would look full.
void TaskQAdvance(TaskQ* queue) {
    ++queue->readCursor;
}

bool TaskQIsEmpty(const TaskQ* queue) {
    return queue->readCursor == queue->writeIndex;
}

bool TaskQIsAtOrAhead(uint32_t a, uint32_t b) {
    return a - b < kAheadLimit;
}

uint32_t TaskQLeadingPixelCursor(const TaskQ* queue) {
    const uint32_t p0 = queue->pixelCursor[0];
    const uint32_t p1 = queue->pixelCursor[1];
    return TaskQIsAtOrAhead(p0, p1) ? p0 : p1;
}

// With cursors 5 and 7 the difference wraps to 0xFFFFFFFE, so 5 is returned.
uint32_t TaskQSlowerPixelCursor(const TaskQ* queue) {
    const uint32_t p0 = queue->pixelCursor[0];
    const uint32_t p1 = queue->pixelCursor[1];
    return p0 - p1 > kAheadLimit ? p0 : p1;
}

// A slot is reused once both pixel cursors have passed it. If one core is idle, its cursor must be
// moved with TaskQVppShare or TaskQVppCatchUp, or the ring fills up.
int TaskQPutStaged(TaskQ* queue, const void* element) {
    return Write(queue, TaskQSlowerPixelCursor(queue), element);
}

int TaskQPeekColStage(const TaskQ* queue, void* element) {
    return PeekAt(queue, queue->colCursor, element);
}

void TaskQAdvanceColStage(TaskQ* queue) {
    ++queue->colCursor;
}

int TaskQPeekYuvStage(const TaskQ* queue, void* element) {
    return PeekAt(queue, queue->yuvCursor, element);
}

void TaskQAdvanceYuvStage(TaskQ* queue) {
    ++queue->yuvCursor;
}

// Equality is enough because this stage advances after a successful peek and so does not overtake
// the co-located stage.
bool TaskQVspIsEmpty(const TaskQ* queue) {
    return queue->vspCursor == queue->writeIndex || queue->vspCursor == queue->colCursor;
}

int TaskQPeekVsp(const TaskQ* queue, void* element) {
    if (TaskQVspIsEmpty(queue)) {
        return 0;
    }
    CopyOut(queue, queue->vspCursor, element);
    return 1;
}

void TaskQAdvanceVsp(TaskQ* queue) {
    ++queue->vspCursor;
}

bool TaskQVppIsEmpty(const TaskQ* queue) {
    const uint32_t lead = TaskQLeadingPixelCursor(queue);
    return lead == queue->writeIndex || lead == queue->yuvCursor || lead == queue->vspCursor;
}

// Emptiness is judged at the leading cursor but the record is read at this core's own, so a
// lagging core gets an older record.
int TaskQPeekVpp(const TaskQ* queue, void* element, uint32_t core) {
    CheckCore(core);
    if (TaskQVppIsEmpty(queue)) {
        return 0;
    }
    CopyOut(queue, queue->pixelCursor[core], element);
    return 1;
}

void TaskQAdvanceVpp(TaskQ* queue, uint32_t core) {
    CheckCore(core);
    ++queue->pixelCursor[core];
}

void TaskQVppCatchUp(TaskQ* queue, uint32_t core) {
    CheckCore(core);
    queue->pixelCursor[core] = TaskQLeadingPixelCursor(queue);
}

void TaskQVppShare(TaskQ* queue, uint32_t core) {
    CheckCore(core);
    queue->pixelCursor[core ^ 1] = queue->pixelCursor[core];
}

int TaskQPeekAt(const TaskQ* queue, uint32_t cursor, void* element) {
    return PeekAt(queue, cursor, element);
}

// Advances just the leading core's cursor. With both at 3 and the write index at 5, two calls take
// core 0 to 5 and the third returns 0; core 1 stays at 3 and still bounds TaskQPutStaged.
int TaskQGetVppLead(TaskQ* queue, void* element) {
    const uint32_t core = queue->pixelCursor[0] == TaskQLeadingPixelCursor(queue) ? 0 : 1;
    if (PeekAt(queue, queue->pixelCursor[core], element) == 0) {
        return 0;
    }
    ++queue->pixelCursor[core];
    return 1;
}
