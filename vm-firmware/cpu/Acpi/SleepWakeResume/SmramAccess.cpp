// The SMRAM of the S3 resume: the ACPI variable HOB that says SMM prepared the resume, and the regions
// opened, closed or locked through the MM access PPI.
#include "Library/PeiHobLib.h"
#include "Library/PeiServicesLib.h"
#include "Ppi/MmAccess.h"
#include "S3Resume.h"

CONST VOID* EFIAPI AcpiVariableSmramDescriptor() {
    VOID* Hob = FirstGuidHobFind(&gEfiAcpiVariableGuid);
    if (Hob == NULL || static_cast<EFI_HOB_GENERIC_HEADER*>(Hob)->HobLength <
                           sizeof(EFI_HOB_GUID_TYPE) + sizeof(EFI_SMRAM_DESCRIPTOR)) {
        return NULL;
    }
    return static_cast<UINT8*>(Hob) + sizeof(EFI_HOB_GUID_TYPE);
}

VOID EFIAPI SmramRegionsApply(IN SMRAM_ACTION Action) {
    EFI_PEI_MM_ACCESS_PPI* Access = NULL;
    if (EFI_ERROR(PeiPpiLocate(&gEfiPeiMmAccessPpiGuid, 0, NULL, reinterpret_cast<VOID**>(&Access)))) {
        return;
    }
    auto** Services = const_cast<EFI_PEI_SERVICES**>(PeiServicesPointerGet());
    const EFI_PEI_MM_OPEN Apply = Action == SmramOpen    ? Access->Open
                                  : Action == SmramClose ? Access->Close
                                                         : Access->Lock;
    for (UINTN Index = 0; !EFI_ERROR(Apply(Services, Access, Index)); ++Index) {
    }
}
