// The boot manager menu's form package and strings (English and French).
#pragma once

#include "Library/BootManagerUiLib.h"
#include "Library/HiiPackageData.h"

// Builds the form and string packages as constants for the constructor to register, tied together
// by string ids and labels. The ids start at 2 because id 1 of a string package is the language
// name, and they follow the order of the texts below.
inline constexpr EFI_STRING_ID BM_STR_TITLE = 2;
inline constexpr EFI_STRING_ID BM_STR_HELP = 3;
inline constexpr EFI_STRING_ID BM_STR_KEYS = 4;
inline constexpr EFI_STRING_ID BM_STR_MENU = 5;
inline constexpr EFI_STRING_ID BM_STR_PRESS_ANY_KEY = 6;
inline constexpr EFI_STRING_ID BM_STR_EMPTY = 7;

// The two labels stand next to each other in the form, and the rebuilt option list goes between
// them.
inline constexpr UINT16 BOOT_MANAGER_LABEL_START = 0x0000;
inline constexpr UINT16 BOOT_MANAGER_LABEL_END = 0x0001;

// The refresh action sits under a condition that is always true, so it stays invisible yet still
// gets the form-open callback. The first IfrEnd closes that condition, the last two the form and
// the form set.
inline constexpr auto kBootManagerForms = HiiFormsPackageData(IfrCat(
    IfrFormSet(gBootManagerFormSetGuid, BM_STR_TITLE, BM_STR_HELP, gFrontPageClassGuid),
    IfrDefaultStore(0, 0), IfrDefaultStore(0, 1), IfrForm(BOOT_MANAGER_FORM_ID, BM_STR_TITLE),
    IfrSubtitle(BM_STR_EMPTY), IfrSubtitle(BM_STR_MENU), IfrSubtitle(BM_STR_EMPTY), IfrSuppressIf(),
    IfrTrue(), IfrAction(BOOT_MANAGER_REFRESH_QUESTION, BM_STR_EMPTY, BM_STR_EMPTY, EFI_IFR_FLAG_CALLBACK),
    IfrEnd(), IfrLabel(BOOT_MANAGER_LABEL_START), IfrLabel(BOOT_MANAGER_LABEL_END), IfrSubtitle(BM_STR_EMPTY),
    IfrSubtitle(BM_STR_KEYS), IfrEnd(), IfrEnd()));

// Both languages need the same texts in the same order, since an id is just a position.
inline constexpr auto kBootManagerStrings = HiiPackageDataCat(
    HiiStringPackage(
        "en-US", u"English", u"Boot Manager", u"This selection will take you to the Boot Manager",
        u"Use the <\u2191> and <\u2193> keys to choose a boot option, the <Enter> key to select a boot "
        u"option, and the <Esc> key to exit the Boot Manager Menu.",
        u"Boot Manager Menu", u"Press any key to continue...", u""),
    HiiStringPackage(
        "fr-FR", u"Fran\u00E7ais", u"Boot Manager", u"This selection will take you to the Boot Manager",
        u"<\u2191> pour <\u2193> changer l'option, <ENTRER> choisir une option, <ESC> pour sortir",
        u"le Menu d'Option de Botte", u"Appuie n'importe quelle pour continuer...", u""));
