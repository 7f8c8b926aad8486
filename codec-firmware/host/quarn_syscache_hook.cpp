#include "quarn_syscache_hook.h"

#include "hal_boot.h"

namespace {

struct SysCacheState {
    uint32_t generation;
    const QuarnSysCacheService* service;
};
SysCacheState g_state = {};

} // namespace

void QuarnSysCache_Install(const QuarnSysCacheService* service) {
    g_state.generation = hal_boot_generation();
    g_state.service = service;
}

const QuarnSysCacheService* QuarnSysCache_Get() {
    return g_state.generation == hal_boot_generation() ? g_state.service : nullptr;
}
