// Signals: flag bits guarded by an interrupt-masking sync object, with an owned event for the wake-up.
#include "quarn_signal.h"

#include "quarn_fatal.h"
#include "quarn_mem.h"
#include "quarn_thread.h"

int QuarnSignal_CreateEvent(SignalEvent** event, QuarnThread* thread) {
    if (event == nullptr) {
        return -1;
    }
    // The thread keeps ownership of this event: its static flag makes QuarnSignal_DestroyEvent
    // leave it alone, and it goes away with the thread record.
    if (thread != nullptr) {
        *event = &thread->event;
        return 0;
    }
    *event = nullptr;
    auto* record = QuarnMem_New<SignalEvent>(); // bits 0, static flag 0
    if (record == nullptr) {
        return -1;
    }
    if (PMX_SyncCreate(PMX_SYNC_ATTR_INTLOCK, &record->sync, nullptr) != 0) {
        QuarnMem_Free(record);
        return 1;
    }
    // Each failure undoes the steps before it, and the caller's cell stays null because it is
    // filled in only at the end.
    if (PMX_EventCreate(0, &record->event, nullptr) != 0) {
        PMX_ObjectDestroy(record->sync);
        QuarnMem_Free(record);
        return 1;
    }
    *event = record;
    return 0;
}

void QuarnSignal_DestroyEvent(SignalEvent** event) {
    if (event == nullptr || *event == nullptr || (*event)->is_static != 0) {
        return;
    }
    SignalEvent* record = *event;
    PMX_ObjectDestroy(record->sync);
    PMX_ObjectDestroy(record->event);
    QuarnMem_Free(record);
    *event = nullptr;
}

int QuarnSignal_SetBits(SignalEvent* event, uint32_t bits) {
    if (event == nullptr) {
        return 1;
    }
    PMX_SyncEnter(event->sync);
    event->bits = event->bits | bits;
    PMX_SyncLeave(event->sync);
    // The trigger comes after the bits are stored, because a woken waiter reads them again;
    // triggered first, it could find nothing, go back to waiting and miss them.
    PMX_EventControl(event->event, PMX_EVENT_CMD_TRIGGER, 0, 0, 0);
    return 0;
}

uint32_t QuarnSignal_GetBits(SignalEvent* event) {
    if (event == nullptr) {
        return 0;
    }
    PMX_SyncEnter(event->sync);
    const uint32_t bits = event->bits;
    PMX_SyncLeave(event->sync);
    return bits;
}

uint32_t QuarnSignal_ClearBits(SignalEvent* event, uint32_t bits) {
    if (event == nullptr) {
        return 0;
    }
    PMX_SyncEnter(event->sync);
    const uint32_t previous = event->bits;
    // Reading and clearing under one lock loses no bit set in between: bits 0x7 with 0x2 cleared
    // leave 0x5 and return 0x7.
    event->bits = previous & ~bits;
    PMX_SyncLeave(event->sync);
    return previous;
}

uint32_t QuarnSignal_WaitBits(SignalEvent* event, uint32_t mask) {
    if (event == nullptr) {
        return 0;
    }
    // The bits are tested before any wait, and again after each wake-up, since a trigger may have
    // been for a bit outside the mask. The result holds the whole set, so mask 0x4 with bits 0x5
    // returns 0x5. Nothing is cleared here: unless the caller clears the bit, its next wait
    // returns at once. A mask of 0 never matches.
    for (;;) {
        const uint32_t bits = QuarnSignal_GetBits(event);
        if ((bits & mask) != 0) {
            return bits;
        }
        // A trigger between the read and the claim leaves the event signalled, so the wait returns at once.
        PMX_EventControl(event->event, PMX_EVENT_CMD_CLAIM, 0, 0, 0);
        PMX_EventWait(event->event);
    }
}

int QuarnSignal_ClaimEvent(SignalEvent* event) {
    if (event == nullptr) {
        return 1;
    }
    PMX_EventControl(event->event, PMX_EVENT_CMD_CLAIM, 0, 0, 0);
    return 0;
}

int QuarnSignal_BindOwner(SignalEvent* event) {
    if (event == nullptr) {
        return 1;
    }
    // Only the trigger is forgotten; flag bits set earlier stay, and QuarnSignal_WaitBits still
    // finds them.
    PMX_EventControl(event->event, PMX_EVENT_CMD_RESET, 0, 0, 0);
    return 0;
}

// The reference borrows the event, so it must not be used after the event is destroyed.
void QuarnSignal_Bind(SignalRef* reference, SignalEvent* event, uint32_t mask) {
    if (reference != nullptr) {
        reference->event = event;
        reference->mask = mask;
    }
}

int QuarnSignal_Set(const SignalRef* reference) {
    return reference != nullptr ? QuarnSignal_SetBits(reference->event, reference->mask) : 1;
}

uint32_t QuarnSignal_Clear(const SignalRef* reference) {
    return reference != nullptr ? QuarnSignal_ClearBits(reference->event, reference->mask) : 0;
}

uint32_t QuarnSignal_Wait(const SignalRef* reference) {
    return reference != nullptr ? QuarnSignal_WaitBits(reference->event, reference->mask) : 0;
}

int QuarnSignal_Create(QuarnSignal* signal, uint32_t mask) {
    assert_loop(signal != nullptr ? 1 : 0, __LINE__, "QuarnSignal", nullptr);
    // The success value flips here: QuarnSignal_CreateEvent gives 0, this function gives 1.
    if (signal == nullptr || QuarnSignal_CreateEvent(&signal->event, nullptr) != 0) {
        return 0;
    }
    signal->mask = mask;
    return 1;
}

void QuarnSignal_Destroy(QuarnSignal* signal) {
    assert_loop(signal != nullptr ? 1 : 0, __LINE__, "QuarnSignal", nullptr);
    if (signal == nullptr) {
        return;
    }
    // This also nulls the owned pointer, so a second destroy finds no event to free.
    QuarnSignal_DestroyEvent(&signal->event);
    signal->mask = 0;
}
