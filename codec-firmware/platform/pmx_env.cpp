// Environment start: driver and region tables, heap, interrupt controller, kernel.
#include "memheap.h"
#include "memory_map.h"
#include "orx.h"
#include "pmx.h"
#include "pmx_env_state.h"
#include "quarn_irq.h"

void PMX_EnvInit(const PmxEnvConfig* config) {
    // This has to run first: on a new boot it replaces the whole state, including the table
    // pointers and the heap flag set below.
    PMX_EnvBeginBoot();
    g_PmxEnv.driver_table = &g_PmxDriverTable;
    g_PmxEnv.memregions = &g_PmxMemRegionTable;
    // A repeated call in the same boot keeps the heap, so live allocations survive.
    if (!g_PmxEnv.heap_initialised) {
        QuarnHeap_Init(FW_HEAP_BASE, FW_HEAP_END);
        g_PmxEnv.heap_initialised = true;
    }
    if (config != nullptr) {
        g_PmxEnv.config = config->word;
    }
    QuarnIrq_Init(nullptr);
    orx_set_interrupt_handler(0, QuarnIrq_Dispatch);
    orx_set_interrupt_handler(1, QuarnIrq_FiqTrap);
    orx_init();
}
