// The hardware-reset task ("HwRset", the highest-priority task): woken by the unit watchdog callbacks,
// it halts and resets every powered core under all its unit locks and then clears the watchdog-fired
// flags, so that the next unit start finds clean hardware.
#pragma once

#include <cstdint>

#include "quarn_signal.h"
#include "quarn_thread.h"

inline constexpr uint32_t QUARN_HWRESET_STACK_SIZE = 1024;
inline constexpr uint32_t QUARN_HWRESET_PRIORITY = 180;

struct QuarnHwResetTask {
    QuarnThread* thread;
    SignalEvent* event; // the thread's own event
};

void QuarnHwResetTask_Initialize(QuarnHwResetTask* task, uint32_t priority, const char* name);
[[nodiscard]] SignalEvent* QuarnHwResetTask_GetEvent(QuarnHwResetTask* task);
void QuarnHwResetTask_Start(QuarnHwResetTask* task);
void QuarnHwResetTask_Destroy(QuarnHwResetTask* task);

// The thread's body (argument: the task object). Never returns.
void QuarnHwReset_taskFunction(void* argument);
