// The fault-tolerant-write work space: sizes, element look-up with bounds, the current header and record,
// and the reference header.
#include "Library/BaseMemoryLib.h"
#include "Library/FtwWorkBlockLib.h"

namespace {

// Subtracts instead of adding, so that no sum can wrap; the first test keeps the subtraction from
// going below zero. In 280 bytes, 104 bytes at offset 176 fit exactly, while at 177 only 103 are
// left.
BOOLEAN FitsAt(UINT64 WorkSpaceBytes, UINT64 Offset, UINT64 Size) {
    return Offset <= WorkSpaceBytes && Size <= WorkSpaceBytes - Offset ? TRUE : FALSE;
}

// Erased flash reads as 0xFF, so one different byte means that the header has been written to.
BOOLEAN WriteHeaderIsFree(const FtwWriteHeader* Header) {
    const auto* Bytes = reinterpret_cast<const UINT8*>(Header);
    for (UINTN Index = 0; Index < sizeof(FtwWriteHeader); ++Index) {
        if (Bytes[Index] != 0xFF) {
            return FALSE;
        }
    }
    return TRUE;
}

} // namespace

BOOLEAN EFIAPI FtwRecordSize(IN UINT64 PrivateSize, OUT UINT64* Size) {
    return __builtin_add_overflow(FTW_WRITE_RECORD_BYTES, PrivateSize, Size) ? FALSE : TRUE;
}

// Three writes with 8 private bytes take 40 + 3 x 48 = 184 bytes. The counts can come straight
// from flash, so each step is checked for overflow.
BOOLEAN EFIAPI FtwWriteSize(IN UINT64 WriteCount, IN UINT64 PrivateSize, OUT UINT64* Size) {
    UINT64 Record = 0;
    UINT64 Records = 0;
    if (!FtwRecordSize(PrivateSize, &Record) || __builtin_mul_overflow(WriteCount, Record, &Records) ||
        __builtin_add_overflow(FTW_WRITE_HEADER_BYTES, Records, Size)) {
        return FALSE;
    }
    return TRUE;
}

FtwWriteHeader* EFIAPI FtwWriteHeaderAt(IN UINT8* WorkSpace, IN UINT64 WorkSpaceBytes, IN UINT64 Offset) {
    if (!FitsAt(WorkSpaceBytes, Offset, FTW_WRITE_HEADER_BYTES)) {
        return NULL;
    }
    return reinterpret_cast<FtwWriteHeader*>(WorkSpace + Offset);
}

// Next is where the records of this header end: 32 + 40 + 40 = 112 for a header at 32 with one
// record and no private data. It is not checked against the end of the work space, which is left
// to the caller.
BOOLEAN EFIAPI FtwNextWriteHeaderOffset(IN UINT8* WorkSpace, IN UINT64 WorkSpaceBytes, IN UINT64 Offset,
                                        OUT UINT64* Next) {
    const FtwWriteHeader* Header = FtwWriteHeaderAt(WorkSpace, WorkSpaceBytes, Offset);
    UINT64 Size = 0;
    if (Header == NULL || !FtwWriteSize(Header->WriteCount, Header->PrivateSize, &Size) ||
        __builtin_add_overflow(Offset, Size, Next)) {
        return FALSE;
    }
    return TRUE;
}

// Index is checked against the work space, not against WriteCount. HeaderOffset +
// FTW_WRITE_HEADER_BYTES cannot wrap, because the header look-up has already shown that the header
// fits.
FtwWriteRecord* EFIAPI FtwWriteRecordAt(IN UINT8* WorkSpace, IN UINT64 WorkSpaceBytes, IN UINT64 HeaderOffset,
                                        IN UINT64 Index) {
    const FtwWriteHeader* Header = FtwWriteHeaderAt(WorkSpace, WorkSpaceBytes, HeaderOffset);
    UINT64 RecordSize = 0;
    UINT64 Before = 0;
    UINT64 Offset = 0;
    if (Header == NULL || !FtwRecordSize(Header->PrivateSize, &RecordSize) ||
        __builtin_mul_overflow(Index, RecordSize, &Before) ||
        __builtin_add_overflow(HeaderOffset + FTW_WRITE_HEADER_BYTES, Before, &Offset) ||
        !FitsAt(WorkSpaceBytes, Offset, RecordSize)) {
        return NULL;
    }
    return reinterpret_cast<FtwWriteRecord*>(WorkSpace + Offset);
}

