// Threads: a driver-layer work loop that runs one entry function, with its own embedded signal event.
#pragma once

#include <cstdint>

#include "pmx.h"
#include "pmx_thread_info.h"
#include "quarn_signal.h"

using QuarnThreadEntry = void (*)(void* argument);

struct QuarnThread {
    QuarnThreadEntry entry;
    void* argument;
    PmxWorkLoop* loop;
    PmxEvent* start_event; // the loop's work-loop event that runs the entry
    SignalEvent event;     // the thread's own event (static flag 1)
};

struct ThreadParams {
    const char* name;
    uint32_t priority; // 1..250 as the work loop takes it
    QuarnThreadEntry entry;
    void* argument;
    uint32_t stack_size; // bytes
    bool start_now;
};

// 0 on success; 1 on any failure, after which the record is freed and *thread is null.
int QuarnThread_Create(const ThreadParams* params, QuarnThread** thread);
// Runs the entry function with its argument on the new thread.
void QuarnThread_Start(QuarnThread* thread);
// Destroys the work loop and the embedded event, frees the record and clears the cell; returns 0.
int QuarnThread_Destroy(QuarnThread** thread);
