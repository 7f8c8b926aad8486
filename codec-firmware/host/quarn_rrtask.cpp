/*
 * Each worker thread sleeps on its own event, takes a snapshot of the bits and runs the closures
 * of the most urgent group that has work, where group 0 comes before group 5. Registration puts a
 * closure in a slot and hands the session a signal reference to that slot's bit, so raising the
 * signal is what gets the step run. The slot table belongs to one worker, while the group masks
 * are shared by all of them. A slot therefore needs both a registered closure and a group
 * membership before its step can run.
 */
#include "quarn_rrtask.h"

#include <cstring>

#include "pmx_thread_info.h"
#include "quarn_boot_state.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_mem.h"
#include "quarn_thread_trace.h"

namespace {

constexpr const char* kSource = "QuarnRoundRobinTask";

// Thread-information records of the workers, found by name when a worker starts.
constexpr const char* kWorkerNames[] = {"WrkCr0", "WrkCr1", "VppCr1", "SdeCr1",
                                        "VppCr0", "SdeCr0", "RrdCr0", "RrdCr1"};
constexpr uint32_t kWorkerCount = sizeof(kWorkerNames) / sizeof(kWorkerNames[0]);
// Including the terminating zero in the comparison makes it an exact match: a thread called
// "VppCr10" differs from "VppCr1" at the seventh byte.
constexpr uint32_t kNameBytes = 7; // six characters and the terminating zero

struct RRState {
    uint32_t generation;
    // Bit k of groups[g] puts slot k in group g.
    uint32_t groups[QUARN_RR_GROUPS];
    // In firmware memory (allocated on first use): the words are pushed out of the data cache.
    QuarnThreadInfo* info;
};
RRState g_state = {};

RRState& State() {
    return QuarnBoot_State(g_state);
}

void CheckSlot(uint32_t slot) {
    assert_loop(slot < QUARN_RR_SLOTS ? 1 : 0, __LINE__, kSource, nullptr);
}

void CheckGroup(uint32_t group) {
    assert_loop(group < QUARN_RR_GROUPS ? 1 : 0, __LINE__, kSource, nullptr);
}

// Runs on the worker's own thread, because it looks up the name of the current one. The record
// index is the name's position in the table, so "VppCr1" takes record 2. A missing or unknown name
// is only logged and the worker goes on without a record.
void RegisterThreadInfo() {
    const char* name = QuarnThread_GetName();
    if (name == nullptr || name[0] == '\0') {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): thread name not available\n", __func__, __LINE__);
        return;
    }
    RRState& s = State();
    for (uint32_t i = 0; i < kWorkerCount; ++i) {
        if (std::strncmp(name, kWorkerNames[i], kNameBytes) == 0) {
            if (s.info == nullptr) {
                s.info =
                    static_cast<QuarnThreadInfo*>(QuarnMem_Alloc(sizeof(QuarnThreadInfo) * kWorkerCount));
            }
            s.info[i] = QuarnThreadInfo{kWorkerNames[i], 0, 0, 0};
            QuarnThread_SetData(&s.info[i]);
            return;
        }
    }
    QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Logging thread info not supported for %s\n", __func__,
                     __LINE__, name);
}

// The argument must not be zero, for which __builtin_clz is undefined; the serving loop guarantees
// that. For 0x24 there are 26 leading zeros, giving bit 5.
uint32_t HighestBit(uint32_t bits) {
    return 31u - static_cast<uint32_t>(__builtin_clz(bits));
}

} // namespace

void QuarnTaskClosure_Init(TaskClosure* closure, void* object, QuarnStepFunction step) {
    closure->object = object;
    closure->step = step;
}

void QuarnTaskClosure_Run(const TaskClosure* closure) {
    if (closure->object != nullptr && closure->step != nullptr) {
        closure->step(closure->object);
    }
}

void QuarnRRTask_Create(RoundRobinTask* task, uint32_t priority, const char* name) {
    std::memset(task, 0, sizeof(*task));
    const ThreadParams params = {name, priority, QuarnRRTask_taskFunction, task, QUARN_RR_STACK, false};
    // The thread comes first because the event is created for it. The task itself is the thread's
    // argument, so it must stay in place as long as the thread exists.
    assert_loop(QuarnThread_Create(&params, &task->thread) == 0 ? 1 : 0, __LINE__, kSource, nullptr);
    assert_loop(QuarnSignal_CreateEvent(&task->event, task->thread) == 0 ? 1 : 0, __LINE__, kSource, nullptr);
    assert_loop(QuarnMutex_Create(&task->mutex) == 0 ? 1 : 0, __LINE__, kSource, nullptr);
    for (TaskClosure*& slot : task->slots) {
        slot = nullptr;
    }
}

void QuarnRRTask_Start(RoundRobinTask* task) {
    QuarnThread_Start(task->thread);
}

SignalEvent* QuarnRRTask_GetEvent(RoundRobinTask* task) {
    return task->event;
}

// Takes the parts down in reverse order of creation, the event before the thread it belongs to.
// Registered closures are not freed here.
void QuarnRRTask_Destroy(RoundRobinTask* task) {
    if (QuarnTrace_IsEnabled()) {
        (void)QuarnTraceUnregister();
    }
    QuarnMutex_Destroy(task->mutex);
    task->mutex = nullptr;
    QuarnSignal_DestroyEvent(&task->event);
    QuarnThread_Destroy(&task->thread);
}

