// Power-collapse preparation (command 0x10002) and the warm resume after the collapse. The processor
// context is saved, the firmware tells the host it is ready and sleeps; the host then either powers the
// core down (the core restarts at its reset vector, whose warm path resumes here) or an interrupt ends
// the sleep first, which aborts the preparation.
#include "hal_cpu.h"
#include "hal_memory.h"
#include "quarn_cache.h"
#include "quarn_corectrl.h"
#include "quarn_debuglog.h"
#include "quarn_host_driver.h"
#include "quarn_start.h"
#include "quarn_sys.h"
#include "quarn_wrapper.h"

namespace {

constexpr uint32_t kDoorbellEnable = 0xE00DF010u;
constexpr uint32_t kDoorbellControl = 0xE00DF00Cu;
constexpr uint32_t kWatchdogControl = 0xE00C1008u;
constexpr uint32_t kWatchdogRunningBits = 0x3;
constexpr uint32_t kStatusPowerCollapseReady = 1u << 8;
constexpr uint32_t kDoorbellReadyValue = 1;
constexpr uint32_t kDoorbellReady2Value = 3;

void SetStatusBits(uint32_t bits, bool set) {
    const uint32_t status = hal_reg_read(QUARN_WRAPPER_FW_STATUS);
    hal_reg_write(QUARN_WRAPPER_FW_STATUS, set ? (status | bits) : (status & ~bits));
}

void AbortPreparation() {
    QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): QuarnHostDriver:Aborting PC Prep due to IRQ\n", __func__,
                     __LINE__);
    QuarnStart_SetWarmBootRequest(false);
    QuarnSys_IntLock();
    if ((hal_reg_read(kWatchdogControl) & kWatchdogRunningBits) == 0) {
        QuarnCoreCtrl_StartWatchdog(QUARN_WATCHDOG_LOAD);
    }
    QuarnSys_IntFree();
    SetStatusBits(kStatusPowerCollapseReady, false);
}

void WarmResume() {
    QuarnStart_ClearWarmBootDone();
    // The request is spent: a later reset of the core (the host restarting it) must take the cold path,
    // not resume a context that no longer exists. The next preparation sets it again.
    QuarnStart_SetWarmBootRequest(false);
    const QuarnWarmContext& context = QuarnCtx_Context();
    hal_reg_write(kDoorbellControl, context.doorbellControl);
    hal_reg_write(kDoorbellEnable, context.doorbellEnable);
    hal_reg_write(QUARN_WRAPPER_DOORBELL_READY, kDoorbellReadyValue);
    hal_reg_write(QUARN_WRAPPER_DOORBELL_READY2, kDoorbellReady2Value);
    QuarnCoreCtrl_WrapperReinit();
    QuarnCache_Enable(1); // with round-robin replacement, as at start-up
    QuarnWrapper_SetFwReady();
    QuarnHostDriver_RaiseHostInterrupt();
}

} // namespace

void QuarnHostDriver_PrepPC(QuarnHostDriver* /*driver*/) {
    QuarnWarmContext& context = QuarnCtx_Context();
    context.doorbellEnable = hal_reg_read(kDoorbellEnable);
    context.doorbellControl = hal_reg_read(kDoorbellControl);
    QuarnCtx_Save();
    // On the target the save returns a second time after the collapse; hosted, the wait below returns
    // after it. Either way the warm-boot done flag tells which road was taken.
    if (!QuarnStart_WarmBootDone()) {
        QuarnStart_SetWarmBootRequest(true);
        QuarnCache_CleanInvalidateAll();
        QuarnSys_IntLock();
        QuarnCoreCtrl_StopWatchdog();
        QuarnSys_IntFree();
        SetStatusBits(kStatusPowerCollapseReady, true);
        hal_wait_for_interrupt();
        if (!QuarnStart_WarmBootDone()) {
            AbortPreparation();
            return;
        }
    }
    WarmResume();
}
