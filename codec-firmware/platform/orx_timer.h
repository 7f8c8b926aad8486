// Kernel timers: a delta list of timers that set signal bits of one task when they expire.
#pragma once

#include <cstdint>

#include "orx.h"

struct OrxTimer {
    OrxTimer* next; // null while disarmed
    OrxTimer* previous;
    uint32_t delta; // ticks after the predecessor's expiry
    OrxTcb* task;
    uint32_t signals;
};

void orx_init_timers();
void orx_def_timer(OrxTimer* timer, OrxTcb* task, uint32_t signals);
uint32_t orx_set_timer(OrxTimer* timer, uint32_t ticks);
uint32_t orx_clr_timer(OrxTimer* timer);
uint32_t orx_get_timer(OrxTimer* timer);
uint32_t orx_timed_wait(uint32_t signals, OrxTimer* timer, uint32_t ticks);
void orx_tick(uint32_t elapsed);
void orx_clr_task_timers(OrxTcb* task);
