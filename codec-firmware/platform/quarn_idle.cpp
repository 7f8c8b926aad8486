#include "quarn_idle.h"

#include <initializer_list>

#include "hal_boot.h"
#include "hal_cpu.h"
#include "hal_memory.h"
#include "quarn_debuglog.h"
#include "quarn_idle_units.h"
#include "quarn_sys.h"
#include "quarn_wrapper.h"

namespace {

bool indicator = true;
uint32_t indicator_generation = 0;

// With interrupts locked: every unit of both cores is free (a busy one stops the count).
bool AllUnitsFree() {
    const QuarnUnitOps* ops = QuarnUnits_Get();
    if (ops == nullptr) {
        return true;
    }
    for (uint32_t core = 0; core < QUARN_CORE_COUNT; ++core) {
        if (ops->coreCountsIdle(core)) {
            continue;
        }
        for (QuarnUnit unit : {QuarnUnit::Vpp, QuarnUnit::Sde, QuarnUnit::Cce}) {
            if (!ops->tryLockUnit(core, unit)) {
                return false;
            }
            ops->unlockUnit(core, unit);
        }
    }
    return true;
}

void SetStatusBits(uint32_t set, uint32_t clear) {
    hal_reg_write(QUARN_WRAPPER_FW_STATUS, (hal_reg_read(QUARN_WRAPPER_FW_STATUS) & ~clear) | set);
}

} // namespace

void QuarnIdle_SetIndicator(bool on) {
    indicator = on;
    indicator_generation = hal_boot_generation();
}

bool QuarnIdle_Indicator() {
    return indicator_generation == hal_boot_generation() ? indicator : true;
}

int QuarnIdle_Loop() {
    while ((QuarnDiag_GetLevelMask() & QUARN_DBG_CTRL_IDLE_SPIN) != 0) {
        hal_relax();
    }
    if (!QuarnIdle_Indicator()) {
        hal_wait_for_interrupt();
        return 0;
    }
    QuarnSys_IntLock();
    const QuarnUnitOps* ops = QuarnUnits_Get();
    if (AllUnitsFree()) {
        if (ops != nullptr) {
            ops->stopWatchdog();
        }
        SetStatusBits(QUARN_IDLE_HW_IDLE_STATUS, 0);
        hal_reg_write(QUARN_IDLE_POWER_REGISTER, QUARN_IDLE_POWER_SLEEP);
    }
    hal_wait_for_interrupt();
    // Every wake-up, whatever the pass found: the host learns the processor is awake and the hardware no
    // longer reported idle, and a watchdog that anyone stopped meanwhile counts again.
    hal_reg_write(QUARN_IDLE_POWER_REGISTER, QUARN_IDLE_POWER_AWAKE);
    SetStatusBits(0, QUARN_IDLE_HW_IDLE_STATUS);
    if (ops != nullptr && !ops->watchdogRunning()) {
        ops->armWatchdog(QUARN_WATCHDOG_RESTART_TICKS);
    }
    (void)QuarnSys_IntFree();
    return 0;
}
