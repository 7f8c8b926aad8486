// HII pop-up protocol (UEFI specification): a message box of a style with a set of buttons, answered with
// the button the user chose.
#pragma once

#include "Uefi/UefiInternalFormRepresentation.h"
#include "Uefi/UefiSpec.h"

// Asks the user a question through one call, CreatePopup, whose text is a string id looked up in
// the package list of HiiHandle. Style, button set and answer are separate number ranges that all
// start at 0 and share one underlying type, so the compiler does not catch a mix-up.
inline constexpr EFI_GUID gEfiHiiPopupProtocolGuid = {
    0x4311EDC0, 0x6054, 0x46D4, {0x9E, 0x40, 0x89, 0x3E, 0xA9, 0x52, 0xFC, 0xCC}};

using EFI_HII_POPUP_STYLE = UINT32;
inline constexpr EFI_HII_POPUP_STYLE EfiHiiPopupStyleInfo = 0;
inline constexpr EFI_HII_POPUP_STYLE EfiHiiPopupStyleWarning = 1;
inline constexpr EFI_HII_POPUP_STYLE EfiHiiPopupStyleError = 2;

using EFI_HII_POPUP_TYPE = UINT32;
inline constexpr EFI_HII_POPUP_TYPE EfiHiiPopupTypeOk = 0;
inline constexpr EFI_HII_POPUP_TYPE EfiHiiPopupTypeOkCancel = 1;
inline constexpr EFI_HII_POPUP_TYPE EfiHiiPopupTypeYesNo = 2;
inline constexpr EFI_HII_POPUP_TYPE EfiHiiPopupTypeYesNoCancel = 3;

using EFI_HII_POPUP_SELECTION = UINT32;
// Compare the answer with these names, not with a button position: a YesNo box answers 2 or 3, so
// Yes is not 0.
inline constexpr EFI_HII_POPUP_SELECTION EfiHiiPopupSelectionOk = 0;
inline constexpr EFI_HII_POPUP_SELECTION EfiHiiPopupSelectionCancel = 1;
inline constexpr EFI_HII_POPUP_SELECTION EfiHiiPopupSelectionYes = 2;
inline constexpr EFI_HII_POPUP_SELECTION EfiHiiPopupSelectionNo = 3;

// Needed early for the This parameter of EFI_HII_CREATE_POPUP.
struct EFI_HII_POPUP_PROTOCOL;

using EFI_HII_CREATE_POPUP = EFI_STATUS(EFIAPI*)(IN EFI_HII_POPUP_PROTOCOL* This,
                                                 IN EFI_HII_POPUP_STYLE PopupStyle,
                                                 IN EFI_HII_POPUP_TYPE PopupType, IN EFI_HII_HANDLE HiiHandle,
                                                 IN EFI_STRING_ID Message,
                                                 OUT EFI_HII_POPUP_SELECTION* UserSelection OPTIONAL);

// Revision comes first, so CreatePopup is at offset 8.
struct EFI_HII_POPUP_PROTOCOL {
    UINT64 Revision;
    EFI_HII_CREATE_POPUP CreatePopup;
};
