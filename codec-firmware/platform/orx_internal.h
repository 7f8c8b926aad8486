// Orx kernel internals shared by the kernel's own files and its tests: the kernel state record, the task
// list head and the operations that the public interface is built from.
#pragma once

#include <cstdint>

#include "orx.h"

struct OrxKernelState {
    uint16_t interrupt_nesting;
    uint32_t task_count; // tasks in the list besides the idle task
    uint32_t scheduling_enabled;
    uint32_t sched_lock_count;
    uint32_t int_lock_count;
    OrxTcb* current;
    OrxTcb* best;
    OrxHandler irq_handler;
    OrxHandler fiq_handler;
    OrxHook startup_hook;
    OrxHook idle_hook;
};

extern OrxKernelState orx_state;
// Head of the task list: shaped like a control block, never runs.
extern OrxTcb orx_task_list_head;
// The idle task's control block.
OrxTcb* orx_idle_task();

void orx_init_tcb(OrxTcb* tcb, void* stack, uint32_t stack_size, uint32_t priority, OrxTaskEntry entry,
                  void* argument, const char* name, bool start_suspended);
void orx_move_behind_peers(OrxTcb* task);
void orx_sched_switch();
void orx_leave_crit_sect_internals(OrxCritSect* section, OrxTcb* task, int reschedule);
void orx_kill_task_internal(OrxTcb* task, int reschedule);
void orx_task_trampoline(hal_reg_t entry, hal_reg_t argument);
void orx_idle_body(void* argument);
[[noreturn]] void orx_start_task(OrxTcb* task);
// Puts the last-interrupted-address and last-unlock-caller words back to their initial values.
void orx_reset_interrupt_diagnostics();

// Held-section stack of a task: number of entries and the top entry (null when empty).
uint32_t orx_held_count(const OrxTcb* task);
OrxCritSect* orx_held_top(const OrxTcb* task);
void orx_held_pop(OrxTcb* task);
// Takes a waiting task out of the section's waiter list and clears its waiter links.
void orx_unlink_waiter(OrxCritSect* section, OrxTcb* waiter);
