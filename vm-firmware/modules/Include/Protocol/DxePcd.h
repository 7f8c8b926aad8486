// The DXE build-setting protocols beside the full PCD protocol (Protocol/Pcd.h): the PI PCD protocol (by
// token-space GUID and Ex token number), and the two information protocols. Their slots are those of the
// PEI PPIs of the same names (Ppi/Pcd.h).
#pragma once

#include "Ppi/Pcd.h"

using EFI_PCD_PROTOCOL = EFI_PEI_PCD_PPI;
using PCD_INFO_PROTOCOL = PcdInfoPpi;
using EFI_GET_PCD_INFO_PROTOCOL = EFI_GET_PCD_INFO_PPI;

// EFI_PCD_PROTOCOL (PI specification).
inline constexpr EFI_GUID gEfiPcdProtocolGuid = {
    0x13A3F0F6, 0x264A, 0x3EF0, {0xF2, 0xE0, 0xDE, 0xC5, 0x12, 0x34, 0x2F, 0x34}};
inline constexpr EFI_GUID gPcdInfoProtocolGuid = {
    0x5BE40F57, 0xFA68, 0x4610, {0xBB, 0xBF, 0xE9, 0xC5, 0xFC, 0xDA, 0xD3, 0x65}};
// EFI_GET_PCD_INFO_PROTOCOL (PI specification).
inline constexpr EFI_GUID gEfiGetPcdInfoProtocolGuid = {
    0xFD0F4478, 0x0EFD, 0x461D, {0xBA, 0x2D, 0xE5, 0x8C, 0x45, 0xFD, 0x5F, 0x5E}};
static_assert(sizeof(EFI_PCD_PROTOCOL) == 18 * 8 && sizeof(PCD_INFO_PROTOCOL) == 3 * 8 &&
              sizeof(EFI_GET_PCD_INFO_PROTOCOL) == 2 * 8);
