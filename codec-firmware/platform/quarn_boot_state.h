// Module state that lasts for one boot. A hosted run boots many machines in one process while the
// firmware's static storage outlives each of them, so the first access in a new boot generation starts
// the state afresh (value-initialised); on the target the generation never changes.
#pragma once

#include <cstdint>

#include "hal_boot.h"

// State is an aggregate whose member `generation` (uint32_t) records the boot it belongs to.
template <typename State> State& QuarnBoot_State(State& storage) {
    if (storage.generation != hal_boot_generation()) {
        storage = State{};
        storage.generation = hal_boot_generation();
    }
    return storage;
}
