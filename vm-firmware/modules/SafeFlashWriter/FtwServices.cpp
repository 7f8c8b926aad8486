// The fault-tolerant-write services: the largest write, finishing a write whose new contents reached the
// spare area (Restart), and dropping the open sequence (Abort).
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/SmmServicesTableLib.h"
#include "SafeFlashWriter.h"

namespace {

// Blocks from the record's LBA that hold its data, when they fit both the spare area and the device.
BOOLEAN RecordBlocks(const FtwDevice* Dev, const FtwWriteRecord* Record, UINT64 BlockSize,
                     UINT64 DeviceBlocks, UINT64* Blocks) {
    UINT64 End = 0;
    UINT64 LastLba = 0;
    if (BlockSize == 0 || __builtin_add_overflow(Record->Offset, Record->Length, &End)) {
        return FALSE;
    }
    *Blocks = End / BlockSize + (End % BlockSize != 0 ? 1 : 0);
    return *Blocks <= Dev->SpareAreaBytes / BlockSize &&
                   !__builtin_add_overflow(Record->Lba, *Blocks, &LastLba) && LastLba <= DeviceBlocks
               ? TRUE
               : FALSE;
}

UINT64 RecordOffset(const FtwDevice* Dev) {
    return static_cast<UINT64>(reinterpret_cast<const UINT8*>(Dev->CurrentWriteRecord) - Dev->WorkSpaceCopy);
}

EFI_STATUS CopySpareToTarget(FtwDevice* Dev, EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Fvb, UINT64 BlockSize,
                             UINT64 Blocks) {
    if (Fvb == NULL) {
        return EFI_ABORTED;
    }
    auto* Buffer = static_cast<UINT8*>(PoolAllocate(static_cast<UINTN>(Dev->SpareAreaBytes)));
    if (Buffer == NULL) {
        return EFI_ABORTED;
    }
    EFI_STATUS Status =
        FtwReadRange(Dev->SpareFvb, Dev->SpareBlockSize, Dev->FtwSpareLba, 0, Dev->SpareAreaBytes, Buffer);
    if (!EFI_ERROR(Status)) {
        Status = Fvb->EraseBlocks(Fvb, Dev->CurrentWriteRecord->Lba, static_cast<UINTN>(Blocks),
                                  EFI_LBA_LIST_TERMINATOR);
    }
    for (UINT64 Index = 0; !EFI_ERROR(Status) && Index < Blocks; ++Index) {
        UINTN Count = static_cast<UINTN>(BlockSize);
        Status = Fvb->Write(Fvb, Dev->CurrentWriteRecord->Lba + Index, 0, &Count, Buffer + Index * BlockSize);
        if (EFI_ERROR(Status)) {
            DEBUG((DEBUG_ERROR, "Ftw: FVB Write block - %r\n", Status));
        }
    }
    PoolFree(Buffer);
    return EFI_ERROR(Status) ? EFI_ABORTED : EFI_SUCCESS;
}

// Copies the spare area to the record's target and marks the record (and, for the last, its header) done.
EFI_STATUS WriteRecordToTarget(FtwDevice* Dev, EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Fvb, UINT64 BlockSize,
                               UINT64 Blocks) {
    FtwWriteRecord* Record = Dev->CurrentWriteRecord;
    EFI_STATUS Status = EFI_SUCCESS;
    if (Fvb == Dev->WorkBlockFvb && Dev->FtwWorkBlockLba <= Record->Lba &&
        Record->Lba <= Dev->FtwWorkSpaceLba) {
        Status =
            FtwClearStateBits(Dev->SpareFvb, Dev->SpareBlockSize, Dev->FtwSpareLba + Dev->WorkSpaceLbaInSpare,
                              Dev->WorkSpaceBaseInSpare + RecordOffset(Dev), FTW_SPARE_WRITTEN_MARK);
        if (!EFI_ERROR(Status)) {
            Status = FtwRestoreWorkBlockFromSpare(Dev);
        }
    } else {
        Status = CopySpareToTarget(Dev, Fvb, BlockSize, Blocks);
    }
    if (EFI_ERROR(Status)) {
        return EFI_ABORTED;
    }
    if (EFI_ERROR(FtwClearStateBits(Dev->WorkBlockFvb, Dev->WorkBlockSize, Dev->FtwWorkSpaceLba,
                                    Dev->FtwWorkSpaceBase + RecordOffset(Dev), FTW_TARGET_WRITTEN_MARK))) {
        return EFI_ABORTED;
    }
    Record->State = FtwMarkSet(Record->State, FTW_TARGET_WRITTEN_MARK);
    if (FtwRecordIsLast(Dev)) {
        FtwWriteHeader* Header = Dev->CurrentWriteHeader;
        Header->State = FtwMarkSet(Header->State, FTW_COMPLETED_MARK);
        if (EFI_ERROR(FtwClearStateBits(Dev->WorkBlockFvb, Dev->WorkBlockSize, Dev->FtwWorkSpaceLba,
                                        Dev->FtwWorkSpaceBase + FtwCurrentHeaderOffset(Dev),
                                        FTW_COMPLETED_MARK))) {
            return EFI_ABORTED;
        }
    }
    return EFI_SUCCESS;
}

} // namespace

