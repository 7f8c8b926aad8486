// The front page: its form set, the language selector, the entries of other modules' front-page form sets,
// "Continue" and "Reset", and the callback that acts on them.
#include "FrontMenu.h"
#include "FrontPageData.h"

#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/BootManagerUiLib.h"
#include "Library/DebugLib.h"
#include "Library/DevicePathLib.h"
#include "Library/FrontMenuUiLib.h"
#include "Library/HiiLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiHiiServicesLib.h"
#include "Library/UefiLib.h"
#include "Library/UefiServiceTables.h"

namespace {

// Builds the front page's menu at run time from the platform's language list and the form sets
// other modules have published, then acts on the user's choices. FrontPageInit installs the
// protocols and the packages, has the banner filled and calls FrontPageMenuBuild, which can run
// again to refresh the menu. The language list, the selector's options and the stored name ids
// share one order, so a position in gLanguageString is also the selector's value and the index
// into LanguageToken. FrontPageFree drops this state together with the package list.
HII_VENDOR_DEVICE_PATH mFrontPageHiiVendorDevicePath = {
    {{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}},
     {0x8E6D99EE, 0x7531, 0x48F8, {0x87, 0x45, 0x7F, 0x61, 0x44, 0x46, 0x8F, 0xF2}}},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}};

const CHAR8 kDefaultLanguageCodes[] = "en;fr;en-US;fr-FR";
constexpr UINTN kDriverListGrowth = 8;

CHAR8* gLanguageString = NULL;
// Position of the current language in gLanguageString. A menu build sets it when PlatformLang
// matches a code, and the callback sets it on a change; without a match it keeps its last value.
UINT8 mCurrentLanguageIndex = 0;
FRONT_PAGE_ENTRY* gHiiDriverList = NULL;

// String 1 of the front page's package in a language, or the code itself.
CHAR16* LanguageName(CONST CHAR8* Code) {
    // With no buffer and a size of 0 the first GetString only reports the size needed, through
    // EFI_BUFFER_TOO_SMALL; the second call fetches the text. The caller frees the returned name.
    UINTN Size = 0;
    CHAR16* Name = NULL;
    EFI_STATUS Status = gHiiString->GetString(gHiiString, Code, gFrontPagePrivate.HiiHandle,
                                              STR_LANGUAGE_NAME, Name, &Size, NULL);
    if (Status == EFI_BUFFER_TOO_SMALL) {
        Name = static_cast<CHAR16*>(PoolAllocateZeroed(Size));
        // clang-format off
        ASSERT(Name != ((void *) 0));
        // clang-format on
        Status = gHiiString->GetString(gHiiString, Code, gFrontPagePrivate.HiiHandle, STR_LANGUAGE_NAME, Name,
                                       &Size, NULL);
    }
    // A code without a name ends up here as well as a failed second fetch, so a half-used buffer
    // is released first. The code then serves as its own label.
    if (EFI_ERROR(Status)) {
        if (Name != NULL) {
            PoolFree(Name);
        }
        // AsciiStrSize counts the terminator, so "en" gives 3 characters and a buffer of 6 bytes.
        const UINTN Length = AsciiStrSize(Code);
        Name = static_cast<CHAR16*>(PoolAllocateZeroed(Length * sizeof(CHAR16)));
        // clang-format off
        ASSERT(Name != ((void *) 0));
        // clang-format on
        AsciiStrToUnicodeStrS(Code, Name, Length);
    }
    return Name;
}

// A text of another package list stored as a new front-page string; "Missing String" when it has none.
EFI_STRING_ID ForeignStringStore(EFI_HII_HANDLE Handle, EFI_STRING_ID Id) {
    CHAR16* Text = HiiStringFetch(Handle, Id);
    if (Text == NULL) {
        Text = HiiStringFetch(gStringPackHandle, STR_MISSING_STRING);
    }
    // Id 0 asks for a new string instead of replacing one. A stored id of 0 stands for no text,
    // and as a prompt it ends the list of menu entries.
    EFI_STRING_ID Stored = Text != NULL ? HiiStringStore(gFrontPagePrivate.HiiHandle, 0, Text) : 0;
    if (Text != NULL) {
        PoolFree(Text);
    }
    return Stored;
}

