// Subsystem-restart triggers: the fatal path, nothing, or a watchdog bite without its bark handler.
#include "quarn_ssr.h"

#include "hal_cpu.h"
#include "quarn_corectrl.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_irq.h"
#include "quarn_sys.h"

namespace {

constexpr const char* kSource = "quarn_ssr";

// The interrupt lock keeps the stop, handler removal and restart in one piece. The watchdog is
// stopped first so that it cannot expire halfway, then started again with its own load value.
[[noreturn]] void WatchdogRestart() {
    QuarnSys_IntLock();
    QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Triggering WD_SSR\n", __func__, __LINE__);
    QuarnCoreCtrl_StopWatchdog();
    QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Disabling WD INT\n", __func__, __LINE__);
    // Without its bark handler nothing answers the watchdog, which then resets the core.
    QuarnIrq_Disable(nullptr, QUARN_WATCHDOG_BARK_LINE);
    QuarnIrq_Uninstall(nullptr, QUARN_WATCHDOG_BARK_LINE);
    QuarnCoreCtrl_StartWatchdog(QUARN_SSR_WATCHDOG_LOAD);
    QuarnSys_IntFree();
    // Spins until the reset arrives; leaving the loop would break the [[noreturn]] promise.
    for (;;) {
        hal_relax();
    }
}

} // namespace

uint32_t QuarnHostDriver_ssr(const uint32_t* packet) {
    // Checked first because the trigger in word 2 occupies bytes 8 to 11, the last ones of a
    // 12-byte packet.
    if (packet[0] != QUARN_SSR_PACKET_SIZE) {
        QuarnDiag_Printf(
            QUARN_DBG_ERROR, "%s(%d): HostDriver:  QuarnHostDriver_ssr packet size %d wrong -- expect %d !\n",
            __func__, __LINE__, static_cast<int>(packet[0]), static_cast<int>(QUARN_SSR_PACKET_SIZE));
        return 0xd;
    }
    switch (packet[2]) {
    case QUARN_SSR_TRIGGER_FATAL:
        assert_loop(0, __LINE__, kSource, nullptr);
        return 0xd; // not reached
    case QUARN_SSR_TRIGGER_NONE:
        return 1;
    case QUARN_SSR_TRIGGER_WATCHDOG:
        // Needs no break: the call never returns, so control cannot fall into the default case.
        WatchdogRestart();
    default:
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): HostDriver:  unsupported SSR test trigger commands!\n",
                         __func__, __LINE__);
        // An unknown trigger also ends in the fatal path, after being logged.
        assert_loop(0, __LINE__, kSource, nullptr);
        return 0xd; // not reached
    }
}
