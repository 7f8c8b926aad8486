// Signals: a 32-bit set of flag bits with a wake-up. Interrupt handlers set bits, tasks wait on them.
// The bits are only read and changed under the event's own interrupt-masking sync object.
#pragma once

#include <cstdint>

#include "pmx.h"

struct QuarnThread;

struct SignalEvent {
    PmxEvent* event;
    PmxSync* sync;
    volatile uint32_t bits;
    uint32_t is_static; // 1 when embedded in a thread record: never freed
};

// A reference to some bits of some event, so that a signaller never needs to know whose event it is.
struct SignalRef {
    SignalEvent* event;
    uint32_t mask;
};

// A signal object: the same layout as a SignalRef, but it owns its event.
struct QuarnSignal {
    SignalEvent* event;
    uint32_t mask;
};

// With a thread: that thread's embedded event (0). Otherwise a new event: 0, 1 when a driver-layer object
// could not be created, -1 when the allocation failed.
int QuarnSignal_CreateEvent(SignalEvent** event, QuarnThread* thread);
// Nothing for a null cell, a null event or an embedded event; otherwise destroys and frees it.
void QuarnSignal_DestroyEvent(SignalEvent** event);
// ORs the bits in and wakes the owner: 1 for a null event, else 0. Allowed at interrupt level.
int QuarnSignal_SetBits(SignalEvent* event, uint32_t bits);
uint32_t QuarnSignal_GetBits(SignalEvent* event);
// Clears the bits and returns the bits as they were before.
uint32_t QuarnSignal_ClearBits(SignalEvent* event, uint32_t bits);
// Returns the bits as soon as one of the mask is set; blocks the caller as the event's owner until then.
uint32_t QuarnSignal_WaitBits(SignalEvent* event, uint32_t mask);
// Makes the caller the owner, keeping the trigger state: 1 for null, else 0.
int QuarnSignal_ClaimEvent(SignalEvent* event);
// Makes the caller the owner and forgets any pending trigger: 1 for null, else 0.
int QuarnSignal_BindOwner(SignalEvent* event);

void QuarnSignal_Bind(SignalRef* reference, SignalEvent* event, uint32_t mask);
int QuarnSignal_Set(const SignalRef* reference);
uint32_t QuarnSignal_Clear(const SignalRef* reference);
uint32_t QuarnSignal_Wait(const SignalRef* reference);

// 1 on success, 0 on failure.
int QuarnSignal_Create(QuarnSignal* signal, uint32_t mask);
void QuarnSignal_Destroy(QuarnSignal* signal);
