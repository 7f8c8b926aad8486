// The work-space maintenance: byte ranges across blocks, marks, the reload of the in-memory copy, the
// compaction through the spare area and the restore of the working blocks from it.
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiServiceTables.h"
#include "SafeFlashWriter.h"

namespace {

// Keeps the fault-tolerant-write work space usable in flash and in memory. Reload reads the space
// into WorkSpaceCopy and locates the current header and record there; when none is found or too
// little room is left, it runs the compaction. Compaction builds a fresh image of all the work
// blocks, parks it in the spare area, lets the restore rewrite the work blocks from there, then
// puts the former spare contents back. The valid and invalid marks are programmed in a fixed order
// around these steps. The reference header below must be built through FtwReferenceHeader before
// the validity check or the restore uses it.
FtwWorkBlockHeader mReferenceHeader;

// Byte distance from the first work block to the work space. With 4096-byte blocks, work block LBA
// 4, work space LBA 5 and base 512, it gives 1 * 4096 + 512 = 4608.
UINT64 WorkSpaceOffsetInRegion(const FtwDevice* Dev) {
    return (Dev->FtwWorkSpaceLba - Dev->FtwWorkBlockLba) * Dev->WorkBlockSize + Dev->FtwWorkSpaceBase;
}

// Programs Length bytes from Buffer into the spare area from its first byte, block by block.
EFI_STATUS WriteSpare(FtwDevice* Dev, UINT8* Buffer, UINT64 Length) {
    // A length of 10000 with 4096-byte blocks goes out as 4096, 4096 and 1808 bytes. The area has
    // to be erased beforehand, which both uses in the compaction do.
    for (UINT64 Done = 0, Lba = Dev->FtwSpareLba; Done < Length; ++Lba) {
        UINTN Count =
            static_cast<UINTN>(Length - Done < Dev->SpareBlockSize ? Length - Done : Dev->SpareBlockSize);
        if (EFI_ERROR(Dev->SpareFvb->Write(Dev->SpareFvb, Lba, 0, &Count, Buffer + Done))) {
            return EFI_ABORTED;
        }
        Done += Count;
    }
    return EFI_SUCCESS;
}

// Points CurrentWriteHeader and CurrentWriteRecord into WorkSpaceCopy. Both are set even when no
// header is found, so offsets can still be computed from them; the returned status tells whether
// they mean anything. A failed record search is not reported.
EFI_STATUS FindCurrent(FtwDevice* Dev) {
    UINT64 HeaderOffset = 0;
    const EFI_STATUS Status =
        FtwCurrentWriteHeaderFind(Dev->WorkSpaceCopy, Dev->FtwWorkSpaceSize, &HeaderOffset);
    Dev->CurrentWriteHeader = reinterpret_cast<FtwWriteHeader*>(Dev->WorkSpaceCopy + HeaderOffset);
    // The default is the first record slot, directly behind the write header.
    UINT64 RecordOffset = HeaderOffset + FTW_WRITE_HEADER_BYTES;
    if (!EFI_ERROR(Status)) {
        (void)FtwCurrentWriteRecordFind(Dev->WorkSpaceCopy, Dev->FtwWorkSpaceSize, HeaderOffset,
                                        &RecordOffset);
    }
    Dev->CurrentWriteRecord = reinterpret_cast<FtwWriteRecord*>(Dev->WorkSpaceCopy + RecordOffset);
    return Status;
}

} // namespace

const FtwWorkBlockHeader* FtwReferenceHeader(UINT64 WorkSpaceBytes) {
    // A matching signature means the header was already built, so WorkSpaceBytes counts on the
    // first successful build and is ignored afterwards.
    if (!CompareGuid(&mReferenceHeader.Signature, &gMervoWorkingBlockSignatureGuid)) {
        const EFI_STATUS Status =
            FtwReferenceHeaderBuild(&mReferenceHeader, WorkSpaceBytes, gBS->CalculateCrc32);
        ASSERT_EFI_ERROR(Status);
    }
    return &mReferenceHeader;
}

BOOLEAN FtwIsWorkSpaceHeaderValid(const FtwWorkBlockHeader* Header) {
    if (Header == NULL) {
        return FALSE;
    }
    // The whole header is compared, State byte included, so a header that differs from the
    // reference in a single mark is rejected too.
    if (CompareMem(Header, &mReferenceHeader, sizeof(*Header)) != 0) {
        DEBUG((DEBUG_INFO, "Ftw: Work block header check mismatch\n"));
        return FALSE;
    }
    return TRUE;
}

