// System start and the interrupt-lock wrappers used for short sections shared with interrupt handlers.
#pragma once

#include <cstdint>

#include "orx.h"
#include "pmx.h"

inline void QuarnSys_IntLock() {
    orx_int_lock();
}
inline int QuarnSys_IntFree() {
    return orx_int_free();
}

// Starts the driver layer (configuration {word, 0} when word is not 0), the heap, the interrupt controller
// and the kernel. Creates the system sync object first. Does not return.
[[noreturn]] void QuarnSys_Start(uint32_t config_word);
// The system sync object (interrupt-masking kind), valid once QuarnSys_Start has run.
PmxSync* QuarnSys_GetSync();