FtwDevice* FtwDeviceFromProtocol(EFI_FAULT_TOLERANT_WRITE_PROTOCOL* This) {
    auto* Dev = reinterpret_cast<FtwDevice*>(reinterpret_cast<UINT8*>(This) - offsetof(FtwDevice, Protocol));
    ASSERT(Dev->Signature == FTW_DEVICE_SIGNATURE && "CR has Bad Signature");
    return Dev;
}

EFI_STATUS EFIAPI FtwGetMaxBlockSize(IN EFI_FAULT_TOLERANT_WRITE_PROTOCOL* This, OUT UINTN* BlockSize) {
    *BlockSize = static_cast<UINTN>(FtwDeviceFromProtocol(This)->SpareAreaBytes);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FtwAllocate(IN EFI_FAULT_TOLERANT_WRITE_PROTOCOL* This, IN EFI_GUID*, IN UINTN, IN UINTN) {
    (void)FtwDeviceFromProtocol(This);
    return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FtwWrite(IN EFI_FAULT_TOLERANT_WRITE_PROTOCOL* This, IN EFI_LBA, IN UINTN, IN UINTN,
                           IN VOID*, IN EFI_HANDLE, IN VOID*) {
    (void)FtwDeviceFromProtocol(This);
    return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FtwGetLastWrite(IN EFI_FAULT_TOLERANT_WRITE_PROTOCOL* This, OUT EFI_GUID*, OUT EFI_LBA*,
                                  OUT UINTN*, OUT UINTN*, IN OUT UINTN*, OUT VOID*, OUT BOOLEAN*) {
    (void)FtwDeviceFromProtocol(This);
    return EFI_UNSUPPORTED;
}

EFI_STATUS FtwRestartOn(FtwDevice* Dev, EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Fvb) {
    UINTN BlockSize = 0;
    UINTN DeviceBlocks = 0;
    const EFI_STATUS Status = Fvb->GetBlockSize(Fvb, 0, &BlockSize, &DeviceBlocks);
    if (EFI_ERROR(Status)) {
        DEBUG((DEBUG_ERROR, "Ftw: Restart(), Get block size - %r\n", Status));
        return EFI_ABORTED;
    }
    const FtwWriteRecord* Record = Dev->CurrentWriteRecord;
    if (FtwMarkIsSet(Dev->CurrentWriteHeader->State, FTW_COMPLETED_MARK) ||
        FtwMarkIsSet(Record->State, FTW_TARGET_WRITTEN_MARK)) {
        return EFI_ACCESS_DENIED;
    }
    if (!FtwMarkIsSet(Record->State, FTW_SPARE_WRITTEN_MARK)) {
        return EFI_ABORTED;
    }
    // The record comes from flash: a target past the spare area or the device is never programmed.
    UINT64 Blocks = 0;
    if (!RecordBlocks(Dev, Record, BlockSize, DeviceBlocks, &Blocks)) {
        DEBUG((DEBUG_ERROR, "Ftw: Restart(), record out of range\n"));
        return EFI_ABORTED;
    }
    if (EFI_ERROR(WriteRecordToTarget(Dev, Fvb, BlockSize, Blocks)) || EFI_ERROR(FtwEraseSpareArea(Dev))) {
        return EFI_ABORTED;
    }
    DEBUG((DEBUG_INFO, "%a(): success\n", "FtwRestart"));
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FtwRestart(IN EFI_FAULT_TOLERANT_WRITE_PROTOCOL* This, IN EFI_HANDLE FvBlockHandle) {
    FtwDevice* Dev = FtwDeviceFromProtocol(This);
    if (EFI_ERROR(FtwReloadWorkSpace(Dev))) {
        return EFI_ABORTED;
    }
    EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Fvb = NULL;
    if (EFI_ERROR(gSmst->SmmHandleProtocol(FvBlockHandle,
                                           const_cast<EFI_GUID*>(&gEfiSmmFirmwareVolumeBlockProtocolGuid),
                                           reinterpret_cast<VOID**>(&Fvb)))) {
        return EFI_NOT_FOUND;
    }
    return FtwRestartOn(Dev, Fvb);
}

EFI_STATUS EFIAPI FtwAbort(IN EFI_FAULT_TOLERANT_WRITE_PROTOCOL* This) {
    FtwDevice* Dev = FtwDeviceFromProtocol(This);
    if (EFI_ERROR(FtwReloadWorkSpace(Dev))) {
        return EFI_ABORTED;
    }
    FtwWriteHeader* Header = Dev->CurrentWriteHeader;
    if (!FtwMarkIsSet(Header->State, FTW_ALLOCATED_MARK) || FtwMarkIsSet(Header->State, FTW_COMPLETED_MARK)) {
        return EFI_NOT_FOUND;
    }
    if (EFI_ERROR(FtwClearStateBits(Dev->WorkBlockFvb, Dev->WorkBlockSize, Dev->FtwWorkSpaceLba,
                                    Dev->FtwWorkSpaceBase + FtwCurrentHeaderOffset(Dev),
                                    FTW_COMPLETED_MARK))) {
        return EFI_ABORTED;
    }
    Header->State = FtwMarkSet(Header->State, FTW_COMPLETED_MARK);
    DEBUG((DEBUG_INFO, "%a(): success\n", "FtwAbort"));
    return EFI_SUCCESS;
}
