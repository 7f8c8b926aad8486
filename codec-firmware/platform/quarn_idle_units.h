// The hardware-unit view that the idle loop and the fatal path need of the core controller: for each of
// the two cores whether it counts as idle without looking at its locks (power collapse enabled and no
// power vote), and its three unit locks (pixel engine, stream decode, copy engine, in that order), plus
// the watchdog. The core controller registers its operations at initialisation; until then there are no
// units to wait for and no watchdog to stop.
#pragma once

#include <cstdint>

inline constexpr uint32_t QUARN_CORE_COUNT = 2;
inline constexpr uint32_t QUARN_UNITS_PER_CORE = 3;
// Order in which the idle loop and the fatal path visit a core's unit locks.
enum class QuarnUnit : uint32_t { Vpp = 0, Sde = 1, Cce = 2 };

struct QuarnUnitOps {
    bool (*coreCountsIdle)(uint32_t core);
    void (*lockUnit)(uint32_t core, QuarnUnit unit);    // blocking, recursive
    bool (*tryLockUnit)(uint32_t core, QuarnUnit unit); // true when taken
    void (*unlockUnit)(uint32_t core, QuarnUnit unit);
    void (*stopWatchdog)();
    bool (*watchdogRunning)();
    void (*armWatchdog)(uint32_t ticks);
};

void QuarnUnits_Register(const QuarnUnitOps* ops);
// The registered operations, or null.
const QuarnUnitOps* QuarnUnits_Get();