// The language selector: a one-of with an option for every code of the list.
VOID LanguageSelectorAdd(VOID* StartOpCodeHandle) {
    VOID* OptionsOpCodeHandle = HiiOpCodeBufferAllocate();
    // clang-format off
    ASSERT(OptionsOpCodeHandle != ((void *) 0));
    // clang-format on
    CHAR8* PlatformLang = NULL;
    ReadGlobalVariableAlloc(u"PlatformLang", reinterpret_cast<VOID**>(&PlatformLang), NULL);
    // The list is read once and kept, because the callback later turns the selector's value back
    // into a code by walking the same string.
    if (gLanguageString == NULL) {
        if (EFI_ERROR(ReadGlobalVariableAlloc(u"PlatformLangCodes",
                                              reinterpret_cast<VOID**>(&gLanguageString), NULL))) {
            // A pool copy rather than the constant itself, since FrontPageFree hands
            // gLanguageString to PoolFree whichever way it was obtained. The sizeof includes the
            // terminator.
            gLanguageString =
                static_cast<CHAR8*>(PoolAllocateCopy(sizeof(kDefaultLanguageCodes), kDefaultLanguageCodes));
        }
    }
    // clang-format off
    ASSERT(gLanguageString != ((void *) 0));
    // clang-format on
    auto* Lang = static_cast<CHAR8*>(PoolAllocateZeroed(AsciiStrSize(gLanguageString)));
    // clang-format off
    ASSERT(Lang != ((void *) 0));
    // clang-format on
    if (gFrontPagePrivate.LanguageToken == NULL) {
        // The names are stored once and their ids kept, so a later menu build does not add the
        // same strings to the package list again. The list is walked twice: to size the array,
        // then to fill it.
        UINTN Count = 0;
        for (CHAR8* Cursor = gLanguageString; *Cursor != 0;) {
            NextLanguageCode(Lang, &Cursor);
            Count++;
        }
        gFrontPagePrivate.LanguageToken =
            static_cast<EFI_STRING_ID*>(PoolAllocateZeroed(Count * sizeof(EFI_STRING_ID)));
        // clang-format off
        ASSERT(gFrontPagePrivate.LanguageToken != ((void *) 0));
        // clang-format on
        UINTN Index = 0;
        for (CHAR8* Cursor = gLanguageString; *Cursor != 0; Index++) {
            NextLanguageCode(Lang, &Cursor);
            CHAR16* Name = LanguageName(Lang);
            gFrontPagePrivate.LanguageToken[Index] = HiiStringStore(gFrontPagePrivate.HiiHandle, 0, Name);
            // The package list now has the text under its new id, so the pool copy is no longer
            // needed.
            PoolFree(Name);
        }
    }
    UINT8 Index = 0;
    for (CHAR8* Cursor = gLanguageString; *Cursor != 0; Index++) {
        NextLanguageCode(Lang, &Cursor);
        UINT8 Flags = 0;
        // Comparing AsciiStrSize characters takes in the terminator, so only a whole code matches:
        // "en" differs from "en-US" at the third character, where one has its end and the other a
        // hyphen.
        if (PlatformLang != NULL && AsciiStrCompareN(Lang, PlatformLang, AsciiStrSize(Lang)) == 0) {
            Flags = EFI_IFR_OPTION_DEFAULT;
            mCurrentLanguageIndex = Index;
        }
        // The option's value is its position in the list. With the default list
        // "en;fr;en-US;fr-FR", choosing fr-FR hands the callback the value 3.
        HiiOneOfOptionOpCodeAdd(OptionsOpCodeHandle, gFrontPagePrivate.LanguageToken[Index], Flags,
                                EFI_IFR_TYPE_NUM_SIZE_8, Index);
    }
    PoolFree(Lang);
    if (PlatformLang != NULL) {
        PoolFree(PlatformLang);
    }
    // The callback flag brings the browser to FrontPageCallback, which supplies the current
    // position on retrieve and takes the new one on change.
    HiiOneOfOpCodeAdd(StartOpCodeHandle, FRONT_PAGE_KEY_LANGUAGE, 0, 0, STR_LANGUAGE_SELECT,
                      STR_LANGUAGE_SELECT_HELP, EFI_IFR_FLAG_CALLBACK, EFI_IFR_NUMERIC_SIZE_1,
                      OptionsOpCodeHandle);
    HiiSubtitleOpCodeAdd(StartOpCodeHandle, STR_BLANK, 0);
    HiiOpCodeBufferFree(OptionsOpCodeHandle);
}

