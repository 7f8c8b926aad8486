// The device manager's form package and strings (English and French).
#pragma once

#include "Library/BootManagerUiLib.h"
#include "Library/DeviceManagerUiLib.h"
#include "Library/HiiPackageData.h"

// Builds, at compile time, the form package and the two string packages that the device manager
// publishes through HII. The string ids, the form ids and the package bytes depend on each other
// by position and value. An id is the place of its text in the string macro, and the forms refer
// to texts by those ids alone. Each of the three forms holds an adjacent pair of labels, between
// which entries can be inserted at run time.
inline constexpr EFI_STRING_ID DM_STR_TITLE = 2;
inline constexpr EFI_STRING_ID DM_STR_HELP = 3;
inline constexpr EFI_STRING_ID DM_STR_DEVICES_LIST = 4;
inline constexpr EFI_STRING_ID DM_STR_MISSING = 5;
inline constexpr EFI_STRING_ID DM_STR_EMPTY = 6;
inline constexpr EFI_STRING_ID DM_STR_EXIT = 7;
inline constexpr EFI_STRING_ID DM_STR_NETWORK_TITLE_HEAD = 8;
inline constexpr EFI_STRING_ID DM_STR_NETWORK_TITLE = 9;
inline constexpr EFI_STRING_ID DM_STR_NETWORK_SUBTITLE = 10;
inline constexpr EFI_STRING_ID DM_STR_NETWORK_ENTRY_HELP = 11;
inline constexpr EFI_STRING_ID DM_STR_NETWORK_LIST = 12;
inline constexpr EFI_STRING_ID DM_STR_NETWORK_LIST_SUBTITLE = 13;
inline constexpr EFI_STRING_ID DM_STR_MAC_HELP = 14;

inline constexpr EFI_FORM_ID DEVICE_MANAGER_FORM_ID = 0x1000;
inline constexpr EFI_FORM_ID NETWORK_DEVICE_LIST_FORM_ID = 0x1001;
inline constexpr EFI_FORM_ID NETWORK_DEVICE_FORM_ID = 0x1002;
// Closes the label pair in all three forms; the opening label is the form id plus 0x100, so form
// 0x1001 has the pair 0x1101 and 0xFFFF.
inline constexpr UINT16 DEVICE_MANAGER_LABEL_END = 0xFFFF;

// Each form ends with its own IfrEnd, and the one extra IfrEnd at the close ends the form set.
inline constexpr auto kDeviceManagerForms = HiiFormsPackageData(
    IfrCat(IfrFormSet(gDeviceManagerFormSetGuid, DM_STR_TITLE, DM_STR_HELP, gFrontPageClassGuid),
           IfrDefaultStore(0, 0), IfrDefaultStore(0, 1),
           // the list of devices
           IfrForm(DEVICE_MANAGER_FORM_ID, DM_STR_TITLE), IfrSubtitle(DM_STR_DEVICES_LIST),
           IfrLabel(DEVICE_MANAGER_FORM_ID + 0x100), IfrLabel(DEVICE_MANAGER_LABEL_END),
           IfrSubtitle(DM_STR_EMPTY), IfrSubtitle(DM_STR_EMPTY), IfrSubtitle(DM_STR_EXIT), IfrEnd(),
           // one entry per MAC address
           IfrForm(NETWORK_DEVICE_LIST_FORM_ID, DM_STR_NETWORK_LIST),
           IfrSubtitle(DM_STR_NETWORK_LIST_SUBTITLE), IfrLabel(NETWORK_DEVICE_LIST_FORM_ID + 0x100),
           IfrLabel(DEVICE_MANAGER_LABEL_END), IfrSubtitle(DM_STR_EMPTY), IfrSubtitle(DM_STR_EXIT), IfrEnd(),
           // the form sets of one MAC address
           IfrForm(NETWORK_DEVICE_FORM_ID, DM_STR_NETWORK_TITLE), IfrSubtitle(DM_STR_NETWORK_SUBTITLE),
           IfrLabel(NETWORK_DEVICE_FORM_ID + 0x100), IfrLabel(DEVICE_MANAGER_LABEL_END),
           IfrSubtitle(DM_STR_EMPTY), IfrSubtitle(DM_STR_EXIT), IfrEnd(), IfrEnd()));

// Order matters here: LanguageName takes id 1, "Device Manager" is 2 and the last text is 14, so
// an insertion in the middle shifts the DM_STR constants after it.
#define DEVICE_MANAGER_STRINGS(LanguageName)                                                                 \
    LanguageName, u"Device Manager", u"This selection will take you to the Device Manager", u"Devices List", \
        u"Missing String", u"", u"Press ESC to exit.", u"Network Device", u"Network Device",                 \
        u"Network Device", u"Select the network device according the MAC address", u"Network Device List",   \
        u"Network Device List", u"Network Device"

inline constexpr auto kDeviceManagerStrings =
    HiiPackageDataCat(HiiStringPackage("en-US", DEVICE_MANAGER_STRINGS(u"English")),
                      HiiStringPackage("fr-FR", DEVICE_MANAGER_STRINGS(u"Fran\u00E7ais")));

#undef DEVICE_MANAGER_STRINGS
