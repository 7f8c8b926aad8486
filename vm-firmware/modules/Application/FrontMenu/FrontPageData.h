// FrontMenu's packages: the front page's form set, the string package the front page and the application
// share (English and French, with the language names of "en" and "fr"), and the font package.
#pragma once

#include "Library/HiiPackageData.h"

// Lays out the packages as constants built at compile time: a form with fixed banner lines and an
// empty slot for the menu, its strings in several languages, and a small font. The banners refer
// to strings by id, and the ids are simply positions in the string packages. The code that runs
// later fills the slot between the two labels and replaces the banner strings, while the constants
// stay unchanged.
inline constexpr EFI_GUID gFrontPageFormSetGuid = {
    0x9E0C30BC, 0x3F06, 0x4BA6, {0x82, 0x88, 0x09, 0x17, 0x9B, 0x85, 0x5D, 0xBE}};
inline constexpr EFI_GUID gFrontMenuStringPackGuid = {
    0x136A3048, 0x752A, 0x4BF6, {0xA7, 0x57, 0x09, 0x36, 0x11, 0x95, 0x38, 0xED}};
inline constexpr EFI_GUID gFrontMenuFontPackGuid = {
    0x78941450, 0x90AB, 0x4FB1, {0xB7, 0x5F, 0x58, 0x92, 0x14, 0xE2, 0x4A, 0x0C}};

inline constexpr EFI_FORM_ID FRONT_PAGE_FORM_ID = 0x1000;
// The start and end labels mark the slot that FrontPageMenuBuild fills. Sharing 0x1000 with the
// form and the Continue question does no harm, as labels, forms and questions are numbered
// separately.
inline constexpr UINT16 LABEL_FRONT_PAGE_START = 0x1000;
inline constexpr UINT16 LABEL_FRONT_PAGE_END = 0xFFFF;

// String ids.
inline constexpr EFI_STRING_ID STR_LANGUAGE_NAME = 1;
// Ids must follow the order of the texts in kFrontMenuStrings: the first text is 1, and STR_BLANK
// is the 19th. A text inserted in the middle shifts every id after it, in both full languages.
inline constexpr EFI_STRING_ID STR_FRONT_PAGE_TITLE = 2;
inline constexpr EFI_STRING_ID STR_PRODUCT_NAME = 3;
inline constexpr EFI_STRING_ID STR_PROCESSOR_VERSION = 4;
inline constexpr EFI_STRING_ID STR_PROCESSOR_SPEED = 5;
inline constexpr EFI_STRING_ID STR_MEMORY_SIZE = 6;
inline constexpr EFI_STRING_ID STR_FIRMWARE_VERSION = 7;
inline constexpr EFI_STRING_ID STR_CONTINUE = 8;
inline constexpr EFI_STRING_ID STR_LANGUAGE_SELECT = 9;
inline constexpr EFI_STRING_ID STR_LANGUAGE_SELECT_HELP = 10;
inline constexpr EFI_STRING_ID STR_MISSING_STRING = 11;
inline constexpr EFI_STRING_ID STR_FRONT_PAGE_HELP = 12;
inline constexpr EFI_STRING_ID STR_RESET = 13;
inline constexpr EFI_STRING_ID STR_BANNER_LINE4_LEFT = 14;
inline constexpr EFI_STRING_ID STR_BANNER_LINE4_RIGHT = 15;
inline constexpr EFI_STRING_ID STR_BANNER_LINE5_LEFT = 16;
inline constexpr EFI_STRING_ID STR_BANNER_LINE5_RIGHT = 17;
inline constexpr EFI_STRING_ID STR_TEST_KEY_DETECTED = 18;
inline constexpr EFI_STRING_ID STR_BLANK = 19;

