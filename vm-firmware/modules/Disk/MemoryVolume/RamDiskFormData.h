// The RAM disk configuration form set and its strings: the main form (memory type, the two ways of making a
// disk, the list of registered disks and the removal action) and the form that makes a raw disk of a size.
#pragma once

#include "Library/DeviceManagerUiLib.h"
#include "Library/HiiPackageData.h"

// Constant data for the setup browser: identifiers, a forms package that refers to them, and a
// strings package that gives the texts. Three agreements hold it together: string ids follow the
// order of the texts, question ids are the ones the callback tests for, and the label pair marks
// where the check boxes go at run time. The same GUID names the form set in the package, in its
// registration and in later form updates.
inline constexpr EFI_GUID gRamDiskFormSetGuid = {
    0x2A46715F, 0x3581, 0x4A55, {0x8E, 0x73, 0x2B, 0x76, 0x9A, 0xAA, 0x30, 0xC5}};

// Ids count the texts of kRamDiskStrings in order. Id 1 is the language name "English", so the
// title is 2 and the last text is 24; inserting a text in the middle shifts all ids after it.
inline constexpr EFI_STRING_ID RAM_DISK_STR_TITLE = 2;
inline constexpr EFI_STRING_ID RAM_DISK_STR_HELP = 3;
inline constexpr EFI_STRING_ID RAM_DISK_STR_MAIN_FORM = 4;
// An empty text, used for the blank subtitles that separate groups on both forms.
inline constexpr EFI_STRING_ID RAM_DISK_STR_BLANK = 5;
inline constexpr EFI_STRING_ID RAM_DISK_STR_LIST = 6;
inline constexpr EFI_STRING_ID RAM_DISK_STR_LIST_HELP = 7;
inline constexpr EFI_STRING_ID RAM_DISK_STR_CREATE_RAW = 8;
inline constexpr EFI_STRING_ID RAM_DISK_STR_CREATE_RAW_HELP = 9;
inline constexpr EFI_STRING_ID RAM_DISK_STR_CREATE_FILE = 10;
inline constexpr EFI_STRING_ID RAM_DISK_STR_CREATE_FILE_HELP = 11;
// Here, and for create and discard below, the help text comes before the prompt, the reverse of
// the earlier pairs.
inline constexpr EFI_STRING_ID RAM_DISK_STR_REMOVE_HELP = 12;
inline constexpr EFI_STRING_ID RAM_DISK_STR_REMOVE = 13;
inline constexpr EFI_STRING_ID RAM_DISK_STR_RAW_FORM = 14;
inline constexpr EFI_STRING_ID RAM_DISK_STR_SIZE = 15;
inline constexpr EFI_STRING_ID RAM_DISK_STR_SIZE_HELP = 16;
inline constexpr EFI_STRING_ID RAM_DISK_STR_MEMORY_TYPE = 17;
inline constexpr EFI_STRING_ID RAM_DISK_STR_MEMORY_TYPE_HELP = 18;
inline constexpr EFI_STRING_ID RAM_DISK_STR_BOOT_SERVICE_DATA = 19;
inline constexpr EFI_STRING_ID RAM_DISK_STR_RESERVED = 20;
inline constexpr EFI_STRING_ID RAM_DISK_STR_CREATE_HELP = 21;
inline constexpr EFI_STRING_ID RAM_DISK_STR_CREATE = 22;
inline constexpr EFI_STRING_ID RAM_DISK_STR_DISCARD_HELP = 23;
inline constexpr EFI_STRING_ID RAM_DISK_STR_DISCARD = 24;

inline constexpr EFI_FORM_ID RAM_DISK_MAIN_FORM_ID = 0x1000;
inline constexpr EFI_FORM_ID RAM_DISK_RAW_FORM_ID = 0x2000;

// Opens the raw form with no callback flag, so the browser follows it without asking the driver.
inline constexpr EFI_QUESTION_ID RAM_DISK_CREATE_RAW_QUESTION = 0x0001;
// Its goto leads back to the main form, so the user stays there while the callback runs the
// explorer. The callback also uses this question to notice that the form was opened.
inline constexpr EFI_QUESTION_ID RAM_DISK_CREATE_FILE_QUESTION = 0x1001;
inline constexpr EFI_QUESTION_ID RAM_DISK_REMOVE_QUESTION = 0x1002;
inline constexpr EFI_QUESTION_ID RAM_DISK_SIZE_QUESTION = 0x2001;
inline constexpr EFI_QUESTION_ID RAM_DISK_CREATE_QUESTION = 0x2002;
inline constexpr EFI_QUESTION_ID RAM_DISK_DISCARD_QUESTION = 0x2003;
inline constexpr EFI_QUESTION_ID RAM_DISK_MEMORY_TYPE_QUESTION = 0x2004;
// The check box of registered disk i is question 0x1100 + i.
inline constexpr EFI_QUESTION_ID RAM_DISK_LIST_FIRST_QUESTION = 0x1100;
// The range has room for 0xF00 (3840) check boxes and ends below the questions of the raw form,
// which start at 0x2001. Commands must stay outside it, or the callback's default case would take
// them for disks.
inline constexpr EFI_QUESTION_ID RAM_DISK_LIST_LAST_QUESTION = 0x1FFF;

