// The driver layer's environment state, shared by its own modules only.
#pragma once

#include <cstdint>

#include "pmx.h"
#include "pmx_driver_table.h"
#include "pmx_memregion.h"

struct PmxEnvState {
    uint32_t config; // first word of the configuration given at start, 0 when none
    const PmxDriverTable* driver_table;
    const PmxMemRegionTable* memregions;
    bool heap_initialised;
    PmxTextLog error_log;
    PmxTextLog message_log;
    uint32_t workloop_next;   // next free firmware address of the work-loop area
    uint32_t boot_generation; // the boot this state belongs to
    bool valid;
};

extern PmxEnvState g_PmxEnv;

// Starts the state afresh when the processor has been booted again since it was last set up.
void PMX_EnvBeginBoot();

// Takes size bytes (a multiple of 8) from the work-loop area, which only grows and ends below the mode
// stacks. Exhausting it stops the firmware.
void* PMX_TakeWorkLoopMemory(uint32_t size);
