// The form browser's uncommitted settings of a module's store, and config-access answers for forms without
// storage.
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/HiiLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/PrintLib.h"
#include "Library/UefiHiiServicesLib.h"
#include "Library/UefiServiceTables.h"
#include "Protocol/FormBrowser2.h"

namespace {

// Moves a store's settings between the form browser, which holds them as configuration text, and a
// driver's binary block. HiiBrowserDataGet talks to the browser in both directions, through a
// protocol pointer that is looked up on first use and then kept here. HiiBrowserBlockGet and
// HiiBrowserBlockSet build on it and let the routing protocol convert between text and bytes. The
// two NotFound functions are fixed answers that touch no store.
EFI_FORM_BROWSER2_PROTOCOL* mHiiFormBrowser2 = NULL;

// The browser is handed text without a header, while the conversions here work on text that starts
// with one. This placeholder is put in front for the conversion and cut off again before the text
// goes to the browser.
constexpr CHAR16 kDummyHeader[] = u"GUID=00000000000000000000000000000000&NAME=0000&PATH=00";

} // namespace

// With SetResultsData NULL the result is a new pool string that the caller frees. Otherwise the
// text is sent to the browser and the same pointer comes back, so there is nothing extra to free.
// NULL means failure in both cases.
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
    // Size is still 0, so this first call serves to learn the needed size; Probe only supplies a
    // valid address.
    CHAR16 Probe = 0;
    EFI_STATUS Status =
        mHiiFormBrowser2->BrowserCallback(mHiiFormBrowser2, &Size, &Probe, TRUE, VarStoreGuid, VarStoreName);
    // Success at size 0 means there is no text. An empty string is returned so that NULL keeps its
    // meaning of failure.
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

// Progress at the start of Request tells the caller that no part of it was processed.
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
    // A missing Configuration is an error here, whereas ExtractConfigNotFound accepts a NULL
    // Request.
    if (Configuration == NULL || Progress == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    *Progress = Configuration;
    return EFI_NOT_FOUND;
}

BOOLEAN EFIAPI HiiBrowserBlockGet(IN CONST EFI_GUID* VarStoreGuid, IN CONST CHAR16* VarStoreName,
                                  IN OUT UINT8* Block, IN UINTN Size) {
    EFI_STRING Data = HiiBrowserDataGet(VarStoreGuid, VarStoreName, NULL);
    if (Data == NULL) {
        return FALSE;
    }
    BOOLEAN Done = FALSE;
    // Both sizes include a terminator; the spare one makes room for the "&" between header and
    // data.
    const UINTN ResponseSize = sizeof(kDummyHeader) + StrSize(Data);
    auto* Response = static_cast<CHAR16*>(PoolAllocateZeroed(ResponseSize));
    // The conversion works on a copy, so a failure leaves Block as it was. Since the copy starts
    // with the current contents, bytes that the text does not mention keep their values.
    auto* Copy = static_cast<UINT8*>(PoolAllocateCopy(Size, Block));
    if (Response != NULL && Copy != NULL) {
        WideFormat(Response, ResponseSize, u"%s&%s", kDummyHeader, Data);
        // ConfigToBlock may change the size it is given, so Size stays apart for the final copy.
        UINTN BlockSize = Size;
        EFI_STRING Progress = NULL;
        if (!EFI_ERROR(
                gHiiConfigRouting->ConfigToBlock(gHiiConfigRouting, Response, Copy, &BlockSize, &Progress))) {
            CopyMem(Block, Copy, Size);
            Done = TRUE;
        }
    }
    if (Copy != NULL) {
        PoolFree(Copy);
    }
    if (Response != NULL) {
        PoolFree(Response);
    }
    PoolFree(Data);
    return Done;
}

BOOLEAN EFIAPI HiiBrowserBlockSet(IN CONST EFI_GUID* VarStoreGuid, IN CONST CHAR16* VarStoreName,
                                  IN CONST UINT8* Block, IN UINTN Size) {
    // The 32 extra characters are 16 for "&OFFSET=0&WIDTH=" and 16 digits; the terminator is
    // already in sizeof(kDummyHeader).
    const UINTN RequestSize = sizeof(kDummyHeader) + 32 * sizeof(CHAR16);
    auto* Request = static_cast<CHAR16*>(PoolAllocateZeroed(RequestSize));
    if (Request == NULL) {
        return FALSE;
    }
    WideFormat(Request, RequestSize, u"%s&OFFSET=0&WIDTH=%016LX", kDummyHeader, static_cast<UINT64>(Size));
    EFI_STRING Config = NULL;
    EFI_STRING Progress = NULL;
    BOOLEAN Done = FALSE;
    if (!EFI_ERROR(gHiiConfigRouting->BlockToConfig(gHiiConfigRouting, Request, const_cast<UINT8*>(Block),
                                                    Size, &Config, &Progress)) &&
        Config != NULL) {
        // The header has 55 characters, so the block data starts at index 56.
        const UINTN Skip = WideStrLength(kDummyHeader) + 1; // the header and its "&"
        // Text no longer than Skip carries no settings and counts as failure. On success the call
        // returns a pointer into Config, so it is only compared with NULL, and Config is freed
        // afterwards.
        Done = WideStrLength(Config) > Skip &&
               HiiBrowserDataGet(VarStoreGuid, VarStoreName, Config + Skip) != NULL;
        PoolFree(Config);
    }
    PoolFree(Request);
    return Done;
}