// The entries: one for every package list with a form set of the front-page class.
UINTN DriverListBuild() {
    // The list of an earlier menu build is dropped, as form sets may have come or gone since.
    if (gHiiDriverList != NULL) {
        PoolFree(gHiiDriverList);
    }
    EFI_HII_HANDLE* HiiHandles = HiiHandleListGet();
    // clang-format off
    ASSERT(HiiHandles != ((void *) 0));
    // clang-format on
    UINTN Capacity = kDriverListGrowth;
    gHiiDriverList = static_cast<FRONT_PAGE_ENTRY*>(PoolAllocateZeroed(Capacity * sizeof(FRONT_PAGE_ENTRY)));
    // clang-format off
    ASSERT(gHiiDriverList != ((void *) 0));
    // clang-format on
    UINTN Count = 0;
    // A NULL handle ends the array. The test of the array itself matters in builds where ASSERT
    // does nothing.
    for (UINTN Index = 0; HiiHandles != NULL && HiiHandles[Index] != NULL; Index++) {
        EFI_GUID FormSetGuid;
        EFI_STRING_ID Title = 0;
        EFI_STRING_ID Help = 0;
        if (!HiiFormSetLookup(HiiHandles[Index], &gFrontPageClassGuid, &FormSetGuid, &Title, &Help)) {
            continue;
        }
        FRONT_PAGE_ENTRY* Entry = &gHiiDriverList[Count];
        // The texts are copied into the front page's own package list because a string id only has
        // meaning within the list that holds it, and the menu's opcodes are resolved against the
        // front page's.
        Entry->PromptId = ForeignStringStore(HiiHandles[Index], Title);
        Entry->HelpId = ForeignStringStore(HiiHandles[Index], Help);
        CopyMem(&Entry->FormSetGuid, &FormSetGuid, sizeof(EFI_GUID));
        EFI_HANDLE DriverHandle = NULL;
        // The device path is optional: the id stays 0 when the package list has no driver handle,
        // or the handle has no path or text.
        Entry->DevicePathId = 0;
        if (!EFI_ERROR(gHiiDatabase->GetPackageListHandle(gHiiDatabase, HiiHandles[Index], &DriverHandle))) {
            EFI_DEVICE_PATH_PROTOCOL* Path = DevicePathOfHandle(DriverHandle);
            CHAR16* Text = Path != NULL ? DevicePathToTextString(Path) : NULL;
            if (Text != NULL) {
                Entry->DevicePathId = HiiStringStore(gFrontPagePrivate.HiiHandle, 0, Text);
                PoolFree(Text);
            }
        }
        Count++;
        // Growing as soon as the array is full, not when the next entry arrives, keeps room for
        // the closing entry. After the 8th entry the capacity becomes 16, so index 8 exists even
        // if no further form set follows.
        if (Count == Capacity) {
            auto* DriverListPtr = static_cast<FRONT_PAGE_ENTRY*>(
                PoolReallocate(Capacity * sizeof(FRONT_PAGE_ENTRY),
                               (Capacity + kDriverListGrowth) * sizeof(FRONT_PAGE_ENTRY), gHiiDriverList));
            // clang-format off
            ASSERT(DriverListPtr != ((void *) 0));
            // clang-format on
            gHiiDriverList = DriverListPtr;
            Capacity += kDriverListGrowth;
        }
    }
    if (HiiHandles != NULL) {
        PoolFree(HiiHandles);
    }
    return Count; // the entry after the last one is all zero: its prompt 0 ends the list
}

} // namespace

// The NULL driver handle makes the protocol installation in FrontPageInit create a new handle.
// Config extraction and routing go to stock functions, since the page's questions are served by
// the callback alone.
FRONT_PAGE_PRIVATE gFrontPagePrivate = {
    NULL, NULL, {ExtractConfigNotFound, RouteConfigNotFound, FrontPageCallback}, NULL};
EFI_FORM_BROWSER2_PROTOCOL* gFormBrowser2 = NULL;

// Copies the code at *LangCode into Lang and moves *LangCode past it and its semicolon. For
// "en;fr" the first call yields "en" and leaves the pointer at "fr"; the second yields "fr" and
// leaves it at the terminator, which ends the callers' loops. Lang must hold the longest code, so
// callers size it for the whole list.
VOID EFIAPI NextLanguageCode(OUT CHAR8* Lang, IN OUT CHAR8** LangCode) {
    // clang-format off
    ASSERT(*LangCode != ((void *) 0));
    ASSERT(Lang != ((void *) 0));
    // clang-format on
    UINTN Index = 0;
    CHAR8* Cursor = *LangCode;
    while (Cursor[Index] != 0 && Cursor[Index] != ';') {
        Lang[Index] = Cursor[Index];
        Index++;
    }
    Lang[Index] = 0;
    // The pointer steps over a semicolon but never over the terminator, so it stays inside the
    // string on the last code.
    if (Cursor[Index] == ';') {
        Index++;
    }
    *LangCode = Cursor + Index;
}

