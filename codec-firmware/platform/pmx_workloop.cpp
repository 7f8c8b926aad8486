// Driver-layer work loops: a kernel task that runs queued work items one at a time, in queue order.
#include <cstring>

#include "hal_memory.h"
#include "memory_map.h"
#include "pmx.h"
#include "pmx_env_state.h"
#include "pmx_workloop_queue.h"
#include "quarn_fatal.h"

namespace {

constexpr uint32_t kStackAlignment = 8;
constexpr const char* kDefaultName = "Workloop";

// Works only for an alignment that is a power of two. With 8, 1001 becomes 1008 and 1000 stays
// 1000.
constexpr uint32_t RoundUp(uint32_t value, uint32_t alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

// Control block at the start of the thread memory, stack behind it.
constexpr uint32_t kTcbSize = RoundUp(static_cast<uint32_t>(sizeof(OrxTcb)), kStackAlignment);
static_assert(alignof(OrxTcb) <= kStackAlignment);

bool IsWorkLoop(const PmxWorkLoop* loop) {
    return loop != nullptr && (loop->header & PMX_HDR_TYPE_MASK) == PMX_TYPE_WORKLOOP &&
           loop->header != PMX_HDR_DESTROYED;
}

bool IsWorkLoopEvent(const PmxEvent* event) {
    return event != nullptr && (event->header & PMX_HDR_TYPE_MASK) == PMX_TYPE_EVENT &&
           event->header != PMX_HDR_DESTROYED && (event->header & PMX_EVENT_ATTR_WORKLOOP) != 0;
}

// Detaches the head under the loop's lock and returns null when the queue is empty. queued is
// cleared before the handler runs, so a trigger that arrives during the handler queues the item
// again instead of being lost.
PmxWorkItem* TakeFirstItem(PmxWorkLoop* loop) {
    PMX_SyncEnter(loop->sync);
    PmxWorkItem* item = loop->head;
    if (item != nullptr) {
        loop->head = item->next;
        if (loop->head == nullptr) {
            // PMX_QueueWorkItem decides by tail whether the queue is empty. A stale tail would
            // make it link the next item behind one that has already left.
            loop->tail = nullptr;
        }
        item->queued = 0;
        item->next = nullptr;
    }
    PMX_SyncLeave(loop->sync);
    return item;
}

// One wake drains the whole queue, including items added while a handler runs. Handlers run under
// their item's own sync, not the loop's, so other contexts can queue work meanwhile. An item
// without a sync runs unlocked, because PMX_SyncEnter and PMX_SyncLeave ignore null.
void RunQueue(PmxWorkLoop* loop) {
    while (PmxWorkItem* item = TakeFirstItem(loop)) {
        // The handler may detach and free its own item: take what is needed first.
        PmxSync* held = item->sync;
        PmxWorkHandler handler = item->handler;
        PMX_SyncEnter(held);
        handler(item->event, item->context);
        PMX_SyncLeave(held);
    }
}

void WorkLoopTask(void* argument) {
    auto* loop = static_cast<PmxWorkLoop*>(argument);
    // Until the task has started, loop->event holds the creator's start event. It must be read
    // before the task's own event replaces it below.
    PmxEvent* start = loop->event;
    PmxEvent* own = nullptr;
    PmxSync* sync = nullptr;
    if (PMX_EventCreate(0, &own, nullptr) != 0) {
        return;
    }
    if (PMX_SyncCreate(PMX_SYNC_ATTR_INTLOCK, &sync, nullptr) != 0) {
        PMX_ObjectDestroy(own);
        return;
    }
    loop->sync = sync;
    loop->event = own;
    loop->state = 0;
    // Triggered last: the creator wakes on this, destroys the start event and hands out the loop,
    // so sync and event must already be the final ones.
    PMX_EventControl(start, PMX_EVENT_CMD_TRIGGER, 0, 0, 0);
    for (;;) {
        PMX_EventWait(own);
        RunQueue(loop);
    }
}

// Unlinks an item that is still queued, so that the loop never runs an item that was detached.
void UnlinkQueued(PmxWorkItem* item) {
    PmxWorkLoop* loop = item->loop;
    if (loop == nullptr || loop->sync == nullptr) {
        return;
    }
    PMX_SyncEnter(loop->sync);
    if (item->queued != 0) {
        // previous trails the cursor so that the singly linked list can be closed. Removing C from
        // A, B, C sets B's next to null and tail to B; removing a lone A leaves both head and tail
        // null.
        PmxWorkItem* previous = nullptr;
        for (PmxWorkItem* cursor = loop->head; cursor != nullptr; cursor = cursor->next) {
            if (cursor == item) {
                if (previous == nullptr) {
                    loop->head = item->next;
                } else {
                    previous->next = item->next;
                }
                if (loop->tail == item) {
                    loop->tail = previous;
                }
                break;
            }
            previous = cursor;
        }
        item->queued = 0;
        item->next = nullptr;
    }
    PMX_SyncLeave(loop->sync);
}

// The header is the object's first word. Storage supplied by the caller is not freed but marked
// destroyed, which makes IsWorkLoop reject the handle from then on.
void ReleaseObject(void* object, uint32_t header) {
    if ((header & PMX_HDR_ALLOCATED) != 0) {
        PMXSYS_Free(object);
    } else {
        *static_cast<uint32_t*>(object) = PMX_HDR_DESTROYED;
    }
}

} // namespace

void* PMX_TakeWorkLoopMemory(uint32_t size) {
    PMX_EnvBeginBoot();
    // Reading, checking and advancing workloop_next must be one step, or two creators could be
    // given the same memory.
    orx_int_lock();
    const uint32_t start = g_PmxEnv.workloop_next;
    // The size is compared with the space left, not added to start, so a huge size cannot wrap
    // around and pass. The test of start against the end comes first to keep that subtraction from
    // going below zero.
    const bool fits = start >= FW_WORKLOOP_AREA_BASE && start <= FW_WORKLOOP_AREA_END &&
                      size <= FW_WORKLOOP_AREA_END - start;
    if (fits) {
        g_PmxEnv.workloop_next = start + size;
    }
    orx_int_free();
    // The area ends where the mode stacks begin; running past it would overwrite them.
    assert_loop(fits ? 1 : 0, __LINE__, "pmx_workloop", "work-loop area exhausted");
    return fits ? hal_fw_ptr(start) : nullptr;
}

int PMX_QueueWorkItem(PmxWorkLoopEvent* event) {
    PmxWorkItem* item = event->item;
    if (item == nullptr || item->loop == nullptr) {
        return -1;
    }
    PmxWorkLoop* loop = item->loop;
    PMX_SyncEnter(loop->sync);
    // Linking a queued item again would reset its next pointer and corrupt the list. Several
    // triggers before the loop gets to the item therefore give one handler call, though each still
    // wakes the loop.
    if (item->queued == 0) {
        item->next = nullptr;
        if (loop->tail != nullptr) {
            loop->tail->next = item;
        } else {
            loop->head = item;
        }
        loop->tail = item;
        item->queued = 1;
    }
    PMX_SyncLeave(loop->sync);
    return PMX_EventControl(loop->event, PMX_EVENT_CMD_TRIGGER, 0, 0, 0);
}

int PMX_WorkLoopCreate(const char* name, uint32_t stack_size, uint32_t priority, PmxWorkLoop** handle,
                       void* storage) {
    if (handle == nullptr) {
        return -1;
    }
    PmxEvent* start = nullptr;
    if (PMX_EventCreate(0, &start, nullptr) != 0) {
        return -1;
    }
    uint32_t allocated = 0;
    if (storage == nullptr) {
        if (PMXSYS_Malloc(sizeof(PmxWorkLoop), &storage) != 0 || storage == nullptr) {
            PMX_ObjectDestroy(start);
            return -1;
        }
        allocated = PMX_HDR_ALLOCATED;
    }
    std::memset(storage, 0, sizeof(PmxWorkLoop));
    auto* loop = static_cast<PmxWorkLoop*>(storage);
    // Priority 0 or one above the maximum silently becomes the default instead of failing the
    // call.
    if (priority == 0 || priority > PMX_WORKLOOP_MAX_PRIORITY) {
        priority = PMX_WORKLOOP_DEFAULT_PRIORITY;
    }
    if (stack_size == 0) {
        stack_size = PMX_WORKLOOP_DEFAULT_STACK;
    }
    loop->header = PMX_TYPE_WORKLOOP | allocated | (priority << PMX_HDR_PRIORITY_SHIFT);
    loop->state = -1;
    // Lends the start event to the new task, which replaces it with its own.
    loop->event = start;

    const uint32_t stack_bytes = RoundUp(stack_size, kStackAlignment);
    auto* memory = static_cast<uint8_t*>(PMX_TakeWorkLoopMemory(kTcbSize + stack_bytes));
    if (memory == nullptr) {
        PMX_ObjectDestroy(start);
        ReleaseObject(loop, loop->header);
        return -1;
    }
    std::memset(memory, 0, kTcbSize + stack_bytes);
    loop->thread_memory = memory;
    orx_def_task(reinterpret_cast<OrxTcb*>(memory), memory + kTcbSize, stack_bytes, priority, WorkLoopTask,
                 loop, name, false);

    // Blocks until the task has published its sync and event, so the handle is not stored before
    // work can be queued. The caller must be able to wait.
    PMX_EventWait(start);
    PMX_ObjectDestroy(start);
    *handle = loop;
    return 0;
}

int PMX_RegisterWorkLoop(uint32_t priority, void* /*ignored*/, PmxWorkLoop** handle, void* storage) {
    return PMX_WorkLoopCreate(kDefaultName, 0, priority, handle, storage);
}

int PMX_WorkLoopAddItem(PmxWorkLoop* loop, PmxWorkHandler handler, void* context, PmxEvent* event,
                        PmxSync* sync) {
    // The work-loop attribute must be checked before the cast below, because only such an event is
    // treated as a PmxWorkLoopEvent with an item field.
    if (!IsWorkLoop(loop) || handler == nullptr || !IsWorkLoopEvent(event)) {
        return -1;
    }
    auto* loop_event = reinterpret_cast<PmxWorkLoopEvent*>(event);
    if (loop_event->item != nullptr) {
        return -1; // one item per event; replacing it would lose the attached one
    }
    void* memory = nullptr;
    if (PMXSYS_Malloc(sizeof(PmxWorkItem), &memory) != 0 || memory == nullptr) {
        return -1;
    }
    auto* item = static_cast<PmxWorkItem*>(memory);
    *item = PmxWorkItem{loop, handler, context, event, sync, 0, nullptr};
    loop_event->item = item;
    return 0;
}

int PMX_WorkLoopRemoveItem(void* /*ignored*/, PmxEvent* event) {
    if (!IsWorkLoopEvent(event)) {
        return -1;
    }
    auto* loop_event = reinterpret_cast<PmxWorkLoopEvent*>(event);
    PmxWorkItem* item = loop_event->item;
    if (item == nullptr) {
        return -1;
    }
    // Unlinking comes before the free so that the queue keeps no pointer to the item. With the
    // event's item cleared as well, a later trigger gets -1 from PMX_QueueWorkItem.
    UnlinkQueued(item);
    loop_event->item = nullptr;
    PMXSYS_Free(item);
    return 0;
}

int PMX_WorkLoopDestroy(PmxWorkLoop* handle) {
    if (!IsWorkLoop(handle)) {
        return -1;
    }
    // Copied out of the handle because the kill at the end still needs it after ReleaseObject may
    // have freed the loop.
    auto* task = static_cast<OrxTcb*>(handle->thread_memory);
    const bool self = task != nullptr && task == orx_self();
    // Another loop's task is stopped before its objects go, so that nothing runs on freed memory.
    if (task != nullptr && !self) {
        orx_kill_task(task);
    }
    PMX_ObjectDestroy(handle->event);
    PMX_ObjectDestroy(handle->sync);
    ReleaseObject(handle, handle->header);
    if (self) {
        orx_kill_task(task); // does not return
    }
    return 0;
}
