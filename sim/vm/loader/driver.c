/* A boot-service driver image (subsystem 11): the boot manager must not boot it as an application. */
#include "efi_minimal.h"

EFI_STATUS EfiMain(EFI_HANDLE image, EFI_SYSTEM_TABLE* system) {
    (void)image;
    if (system->ConOut != 0) {
        system->ConOut->OutputString(system->ConOut, u"Driver: started\r\n");
    }
    return EFI_SUCCESS;
}
