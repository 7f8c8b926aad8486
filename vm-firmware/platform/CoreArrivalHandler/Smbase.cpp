// Relocating a hot-added processor: the first-SMI handler at the default SMBASE, the post-SMM pen, and the
// handshake through the relocation context in low memory.
#include "CoreArrivalHandler.h"
#include "Library/AcpiTimerLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/LocalApicLib.h"
#include "Library/SynchronizationLib.h"
#include "Library/UefiServiceTables.h"
#include "Platform/CpuInstructions.h"

namespace {

// Context places the structure shared with the first-SMI handler at the start of the default
// SMBASE area. The handler is installed once, the pen is copied before each batch, and
// SmbaseRelocate then takes one processor at a time through the gate and waits for it to reach the
// pen.
FIRST_SMI_HANDLER_CONTEXT* Context() {
    return reinterpret_cast<FIRST_SMI_HANDLER_CONTEXT*>(SMM_DEFAULT_SMBASE);
}

} // namespace

VOID SmbaseInstallFirstSmiHandler() {
    CopyMem(reinterpret_cast<VOID*>(SMM_DEFAULT_SMBASE + SMM_HANDLER_OFFSET), gcFirstSmiHandler,
            gcFirstSmiHandlerSize);
    // MAX_UINT64 matches no APIC ID, so the gate starts closed.
    Context()->ApicIdGate = MAX_UINT64;
}

EFI_STATUS SmbaseAllocatePostSmmPen(OUT UINT32* PenAddress) {
    constexpr const CHAR8* kName = "SmbaseAllocatePostSmmPen";
    // The pen must be shorter than a page because the page's last byte, at 0xFFF, is the flag
    // SmbaseRelocate waits on.
    if (gcPostSmmPenSize >= EFI_PAGE_SIZE) {
        DEBUG((DEBUG_ERROR, "%a: mPostSmmPenSize=%u: %r\n", kName, gcPostSmmPenSize, EFI_BAD_BUFFER_SIZE));
        return EFI_BAD_BUFFER_SIZE;
    }
    // A startup IPI can only name a page below 1 MB, hence this upper bound.
    EFI_PHYSICAL_ADDRESS Address = 0xFFFFF;
    const EFI_STATUS Status = gBS->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, 1, &Address);
    if (EFI_ERROR(Status)) {
        DEBUG((DEBUG_ERROR, "%a: AllocatePages(): %r\n", kName, Status));
        return Status;
    }
    DEBUG((DEBUG_INFO, "%a: Post-SMM Pen at 0x%Lx\n", kName, Address));
    *PenAddress = static_cast<UINT32>(Address);
    return EFI_SUCCESS;
}

VOID SmbaseReinstallPostSmmPen(IN UINT32 PenAddress) {
    CopyMem(reinterpret_cast<VOID*>(static_cast<UINTN>(PenAddress)), gcPostSmmPen, gcPostSmmPenSize);
}

VOID SmbaseReleasePostSmmPen(IN UINT32 PenAddress) {
    gBS->FreePages(PenAddress, 1);
}

EFI_STATUS SmbaseRelocate(IN APIC_ID ApicId, IN UINTN Smbase, IN UINT32 PenAddress) {
    constexpr const CHAR8* kName = "SmbaseRelocate";
    if (Smbase > MAX_UINT32) {
        DEBUG((DEBUG_ERROR, "%a: ApicId=0x%08x Smbase=0x%Lx: %r\n", kName, ApicId,
               static_cast<UINT64>(Smbase), EFI_INVALID_PARAMETER));
        return EFI_INVALID_PARAMETER;
    }
    FIRST_SMI_HANDLER_CONTEXT* Gate = Context();
    volatile UINT8* PenDone = reinterpret_cast<volatile UINT8*>(static_cast<UINTN>(PenAddress) + 0xFFF);
    // Both flags are cleared before the IPIs, or values left by the previous processor would end
    // the waits too early.
    Gate->AboutToLeaveSmm = 0;
    *PenDone = 0;
    // Sent first so that the SMI is already pending when the startup IPIs set the processor
    // running.
    LocalApicIpiSend(ApicId, ICR_LOW_SMI);
    SendInitSipiSipi(ApicId, PenAddress);
    Gate->NewSmbase = static_cast<UINT32>(Smbase);
    // Opens the gate for this APIC ID only, and after NewSmbase is in place. Any value but
    // MAX_UINT64 means that the gate was not closed again.
    const UINT64 Found = InterlockedCompareExchange64(&Gate->ApicIdGate, MAX_UINT64, ApicId);
    if (Found != MAX_UINT64) {
        DEBUG((DEBUG_ERROR, "%a: ApicId=0x%08x ApicIdGate=0x%Lx: %r\n", kName, ApicId, Found,
               EFI_PROTOCOL_ERROR));
        return EFI_PROTOCOL_ERROR;
    }
    while (Gate->AboutToLeaveSmm == 0) {
        CpuPause();
    }
    while (*PenDone == 0) {
        CpuPause();
    }
    return EFI_SUCCESS;
}
