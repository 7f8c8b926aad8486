// Mutexes: a heap cell holding a critical-section sync object.
#include "quarn_mutex.h"

#include "quarn_mem.h"

int QuarnMutex_Create(QuarnMutex* mutex) {
    if (mutex == nullptr) {
        return -1;
    }
    auto* cell = QuarnMem_New<QuarnMutexCell>();
    PmxSync* sync = nullptr;
    // The sync object is built inside the cell, so the returned pointer goes unused and the other
    // calls address the cell's own member.
    if (cell == nullptr || PMX_SyncCreate(PMX_SYNC_ATTR_CRITSECT, &sync, &cell->sync) != 0) {
        QuarnMem_Delete(cell);
        *mutex = nullptr;
        return -1;
    }
    *mutex = cell;
    return 0;
}

void QuarnMutex_Destroy(QuarnMutex mutex) {
    if (mutex == nullptr) {
        return;
    }
    // The sync object lives in the cell, so it has to go before the memory does.
    PMX_ObjectDestroy(&mutex->sync);
    QuarnMem_Free(mutex);
}

void QuarnMutex_Lock(QuarnMutex mutex) {
    if (mutex != nullptr) {
        PMX_SyncEnter(&mutex->sync);
    }
}

void QuarnMutex_Unlock(QuarnMutex mutex) {
    if (mutex != nullptr) {
        PMX_SyncLeave(&mutex->sync);
    }
}

int QuarnMutex_TryLock(QuarnMutex mutex) {
    if (mutex == nullptr) {
        return 0;
    }
    // The driver layer's 0 for success becomes 1 here; a null mutex counts as not taken.
    return PMX_SyncTryEnter(&mutex->sync) == 0 ? 1 : 0;
}
