// The boot maintenance manager of FrontMenu: a form set with one buffer varstore (BmmData) through which the
// user adds, deletes and reorders boot and driver options, sets BootNext and the time-out, chooses consoles
// and terminals and boots a file. This header carries the varstore layout (its byte offsets appear in the
// configuration strings and in the IFR) and the helpers of the commit that need no firmware services.
#pragma once

#include "Uefi/UefiSpec.h"

#include <stddef.h>

// The form-set GUID, which also names the varstore.
inline constexpr EFI_GUID gBootMaintFormSetGuid = {
    0x642237C7, 0x35D4, 0x472D, {0x83, 0x65, 0x12, 0xE0, 0xCC, 0xF2, 0x7A, 0x22}};
// The class GUID of the form set.
inline constexpr EFI_GUID gBootMaintClassGuid = {
    0xE58809F8, 0xFBC1, 0x48E2, {0x88, 0x3A, 0xA3, 0x0F, 0xDC, 0x4B, 0x44, 0x1E}};
// The class other modules give the form sets they want reached from the main page.
inline constexpr EFI_GUID gBootMaintenanceFormSetClassGuid = {
    0xB2DEDC91, 0xD59F, 0x48D2, {0x89, 0x8A, 0x12, 0x49, 0x0C, 0x74, 0xA4, 0xE0}};
// The vendor node of the form set's device path.
inline constexpr EFI_GUID gBootMaintVendorGuid = {
    0x165A028F, 0x0BB2, 0x4B5F, {0x87, 0x47, 0x77, 0x59, 0x2E, 0x3F, 0x64, 0x99}};

inline constexpr UINT16 BMM_VARSTORE_ID = 0x1000;
inline constexpr UINTN BMM_MAX_MENU_NUMBER = 100;   // the places of every per-option array below
inline constexpr UINT32 BMM_NO_NEXT_BOOT = 0x10000; // NextBootIndex when BootNext is not set

#pragma pack(push, 1)
// The BmmData varstore, 3576 bytes.
struct BMM_FAKE_NV_DATA {
    UINT16 TimeoutValue;
    UINT16 Reserved0;
    UINT32 NextBootIndex;
    UINT8 Reserved1[10];
    CHAR16 HandleOptionLabel[100];
    CHAR16 HandleOptionData[100];
    UINT8 HandleOptionActive;
    UINT8 HandleOptionReconnect;
    UINT8 Reserved2[106];
    UINT8 ConInSelect[100];
    UINT8 ConOutSelect[100];
    UINT8 ErrOutSelect[100];
    UINT8 Reserved3[2];
    UINT32 BootOptionOrder[100]; // option number + 1 in display order, 0 ends the list
    UINT32 DriverOptionOrder[100];
    UINT8 BootOptionDel[100];
    UINT8 DriverOptionDel[100];
    UINT8 BootDeleteMark[100];
    UINT8 DriverDeleteMark[100];
    UINT8 COMBaudRate[100];
    UINT8 COMDataRate[100];
    UINT8 COMStopBits[100];
    UINT8 COMParity[100];
    UINT8 ComTerminalKind[100];
    UINT8 ComFlowKind[100];
    UINT8 Reserved4[32];
    UINT16 OutputModeIndex;
    CHAR16 NewBootLabel[100];
    CHAR16 NewBootData[127];
    CHAR16 NewDriverLabel[100];
    CHAR16 NewDriverData[127];
    UINT8 BootEditFlag;
    UINT8 DriverEditFlag;
    UINT8 Reserved5;
    UINT8 ReconnectFlag;
    UINT8 Reserved6[2];
};
#pragma pack(pop)

