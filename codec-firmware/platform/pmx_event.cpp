// Driver-layer events: owned events wake one task, callback events call a function, work-loop events
// queue their work item on a work loop.
#include <cstring>

#include "pmx.h"
#include "pmx_workloop_queue.h"

namespace {

uint32_t EventKind(const PmxEvent* event) {
    return event->header & (PMX_EVENT_ATTR_WORKLOOP | PMX_EVENT_ATTR_CALLBACK | PMX_EVENT_ATTR_OWNED);
}

bool IsEvent(const PmxEvent* event) {
    return event != nullptr && (event->header & PMX_HDR_TYPE_MASK) == PMX_TYPE_EVENT &&
           event->header != PMX_HDR_DESTROYED;
}

// Fails without touching the flag when there is no owner. The owner is copied under the lock,
// because PMX_EventWait and the claim command can change it.
int TriggerOwned(PmxEvent* event) {
    orx_int_lock();
    OrxTcb* owner = event->owner;
    if (owner == nullptr) {
        orx_int_free();
        return -1;
    }
    // Set before the signal goes out, so the woken task finds it. Repeated triggers before a wait
    // collapse into one.
    event->triggered = 1;
    orx_int_free();
    orx_set_sigs(owner, PMX_EVENT_OWNER_SIGNAL);
    return 0;
}

} // namespace

int PMX_EventCreate(uint32_t attributes, PmxEvent** handle, void* storage) {
    if (handle == nullptr || (attributes & PMX_EVENT_ATTR_REFUSED) != 0) {
        return -1;
    }
    const bool workloop = (attributes & PMX_EVENT_ATTR_WORKLOOP) != 0;
    const bool callback = (attributes & PMX_EVENT_ATTR_CALLBACK) != 0;
    if (workloop && callback) {
        return -1; // an event is one kind or the other
    }
    // With neither kind requested, the event becomes an owned one.
    if (!workloop && !callback) {
        attributes |= PMX_EVENT_ATTR_OWNED;
    }
    const uint32_t size = workloop ? sizeof(PmxWorkLoopEvent) : sizeof(PmxEvent);
    uint32_t allocated = 0;
    if (storage == nullptr) {
        if (PMXSYS_Malloc(size, &storage) != 0 || storage == nullptr) {
            return -1;
        }
        allocated = PMX_HDR_ALLOCATED;
    }
    std::memset(storage, 0, size);
    auto* event = static_cast<PmxEvent*>(storage);
    // The caller's type and allocation bits are dropped: PMX_ObjectDestroy frees storage marked
    // PMX_HDR_ALLOCATED, so that bit may be set only for memory taken above.
    event->header = PMX_TYPE_EVENT | (attributes & ~(PMX_HDR_TYPE_MASK | PMX_HDR_ALLOCATED)) | allocated;
    if ((attributes & PMX_EVENT_ATTR_OWNED) != 0) {
        event->owner = orx_self();
        event->triggered = 0;
    }
    *handle = event;
    return 0;
}

int PMX_EventControl(PmxEvent* handle, uint32_t command, uintptr_t arg1, uintptr_t arg2, uintptr_t arg3) {
    if (!IsEvent(handle)) {
        return -1;
    }
    const uint32_t kind = EventKind(handle);
    switch (command) {
    case PMX_EVENT_CMD_TRIGGER:
        if ((kind & PMX_EVENT_ATTR_CALLBACK) != 0) {
            if (handle->callback == nullptr) {
                return -1;
            }
            // Runs inside the trigger call itself, so the callback has finished before 0 is
            // returned.
            handle->callback(handle->context, arg1, arg2, arg3);
            return 0;
        }
        if ((kind & PMX_EVENT_ATTR_WORKLOOP) != 0) {
            // The cast depends on PMX_EventCreate having sized the storage for a PmxWorkLoopEvent;
            // caller-supplied storage must be that large too.
            return PMX_QueueWorkItem(reinterpret_cast<PmxWorkLoopEvent*>(handle));
        }
        return TriggerOwned(handle);
    case PMX_EVENT_CMD_RESET:
    case PMX_EVENT_CMD_CLAIM:
        if ((kind & PMX_EVENT_ATTR_OWNED) == 0) {
            return -1;
        }
        orx_int_lock();
        handle->owner = orx_self();
        // A claim keeps a pending trigger, so the new owner's next wait returns at once; a reset
        // discards it.
        if (command == PMX_EVENT_CMD_RESET) {
            handle->triggered = 0;
        }
        orx_int_free();
        return 0;
    default:
        return -1;
    }
}

int PMX_EventWait(PmxEvent* handle) {
    if (!IsEvent(handle) || (EventKind(handle) & PMX_EVENT_ATTR_OWNED) == 0) {
        return -1;
    }
    OrxTcb* self = orx_self();
    for (;;) {
        // Ownership and the flag change together so that a trigger from an interrupt handler either sees
        // the new owner or leaves the flag set for the test below.
        orx_int_lock();
        handle->owner = self;
        if (handle->triggered != 0) {
            handle->triggered = 0;
            orx_int_free();
            return 0;
        }
        orx_int_free();
        // A wake-up alone is no proof of a trigger: one consumed through the flag above leaves its
        // signal set, so the loop tests the flag again.
        orx_wait(PMX_EVENT_OWNER_SIGNAL);
        // Clearing loses nothing, since TriggerOwned sets the flag before the signal and the flag
        // is tested next.
        orx_clr_sigs(self, PMX_EVENT_OWNER_SIGNAL);
    }
}
