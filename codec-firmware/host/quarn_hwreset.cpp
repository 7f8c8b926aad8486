/*
 * Runs a thread that sleeps until a hardware-reset signal is set, then has the core controller
 * reset all cores and clear the watchdog flags, and sleeps again. Initialize creates the stopped
 * thread and its event, Start lets it run, and Destroy removes the thread before the event. The
 * signal it waits on is normally the one bound in the core controller, with the task's own event
 * as fallback.
 */
#include "quarn_hwreset.h"

#include "quarn_corectrl.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_thread_trace.h"

namespace {

constexpr const char* kSource = "quarn_hw_reset";

} // namespace

void QuarnHwResetTask_Initialize(QuarnHwResetTask* task, uint32_t priority, const char* name) {
    QUARN_ASSERT(task != nullptr, kSource);
    // Cleared first, so the checks after creation see null unless creation filled the field.
    task->thread = nullptr;
    task->event = nullptr;
    const ThreadParams params{name, priority, QuarnHwReset_taskFunction, task, QUARN_HWRESET_STACK_SIZE,
                              false};
    if (QuarnThread_Create(&params, &task->thread) != 0 || task->thread == nullptr) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): QuarnHwResetTask: Failed to create HW Reset thread.",
                         __func__, __LINE__);
        QUARN_ASSERT(false, kSource);
    }
    QUARN_ASSERT(QuarnSignal_CreateEvent(&task->event, task->thread) == 0 && task->event != nullptr, kSource);
}

SignalEvent* QuarnHwResetTask_GetEvent(QuarnHwResetTask* task) {
    return task == nullptr ? nullptr : task->event;
}

void QuarnHwResetTask_Start(QuarnHwResetTask* task) {
    QUARN_ASSERT(task != nullptr && task->thread != nullptr, kSource);
    QuarnThread_Start(task->thread);
}

void QuarnHwResetTask_Destroy(QuarnHwResetTask* task) {
    if (task == nullptr) {
        return;
    }
    // A task without a thread is accepted, so a null thread is skipped instead of asserted.
    if (task->thread != nullptr) {
        QUARN_ASSERT(QuarnThread_Destroy(&task->thread) == 0, kSource);
    }
    // The event is the thread's own (embedded) one: destroying it only forgets it.
    QuarnSignal_DestroyEvent(&task->event);
    task->event = nullptr;
}

void QuarnHwReset_taskFunction(void* argument) {
    auto* task = static_cast<QuarnHwResetTask*>(argument);
    if (QuarnTrace_IsEnabled()) {
        (void)QuarnTrace_Register();
    }
    // The start-up routine binds the reference the watchdog callbacks set; without one the task's own
    // event with the same bit serves.
    SignalRef own{};
    QuarnSignal_Bind(&own, task != nullptr ? task->event : nullptr, QUARN_SIG_HW_RESET);
    for (;;) {
        // Looked up on each pass, so a reference bound after the thread started is used from the
        // next pass on.
        const SignalRef* reference = QuarnCoreCtrl_GetHwResetSignal();
        if (reference == nullptr) {
            reference = &own;
        }
        // Signals set before this point, such as repeats during the reset just made, are dropped;
        // the task wakes for one set afterwards.
        QuarnSignal_Clear(reference);
        QuarnSignal_Wait(reference);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): HW_RESET_TASK: VCODEC HW is hung, resetting hardware\n",
                         __func__, __LINE__);
        QuarnCoreCtrl_HwResetAll();
        // The flags are cleared after the reset, so they remain set while the hardware is still
        // being recovered.
        QuarnCoreCtrl_ClearWatchdogFlags();
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): HW_RESET_TASK: Unlocked CP/SP/AP mutexes\n", __func__,
                         __LINE__);
    }
}
