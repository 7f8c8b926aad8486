// The file explorer's form package and strings (English and French; the French package repeats the English
// texts except the language name).
#pragma once

#include "Library/FileExplorerLib.h"
#include "Library/HiiPackageData.h"

inline constexpr EFI_STRING_ID FE_STR_BLANK = 2;
inline constexpr EFI_STRING_ID FE_STR_TITLE = 3;
inline constexpr EFI_STRING_ID FE_STR_NEW_FILE = 4;
inline constexpr EFI_STRING_ID FE_STR_NEW_FILE_HELP = 5;
inline constexpr EFI_STRING_ID FE_STR_CREATE_FILE_TITLE = 6;
inline constexpr EFI_STRING_ID FE_STR_CREATE_FOLDER_TITLE = 7;
inline constexpr EFI_STRING_ID FE_STR_FILE_NAME = 8;
inline constexpr EFI_STRING_ID FE_STR_FILE_NAME_HELP = 9;
inline constexpr EFI_STRING_ID FE_STR_CREATE_FILE = 10;
inline constexpr EFI_STRING_ID FE_STR_DISCARD_FILE = 11;
inline constexpr EFI_STRING_ID FE_STR_NEW_FOLDER = 12;
inline constexpr EFI_STRING_ID FE_STR_NEW_FOLDER_HELP = 13;
inline constexpr EFI_STRING_ID FE_STR_FOLDER_NAME = 14;
inline constexpr EFI_STRING_ID FE_STR_FOLDER_NAME_HELP = 15;
inline constexpr EFI_STRING_ID FE_STR_CREATE_FOLDER = 16;
inline constexpr EFI_STRING_ID FE_STR_DISCARD_FOLDER = 17;

inline constexpr EFI_FORM_ID FORM_FILE_EXPLORER_ID = 0x1000;
inline constexpr EFI_FORM_ID FORM_ADD_NEW_FILE_ID = 0x2000;
inline constexpr EFI_FORM_ID FORM_ADD_NEW_FOLDER_ID = 0x3000;
inline constexpr UINT16 FILE_EXPLORER_LABEL_START = 0x1000;
inline constexpr UINT16 FILE_EXPLORER_LABEL_END = 0xFFFF;

inline constexpr EFI_QUESTION_ID KEY_NEW_FILE_NAME = 0x2001;
inline constexpr EFI_QUESTION_ID KEY_CREATE_FILE = 0x2002;
inline constexpr EFI_QUESTION_ID KEY_DISCARD_FILE = 0x2003;
inline constexpr EFI_QUESTION_ID KEY_NEW_FOLDER_NAME = 0x3001;
inline constexpr EFI_QUESTION_ID KEY_CREATE_FOLDER = 0x3002;
inline constexpr EFI_QUESTION_ID KEY_DISCARD_FOLDER = 0x3003;

inline constexpr UINT8 FILE_NAME_MIN_SIZE = 2;
inline constexpr UINT8 FILE_NAME_MAX_SIZE = 20;

inline constexpr auto kFileExplorerForms = HiiFormsPackageData(IfrCat(
    IfrFormSet(gFileExplorerFormSetGuid, FE_STR_TITLE, FE_STR_BLANK, gFileExplorerFormSetGuid),
    IfrDefaultStore(0, 0), IfrDefaultStore(0, 1),
    // the list of volumes or of the current directory
    IfrForm(FORM_FILE_EXPLORER_ID, FE_STR_TITLE), IfrLabel(FILE_EXPLORER_LABEL_START),
    IfrLabel(FILE_EXPLORER_LABEL_END), IfrEnd(),
    // naming a new file
    IfrForm(FORM_ADD_NEW_FILE_ID, FE_STR_CREATE_FILE_TITLE),
    IfrString(KEY_NEW_FILE_NAME, FE_STR_FILE_NAME, FE_STR_FILE_NAME_HELP, EFI_IFR_FLAG_CALLBACK,
              FILE_NAME_MIN_SIZE, FILE_NAME_MAX_SIZE),
    IfrSubtitle(FE_STR_BLANK),
    IfrAction(KEY_CREATE_FILE, FE_STR_CREATE_FILE, FE_STR_CREATE_FILE, EFI_IFR_FLAG_CALLBACK),
    IfrAction(KEY_DISCARD_FILE, FE_STR_DISCARD_FILE, FE_STR_DISCARD_FILE, EFI_IFR_FLAG_CALLBACK), IfrEnd(),
    // naming a new folder
    IfrForm(FORM_ADD_NEW_FOLDER_ID, FE_STR_CREATE_FOLDER_TITLE),
    IfrString(KEY_NEW_FOLDER_NAME, FE_STR_FOLDER_NAME, FE_STR_FOLDER_NAME_HELP, EFI_IFR_FLAG_CALLBACK,
              FILE_NAME_MIN_SIZE, FILE_NAME_MAX_SIZE),
    IfrSubtitle(FE_STR_BLANK),
    IfrAction(KEY_CREATE_FOLDER, FE_STR_CREATE_FOLDER, FE_STR_CREATE_FOLDER, EFI_IFR_FLAG_CALLBACK),
    IfrAction(KEY_DISCARD_FOLDER, FE_STR_DISCARD_FOLDER, FE_STR_DISCARD_FOLDER, EFI_IFR_FLAG_CALLBACK),
    IfrEnd(), IfrEnd()));

#define FILE_EXPLORER_STRINGS(LanguageName)                                                                  \
    LanguageName, u" ", u"File Explorer", u"***NEW FILE***",                                                 \
        u"This menu used to create a new file in current directory, jump to next page to name the new file", \
        u"Create a new file", u"Create a new folder", u"File Name", u"Please input a name for the new file", \
        u"Create File and Exit", u"Discard Create and Exit", u"***NEW FOLDER***",                            \
        u"This menu used to create a new folder in current directory, jump to next page to name the new "    \
        u"folder",                                                                                           \
        u"Folder Name", u"Please input a name for the new folder", u"Create Folder and Exit",                \
        u"Discard Create and Exit"

inline constexpr auto kFileExplorerStrings =
    HiiPackageDataCat(HiiStringPackage("en-US", FILE_EXPLORER_STRINGS(u"English")),
                      HiiStringPackage("fr-FR", FILE_EXPLORER_STRINGS(u"Fran\u00E7ais")));

#undef FILE_EXPLORER_STRINGS
