// The driver layer's environment state and the image's driver table.
#include "pmx_env_state.h"

#include "hal_boot.h"
#include "memory_map.h"

// Device drivers enter the table as they are built into the image.
const PmxDriverTable g_PmxDriverTable = {0, nullptr};

PmxEnvState g_PmxEnv = {0, nullptr, false, {}, {}, FW_WORKLOOP_AREA_BASE, 0, false};

const PmxDriverTable* PMX_GetDriverTable() {
    return g_PmxEnv.driver_table;
}
uint32_t PMX_GetConfig() {
    return g_PmxEnv.config;
}

void PMX_EnvBeginBoot() {
    const uint32_t generation = hal_boot_generation();
    if (g_PmxEnv.valid && g_PmxEnv.boot_generation == generation) {
        return;
    }
    g_PmxEnv = PmxEnvState{0, nullptr, false, {}, {}, FW_WORKLOOP_AREA_BASE, generation, true};
}
