/*
 * Keeps the single installed system-cache service pointer; setter and getter both reach it through
 * QuarnBoot_State, and a later install replaces it.
 */
#include "quarn_syscache_hook.h"

#include "quarn_boot_state.h"

namespace {

struct SysCacheState {
    uint32_t generation;
    const QuarnSysCacheService* service;
};
SysCacheState g_state = {};

} // namespace

void QuarnSysCache_Install(const QuarnSysCacheService* service) {
    QuarnBoot_State(g_state).service = service;
}

const QuarnSysCacheService* QuarnSysCache_Get() {
    return QuarnBoot_State(g_state).service;
}
