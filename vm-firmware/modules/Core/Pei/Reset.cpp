// The reset services: they call the platform's reset PPIs and report a missing one.
#include "Ppi/Reset.h"
#include "Library/PeiReportStatusCodeLib.h"
#include "PhaseOneKernel.h"

namespace {
// Each service looks its PPI up at call time, so one installed later is still found.
// PeiResetSystem tries PeiResetSystem2 first and goes on to the older reset PPI only if that call
// comes back.
constexpr EFI_STATUS_CODE_TYPE kErrorMinor = EFI_ERROR_CODE | 0x40000000;
constexpr EFI_STATUS_CODE_VALUE kResetNotAvailable = 0x03021000;
} // namespace

VOID EFIAPI PeiResetSystem2(IN EFI_RESET_TYPE ResetType, IN EFI_STATUS ResetStatus, IN UINTN DataSize,
                            IN VOID* ResetData) {
    CONST EFI_PEI_SERVICES** PeiServices = PeiServicesPointerGet();
    EFI_PEI_RESET2_PPI* Reset2 = NULL;
    if (!EFI_ERROR(
            PeiLocatePpi(PeiServices, &gEfiPeiReset2PpiGuid, 0, NULL, reinterpret_cast<VOID**>(&Reset2)))) {
        Reset2->ResetSystem(ResetType, ResetStatus, DataSize, ResetData);
        return;
    }
    StatusCodeReportPlain(kErrorMinor, kResetNotAvailable);
}

EFI_STATUS EFIAPI PeiResetSystem(IN CONST EFI_PEI_SERVICES** PeiServices) {
    // Returns if the Reset2 PPI is absent, which has then been reported once already, or if its
    // reset call came back. With neither PPI installed, kResetNotAvailable is thus reported twice.
    PeiResetSystem2(EfiResetCold, EFI_SUCCESS, 0, NULL);
    EFI_PEI_RESET_PPI* Reset = NULL;
    if (!EFI_ERROR(
            PeiLocatePpi(PeiServices, &gEfiPeiResetPpiGuid, 0, NULL, reinterpret_cast<VOID**>(&Reset)))) {
        return Reset->ResetSystem(PeiServices);
    }
    StatusCodeReportPlain(kErrorMinor, kResetNotAvailable);
    return EFI_NOT_AVAILABLE_YET;
}
