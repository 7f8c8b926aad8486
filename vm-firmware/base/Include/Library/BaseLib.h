// Strings, unaligned access, bit fields and the intrusive doubly linked list.
#pragma once

#include "Uefi/UefiBaseType.h"

// Longest string, in characters, that any string function accepts.
inline constexpr UINTN PcdMaximumAsciiStringLength = 1000000;
inline constexpr UINTN PcdMaximumUnicodeStringLength = 1000000;

// ---------------------------------------------------------------------------------------------------------
// Safe strings: sizes and counts in characters. A constraint failure prints
// "%a(%d) %a: SAFE_STRING_CONSTRAINT_CHECK(%a) failed.  Return %r\n" at level 0x400000 and returns its
// status, leaving the destination as it was. They never assert on sizes; a 16-bit string that is not
// 2-byte aligned is an assertion.

UINTN EFIAPI StrnLenS(IN CONST CHAR16* String, IN UINTN MaxSize);
UINTN EFIAPI AsciiStrnLenS(IN CONST CHAR8* String, IN UINTN MaxSize);
RETURN_STATUS EFIAPI StrCpyS(OUT CHAR16* Destination, IN UINTN DestMax, IN CONST CHAR16* Source);
RETURN_STATUS EFIAPI StrnCpyS(OUT CHAR16* Destination, IN UINTN DestMax, IN CONST CHAR16* Source,
                              IN UINTN Length);
RETURN_STATUS EFIAPI StrCatS(IN OUT CHAR16* Destination, IN UINTN DestMax, IN CONST CHAR16* Source);
RETURN_STATUS EFIAPI AsciiStrToUnicodeStrS(IN CONST CHAR8* Source, OUT CHAR16* Destination, IN UINTN DestMax);
// The value of a hexadecimal digit of either case, or -1 for any other character.
INTN EFIAPI HexDigitValue(IN CHAR16 Character);
// Hexadecimal text to a number: blanks, zeros and an "0x" prefix skipped; saturates at MAX_UINT64.
UINT64 EFIAPI StrHexToUint64S(IN CONST CHAR16* String);
// Length hexadecimal digits to Length / 2 bytes, high digit first.
RETURN_STATUS EFIAPI StrHexToBytes(IN CONST CHAR16* String, IN UINTN Length, OUT UINT8* Buffer,
                                   IN UINTN MaxBufferSize);

// TRUE when the 16-bit ranges [Str1, Str1 + Size1) and [Str2, Str2 + Size2) share no character.
BOOLEAN InternalSafeStringNoStrOverlap(IN CONST CHAR16* Str1, IN UINTN Size1, IN CONST CHAR16* Str2,
                                       IN UINTN Size2);
// TRUE when the byte ranges overlap.
BOOLEAN InternalSafeStringIsOverlap(IN CONST VOID* Base1, IN UINTN Size1, IN CONST VOID* Base2,
                                    IN UINTN Size2);

// ---------------------------------------------------------------------------------------------------------
// Plain strings: violations are assertions.

UINTN EFIAPI WideStrLength(IN CONST CHAR16* String);
UINTN EFIAPI StrSize(IN CONST CHAR16* String);
UINTN EFIAPI AsciiStrLength(IN CONST CHAR8* String);
UINTN EFIAPI AsciiStrSize(IN CONST CHAR8* String);
INTN EFIAPI WideStrCompare(IN CONST CHAR16* FirstString, IN CONST CHAR16* SecondString);
INTN EFIAPI WideStrCompareN(IN CONST CHAR16* FirstString, IN CONST CHAR16* SecondString, IN UINTN Length);
INTN EFIAPI AsciiStrCompareN(IN CONST CHAR8* FirstString, IN CONST CHAR8* SecondString, IN UINTN Length);
CHAR16* EFIAPI WideStrFind(IN CONST CHAR16* String, IN CONST CHAR16* SearchString);

// ---------------------------------------------------------------------------------------------------------
// Unaligned access, byte order and bit fields.

UINT16 EFIAPI LoadUnaligned16(IN CONST UINT16* Buffer);
UINT32 EFIAPI LoadUnaligned24(IN CONST UINT32* Buffer);
UINT32 EFIAPI LoadUnaligned32(IN CONST UINT32* Buffer);
UINT64 EFIAPI LoadUnaligned64(IN CONST UINT64* Buffer);
UINT16 EFIAPI StoreUnaligned16(OUT UINT16* Buffer, IN UINT16 Value);
UINT32 EFIAPI StoreUnaligned32(OUT UINT32* Buffer, IN UINT32 Value);
UINT64 EFIAPI StoreUnaligned64(OUT UINT64* Buffer, IN UINT64 Value);
UINT32 EFIAPI ByteSwap32(IN UINT32 Value);
UINT32 EFIAPI BitFieldGet32(IN UINT32 Operand, IN UINTN StartBit, IN UINTN EndBit);

// ---------------------------------------------------------------------------------------------------------
// Intrusive doubly linked list. A head points to itself both ways when the list is empty; entries embed a
// ListLink and are found back with BASE_CR.

struct ListLink {
    ListLink* ForwardLink;
    ListLink* BackLink;
};
static_assert(sizeof(ListLink) == 16);

// Asserts that List and both its links are not NULL; walks no further.
BOOLEAN EFIAPI InternalBaseLibIsListValid(IN CONST ListLink* List);
ListLink* EFIAPI ListHeadInit(IN OUT ListLink* ListHead);
ListLink* EFIAPI ListInsertTail(IN OUT ListLink* ListHead, IN OUT ListLink* Entry);
ListLink* EFIAPI ListFirstNode(IN CONST ListLink* List);
ListLink* EFIAPI ListNextNode(IN CONST ListLink* List, IN CONST ListLink* Node);
BOOLEAN EFIAPI IsListEmpty(IN CONST ListLink* ListHead);
BOOLEAN EFIAPI ListIsNull(IN CONST ListLink* List, IN CONST ListLink* Node);
ListLink* EFIAPI ListRemoveEntry(IN CONST ListLink* Entry);

// ---------------------------------------------------------------------------------------------------------
// Stack switch.

using SWITCH_STACK_ENTRY_POINT = VOID(EFIAPI*)(IN VOID* Context1 OPTIONAL, IN VOID* Context2 OPTIONAL);
// Continues in EntryPoint (Context1, Context2) on the stack whose top is NewStack (non-null, 16-byte
// aligned); the entry runs with the 32 bytes of shadow space of the calling convention reserved below the
// top. Never returns.
VOID EFIAPI SwitchStack(IN SWITCH_STACK_ENTRY_POINT EntryPoint, IN VOID* Context1 OPTIONAL,
                        IN VOID* Context2 OPTIONAL, IN VOID* NewStack);
