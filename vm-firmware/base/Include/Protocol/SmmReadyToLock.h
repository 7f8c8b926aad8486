// The SMM protocols that mark the end of DXE and the moment SMRAM is locked (PI specification); the SMM
// core installs them, drivers register notifications for them.
#pragma once

#include "Uefi/UefiBaseType.h"

inline constexpr EFI_GUID gEfiSmmReadyToLockProtocolGuid = {
    0x47B7FA8C, 0xF4BD, 0x4AF6, {0x82, 0x00, 0x33, 0x30, 0x86, 0xF0, 0xD2, 0xC8}};
inline constexpr EFI_GUID gEfiSmmEndOfDxeProtocolGuid = {
    0x24E70042, 0xD5C5, 0x4260, {0x8C, 0x39, 0x0A, 0xD3, 0xAA, 0x32, 0xE9, 0x3D}};
