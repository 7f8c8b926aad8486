// The driver layer's environment state.
#include "pmx_env_state.h"

#include "hal_boot.h"
#include "memory_map.h"

PmxEnvState g_PmxEnv = {0, nullptr, nullptr, false, {}, {}, FW_WORKLOOP_AREA_BASE, 0, false};

const PmxDriverTable* PMX_GetDriverTable() {
    return g_PmxEnv.driver_table;
}
uint32_t PMX_GetConfig() {
    return g_PmxEnv.config;
}

void PMX_EnvBeginBoot() {
    const uint32_t generation = hal_boot_generation();
    // valid starts false, so the first call sets the state up even when the generation is 0. Later
    // calls in that boot return here, keeping logs, tables and work-loop position.
    if (g_PmxEnv.valid && g_PmxEnv.boot_generation == generation) {
        return;
    }
    g_PmxEnv = PmxEnvState{0, nullptr, nullptr, false, {}, {}, FW_WORKLOOP_AREA_BASE, generation, true};
}