EFI_STATUS FtwReadRange(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Fvb, UINT64 BlockSize, EFI_LBA Lba,
                        UINT64 Offset, UINT64 Length, UINT8* Buffer) {
    // Offset has to end up below BlockSize, or BlockSize - Offset in the loop would wrap around.
    FtwBlockOffsetReduce(&Lba, &Offset, BlockSize);
    while (Length > 0) {
        // The first piece stops at the block's end and later ones start at offset 0. With
        // 4096-byte blocks, offset 4000 and length 300, the pieces are 96 and 204 bytes. A zero
        // length succeeds without touching the device.
        UINTN Count = static_cast<UINTN>(Length < BlockSize - Offset ? Length : BlockSize - Offset);
        if (EFI_ERROR(Fvb->Read(Fvb, Lba, static_cast<UINTN>(Offset), &Count, Buffer))) {
            return EFI_ABORTED;
        }
        Buffer += Count;
        Length -= Count;
        Offset = 0;
        ++Lba;
    }
    return EFI_SUCCESS;
}

// Splits the range as FtwReadRange does. It does not erase, so the target must already be
// programmable, and blocks written before a failure stay written.
EFI_STATUS FtwWriteRange(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Fvb, UINT64 BlockSize, EFI_LBA Lba,
                         UINT64 Offset, UINT64 Length, UINT8* Buffer) {
    FtwBlockOffsetReduce(&Lba, &Offset, BlockSize);
    while (Length > 0) {
        UINTN Count = static_cast<UINTN>(Length < BlockSize - Offset ? Length : BlockSize - Offset);
        if (EFI_ERROR(Fvb->Write(Fvb, Lba, static_cast<UINTN>(Offset), &Count, Buffer))) {
            return EFI_ABORTED;
        }
        Buffer += Count;
        Length -= Count;
        Offset = 0;
        ++Lba;
    }
    return EFI_SUCCESS;
}

// Programs a mark by reading one byte, applying the mark and writing that byte back. Flash can
// turn 1 bits into 0 without an erase, so a mark can be added in place while the rest of the block
// stays intact.
EFI_STATUS FtwClearStateBits(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Fvb, UINT64 BlockSize, EFI_LBA Lba,
                             UINT64 Offset, UINT8 Mark) {
    FtwBlockOffsetReduce(&Lba, &Offset, BlockSize);
    UINT8 State = 0;
    UINTN Count = 1;
    if (EFI_ERROR(Fvb->Read(Fvb, Lba, static_cast<UINTN>(Offset), &Count, &State))) {
        return EFI_ABORTED;
    }
    State = FtwMarkSet(State, Mark);
    Count = 1;
    return Fvb->Write(Fvb, Lba, static_cast<UINTN>(Offset), &Count, &State);
}

EFI_STATUS FtwEraseSpareArea(FtwDevice* Dev) {
    // EraseBlocks takes a variable argument list of start and count pairs closed by the
    // terminator. The count is cast because the compiler does not convert such arguments to UINTN.
    return Dev->SpareFvb->EraseBlocks(Dev->SpareFvb, Dev->FtwSpareLba,
                                      static_cast<UINTN>(Dev->NumberOfSpareBlock), EFI_LBA_LIST_TERMINATOR);
}

// Valid once FindCurrent has set the pointer, since the subtraction needs both addresses inside
// WorkSpaceCopy.
UINT64 FtwCurrentHeaderOffset(const FtwDevice* Dev) {
    return static_cast<UINT64>(reinterpret_cast<const UINT8*>(Dev->CurrentWriteHeader) - Dev->WorkSpaceCopy);
}

BOOLEAN FtwRecordIsFirst(const FtwDevice* Dev) {
    return reinterpret_cast<const UINT8*>(Dev->CurrentWriteRecord) ==
                   reinterpret_cast<const UINT8*>(Dev->CurrentWriteHeader) + FTW_WRITE_HEADER_BYTES
               ? TRUE
               : FALSE;
}

