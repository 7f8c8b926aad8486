// Status-code reports of a PEI module, through the ReportStatusCode service.
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/PeiReportStatusCodeLib.h"
#include "Library/PeiServicesLib.h"
#include "Library/StatusCodeTypeLib.h"

// Sends status codes to the ReportStatusCode entry of the PEI services table. The plain and the
// with-data variants fill in the caller GUID and instance 0 and end in StatusCodeReport, which
// drops types that StatusCodeTypeReported rejects before it looks up the services pointer.
BOOLEAN EFIAPI StatusErrorCodeEnabled() {
    return TRUE;
}

BOOLEAN EFIAPI StatusDebugCodeEnabled() {
    return TRUE;
}

EFI_STATUS EFIAPI StatusCodeReport(IN EFI_STATUS_CODE_TYPE Type, IN EFI_STATUS_CODE_VALUE Value,
                                   IN UINT32 Instance, IN CONST EFI_GUID* CallerId OPTIONAL,
                                   IN CONST EFI_STATUS_CODE_DATA* ExtendedData OPTIONAL) {
    if (!StatusCodeTypeReported(Type)) {
        return EFI_UNSUPPORTED;
    }
    CONST EFI_PEI_SERVICES** PeiServices = PeiServicesPointerGet();
    const EFI_STATUS Status =
        (*PeiServices)->ReportStatusCode(PeiServices, Type, Value, Instance, CallerId, ExtendedData);
    // EFI_NOT_AVAILABLE_YET counts as success, so a report made too early does not look like a
    // failure to the caller; other errors pass through.
    return Status == EFI_NOT_AVAILABLE_YET ? EFI_SUCCESS : Status;
}

EFI_STATUS EFIAPI StatusCodeReportPlain(IN EFI_STATUS_CODE_TYPE Type, IN EFI_STATUS_CODE_VALUE Value) {
    return StatusCodeReport(Type, Value, 0, &gEfiCallerIdGuid, NULL);
}

EFI_STATUS EFIAPI StatusCodeReportWithData(IN EFI_STATUS_CODE_TYPE Type, IN EFI_STATUS_CODE_VALUE Value,
                                           IN CONST VOID* Data, IN UINTN Size) {
    ASSERT(Size <= STATUS_CODE_MAX_EXTENDED_DATA);
    // Data may be NULL only with a zero Size; the record then consists of the header alone.
    if (Size > STATUS_CODE_MAX_EXTENDED_DATA || (Data == NULL && Size != 0)) {
        return EFI_INVALID_PARAMETER;
    }
    // The record lives on this stack frame, so it is valid only until the report call returns.
    alignas(8) UINT8 Record[sizeof(EFI_STATUS_CODE_DATA) + STATUS_CODE_MAX_EXTENDED_DATA];
    auto* Header = reinterpret_cast<EFI_STATUS_CODE_DATA*>(Record);
    // HeaderSize tells the receiver where the payload starts, so it must match the offset used by
    // the copy below.
    Header->HeaderSize = sizeof(EFI_STATUS_CODE_DATA);
    Header->Size = static_cast<UINT16>(Size);
    CopyMem(&Header->Type, &gEfiStatusCodeSpecificDataGuid, sizeof(EFI_GUID));
    if (Size != 0) {
        CopyMem(Record + sizeof(EFI_STATUS_CODE_DATA), Data, Size);
    }
    return StatusCodeReport(Type, Value, 0, &gEfiCallerIdGuid, Header);
}