static_assert(sizeof(BMM_FAKE_NV_DATA) == 3576);
static_assert(offsetof(BMM_FAKE_NV_DATA, TimeoutValue) == 0);
static_assert(offsetof(BMM_FAKE_NV_DATA, NextBootIndex) == 4);
static_assert(offsetof(BMM_FAKE_NV_DATA, HandleOptionLabel) == 18);
static_assert(offsetof(BMM_FAKE_NV_DATA, HandleOptionData) == 218);
static_assert(offsetof(BMM_FAKE_NV_DATA, HandleOptionActive) == 418);
static_assert(offsetof(BMM_FAKE_NV_DATA, HandleOptionReconnect) == 419);
static_assert(offsetof(BMM_FAKE_NV_DATA, ConInSelect) == 526);
static_assert(offsetof(BMM_FAKE_NV_DATA, ConOutSelect) == 626);
static_assert(offsetof(BMM_FAKE_NV_DATA, ErrOutSelect) == 726);
static_assert(offsetof(BMM_FAKE_NV_DATA, BootOptionOrder) == 828);
static_assert(offsetof(BMM_FAKE_NV_DATA, DriverOptionOrder) == 1228);
static_assert(offsetof(BMM_FAKE_NV_DATA, BootOptionDel) == 1628);
static_assert(offsetof(BMM_FAKE_NV_DATA, DriverOptionDel) == 1728);
static_assert(offsetof(BMM_FAKE_NV_DATA, BootDeleteMark) == 1828);
static_assert(offsetof(BMM_FAKE_NV_DATA, DriverDeleteMark) == 1928);
static_assert(offsetof(BMM_FAKE_NV_DATA, COMBaudRate) == 2028);
static_assert(offsetof(BMM_FAKE_NV_DATA, COMDataRate) == 2128);
static_assert(offsetof(BMM_FAKE_NV_DATA, COMStopBits) == 2228);
static_assert(offsetof(BMM_FAKE_NV_DATA, COMParity) == 2328);
static_assert(offsetof(BMM_FAKE_NV_DATA, ComTerminalKind) == 2428);
static_assert(offsetof(BMM_FAKE_NV_DATA, ComFlowKind) == 2528);
static_assert(offsetof(BMM_FAKE_NV_DATA, OutputModeIndex) == 2660);
static_assert(offsetof(BMM_FAKE_NV_DATA, NewBootLabel) == 2662);
static_assert(offsetof(BMM_FAKE_NV_DATA, NewBootData) == 2862);
static_assert(offsetof(BMM_FAKE_NV_DATA, NewDriverLabel) == 3116);
static_assert(offsetof(BMM_FAKE_NV_DATA, NewDriverData) == 3316);
static_assert(offsetof(BMM_FAKE_NV_DATA, BootEditFlag) == 3570);
static_assert(offsetof(BMM_FAKE_NV_DATA, DriverEditFlag) == 3571);
static_assert(offsetof(BMM_FAKE_NV_DATA, ReconnectFlag) == 3573);

// Copies a string field of the varstore into Destination (DestinationChars places, terminator included):
// at most FieldChars characters are read, so a field without terminator gives exactly its characters. Returns
// the number of characters copied; a Destination too small for them leaves it untouched and returns 0.
UINTN BmmFieldStringCopy(IN CONST CHAR16* Field, IN UINTN FieldChars, OUT CHAR16* Destination,
                         IN UINTN DestinationChars);

// Where a failed commit at Offset points in Configuration: the element "&OFFSET=" with the four upper-case
// hexadecimal digits of Offset, else the same with every hexadecimal letter after an "=" in lower case;
// NULL when neither is found.
CONST CHAR16* BmmProgressAtOffset(IN CONST CHAR16* Configuration, IN UINT16 Offset);

// Moves the option numbers of a boot order into the displayed order. Order holds Count numbers; Displayed
// holds number + 1 per place (at most BMM_MAX_MENU_NUMBER places, 0 ends it). For place j the number
// Displayed[j] - 1 found at some k >= j moves to j, positions j to k-1 shifting up; a number found at no such
// k is skipped. Numbers that are not displayed keep their relative order behind the moved ones.
VOID BmmOrderApply(IN OUT UINT16* Order, IN UINTN Count, IN CONST UINT32* Displayed, IN UINTN Places);

// FrontMenu runs the constructor after those of the boot manager menu and the device manager, and the
// destructor before theirs.
EFI_STATUS EFIAPI BootMaintenanceManagerUiLibConstructor(IN EFI_HANDLE ImageHandle,
                                                         IN EFI_SYSTEM_TABLE* SystemTable);
EFI_STATUS EFIAPI BootMaintenanceManagerUiLibDestructor(IN EFI_HANDLE ImageHandle,
                                                        IN EFI_SYSTEM_TABLE* SystemTable);
