// Mutexes: recursive, blocking, with priority inheritance (a kernel critical section in a driver-layer
// sync object). A null mutex is accepted everywhere and does nothing, so optional locks cost nothing.
#pragma once

#include "pmx.h"

struct QuarnMutexCell {
    PmxSync sync;
};
using QuarnMutex = QuarnMutexCell*;

// Returns 0.
int QuarnMutex_Create(QuarnMutex* mutex);
void QuarnMutex_Destroy(QuarnMutex mutex);
void QuarnMutex_Lock(QuarnMutex mutex);
void QuarnMutex_Unlock(QuarnMutex mutex);
// 1 when taken, 0 when another task holds it or the mutex is null.
int QuarnMutex_TryLock(QuarnMutex mutex);
