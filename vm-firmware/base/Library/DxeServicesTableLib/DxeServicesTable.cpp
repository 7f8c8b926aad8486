/*
 * Looks up the DXE services table among the system configuration tables when the constructor runs
 * and keeps it in gDS.
 */
#include "Library/DebugLib.h"
#include "Library/DxeServicesTableLib.h"
#include "Library/UefiLib.h"

EFI_DXE_SERVICES* gDS = NULL;

RETURN_STATUS EFIAPI DxeServicesTableLibConstructor(IN EFI_HANDLE, IN EFI_SYSTEM_TABLE*) {
    const EFI_STATUS Status = SystemConfigTableFind(&gEfiDxeServicesTableGuid, reinterpret_cast<VOID**>(&gDS));
    ASSERT_EFI_ERROR(Status);
    ASSERT(gDS != ((void *) 0));
    return Status;
}
