// The fault-tolerant-write work space format. The sizes in write headers come from flash: every sum and
// product is checked, and a header that cannot be sized or that runs past the work space counts as not
// fitting, so that no walk wraps, loops or reads past the copy.
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/SafeWriteWorkSpaceLib.h"

namespace {

constexpr UINT64 kFirstHeaderOffset = sizeof(FTW_WORK_BLOCK_HEADER);

// Headers lie at any byte offset: they are read by copy.
FTW_WRITE_HEADER HeaderAt(const UINT8* WorkSpace, UINT64 Offset) {
    FTW_WRITE_HEADER Header;
    CopyMem(&Header, WorkSpace + Offset, sizeof(Header));
    return Header;
}

// Offset + Size, when it does not wrap and stays at or below Limit.
BOOLEAN FitsAt(UINT64 Offset, UINT64 Size, UINT64 Limit, UINT64* End) {
    return !__builtin_add_overflow(Offset, Size, End) && *End <= Limit ? TRUE : FALSE;
}

} // namespace

EFI_STATUS EFIAPI FtwReferenceHeader(IN UINT64 WorkSpaceBytes, IN EFI_CALCULATE_CRC32 Crc32,
                                     OUT FTW_WORK_BLOCK_HEADER* Header) {
    if (Header == NULL || Crc32 == NULL || WorkSpaceBytes < sizeof(FTW_WORK_BLOCK_HEADER)) {
        return EFI_INVALID_PARAMETER;
    }
    SetMem(Header, sizeof(*Header), 0xFF);
    CopyMem(&Header->Signature, &gMervoWorkingBlockSignatureGuid, sizeof(EFI_GUID));
    Header->WriteQueueSize = WorkSpaceBytes - sizeof(FTW_WORK_BLOCK_HEADER);
    UINT32 Crc = 0;
    const EFI_STATUS Status = Crc32(Header, sizeof(*Header), &Crc);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    Header->Crc = Crc;
    Header->State = static_cast<UINT8>(0xFF & ~WORKING_BLOCK_VALID);
    return EFI_SUCCESS;
}

BOOLEAN EFIAPI FtwWorkSpaceHeaderIsValid(IN CONST FTW_WORK_BLOCK_HEADER* Header, IN UINT64 WorkSpaceBytes,
                                         IN EFI_CALCULATE_CRC32 Crc32) {
    FTW_WORK_BLOCK_HEADER Reference;
    if (Header == NULL || EFI_ERROR(FtwReferenceHeader(WorkSpaceBytes, Crc32, &Reference)) ||
        CompareMem(Header, &Reference, sizeof(Reference)) != 0) {
        DEBUG((DEBUG_INFO, "Ftw: Work block header check mismatch\n"));
        return FALSE;
    }
    return TRUE;
}

BOOLEAN EFIAPI FtwWriteHeaderSpan(IN CONST FTW_WRITE_HEADER* Header, OUT UINT64* Span) {
    UINT64 Record = 0, Records = 0;
    if (__builtin_add_overflow(UINT64{sizeof(FTW_WRITE_RECORD)}, Header->PrivateDataSize, &Record) ||
        __builtin_mul_overflow(Header->NumberOfWrites, Record, &Records) ||
        __builtin_add_overflow(UINT64{sizeof(FTW_WRITE_HEADER)}, Records, Span)) {
        return FALSE;
    }
    return TRUE;
}

EFI_STATUS EFIAPI FtwGetLastWriteHeader(IN CONST UINT8* WorkSpace, IN UINT64 WorkSpaceBytes,
                                        OUT UINT64* HeaderOffset) {
    *HeaderOffset = kFirstHeaderOffset;
    UINT64 End = 0;
    if (WorkSpaceBytes < kFirstHeaderOffset + sizeof(FTW_WRITE_HEADER) ||
        !CompareGuid(reinterpret_cast<const EFI_GUID*>(WorkSpace), &gMervoWorkingBlockSignatureGuid)) {
        return EFI_ABORTED;
    }
    UINT64 Offset = kFirstHeaderOffset;
    for (FTW_WRITE_HEADER Header = HeaderAt(WorkSpace, Offset); FtwMarkSet(Header.State, FTW_WRITE_COMPLETED);
         Header = HeaderAt(WorkSpace, Offset)) {
        UINT64 Span = 0, Next = 0;
        // The next header must fit whole, strictly before the end: its offset + 40 below the size.
        if (!FtwWriteHeaderSpan(&Header, &Span) || !FitsAt(Offset, Span, WorkSpaceBytes, &Next) ||
            !FitsAt(Next, sizeof(FTW_WRITE_HEADER), WorkSpaceBytes, &End) || End == WorkSpaceBytes) {
            *HeaderOffset = Offset;
            return EFI_ABORTED;
        }
        Offset = Next;
    }
    *HeaderOffset = Offset;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FtwGetLastWriteRecord(IN CONST UINT8* WorkSpace, IN UINT64 WorkSpaceBytes,
                                        IN UINT64 HeaderOffset, OUT UINT64* RecordOffset) {
    UINT64 HeaderEnd = 0, Span = 0, End = 0;
    if (!FitsAt(HeaderOffset, sizeof(FTW_WRITE_HEADER), WorkSpaceBytes, &HeaderEnd)) {
        return EFI_ABORTED;
    }
    const FTW_WRITE_HEADER Header = HeaderAt(WorkSpace, HeaderOffset);
    *RecordOffset = HeaderEnd;
    if (Header.NumberOfWrites == 0 || !FtwMarkSet(Header.State, FTW_HEADER_ALLOCATED)) {
        return EFI_SUCCESS; // free, or a sequence without records: the position after the header
    }
    if (!FtwWriteHeaderSpan(&Header, &Span) || !FitsAt(HeaderOffset, Span, WorkSpaceBytes, &End)) {
        return EFI_ABORTED;
    }
    const UINT64 RecordSize = sizeof(FTW_WRITE_RECORD) + Header.PrivateDataSize;
    UINT64 Offset = HeaderEnd;
    for (UINT64 Index = 0; Index < Header.NumberOfWrites; ++Index, Offset += RecordSize) {
        *RecordOffset = Offset;
        if (!FtwMarkSet(WorkSpace[Offset], FTW_TARGET_WRITTEN)) {
            return EFI_SUCCESS;
        }
    }
    return EFI_SUCCESS; // every record written: the last one is current
}
