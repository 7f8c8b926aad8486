/*
 * Sends status codes to the status code runtime protocol, which is located through boot services
 * when first needed and then kept in a module global. Every report goes through StatusCodeReport:
 * the progress form passes no data, while the extended form first builds a record of header and
 * payload, on the stack or in pool. The record lives only for the duration of the report.
 */
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/ReportStatusCodeLib.h"
#include "Library/StackCheckLib.h"
#include "Library/StatusCodeTypeLib.h"
#include "Library/UefiServiceTables.h"

namespace {

EFI_STATUS_CODE_PROTOCOL* mStatusCode = NULL;
constexpr UINTN kStackDataBytes = 512;

} // namespace

BOOLEAN EFIAPI StatusErrorCodeEnabled() {
    return TRUE;
}
BOOLEAN EFIAPI StatusDebugCodeEnabled() {
    return TRUE;
}

// The type filter runs before the lookup, so a type that is not reported never causes a protocol
// search.
EFI_STATUS EFIAPI StatusCodeReport(IN EFI_STATUS_CODE_TYPE Type, IN EFI_STATUS_CODE_VALUE Value,
                                   IN CONST EFI_GUID* CallerId OPTIONAL,
                                   IN EFI_STATUS_CODE_DATA* Data OPTIONAL) {
    if (!StatusCodeTypeReported(Type)) {
        return EFI_UNSUPPORTED;
    }
    // A failed lookup leaves the cache NULL, so the next report searches again. Once the pointer
    // is set, gBS is no longer consulted here.
    if (mStatusCode == NULL && gBS != NULL) {
        VOID* Protocol = NULL;
        if (!EFI_ERROR(gBS->LocateProtocol(const_cast<EFI_GUID*>(&gEfiStatusCodeRuntimeProtocolGuid), NULL,
                                           &Protocol))) {
            mStatusCode = static_cast<EFI_STATUS_CODE_PROTOCOL*>(Protocol);
        }
    }
    if (mStatusCode == NULL) {
        return EFI_UNSUPPORTED;
    }
    return mStatusCode->ReportStatusCode(Type, Value, 0, CallerId, Data);
}

EFI_STATUS EFIAPI StatusCodeReportProgress(IN EFI_STATUS_CODE_VALUE Value) {
    return StatusCodeReport(EFI_PROGRESS_CODE, Value, &gEfiCallerIdGuid, NULL);
}

EFI_STATUS EFIAPI StatusCodeReportEx(IN EFI_STATUS_CODE_TYPE Type, IN EFI_STATUS_CODE_VALUE Value,
                                     IN CONST EFI_GUID* DataType OPTIONAL,
                                     IN CONST VOID* ExtendedData OPTIONAL, IN UINTN ExtendedDataSize) {
    // Pointer and size have to agree: either both describe data or both are empty.
    ASSERT(!((ExtendedData == ((void *) 0)) && (ExtendedDataSize != 0)));
    ASSERT(!((ExtendedData != ((void *) 0)) && (ExtendedDataSize == 0)));
    // The data header's size field is 16 bits wide: larger data cannot be described.
    if (ExtendedDataSize > MAX_UINT16 - sizeof(EFI_STATUS_CODE_DATA)) {
        return EFI_INVALID_PARAMETER;
    }
    // The record lives on the stack: the guard copy is compared before the function returns.
    const UINT64 StackGuard = StackGuardValue();
    alignas(8) UINT8 StackRecord[sizeof(EFI_STATUS_CODE_DATA) + kStackDataBytes];
    EFI_STATUS_CODE_DATA* Record = reinterpret_cast<EFI_STATUS_CODE_DATA*>(StackRecord);
    BOOLEAN FromPool = FALSE;
    if (ExtendedDataSize > kStackDataBytes) {
        // Without pool services, payloads of up to 512 bytes can still be reported from the stack;
        // larger ones end here.
        if (gBS == NULL || gBS->AllocatePool == NULL || gBS->FreePool == NULL) {
            return EFI_UNSUPPORTED;
        }
        // Boot services offer no call that reads the current TPL, so it is learned by raising to
        // the highest level and restoring at once. Pool may not be allocated above TPL_NOTIFY.
        const EFI_TPL Tpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
        gBS->RestoreTPL(Tpl);
        if (Tpl > TPL_NOTIFY) {
            return EFI_OUT_OF_RESOURCES;
        }
        VOID* Pool = NULL;
        if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, sizeof(EFI_STATUS_CODE_DATA) + ExtendedDataSize,
                                        &Pool))) {
            return EFI_OUT_OF_RESOURCES;
        }
        Record = static_cast<EFI_STATUS_CODE_DATA*>(Pool);
        FromPool = TRUE;
    }
    Record->HeaderSize = sizeof(EFI_STATUS_CODE_DATA);
    // The cast loses nothing: with a 20-byte header the check above lets through at most 65515.
    Record->Size = static_cast<UINT16>(ExtendedDataSize);
    CopyMem(&Record->Type, DataType != NULL ? DataType : &gEfiStatusCodeSpecificDataGuid, sizeof(EFI_GUID));
    if (ExtendedDataSize != 0) {
        CopyMem(Record + 1, ExtendedData, ExtendedDataSize);
    }
    const EFI_STATUS Status = StatusCodeReport(Type, Value, &gEfiCallerIdGuid, Record);
    if (FromPool) {
        gBS->FreePool(Record);
    }
    StackGuardCheck(StackGuard);
    return Status;
}
