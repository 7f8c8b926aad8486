// Orx tasks: creation, priority changes, killing, the task trampoline, the idle task and start-up.
#include <cstring>

#include "orx.h"
#include "orx_internal.h"
#include "orx_timer.h"
#include "quarn_fatal.h"

namespace {

constexpr uint32_t GUARD_WORDS = 4;

// The idle task's control block with its stack directly behind it.
struct OrxIdleBlock {
    OrxTcb tcb;
    alignas(16) uint8_t stack[ORX_IDLE_STACK_SIZE];
};
OrxIdleBlock idle_block;

bool is_linked(const OrxTcb* task) {
    return task->next != nullptr || task->previous != nullptr;
}

// Inserts before the first task whose priority is less than or equal to the task's own (never behind the
// idle task), that is ahead of its equal-priority peers.
void insert_by_priority(OrxTcb* task) {
    OrxTcb* position = orx_task_list_head.next;
    while (position->priority > task->priority && position != orx_idle_task()) {
        position = position->next;
    }
    task->next = position;
    task->previous = position->previous;
    position->previous->next = task;
    position->previous = task;
}

void unlink(OrxTcb* task) {
    task->previous->next = task->next;
    task->next->previous = task->previous;
    task->next = nullptr;
    task->previous = nullptr;
}

bool is_ready(const OrxTcb* task) {
    return task->suspended == 0 && task->wait_mask == 0 && task->next_waiter == nullptr;
}

} // namespace

OrxTcb* orx_idle_task() {
    return &idle_block.tcb;
}

void orx_init_tcb(OrxTcb* tcb, void* stack, uint32_t stack_size, uint32_t priority, OrxTaskEntry entry,
                  void* argument, const char* name, bool start_suspended) {
    auto* base = static_cast<uint8_t*>(stack);
    for (uint32_t word = 0; word < GUARD_WORDS; ++word) {
        std::memcpy(base + word * sizeof(uint32_t), &ORX_STACK_GUARD, sizeof(uint32_t));
    }
    // The initial frame's last word lies one word below the top of the stack (the topmost word stays
    // free); the processor resumes it by calling the trampoline with the entry function and its argument.
    auto top = reinterpret_cast<std::uintptr_t>(base + stack_size);
    std::uintptr_t frame_address =
        (top - sizeof(uint32_t) - sizeof(HalContextFrame)) & ~(alignof(HalContextFrame) - 1);
    HalContextFrame frame{};
    frame.psr = HAL_PSR_MODE_SVC;
    frame.r[0] = reinterpret_cast<hal_reg_t>(entry);
    frame.r[1] = reinterpret_cast<hal_reg_t>(argument);
    frame.r[10] = reinterpret_cast<hal_reg_t>(base);
    frame.lr = reinterpret_cast<hal_reg_t>(&orx_task_trampoline);
    frame.pc = reinterpret_cast<hal_reg_t>(&orx_task_trampoline);
    std::memcpy(reinterpret_cast<void*>(frame_address), &frame, sizeof frame);

    tcb->switch_in_count = 0;
    tcb->signals = 0;
    tcb->wait_mask = 0;
    tcb->next_waiter = nullptr;
    tcb->previous_waiter = nullptr;
    tcb->held_top = reinterpret_cast<OrxCritSect**>(reinterpret_cast<std::uintptr_t>(&tcb->held[0]) -
                                                    sizeof(OrxCritSect*));
    tcb->priority = priority;
    tcb->stack_size = stack_size;
    tcb->stack_base = base;
    tcb->saved_sp = frame_address;
    tcb->suspended = start_suspended ? 1 : 0;
    tcb->self = tcb;
    if (name != nullptr) {
        uint32_t length = 0;
        while (length < ORX_NAME_SIZE - 1 && name[length] != '\0') {
            tcb->name[length] = name[length];
            ++length;
        }
        tcb->name[length] = '\0';
    }
    tcb->name[ORX_NAME_SIZE - 1] = '\0';

    if (priority == 0) {
        return;
    }
    orx_int_lock();
    insert_by_priority(tcb);
    orx_state.task_count++;
    bool preempt = priority > orx_state.best->priority && !start_suspended;
    if (preempt) {
        orx_state.best = tcb;
    }
    orx_int_free();
    if (preempt) {
        orx_reschedule();
    }
}

