// Simple network protocol (UEFI specification): the parts a configuration form reads, the mode with the
// card's addresses. The transmit and receive functions stand behind the same table and are not used here.
#pragma once

#include "Uefi/UefiSpec.h"

inline constexpr EFI_GUID gEfiSimpleNetworkProtocolGuid = {
    0xA19832B9, 0xAC25, 0x11D3, {0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

inline constexpr UINTN MAX_MCAST_FILTER_CNT = 16;

struct EFI_MAC_ADDRESS {
    UINT8 Addr[32];
};

struct EFI_SIMPLE_NETWORK_MODE {
    UINT32 State;
    UINT32 HwAddressSize;
    UINT32 MediaHeaderSize;
    UINT32 MaxPacketSize;
    UINT32 NvRamSize;
    UINT32 NvRamAccessSize;
    UINT32 ReceiveFilterMask;
    UINT32 ReceiveFilterSetting;
    UINT32 MaxMCastFilterCount;
    UINT32 MCastFilterCount;
    EFI_MAC_ADDRESS MCastFilter[MAX_MCAST_FILTER_CNT];
    EFI_MAC_ADDRESS CurrentAddress;
    EFI_MAC_ADDRESS BroadcastAddress;
    EFI_MAC_ADDRESS PermanentAddress;
    UINT8 IfType;
    BOOLEAN MacAddressChangeable;
    BOOLEAN MultipleTxSupported;
    BOOLEAN MediaPresentSupported;
    BOOLEAN MediaPresent;
};

// The function table up to the mode: thirteen functions (start to receive), the event, then the mode.
struct EFI_SIMPLE_NETWORK_PROTOCOL {
    UINT64 Revision;
    VOID* Functions[13];
    EFI_EVENT WaitForPacket;
    EFI_SIMPLE_NETWORK_MODE* Mode;
};
static_assert(sizeof(EFI_SIMPLE_NETWORK_PROTOCOL) == 8 + 13 * 8 + 8 + 8);
