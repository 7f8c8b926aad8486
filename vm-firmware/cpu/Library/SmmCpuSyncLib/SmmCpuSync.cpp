// The rendezvous' synchronisation context over compare-exchange semaphores.
#include "Library/DebugLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/SmmCpuBaseLib.h"
#include "Library/SmmCpuSyncLib.h"
#include "Library/SynchronizationLib.h"
#include "Platform/CpuInstructions.h"
#include "Uefi/UefiSpec.h"

namespace {

VOID CheckContext(SMM_CPU_SYNC_CONTEXT* Context) {
    if (Context == NULL) {
        ReportAssert(__FILE__, __LINE__, "Context != ((void *) 0)");
    }
}

VOID CheckCpu(SMM_CPU_SYNC_CONTEXT* Context, UINTN CpuIndex) {
    CheckContext(Context);
    if (!(CpuIndex < Context->NumberOfCpus)) {
        ReportAssert(__FILE__, __LINE__, "CpuIndex < Context->NumberOfCpus");
    }
}

// The BSP and the AP must differ, since each waits on its own doorbell and rings the other's.
VOID CheckBsp(SMM_CPU_SYNC_CONTEXT* Context, UINTN CpuIndex, UINTN BspIndex) {
    CheckCpu(Context, CpuIndex);
    if (!(BspIndex < Context->NumberOfCpus)) {
        ReportAssert(__FILE__, __LINE__, "BspIndex < Context->NumberOfCpus");
    }
    if (!(BspIndex != CpuIndex)) {
        ReportAssert(__FILE__, __LINE__, "BspIndex != CpuIndex");
    }
}

} // namespace

// Returns the new value, or SMM_CPU_SYNC_CLOSED without touching a closed semaphore. The exchange
// succeeds only if the value is still the one read, so simultaneous gives are all counted.
UINT32 EFIAPI SemaphoreGive(IN OUT volatile UINT32* Sem) {
    for (;;) {
        const UINT32 Value = *Sem;
        if (Value == SMM_CPU_SYNC_CLOSED) {
            return Value;
        }
        if (InterlockedCompareExchange32(Sem, Value, Value + 1) == Value) {
            return Value + 1;
        }
    }
}

// Waits until the value is above 0 and takes one off, returning what is left. Closing the
// semaphore also ends the wait, and callers tell that case by the returned SMM_CPU_SYNC_CLOSED.
UINT32 EFIAPI SemaphoreTake(IN OUT volatile UINT32* Sem) {
    for (;;) {
        const UINT32 Value = *Sem;
        if (Value == SMM_CPU_SYNC_CLOSED) {
            return Value;
        }
        if (Value > 0 && InterlockedCompareExchange32(Sem, Value, Value - 1) == Value) {
            return Value - 1;
        }
        // Reached both at 0 and after a lost exchange; the value is read afresh on the next round.
        CpuPause();
    }
}

