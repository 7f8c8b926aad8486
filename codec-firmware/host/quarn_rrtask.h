// Round-robin tasks and task closures. Eight fixed worker tasks (four per hardware core) serve every
// session's pipeline steps: a session registers one closure per step in the slot equal to its session
// slot, and the step runs whenever that slot's bit on the worker's event is set. Six priority groups,
// shared by all workers, order the slots: the highest group with work first, inside a group the highest
// slot first.
#pragma once

#include <cstdint>

#include "quarn_mutex.h"
#include "quarn_signal.h"
#include "quarn_thread.h"

using QuarnStepFunction = void (*)(void* object);

struct TaskClosure {
    void* object;
    QuarnStepFunction step;
};

inline constexpr uint32_t QUARN_RR_SLOTS = 16;
inline constexpr uint32_t QUARN_RR_GROUPS = 6;
inline constexpr uint32_t QUARN_RR_SLOT_MASK = 0xFFFF;
inline constexpr uint32_t QUARN_RR_STACK = 8192;
inline constexpr int32_t QUARN_RR_ANY_SLOT = -1;

struct RoundRobinTask {
    QuarnMutex mutex; // guards the slot table against concurrent registration
    TaskClosure* slots[QUARN_RR_SLOTS];
    QuarnThread* thread;
    SignalEvent* event; // the thread's own event; slot k owns bit 1 << k
};

void QuarnTaskClosure_Init(TaskClosure* closure, void* object, QuarnStepFunction step);
// Runs the step with its object; nothing when the object is null.
void QuarnTaskClosure_Run(const TaskClosure* closure);

// Creates the worker's thread (not started), takes its event, creates the mutex and clears the slots.
// A failure stops the firmware.
void QuarnRRTask_Create(RoundRobinTask* task, uint32_t priority, const char* name);
void QuarnRRTask_Start(RoundRobinTask* task);
[[nodiscard]] SignalEvent* QuarnRRTask_GetEvent(RoundRobinTask* task);
void QuarnRRTask_Destroy(RoundRobinTask* task);

// Stores the closure in the slot (QUARN_RR_ANY_SLOT: the first free one) and points the reference at the
// slot's bit, which it clears. Returns the slot, or -1 when the slot holds another closure.
int32_t QuarnRRTask_RegisterTaskFunction(RoundRobinTask* task, int32_t slot, TaskClosure* closure,
                                         SignalRef* reference);
void QuarnRRTask_UnregisterTaskFunction(RoundRobinTask* task, uint32_t slot);

// The shared priority groups (no lock: set and read as whole words).
void QuarnRRTask_AddToGroup(uint32_t slot, uint32_t group);
void QuarnRRTask_RemoveFromGroup(uint32_t slot, uint32_t group);
void QuarnRRTask_MoveGroup(uint32_t slot, uint32_t fromGroup, uint32_t toGroup);
[[nodiscard]] uint32_t QuarnRRTask_SlotBit(uint32_t slot);
[[nodiscard]] uint32_t QuarnRRTask_GroupMask(uint32_t group);

// The task body; serves the slots for ever.
void QuarnRRTask_taskFunction(void* task);
// One pass of the body's loop over an event snapshot: serves the highest group with pending bits.
// Returns false when no group had any.
bool QuarnRRTask_ServeOnce(RoundRobinTask* task, uint32_t snapshot);
