// The fault-tolerant-write work space: sizes, element look-up with bounds, the current header and record,
// and the reference header.
#include "Library/BaseMemoryLib.h"
#include "Library/FtwWorkBlockLib.h"

namespace {

BOOLEAN FitsAt(UINT64 WorkSpaceBytes, UINT64 Offset, UINT64 Size) {
    return Offset <= WorkSpaceBytes && Size <= WorkSpaceBytes - Offset ? TRUE : FALSE;
}

BOOLEAN WriteHeaderIsFree(const FTW_WRITE_HEADER* Header) {
    const auto* Bytes = reinterpret_cast<const UINT8*>(Header);
    for (UINTN Index = 0; Index < sizeof(FTW_WRITE_HEADER); ++Index) {
        if (Bytes[Index] != 0xFF) {
            return FALSE;
        }
    }
    return TRUE;
}

} // namespace

BOOLEAN EFIAPI FtwRecordSize(IN UINT64 PrivateSize, OUT UINT64* Size) {
    return __builtin_add_overflow(FTW_RECORD_BASE_SIZE, PrivateSize, Size) ? FALSE : TRUE;
}

BOOLEAN EFIAPI FtwWriteSize(IN UINT64 NumberOfWrites, IN UINT64 PrivateSize, OUT UINT64* Size) {
    UINT64 Record = 0;
    UINT64 Records = 0;
    if (!FtwRecordSize(PrivateSize, &Record) || __builtin_mul_overflow(NumberOfWrites, Record, &Records) ||
        __builtin_add_overflow(FTW_WRITE_HEADER_SIZE, Records, Size)) {
        return FALSE;
    }
    return TRUE;
}

FTW_WRITE_HEADER* EFIAPI FtwWriteHeaderAt(IN UINT8* WorkSpace, IN UINT64 WorkSpaceBytes, IN UINT64 Offset) {
    if (!FitsAt(WorkSpaceBytes, Offset, FTW_WRITE_HEADER_SIZE)) {
        return NULL;
    }
    return reinterpret_cast<FTW_WRITE_HEADER*>(WorkSpace + Offset);
}

BOOLEAN EFIAPI FtwNextWriteHeaderOffset(IN UINT8* WorkSpace, IN UINT64 WorkSpaceBytes, IN UINT64 Offset,
                                        OUT UINT64* Next) {
    const FTW_WRITE_HEADER* Header = FtwWriteHeaderAt(WorkSpace, WorkSpaceBytes, Offset);
    UINT64 Size = 0;
    if (Header == NULL || !FtwWriteSize(Header->NumberOfWrites, Header->PrivateDataSize, &Size) ||
        __builtin_add_overflow(Offset, Size, Next)) {
        return FALSE;
    }
    return TRUE;
}

FTW_WRITE_RECORD* EFIAPI FtwWriteRecordAt(IN UINT8* WorkSpace, IN UINT64 WorkSpaceBytes,
                                          IN UINT64 HeaderOffset, IN UINT64 Index) {
    const FTW_WRITE_HEADER* Header = FtwWriteHeaderAt(WorkSpace, WorkSpaceBytes, HeaderOffset);
    UINT64 RecordSize = 0;
    UINT64 Before = 0;
    UINT64 Offset = 0;
    if (Header == NULL || !FtwRecordSize(Header->PrivateDataSize, &RecordSize) ||
        __builtin_mul_overflow(Index, RecordSize, &Before) ||
        __builtin_add_overflow(HeaderOffset + FTW_WRITE_HEADER_SIZE, Before, &Offset) ||
        !FitsAt(WorkSpaceBytes, Offset, RecordSize)) {
        return NULL;
    }
    return reinterpret_cast<FTW_WRITE_RECORD*>(WorkSpace + Offset);
}

