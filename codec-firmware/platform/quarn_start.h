// Cold and warm start of the image, the run-time start and the teardown.
#pragma once

#include <cstdint>

// Warm-boot flags: the request (set by power-collapse preparation, tested by the reset vector) and done
// (set by the warm path, tested and cleared by power-collapse preparation).
void QuarnStart_SetWarmBootRequest(bool requested);
[[nodiscard]] bool QuarnStart_WarmBootRequested();
[[nodiscard]] bool QuarnStart_WarmBootDone();
void QuarnStart_ClearWarmBootDone();

// Warm-boot context: the processor state saved before a power collapse and the two doorbell registers
// that power-collapse preparation saves.
struct QuarnWarmContext {
    uint32_t doorbellEnable;  // 0xE00DF010
    uint32_t doorbellControl; // 0xE00DF00C
    uint32_t psr;
    uint32_t controlRegister;
};
QuarnWarmContext& QuarnCtx_Context();
// Saves the processor context and returns. After a power collapse the warm path resumes the saved
// context: on the target this call returns a second time; hosted, the wait for interrupt that followed
// it returns, with QuarnStart_WarmBootDone() true either way.
void QuarnCtx_Save();

// Copies boot parameter word 0 into the stack-protector guard.
void QuarnStart_SetGuard();
[[noreturn]] void QuarnStart_ColdPath();
[[noreturn]] void QuarnStart_WarmPath();
// The run-time entry (the image's main): caches on with round-robin replacement, then QuarnStart_Run.
int QuarnStart_Main();
// QuarnStart_Hooks, then the teardown (reached only if the kernel returns).
int QuarnStart_Run();
// Start-up stage, kernel hooks, driver configuration and thread tracing, then the driver layer and the
// kernel (does not return).
void QuarnStart_Hooks();
void QuarnStart_Teardown();
// Thread tracing, switched on when the driver configuration word is non-zero.
[[nodiscard]] bool QuarnStart_ThreadTracing();
// The image's reset vector: registers the image's components with the start-up routine, then takes the
// reset vector of the vector table. The host (or the simulator) starts the processor here.
[[noreturn]] void QuarnStart_ImageReset();
