/*
 * Looks up the HII protocols once, when the library is constructed, and publishes them through
 * global pointers that other code can read directly. String, database and config routing are
 * treated as required, so a failed lookup asserts. Font and image are optional: their absence
 * leaves the pointer NULL, and users must test for that.
 */
#include "Library/UefiHiiServicesLib.h"

#include "Library/DebugLib.h"
#include "Library/UefiServiceTables.h"

EFI_HII_STRING_PROTOCOL* gHiiString = NULL;
EFI_HII_DATABASE_PROTOCOL* gHiiDatabase = NULL;
EFI_HII_CONFIG_ROUTING_PROTOCOL* gHiiConfigRouting = NULL;
EFI_HII_FONT_PROTOCOL* gHiiFont = NULL;
EFI_HII_IMAGE_PROTOCOL* gHiiImage = NULL;

namespace {

EFI_STATUS Locate(const EFI_GUID& ProtocolGuid, VOID** Interface) {
    // LocateProtocol takes a non-const GUID pointer, so a local copy lets callers pass const
    // references.
    EFI_GUID Guid = ProtocolGuid;
    return gBS->LocateProtocol(&Guid, NULL, Interface);
}

} // namespace

EFI_STATUS EFIAPI HiiServicesLibConstructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable) {
    (void)ImageHandle;
    (void)SystemTable;
    EFI_STATUS Status = Locate(gEfiHiiStringProtocolGuid, reinterpret_cast<VOID**>(&gHiiString));
    ASSERT_EFI_ERROR(Status);
    Status = Locate(gEfiHiiDatabaseProtocolGuid, reinterpret_cast<VOID**>(&gHiiDatabase));
    ASSERT_EFI_ERROR(Status);
    Status = Locate(gEfiHiiConfigRoutingProtocolGuid, reinterpret_cast<VOID**>(&gHiiConfigRouting));
    ASSERT_EFI_ERROR(Status);
    if (EFI_ERROR(Locate(gEfiHiiFontProtocolGuid, reinterpret_cast<VOID**>(&gHiiFont)))) {
        gHiiFont = NULL;
    }
    if (EFI_ERROR(Locate(gEfiHiiImageProtocolGuid, reinterpret_cast<VOID**>(&gHiiImage)))) {
        gHiiImage = NULL;
    }
    return EFI_SUCCESS;
}