BOOLEAN FtwRecordIsLast(const FtwDevice* Dev) {
    const FtwWriteHeader* Header = Dev->CurrentWriteHeader;
    // Without this check WriteCount - 1 would wrap for an empty sequence. With a count of 3, the
    // record at index 2 is the last.
    if (Header->WriteCount == 0) {
        return FALSE;
    }
    const FtwWriteRecord* Last = FtwWriteRecordAt(Dev->WorkSpaceCopy, Dev->FtwWorkSpaceSize,
                                                  FtwCurrentHeaderOffset(Dev), Header->WriteCount - 1);
    return Last != NULL && Last == Dev->CurrentWriteRecord ? TRUE : FALSE;
}

EFI_STATUS FtwReloadWorkSpace(FtwDevice* Dev) {
    // Bytes the read does not fill then look like erased flash instead of stale records.
    SetMem(Dev->WorkSpaceCopy, static_cast<UINTN>(Dev->FtwWorkSpaceSize), 0xFF);
    if (EFI_ERROR(FtwReadRange(Dev->WorkBlockFvb, Dev->WorkBlockSize, Dev->FtwWorkSpaceLba,
                               Dev->FtwWorkSpaceBase, Dev->FtwWorkSpaceSize, Dev->WorkSpaceCopy))) {
        return EFI_ABORTED;
    }
    EFI_STATUS Status = FindCurrent(Dev);
    const UINT64 Remaining = Dev->FtwWorkSpaceSize - FtwCurrentHeaderOffset(Dev);
    DEBUG((DEBUG_INFO, "Ftw: Remaining work space size - %x\n", Remaining));
    // In a 4096-byte space, a header at offset 4016 leaves 80 bytes and is accepted; one at 4020
    // leaves 76 and triggers the compaction.
    if (EFI_ERROR(Status) || Remaining < FTW_MIN_REMAINING) {
        Status = FtwCompactWorkSpace(Dev, TRUE);
        if (EFI_ERROR(Status)) {
            DEBUG((DEBUG_ERROR, "Ftw: Reclaim workspace - %r\n", Status));
            return EFI_ABORTED;
        }
        // Compaction has rewritten the flash, so the copy is taken from the device again and the
        // pointers are recomputed. The remaining room is not checked a second time.
        if (EFI_ERROR(FtwReadRange(Dev->WorkBlockFvb, Dev->WorkBlockSize, Dev->FtwWorkSpaceLba,
                                   Dev->FtwWorkSpaceBase, Dev->FtwWorkSpaceSize, Dev->WorkSpaceCopy)) ||
            EFI_ERROR(FindCurrent(Dev))) {
            return EFI_ABORTED;
        }
    }
    return EFI_SUCCESS;
}

