// The ReportStatusCode service: reports go to the platform's progress-code PPI once it is installed.
#include "Ppi/StatusCode.h"
#include "PhaseOneKernel.h"

// Looks the PPI up on each call instead of keeping a pointer, so reports made too early get
// EFI_NOT_AVAILABLE_YET; later ones are passed on unchanged and the PPI's own status is returned.
EFI_STATUS EFIAPI PeiReportStatusCode(IN CONST EFI_PEI_SERVICES** PeiServices, IN EFI_STATUS_CODE_TYPE Type,
                                      IN EFI_STATUS_CODE_VALUE Value, IN UINT32 Instance,
                                      IN CONST EFI_GUID* CallerId, IN CONST EFI_STATUS_CODE_DATA* Data) {
    EFI_PEI_PROGRESS_CODE_PPI* StatusCode = NULL;
    if (EFI_ERROR(PeiLocatePpi(PeiServices, &gEfiPeiStatusCodePpiGuid, 0, NULL,
                               reinterpret_cast<VOID**>(&StatusCode)))) {
        return EFI_NOT_AVAILABLE_YET;
    }
    return StatusCode->ReportStatusCode(PeiServices, Type, Value, Instance, CallerId, Data);
}
