// State the core controller's files share: records, callback contexts, flags and counters.
#pragma once

#include <cstdint>

#include "quarn_corectrl.h"
#include "quarn_hwver.h"

namespace quarn_corectrl {

inline constexpr const char* kSource = "quarn_corectrl";

struct ControllerState {
    uint32_t generation; // the boot this state belongs to
    CoreUnitState* records[QUARN_NUM_CORES];
    QuarnCoreCbContext cceContext[QUARN_NUM_CORES];
    QuarnCoreCbContext vppContext[QUARN_NUM_CORES];
    QuarnCoreCbContext sdeContext[QUARN_NUM_CORES];
    QuarnCoreTaskSignals taskSignals[QUARN_NUM_CORES];
    const SignalRef* hwResetSignal;
    volatile uint32_t cceWatchdogFired[QUARN_NUM_CORES];
    volatile uint32_t vppWatchdogFired[QUARN_NUM_CORES];
    volatile uint32_t sdeWatchdogFired[QUARN_NUM_CORES];
    volatile uint32_t barkCount;
    uint32_t coreInitFlags;
    uint32_t powerRefCount[QUARN_NUM_CORES];
    uint32_t secCsr1;
    uint32_t secCsr2;
};

// The state of this boot (cleared when a new boot generation starts).
ControllerState& State();

inline bool ValidCore(uint32_t core) {
    return core < QUARN_NUM_CORES;
}

} // namespace quarn_corectrl
