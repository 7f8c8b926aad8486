// The common shape of the component steps: each records the session for the debug prefix, clears its
// own signal, then acts on the session state: 5 runs its work loop, 6 to 10 acknowledge (the Worker
// completes the transition), every other state returns at once.
#pragma once

#include <cstdint>

#include "quarn_signal.h"

struct QuarnVencSession;

// Records the session for the debug prefix and clears the component's own signal (null: none).
QuarnVencSession* QuarnVencStepBegin(void* session, const char* source);
void QuarnVencStepClear(SignalRef* own);
[[nodiscard]] bool QuarnVencInTransition(const QuarnVencSession* session);
// Sets the component's acknowledgement flag once and signals the Worker.
void QuarnVencAcknowledge(QuarnVencSession* session, uint8_t* flag);
