// What the manager does with the file the user picks in the file explorer: show the description page of a
// new boot or driver option in a nested browser run (the commit there adds the option), or boot the file
// at once and come back to the explorer.
#include "BmmFormData.h"
#include "BmmMenu.h"

#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/DevicePathLib.h"
#include "Library/HiiLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiBootManagerLib.h"
#include "Library/UefiServiceTables.h"
#include "Protocol/DevicePathToText.h"

namespace {

BOOLEAN LastNodeIsFile(CONST EFI_DEVICE_PATH_PROTOCOL* Path) {
    CONST EFI_DEVICE_PATH_PROTOCOL* Last = NULL;
    for (CONST EFI_DEVICE_PATH_PROTOCOL* Node = Path; !DevicePathIsEndType(Node);
         Node = DevicePathNextNode(Node)) {
        Last = Node;
    }
    return Last != NULL && DevicePathType(Last) == MEDIA_DEVICE_PATH &&
           DevicePathSubType(Last) == MEDIA_FILEPATH_DP;
}

// The last part of the path's text, after its last backslash (a new string); NULL when it cannot be made.
CHAR16* FileNameOfPath(CONST EFI_DEVICE_PATH_PROTOCOL* FilePath) {
    if (FilePath == NULL) {
        return NULL;
    }
    EFI_DEVICE_PATH_TO_TEXT_PROTOCOL* ToText = NULL;
    if (EFI_ERROR(gBS->LocateProtocol(const_cast<EFI_GUID*>(&gEfiDevicePathToTextProtocolGuid), NULL,
                                      reinterpret_cast<VOID**>(&ToText))) ||
        ToText == NULL) {
        return NULL;
    }
    CHAR16* Text = ToText->ConvertDevicePathToText(FilePath, FALSE, TRUE);
    if (Text == NULL) {
        return NULL;
    }
    CONST CHAR16* Name = Text;
    for (CONST CHAR16* At = Text; *At != 0; At++) {
        if (*At == u'\\') {
            Name = At + 1;
        }
    }
    auto* Copy = static_cast<CHAR16*>(PoolAllocateCopy(StrSize(Name), Name));
    PoolFree(Text);
    // A file node written in its "File(...)" form leaves the closing parenthesis after the name.
    const UINTN Length = Copy != NULL ? WideStrLength(Copy) : 0;
    if (Length != 0 && Copy[Length - 1] == u')' && LastNodeIsFile(FilePath)) {
        Copy[Length - 1] = 0;
    }
    return Copy;
}

VOID FieldsClear(CHAR16* Label, UINTN LabelSize, CHAR16* Data, UINTN DataSize) {
    SetMem(Label, LabelSize, 0);
    SetMem(Data, DataSize, 0);
}

} // namespace

BOOLEAN FileChosenForOption(IN EFI_DEVICE_PATH_PROTOCOL* FilePath, IN UINT16 PageId) {
    BMM_CALLBACK_DATA* Private = gBmmCallback;
    // clang-format off
    ASSERT(Private != ((void *) 0));
    // clang-format on
    if (gBmmChosenFilePath != NULL) {
        PoolFree(gBmmChosenFilePath);
    }
    gBmmChosenFilePath = FilePath != NULL ? DevicePathDuplicate(FilePath) : NULL;

    CHAR16* Name = FileNameOfPath(FilePath);
    CHAR16* Shown = Name != NULL ? Name : HiiStringFetch(Private->BmmHiiHandle, BMM_STR_BLANK);

    BMM_FAKE_NV_DATA* Fake = &Private->BmmFakeNvData;
    BMM_FAKE_NV_DATA* Saved = &Private->BmmSavedNvData;
    if (PageId == BMM_FORM_BOOT_DESCRIPTION && Fake->BootEditFlag == 0) {
        FieldsClear(Fake->NewBootLabel, sizeof(Fake->NewBootLabel), Fake->NewBootData,
                    sizeof(Fake->NewBootData));
        FieldsClear(Saved->NewBootLabel, sizeof(Saved->NewBootLabel), Saved->NewBootData,
                    sizeof(Saved->NewBootData));
    } else if (PageId == BMM_FORM_DRIVER_DESCRIPTION && Fake->DriverEditFlag == 0) {
        FieldsClear(Fake->NewDriverLabel, sizeof(Fake->NewDriverLabel), Fake->NewDriverData,
                    sizeof(Fake->NewDriverData));
        FieldsClear(Saved->NewDriverLabel, sizeof(Saved->NewDriverLabel), Saved->NewDriverData,
                    sizeof(Saved->NewDriverData));
    }
    BmmDescriptionPageBuild(Private, PageId, Shown != NULL ? Shown : u"");
    if (Shown != NULL) {
        PoolFree(Shown);
    }

    EFI_HII_HANDLE Handle = Private->BmmHiiHandle;
    EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
    Private->FormBrowser2->SendForm(Private->FormBrowser2, &Handle, 1,
                                    const_cast<EFI_GUID*>(&gBootMaintFormSetGuid), PageId, NULL, &Request);
    return TRUE;
}

BOOLEAN EFIAPI BootFromFileHandler(IN EFI_DEVICE_PATH_PROTOCOL* FilePath) {
    // clang-format off
    ASSERT(FilePath != ((void *) 0));
    // clang-format on
    CHAR16* Description = FileNameOfPath(FilePath);
    if (Description == NULL) {
        return FALSE;
    }
    LoadOptionRecord Option;
    if (EFI_ERROR(LoadOptionInit(&Option, 0, LoadOptionTypeBoot, LOAD_OPTION_ACTIVE, Description, FilePath,
                                 NULL, 0))) {
        PoolFree(Description);
        return FALSE;
    }
    gST->ConOut->ClearScreen(gST->ConOut);
    ResetPromptIfRequired();
    BmmScreenModeSwitch(FALSE);
    LoadOptionBoot(&Option);
    BmmScreenModeSwitch(TRUE);
    PoolFree(Description);
    LoadOptionFree(&Option);
    return FALSE; // the explorer stays open
}
