// HII configuration routing protocol (UEFI specification): moves configuration strings between the form
// browser and the drivers that own variable stores, and converts between configuration strings and binary
// buffers.
#pragma once

#include "Protocol/DevicePath.h"
#include "Uefi/UefiInternalFormRepresentation.h"

inline constexpr EFI_GUID gEfiHiiConfigRoutingProtocolGuid = {
    0x587E72D7, 0xCC50, 0x4F79, {0x82, 0x09, 0xCA, 0x29, 0x1F, 0xC1, 0xA1, 0x0F}};

struct EFI_HII_CONFIG_ROUTING_PROTOCOL;

using EFI_HII_EXTRACT_CONFIG = EFI_STATUS(EFIAPI*)(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This,
                                                   const EFI_STRING Request, EFI_STRING* Progress,
                                                   EFI_STRING* Results);
using EFI_HII_EXPORT_CONFIG = EFI_STATUS(EFIAPI*)(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This,
                                                  EFI_STRING* Results);
using EFI_HII_ROUTE_CONFIG = EFI_STATUS(EFIAPI*)(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This,
                                                 const EFI_STRING Configuration, EFI_STRING* Progress);
// Turns the blocks named by ConfigRequest's OFFSET/WIDTH pairs into "&VALUE=" elements taken from Block.
using EFI_HII_BLOCK_TO_CONFIG = EFI_STATUS(EFIAPI*)(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This,
                                                    const EFI_STRING ConfigRequest, const UINT8* Block,
                                                    const UINTN BlockSize, EFI_STRING* Config,
                                                    EFI_STRING* Progress);
// Writes the values of ConfigResp into Block; *BlockSize is the buffer size in and the bytes used out.
using EFI_HII_CONFIG_TO_BLOCK = EFI_STATUS(EFIAPI*)(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This,
                                                    const EFI_STRING ConfigResp, UINT8* Block,
                                                    UINTN* BlockSize, EFI_STRING* Progress);
// The alternative configuration AltCfgId (or the current one for NULL) of the store that Guid, Name and
// DevicePath name, taken out of ConfigResp.
using EFI_HII_GET_ALT_CFG = EFI_STATUS(EFIAPI*)(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This,
                                                const EFI_STRING ConfigResp, const EFI_GUID* Guid,
                                                const EFI_STRING Name,
                                                const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                                const UINT16* AltCfgId, EFI_STRING* AltCfgResp);

struct EFI_HII_CONFIG_ROUTING_PROTOCOL {
    EFI_HII_EXTRACT_CONFIG ExtractConfig;
    EFI_HII_EXPORT_CONFIG ExportConfig;
    EFI_HII_ROUTE_CONFIG RouteConfig;
    EFI_HII_BLOCK_TO_CONFIG BlockToConfig;
    EFI_HII_CONFIG_TO_BLOCK ConfigToBlock;
    EFI_HII_GET_ALT_CFG GetAltConfig;
};
static_assert(sizeof(EFI_HII_CONFIG_ROUTING_PROTOCOL) == 6 * sizeof(void*));
