// HealthRepairForm's private parts: its GUIDs, the strings and forms of its two form sets, and the state the
// entry, the callback and the form update share.
#pragma once

#include "Library/BaseLib.h"
#include "Library/UefiBootManagerLib.h"
#include "Protocol/HiiConfigAccess.h"

inline constexpr EFI_GUID gHealthRepairPackageListGuid = {
    0xEBF8ED7C, 0x0DD1, 0x4787, {0x84, 0xF1, 0xF4, 0x8D, 0x53, 0x7D, 0xCA, 0xCF}};
// The configuration form set (the boot manager opens it when a controller asks for configuration) and the
// manager form set the device manager lists.
inline constexpr EFI_GUID gHealthConfigurationFormSetGuid = {
    0x4296D9F4, 0xF6FC, 0x4DDE, {0x86, 0x85, 0x8C, 0xE2, 0xD7, 0x9D, 0x90, 0xF0}};
inline constexpr EFI_GUID gHealthManagerFormSetGuid = {
    0xCFB3B000, 0x0B63, 0x444B, {0xB1, 0xD1, 0x12, 0xD5, 0xD9, 0x5D, 0xC4, 0xFC}};
// The class a driver gives its own configuration form set.
inline constexpr EFI_GUID gEfiHiiDriverHealthFormsetGuid = {
    0xF22FC20C, 0x8CF4, 0x45EB, {0x8E, 0x06, 0xAD, 0x4E, 0x50, 0xB9, 0x5D, 0xD3}};

inline constexpr EFI_STRING_ID HEALTH_STR_TITLE = 2;
inline constexpr EFI_STRING_ID HEALTH_STR_HELP = 3;
inline constexpr EFI_STRING_ID HEALTH_STR_EMPTY = 4;
inline constexpr EFI_STRING_ID HEALTH_STR_REPAIR_REQUIRED = 5;
inline constexpr EFI_STRING_ID HEALTH_STR_CONFIGURATION_REQUIRED = 6;
inline constexpr EFI_STRING_ID HEALTH_STR_FAILED = 7;
inline constexpr EFI_STRING_ID HEALTH_STR_RECONNECT_REQUIRED = 8;
inline constexpr EFI_STRING_ID HEALTH_STR_REBOOT_REQUIRED = 9;
inline constexpr EFI_STRING_ID HEALTH_STR_HEALTHY = 10;

inline constexpr EFI_FORM_ID HEALTH_FORM_ID = 0x1001;
inline constexpr EFI_QUESTION_ID HEALTH_MANAGER_QUESTION = 0x0001;
inline constexpr EFI_QUESTION_ID HEALTH_CONFIGURATION_QUESTION = 0x0002;
inline constexpr EFI_QUESTION_ID HEALTH_FIRST_ENTRY_QUESTION = 0x0003; // entry i is 3 + i
inline constexpr UINT16 HEALTH_LABEL_START = 0x2000;
inline constexpr UINT16 HEALTH_LABEL_END = 0x2001;

extern EFI_HII_HANDLE mDriverHealthManagerHiiHandle;
extern DriverHealthInfo* mDriverHealthManagerHealthInfo;
extern UINTN mDriverHealthManagerHealthInfoCount;

VOID HealthFormUpdate(BOOLEAN ConfigurationOnly);
EFI_STATUS EFIAPI RepairProgressNotify(IN UINTN Value, IN UINTN Limit);
// The string package as built, put back when a form closes.
VOID HealthStringsRestore();
