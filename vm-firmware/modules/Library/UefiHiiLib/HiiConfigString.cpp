// Configuration headers ("GUID=...&NAME=...&PATH=...") and the element parsers of configuration strings.
// Configuration text comes from other drivers and from storage, so every parser checks its digits and bounds.
#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/DevicePathLib.h"
#include "Library/HiiLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/PrintLib.h"

namespace {

// Configuration values spell hexadecimal digits in lower case; the number formatter writes upper case.
VOID LowerCaseDigits(CHAR16* Text, UINTN Count) {
    for (UINTN Index = 0; Index < Count; Index++) {
        // Only A to F change; decimal digits and lower-case letters pass through.
        if (Text[Index] >= u'A' && Text[Index] <= u'F') {
            Text[Index] = static_cast<CHAR16>(Text[Index] - u'A' + u'a');
        }
    }
}

// Appends Count bytes as two lower-case hexadecimal digits each.
CHAR16* HexBytesWrite(CHAR16* Out, const UINT8* Bytes, UINTN Count) {
    for (UINTN Index = 0; Index < Count; Index++) {
        // The room is two digits and a terminator. The next write overwrites that terminator, so
        // the caller has to end the whole string itself.
        WideValueToStringS(Out, 3 * sizeof(CHAR16), PREFIX_ZERO | RADIX_HEX, Bytes[Index], 2);
        LowerCaseDigits(Out, 2);
        Out += 2;
    }
    return Out;
}

// Writes no terminator and returns the position after the last character, so that calls can be
// chained.
CHAR16* TextWrite(CHAR16* Out, const CHAR16* Text) {
    while (*Text != 0) {
        *Out++ = *Text++;
    }
    return Out;
}

// The number of hexadecimal digits an element value has before its '&' or the end of the text, in Digits;
// EFI_INVALID_PARAMETER when another character stands in between.
EFI_STATUS ElementDigitsCount(const CHAR16* Text, UINTN* Digits) {
    UINTN Count = 0;
    // An empty value is valid here and counts 0 digits; callers that need a digit must check for
    // it.
    for (; Text[Count] != 0 && Text[Count] != u'&'; Count++) {
        if (HexDigitValue(Text[Count]) < 0) {
            return EFI_INVALID_PARAMETER;
        }
    }
    *Digits = Count;
    return EFI_SUCCESS;
}

} // namespace

// The GUID is written in memory byte order, so on a little-endian machine a first field of
// 0x12345678 appears as "78563412". The caller frees the returned pool string. NULL means that the
// handle has no device path or that memory ran out.
EFI_STRING EFIAPI HiiConfigHeaderBuild(IN CONST EFI_GUID* VarStoreGuid, IN CONST CHAR16* VarStoreName,
                                       IN EFI_HANDLE DriverHandle OPTIONAL) {
    // clang-format off
    ASSERT(VarStoreGuid != ((void *) 0) && VarStoreName != ((void *) 0));
    // clang-format on
    EFI_DEVICE_PATH_PROTOCOL* DevicePath = NULL;
    UINTN DevicePathSize = 0;
    if (DriverHandle != NULL) {
        DevicePath = DevicePathOfHandle(DriverHandle);
        if (DevicePath == NULL) {
            return NULL;
        }
        DevicePathSize = DevicePathGetSize(DevicePath);
    }
    UINTN NameLength = WideStrLength(VarStoreName);
    // The fixed 50 characters are "GUID=" (5), 32 GUID digits, "&NAME=" (6), "&PATH=" (6) and the
    // terminator. A two-character name without a path therefore takes 50 + 8 = 58. A change to the
    // header's layout must change this sum too.
    UINTN MaxLength = 50 + 4 * NameLength + 2 * DevicePathSize;
    auto* Header = static_cast<CHAR16*>(PoolAllocateZeroed(MaxLength * sizeof(CHAR16)));
    if (Header == NULL) {
        return NULL;
    }
    CHAR16* Out = TextWrite(Header, u"GUID=");
    Out = HexBytesWrite(Out, reinterpret_cast<const UINT8*>(VarStoreGuid), sizeof(EFI_GUID));
    Out = TextWrite(Out, u"&NAME=");
    for (UINTN Index = 0; Index < NameLength; Index++) {
        // Each name character becomes four digits of its value, so "A" is written as "0041".
        WideValueToStringS(Out, 5 * sizeof(CHAR16), PREFIX_ZERO | RADIX_HEX, VarStoreName[Index], 4);
        LowerCaseDigits(Out, 4);
        Out += 4;
    }
    Out = TextWrite(Out, u"&PATH=");
    // Without a driver handle the size is 0, so the NULL path is never read and the header ends in
    // an empty "&PATH=".
    Out = HexBytesWrite(Out, reinterpret_cast<const UINT8*>(DevicePath), DevicePathSize);
    *Out = 0;
    return Header;
}

