// The form browser's extension interface: services of the browser beyond form browser 2. This system uses
// only its last entry, which tells whether a setting the user saved needs a reset to take effect.
#pragma once

#include "Uefi/UefiSpec.h"

inline constexpr EFI_GUID gFormBrowserExtensionProtocolGuid = {
    0xA770C357, 0xB693, 0x4E6D, {0xA6, 0xCF, 0xD2, 0x1C, 0x72, 0x8E, 0x55, 0x0B}};

using FORM_BROWSER_IS_RESET_REQUIRED = BOOLEAN(EFIAPI*)();

struct FORM_BROWSER_EXTENSION_PROTOCOL {
    // The browser's other extension services (scopes, hot keys, exit handling, ...), not called here.
    VOID* OtherServices[10];
    FORM_BROWSER_IS_RESET_REQUIRED IsResetRequired;
};
static_assert(offsetof(FORM_BROWSER_EXTENSION_PROTOCOL, IsResetRequired) == 10 * 8);
