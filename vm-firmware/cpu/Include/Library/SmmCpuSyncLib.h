// The synchronisation context of the SMI rendezvous: an arrival counter that the BSP closes, and one
// doorbell per processor. Counters and doorbells are UINT32 semaphores, each alone in a cache line; the
// value 0xFFFFFFFF means closed.
#pragma once

#include "Uefi/UefiBaseType.h"

struct SMM_CPU_SYNC_CONTEXT {
    UINTN NumberOfCpus;
    VOID* SemBuffer;               // base of the semaphore pages
    UINTN SemBufferPages;          // their number
    UINTN ArrivedCpuCountUponLock; // the arrived count captured when the door was closed
    volatile UINT32* CpuCount;     // the arrival counter
    volatile UINT32* Run[1];       // one doorbell per processor (NumberOfCpus entries)
};
static_assert(offsetof(SMM_CPU_SYNC_CONTEXT, Run) == 40);

using SMM_CPU_SYNC_SEMAPHORE = UINT32;
inline constexpr UINT32 SMM_CPU_SYNC_CLOSED = 0xFFFFFFFF;

// Creates the context: EFI_BUFFER_TOO_SMALL when a size overflows, EFI_OUT_OF_RESOURCES without memory.
RETURN_STATUS EFIAPI SmmCpuSyncContextInit(IN UINTN NumberOfCpus, OUT SMM_CPU_SYNC_CONTEXT** Context);
VOID EFIAPI SmmCpuSyncContextDeinit(IN OUT SMM_CPU_SYNC_CONTEXT* Context);

// Semaphore operations: Give counts up and returns the new value; Take waits while the value is 0, then
// counts down and returns the new value; both return 0xFFFFFFFF at once when the semaphore is closed.
UINT32 EFIAPI SemaphoreGive(IN OUT volatile UINT32* Sem);
UINT32 EFIAPI SemaphoreTake(IN OUT volatile UINT32* Sem);

RETURN_STATUS EFIAPI SyncArrive(IN OUT SMM_CPU_SYNC_CONTEXT* Context, IN UINTN CpuIndex);
RETURN_STATUS EFIAPI SyncDepart(IN OUT SMM_CPU_SYNC_CONTEXT* Context, IN UINTN CpuIndex);
UINTN EFIAPI SmmCpuSyncGetArrivedCpuCount(IN SMM_CPU_SYNC_CONTEXT* Context);
// Closes the door: the count is the value that the successful exchange replaced.
VOID EFIAPI SyncCloseDoor(IN OUT SMM_CPU_SYNC_CONTEXT* Context, IN UINTN CpuIndex, OUT UINTN* CpuCount);
VOID EFIAPI SyncAwaitAps(IN OUT SMM_CPU_SYNC_CONTEXT* Context, IN UINTN NumberOfAPs, IN UINTN BspIndex);
VOID EFIAPI SyncSignalAp(IN OUT SMM_CPU_SYNC_CONTEXT* Context, IN UINTN CpuIndex, IN UINTN BspIndex);
VOID EFIAPI SyncAwaitBsp(IN OUT SMM_CPU_SYNC_CONTEXT* Context, IN UINTN CpuIndex, IN UINTN BspIndex);
VOID EFIAPI SyncSignalBsp(IN OUT SMM_CPU_SYNC_CONTEXT* Context, IN UINTN CpuIndex, IN UINTN BspIndex);
VOID EFIAPI SyncReset(IN OUT SMM_CPU_SYNC_CONTEXT* Context);
