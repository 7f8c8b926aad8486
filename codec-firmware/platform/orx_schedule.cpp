// Orx scheduling: kernel state, choice of the best task, equal-priority turns, the scheduler lock and the
// task-level switch.
#include "orx.h"
#include "orx_internal.h"
#include "quarn_fatal.h"

// Keeps the kernel's record of the running task and the best ready one, and switches between them
// at task level. orx_set_best_task only records a choice in orx_state.best; a later orx_reschedule
// acts on it, so callers change task state first, choose next and reschedule last. While the
// scheduler lock is held the choice may still change, and the final unlock carries out the pending
// switch.
OrxKernelState orx_state = {0, 0, 1, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
OrxTcb orx_task_list_head = {};

namespace {
constexpr uint32_t MASKS = HAL_PSR_IRQ_MASK | HAL_PSR_FIQ_MASK;
}

OrxTcb* orx_self() {
    return orx_state.current;
}

// System mode counts as interrupt level because orx_irq_entry runs the handlers in it.
bool orx_in_isr() {
    uint32_t mode = hal_psr_get() & HAL_PSR_MODE_MASK;
    return mode == HAL_PSR_MODE_IRQ || mode == HAL_PSR_MODE_SYS;
}

bool orx_is_sched_locked() {
    return orx_state.scheduling_enabled == 0;
}

void orx_sched_lock() {
    if (orx_in_isr()) {
        return;
    }
    orx_int_lock();
    orx_state.scheduling_enabled = 0;
    orx_state.sched_lock_count++;
    orx_int_free();
}

void orx_sched_unlock() {
    if (orx_in_isr()) {
        return;
    }
    orx_int_lock();
    if (orx_state.sched_lock_count != 0) {
        orx_state.sched_lock_count--;
    }
    // Locks nest: after two locks the first unlock leaves the count at 1 and switching stays off.
    bool unlocked = orx_state.sched_lock_count == 0;
    if (unlocked) {
        orx_state.scheduling_enabled = 1;
    }
    orx_int_free();
    if (unlocked) {
        orx_reschedule();
    }
}

void orx_set_best_task(OrxTcb* start) {
    if (start == nullptr) {
        assert_loop(0, __LINE__, "orx_set_best_task Failure: start_tcb == NULL", nullptr);
        return;
    }
    // The scan begins after start, so the list head itself is never chosen. The first ready task
    // wins, which makes list order decide.
    for (OrxTcb* candidate = start->next;; candidate = candidate->next) {
        if (candidate == nullptr) {
            assert_loop(0, __LINE__, "orx_set_best_task Failure: candidate_task == NULL", nullptr);
            return;
        }
        // The last waiter of a section holds ORX_NO_TASK here, not null, so it still counts as
        // blocked.
        if (candidate->suspended == 0 && candidate->wait_mask == 0 && candidate->next_waiter == nullptr) {
            orx_state.best = candidate;
            return;
        }
    }
}

bool orx_may_switch() {
    return (hal_psr_get() & HAL_PSR_MODE_MASK) == HAL_PSR_MODE_SVC && orx_state.scheduling_enabled != 0 &&
           orx_state.best != orx_state.current;
}

// Equal priorities take turns: with peers A, B, C, moving A gives B, C, A, and the next scan meets
// B first.
void orx_move_behind_peers(OrxTcb* task) {
    OrxTcb* last = task;
    while (last->next != nullptr && last->next->priority == task->priority) {
        last = last->next;
    }
    if (last == task) {
        return;
    }
    task->previous->next = task->next;
    task->next->previous = task->previous;
    task->next = last->next;
    task->previous = last;
    if (last->next != nullptr) {
        last->next->previous = task;
    }
    last->next = task;
}

void orx_reschedule() {
    orx_int_lock();
    if (orx_may_switch()) {
        orx_move_behind_peers(orx_state.best);
    }
    orx_int_free();
    orx_sched_switch();
}

void orx_sched_switch() {
    // Interrupts may have changed best since orx_reschedule unmasked them, so the conditions are
    // tested again under the mask.
    uint32_t status = hal_psr_get();
    hal_psr_set(status | MASKS);
    OrxTcb* previous = orx_state.current;
    OrxTcb* next = orx_state.best;
    if ((status & HAL_PSR_MODE_MASK) != HAL_PSR_MODE_SVC || orx_state.scheduling_enabled == 0 ||
        next == previous) {
        hal_psr_set(status);
        return;
    }
    orx_state.current = next;
    next->switch_in_count++;
    hal_trace_task_switch(next->name);
    // Returns only when another switch resumes the previous task, whose own status is still in its
    // local variable.
    hal_context_switch(&previous->saved_sp, next->saved_sp);
    // Resumed: the status word this task had when it switched away holds again.
    hal_psr_set(status);
}

void orx_start_task(OrxTcb* task) {
    hal_trace_task_switch(task->name);
    hal_context_start(task->saved_sp);
}

void orx_set_interrupt_handler(int kind, OrxHandler handler) {
    if (kind == 0) {
        orx_state.irq_handler = handler;
    } else {
        orx_state.fiq_handler = handler;
    }
}

void orx_set_startup_hook(OrxHook hook) {
    orx_state.startup_hook = hook;
}
void orx_set_idle_hook(OrxHook hook) {
    orx_state.idle_hook = hook;
}
