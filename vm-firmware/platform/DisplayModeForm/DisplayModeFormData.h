// The display resolution form set and its strings: the saved resolution shown read-only, the label where
// the list of modes is inserted, and the commit and discard actions.
#pragma once

#include "DisplayModeForm.h"

#include "Library/DeviceManagerUiLib.h"
#include "Library/HiiPackageData.h"

// Holds the display form and its text as constant package data, built at compile time. The string
// numbers and the string package belong together: a number is a position in the package, so the
// two must change in step. The form bytes refer to text through those numbers and to storage
// through offsets into MAIN_FORM_STATE. The list of modes is not part of the constant form;
// ResolutionListUpdate adds it at the label at run time.
inline constexpr EFI_STRING_ID DISPLAY_STR_TITLE = 2;
inline constexpr EFI_STRING_ID DISPLAY_STR_HELP = 3;
inline constexpr EFI_STRING_ID DISPLAY_STR_FORM = 4;
inline constexpr EFI_STRING_ID DISPLAY_STR_CURRENT = 5;
inline constexpr EFI_STRING_ID DISPLAY_STR_CURRENT_HELP = 6;
inline constexpr EFI_STRING_ID DISPLAY_STR_NEXT = 7;
inline constexpr EFI_STRING_ID DISPLAY_STR_NEXT_HELP = 8;
inline constexpr EFI_STRING_ID DISPLAY_STR_COMMIT = 9;
inline constexpr EFI_STRING_ID DISPLAY_STR_DISCARD = 10;

inline constexpr EFI_FORM_ID DISPLAY_FORM_ID = 1;
inline constexpr EFI_VARSTORE_ID DISPLAY_VARSTORE_ID = 1;
// These numbers reach the driver's Callback as QuestionId. DISPLAY_NEXT_QUESTION is not used in
// the constant form below, because that question exists only once the mode list has been inserted.
inline constexpr EFI_QUESTION_ID DISPLAY_CURRENT_QUESTION = 0x0001;
inline constexpr EFI_QUESTION_ID DISPLAY_NEXT_QUESTION = 0x0002;
inline constexpr EFI_QUESTION_ID DISPLAY_COMMIT_QUESTION = 0x0003;
inline constexpr EFI_QUESTION_ID DISPLAY_DISCARD_QUESTION = 0x0004;
inline constexpr UINT16 DISPLAY_LABEL_RESOLUTIONS = 0x0001;

// The read-only string reads offset 0 of the store, where CurrentPreferredResolution has room for
// 16 CHAR16. The two IfrEnd calls close the form first and then the form set.
inline constexpr auto kDisplayModeForms = HiiFormsPackageData(IfrCat(
    IfrFormSet(gPlatformConfigGuid, DISPLAY_STR_TITLE, DISPLAY_STR_HELP, gEfiHiiPlatformSetupFormsetGuid),
    IfrDefaultStore(0, 0), IfrDefaultStore(0, 1),
    IfrVarStore(gPlatformConfigGuid, DISPLAY_VARSTORE_ID, sizeof(MAIN_FORM_STATE), "MainFormState"),
    IfrForm(DISPLAY_FORM_ID, DISPLAY_STR_FORM),
    IfrString(DISPLAY_CURRENT_QUESTION, DISPLAY_STR_CURRENT, DISPLAY_STR_CURRENT_HELP, EFI_IFR_FLAG_READ_ONLY,
              0, 16, DISPLAY_VARSTORE_ID, 0),
    IfrLabel(DISPLAY_LABEL_RESOLUTIONS),
    IfrAction(DISPLAY_COMMIT_QUESTION, DISPLAY_STR_COMMIT, DISPLAY_STR_COMMIT, EFI_IFR_FLAG_CALLBACK),
    IfrAction(DISPLAY_DISCARD_QUESTION, DISPLAY_STR_DISCARD, DISPLAY_STR_DISCARD, EFI_IFR_FLAG_CALLBACK),
    IfrEnd(), IfrEnd()));

// Order matters here: "English" takes number 1, so the title is 2 and the discard text is 10. A
// string inserted in the middle would shift the later ones away from their DISPLAY_STR constants.
inline constexpr auto kDisplayModeStrings = HiiPackageDataCat(HiiStringPackage(
    "en-US", u"English", u"IXRA Platform Configuration", u"Change various IXRA platform settings.",
    u"IXRA Settings", u"Preferred Resolution at Next Boot",
    u"The preferred resolution of the Graphics Console at next boot. It might be unset, or even invalid "
    u"(hence "
    u"ignored) wrt. the video RAM size.",
    u"Change Preferred Resolution for Next Boot",
    u"You can specify a new preference for the Graphics Console here. The list is filtered against the video "
    u"RAM "
    u"size.",
    u"Commit Changes and Exit", u"Discard Changes and Exit"));
