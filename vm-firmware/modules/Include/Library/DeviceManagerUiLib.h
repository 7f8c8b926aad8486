// The device manager of FrontMenu: a form set of the front page's class that lists the setup form sets of
// the other drivers and gathers network drivers' forms under one entry per MAC address. FrontMenu runs the
// constructor at start (it connects every controller and builds the list once) and the destructor before
// it returns.
#pragma once

#include "Protocol/DevicePath.h"
#include "Protocol/HiiConfigAccess.h"
#include "Uefi/UefiSpec.h"

inline constexpr EFI_GUID gDeviceManagerFormSetGuid = {
    0x3EBFA8E6, 0x511D, 0x4B5B, {0xA9, 0x5F, 0xFB, 0x38, 0x26, 0x0F, 0x1C, 0x27}};
// The class of the form sets the device manager lists.
inline constexpr EFI_GUID gEfiHiiPlatformSetupFormsetGuid = {
    0x93039971, 0x8545, 0x4B04, {0xB4, 0x5E, 0x32, 0xEB, 0x83, 0x26, 0x04, 0x0E}};

EFI_STATUS EFIAPI DeviceListCallback(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This,
                                     IN EFI_BROWSER_ACTION Action, IN EFI_QUESTION_ID QuestionId,
                                     IN UINT8 Type, IN EFI_IFR_TYPE_VALUE* Value,
                                     OUT EFI_BROWSER_ACTION_REQUEST* ActionRequest);

EFI_STATUS EFIAPI DeviceManagerUiLibConstructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable);
EFI_STATUS EFIAPI DeviceManagerUiLibDestructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable);
