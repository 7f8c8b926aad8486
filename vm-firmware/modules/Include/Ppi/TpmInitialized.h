// PPIs without an interface that tell the TPM modules where the TPM set-up stands.
#pragma once

#include "Uefi/UefiBaseType.h"

// The TPM device has been chosen (detection is done).
inline constexpr EFI_GUID gTpmDeviceSelectedPpiGuid = {
    0x7F4158D3, 0x074D, 0x456D, {0x8C, 0xB2, 0x01, 0xF9, 0xC8, 0xF7, 0x9D, 0xAA}};
// TPM initialisation is done (installed by detection when there is no TPM).
inline constexpr EFI_GUID gTpmInitializationDonePpiGuid = {
    0xA030D115, 0x54DD, 0x447B, {0x90, 0x64, 0xF2, 0x06, 0x88, 0x3D, 0x7C, 0xCC}};
// The TPM register window may be touched (its memory-encryption mask is off where that matters).
inline constexpr EFI_GUID gTpmWindowReadyPpiGuid = {
    0x35C84FF2, 0x7BFE, 0x453D, {0x84, 0x5F, 0x68, 0x3A, 0x49, 0x2C, 0xF7, 0xB7}};
// The TPM 2.0 instance GUID of the TPM instance setting.
inline constexpr EFI_GUID gTpmInstanceTpm20Guid = {
    0x286BF25A, 0xC2C3, 0x408C, {0xB3, 0xB4, 0x25, 0xE6, 0x75, 0x8B, 0x73, 0x17}};