// Rebuilds the work space with its header and, if PreserveRecord is set, the open write. That
// write is taken from WorkSpaceCopy, not from flash, so the copy must be loaded first. The spare
// area must be large enough for all the work blocks.
EFI_STATUS FtwCompactWorkSpace(FtwDevice* Dev, BOOLEAN PreserveRecord) {
    DEBUG((DEBUG_INFO, "Ftw: start to reclaim work space\n"));
    const UINT64 RegionBytes = Dev->NumberOfWorkBlock * Dev->WorkBlockSize;
    auto* Region = static_cast<UINT8*>(PoolAllocateZeroed(static_cast<UINTN>(RegionBytes)));
    if (Region == NULL) {
        return EFI_OUT_OF_RESOURCES;
    }
    // All work blocks are read, not just the work space, because the restore erases them all and
    // whatever lies beside the work space must survive.
    for (UINT64 Index = 0; Index < Dev->NumberOfWorkBlock; ++Index) {
        UINTN Count = static_cast<UINTN>(Dev->WorkBlockSize);
        if (EFI_ERROR(Dev->WorkBlockFvb->Read(Dev->WorkBlockFvb, Dev->FtwWorkBlockLba + Index, 0, &Count,
                                              Region + Index * Dev->WorkBlockSize))) {
            PoolFree(Region);
            return EFI_ABORTED;
        }
    }
    UINT8* NewSpace = Region + WorkSpaceOffsetInRegion(Dev);
    SetMem(NewSpace, static_cast<UINTN>(Dev->FtwWorkSpaceSize), 0xFF);
    CopyMem(NewSpace, Dev->WorkSpaceHeaderCopy, sizeof(FtwWorkBlockHeader));
    if (PreserveRecord) {
        UINT64 HeaderOffset = 0;
        UINT64 Size = 0;
        if (!EFI_ERROR(FtwCurrentWriteHeaderFind(Dev->WorkSpaceCopy, Dev->FtwWorkSpaceSize, &HeaderOffset))) {
            const auto* Header = reinterpret_cast<const FtwWriteHeader*>(Dev->WorkSpaceCopy + HeaderOffset);
            // The open write is kept only when its header with all its records fits behind the new header.
            if (FtwMarkIsSet(Header->State, FTW_ALLOCATED_MARK) &&
                !FtwMarkIsSet(Header->State, FTW_COMPLETED_MARK) &&
                FtwWriteSize(Header->WriteCount, Header->PrivateSize, &Size) &&
                Size <= Dev->FtwWorkSpaceSize - HeaderOffset &&
                Size <= Dev->FtwWorkSpaceSize - FTW_WORK_BLOCK_HEADER_BYTES) {
                // The first size limit keeps the source inside the old copy, the second keeps the
                // destination inside the new space. The write moves to just behind the header, so
                // its offset usually changes and FindCurrent has to run again.
                CopyMem(NewSpace + FTW_WORK_BLOCK_HEADER_BYTES, Header, static_cast<UINTN>(Size));
            }
        }
    }
    CopyMem(Dev->WorkSpaceCopy, NewSpace, static_cast<UINTN>(Dev->FtwWorkSpaceSize));
    (void)FindCurrent(Dev);
    auto* NewHeader = reinterpret_cast<FtwWorkBlockHeader*>(NewSpace);
    // Raising both bits returns them to the unmarked, erased state, so a partly written image in
    // the spare area does not carry a valid mark. WorkSpaceCopy was filled earlier and keeps the
    // State it had.
    NewHeader->State = static_cast<UINT8>(NewHeader->State | FTW_BLOCK_VALID_MARK | FTW_BLOCK_INVALID_MARK);

    // The spare area may hold data that is still needed, so it is saved before being borrowed for
    // the image.
    auto* Saved = static_cast<UINT8*>(PoolAllocate(static_cast<UINTN>(Dev->SpareAreaBytes)));
    if (Saved == NULL) {
        PoolFree(Region);
        return EFI_OUT_OF_RESOURCES;
    }
    for (UINT64 Index = 0; Index < Dev->NumberOfSpareBlock; ++Index) {
        UINTN Count = static_cast<UINTN>(Dev->SpareBlockSize);
        if (EFI_ERROR(Dev->SpareFvb->Read(Dev->SpareFvb, Dev->FtwSpareLba + Index, 0, &Count,
                                          Saved + Index * Dev->SpareBlockSize))) {
            PoolFree(Saved);
            PoolFree(Region);
            return EFI_ABORTED;
        }
    }
    if (EFI_ERROR(FtwEraseSpareArea(Dev)) || EFI_ERROR(WriteSpare(Dev, Region, RegionBytes))) {
        PoolFree(Saved);
        PoolFree(Region);
        return EFI_ABORTED;
    }
    PoolFree(Region);
    // The spare image is marked valid before the working header is marked invalid. An interruption
    // between the two still leaves a complete work space in flash.
    if (EFI_ERROR(FtwClearStateBits(Dev->SpareFvb, Dev->SpareBlockSize,
                                    Dev->FtwSpareLba + Dev->WorkSpaceLbaInSpare,
                                    Dev->WorkSpaceBaseInSpare + 20, FTW_BLOCK_VALID_MARK)) ||
        EFI_ERROR(FtwClearStateBits(Dev->WorkBlockFvb, Dev->WorkBlockSize, Dev->FtwWorkSpaceLba,
                                    Dev->FtwWorkSpaceBase + 20, FTW_BLOCK_INVALID_MARK))) {
        PoolFree(Saved);
        return EFI_ABORTED;
    }
    Dev->WorkSpaceHeaderCopy->State = FtwMarkSet(Dev->WorkSpaceHeaderCopy->State, FTW_BLOCK_INVALID_MARK);
    const EFI_STATUS Status = FtwRestoreWorkBlockFromSpare(Dev);
    if (EFI_ERROR(Status)) {
        PoolFree(Saved);
        return Status;
    }
    // The spare image is given up only now, after the work blocks have been rewritten and marked
    // valid.
    if (EFI_ERROR(FtwEraseSpareArea(Dev)) || EFI_ERROR(WriteSpare(Dev, Saved, Dev->SpareAreaBytes))) {
        PoolFree(Saved);
        return EFI_ABORTED;
    }
    PoolFree(Saved);
    DEBUG((DEBUG_INFO, "Ftw: reclaim work space successfully\n"));
    return EFI_SUCCESS;
}