void orx_def_task(OrxTcb* tcb, void* stack, uint32_t stack_size, uint32_t priority, OrxTaskEntry entry,
                  void* argument, const char* name, bool start_suspended) {
    hal_irq_delivery_point();
    if (orx_in_isr()) {
        assert_loop(0, __LINE__, "orx", nullptr);
        return;
    }
    auto address = reinterpret_cast<std::uintptr_t>(stack);
    uint32_t adjust = static_cast<uint32_t>((4 - (address & 3)) & 3);
    orx_init_tcb(tcb, static_cast<uint8_t*>(stack) + adjust, stack_size - adjust, priority, entry, argument,
                 name, start_suspended);
}

uint32_t orx_change_priority(OrxTcb* task, uint32_t priority) {
    hal_irq_delivery_point();
    orx_int_lock();
    uint32_t old = task->priority;
    bool preempt = false;
    if (priority != old) {
        if (is_linked(task)) {
            unlink(task);
            task->priority = priority;
            insert_by_priority(task);
            preempt = priority > orx_state.best->priority && is_ready(task);
            if (preempt) {
                orx_state.best = task;
            }
        } else {
            task->priority = priority;
        }
    }
    orx_int_free();
    if (preempt) {
        orx_reschedule();
    }
    return old;
}

void orx_kill_task(OrxTcb* tcb) {
    orx_kill_task_internal(tcb, 1);
}

void orx_kill_task_internal(OrxTcb* task, int reschedule) {
    hal_irq_delivery_point();
    orx_int_lock();
    orx_sched_lock();
    // A task in no list is left alone, and so is the idle task, which has no successor.
    if (!is_linked(task) || task->next == nullptr) {
        orx_sched_unlock();
        orx_int_free();
        return;
    }
    unlink(task);
    orx_clr_task_timers(task);
    if (task->next_waiter != nullptr) {
        // Waiting for the section on top of its held stack: leave that waiter list; the section was never
        // taken, so it comes off the held stack too.
        orx_unlink_waiter(orx_held_top(task), task);
        orx_held_pop(task);
    }
    while (orx_held_count(task) != 0) {
        orx_leave_crit_sect_internals(orx_held_top(task), task, 0);
    }
    orx_state.task_count--;
    if (reschedule != 0) {
        if (task == orx_state.current) {
            orx_state.sched_lock_count = 0;
            orx_state.scheduling_enabled = 1;
        }
        orx_set_best_task(&orx_task_list_head);
        orx_reschedule();
    }
    orx_sched_unlock();
    orx_int_free();
}

void orx_task_trampoline(hal_reg_t entry, hal_reg_t argument) {
    hal_irq_delivery_point();
    reinterpret_cast<OrxTaskEntry>(entry)(reinterpret_cast<void*>(argument));
    orx_kill_task_internal(orx_self(), 1);
    // Only a task that cannot be killed (the idle task) gets here.
    assert_loop(0, __LINE__, "orx", nullptr);
}

void orx_idle_body(void*) {
    int result = orx_state.startup_hook != nullptr ? orx_state.startup_hook() : 0;
    while (result == 0) {
        if (orx_state.idle_hook != nullptr) {
            result = orx_state.idle_hook();
        } else {
            hal_wait_for_interrupt();
        }
    }
}

void orx_init() {
    hal_psr_set(HAL_PSR_MODE_SVC | HAL_PSR_IRQ_MASK | HAL_PSR_FIQ_MASK);
    // Everything but the installed handlers and hooks starts afresh.
    orx_state.int_lock_count = 0;
    orx_state.sched_lock_count = 0;
    orx_state.scheduling_enabled = 1;
    orx_state.task_count = 0;
    orx_reset_interrupt_diagnostics();
    orx_int_lock();
    orx_state.interrupt_nesting = 0;
    orx_init_timers();
    OrxTcb* idle = &idle_block.tcb;
    std::memset(&orx_task_list_head, 0, sizeof orx_task_list_head);
    std::memset(idle, 0, sizeof *idle);
    orx_task_list_head.next = idle;
    idle->previous = &orx_task_list_head;
    idle->next = nullptr;
    orx_state.current = idle;
    orx_state.best = idle;
    orx_init_tcb(idle, idle_block.stack, ORX_IDLE_STACK_SIZE, 0, orx_idle_body, nullptr, "ORX Idle Task",
                 false);
    orx_int_free();
    orx_start_task(idle);
}
