// Managed network protocol and its service binding (UEFI specification): GetModeData, which gives the
// simple-network mode of the card behind it, is what a configuration form needs.
#pragma once

#include "Protocol/ServiceBinding.h"
#include "Protocol/SimpleNetwork.h"

inline constexpr EFI_GUID gEfiManagedNetworkServiceBindingProtocolGuid = {
    0xF36FF770, 0xA7E1, 0x42CF, {0x9E, 0xD2, 0x56, 0xF0, 0xF2, 0x71, 0xF4, 0x4C}};
inline constexpr EFI_GUID gEfiManagedNetworkProtocolGuid = {
    0x7AB33A91, 0xACE5, 0x4326, {0xB5, 0x72, 0xE7, 0xEE, 0x33, 0xD3, 0x9F, 0x16}};

struct EFI_MANAGED_NETWORK_PROTOCOL;

// The managed network's own configuration is not read here: its record stays opaque.
struct EFI_MANAGED_NETWORK_CONFIG_DATA;

using EFI_MANAGED_NETWORK_GET_MODE_DATA = EFI_STATUS(EFIAPI*)(
    IN EFI_MANAGED_NETWORK_PROTOCOL* This, OUT EFI_MANAGED_NETWORK_CONFIG_DATA* MnpConfigData OPTIONAL,
    OUT EFI_SIMPLE_NETWORK_MODE* SnpModeData OPTIONAL);

// GetModeData first; the other functions (configure, transmit, receive, ...) are not used here.
struct EFI_MANAGED_NETWORK_PROTOCOL {
    EFI_MANAGED_NETWORK_GET_MODE_DATA GetModeData;
    VOID* Functions[7];
};
