// System start: the system sync object, then the driver layer, which starts heap, interrupts and kernel.
#include "quarn_sys.h"

namespace {

PmxSync g_sysSyncStorage;
PmxSync* g_sysSync = nullptr;
PmxEnvConfig g_sysConfig;

} // namespace

void QuarnSys_Start(uint32_t config_word) {
    // Static storage: the heap is not set up before the driver layer starts.
    PMX_SyncCreate(PMX_SYNC_ATTR_INTLOCK, &g_sysSync, &g_sysSyncStorage);
    g_sysConfig = PmxEnvConfig{config_word, 0};
    PMX_EnvInit(config_word != 0 ? &g_sysConfig : nullptr);
}

PmxSync* QuarnSys_GetSync() {
    return g_sysSync;
}
