// The boot maintenance manager's menus: lists of entries, each with the context of its kind.
#pragma once

#include "Library/BaseLib.h"
#include "Library/BootMaintenanceManagerUiLib.h"
#include "Protocol/DevicePath.h"
#include "Uefi/UefiInternalFormRepresentation.h"

inline constexpr UINTN BMM_MENU_SIGNATURE = 0x756E656D;       // "menu", first letter in the low byte
inline constexpr UINTN BMM_MENU_ENTRY_SIGNATURE = 0x72746E65; // "entr"

inline constexpr UINTN BMM_LOAD_CONTEXT_SELECT = 0;

struct BMM_LOAD_CONTEXT {
    UINT8 BootNextMark;
    UINT8 ToDelete;
    UINT8 LegacyBbs;
    UINT32 Attributes;
    UINT16 FilePathListLength;
    CHAR16* Description;
    EFI_DEVICE_PATH_PROTOCOL* FilePathList;
    UINT8* OptionalData; // NULL when the option has none
    UINT32 OptionalDataSize;
};

struct BMM_MENU_ENTRY {
    UINTN Signature;
    ListLink Link;
    UINTN OptionNumber;
    CHAR16* DisplayString;
    CHAR16* HelpString;
    EFI_STRING_ID DisplayToken;
    EFI_STRING_ID HelpToken;
    UINTN ContextKind;
    VOID* ContextRef;
};

struct BMM_MENU {
    UINTN Signature;
    ListLink Head;
    UINTN MenuNumber;
};

extern BMM_MENU BootOptionMenu;
extern BMM_MENU DriverOptionMenu;

VOID BmmMenuInit(OUT BMM_MENU* Menu);
// Destroys every entry of Menu and empties it.
VOID BmmMenuFree(IN OUT BMM_MENU* Menu);
// The entry at Index, or NULL when Index lies outside the menu.
BMM_MENU_ENTRY* BmmMenuEntryAt(IN BMM_MENU* Menu, IN UINTN Index);

// Rebuild BootOptionMenu from "BootOrder" (active, not hidden, valid options, paired with their records by
// option number) and DriverOptionMenu from "DriverOrder" (every valid option; invalid ones are skipped).
EFI_STATUS BmmBootMenuLoad();
EFI_STATUS BmmDriverMenuLoad();