// Rewrites all work blocks from the start of the spare area, which must hold a full image of them,
// laid out from its first byte. The spare area must be at least as large as the work blocks and is
// left unerased for the caller.
EFI_STATUS FtwRestoreWorkBlockFromSpare(FtwDevice* Dev) {
    auto* Buffer = static_cast<UINT8*>(PoolAllocate(static_cast<UINTN>(Dev->SpareAreaBytes)));
    if (Buffer == NULL) {
        return EFI_OUT_OF_RESOURCES;
    }
    (void)FtwClearStateBits(Dev->SpareFvb, Dev->SpareBlockSize, Dev->FtwSpareLba + Dev->WorkSpaceLbaInSpare,
                            Dev->WorkSpaceBaseInSpare + 20, FTW_BLOCK_VALID_MARK);
    for (UINT64 Index = 0; Index < Dev->NumberOfSpareBlock; ++Index) {
        UINTN Count = static_cast<UINTN>(Dev->SpareBlockSize);
        const EFI_STATUS Status = Dev->SpareFvb->Read(Dev->SpareFvb, Dev->FtwSpareLba + Index, 0, &Count,
                                                      Buffer + Index * Dev->SpareBlockSize);
        if (EFI_ERROR(Status)) {
            PoolFree(Buffer);
            return Status;
        }
    }
    auto* Header = reinterpret_cast<FtwWorkBlockHeader*>(
        Buffer + Dev->WorkSpaceLbaInSpare * Dev->SpareBlockSize + Dev->WorkSpaceBaseInSpare);
    CopyMem(Header, &mReferenceHeader, sizeof(*Header));
    // The header goes to flash with neither mark, so it does not count as valid while blocks are
    // still being written.
    Header->State = static_cast<UINT8>(Header->State | FTW_BLOCK_VALID_MARK | FTW_BLOCK_INVALID_MARK);
    // Marking the old header invalid before the erase keeps a half-erased work space from passing
    // as a valid one.
    if (EFI_ERROR(FtwClearStateBits(Dev->WorkBlockFvb, Dev->WorkBlockSize, Dev->FtwWorkSpaceLba,
                                    Dev->FtwWorkSpaceBase + 20, FTW_BLOCK_INVALID_MARK))) {
        PoolFree(Buffer);
        return EFI_ABORTED;
    }
    Dev->WorkSpaceHeaderCopy->State = FtwMarkSet(Dev->WorkSpaceHeaderCopy->State, FTW_BLOCK_INVALID_MARK);
    if (EFI_ERROR(Dev->WorkBlockFvb->EraseBlocks(Dev->WorkBlockFvb, Dev->FtwWorkBlockLba,
                                                 static_cast<UINTN>(Dev->NumberOfWorkBlock),
                                                 EFI_LBA_LIST_TERMINATOR))) {
        PoolFree(Buffer);
        return EFI_ABORTED;
    }
    for (UINT64 Index = 0; Index < Dev->NumberOfWorkBlock; ++Index) {
        UINTN Count = static_cast<UINTN>(Dev->WorkBlockSize);
        const EFI_STATUS Status = Dev->WorkBlockFvb->Write(Dev->WorkBlockFvb, Dev->FtwWorkBlockLba + Index, 0,
                                                           &Count, Buffer + Index * Dev->WorkBlockSize);
        if (EFI_ERROR(Status)) {
            DEBUG((DEBUG_ERROR, "Ftw: FVB Write block - %r\n", Status));
            PoolFree(Buffer);
            return Status;
        }
    }
    PoolFree(Buffer);
    // Programmed last, so the valid mark vouches for blocks that have all been written.
    if (EFI_ERROR(FtwClearStateBits(Dev->WorkBlockFvb, Dev->WorkBlockSize, Dev->FtwWorkSpaceLba,
                                    Dev->FtwWorkSpaceBase + 20, FTW_BLOCK_VALID_MARK))) {
        return EFI_ABORTED;
    }
    // The OR raises the invalid bit that was marked in memory before the erase, so the header copy
    // matches the freshly written one.
    Dev->WorkSpaceHeaderCopy->State = FtwMarkSet(
        static_cast<UINT8>(Dev->WorkSpaceHeaderCopy->State | FTW_BLOCK_INVALID_MARK), FTW_BLOCK_VALID_MARK);
    return EFI_SUCCESS;
}
