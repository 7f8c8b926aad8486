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

// The work loop of the VPPSG and the VSPAP: sub-state 0 acquires the oldest task and, when it is the
// first of a pair, its partner (both must be ready to go on); sub-state 1 processes them. Ends when an
// acquisition waits or the processing asks to wait for the next signal.
template <typename Task, typename Acquire, typename Process, typename IsPair>
void QuarnVencRunStage(uint8_t* subState, Task** current, Task** partner, Acquire acquire, Process process,
                       IsPair isPair) {
    for (;;) {
        if (*subState == 0) {
            uint32_t wait = acquire(current, 0);
            if (wait == 0 && isPair(*current)) {
                wait = acquire(partner, 1);
            }
            if (wait != 0) {
                return;
            }
            *subState = 1;
        }
        if (*subState != 1 || process() != 0) {
            return;
        }
    }
}
