// The start-up routine: runs once in the kernel's idle task and creates every task of the firmware, in
// a fixed order, then starts them. The components it creates (core controller, round-robin tasks,
// hardware-reset task, host driver) are reached through one table that the image registers, so that the
// routine does not depend on how each is built.
#pragma once

#include <cstdint>

inline constexpr uint32_t QUARN_RR_TASKS_PER_CORE = 4;
inline constexpr uint32_t QUARN_RR_TASK_STACK = 8192;
inline constexpr uint32_t QUARN_HOST_DRIVER_PRIORITY = 140;
inline constexpr uint32_t QUARN_HW_RESET_PRIORITY = 180;
inline constexpr uint32_t QUARN_DOORBELL_READY_VALUE = 1;
inline constexpr uint32_t QUARN_DOORBELL_READY2_VALUE = 3;

// Per core, in start order: worker, backward path, stream engine, pixel engine.
enum class QuarnRRKind : uint32_t { Worker = 0, Backward = 1, StreamEngine = 2, PixelEngine = 3 };

struct QuarnMainComponents {
    void (*coreCtrlInit)();
    void (*coreCtrlDeinit)();
    // Creation returns the object or null when an allocation failed; destroy also frees it.
    void* (*rrTaskCreate)(uint32_t priority, const char* name);
    void (*rrTaskStart)(void* task);
    void (*rrTaskDestroy)(void* task);
    void* (*hwResetCreate)(uint32_t priority);
    void (*hwResetStart)(void* task);
    void (*hwResetDestroy)(void* task);
    void* (*hostDriverCreate)(uint32_t priority, const char* name);
    void (*hostDriverStart)(void* driver);
    void (*hostDriverDestroy)(void* driver);
    // Binds the completion signal references of one core's tasks (index by QuarnRRKind).
    void (*bindSignals)(uint32_t core, void* const (&tasks)[QUARN_RR_TASKS_PER_CORE], void* hwReset);
    // Handler of the host doorbell line, called with the host driver.
    void (*doorbellIsr)(void* driver);
};

void QuarnMain_SetComponents(const QuarnMainComponents* components);

struct QuarnMainTasks {
    void* rr[2][QUARN_RR_TASKS_PER_CORE];
    void* hwReset;
    void* hostDriver;
};
const QuarnMainTasks& QuarnMain_Tasks();

// The kernel's start-up hook: 0, or -1 when a creation failed (everything created was destroyed).
int QuarnMain_Task();
void QuarnMain_Teardown();
