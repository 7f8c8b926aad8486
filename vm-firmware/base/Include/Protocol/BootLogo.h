// Boot logo protocol: tells the platform where the boot logo is on screen; called with no image when the logo
// is no longer shown.
#pragma once

#include "Protocol/GraphicsOutput.h"

inline constexpr EFI_GUID gEfiBootLogoProtocolGuid = {
    0xCDEA2BD3, 0xFC25, 0x4C1C, {0xB9, 0x7C, 0xB3, 0x11, 0x86, 0x49, 0x90, 0x64}};

struct EFI_BOOT_LOGO_PROTOCOL;

using EFI_SET_BOOT_LOGO = EFI_STATUS(EFIAPI*)(IN EFI_BOOT_LOGO_PROTOCOL* This,
                                              IN EFI_GRAPHICS_OUTPUT_BLT_PIXEL* BltBuffer OPTIONAL,
                                              IN UINTN DestinationX, IN UINTN DestinationY, IN UINTN Width,
                                              IN UINTN Height);

struct EFI_BOOT_LOGO_PROTOCOL {
    EFI_SET_BOOT_LOGO SetBootLogo;
};