// Collects the dynamic part of the form in an opcode buffer headed by the start label and passes
// it on with a second buffer for the end label. The order of the calls is the order on screen:
// languages, module entries, Continue and Reset. HiiHandle must be valid, since names and prompts
// are stored in its package list.
VOID EFIAPI FrontPageMenuBuild() {
    VOID* StartOpCodeHandle = LabeledOpCodeBuffer(LABEL_FRONT_PAGE_START);
    // clang-format off
    ASSERT(StartOpCodeHandle != ((void *) 0));
    // clang-format on
    VOID* EndOpCodeHandle = LabeledOpCodeBuffer(LABEL_FRONT_PAGE_END);
    // clang-format off
    ASSERT(EndOpCodeHandle != ((void *) 0));
    // clang-format on
    LanguageSelectorAdd(StartOpCodeHandle);

    const UINTN Count = DriverListBuild();
    // Stops at the first entry with prompt 0 even when Count is larger.
    for (UINTN Index = 0; Index < Count && gHiiDriverList[Index].PromptId != 0; Index++) {
        HiiGotoExOpCodeAdd(StartOpCodeHandle, gHiiDriverList[Index].PromptId, gHiiDriverList[Index].HelpId,
                           static_cast<EFI_QUESTION_ID>(FRONT_PAGE_KEY_DRIVER + Index),
                           &gHiiDriverList[Index].FormSetGuid, gHiiDriverList[Index].DevicePathId);
    }
    HiiSubtitleOpCodeAdd(StartOpCodeHandle, STR_BLANK, 0);
    HiiActionOpCodeAdd(StartOpCodeHandle, FRONT_PAGE_KEY_CONTINUE, STR_CONTINUE, STR_CONTINUE);
    HiiActionOpCodeAdd(StartOpCodeHandle, FRONT_PAGE_KEY_RESET, STR_RESET, STR_RESET);

    // The two labels bracket the part of the form to be replaced, which lets a rebuild exchange
    // the old entries instead of appending to them.
    HiiFormUpdate(gFrontPagePrivate.HiiHandle, &gFrontPageFormSetGuid, FRONT_PAGE_FORM_ID, StartOpCodeHandle,
                  EndOpCodeHandle);
    HiiOpCodeBufferFree(StartOpCodeHandle);
    HiiOpCodeBufferFree(EndOpCodeHandle);
}

// The form browser is looked up first, so a failure returns before anything is installed and there
// is nothing to undo. The order after that is fixed: the package list needs the driver handle, and
// banner and menu need the package list.
EFI_STATUS EFIAPI FrontPageInit() {
    EFI_STATUS Status = gBS->LocateProtocol(const_cast<EFI_GUID*>(&gEfiFormBrowser2ProtocolGuid), NULL,
                                            reinterpret_cast<VOID**>(&gFormBrowser2));
    if (EFI_ERROR(Status)) {
        gFormBrowser2 = NULL;
        return Status;
    }
    // Both protocols go on one handle, which ties the form set's device path to the config access
    // protocol whose callback serves it.
    Status = gBS->InstallMultipleProtocolInterfaces(
        &gFrontPagePrivate.DriverHandle, &gEfiDevicePathProtocolGuid, &mFrontPageHiiVendorDevicePath,
        &gEfiHiiConfigAccessProtocolGuid, &gFrontPagePrivate.ConfigAccess, NULL);
    ASSERT_EFI_ERROR(Status);
    gFrontPagePrivate.HiiHandle = HiiPackageListAdd(&gFrontPageFormSetGuid, gFrontPagePrivate.DriverHandle,
                                                    kFrontPageForms.data(), kFrontMenuStrings.data(), NULL);
    // clang-format off
    ASSERT(gFrontPagePrivate.HiiHandle != ((void *) 0));
    // clang-format on
    BannerStringsUpdate();
    // Comes after gStringPackHandle has to be set, because entries without a text fetch their
    // replacement from that package list.
    FrontPageMenuBuild();
    return EFI_SUCCESS;
}

