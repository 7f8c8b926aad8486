// VirtualLanForm's private parts: the form's buffer store, the per-card record, and the pieces the driver
// binding, the form's installation and its configuration access share.
#pragma once

#include "Library/BaseLib.h"
#include "Protocol/DevicePath.h"
#include "Protocol/DriverBinding.h"
#include "Protocol/HiiConfigAccess.h"
#include "Protocol/VlanConfig.h"

inline constexpr EFI_GUID gVlanConfigFormSetGuid = {
    0xD79DF6B0, 0xEF44, 0x43BD, {0x97, 0x97, 0x43, 0xE9, 0x3B, 0xCF, 0x5F, 0xA8}};
// The private interface that marks a started card.
inline constexpr EFI_GUID gVlanConfigPrivateGuid = {
    0xE4F61863, 0xFE2C, 0x4B56, {0xA8, 0xF4, 0x08, 0x51, 0x9B, 0xC4, 0x39, 0xDF}};

inline constexpr CHAR16 kVlanNvDataName[] = u"VlanNvData";
inline constexpr UINTN MAX_VLAN_NUMBER = 100;

#pragma pack(push, 1)
struct VLAN_CONFIGURATION {
    UINT16 VlanId;
    UINT8 Priority;
    UINT8 VlanList[MAX_VLAN_NUMBER]; // the remove marks, one per listed VLAN
    UINT8 Reserved;
};
#pragma pack(pop)
static_assert(sizeof(VLAN_CONFIGURATION) == 104);

inline constexpr UINT64 VLAN_CONFIG_PRIVATE_DATA_SIGNATURE =
    static_cast<UINT64>('V') | (static_cast<UINT64>('C') << 8) | (static_cast<UINT64>('P') << 16) |
    (static_cast<UINT64>('D') << 24);

struct VLAN_CONFIG_PRIVATE_DATA {
    UINT64 Signature;
    EFI_HII_CONFIG_ACCESS_PROTOCOL ConfigAccess;
    EFI_HII_HANDLE HiiHandle;
    EFI_HANDLE DriverHandle; // the form's child handle
    EFI_DEVICE_PATH_PROTOCOL* ChildDevicePath;
    EFI_HANDLE ControllerHandle;
    EFI_HANDLE ImageHandle; // the driver-binding handle
    EFI_DEVICE_PATH_PROTOCOL* ParentDevicePath;
    EFI_VLAN_CONFIG_PROTOCOL* VlanConfig;
    CHAR16* MacString;
    UINT16 NumberOfVlan;
    UINT16 VlanId[MAX_VLAN_NUMBER];
};

extern EFI_DRIVER_BINDING_PROTOCOL gVlanConfigDriverBinding;

EFI_STATUS VlanFormInstall(VLAN_CONFIG_PRIVATE_DATA* Private);
EFI_STATUS VlanFormUninstall(VLAN_CONFIG_PRIVATE_DATA* Private);
// The card's MAC address as two upper-case hexadecimal digits per byte, with "\" and the VLAN id when the
// card's own path is a VLAN's; NULL without an address.
CHAR16* VlanCardMacText(EFI_HANDLE Controller);

EFI_STATUS EFIAPI VlanExtractConfig(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This,
                                    IN CONST EFI_STRING Request, OUT EFI_STRING* Progress,
                                    OUT EFI_STRING* Results);
EFI_STATUS EFIAPI VlanRouteConfig(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This,
                                  IN CONST EFI_STRING Configuration, OUT EFI_STRING* Progress);
EFI_STATUS EFIAPI VlanFormCallback(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This,
                                   IN EFI_BROWSER_ACTION Action, IN EFI_QUESTION_ID QuestionId, IN UINT8 Type,
                                   IN EFI_IFR_TYPE_VALUE* Value,
                                   OUT EFI_BROWSER_ACTION_REQUEST* ActionRequest);
