// The system-cache service as the host driver's resource commands reach it. The service installs itself
// here; while none is installed the firmware answers resource commands as hardware without a system
// cache does.
#pragma once

#include <cstdint>

struct QuarnSysCacheService {
    // Activates the slices described by {count, count pairs of words} (the packet from word 4 on).
    void (*setRegions)(const uint32_t* description);
    // Releases every slice.
    void (*disable)();
};

void QuarnSysCache_Install(const QuarnSysCacheService* service);
[[nodiscard]] const QuarnSysCacheService* QuarnSysCache_Get();
