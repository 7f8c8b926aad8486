// Driver-layer sync objects: an interrupt-masking lock (usable at interrupt level) or a kernel critical
// section (blocking, recursive, priority inheritance; task level only).
#include <cstring>

#include "hal_cpu.h"
#include "pmx.h"

namespace {

constexpr uint32_t kMaskBits = HAL_PSR_IRQ_MASK | HAL_PSR_FIQ_MASK;

bool IsSync(const PmxSync* sync) {
    return sync != nullptr && (sync->header & PMX_HDR_TYPE_MASK) == PMX_TYPE_SYNC &&
           sync->header != PMX_HDR_DESTROYED;
}

bool IsCritSect(const PmxSync* sync) {
    return (sync->header & PMX_SYNC_ATTR_CRITSECT) != 0;
}

} // namespace

int PMX_SyncCreate(uint32_t attributes, PmxSync** handle, void* storage) {
    if (handle == nullptr) {
        return -1;
    }
    uint32_t allocated = 0;
    if (storage == nullptr) {
        if (PMXSYS_Malloc(sizeof(PmxSync), &storage) != 0 || storage == nullptr) {
            return -1;
        }
        allocated = PMX_HDR_ALLOCATED;
    }
    std::memset(storage, 0, sizeof(PmxSync));
    auto* sync = static_cast<PmxSync*>(storage);
    // The caller's attributes cannot set the type or the allocated bit. That bit is set only when
    // the storage came from PMXSYS_Malloc above.
    sync->header = PMX_TYPE_SYNC | (attributes & ~(PMX_HDR_TYPE_MASK | PMX_HDR_ALLOCATED)) | allocated;
    sync->nesting = 0;
    if (IsCritSect(sync)) {
        orx_init_crit_sect(&sync->section);
    }
    *handle = sync;
    return 0;
}

void PMX_SyncEnter(PmxSync* handle) {
    if (!IsSync(handle)) {
        return;
    }
    if (IsCritSect(handle)) {
        orx_enter_crit_sect(&handle->section);
        return;
    }
    // Entered with interrupts already masked: the matching leave must keep them masked.
    if ((orx_int_lock_raw() & kMaskBits) != 0) {
        // nesting changes only while interrupts are masked, so the lock guards its own counter.
        // Two nested enters from an unmasked state: the first leaves nesting at 0, the second
        // raises it to 1. The first leave takes it back to 0 and the second unmasks.
        ++handle->nesting;
    }
}

// Only a critical section can be tried: an interrupt-masking lock gets -1 and is left untouched.
// The kernel's nonzero success becomes 0 here.
int PMX_SyncTryEnter(PmxSync* handle) {
    if (!IsSync(handle) || !IsCritSect(handle)) {
        return -1;
    }
    return orx_try_enter_crit_sect(&handle->section) != 0 ? 0 : -1;
}

void PMX_SyncLeave(PmxSync* handle) {
    if (!IsSync(handle)) {
        return;
    }
    if (IsCritSect(handle)) {
        orx_leave_crit_sect(&handle->section);
        return;
    }
    // A nonzero count means that an enter found interrupts masked, so this leave only undoes that
    // enter.
    if (handle->nesting != 0) {
        --handle->nesting;
        return;
    }
    orx_int_free_raw();
}