int32_t QuarnRRTask_RegisterTaskFunction(RoundRobinTask* task, int32_t slot, TaskClosure* closure,
                                         SignalRef* reference) {
    assert_loop(slot == QUARN_RR_ANY_SLOT || (slot >= 0 && slot < static_cast<int32_t>(QUARN_RR_SLOTS)) ? 1
                                                                                                        : 0,
                __LINE__, kSource, nullptr);
    QuarnMutex_Lock(task->mutex);
    if (slot == QUARN_RR_ANY_SLOT) {
        int32_t free = -1;
        for (uint32_t i = 0; i < QUARN_RR_SLOTS && free < 0; ++i) {
            if (task->slots[i] == nullptr) {
                free = static_cast<int32_t>(i);
            }
        }
        if (free < 0) {
            // The lock is released before the assertion, so a stop there does not leave the mutex
            // held.
            QuarnMutex_Unlock(task->mutex);
            assert_loop(0, __LINE__, kSource, nullptr);
            return -1;
        }
        slot = free;
    } else if (task->slots[slot] != nullptr && task->slots[slot] != closure) {
        // Only a different closure is refused. Registering the same one again falls through and
        // binds the reference anew.
        QuarnMutex_Unlock(task->mutex);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Fail to register task", __func__, __LINE__);
        return -1;
    }
    task->slots[slot] = closure;
    const uint32_t bit = 1u << static_cast<uint32_t>(slot);
    QuarnSignal_Bind(reference, task->event, bit);
    // Drops a signal left over from the slot's previous user, which would otherwise run the new
    // closure without work.
    QuarnSignal_ClearBits(task->event, bit);
    QuarnMutex_Unlock(task->mutex);
    return slot;
}

// Group membership is left as it is; taking the slot out of its group is a separate call.
void QuarnRRTask_UnregisterTaskFunction(RoundRobinTask* task, uint32_t slot) {
    CheckSlot(slot);
    QuarnSignal_ClearBits(task->event, QuarnRRTask_SlotBit(slot));
    QuarnMutex_Lock(task->mutex);
    task->slots[slot] = nullptr;
    QuarnMutex_Unlock(task->mutex);
}

// Does not remove the slot from other groups. A slot in two groups is served with the one of lower
// index.
void QuarnRRTask_AddToGroup(uint32_t slot, uint32_t group) {
    CheckSlot(slot);
    CheckGroup(group);
    State().groups[group] |= 1u << slot;
}

void QuarnRRTask_RemoveFromGroup(uint32_t slot, uint32_t group) {
    CheckSlot(slot);
    CheckGroup(group);
    State().groups[group] &= ~(1u << slot);
}

// Between the two calls the slot may be in no group. A pass at that moment skips a registered slot
// but leaves its bit set, so a later pass still finds it.
void QuarnRRTask_MoveGroup(uint32_t slot, uint32_t fromGroup, uint32_t toGroup) {
    QuarnRRTask_RemoveFromGroup(slot, fromGroup);
    QuarnRRTask_AddToGroup(slot, toGroup);
}

uint32_t QuarnRRTask_SlotBit(uint32_t slot) {
    CheckSlot(slot);
    return slot < QUARN_RR_SLOTS ? 1u << slot : 0;
}

uint32_t QuarnRRTask_GroupMask(uint32_t group) {
    return group < QUARN_RR_GROUPS ? State().groups[group] : 0;
}

// With snapshot 0x126, groups[0] empty, groups[1] 0x24 and groups[2] 0x102, pending becomes 0x24:
// slot 5 runs, then slot 2. Bits 8 and 1 wait for a later pass, which takes a new snapshot and
// looks at group 0 first again.
bool QuarnRRTask_ServeOnce(RoundRobinTask* task, uint32_t snapshot) {
    uint32_t pending = 0;
    for (uint32_t group = 0; group < QUARN_RR_GROUPS && pending == 0; ++group) {
        pending = snapshot & State().groups[group];
    }
    if (pending == 0) {
        // Bits of empty slots outside every group would wake the worker again at once, for ever, and
        // starve every task below it: nobody can serve them, so they are dropped.
        uint32_t unowned = 0;
        for (uint32_t slot = 0; slot < QUARN_RR_SLOTS; ++slot) {
            if ((snapshot & (1u << slot)) != 0 && task->slots[slot] == nullptr) {
                unowned |= 1u << slot;
            }
        }
        if (unowned != 0) {
            QuarnSignal_ClearBits(task->event, unowned);
        }
        return false;
    }
    while (pending != 0) {
        const uint32_t slot = HighestBit(pending);
        CheckSlot(slot);
        pending &= ~(1u << slot);
        // The slot table is read without the mutex: a closure stays valid until it is unregistered, and
        // unregistering clears the bit first.
        const TaskClosure* closure = task->slots[slot];
        if (closure != nullptr) {
            // The slot's bit is not cleared here. If it is still set after the step, the next pass
            // runs the step again.
            QuarnTaskClosure_Run(closure);
        } else {
            QuarnSignal_ClearBits(task->event, 1u << slot);
        }
    }
    return true;
}

void QuarnRRTask_taskFunction(void* argument) {
    auto* task = static_cast<RoundRobinTask*>(argument);
    if (QuarnTrace_IsEnabled()) {
        (void)QuarnTrace_Register();
    }
    RegisterThreadInfo();
    for (;;) {
        QuarnSignal_WaitBits(task->event, QUARN_RR_SLOT_MASK);
        // The bits are read separately from the wait. Those raised during a pass are not in its
        // snapshot and are picked up by the next turn of the loop.
        const uint32_t snapshot = QuarnSignal_GetBits(task->event);
        (void)QuarnRRTask_ServeOnce(task, snapshot);
    }
}
