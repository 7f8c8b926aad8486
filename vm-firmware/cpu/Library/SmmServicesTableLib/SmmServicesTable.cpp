/*
 * Looks up the SMM base protocol and keeps the system table it hands out in gSmst, with gMmst as a
 * second name for the same table. The MM constructor runs the SMM one only while gSmst is still
 * NULL, so an earlier lookup is reused. Code that calls SMM services through either pointer has to
 * come after them.
 */
#include "Library/DebugLib.h"
#include "Library/SmmServicesTableLib.h"
#include "Library/UefiServiceTables.h"
#include "Protocol/SmmBase2.h"

EFI_SMM_SYSTEM_TABLE2* gSmst = NULL;
EFI_MM_SYSTEM_TABLE* gMmst = NULL;

RETURN_STATUS EFIAPI SmmServicesTableLibConstructor(IN EFI_HANDLE, IN EFI_SYSTEM_TABLE* SystemTable) {
    EFI_SMM_BASE2_PROTOCOL* InternalSmmBase2 = NULL;
    EFI_STATUS Status = SystemTable->BootServices->LocateProtocol(
        const_cast<EFI_GUID*>(&gEfiSmmBase2ProtocolGuid), NULL, reinterpret_cast<VOID**>(&InternalSmmBase2));
    ASSERT_EFI_ERROR(Status);
    if (InternalSmmBase2 == NULL) {
        ReportAssert(__FILE__, __LINE__, "InternalSmmBase2 != ((void *) 0)");
        return EFI_NOT_FOUND;
    }
    InternalSmmBase2->GetSmstLocation(InternalSmmBase2, &gSmst);
    if (gSmst == NULL) {
        ReportAssert(__FILE__, __LINE__, "gSmst != ((void *) 0)");
    }
    return EFI_SUCCESS;
}

RETURN_STATUS EFIAPI MmServicesTableLibConstructor(IN EFI_HANDLE ImageHandle,
                                                   IN EFI_SYSTEM_TABLE* SystemTable) {
    if (gSmst == NULL) {
        SmmServicesTableLibConstructor(ImageHandle, SystemTable);
    }
    gMmst = gSmst;
    return EFI_SUCCESS;
}
