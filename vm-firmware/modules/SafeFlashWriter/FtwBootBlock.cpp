// The boot-block road of the fault-tolerant writer. The spare area doubles as the backup of the boot
// block, which lies directly above it. The new contents are staged in the spare area; with the swap on,
// the processor's boot block is the backup's cells (the new contents) while the boot block's own cells,
// now decoded at the spare area's addresses, are rewritten; the swap then goes off again. A power cut at
// any point leaves a whole boot block where the processor starts, and the swap state tells the next start
// which half is still to be done.
#include "Library/DebugLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/SmmServicesTableLib.h"
#include "Protocol/SmmSwapAddressRange.h"
#include "SafeFlashWriter.h"

namespace {

EFI_STATUS LocateSwap(EFI_SMM_SWAP_ADDRESS_RANGE_PROTOCOL** Swap) {
    return gSmst->SmmLocateProtocol(const_cast<EFI_GUID*>(&gEfiSmmSwapAddressRangeProtocolGuid), NULL,
                                    reinterpret_cast<VOID**>(Swap));
}

// Base + Bytes, or the top of the address space where that sum wraps.
UINT64 RangeEnd(UINT64 Base, UINT64 Bytes) {
    UINT64 End = 0;
    return __builtin_add_overflow(Base, Bytes, &End) ? ~0ull : End;
}

} // namespace

BOOLEAN FtwIsBootBlockFvb(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Fvb, UINT64 TargetAddress, UINT64 TargetBytes,
                          UINT64* RegionBase, UINT64* RegionBytes) {
    EFI_SMM_SWAP_ADDRESS_RANGE_PROTOCOL* Swap = NULL;
    EFI_PHYSICAL_ADDRESS BootBase = 0;
    EFI_PHYSICAL_ADDRESS BackupBase = 0;
    UINTN BootBytes = 0;
    UINTN BackupBytes = 0;
    BOOLEAN Swapped = FALSE;
    if (EFI_ERROR(LocateSwap(&Swap)) ||
        EFI_ERROR(Swap->GetRangeLocation(Swap, &BootBase, &BootBytes, &BackupBase, &BackupBytes)) ||
        EFI_ERROR(Swap->GetSwapState(Swap, &Swapped))) {
        return FALSE;
    }
    *RegionBase = Swapped ? BackupBase : BootBase;
    *RegionBytes = Swapped ? BackupBytes : BootBytes;
    EFI_HANDLE Handle = NULL;
    EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Holder = NULL;
    if (EFI_ERROR(FtwFindFvbByAddress(*RegionBase, &Handle, &Holder)) || Handle == NULL || Holder != Fvb) {
        return FALSE;
    }
    // The device that holds the boot block may hold other regions too (the variable store, the work
    // space): only a write that reaches the boot block's own range takes this road.
    return TargetAddress < RangeEnd(*RegionBase, *RegionBytes) &&
                   *RegionBase < RangeEnd(TargetAddress, TargetBytes)
               ? TRUE
               : FALSE;
}

EFI_STATUS FtwCopySpareToBootBlock(FtwDevice* Dev) {
    EFI_SMM_SWAP_ADDRESS_RANGE_PROTOCOL* Swap = NULL;
    EFI_STATUS Status = LocateSwap(&Swap);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    auto* Buffer = static_cast<UINT8*>(PoolAllocate(static_cast<UINTN>(Dev->SpareAreaBytes)));
    if (Buffer == NULL) {
        return EFI_OUT_OF_RESOURCES;
    }
    BOOLEAN Swapped = FALSE;
    Status = Swap->GetSwapState(Swap, &Swapped);
    if (EFI_ERROR(Status)) {
        DEBUG((DEBUG_ERROR, "Ftw: Get Top Swapped status - %r\n", Status));
        PoolFree(Buffer);
        return EFI_ABORTED;
    }
    if (!Swapped) {
        // The new boot block is in the spare area (the backup's cells): swap it in.
        Status = FtwReadRange(Dev->SpareFvb, Dev->SpareBlockSize, Dev->FtwSpareLba, 0, Dev->SpareAreaBytes,
                              Buffer);
        if (EFI_ERROR(Status)) {
            PoolFree(Buffer);
            return EFI_ABORTED;
        }
        Status = Swap->SetSwapState(Swap, TRUE);
        if (EFI_ERROR(Status)) {
            PoolFree(Buffer);
            return Status;
        }
    } else {
        // Swapped already (a start after a cut): the new boot block is what the processor sees at the
        // boot block's addresses, directly above the spare area. It is read from the block that holds that
        // address, which is block 0 only where the boot block has a device of its own.
        const UINT64 BootAddress = Dev->SpareAreaAddress + Dev->SpareAreaBytes;
        EFI_HANDLE Handle = NULL;
        EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Fvb = NULL;
        EFI_PHYSICAL_ADDRESS Base = 0;
        UINTN BlockSize = 0;
        UINTN Blocks = 0;
        if (EFI_ERROR(FtwFindFvbByAddress(BootAddress, &Handle, &Fvb)) || Handle == NULL ||
            EFI_ERROR(Fvb->GetPhysicalAddress(Fvb, &Base)) ||
            EFI_ERROR(Fvb->GetBlockSize(Fvb, 0, &BlockSize, &Blocks)) || BlockSize == 0 ||
            EFI_ERROR(FtwReadRange(Fvb, BlockSize, 0, BootAddress - Base, Dev->SpareAreaBytes, Buffer))) {
            PoolFree(Buffer);
            return EFI_ABORTED;
        }
    }
    // With the swap on, the spare area's addresses reach the boot block's own cells.
    if (EFI_ERROR(FtwEraseSpareArea(Dev))) {
        PoolFree(Buffer);
        return EFI_ABORTED;
    }
    for (UINT64 Index = 0; Index < Dev->NumberOfSpareBlock; ++Index) {
        UINTN Count = static_cast<UINTN>(Dev->SpareBlockSize);
        Status = Dev->SpareFvb->Write(Dev->SpareFvb, Dev->FtwSpareLba + Index, 0, &Count,
                                      Buffer + Index * Dev->SpareBlockSize);
        if (EFI_ERROR(Status)) {
            DEBUG((DEBUG_ERROR, "Ftw: FVB Write boot block - %r\n", Status));
            PoolFree(Buffer);
            return Status;
        }
    }
    PoolFree(Buffer);
    return Swap->SetSwapState(Swap, FALSE);
}