// Makes two allocations: the record with its pointer array, and whole pages for the semaphores.
// All sizes are computed with overflow checks before anything is allocated, and *Context is
// written only on success.
RETURN_STATUS EFIAPI SmmCpuSyncContextInit(IN UINTN NumberOfCpus, OUT SMM_CPU_SYNC_CONTEXT** Context) {
    if (Context == NULL) {
        ReportAssert(__FILE__, __LINE__, "Context != ((void *) 0)");
        return RETURN_INVALID_PARAMETER;
    }
    // The record: 40 bytes and one doorbell pointer per processor.
    UINT64 ContextSize = 0;
    if (RETURN_ERROR(SafeUint64Mult(NumberOfCpus, sizeof(volatile UINT32*), &ContextSize)) ||
        RETURN_ERROR(SafeUint64Add(ContextSize, OFFSET_OF(SMM_CPU_SYNC_CONTEXT, Run), &ContextSize))) {
        return RETURN_BUFFER_TOO_SMALL;
    }
    // Spacing the semaphores by this size keeps processors that spin on different ones from
    // contending for the same cache line.
    const UINTN OneSemSize = SpinLockProperties();
    if (!(sizeof(SMM_CPU_SYNC_SEMAPHORE) <= OneSemSize)) {
        ReportAssert(__FILE__, __LINE__, "sizeof (SMM_CPU_SYNC_SEMAPHORE) <= OneSemSize");
    }
    // The semaphores: the counter and one doorbell per processor, one cache line each.
    UINT64 SemaphoreCount = 0;
    UINT64 SemaphoreBytes = 0;
    // Adding a page less one byte makes the later division round up. With 4 processors and 64-byte
    // slots, 5 * 64 = 320 bytes become 4415, which is 1 page.
    if (RETURN_ERROR(SafeUint64Add(NumberOfCpus, 1, &SemaphoreCount)) ||
        RETURN_ERROR(SafeUint64Mult(SemaphoreCount, OneSemSize, &SemaphoreBytes)) ||
        RETURN_ERROR(SafeUint64Add(SemaphoreBytes, EFI_PAGE_SIZE - 1, &SemaphoreBytes))) {
        return RETURN_BUFFER_TOO_SMALL;
    }
    auto* Created = static_cast<SMM_CPU_SYNC_CONTEXT*>(PoolAllocateZeroed(ContextSize));
    if (Created == NULL) {
        return RETURN_OUT_OF_RESOURCES;
    }
    Created->NumberOfCpus = NumberOfCpus;
    Created->SemBufferPages = SemaphoreBytes / EFI_PAGE_SIZE;
    Created->SemBuffer = PagesAllocate(Created->SemBufferPages);
    if (Created->SemBuffer == NULL) {
        // The record is already allocated at this point and has to be released, as the caller
        // never receives it.
        PoolFree(Created);
        return RETURN_OUT_OF_RESOURCES;
    }
    auto* Slot = static_cast<UINT8*>(Created->SemBuffer);
    // A zeroed counter means an open door with nobody arrived, and zeroed doorbells mean no
    // pending signal.
    for (UINTN Index = 0; Index < SemaphoreCount * OneSemSize; ++Index) {
        Slot[Index] = 0;
    }
    Created->CpuCount = reinterpret_cast<volatile UINT32*>(Slot);
    for (UINTN Cpu = 0; Cpu < NumberOfCpus; ++Cpu) {
        // Slot 0 is the arrival counter, so the doorbell of processor 0 is in slot 1.
        Created->Run[Cpu] = reinterpret_cast<volatile UINT32*>(Slot + (Cpu + 1) * OneSemSize);
    }
    *Context = Created;
    return RETURN_SUCCESS;
}

VOID EFIAPI SmmCpuSyncContextDeinit(IN OUT SMM_CPU_SYNC_CONTEXT* Context) {
    CheckContext(Context);
    // The pages go first, because their address and count are read from the record freed next.
    PagesFree(Context->SemBuffer, Context->SemBufferPages);
    PoolFree(Context);
}

// Opens the door again after SyncCloseDoor. The counter is set by a plain store, so no processor
// may be arriving or departing meanwhile. The doorbells are left alone.
VOID EFIAPI SyncReset(IN OUT SMM_CPU_SYNC_CONTEXT* Context) {
    CheckContext(Context);
    Context->ArrivedCpuCountUponLock = 0;
    *Context->CpuCount = 0;
}

UINTN EFIAPI SmmCpuSyncGetArrivedCpuCount(IN SMM_CPU_SYNC_CONTEXT* Context) {
    CheckContext(Context);
    // One read into a local, so the comparison and the returned count use the same value even if
    // the door closes in between.
    const UINT32 Count = *Context->CpuCount;
    return Count == SMM_CPU_SYNC_CLOSED ? Context->ArrivedCpuCountUponLock : Count;
}

// RETURN_ABORTED means the door was already closed: this processor is not counted and must not act
// as if it had arrived.
RETURN_STATUS EFIAPI SyncArrive(IN OUT SMM_CPU_SYNC_CONTEXT* Context, IN UINTN CpuIndex) {
    CheckCpu(Context, CpuIndex);
    return SemaphoreGive(Context->CpuCount) == SMM_CPU_SYNC_CLOSED ? RETURN_ABORTED : RETURN_SUCCESS;
}

