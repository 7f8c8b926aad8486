// A framed box of text lines in the middle of the text console, and the display-width measure it uses.
#pragma once

#include "Uefi/UefiSpec.h"

// Characters that switch the width of the characters after them; they take no column themselves.
inline constexpr CHAR16 NARROW_CHAR = 0xFFF0;
inline constexpr CHAR16 WIDE_CHAR = 0xFFF1;

// Box drawing characters (UEFI specification).
inline constexpr CHAR16 BOXDRAW_HORIZONTAL = 0x2500;
inline constexpr CHAR16 BOXDRAW_VERTICAL = 0x2502;
inline constexpr CHAR16 BOXDRAW_DOWN_RIGHT = 0x250C;
inline constexpr CHAR16 BOXDRAW_DOWN_LEFT = 0x2510;
inline constexpr CHAR16 BOXDRAW_UP_RIGHT = 0x2514;
inline constexpr CHAR16 BOXDRAW_UP_LEFT = 0x2518;

// Light grey on blue.
inline constexpr UINTN POPUP_BOX_ATTRIBUTE = 0x17;

// Twice the number of screen columns String takes (0 for NULL); the text starts narrow. With LimitFlag
// set the walk stops at the first character that would make the width exceed MaxWidth columns and stores
// its index in Index (the string's length when none does).
UINTN EFIAPI DisplayWidthOfString(IN CONST CHAR16* String, IN BOOLEAN LimitFlag, IN UINTN MaxWidth,
                                  OUT UINTN* Index OPTIONAL);

// Draws the lines (a NULL-ended list of CHAR16 strings) centred in a frame, waits for a key and stores it
// in Key. Returns the status of the key read.
EFI_STATUS EFIAPI ShowPopUpBox(OUT EFI_INPUT_KEY* Key, ...);