// The two labels stand next to each other in the main form with nothing between them; the check
// boxes are inserted there. The run-time buffers must use the same numbers.
inline constexpr UINT16 RAM_DISK_LIST_LABEL_START = 0x1003;
inline constexpr UINT16 RAM_DISK_LIST_LABEL_END = 0x1004;

// These values serve both as the options of the memory-type question and as the MemoryType of the
// configuration record, so an answer is stored without translation.
inline constexpr UINT8 RAM_DISK_BOOT_SERVICE_DATA_MEMORY = 0;
inline constexpr UINT8 RAM_DISK_RESERVED_MEMORY = 1;

// Nesting depends on the closing opcodes: one IfrEnd closes the memory-type options, one closes
// each form, and the last closes the form set. The size question accepts 1 and up, so the browser
// refuses 0. Questions with the callback flag reach RamDiskFormCallback.
inline constexpr auto kRamDiskForms = HiiFormsPackageData(IfrCat(
    IfrFormSet(gRamDiskFormSetGuid, RAM_DISK_STR_TITLE, RAM_DISK_STR_HELP, gEfiHiiPlatformSetupFormsetGuid),
    IfrDefaultStore(0, 0), IfrDefaultStore(0, 1),
    // the main form
    IfrForm(RAM_DISK_MAIN_FORM_ID, RAM_DISK_STR_MAIN_FORM),
    IfrOneOf8(RAM_DISK_MEMORY_TYPE_QUESTION, RAM_DISK_STR_MEMORY_TYPE, RAM_DISK_STR_MEMORY_TYPE_HELP,
              EFI_IFR_FLAG_CALLBACK, EFI_IFR_DISPLAY_UINT_HEX),
    IfrOneOfOption8(RAM_DISK_STR_BOOT_SERVICE_DATA, EFI_IFR_OPTION_DEFAULT,
                    RAM_DISK_BOOT_SERVICE_DATA_MEMORY),
    IfrOneOfOption8(RAM_DISK_STR_RESERVED, 0, RAM_DISK_RESERVED_MEMORY), IfrEnd(),
    IfrSubtitle(RAM_DISK_STR_BLANK),
    IfrGoto(RAM_DISK_RAW_FORM_ID, RAM_DISK_CREATE_RAW_QUESTION, RAM_DISK_STR_CREATE_RAW,
            RAM_DISK_STR_CREATE_RAW_HELP, 0),
    IfrGoto(RAM_DISK_MAIN_FORM_ID, RAM_DISK_CREATE_FILE_QUESTION, RAM_DISK_STR_CREATE_FILE,
            RAM_DISK_STR_CREATE_FILE_HELP, EFI_IFR_FLAG_CALLBACK),
    IfrSubtitle(RAM_DISK_STR_BLANK), IfrSubtitle(RAM_DISK_STR_LIST), IfrLabel(RAM_DISK_LIST_LABEL_START),
    IfrLabel(RAM_DISK_LIST_LABEL_END), IfrSubtitle(RAM_DISK_STR_BLANK),
    IfrAction(RAM_DISK_REMOVE_QUESTION, RAM_DISK_STR_REMOVE, RAM_DISK_STR_REMOVE_HELP, EFI_IFR_FLAG_CALLBACK),
    IfrEnd(),
    // the raw disk form
    IfrForm(RAM_DISK_RAW_FORM_ID, RAM_DISK_STR_RAW_FORM), IfrSubtitle(RAM_DISK_STR_BLANK),
    IfrNumeric64(RAM_DISK_SIZE_QUESTION, RAM_DISK_STR_SIZE, RAM_DISK_STR_SIZE_HELP, EFI_IFR_FLAG_CALLBACK,
                 EFI_IFR_DISPLAY_UINT_HEX, 1, 0xFFFFFFFFFFFFFFFF, 0),
    IfrSubtitle(RAM_DISK_STR_BLANK),
    IfrAction(RAM_DISK_CREATE_QUESTION, RAM_DISK_STR_CREATE, RAM_DISK_STR_CREATE_HELP, EFI_IFR_FLAG_CALLBACK),
    IfrAction(RAM_DISK_DISCARD_QUESTION, RAM_DISK_STR_DISCARD, RAM_DISK_STR_DISCARD_HELP,
              EFI_IFR_FLAG_CALLBACK),
    IfrEnd(), IfrEnd()));

// The position of a text is its id, so this list and the constants above must change together. A
// new text is easiest to add at the end, as id 25.
inline constexpr auto kRamDiskStrings = HiiPackageDataCat(HiiStringPackage(
    "en-US", u"English", u"RAM Disk Configuration", u"Press <Enter> to add/remove RAM disks.",
    u"RAM Disk HII Main Screen", u"", u"Created RAM disk list:", u"Select for remove", u"Create raw",
    u"Create a raw RAM disk.", u"Create from file", u"Create a RAM disk from a given file.",
    u"Remove selected RAM disk(s)", u"Remove selected RAM disk(s).", u"Add A Raw RAM Disk", u"Size (Hex):",
    u"The valid RAM disk size should be multiples of the RAM disk block size.", u"Disk Memory Type:",
    u"Specifies type of memory to use from available memory pool in system to create a disk.",
    u"Boot Service Data", u"Reserved", u"Create a new RAM disk with the given starting and ending address.",
    u"Create & Exit", u"Discard and exit.", u"Discard & Exit"));