// Takes back one arrival while the door is open. It must follow a successful SyncArrive, since
// SemaphoreTake waits for as long as the counter is 0.
RETURN_STATUS EFIAPI SyncDepart(IN OUT SMM_CPU_SYNC_CONTEXT* Context, IN UINTN CpuIndex) {
    CheckCpu(Context, CpuIndex);
    return SemaphoreTake(Context->CpuCount) == SMM_CPU_SYNC_CLOSED ? RETURN_ABORTED : RETURN_SUCCESS;
}

VOID EFIAPI SyncCloseDoor(IN OUT SMM_CPU_SYNC_CONTEXT* Context, IN UINTN CpuIndex, OUT UINTN* CpuCount) {
    CheckCpu(Context, CpuIndex);
    // The count is the value the successful exchange replaced: an AP that checks in between a read and
    // the exchange makes the exchange fail and is counted on the next try.
    for (;;) {
        const UINT32 Arrived = *Context->CpuCount;
        // Whoever finds the door already closed gets the count recorded by the processor that
        // closed it.
        if (Arrived == SMM_CPU_SYNC_CLOSED) {
            *CpuCount = Context->ArrivedCpuCountUponLock;
            return;
        }
        if (InterlockedCompareExchange32(Context->CpuCount, Arrived, SMM_CPU_SYNC_CLOSED) == Arrived) {
            // The counter now holds the closed marker, so the number of arrivals survives only in
            // this field.
            Context->ArrivedCpuCountUponLock = Arrived;
            *CpuCount = Arrived;
            return;
        }
    }
}

// Called on the BSP, which takes one signal off its own doorbell for each AP. Signals given by
// SyncSignalBsp before this call are kept in the semaphore's value, so the order does not matter.
// With 0 APs it returns at once.
VOID EFIAPI SyncAwaitAps(IN OUT SMM_CPU_SYNC_CONTEXT* Context, IN UINTN NumberOfAPs, IN UINTN BspIndex) {
    CheckContext(Context);
    if (!(NumberOfAPs < Context->NumberOfCpus)) {
        ReportAssert(__FILE__, __LINE__, "NumberOfAPs < Context->NumberOfCpus");
    }
    if (!(BspIndex < Context->NumberOfCpus)) {
        ReportAssert(__FILE__, __LINE__, "BspIndex < Context->NumberOfCpus");
    }
    for (UINTN Arrived = 0; Arrived < NumberOfAPs; ++Arrived) {
        SemaphoreTake(Context->Run[BspIndex]);
    }
}

// Rings the doorbell of one AP, which SyncAwaitBsp on that AP consumes. Each call releases one
// wait.
VOID EFIAPI SyncSignalAp(IN OUT SMM_CPU_SYNC_CONTEXT* Context, IN UINTN CpuIndex, IN UINTN BspIndex) {
    CheckBsp(Context, CpuIndex, BspIndex);
    SemaphoreGive(Context->Run[CpuIndex]);
}

// Waits on the caller's own doorbell; BspIndex serves only the checks.
VOID EFIAPI SyncAwaitBsp(IN OUT SMM_CPU_SYNC_CONTEXT* Context, IN UINTN CpuIndex, IN UINTN BspIndex) {
    CheckBsp(Context, CpuIndex, BspIndex);
    SemaphoreTake(Context->Run[CpuIndex]);
}

// Every AP rings the same doorbell, the BSP's, so SyncAwaitAps can count signals but not tell who
// sent them.
VOID EFIAPI SyncSignalBsp(IN OUT SMM_CPU_SYNC_CONTEXT* Context, IN UINTN CpuIndex, IN UINTN BspIndex) {
    CheckBsp(Context, CpuIndex, BspIndex);
    SemaphoreGive(Context->Run[BspIndex]);
}