// HeaderOffset is set on failure too: to the last header reached, or to the first position if the
// signature is wrong.
EFI_STATUS EFIAPI FtwCurrentWriteHeaderFind(IN UINT8* WorkSpace, IN UINT64 WorkSpaceBytes,
                                            OUT UINT64* HeaderOffset) {
    *HeaderOffset = FTW_WORK_BLOCK_HEADER_BYTES;
    if (WorkSpaceBytes < FTW_WORK_BLOCK_HEADER_BYTES ||
        !CompareGuid(&reinterpret_cast<const FtwWorkBlockHeader*>(WorkSpace)->Signature,
                     &gMervoWorkingBlockSignatureGuid)) {
        return EFI_ABORTED;
    }
    UINT64 Offset = FTW_WORK_BLOCK_HEADER_BYTES;
    // Each round moves on by at least one header size, since sums that wrap are refused, so the
    // walk ends on any content.
    for (;;) {
        const FtwWriteHeader* Header = FtwWriteHeaderAt(WorkSpace, WorkSpaceBytes, Offset);
        if (Header == NULL) {
            return EFI_ABORTED;
        }
        *HeaderOffset = Offset;
        // A free header has no mark set, so the walk also stops at the erased space after the last
        // completed write.
        if (!FtwMarkIsSet(Header->State, FTW_COMPLETED_MARK)) {
            return EFI_SUCCESS;
        }
        UINT64 Next = 0;
        UINT64 NextEnd = 0;
        // The next header must fit with room to spare: one that would end exactly at the end does not.
        if (!FtwNextWriteHeaderOffset(WorkSpace, WorkSpaceBytes, Offset, &Next) ||
            __builtin_add_overflow(Next, FTW_WRITE_HEADER_BYTES, &NextEnd) || NextEnd >= WorkSpaceBytes) {
            return EFI_ABORTED;
        }
        Offset = Next;
    }
}

EFI_STATUS EFIAPI FtwCurrentWriteRecordFind(IN UINT8* WorkSpace, IN UINT64 WorkSpaceBytes,
                                            IN UINT64 HeaderOffset, OUT UINT64* RecordOffset) {
    const FtwWriteHeader* Header = FtwWriteHeaderAt(WorkSpace, WorkSpaceBytes, HeaderOffset);
    if (Header == NULL) {
        return EFI_ABORTED;
    }
    *RecordOffset = HeaderOffset + FTW_WRITE_HEADER_BYTES;
    // In a free header WriteCount reads as all ones and means nothing. The answer is then the
    // place where the first record would go.
    if (WriteHeaderIsFree(Header) || Header->WriteCount == 0) {
        return EFI_SUCCESS;
    }
    // If every record is target-written, the loop runs out and RecordOffset stays at the last one.
    for (UINT64 Index = 0; Index < Header->WriteCount; ++Index) {
        const FtwWriteRecord* Record = FtwWriteRecordAt(WorkSpace, WorkSpaceBytes, HeaderOffset, Index);
        if (Record == NULL) {
            return EFI_ABORTED;
        }
        *RecordOffset = static_cast<UINT64>(reinterpret_cast<const UINT8*>(Record) - WorkSpace);
        if (!FtwMarkIsSet(Record->State, FTW_TARGET_WRITTEN_MARK)) {
            break;
        }
    }
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FtwReferenceHeaderBuild(OUT FtwWorkBlockHeader* Header, IN UINT64 WorkSpaceBytes,
                                          IN FtwCrc32Function Crc32) {
    // The bytes not assigned below stay as erased flash would read, and the CRC covers them.
    SetMem(Header, sizeof(*Header), 0xFF);
    GuidCopy(&Header->Signature, &gMervoWorkingBlockSignatureGuid);
    Header->WriteQueueSize = WorkSpaceBytes - FTW_WORK_BLOCK_HEADER_BYTES;
    UINT32 Crc = 0;
    const EFI_STATUS Status = Crc32(Header, sizeof(*Header), &Crc);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    // Crc and State are filled in only after the sum, which therefore counts both as 0xFF. Setting
    // either one earlier would change the CRC.
    Header->Crc = Crc;
    Header->State = FtwMarkSet(0xFF, FTW_BLOCK_VALID_MARK);
    return EFI_SUCCESS;
}

// Setting a mark clears its bit: 0xFE is valid, 0xFF not yet marked, and 0xFC marked valid and
// then invalid.
BOOLEAN EFIAPI FtwWorkBlockStateValid(IN CONST FtwWorkBlockHeader* Header) {
    return FtwMarkIsSet(Header->State, FTW_BLOCK_VALID_MARK) &&
                   !FtwMarkIsSet(Header->State, FTW_BLOCK_INVALID_MARK)
               ? TRUE
               : FALSE;
}

BOOLEAN EFIAPI FtwWorkBlockSizeValid(IN CONST FtwWorkBlockHeader* Header, IN UINT64 WorkSpaceBytes) {
    UINT64 Total = 0;
    return !__builtin_add_overflow(Header->WriteQueueSize, FTW_WORK_BLOCK_HEADER_BYTES, &Total) &&
                   Total == WorkSpaceBytes
               ? TRUE
               : FALSE;
}

// Lba must be raised first, as the remainder then replaces Offset. A zero BlockSize leaves both as
// they were.
VOID EFIAPI FtwBlockOffsetReduce(IN OUT UINT64* Lba, IN OUT UINT64* Offset, IN UINT64 BlockSize) {
    if (BlockSize == 0) {
        return;
    }
    *Lba += *Offset / BlockSize;
    *Offset %= BlockSize;
}
