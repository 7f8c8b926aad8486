// FrontMenu's entry: the libraries it carries are constructed, the front page is shown once through the form
// browser in the setup display mode, a reset is offered when a saved setting asks for one, and everything is
// torn down again before the application returns.
#include "FrontMenu.h"
#include "FrontPageData.h"

#include "Library/BootMaintenanceManagerUiLib.h"
#include "Library/BootManagerUiLib.h"
#include "Library/DebugLib.h"
#include "Library/DeviceManagerUiLib.h"
#include "Library/FileExplorerLib.h"
#include "Library/FrontMenuUiLib.h"
#include "Library/HiiLib.h"
#include "Library/ModuleEntryFrame.h"
#include "Library/ReportStatusCodeLib.h"
#include "Library/UefiBootManagerLib.h"
#include "Library/UefiHiiServicesLib.h"
#include "Library/UefiServiceTables.h"
#include "Protocol/BootLogo.h"

#include "FrontMenuBuild.h"

// A const object at namespace scope has internal linkage in C++ unless it is declared extern, so
// without the keyword other sources could not refer to it.
extern const FRONT_MENU_BUILD gFrontMenuBuild = FRONT_MENU_BUILD_TABLE;

// Set only while FrontMenuMain has the string package list registered, and NULL before and after.
EFI_HII_HANDLE gStringPackHandle = NULL;

namespace {

constexpr EFI_STATUS_CODE_VALUE kProgressUserSetup = 0x03050007;
constexpr EFI_STATUS_CODE_VALUE kProgressWaitingForInput = 0x03050006;

// Filled by FrontMenuMain before the first switch; FrontScreenModeSwitch reads it for both
// directions.
SCREEN_MODE_TABLE mFrontPageScreenModeTable = {};
BOOLEAN mFrontPageResetPending = FALSE;
EFI_HII_HANDLE mFontPackHandle = NULL;

EFI_STATUS EFIAPI FrontMenuMain(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE*) {
    // Has to precede FrontScreenModeSwitch(TRUE), which works from this table.
    ScreenModeTableCapture(&mFrontPageScreenModeTable);
    // A timeout of 0 disables the watchdog, which could otherwise reset the machine while the page
    // waits for the user.
    gBS->SetWatchdogTimer(0, 0, 0, NULL);
    gST->ConOut->ClearScreen(gST->ConOut);

    mFontPackHandle = HiiPackageListAdd(&gFrontMenuFontPackGuid, ImageHandle, kFrontMenuFont.data(), NULL);
    // clang-format off
    ASSERT(mFontPackHandle != ((void *) 0));
    // clang-format on
    gStringPackHandle =
        HiiPackageListAdd(&gFrontMenuStringPackGuid, ImageHandle, kFrontMenuStrings.data(), NULL);
    // clang-format off
    ASSERT(gStringPackHandle != ((void *) 0));
    // clang-format on

    FrontScreenModeSwitch(TRUE);
    StatusCodeReportProgress(kProgressUserSetup);
    // Controllers are connected before the refresh, so that it runs with their drivers already
    // bound.
    AllControllersConnect();
    BootOptionsRefresh();

    EFI_BOOT_LOGO_PROTOCOL* BootLogo = NULL;
    // The logo protocol is optional: when it is not found, the step is skipped and the page is
    // still shown.
    if (!EFI_ERROR(gBS->LocateProtocol(const_cast<EFI_GUID*>(&gEfiBootLogoProtocolGuid), NULL,
                                       reinterpret_cast<VOID**>(&BootLogo))) &&
        BootLogo != NULL) {
        BootLogo->SetBootLogo(BootLogo, NULL, 0, 0, 0, 0); // the logo is no longer on screen
    }

    // When the page cannot be set up, both the form and FrontPageFree are skipped, but the
    // teardown below still runs and the application still returns EFI_SUCCESS.
    if (!EFI_ERROR(FrontPageInit())) {
        StatusCodeReportProgress(kProgressWaitingForInput);
        // SendForm's status is ignored, so this starting value is what keeps a failed call from
        // looking like a reset request.
        EFI_BROWSER_ACTION_REQUEST ActionRequest = EFI_BROWSER_ACTION_REQUEST_NONE;
        EFI_HII_HANDLE Handle = gFrontPagePrivate.HiiHandle;
        // Returns only when the user leaves the browser. Form ID 0 makes it open the first form of
        // the form set.
        gFormBrowser2->SendForm(gFormBrowser2, &Handle, 1, const_cast<EFI_GUID*>(&gFrontPageFormSetGuid), 0,
                                NULL, &ActionRequest);
        if (ActionRequest == EFI_BROWSER_ACTION_REQUEST_RESET) {
            mFrontPageResetPending = TRUE;
        }
        FrontPageFree();
    }
    if (mFrontPageResetPending) {
        // Runs after the page is freed but before the mode switch and the package removal, so the
        // prompt still has the setup display mode, the strings and the font.
        ResetPromptShow();
    }
    FrontScreenModeSwitch(FALSE);
    // Packages go in the reverse order of their registration, and each handle is cleared so that
    // no stale one remains.
    HiiPackageListRemove(gStringPackHandle);
    gStringPackHandle = NULL;
    HiiPackageListRemove(mFontPackHandle);
    mFontPackHandle = NULL;
    return EFI_SUCCESS;
}

// The order matters: the service and HII entries stand ahead of the four user-interface libraries
// that build on them.
constexpr ENTRY_FRAME_LIBRARY kLibraries[] = {
    ENTRY_FRAME_RUNTIME_SERVICES,
    ENTRY_FRAME_DEVICE_PATHS,
    ENTRY_FRAME_HOB_LIST,
    {HiiServicesLibConstructor, ENTRY_FRAME_CHECK::None},
    ENTRY_FRAME_DXE_SERVICES,
    {FileExplorerLibConstructor, ENTRY_FRAME_CHECK::EfiError},
    {DeviceManagerUiLibConstructor, ENTRY_FRAME_CHECK::EfiError},
    {BootManagerUiLibConstructor, ENTRY_FRAME_CHECK::EfiError},
    {BootMaintenanceManagerUiLibConstructor, ENTRY_FRAME_CHECK::EfiError},
};
// The last four constructors' counterparts in reverse, so that a library is torn down before those
// constructed ahead of it.
constexpr LIBRARY_DESTRUCTOR kDestructors[] = {BootMaintenanceManagerUiLibDestructor,
                                               BootManagerUiLibDestructor, DeviceManagerUiLibDestructor,
                                               FileExplorerLibDestructor};
constexpr ENTRY_FRAME kFrame = {ENTRY_FRAME_KIND::Application,
                                VMFW_TDX_SUPPORT ? TRUE : FALSE,
                                kLibraries,
                                FrontMenuMain,
                                NULL,
                                kDestructors};

} // namespace

// Gives code outside this source access to the table, which is private to it. Call it only after
// FrontMenuMain has captured the modes.
EFI_STATUS EFIAPI FrontScreenModeSwitch(IN BOOLEAN Setup) {
    return ScreenModeTableSwitch(&mFrontPageScreenModeTable, Setup);
}

// C linkage and default visibility keep the symbol unmangled and exported, so it can be named as
// the image's entry point. FrontMenuMain is reached through kFrame.
extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI
FrontMenuEntry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable) {
    return EntryFrameRun(&kFrame, ImageHandle, SystemTable);
}