EFI_STATUS EFIAPI FtwCurrentWriteHeaderFind(IN UINT8* WorkSpace, IN UINT64 WorkSpaceBytes,
                                            OUT UINT64* HeaderOffset) {
    *HeaderOffset = FTW_WORK_BLOCK_HEADER_SIZE;
    if (WorkSpaceBytes < FTW_WORK_BLOCK_HEADER_SIZE ||
        !CompareGuid(&reinterpret_cast<const FTW_WORK_BLOCK_HEADER*>(WorkSpace)->Signature,
                     &gMervoWorkingBlockSignatureGuid)) {
        return EFI_ABORTED;
    }
    UINT64 Offset = FTW_WORK_BLOCK_HEADER_SIZE;
    for (;;) {
        const FTW_WRITE_HEADER* Header = FtwWriteHeaderAt(WorkSpace, WorkSpaceBytes, Offset);
        if (Header == NULL) {
            return EFI_ABORTED;
        }
        *HeaderOffset = Offset;
        if (!FtwMarkIsSet(Header->State, FTW_COMPLETED_STATE)) {
            return EFI_SUCCESS;
        }
        UINT64 Next = 0;
        UINT64 NextEnd = 0;
        // The next header must fit with room to spare: one that would end exactly at the end does not.
        if (!FtwNextWriteHeaderOffset(WorkSpace, WorkSpaceBytes, Offset, &Next) ||
            __builtin_add_overflow(Next, FTW_WRITE_HEADER_SIZE, &NextEnd) || NextEnd >= WorkSpaceBytes) {
            return EFI_ABORTED;
        }
        Offset = Next;
    }
}

EFI_STATUS EFIAPI FtwCurrentWriteRecordFind(IN UINT8* WorkSpace, IN UINT64 WorkSpaceBytes,
                                            IN UINT64 HeaderOffset, OUT UINT64* RecordOffset) {
    const FTW_WRITE_HEADER* Header = FtwWriteHeaderAt(WorkSpace, WorkSpaceBytes, HeaderOffset);
    if (Header == NULL) {
        return EFI_ABORTED;
    }
    *RecordOffset = HeaderOffset + FTW_WRITE_HEADER_SIZE;
    if (WriteHeaderIsFree(Header) || Header->NumberOfWrites == 0) {
        return EFI_SUCCESS;
    }
    for (UINT64 Index = 0; Index < Header->NumberOfWrites; ++Index) {
        const FTW_WRITE_RECORD* Record = FtwWriteRecordAt(WorkSpace, WorkSpaceBytes, HeaderOffset, Index);
        if (Record == NULL) {
            return EFI_ABORTED;
        }
        *RecordOffset = static_cast<UINT64>(reinterpret_cast<const UINT8*>(Record) - WorkSpace);
        if (!FtwMarkIsSet(Record->State, FTW_DEST_COMPLETED)) {
            break;
        }
    }
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FtwReferenceHeaderBuild(OUT FTW_WORK_BLOCK_HEADER* Header, IN UINT64 WorkSpaceBytes,
                                          IN FTW_CRC32_FUNCTION Crc32) {
    SetMem(Header, sizeof(*Header), 0xFF);
    GuidCopy(&Header->Signature, &gMervoWorkingBlockSignatureGuid);
    Header->WriteQueueSize = WorkSpaceBytes - FTW_WORK_BLOCK_HEADER_SIZE;
    UINT32 Crc = 0;
    const EFI_STATUS Status = Crc32(Header, sizeof(*Header), &Crc);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    Header->Crc = Crc;
    Header->WorkingBlockState = FtwMarkSet(0xFF, WORKING_BLOCK_VALID);
    return EFI_SUCCESS;
}

BOOLEAN EFIAPI FtwWorkBlockStateValid(IN CONST FTW_WORK_BLOCK_HEADER* Header) {
    return FtwMarkIsSet(Header->WorkingBlockState, WORKING_BLOCK_VALID) &&
                   !FtwMarkIsSet(Header->WorkingBlockState, WORKING_BLOCK_INVALID)
               ? TRUE
               : FALSE;
}

BOOLEAN EFIAPI FtwWorkBlockSizeValid(IN CONST FTW_WORK_BLOCK_HEADER* Header, IN UINT64 WorkSpaceBytes) {
    UINT64 Total = 0;
    return !__builtin_add_overflow(Header->WriteQueueSize, FTW_WORK_BLOCK_HEADER_SIZE, &Total) &&
                   Total == WorkSpaceBytes
               ? TRUE
               : FALSE;
}

VOID EFIAPI FtwBlockOffsetReduce(IN OUT UINT64* Lba, IN OUT UINT64* Offset, IN UINT64 BlockSize) {
    if (BlockSize == 0) {
        return;
    }
    *Lba += *Offset / BlockSize;
    *Offset %= BlockSize;
}
