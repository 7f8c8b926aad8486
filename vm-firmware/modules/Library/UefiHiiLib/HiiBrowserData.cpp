// The form browser's uncommitted settings of a module's store, and config-access answers for forms without
// storage.
#include "Library/DebugLib.h"
#include "Library/HiiLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiServiceTables.h"
#include "Protocol/FormBrowser2.h"

namespace {

EFI_FORM_BROWSER2_PROTOCOL* mHiiFormBrowser2 = NULL;

} // namespace

EFI_STRING EFIAPI HiiBrowserDataGet(IN CONST EFI_GUID* VarStoreGuid, IN CONST CHAR16* VarStoreName,
                                    IN CONST EFI_STRING SetResultsData OPTIONAL) {
    if (mHiiFormBrowser2 == NULL) {
        EFI_GUID Guid = gEfiFormBrowser2ProtocolGuid;
        if (EFI_ERROR(gBS->LocateProtocol(&Guid, NULL, reinterpret_cast<VOID**>(&mHiiFormBrowser2)))) {
            mHiiFormBrowser2 = NULL;
            return NULL;
        }
    }
    UINTN Size = 0;
    if (SetResultsData != NULL) {
        EFI_STATUS Status = mHiiFormBrowser2->BrowserCallback(mHiiFormBrowser2, &Size, SetResultsData, FALSE,
                                                              VarStoreGuid, VarStoreName);
        return EFI_ERROR(Status) ? NULL : SetResultsData;
    }
    CHAR16 Probe = 0;
    EFI_STATUS Status =
        mHiiFormBrowser2->BrowserCallback(mHiiFormBrowser2, &Size, &Probe, TRUE, VarStoreGuid, VarStoreName);
    if (Status == EFI_SUCCESS) {
        return static_cast<EFI_STRING>(PoolAllocateZeroed(sizeof(CHAR16)));
    }
    if (Status != EFI_BUFFER_TOO_SMALL) {
        return NULL;
    }
    // The size the browser reports is in bytes, terminator included.
    auto* Results = static_cast<EFI_STRING>(PoolAllocateZeroed(Size));
    if (Results == NULL) {
        return NULL;
    }
    if (EFI_ERROR(mHiiFormBrowser2->BrowserCallback(mHiiFormBrowser2, &Size, Results, TRUE, VarStoreGuid,
                                                    VarStoreName))) {
        PoolFree(Results);
        return NULL;
    }
    return Results;
}

EFI_STATUS EFIAPI ExtractConfigNotFound(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This,
                                        IN CONST EFI_STRING Request, OUT EFI_STRING* Progress,
                                        OUT EFI_STRING* Results) {
    (void)This;
    if (Progress == NULL || Results == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    *Progress = Request;
    return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI RouteConfigNotFound(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This,
                                      IN CONST EFI_STRING Configuration, OUT EFI_STRING* Progress) {
    (void)This;
    if (Configuration == NULL || Progress == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    *Progress = Configuration;
    return EFI_NOT_FOUND;
}
