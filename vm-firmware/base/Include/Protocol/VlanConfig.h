// VLAN configuration protocol (UEFI specification): sets, finds and removes the VLANs of a network card.
#pragma once

#include "Uefi/UefiSpec.h"

inline constexpr EFI_GUID gEfiVlanConfigProtocolGuid = {
    0x9E23D768, 0xD2F3, 0x4366, {0x9F, 0xC3, 0x3A, 0x7A, 0xBA, 0x86, 0x43, 0x74}};

struct EFI_VLAN_CONFIG_PROTOCOL;

#pragma pack(push, 1)
struct EFI_VLAN_FIND_DATA {
    UINT16 VlanId;
    UINT8 Priority;
};
#pragma pack(pop)
static_assert(sizeof(EFI_VLAN_FIND_DATA) == 3);

using EFI_VLAN_CONFIG_SET = EFI_STATUS(EFIAPI*)(IN EFI_VLAN_CONFIG_PROTOCOL* This, IN UINT16 VlanId,
                                                IN UINT8 Priority);
// VlanId NULL finds every VLAN; *Entries is pool memory the caller frees.
using EFI_VLAN_CONFIG_FIND = EFI_STATUS(EFIAPI*)(IN EFI_VLAN_CONFIG_PROTOCOL* This,
                                                 IN UINT16* VlanId OPTIONAL, OUT UINT16* NumberOfVlan,
                                                 OUT EFI_VLAN_FIND_DATA** Entries);
using EFI_VLAN_CONFIG_REMOVE = EFI_STATUS(EFIAPI*)(IN EFI_VLAN_CONFIG_PROTOCOL* This, IN UINT16 VlanId);

struct EFI_VLAN_CONFIG_PROTOCOL {
    EFI_VLAN_CONFIG_SET Set;
    EFI_VLAN_CONFIG_FIND Find;
    EFI_VLAN_CONFIG_REMOVE Remove;
};
