// Completion callbacks of the hardware units (interrupt level): each acknowledges its unit's status,
// stops the unit watchdog and wakes the session task the start operation named. The encoder callbacks
// count completions: with flags bit 0 every completion wakes the task, otherwise the second one does.
#include "hal_memory.h"
#include "quarn_boot_state.h"
#include "quarn_corectrl.h"
#include "quarn_corectrl_regs.h"
#include "quarn_corectrl_state.h"
#include "quarn_corectrl_units.h"

using namespace quarn_corectrl;

namespace {

struct Counters {
    uint32_t generation;
    volatile uint32_t sdeCompletions;
    volatile uint32_t vppCompletions;
};
Counters g_counters = {};

Counters& CountersOf() {
    return QuarnBoot_State(g_counters);
}

// The end of a job: with every completion waking (one core) that core's watchdog stops; the second
// completion of a pair ends the pair on both cores, and the watchdog armed on the core that finished
// first must not fire after its callbacks are gone.
void StopWatchdogs(const QuarnCoreCbContext* context, void (*stop)(uint32_t)) {
    if ((context->flags & QUARN_ENC_FLAG_EVERY_COMPLETION) != 0) {
        stop(context->core);
        return;
    }
    stop(0);
    stop(1);
}

const QuarnCoreCbContext* ContextOf(void* argument) {
    const auto* context = static_cast<const QuarnCoreCbContext*>(argument);
    return context != nullptr && ValidCore(context->core) ? context : nullptr;
}

uint32_t Read(const QuarnCoreCbContext* context, uint32_t offset) {
    return hal_reg_read(CoreReg(context->core, offset));
}

void Write(const QuarnCoreCbContext* context, uint32_t offset, uint32_t value) {
    hal_reg_write(CoreReg(context->core, offset), value);
}

void Wake(const QuarnCoreCbContext* context, const SignalRef* QuarnCoreTaskSignals::*which) {
    const QuarnCoreTaskSignals* signals = QuarnCoreCtrl_GetTaskSignals(context->taskIndex);
    if (signals != nullptr && signals->*which != nullptr) {
        QuarnSignal_Set(signals->*which);
    }
}

// The counted completion of the encoder's pixel engine or post-processing unit.
void EncPixelDone(void* argument, uint32_t status, uint32_t clear) {
    const QuarnCoreCbContext* context = ContextOf(argument);
    if (context == nullptr || (Read(context, status) & 1u) == 0) {
        return;
    }
    Write(context, clear, 1);
    Counters& counters = CountersOf();
    counters.vppCompletions = counters.vppCompletions + 1;
    if ((context->flags & QUARN_ENC_FLAG_EVERY_COMPLETION) != 0 || counters.vppCompletions == 2) {
        StopWatchdogs(context, QuarnCoreCtrl_StopVppWatchdog);
        Wake(context, &QuarnCoreTaskSignals::pixel20);
    }
}

} // namespace

void QuarnCoreCtrl_CceDoneCb(void* argument) {
    const QuarnCoreCbContext* context = ContextOf(argument);
    if (context == nullptr) {
        return;
    }
    const uint32_t pending = Read(context, QUARN_CCE_STATUS) & 0x110u;
    if (pending == 0) {
        return;
    }
    QuarnCoreCtrl_StopCceWatchdog(context->core);
    Write(context, QUARN_CCE_CLEAR, pending);
    Wake(context, &QuarnCoreTaskSignals::worker);
}

void QuarnCoreCtrl_SdeDoneCb(void* argument) {
    const QuarnCoreCbContext* context = ContextOf(argument);
    if (context == nullptr) {
        return;
    }
    const uint32_t pending = Read(context, QUARN_SDE_STATUS) & 3u;
    if (pending == 0) {
        return;
    }
    QuarnCoreCtrl_StopSdeWatchdog(context->core);
    Write(context, QUARN_SDE_CLEAR, pending);
    Wake(context, &QuarnCoreTaskSignals::stream);
}

