// The DXE IPL PPI (PI specification): the PEI core's last call, which hands the HOB list to DXE and does not
// return.
#pragma once

#include "Pi/PiPeiCis.h"

struct EFI_DXE_IPL_PPI;
using EFI_DXE_IPL_ENTRY = EFI_STATUS(EFIAPI*)(IN CONST EFI_DXE_IPL_PPI* This, IN EFI_PEI_SERVICES** PeiServices,
                                              IN VOID* HobList);
struct EFI_DXE_IPL_PPI {
    EFI_DXE_IPL_ENTRY Entry;
};
inline constexpr EFI_GUID gEfiDxeIplPpiGuid = {
    0x0AE8CE5D, 0xE448, 0x4437, {0xA8, 0xD7, 0xEB, 0xF5, 0xF1, 0x94, 0xF7, 0x31}};
