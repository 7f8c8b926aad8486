// The "VLAN Configuration" form set and its strings: the entry form, the form that adds a VLAN, and the
// list of configured VLANs with their remove marks.
#pragma once

#include "VirtualLanForm.h"

#include "Library/DeviceManagerUiLib.h"
#include "Library/HiiPackageData.h"

// Describes the user interface as two constant packages, one of forms and one of strings, which
// the form's installation registers for each card. The form opcodes refer to texts by string id,
// to fields by byte offset into VLAN_CONFIGURATION, and to actions by question id. These numbers
// must therefore agree with the order of the string table and the layout of the structure. Ids
// start at 2 because the language name takes id 1.
inline constexpr EFI_STRING_ID VLAN_STR_FORM_SET_TITLE = 2;
inline constexpr EFI_STRING_ID VLAN_STR_FORM_SET_HELP = 3;
inline constexpr EFI_STRING_ID VLAN_STR_FORM_TITLE = 4;
inline constexpr EFI_STRING_ID VLAN_STR_FORM_HELP = 5;
inline constexpr EFI_STRING_ID VLAN_STR_CREATE = 6;
inline constexpr EFI_STRING_ID VLAN_STR_VLAN_ID = 7;
inline constexpr EFI_STRING_ID VLAN_STR_VLAN_ID_HELP = 8;
inline constexpr EFI_STRING_ID VLAN_STR_PRIORITY = 9;
inline constexpr EFI_STRING_ID VLAN_STR_PRIORITY_HELP = 10;
inline constexpr EFI_STRING_ID VLAN_STR_ADD = 11;
inline constexpr EFI_STRING_ID VLAN_STR_ADD_HELP = 12;
inline constexpr EFI_STRING_ID VLAN_STR_LIST = 13;
inline constexpr EFI_STRING_ID VLAN_STR_SELECT_FOR_REMOVE = 14;
inline constexpr EFI_STRING_ID VLAN_STR_REMOVE = 15;
inline constexpr EFI_STRING_ID VLAN_STR_REMOVE_HELP = 16;
inline constexpr EFI_STRING_ID VLAN_STR_BLANK = 17;
inline constexpr EFI_STRING_ID VLAN_STR_ENTER = 18;
inline constexpr EFI_STRING_ID VLAN_STR_ENTER_HELP = 19;

// The entry form has the higher id but is placed first in the form set; its only content is the
// link to form 1.
inline constexpr EFI_FORM_ID VLAN_HEAD_FORM = 0x0002;
inline constexpr EFI_FORM_ID VLAN_CONFIGURATION_FORM = 0x0001;
inline constexpr EFI_VARSTORE_ID VLAN_VARSTORE_ID = 1;

inline constexpr EFI_QUESTION_ID VLAN_ID_QUESTION = 0x0001;
inline constexpr EFI_QUESTION_ID VLAN_PRIORITY_QUESTION = 0x0002;
// With at most 100 listed VLANs the check boxes use ids 3 to 102, well below the first action id
// 0x1000.
inline constexpr EFI_QUESTION_ID VLAN_LIST_FIRST_QUESTION = 0x0003; // check box of VLAN i is 3 + i
inline constexpr EFI_QUESTION_ID VLAN_ADD_QUESTION = 0x1000;
inline constexpr EFI_QUESTION_ID VLAN_REMOVE_QUESTION = 0x2000;
inline constexpr EFI_QUESTION_ID VLAN_UPDATE_QUESTION = 0x3000;

// The two labels are adjacent in the package, so the list starts out empty and they bound the
// place where its check boxes belong.
inline constexpr UINT16 VLAN_LIST_LABEL = 0x0001;
inline constexpr UINT16 VLAN_LABEL_END = 0xFFFF;

// The numeric questions end in the store offsets 0 and 2, where VlanId and Priority lie in the
// packed structure; moving a field means changing its offset here. The link and both actions carry
// the callback flag, so using them reaches the ConfigAccess callback. Of the four end opcodes'
// pairings, each form is closed by its own and the last one closes the form set.
inline constexpr auto kVlanForms = HiiFormsPackageData(
    IfrCat(IfrFormSet(gVlanConfigFormSetGuid, VLAN_STR_FORM_SET_TITLE, VLAN_STR_FORM_SET_HELP,
                      gEfiHiiPlatformSetupFormsetGuid),
           IfrDefaultStore(0, 0), IfrDefaultStore(0, 1),
           IfrVarStore(gVlanConfigFormSetGuid, VLAN_VARSTORE_ID, sizeof(VLAN_CONFIGURATION), "VlanNvData"),
           IfrForm(VLAN_HEAD_FORM, VLAN_STR_FORM_TITLE),
           IfrGoto(VLAN_CONFIGURATION_FORM, VLAN_UPDATE_QUESTION, VLAN_STR_ENTER, VLAN_STR_ENTER_HELP,
                   EFI_IFR_FLAG_CALLBACK),
           IfrEnd(), IfrForm(VLAN_CONFIGURATION_FORM, VLAN_STR_FORM_TITLE), IfrSubtitle(VLAN_STR_CREATE),
           IfrNumeric16(VLAN_ID_QUESTION, VLAN_STR_VLAN_ID, VLAN_STR_VLAN_ID_HELP, 0,
                        EFI_IFR_DISPLAY_UINT_DEC, 0, 4094, 0, VLAN_VARSTORE_ID, 0),
           IfrNumeric8(VLAN_PRIORITY_QUESTION, VLAN_STR_PRIORITY, VLAN_STR_PRIORITY_HELP, 0,
                       EFI_IFR_DISPLAY_UINT_DEC, 0, 7, 0, VLAN_VARSTORE_ID, 2),
           IfrAction(VLAN_ADD_QUESTION, VLAN_STR_ADD, VLAN_STR_ADD_HELP, EFI_IFR_FLAG_CALLBACK),
           IfrSubtitle(VLAN_STR_BLANK), IfrSubtitle(VLAN_STR_LIST), IfrLabel(VLAN_LIST_LABEL),
           IfrLabel(VLAN_LABEL_END),
           IfrAction(VLAN_REMOVE_QUESTION, VLAN_STR_REMOVE, VLAN_STR_REMOVE_HELP, EFI_IFR_FLAG_CALLBACK),
           IfrEnd(), IfrEnd()));

// Position decides the id: "English" is 1, the form set title 2, and so on to 19 for the last help
// text. A string inserted in the middle shifts each later id, so the constants above must change
// with it.
inline constexpr auto kVlanStrings = HiiPackageDataCat(HiiStringPackage(
    "en-US", u"English", u"VLAN Configuration", u"VLAN Configuration Help", u"VLAN Configuration",
    u"VLAN Configuration Help", u"Create new VLAN", u"  VLAN ID",
    u"VLAN ID of new VLAN or existing VLAN, valid value is 0~4094", u"  Priority",
    u"802.1Q Priority, valid value is 0~7", u"Add VLAN", u"Create a new VLAN or update existing VLAN",
    u"Configured VLAN List", u"Select for remove", u"Remove VLAN", u"Remove selected VLANs", u"",
    u"Enter Configuration Menu", u"Press ENTER to enter configuration menu for VLAN configuration."));
