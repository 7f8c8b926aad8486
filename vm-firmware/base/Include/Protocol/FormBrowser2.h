// Form browser 2 protocol (UEFI specification): shows form sets and gives drivers access to the settings the
// user has changed but not yet saved.
#pragma once

#include "Protocol/HiiConfigAccess.h"

inline constexpr EFI_GUID gEfiFormBrowser2ProtocolGuid = {
    0xB9D4C360, 0xBCFB, 0x4F9B, {0x92, 0x98, 0x53, 0xC1, 0x36, 0x98, 0x22, 0x58}};

struct EFI_FORM_BROWSER2_PROTOCOL;

struct EFI_SCREEN_DESCRIPTOR {
    UINTN LeftColumn;
    UINTN RightColumn;
    UINTN TopRow;
    UINTN BottomRow;
};

using EFI_SEND_FORM2 = EFI_STATUS(EFIAPI*)(const EFI_FORM_BROWSER2_PROTOCOL* This, EFI_HII_HANDLE* Handle,
                                           UINTN HandleCount, EFI_GUID* FormSetGuid, EFI_FORM_ID FormId,
                                           const EFI_SCREEN_DESCRIPTOR* ScreenDimensions,
                                           EFI_BROWSER_ACTION_REQUEST* ActionRequest);
// RetrieveData TRUE copies the browser's uncommitted configuration text of the store (VariableGuid,
// VariableName) into ResultsData (*ResultsDataSize in bytes; buffer too small reports the size needed); FALSE
// applies ResultsData to the browser's copy.
using EFI_BROWSER_CALLBACK2 = EFI_STATUS(EFIAPI*)(const EFI_FORM_BROWSER2_PROTOCOL* This,
                                                  UINTN* ResultsDataSize, EFI_STRING ResultsData,
                                                  BOOLEAN RetrieveData, const EFI_GUID* VariableGuid,
                                                  const CHAR16* VariableName);

struct EFI_FORM_BROWSER2_PROTOCOL {
    EFI_SEND_FORM2 SendForm;
    EFI_BROWSER_CALLBACK2 BrowserCallback;
};