// Compares the text between the first start marker and the next stop marker in both strings. A
// marker missing from either string gives FALSE, even if it is missing from both.
BOOLEAN EFIAPI HiiConfigElementCompare(IN CONST EFI_STRING FirstString, IN CONST EFI_STRING SecondString,
                                       IN CONST CHAR16* StartSearchString,
                                       IN CONST CHAR16* StopSearchString) {
    // clang-format off
    ASSERT(FirstString != ((void *) 0));
    ASSERT(SecondString != ((void *) 0));
    // clang-format on
    CHAR16* FirstStart = WideStrFind(FirstString, StartSearchString);
    CHAR16* SecondStart = WideStrFind(SecondString, StartSearchString);
    if (FirstStart == NULL || SecondStart == NULL) {
        return FALSE;
    }
    FirstStart += WideStrLength(StartSearchString);
    SecondStart += WideStrLength(StartSearchString);
    CHAR16* FirstStop = WideStrFind(FirstStart, StopSearchString);
    CHAR16* SecondStop = WideStrFind(SecondStart, StopSearchString);
    if (FirstStop == NULL || SecondStop == NULL) {
        return FALSE;
    }
    UINTN Length = static_cast<UINTN>(FirstStop - FirstStart);
    // Lengths are compared first, so a value that is merely the beginning of the other does not
    // match.
    if (Length != static_cast<UINTN>(SecondStop - SecondStart)) {
        return FALSE;
    }
    return Length == 0 || WideStrCompareN(FirstStart, SecondStart, Length) == 0;
}

// The comparison header is built without a handle, because "&PATH=" serves only as the end marker
// of the name. Running out of memory also gives FALSE, so a caller cannot tell it from a different
// store.
BOOLEAN EFIAPI HiiConfigHeaderMatch(IN CONST EFI_STRING ConfigHdr, IN CONST EFI_GUID* VarStoreGuid,
                                    IN CONST CHAR16* VarStoreName) {
    // clang-format off
    ASSERT(ConfigHdr != ((void *) 0));
    // clang-format on
    EFI_STRING Built = HiiConfigHeaderBuild(VarStoreGuid, VarStoreName, NULL);
    if (Built == NULL) {
        return FALSE;
    }
    BOOLEAN Match = HiiConfigElementCompare(ConfigHdr, Built, u"GUID=", u"&NAME=") &&
                    HiiConfigElementCompare(ConfigHdr, Built, u"&NAME=", u"&PATH=");
    PoolFree(Built);
    return Match;
}

