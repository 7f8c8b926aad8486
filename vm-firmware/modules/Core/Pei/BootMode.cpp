// The boot mode, kept in the phase hand-off HOB.
#include "PhaseOneKernel.h"

// Reads through the instance on every call and keeps no copy, so a mode stored by PeiSetBootMode
// shows at once in the dispatcher's S3 resume checks.
EFI_BOOT_MODE CoreBootMode(const CoreInstance* Instance) {
    return Instance->HobList->BootMode;
}

EFI_STATUS EFIAPI PeiGetBootMode(IN CONST EFI_PEI_SERVICES** PeiServices, OUT EFI_BOOT_MODE* BootMode) {
    CoreInstance* Instance = CORE_INSTANCE_FROM_SERVICES(PeiServices);
    // A null output pointer is refused before anything is written.
    if (BootMode == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    *BootMode = Instance->HobList->BootMode;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PeiSetBootMode(IN CONST EFI_PEI_SERVICES** PeiServices, IN EFI_BOOT_MODE BootMode) {
    CoreInstance* Instance = CORE_INSTANCE_FROM_SERVICES(PeiServices);
    Instance->HobList->BootMode = BootMode;
    return EFI_SUCCESS;
}
