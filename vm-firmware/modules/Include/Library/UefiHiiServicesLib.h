// The HII protocols every form module uses, located once by the module entry frame.
#pragma once

#include "Protocol/HiiConfigRouting.h"
#include "Protocol/HiiDatabase.h"
#include "Protocol/HiiString.h"
#include "Uefi/UefiSpec.h"

inline constexpr EFI_GUID gEfiHiiFontProtocolGuid = {
    0xE9CA4775, 0x8657, 0x47FC, {0x97, 0xE7, 0x7E, 0xD6, 0x5A, 0x08, 0x43, 0x24}};
inline constexpr EFI_GUID gEfiHiiImageProtocolGuid = {
    0x31A6406A, 0x6BDF, 0x4E46, {0xB2, 0xA2, 0xEB, 0xAA, 0x89, 0xC4, 0x09, 0x20}};

struct EFI_HII_FONT_PROTOCOL;
struct EFI_HII_IMAGE_PROTOCOL;

extern EFI_HII_STRING_PROTOCOL* gHiiString;
extern EFI_HII_DATABASE_PROTOCOL* gHiiDatabase;
extern EFI_HII_CONFIG_ROUTING_PROTOCOL* gHiiConfigRouting;
extern EFI_HII_FONT_PROTOCOL* gHiiFont;   // NULL when the firmware has none
extern EFI_HII_IMAGE_PROTOCOL* gHiiImage; // NULL when the firmware has none

// Locates the string, database and routing protocols (each missing one is an assertion) and the font and
// image protocols (which may be absent).
EFI_STATUS EFIAPI HiiServicesLibConstructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable);