// Undoes FrontPageInit and leaves the handles and cached pointers NULL, so that a later
// FrontPageInit starts afresh. The protocols go first, while DriverHandle still names the handle
// they sit on.
VOID EFIAPI FrontPageFree() {
    EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(
        gFrontPagePrivate.DriverHandle, &gEfiDevicePathProtocolGuid, &mFrontPageHiiVendorDevicePath,
        &gEfiHiiConfigAccessProtocolGuid, &gFrontPagePrivate.ConfigAccess, NULL);
    ASSERT_EFI_ERROR(Status);
    gFrontPagePrivate.DriverHandle = NULL;
    HiiPackageListRemove(gFrontPagePrivate.HiiHandle);
    gFrontPagePrivate.HiiHandle = NULL;
    // The ids in this array belong to the package list just removed. Keeping it would make the
    // next menu build take them for valid and skip storing the names.
    if (gFrontPagePrivate.LanguageToken != NULL) {
        PoolFree(gFrontPagePrivate.LanguageToken);
        gFrontPagePrivate.LanguageToken = NULL;
    }
    if (gLanguageString != NULL) {
        PoolFree(gLanguageString);
        gLanguageString = NULL;
    }
    if (gHiiDriverList != NULL) {
        PoolFree(gHiiDriverList);
        gHiiDriverList = NULL;
    }
}

// Serves Continue, Reset and the language selector; the entries of other modules, from 0x2000 up,
// are turned away as unsupported. A menu build must have run before a language change, because
// gLanguageString is read here.
EFI_STATUS EFIAPI FrontPageCallback(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL*, IN EFI_BROWSER_ACTION Action,
                                    IN EFI_QUESTION_ID QuestionId, IN UINT8, IN EFI_IFR_TYPE_VALUE* Value,
                                    OUT EFI_BROWSER_ACTION_REQUEST* ActionRequest) {
    if (QuestionId < FRONT_PAGE_KEY_CONTINUE || QuestionId > FRONT_PAGE_KEY_LANGUAGE) {
        return EFI_UNSUPPORTED;
    }
    if (Action == EFI_BROWSER_ACTION_RETRIEVE) {
        if (QuestionId != FRONT_PAGE_KEY_LANGUAGE || Value == NULL) {
            return EFI_UNSUPPORTED;
        }
        // Tells the browser which option is current, as the selector's value is kept in
        // mCurrentLanguageIndex.
        Value->u8 = mCurrentLanguageIndex;
        return EFI_SUCCESS;
    }
    if (Action != EFI_BROWSER_ACTION_CHANGED) {
        return EFI_UNSUPPORTED;
    }
    if (Value == NULL || ActionRequest == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    switch (QuestionId) {
    case FRONT_PAGE_KEY_CONTINUE:
        *ActionRequest = EFI_BROWSER_ACTION_REQUEST_EXIT;
        return EFI_SUCCESS;
    case FRONT_PAGE_KEY_RESET:
        // ResetSystem does not come back when it works, so the return below only completes the
        // case.
        gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, NULL);
        return EFI_SUCCESS;
    default:
        break;
    }
    // Only the language question gets this far: the range check and the two cases above have taken
    // the rest.
    auto* Lang = static_cast<CHAR8*>(PoolAllocateZeroed(AsciiStrSize(gLanguageString)));
    // clang-format off
    ASSERT(Lang != ((void *) 0));
    // clang-format on
    UINTN Index = 0;
    CHAR8* Cursor = gLanguageString;
    BOOLEAN Found = FALSE;
    // Turns the value back into a code by counting: value 2 in "en;fr;en-US;fr-FR" passes "en" and
    // "fr" and stops with "en-US" in Lang.
    while (*Cursor != 0) {
        NextLanguageCode(Lang, &Cursor);
        if (Index == Value->u8) {
            Found = TRUE;
            break;
        }
        Index++;
    }
    // A value at or beyond the number of codes has no language; PlatformLang and the current index
    // are left as they were.
    if (!Found) {
        ASSERT(FALSE);
        PoolFree(Lang);
        return EFI_SUCCESS;
    }
    mCurrentLanguageIndex = Value->u8;
    // The non-volatile attribute keeps the choice across a reset, and the next menu build reads it
    // back to mark the default option. The stored size includes the terminator.
    EFI_STATUS Status = gRT->SetVariable(
        const_cast<CHAR16*>(u"PlatformLang"), const_cast<EFI_GUID*>(&gEfiGlobalVariableGuid),
        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
        AsciiStrSize(Lang), Lang);
    PoolFree(Lang);
    return EFI_ERROR(Status) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}
