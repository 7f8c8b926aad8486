// System watchdog, free-running timer, unit watchdogs and the unit watchdog callbacks.
#include "hal_memory.h"
#include "quarn_corectrl.h"
#include "quarn_corectrl_regs.h"
#include "quarn_corectrl_state.h"
#include "quarn_debuglog.h"

using namespace quarn_corectrl;

namespace {

// A task need not have every signal, so a null reference is skipped.
void SetRef(const SignalRef* reference) {
    if (reference != nullptr) {
        QuarnSignal_Set(reference);
    }
}

// Null for a missing context and for a task without signals, so the callbacks test the result
// before using it.
const QuarnCoreTaskSignals* TaskSignals(const QuarnCoreCbContext* context) {
    return context == nullptr ? nullptr : QuarnCoreCtrl_GetTaskSignals(context->taskIndex);
}

} // namespace

void QuarnCoreCtrl_StartWatchdog(uint32_t value) {
    // The period is loaded before the control word enables the watchdog, so it does not start on
    // an old value. The restart is written on both sides of the enable.
    hal_reg_write(kWatchdogLoad, value);
    hal_reg_write(kWatchdogRestart, 0);
    hal_reg_write(kWatchdogControl, 3);
    hal_reg_write(kWatchdogRestart, 0);
}

void QuarnCoreCtrl_StopWatchdog() {
    hal_reg_write(kWatchdogControl, 0);
    hal_reg_write(kWatchdogRestart, 0);
}

uint32_t QuarnCoreCtrl_GetBarkCount() {
    return State().barkCount;
}

uint32_t QuarnCoreCtrl_ReadTimer() {
    return hal_reg_read(kTimerCount);
}

void QuarnCoreCtrl_SetCceWatchdog(uint32_t core, uint32_t value) {
    if (!ValidCore(core)) {
        return;
    }
    // The flag is cleared before the timer is armed. In the other order a very short period could
    // expire in between and its mark would be erased.
    State().cceWatchdogFired[core] = 0;
    hal_reg_write(CoreReg(core, kCceWatchdog), value);
}

void QuarnCoreCtrl_StopCceWatchdog(uint32_t core) {
    if (ValidCore(core)) {
        // Zero disarms the timer. The fired flag is kept, so the caller can still see whether the
        // unit timed out.
        hal_reg_write(CoreReg(core, kCceWatchdog), 0);
    }
}

void QuarnCoreCtrl_SetVppWatchdog(uint32_t core, uint32_t value) {
    if (!ValidCore(core)) {
        return;
    }
    // VppDecDone reads this flag, so it has to describe the picture now being started.
    State().vppWatchdogFired[core] = 0;
    QuarnDiag_Printf(QUARN_DBG_LOW, "VPP: WDVlaue = %d", static_cast<int>(value));
    hal_reg_write(CoreReg(core, kVppWatchdog), value);
}

void QuarnCoreCtrl_StopVppWatchdog(uint32_t core) {
    if (ValidCore(core)) {
        hal_reg_write(CoreReg(core, kVppWatchdog), 0);
    }
}

void QuarnCoreCtrl_SetSdeWatchdog(uint32_t core, uint32_t value) {
    if (!ValidCore(core)) {
        return;
    }
    State().sdeWatchdogFired[core] = 0;
    QuarnDiag_Printf(QUARN_DBG_LOW, "SDE: WDVlaue = %d", static_cast<int>(value));
    hal_reg_write(CoreReg(core, kSdeWatchdog), value);
}

void QuarnCoreCtrl_StopSdeWatchdog(uint32_t core) {
    if (ValidCore(core)) {
        hal_reg_write(CoreReg(core, kSdeWatchdog), 0);
    }
}

uint32_t QuarnCoreCtrl_CceWatchdogFired(uint32_t core) {
    // An invalid core reads as not fired.
    return ValidCore(core) ? State().cceWatchdogFired[core] : 0;
}
uint32_t QuarnCoreCtrl_VppWatchdogFired(uint32_t core) {
    return ValidCore(core) ? State().vppWatchdogFired[core] : 0;
}
uint32_t QuarnCoreCtrl_SdeWatchdogFired(uint32_t core) {
    return ValidCore(core) ? State().sdeWatchdogFired[core] : 0;
}

// Resets the marks of both cores without touching the timers, so an armed watchdog can still set
// its flag afterwards.
void QuarnCoreCtrl_ClearWatchdogFlags() {
    ControllerState& state = State();
    for (uint32_t core = 0; core < QUARN_NUM_CORES; ++core) {
        state.sdeWatchdogFired[core] = 0;
        state.vppWatchdogFired[core] = 0;
        state.cceWatchdogFired[core] = 0;
    }
}

void QuarnCoreCtrl_CceWatchdogCb(void* argument) {
    const auto* context = static_cast<const QuarnCoreCbContext*>(argument);
    if (context == nullptr || !ValidCore(context->core)) {
        return;
    }
    // The three units share this clear register, with bit value 1 for the copy engine, 2 for the
    // pixel engine and 4 for the stream engine. Each callback acknowledges only its own bit.
    hal_reg_write(CoreReg(context->core, kWatchdogClear), 1);
    // Set before any signal, so the task that wakes up already finds the timeout recorded.
    State().cceWatchdogFired[context->core] = 1;
    // Raised even when the task has no signals, so a hang is still reported for the hardware
    // reset.
    SetRef(State().hwResetSignal);
    if (const QuarnCoreTaskSignals* signals = TaskSignals(context)) {
        SetRef(signals->worker);
    }
}

void QuarnCoreCtrl_VppWatchdogCb(void* argument) {
    const auto* context = static_cast<const QuarnCoreCbContext*>(argument);
    if (context == nullptr || !ValidCore(context->core)) {
        return;
    }
    hal_reg_write(CoreReg(context->core, kWatchdogClear), 2);
    State().vppWatchdogFired[context->core] = 1;
    SetRef(State().hwResetSignal);
    if (const QuarnCoreTaskSignals* signals = TaskSignals(context)) {
        // Flag 0x10 comes from the encoder's start. Decoder starts bind zero and are woken through
        // pixel8. The pixel20 signal is set in both cases.
        SetRef((context->flags & 0x10) != 0 ? signals->pixel10 : signals->pixel8);
        SetRef(signals->pixel20);
    }
}

void QuarnCoreCtrl_SdeWatchdogCb(void* argument) {
    const auto* context = static_cast<const QuarnCoreCbContext*>(argument);
    if (context == nullptr || !ValidCore(context->core)) {
        return;
    }
    hal_reg_write(CoreReg(context->core, kWatchdogClear), 4);
    State().sdeWatchdogFired[context->core] = 1;
    SetRef(State().hwResetSignal);
    if (const QuarnCoreTaskSignals* signals = TaskSignals(context)) {
        // The same signal serves decoder and encoder, so the flags are not consulted here.
        SetRef(signals->stream);
    }
}
