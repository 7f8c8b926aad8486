// The boot manager menu of FrontMenu: a form set that lists the boot options and boots the one the user
// picks. FrontMenu runs the constructor at start and the destructor before it returns.
#pragma once

#include "Protocol/HiiConfigAccess.h"
#include "Uefi/UefiSpec.h"

// The form set of the menu and its class (the front page lists form sets of this class).
inline constexpr EFI_GUID gBootManagerFormSetGuid = {
    0x847BC3FE, 0xB974, 0x446D, {0x94, 0x49, 0x5A, 0xD5, 0x41, 0x2E, 0x99, 0x3B}};
inline constexpr EFI_GUID gFrontPageClassGuid = {
    0xE58809F8, 0xFBC1, 0x48E2, {0x88, 0x3A, 0xA3, 0x0F, 0xDC, 0x4B, 0x44, 0x1E}};

// The question whose form-open callback rebuilds the list.
inline constexpr EFI_QUESTION_ID BOOT_MANAGER_REFRESH_QUESTION = 0x1212;
inline constexpr EFI_FORM_ID BOOT_MANAGER_FORM_ID = 0x1000;

EFI_STATUS EFIAPI BootManagerUiLibConstructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable);
EFI_STATUS EFIAPI BootManagerUiLibDestructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable);

EFI_STATUS EFIAPI BootMenuCallback(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This,
                                   IN EFI_BROWSER_ACTION Action, IN EFI_QUESTION_ID QuestionId, IN UINT8 Type,
                                   IN EFI_IFR_TYPE_VALUE* Value,
                                   OUT EFI_BROWSER_ACTION_REQUEST* ActionRequest);
// Switches the console to the menu's setup display mode (TRUE) or the boot-time one (FALSE).
EFI_STATUS EFIAPI ScreenModeSwitch(IN BOOLEAN Setup);
