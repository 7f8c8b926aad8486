// Verification of a file before it runs: the first security PPI decides; without one, a signed image whose
// test was not made or failed is refused and everything else may run.
#include "PhaseOneKernel.h"

const EFI_PEI_NOTIFY_DESCRIPTOR gSecurityNotifyDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID*>(&gEfiPeiSecurity2PpiGuid), SecurityPpiArrival};

EFI_STATUS EFIAPI SecurityPpiArrival(IN EFI_PEI_SERVICES** PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR*,
                                     IN VOID* Ppi) {
    CoreInstance* Instance = CORE_INSTANCE_FROM_SERVICES(PeiServices);
    if (Instance->SecurityPpi == NULL) {
        Instance->SecurityPpi = static_cast<EFI_PEI_SECURITY2_PPI*>(Ppi);
    }
    return EFI_SUCCESS;
}

EFI_STATUS PeimVerify(CoreInstance* Instance, EFI_PEI_FV_HANDLE VolumeHandle, EFI_PEI_FILE_HANDLE FileHandle,
                      UINT32 AuthenticationStatus) {
    if (Instance->SecurityPpi != NULL) {
        BOOLEAN DeferExecution = FALSE;
        const EFI_STATUS Status = Instance->SecurityPpi->AuthenticationState(
            const_cast<CONST EFI_PEI_SERVICES**>(&Instance->ServicesPointer), Instance->SecurityPpi,
            AuthenticationStatus, VolumeHandle, FileHandle, &DeferExecution);
        return DeferExecution ? EFI_SECURITY_VIOLATION : Status;
    }
    if ((AuthenticationStatus & EFI_AUTH_STATUS_IMAGE_SIGNED) != 0 &&
        (AuthenticationStatus & (EFI_AUTH_STATUS_NOT_TESTED | EFI_AUTH_STATUS_TEST_FAILED)) != 0) {
        return EFI_SECURITY_VIOLATION;
    }
    return EFI_NOT_FOUND;
}
