// HII string protocol (UEFI specification): the strings of a package list, one string package per language.
#pragma once

#include "Uefi/UefiInternalFormRepresentation.h"

inline constexpr EFI_GUID gEfiHiiStringProtocolGuid = {
    0x0FD96974, 0x23AA, 0x4CDC, {0xB9, 0xCB, 0x98, 0xD1, 0x77, 0x50, 0x32, 0x2A}};

struct EFI_HII_STRING_PROTOCOL;
struct EFI_FONT_INFO;

// Adds String in Language; the new id is the same in every language of the list, and the other languages get
// an empty string under it.
using EFI_HII_NEW_STRING = EFI_STATUS(EFIAPI*)(const EFI_HII_STRING_PROTOCOL* This,
                                               EFI_HII_HANDLE PackageList, EFI_STRING_ID* StringId,
                                               const CHAR8* Language, const CHAR16* LanguageName,
                                               const EFI_STRING String, const EFI_FONT_INFO* StringFontInfo);
// *StringSize in bytes; buffer too small reports the size needed, terminator included.
using EFI_HII_GET_STRING = EFI_STATUS(EFIAPI*)(const EFI_HII_STRING_PROTOCOL* This, const CHAR8* Language,
                                               EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId,
                                               EFI_STRING String, UINTN* StringSize,
                                               EFI_FONT_INFO** StringFontInfo);
using EFI_HII_SET_STRING = EFI_STATUS(EFIAPI*)(const EFI_HII_STRING_PROTOCOL* This,
                                               EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId,
                                               const CHAR8* Language, const EFI_STRING String,
                                               const EFI_FONT_INFO* StringFontInfo);
// The ';'-separated languages of the list; *LanguagesSize in bytes, terminator included.
using EFI_HII_GET_LANGUAGES = EFI_STATUS(EFIAPI*)(const EFI_HII_STRING_PROTOCOL* This,
                                                  EFI_HII_HANDLE PackageList, CHAR8* Languages,
                                                  UINTN* LanguagesSize);
using EFI_HII_GET_2ND_LANGUAGES = EFI_STATUS(EFIAPI*)(const EFI_HII_STRING_PROTOCOL* This,
                                                      EFI_HII_HANDLE PackageList,
                                                      const CHAR8* PrimaryLanguage, CHAR8* SecondaryLanguages,
                                                      UINTN* SecondaryLanguagesSize);

struct EFI_HII_STRING_PROTOCOL {
    EFI_HII_NEW_STRING NewString;
    EFI_HII_GET_STRING GetString;
    EFI_HII_SET_STRING SetString;
    EFI_HII_GET_LANGUAGES GetLanguages;
    EFI_HII_GET_2ND_LANGUAGES GetSecondaryLanguages;
};
static_assert(sizeof(EFI_HII_STRING_PROTOCOL) == 5 * sizeof(void*));
