// The fault-tolerant-write services: the largest write, reserving a sequence, writing a block range through
// the spare area, finishing a write whose new contents reached the spare area (Restart), dropping the open
// sequence (Abort) and reporting the last write.
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/SmmServicesTableLib.h"
#include "SafeFlashWriter.h"

namespace {

// The driver's own caller identifier, for a Write that opens its own one-write sequence.
constexpr EFI_GUID gFtwCallerGuid = {
    0x470CB248, 0xE8AC, 0x473C, {0xBB, 0x4F, 0x81, 0x06, 0x9A, 0x1F, 0xE6, 0xFD}};

// Blocks from the record's LBA that hold its data, when they fit both the spare area and the device.
BOOLEAN RecordBlocks(const FtwDevice* Dev, const FtwWriteRecord* Record, UINT64 BlockSize,
                     UINT64 DeviceBlocks, UINT64* Blocks) {
    UINT64 End = 0;
    UINT64 LastLba = 0;
    // Offset and Length come from the record, so their sum is checked for wrap. The end is then
    // rounded up to whole blocks: Offset 0x1F00 and Length 0x200 with 0x1000-byte blocks give End
    // 0x2100 and 3 blocks.
    if (BlockSize == 0 || __builtin_add_overflow(Record->Offset, Record->Length, &End)) {
        return FALSE;
    }
    *Blocks = End / BlockSize + (End % BlockSize != 0 ? 1 : 0);
    // Dividing the spare size instead of multiplying the block count keeps this comparison free of
    // overflow. LastLba is one past the last block, so a record that ends exactly at the device's
    // end is accepted.
    return *Blocks <= Dev->SpareAreaBytes / BlockSize &&
                   !__builtin_add_overflow(Record->Lba, *Blocks, &LastLba) && LastLba <= DeviceBlocks
               ? TRUE
               : FALSE;
}

// Byte offset of the current record inside the memory copy. The copy mirrors the work space in
// flash, so the same offset added to FtwWorkSpaceBase finds the record there.
UINT64 RecordOffset(const FtwDevice* Dev) {
    return static_cast<UINT64>(reinterpret_cast<const UINT8*>(Dev->CurrentWriteRecord) - Dev->WorkSpaceCopy);
}

// Replaces Blocks target blocks with the start of the spare area, by way of a memory buffer.
// Blocks * BlockSize must not exceed SpareAreaBytes, or the loop would read past the buffer;
// FtwWrite and FtwRestartOn both check this before they get here. Any failure is reported as
// EFI_ABORTED.
EFI_STATUS CopySpareToTarget(FtwDevice* Dev, EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Fvb, UINT64 BlockSize,
                             UINT64 Blocks) {
    if (Fvb == NULL) {
        return EFI_ABORTED;
    }
    auto* Buffer = static_cast<UINT8*>(PoolAllocate(static_cast<UINTN>(Dev->SpareAreaBytes)));
    if (Buffer == NULL) {
        return EFI_ABORTED;
    }
    // The whole spare area is read before the erase, so an allocation or read failure leaves the
    // target as it was.
    EFI_STATUS Status =
        FtwReadRange(Dev->SpareFvb, Dev->SpareBlockSize, Dev->FtwSpareLba, 0, Dev->SpareAreaBytes, Buffer);
    if (!EFI_ERROR(Status)) {
        Status = Fvb->EraseBlocks(Fvb, Dev->CurrentWriteRecord->Lba, static_cast<UINTN>(Blocks),
                                  EFI_LBA_LIST_TERMINATOR);
    }
    // The first error ends the loop and leaves the target partly erased. The spare area still
    // holds the new contents and the record lacks its target mark, so the copy can be repeated.
    for (UINT64 Index = 0; !EFI_ERROR(Status) && Index < Blocks; ++Index) {
        // Set afresh for each block because Write takes the count by pointer and may change it.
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
    // The target starts inside the working block region, whose blocks carry the journal itself, so
    // the work block has its own restore path instead of the plain erase and copy.
    if (Fvb == Dev->WorkBlockFvb && Dev->FtwWorkBlockLba <= Record->Lba &&
        Record->Lba <= Dev->FtwWorkSpaceLba) {
        // FtwWrite read this image from flash before it set the spare-written mark, so the image's
        // copy of the record lacks it. The mark is added in the spare area first; otherwise the
        // restore would bring back a journal that no longer says the spare contents are whole.
        Status =
            FtwClearStateBits(Dev->SpareFvb, Dev->SpareBlockSize, Dev->FtwSpareLba + Dev->WorkSpaceLbaInSpare,
                              Dev->WorkSpaceBaseInSpare + RecordOffset(Dev), FTW_SPARE_WRITTEN_MARK);
        if (!EFI_ERROR(Status)) {
            Status = FtwRestoreWorkBlockFromSpare(Dev);
        }
    } else if (FtwMarkIsSet(Record->State, FTW_BOOT_BLOCK_MARK)) {
        // The journal's mark, not the swap state now: after a cut in the swapped half the boot block's
        // range has moved, and a plain copy would overwrite the only whole copy with the half-written one.
        Status = FtwCopySpareToBootBlock(Dev);
    } else {
        Status = CopySpareToTarget(Dev, Fvb, BlockSize, Blocks);
    }
    if (EFI_ERROR(Status)) {
        return EFI_ABORTED;
    }
    // The target mark is programmed after the copy has succeeded. In the other order, a reset
    // during the copy would leave a half-written target recorded as finished.
    if (EFI_ERROR(FtwClearStateBits(Dev->WorkBlockFvb, Dev->WorkBlockSize, Dev->FtwWorkSpaceLba,
                                    Dev->FtwWorkSpaceBase + RecordOffset(Dev), FTW_TARGET_WRITTEN_MARK))) {
        return EFI_ABORTED;
    }
    Record->State = FtwMarkSet(Record->State, FTW_TARGET_WRITTEN_MARK);
    // An earlier record of a longer sequence leaves the header open for the next write. For the
    // last one the header is marked after the record, so a reset between the two leaves a finished
    // record under an open header, a state that FtwGetLastWrite and RepairAtStart close through
    // FtwAbort.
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

// Steps back from the embedded Protocol member to the FtwDevice around it. This works only for a
// pointer to the member inside the device, not for a copy of the protocol structure; the signature
// check is there to catch such a pointer.
FtwDevice* FtwDeviceFromProtocol(EFI_FAULT_TOLERANT_WRITE_PROTOCOL* This) {
    auto* Dev = reinterpret_cast<FtwDevice*>(reinterpret_cast<UINT8*>(This) - offsetof(FtwDevice, Protocol));
    ASSERT(Dev->Signature == FTW_DEVICE_SIGNATURE && "CR has Bad Signature");
    return Dev;
}

// The limit applies to the range after rounding to blocks, not to Length alone. With a
// 0x10000-byte spare area and 0x1000-byte blocks, 0x10000 bytes at Offset 0 fit, but at Offset 1
// they need 17 blocks and FtwWrite refuses them.
EFI_STATUS EFIAPI FtwGetMaxBlockSize(IN EFI_FAULT_TOLERANT_WRITE_PROTOCOL* This, OUT UINTN* BlockSize) {
    *BlockSize = static_cast<UINTN>(FtwDeviceFromProtocol(This)->SpareAreaBytes);
    return EFI_SUCCESS;
}

// Reserves one header and room for NumberOfWrites records, each with PrivateDataSize bytes behind
// it. One sequence can be open at a time: the caller has to complete it or call Abort before the
// next reservation.
EFI_STATUS EFIAPI FtwAllocate(IN EFI_FAULT_TOLERANT_WRITE_PROTOCOL* This, IN EFI_GUID* CallerId,
                              IN UINTN PrivateDataSize, IN UINTN NumberOfWrites) {
    FtwDevice* Dev = FtwDeviceFromProtocol(This);
    if (EFI_ERROR(FtwReloadWorkSpace(Dev))) {
        return EFI_ABORTED;
    }
    UINT64 Size = 0;
    // Compared with the whole queue first: a request larger than that cannot fit even after
    // compaction.
    if (!FtwWriteSize(NumberOfWrites, PrivateDataSize, &Size) ||
        Size > Dev->WorkSpaceHeaderCopy->WriteQueueSize) {
        DEBUG((DEBUG_ERROR, "Ftw: Allocate() request exceed Workspace, Caller: %g\n", CallerId));
        return EFI_BUFFER_TOO_SMALL;
    }
    // Either mark shows that the current header is already taken, including one whose reservation
    // was cut between the two marks.
    if (FtwMarkIsSet(Dev->CurrentWriteHeader->State, FTW_ALLOCATED_MARK) ||
        FtwMarkIsSet(Dev->CurrentWriteHeader->State, FTW_RECORDS_ALLOCATED_MARK)) {
        return EFI_ACCESS_DENIED;
    }
    // The request fits an empty queue but not the space left behind the current header, so the
    // work space is compacted to make room.
    if (Size > Dev->FtwWorkSpaceSize - FtwCurrentHeaderOffset(Dev)) {
        if (EFI_ERROR(FtwCompactWorkSpace(Dev, TRUE))) {
            return EFI_ABORTED;
        }
    }
    // Fetched after the compaction, since the current header may then be at another place; Offset
    // below is computed late for the same reason.
    FtwWriteHeader* Header = Dev->CurrentWriteHeader;
    // A mark counts as set when its bit is 0, as flash bits can be cleared without an erase.
    // Raising these two bits makes the header go out as allocated, but with its records not yet
    // reserved and the sequence not completed.
    Header->State = static_cast<UINT8>(Header->State | FTW_RECORDS_ALLOCATED_MARK | FTW_COMPLETED_MARK);
    GuidCopy(&Header->CallerId, CallerId);
    Header->State = FtwMarkSet(Header->State, FTW_ALLOCATED_MARK);
    Header->WriteCount = NumberOfWrites;
    Header->PrivateSize = PrivateDataSize;
    const UINT64 Offset = FtwCurrentHeaderOffset(Dev);
    // Two steps in a fixed order: the full header first, then the records-allocated bit alone.
    // That second mark therefore vouches that the caller, the counts and the sizes before it were
    // written completely.
    if (EFI_ERROR(FtwWriteRange(Dev->WorkBlockFvb, Dev->WorkBlockSize, Dev->FtwWorkSpaceLba,
                                Dev->FtwWorkSpaceBase + Offset, FTW_WRITE_HEADER_BYTES,
                                reinterpret_cast<UINT8*>(Header))) ||
        EFI_ERROR(FtwClearStateBits(Dev->WorkBlockFvb, Dev->WorkBlockSize, Dev->FtwWorkSpaceLba,
                                    Dev->FtwWorkSpaceBase + Offset, FTW_RECORDS_ALLOCATED_MARK))) {
        return EFI_ABORTED;
    }
    Header->State = FtwMarkSet(Header->State, FTW_RECORDS_ALLOCATED_MARK);
    DEBUG((DEBUG_INFO, "Ftw: Allocate() success, Caller:%g, # %d\n", CallerId, NumberOfWrites));
    return EFI_SUCCESS;
}

// Private data size of the open sequence. The result is 0 for a failed reload, for no open
// sequence and for an open one without private data, so a caller cannot tell these apart.
UINT64 FtwOpenPrivateSize(FtwDevice* Dev) {
    if (EFI_ERROR(FtwReloadWorkSpace(Dev))) {
        return 0;
    }
    const FtwWriteHeader* Header = Dev->CurrentWriteHeader;
    return FtwMarkIsSet(Header->State, FTW_ALLOCATED_MARK) && !FtwMarkIsSet(Header->State, FTW_COMPLETED_MARK)
               ? Header->PrivateSize
               : 0;
}

// Journals the record, builds the new block contents in memory, puts them in the spare area, marks
// that, copies them to the target and puts the old spare contents back. The spare-written mark is
// the turning point: a reset before it leaves the target untouched, a reset after it can be
// finished from the spare area.
EFI_STATUS EFIAPI FtwWrite(IN EFI_FAULT_TOLERANT_WRITE_PROTOCOL* This, IN EFI_LBA Lba, IN UINTN Offset,
                           IN UINTN Length, IN VOID* PrivateData, IN EFI_HANDLE FvBlockHandle,
                           IN VOID* Buffer) {
    FtwDevice* Dev = FtwDeviceFromProtocol(This);
    if (EFI_ERROR(FtwReloadWorkSpace(Dev))) {
        return EFI_ABORTED;
    }
    // The image of an erased header. The list must supply FTW_WRITE_HEADER_BYTES values, because
    // C++ fills missing elements with 0 and an erased header would then no longer match.
    const UINT8 Free[FTW_WRITE_HEADER_BYTES] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // An erased header means nobody called Allocate. Private data is refused then, as no room was
    // reserved for it; without it, a sequence of one write and no private data is opened here.
    if (CompareMem(Dev->CurrentWriteHeader, Free, sizeof(Free)) == 0) {
        if (PrivateData != NULL) {
            DEBUG((DEBUG_ERROR, "Ftw: no allocates space for write record!\n"));
            DEBUG((DEBUG_ERROR, "Ftw: Allocate service should be called before Write service!\n"));
            return EFI_NOT_READY;
        }
        EFI_GUID Caller = gFtwCallerGuid;
        const EFI_STATUS Status = FtwAllocate(This, &Caller, 0, 1);
        if (EFI_ERROR(Status)) {
            return Status;
        }
    }
    // Read after the possible FtwAllocate, which reloads and may compact the work space.
    FtwWriteHeader* Header = Dev->CurrentWriteHeader;
    FtwWriteRecord* Record = Dev->CurrentWriteRecord;
    // The last record's offset, without wrap: a sequence of 0 writes has no record to write.
    const FtwWriteRecord* Last = Header->WriteCount == 0
                                     ? NULL
                                     : FtwWriteRecordAt(Dev->WorkSpaceCopy, Dev->FtwWorkSpaceSize,
                                                        FtwCurrentHeaderOffset(Dev), Header->WriteCount - 1);
    // No record is left to write when the current one lies behind the last. With WriteCount 2 the
    // last index is 1, so a third Write is refused here.
    if (Last == NULL || reinterpret_cast<const UINT8*>(Record) > reinterpret_cast<const UINT8*>(Last) ||
        FtwMarkIsSet(Header->State, FTW_COMPLETED_MARK) ||
        FtwMarkIsSet(Record->State, FTW_TARGET_WRITTEN_MARK)) {
        return EFI_ACCESS_DENIED;
    }
    // An earlier write reached the spare area but not its target. Going on would erase the only
    // whole copy of its contents, so the caller must use Restart or Abort first.
    if (FtwMarkIsSet(Record->State, FTW_SPARE_WRITTEN_MARK)) {
        return EFI_NOT_READY;
    }
    EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Fvb = NULL;
    if (EFI_ERROR(gSmst->SmmHandleProtocol(FvBlockHandle,
                                           const_cast<EFI_GUID*>(&gEfiSmmFirmwareVolumeBlockProtocolGuid),
                                           reinterpret_cast<VOID**>(&Fvb)))) {
        return EFI_NOT_FOUND;
    }
    EFI_PHYSICAL_ADDRESS Base = 0;
    EFI_STATUS Status = Fvb->GetPhysicalAddress(Fvb, &Base);
    if (EFI_ERROR(Status)) {
        DEBUG((DEBUG_ERROR, "Ftw: Write(), Get FVB physical address - %r\n", Status));
        return EFI_ABORTED;
    }
    UINTN BlockSize = 0;
    UINTN DeviceBlocks = 0;
    // GetBlockSize counts the run of equally sized blocks that starts at block 0, so on a device
    // with mixed block sizes only that first run can be a target.
    Status = Fvb->GetBlockSize(Fvb, 0, &BlockSize, &DeviceBlocks);
    if (EFI_ERROR(Status) || BlockSize == 0) {
        DEBUG((DEBUG_ERROR, "Ftw: Write(), Get block size - %r\n", Status));
        return EFI_ABORTED;
    }
    UINT64 End = 0;
    if (__builtin_add_overflow(static_cast<UINT64>(Offset), static_cast<UINT64>(Length), &End)) {
        return EFI_BAD_BUFFER_SIZE;
    }
    // Rounded up from the start of block Lba: Offset 0x800 and Length 0x1000 with 0x1000-byte
    // blocks end at 0x1800 and touch 2 blocks.
    const UINT64 Blocks = End / BlockSize + (End % BlockSize != 0 ? 1 : 0);
    DEBUG((DEBUG_INFO, "Ftw: Write(), BlockSize - 0x%x, NumberOfWriteBlock - 0x%x\n", BlockSize, Blocks));
    UINT64 LastLba = 0;
    // The target must fit the spare area and lie inside the device, before anything is programmed.
    if (Blocks > Dev->SpareAreaBytes / BlockSize || __builtin_add_overflow(Lba, Blocks, &LastLba) ||
        LastLba > DeviceBlocks) {
        return EFI_BAD_BUFFER_SIZE;
    }
    UINT64 BootBase = 0;
    UINT64 BootBytes = 0;
    if (FtwIsBootBlockFvb(Fvb, Base + Lba * BlockSize, Blocks * BlockSize, &BootBase, &BootBytes)) {
        if (BlockSize != Dev->SpareBlockSize || Blocks != Dev->NumberOfSpareBlock) {
            ReportAssert(__FILE__, __LINE__,
                         "(BlockSize == FtwDevice->SpareBlockSize) && (NumberOfWriteBlocks == "
                         "FtwDevice->NumberOfSpareBlock)");
        }
        // The boot block is replaced whole from the spare area: a write that is not the whole boot block
        // would land at its start, or leave part of it erased.
        if (BlockSize != Dev->SpareBlockSize || Blocks != Dev->NumberOfSpareBlock ||
            Base + Lba * BlockSize != BootBase || Blocks * BlockSize != BootBytes) {
            return EFI_BAD_BUFFER_SIZE;
        }
        // Set in memory here and carried to flash with the record below. WriteRecordToTarget and
        // the repair at start both choose the boot block path by this mark.
        Record->State = FtwMarkSet(Record->State, FTW_BOOT_BLOCK_MARK);
    }
    Record->Lba = Lba;
    Record->Offset = Offset;
    Record->Length = Length;
    // Signed distance from the spare area to the first target block, without Offset. A target at
    // 0xFFE00000 and a spare area at 0xFFE10000 give -0x10000; RepairAtStart adds the spare
    // address back to find the device.
    Record->RelativeOffset = static_cast<INT64>(Lba * BlockSize + Base - Dev->SpareAreaAddress);
    if (PrivateData != NULL) {
        // The length is the one given to Allocate, so the caller's buffer must hold at least
        // Header->PrivateSize bytes.
        CopyMem(reinterpret_cast<UINT8*>(Record) + FTW_WRITE_RECORD_BYTES, PrivateData,
                static_cast<UINTN>(Header->PrivateSize));
    }
    const UINT64 RecordOffsetInSpace = RecordOffset(Dev);
    // The record must be in flash before the spare area changes, since recovery takes the target's
    // block, offset and length from it. Its spare-written mark is still unset, so a reset from
    // here on does not replay it.
    if (EFI_ERROR(FtwWriteRange(Dev->WorkBlockFvb, Dev->WorkBlockSize, Dev->FtwWorkSpaceLba,
                                Dev->FtwWorkSpaceBase + RecordOffsetInSpace,
                                FTW_WRITE_RECORD_BYTES + Header->PrivateSize,
                                reinterpret_cast<UINT8*>(Record)))) {
        return EFI_ABORTED;
    }
    const UINT64 TargetBytes = Blocks * BlockSize;
    auto* Target = static_cast<UINT8*>(PoolAllocate(static_cast<UINTN>(TargetBytes)));
    if (Target == NULL) {
        return EFI_OUT_OF_RESOURCES;
    }
    // Whole blocks are read and then overlaid with the caller's bytes, because the erase of the
    // target also wipes the bytes around the requested range.
    if (EFI_ERROR(FtwReadRange(Fvb, BlockSize, Lba, 0, TargetBytes, Target))) {
        PoolFree(Target);
        return EFI_ABORTED;
    }
    CopyMem(Target + Offset, Buffer, Length);
    auto* Saved = static_cast<UINT8*>(PoolAllocate(static_cast<UINTN>(Dev->SpareAreaBytes)));
    if (Saved == NULL) {
        PoolFree(Target);
        return EFI_OUT_OF_RESOURCES;
    }
    // The checks run left to right and stop at the first failure, so the old spare contents are in
    // memory before the erase begins.
    if (EFI_ERROR(FtwReadRange(Dev->SpareFvb, Dev->SpareBlockSize, Dev->FtwSpareLba, 0, Dev->SpareAreaBytes,
                               Saved)) ||
        EFI_ERROR(FtwEraseSpareArea(Dev)) ||
        EFI_ERROR(
            FtwWriteRange(Dev->SpareFvb, Dev->SpareBlockSize, Dev->FtwSpareLba, 0, TargetBytes, Target))) {
        PoolFree(Saved);
        PoolFree(Target);
        return EFI_ABORTED;
    }
    PoolFree(Target);
    // Set once the spare area holds all the new contents. Any earlier, and a restart could copy a
    // partial image over the target.
    if (EFI_ERROR(FtwClearStateBits(Dev->WorkBlockFvb, Dev->WorkBlockSize, Dev->FtwWorkSpaceLba,
                                    Dev->FtwWorkSpaceBase + RecordOffsetInSpace, FTW_SPARE_WRITTEN_MARK))) {
        PoolFree(Saved);
        return EFI_ABORTED;
    }
    Record->State = FtwMarkSet(Record->State, FTW_SPARE_WRITTEN_MARK);
    // The spare area is erased after the target copy and its marks have succeeded; until then it
    // is what a restart would copy from. The old contents go back last.
    if (EFI_ERROR(WriteRecordToTarget(Dev, Fvb, BlockSize, Blocks)) || EFI_ERROR(FtwEraseSpareArea(Dev)) ||
        EFI_ERROR(FtwWriteRange(Dev->SpareFvb, Dev->SpareBlockSize, Dev->FtwSpareLba, 0, Dev->SpareAreaBytes,
                                Saved))) {
        PoolFree(Saved);
        return EFI_ABORTED;
    }
    PoolFree(Saved);
    DEBUG((DEBUG_INFO, "Ftw: Write() success, (Lba:Offset)=(%lx:0x%x), Length: 0x%x\n", Lba, Offset, Length));
    return EFI_SUCCESS;
}

// Reports the latest record that reached the spare area. It can also change the journal: two of
// the cases below close the sequence through FtwAbort. With EFI_NOT_FOUND only Complete is
// written.
EFI_STATUS EFIAPI FtwGetLastWrite(IN EFI_FAULT_TOLERANT_WRITE_PROTOCOL* This, OUT EFI_GUID* CallerId,
                                  OUT EFI_LBA* Lba, OUT UINTN* Offset, OUT UINTN* Length,
                                  IN OUT UINTN* PrivateDataSize, OUT VOID* PrivateData,
                                  OUT BOOLEAN* Complete) {
    FtwDevice* Dev = FtwDeviceFromProtocol(This);
    if (EFI_ERROR(FtwReloadWorkSpace(Dev))) {
        return EFI_ABORTED;
    }
    const FtwWriteHeader* Header = Dev->CurrentWriteHeader;
    const FtwWriteRecord* Record = Dev->CurrentWriteRecord;
    // The last record is finished but its header was not marked, so the sequence is closed here
    // and nothing is left to report.
    if (!FtwMarkIsSet(Header->State, FTW_COMPLETED_MARK) &&
        FtwMarkIsSet(Record->State, FTW_TARGET_WRITTEN_MARK) && FtwRecordIsLast(Dev)) {
        (void)FtwAbort(This);
        *Complete = TRUE;
        return EFI_NOT_FOUND;
    }
    if (!FtwMarkIsSet(Header->State, FTW_ALLOCATED_MARK)) {
        *Complete = TRUE;
        return EFI_NOT_FOUND;
    }
    if (!FtwMarkIsSet(Record->State, FTW_SPARE_WRITTEN_MARK)) {
        // The sequence is reserved but its first write has not reached the spare area. It is
        // dropped, so a query between Allocate and the first Write ends the reservation.
        if (FtwRecordIsFirst(Dev)) {
            (void)FtwAbort(This);
            *Complete = TRUE;
            return EFI_NOT_FOUND;
        }
        UINT64 RecordSize = 0;
        (void)FtwRecordSize(Header->PrivateSize, &RecordSize);
        // The current record has not reached the spare area, so the one before it is the last
        // write. Records are spaced by their size including private data, hence the step in bytes.
        Record = reinterpret_cast<const FtwWriteRecord*>(reinterpret_cast<const UINT8*>(Record) - RecordSize);
    }
    GuidCopy(CallerId, &Header->CallerId);
    *Lba = Record->Lba;
    *Offset = static_cast<UINTN>(Record->Offset);
    *Length = static_cast<UINTN>(Record->Length);
    *Complete = FtwMarkIsSet(Record->State, FTW_TARGET_WRITTEN_MARK);
    EFI_STATUS Status = EFI_SUCCESS;
    // When the buffer is too small, the other outputs are already filled in, and the needed size
    // is still returned below so that the caller can retry.
    if (*PrivateDataSize < Header->PrivateSize) {
        Status = EFI_BUFFER_TOO_SMALL;
    } else {
        CopyMem(PrivateData, reinterpret_cast<const UINT8*>(Record) + FTW_WRITE_RECORD_BYTES,
                static_cast<UINTN>(Header->PrivateSize));
    }
    *PrivateDataSize = static_cast<UINTN>(Header->PrivateSize);
    DEBUG((DEBUG_INFO, "%a(): success\n", "FtwGetLastWrite"));
    return Status;
}

// Finishes the current record from the spare area. It uses the current header and record as they
// stand, so the work space must have been reloaded before the call; FtwRestart and the repair at
// start share it.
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
    // Without this mark the spare contents may be incomplete and must not reach the target.
    if (!FtwMarkIsSet(Record->State, FTW_SPARE_WRITTEN_MARK)) {
        return EFI_ABORTED;
    }
    // The record comes from flash: a target past the spare area or the device is never programmed.
    UINT64 Blocks = 0;
    if (!RecordBlocks(Dev, Record, BlockSize, DeviceBlocks, &Blocks)) {
        DEBUG((DEBUG_ERROR, "Ftw: Restart(), record out of range\n"));
        return EFI_ABORTED;
    }
    // Unlike FtwWrite, this leaves the spare area erased: its former contents were saved only in
    // memory by the interrupted write.
    if (EFI_ERROR(WriteRecordToTarget(Dev, Fvb, BlockSize, Blocks)) || EFI_ERROR(FtwEraseSpareArea(Dev))) {
        return EFI_ABORTED;
    }
    DEBUG((DEBUG_INFO, "%a(): success\n", "FtwRestart"));
    return EFI_SUCCESS;
}

// The block numbers come from the journal but the device comes from the caller, so the handle must
// belong to the device the interrupted write was aimed at.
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

// Closes the open sequence by setting the header's completed mark. Records, spare area and target
// are left as they are, so a target that was half copied stays so.
EFI_STATUS EFIAPI FtwAbort(IN EFI_FAULT_TOLERANT_WRITE_PROTOCOL* This) {
    FtwDevice* Dev = FtwDeviceFromProtocol(This);
    if (EFI_ERROR(FtwReloadWorkSpace(Dev))) {
        return EFI_ABORTED;
    }
    FtwWriteHeader* Header = Dev->CurrentWriteHeader;
    if (!FtwMarkIsSet(Header->State, FTW_ALLOCATED_MARK) || FtwMarkIsSet(Header->State, FTW_COMPLETED_MARK)) {
        return EFI_NOT_FOUND;
    }
    // Flash is marked before the memory copy, so a failed flash write does not leave the copy
    // claiming a closed sequence.
    if (EFI_ERROR(FtwClearStateBits(Dev->WorkBlockFvb, Dev->WorkBlockSize, Dev->FtwWorkSpaceLba,
                                    Dev->FtwWorkSpaceBase + FtwCurrentHeaderOffset(Dev),
                                    FTW_COMPLETED_MARK))) {
        return EFI_ABORTED;
    }
    Header->State = FtwMarkSet(Header->State, FTW_COMPLETED_MARK);
    DEBUG((DEBUG_INFO, "%a(): success\n", "FtwAbort"));
    return EFI_SUCCESS;
}