void QuarnCoreCtrl_VppDoneCb(void* argument) {
    const QuarnCoreCbContext* context = ContextOf(argument);
    if (context == nullptr) {
        return;
    }
    if ((Read(context, QUARN_VPP_STATUS) & 1u) != 0) {
        Write(context, QUARN_VPP_CLEAR, 1);
    }
    QuarnCoreCtrl_StopVppWatchdog(context->core);
    Wake(context, &QuarnCoreTaskSignals::pixel20);
}

void QuarnCoreCtrl_PostDoneCb(void* argument) {
    const QuarnCoreCbContext* context = ContextOf(argument);
    if (context == nullptr) {
        return;
    }
    if ((Read(context, QUARN_POST_STATUS) & 1u) != 0) {
        Write(context, QUARN_POST_CLEAR, 1);
    }
    QuarnCoreCtrl_StopVppWatchdog(context->core);
    Wake(context, &QuarnCoreTaskSignals::pixel20);
}

void QuarnCoreCtrl_EncCceDoneCb(void* argument) {
    const QuarnCoreCbContext* context = ContextOf(argument);
    if (context == nullptr) {
        return;
    }
    const uint32_t pending = Read(context, QUARN_CCE_STATUS) & 0x202u;
    if (pending == 0) {
        return;
    }
    QuarnCoreCtrl_StopCceWatchdog(context->core);
    Write(context, QUARN_CCE_CLEAR, pending);
    Wake(context, &QuarnCoreTaskSignals::backward);
}

void QuarnCoreCtrl_EncSdeDoneCb(void* argument) {
    const QuarnCoreCbContext* context = ContextOf(argument);
    if (context == nullptr) {
        return;
    }
    const uint32_t status = Read(context, QUARN_SDE_STATUS);
    const bool partition = (context->flags & QUARN_ENC_FLAG_PARTITION) != 0;
    if (partition && (context->flags & 0x20u) != 0 && (status & 2u) != 0 && (status & 1u) == 0) {
        // The first partition is out: the pixel engine may start on it at once.
        Write(context, QUARN_SDE_CLEAR, 2);
        Wake(context, &QuarnCoreTaskSignals::pixel8);
        return;
    }
    if ((status & 1u) == 0) {
        return;
    }
    Write(context, QUARN_SDE_CLEAR, status);
    Counters& counters = CountersOf();
    counters.sdeCompletions = counters.sdeCompletions + 1;
    if ((context->flags & QUARN_ENC_FLAG_EVERY_COMPLETION) == 0 && counters.sdeCompletions != 2) {
        return;
    }
    if (partition) {
        Wake(context, &QuarnCoreTaskSignals::pixel8); // the SDE watchdog keeps running
    } else {
        StopWatchdogs(context, QuarnCoreCtrl_StopSdeWatchdog);
        Wake(context, &QuarnCoreTaskSignals::stream);
    }
}

void QuarnCoreCtrl_EncVppDoneCb(void* argument) {
    EncPixelDone(argument, QUARN_VPP_STATUS, QUARN_VPP_CLEAR);
}

void QuarnCoreCtrl_EncPostDoneCb(void* argument) {
    EncPixelDone(argument, QUARN_POST_STATUS, QUARN_POST_CLEAR);
}

void QuarnCoreCtrl_EncPixelEventCb(void* argument) {
    const QuarnCoreCbContext* context = ContextOf(argument);
    if (context == nullptr || (Read(context, QUARN_ENC_EVENT_STATUS) & 1u) == 0) {
        return;
    }
    Write(context, QUARN_ENC_EVENT_CLEAR, 0x103);
    Wake(context, &QuarnCoreTaskSignals::pixel10);
}

uint32_t QuarnCoreCtrl_SdeCompletionCount() {
    return CountersOf().sdeCompletions;
}

uint32_t QuarnCoreCtrl_VppCompletionCount() {
    return CountersOf().vppCompletions;
}

void QuarnCoreCtrl_ClearSdeCompletions() {
    CountersOf().sdeCompletions = 0;
}

void QuarnCoreCtrl_ClearVppCompletions() {
    CountersOf().vppCompletions = 0;
}
