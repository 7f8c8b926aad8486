// The DXE services table (PI specification), found as a configuration table. Modules here only keep the
// pointer (gDS); its services are reached through the header's revision and the table's own layout, which
// none of the base library's callers use yet, so only the header is declared.
#pragma once

#include "Uefi/UefiSpec.h"

inline constexpr EFI_GUID gEfiDxeServicesTableGuid = {
    0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}};

inline constexpr UINT64 DXE_SERVICES_SIGNATURE = SIGNATURE_64('D', 'X', 'E', '_', 'S', 'E', 'R', 'V');

struct EFI_DXE_SERVICES {
    EFI_TABLE_HEADER Hdr;
};
