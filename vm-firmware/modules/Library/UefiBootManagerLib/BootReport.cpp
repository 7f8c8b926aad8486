// Status codes of the boot path: a variable write that failed, and an option that could not be loaded or
// whose image failed.
#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/ReportStatusCodeLib.h"
#include "Library/UefiServiceTables.h"

#include "InternalBm.h"

namespace {

constexpr EFI_STATUS_CODE_VALUE kVariableWriteFailure = 0x03058002;
constexpr EFI_STATUS_CODE_VALUE kBootOptionClass = 0x03050000;
constexpr EFI_STATUS_CODE_TYPE kErrorMinor = 0x40000000 | EFI_ERROR_CODE;

} // namespace

EFI_STATUS EFIAPI VariableSetReported(IN CONST CHAR16* Name, IN CONST EFI_GUID* Guid, IN UINT32 Attributes,
                                      IN UINTN DataSize, IN CONST VOID* Data) {
    EFI_STATUS Status = gRT->SetVariable(const_cast<CHAR16*>(Name), const_cast<EFI_GUID*>(Guid), Attributes,
                                         DataSize, const_cast<VOID*>(Data));
    if (!EFI_ERROR(Status) || !StatusErrorCodeEnabled()) {
        return Status;
    }
    // The record: the vendor GUID, the name and data sizes, the status and attributes, then name and data.
    const UINTN NameSize = StrSize(Name);
    const UINTN RecordSize = 48 + NameSize + DataSize;
    auto* Record = static_cast<UINT8*>(PoolAllocateZeroed(RecordSize));
    if (Record != NULL) {
        const UINT64 NameSize64 = NameSize;
        const UINT64 DataSize64 = DataSize;
        CopyMem(Record, Guid, sizeof(EFI_GUID));
        CopyMem(Record + 16, &NameSize64, 8);
        CopyMem(Record + 24, &DataSize64, 8);
        CopyMem(Record + 32, &Status, 8);
        CopyMem(Record + 40, &Attributes, 4);
        CopyMem(Record + 48, Name, NameSize);
        if (DataSize != 0) {
            CopyMem(Record + 48 + NameSize, Data, DataSize);
        }
        StatusCodeReportEx(EFI_ERROR_CODE, kVariableWriteFailure, &gStatusCodeVariableWriteDataGuid, Record,
                           RecordSize);
        PoolFree(Record);
    }
    return Status;
}

VOID EFIAPI LoadFailureReport(IN UINT32 ErrorCode, IN EFI_STATUS FailureStatus) {
    if (!StatusErrorCodeEnabled()) {
        return;
    }
    UINT8 Data[12] = {};
    CopyMem(Data + 4, &FailureStatus, sizeof(FailureStatus));
    StatusCodeReportEx(kErrorMinor, kBootOptionClass | ErrorCode, NULL, Data, sizeof(Data));
}
