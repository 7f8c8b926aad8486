// FrontMenu's own parts: the entry and its screen-mode switch, the front page (form set, banner, menu and
// callback).
#pragma once

#include "Protocol/FormBrowser2.h"
#include "Protocol/HiiConfigAccess.h"
#include "Protocol/Smbios.h"
#include "Uefi/UefiSpec.h"

// Shares one front-page state, gFrontPagePrivate, between the menu code, its callback and the
// banner code. FrontPageInit fills it and builds banner and menu, so it comes before the callback
// or a rebuild with FrontPageMenuBuild; FrontPageFree takes it down again.
struct FRONT_PAGE_PRIVATE {
    EFI_HANDLE DriverHandle;
    EFI_HII_HANDLE HiiHandle;
    EFI_HII_CONFIG_ACCESS_PROTOCOL ConfigAccess;
    // One string id per code of the language list, in list order. It is NULL until the first menu
    // build and is pool memory that FrontPageFree releases.
    EFI_STRING_ID* LanguageToken;
};

// One entry of the front page's list of form sets of other modules.
struct FRONT_PAGE_ENTRY {
    EFI_STRING_ID PromptId;
    EFI_STRING_ID HelpId;
    EFI_STRING_ID DevicePathId;
    EFI_GUID FormSetGuid;
};

inline constexpr EFI_QUESTION_ID FRONT_PAGE_KEY_CONTINUE = 0x1000;
inline constexpr EFI_QUESTION_ID FRONT_PAGE_KEY_RESET = 0x1001;
inline constexpr EFI_QUESTION_ID FRONT_PAGE_KEY_LANGUAGE = 0x1002;
// Base for the other modules' entries: entry 2 gets 0x2002, outside the range FrontPageCallback
// accepts.
inline constexpr EFI_QUESTION_ID FRONT_PAGE_KEY_DRIVER = 0x2000;

extern FRONT_PAGE_PRIVATE gFrontPagePrivate;
extern EFI_FORM_BROWSER2_PROTOCOL* gFormBrowser2;
extern EFI_HII_HANDLE gStringPackHandle;

EFI_STATUS EFIAPI FrontScreenModeSwitch(IN BOOLEAN Setup);

EFI_STATUS EFIAPI FrontPageInit();
VOID EFIAPI FrontPageFree();
EFI_STATUS EFIAPI FrontPageCallback(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This,
                                    IN EFI_BROWSER_ACTION Action, IN EFI_QUESTION_ID QuestionId,
                                    IN UINT8 Type, IN EFI_IFR_TYPE_VALUE* Value,
                                    OUT EFI_BROWSER_ACTION_REQUEST* ActionRequest);
VOID EFIAPI FrontPageMenuBuild();
VOID EFIAPI NextLanguageCode(OUT CHAR8* Lang, IN OUT CHAR8** LangCode);

VOID EFIAPI BannerStringsUpdate();
VOID EFIAPI BannerStringCustomize(IN OUT CHAR16** String, IN BOOLEAN Left, IN UINT16 Line);
CHAR16* EFIAPI SmbiosStringGet(IN CONST EFI_SMBIOS_TABLE_HEADER* Record, IN UINTN StringNumber);