// The labels stand next to each other, so the form has no menu until FrontPageMenuBuild runs. The
// two closing IfrEnd calls end the form and then the form set. The line and side of each banner
// match the ones BannerStringsUpdate passes along.
inline constexpr auto kFrontPageForms = HiiFormsPackageData(IfrCat(
    IfrFormSet(gFrontPageFormSetGuid, STR_FRONT_PAGE_TITLE, STR_FRONT_PAGE_HELP, gFrontPageFormSetGuid),
    IfrDefaultStore(0, 0), IfrDefaultStore(0, 1), IfrForm(FRONT_PAGE_FORM_ID, STR_FRONT_PAGE_TITLE),
    IfrBanner(STR_PRODUCT_NAME, 1, HII_BANNER_ALIGN_LEFT),
    IfrBanner(STR_PROCESSOR_VERSION, 2, HII_BANNER_ALIGN_LEFT),
    IfrBanner(STR_PROCESSOR_SPEED, 2, HII_BANNER_ALIGN_RIGHT),
    IfrBanner(STR_FIRMWARE_VERSION, 3, HII_BANNER_ALIGN_LEFT),
    IfrBanner(STR_MEMORY_SIZE, 3, HII_BANNER_ALIGN_RIGHT),
    IfrBanner(STR_BANNER_LINE4_LEFT, 4, HII_BANNER_ALIGN_LEFT),
    IfrBanner(STR_BANNER_LINE4_RIGHT, 4, HII_BANNER_ALIGN_RIGHT),
    IfrBanner(STR_BANNER_LINE5_LEFT, 5, HII_BANNER_ALIGN_LEFT),
    IfrBanner(STR_BANNER_LINE5_RIGHT, 5, HII_BANNER_ALIGN_RIGHT), IfrLabel(LABEL_FRONT_PAGE_START),
    IfrLabel(LABEL_FRONT_PAGE_END), IfrEnd(), IfrEnd()));

// The empty texts hold places for banner strings that are set at run time. The "en" and "fr"
// packages have only string 1, which is all LanguageName asks for, so "en" is listed as "Standard
// English" and "en-US" as "English".
inline constexpr auto kFrontMenuStrings = HiiPackageDataCat(
    HiiStringPackage(
        "en-US", u"English", u"Front Page", u"", u"", u"", u"", u"", u"Continue", u"Select Language",
        u"This is the option one adjusts to change the language for the current system", u"Missing String",
        u"", u"Reset", u"", u"", u"", u"", u"WARNING: Test key detected.", u" "),
    HiiStringPackage(
        "fr-FR", u"Fran\u00E7ais", u"Front Page", u"", u"", u"", u"", u"", u"Continuer", u"Choisir la Langue",
        u"Ceci est l'option qu'on ajuste pour changer la langue pour le syst\u00E8me actuel",
        u"Missing String", u"", u"Reset", u"", u"", u"", u"", u"WARNING: Test key detected.", u" "),
    HiiStringPackage("en", u"Standard English"), HiiStringPackage("fr", u"Standard Fran\u00E7ais"));

// The font package: a simple-font package of 3484 bytes announcing 8 narrow glyphs (the characters the
// menus draw beyond ASCII) and no wide ones; the glyph bitmaps stay blank.
inline constexpr UINTN FRONT_MENU_FONT_PACKAGE_SIZE = 3484;
inline constexpr UINTN FRONT_MENU_NARROW_GLYPH_SIZE = 22; // weight, attributes, 19 rows

// Writes a 4-byte total length, a 4-byte package header and the two glyph counts, after which the
// glyph records start at offset 12.
constexpr hii_data::Bytes<4 + FRONT_MENU_FONT_PACKAGE_SIZE> FrontMenuFontPackage() {
    hii_data::Bytes<4 + FRONT_MENU_FONT_PACKAGE_SIZE> Out{};
    hii_data::Put32(&Out[0], static_cast<UINT32>(4 + FRONT_MENU_FONT_PACKAGE_SIZE));
    // The header word has the length in its low 24 bits and the package type in the top 8; 3484
    // fits well below the type.
    hii_data::Put32(&Out[4], static_cast<UINT32>(FRONT_MENU_FONT_PACKAGE_SIZE) |
                                 (UINT32{EFI_HII_PACKAGE_SIMPLE_FONTS} << 24));
    hii_data::Put16(&Out[8], 8);  // narrow glyphs
    hii_data::Put16(&Out[10], 0); // wide glyphs
    constexpr UINT16 kGlyphs[] = {0x2191, 0x2193, 0x25BA, 0x2500, 0x2502, 0x250C, 0x2510, 0x2514};
    for (UINTN Index = 0; Index < 8; Index++) {
        hii_data::Put16(&Out[12 + Index * FRONT_MENU_NARROW_GLYPH_SIZE], kGlyphs[Index]);
    }
    return Out;
}

inline constexpr auto kFrontMenuFont = FrontMenuFontPackage();
