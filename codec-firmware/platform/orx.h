// Orx: the codec firmware's pre-emptive real-time kernel. Tasks ordered by priority (larger is more
// urgent), 32 signal bits per task, recursive critical sections with priority inheritance, nesting interrupt
// masking, a scheduler lock, and switching at task level and at the outermost interrupt exit.
#pragma once

#include <cstdint>

#include "hal_cpu.h"

struct OrxCritSect;

inline constexpr uint32_t ORX_MAX_HELD_SECTIONS = 8;
inline constexpr uint32_t ORX_NAME_SIZE = 12;
inline constexpr uint32_t ORX_STACK_GUARD = 0xA5A5A5A5u;
inline constexpr uint32_t ORX_IDLE_STACK_SIZE = 2048;

using OrxTaskEntry = void (*)(void* argument);
using OrxHandler = void (*)();
using OrxHook = int (*)();

// Task control block; the fields keep the kernel's documented order.
struct OrxTcb {
    hal_reg_t saved_sp;       // address of the saved context frame while not running
    void* stack_base;         // lowest address of the stack
    uint32_t switch_in_count; // task-level switches that made this task current
    uint32_t signals;
    uint32_t wait_mask; // non-zero exactly while waiting in orx_wait
    uint32_t priority;  // unsigned; 0 belongs to the idle task alone
    OrxTcb* next;
    OrxTcb* previous;
    OrxTcb* next_waiter; // waiter list of the section waited for; 0 while waiting for none
    OrxTcb* previous_waiter;
    OrxCritSect* held[ORX_MAX_HELD_SECTIONS];
    OrxCritSect** held_top; // empty: points below held[0]
    uint8_t suspended;
    char name[ORX_NAME_SIZE];
    void* thread_data; // owned by the driver layer
    OrxTcb* self;
    uint32_t stack_size;
};

// Marker for "no owner" / "no waiter" in critical sections and waiter links.
inline OrxTcb* const ORX_NO_TASK = reinterpret_cast<OrxTcb*>(static_cast<std::uintptr_t>(1));

struct OrxCritSect {
    uint8_t count;           // nesting depth of the owner, 0 when free, at most 255
    OrxTcb* owner;           // ORX_NO_TASK when free
    OrxTcb* waiters;         // first waiter, ORX_NO_TASK when none
    uint32_t saved_priority; // 0xFFFFFFFF when free
};

// Interrupt masking.
void orx_int_lock();
int orx_int_free();
uint32_t orx_int_lock_raw();
uint32_t orx_int_free_raw();
uint32_t orx_get_cpsr();
uint32_t orx_set_cpsr(uint32_t status);

// Scheduling and state.
OrxTcb* orx_self();
bool orx_in_isr();
bool orx_is_sched_locked();
void orx_sched_lock();
void orx_sched_unlock();
void orx_set_best_task(OrxTcb* start);
void orx_reschedule();
bool orx_may_switch();
void orx_set_interrupt_handler(int kind, OrxHandler handler);
void orx_set_startup_hook(OrxHook hook);
void orx_set_idle_hook(OrxHook hook);

// Tasks.
void orx_def_task(OrxTcb* tcb, void* stack, uint32_t stack_size, uint32_t priority, OrxTaskEntry entry,
                  void* argument, const char* name, bool start_suspended);
void orx_kill_task(OrxTcb* tcb);
uint32_t orx_change_priority(OrxTcb* task, uint32_t priority);
[[noreturn]] void orx_init();

// Signals.
uint32_t orx_set_sigs(OrxTcb* tcb, uint32_t bits);
uint32_t orx_clr_sigs(OrxTcb* tcb, uint32_t bits);
uint32_t orx_get_sigs(OrxTcb* tcb);
uint32_t orx_wait(uint32_t bits);

// Critical sections.
void orx_init_crit_sect(OrxCritSect* section);
int orx_try_enter_crit_sect(OrxCritSect* section);
void orx_enter_crit_sect(OrxCritSect* section);
void orx_leave_crit_sect(OrxCritSect* section);

// The IRQ vector: interrupt entry, the installed IRQ handler and the outermost-exit switch.
void orx_irq_entry();

// Diagnostics kept for the fatal path.
uint32_t orx_last_interrupted_address();
uint32_t orx_last_int_free_caller();
