/*
 * Keeps one operations pointer stamped with the boot generation, so a registration from an earlier
 * boot reads back as null.
 */
#include "quarn_idle_units.h"

#include "hal_boot.h"

namespace {
const QuarnUnitOps* registered = nullptr;
uint32_t registered_generation = 0;
} // namespace

void QuarnUnits_Register(const QuarnUnitOps* ops) {
    registered = ops;
    registered_generation = hal_boot_generation();
}

const QuarnUnitOps* QuarnUnits_Get() {
    return registered_generation == hal_boot_generation() ? registered : nullptr;
}