// Turns the digits up to "&" or the end into bytes, least significant first. ValueLength receives
// the number of digits, not bytes, and the caller frees ValueData. On failure neither output is
// written.
EFI_STATUS EFIAPI HiiConfigNumberParse(IN EFI_STRING ValueString, OUT UINT8** ValueData,
                                       OUT UINTN* ValueLength) {
    // clang-format off
    ASSERT(ValueString != ((void *) 0) && ValueData != ((void *) 0) && ValueLength != ((void *) 0));
    // clang-format on
    ASSERT(*ValueString != L'\0');
    UINTN Digits = 0;
    if (EFI_ERROR(ElementDigitsCount(ValueString, &Digits))) {
        return EFI_INVALID_PARAMETER;
    }
    // An odd digit count rounds up to a whole byte. At least one byte is allocated, so a value
    // without digits still yields a valid pointer.
    UINTN Length = (Digits + 1) / 2;
    auto* Data = static_cast<UINT8*>(PoolAllocateZeroed(Length > 0 ? Length : 1));
    if (Data == NULL) {
        return EFI_OUT_OF_RESOURCES;
    }
    // The text is big-endian: the last digit is the low nibble of the first byte.
    for (UINTN Index = 0; Index < Digits; Index++) {
        // For "1a2" the positions from the end are 2, 1 and 0: "1" goes to the low nibble of byte
        // 1, "a" to the high nibble of byte 0 and "2" to its low nibble, giving the bytes A2 01.
        UINTN FromEnd = Digits - 1 - Index;
        Data[FromEnd / 2] |= static_cast<UINT8>(HexDigitValue(ValueString[Index]) << (4 * (FromEnd % 2)));
    }
    *ValueData = Data;
    *ValueLength = Digits;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HiiConfigElementValueGet(IN CONST CHAR16* Key, IN EFI_STRING ConfigText,
                                           OUT UINT64* Value) {
    CHAR16* StringPtr = WideStrFind(ConfigText, Key);
    // clang-format off
    ASSERT(StringPtr != ((void *) 0));
    // clang-format on
    if (StringPtr == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    StringPtr += WideStrLength(Key);
    // An empty value is refused before the parser, which asserts that its text is not empty.
    if (*StringPtr == 0 || *StringPtr == u'&') {
        return EFI_INVALID_PARAMETER;
    }
    UINT8* Data = NULL;
    UINTN Digits = 0;
    EFI_STATUS Status = HiiConfigNumberParse(StringPtr, &Data, &Digits);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    UINTN Bytes = (Digits + 1) / 2;
    *Value = 0;
    // Copying the low bytes into a zeroed integer relies on little-endian order. "1f4" parses to
    // F4 01 and reads as 500; beyond 16 digits only the lowest 64 bits are kept.
    CopyMem(Value, Data, Bytes < sizeof(UINT64) ? Bytes : sizeof(UINT64));
    PoolFree(Data);
    return EFI_SUCCESS;
}

// Kind 1 decodes a string of 16-bit characters, kinds 0 and 2 plain bytes, both in text order
// rather than reversed as in HiiConfigNumberParse. There is no size argument: the caller must
// provide Digits / 4 + 1 characters for kind 1, or Digits / 2 bytes otherwise. The digits are
// checked first, so malformed text fails before Buffer is touched.
EFI_STATUS EFIAPI HiiConfigStringToBuffer(OUT UINT8* Buffer, IN UINT8 BufferKind, IN EFI_STRING ConfigText) {
    UINTN Digits = 0;
    if (EFI_ERROR(ElementDigitsCount(ConfigText, &Digits))) {
        return EFI_INVALID_PARAMETER;
    }
    if (BufferKind == 1) {
        auto* Text = reinterpret_cast<CHAR16*>(Buffer);
        UINTN Index = 0;
        // Four digits make one character, so "00410042" becomes "AB" plus a terminator. An
        // incomplete last group is dropped.
        for (; Index + 4 <= Digits; Index += 4) {
            UINT16 Character = 0;
            for (UINTN Digit = 0; Digit < 4; Digit++) {
                Character = static_cast<UINT16>((Character << 4) | HexDigitValue(ConfigText[Index + Digit]));
            }
            *Text++ = Character;
        }
        *Text = 0;
        return EFI_SUCCESS;
    }
    if (BufferKind == 0 || BufferKind == 2) {
        // "1a2b" gives the bytes 1A 2B; an odd last digit is ignored.
        for (UINTN Index = 0; Index + 2 <= Digits; Index += 2) {
            Buffer[Index / 2] = static_cast<UINT8>((HexDigitValue(ConfigText[Index]) << 4) |
                                                   HexDigitValue(ConfigText[Index + 1]));
        }
        return EFI_SUCCESS;
    }
    return EFI_INVALID_PARAMETER;
}

// The range must lie inside one single block. Two neighbouring blocks that cover it only together
// do not count.
BOOLEAN EFIAPI HiiBlockRangeFind(IN UINT16 Offset, IN UINT16 Width, IN ListLink* BlockList) {
    // The sum is kept in 32 bits because offset 0xFFFF with width 2 ends at 0x10001, which would
    // wrap in 16 bits.
    UINT32 End = static_cast<UINT32>(Offset) + Width;
    for (ListLink* Link = ListFirstNode(BlockList); !ListIsNull(BlockList, Link);
         Link = ListNextNode(BlockList, Link)) {
        auto* Block = BASE_CR(Link, HII_BLOCK_DATA, Link);
        // Ends are exclusive. A block at offset 4 with width 8 ends at 12, so offset 8 with width
        // 4 fits and width 5 does not.
        if (Offset >= Block->Offset && End <= static_cast<UINT32>(Block->Offset) + Block->Width) {
            return TRUE;
        }
    }
    return FALSE;
}
