// Plain string helpers. Bad arguments are assertions; every scan stops at the maximum string length so
// that an unterminated string cannot walk through memory.
#include "BaseDebug.h"
#include "Library/BaseLib.h"

// Measures, compares and searches null-terminated 16-bit and 8-bit strings. The two length
// functions are the base: the size functions add the terminator to their result, and the
// comparisons and the search call those sizes inside assertions to check their arguments. After
// the assertions, null arguments still get a defined result: length 0, comparison 0 or a null
// search result. No state is kept between calls.
UINTN EFIAPI WideStrLength(IN CONST CHAR16* String) {
    constexpr UINTN _gPcd_FixedAtBuild_PcdMaximumUnicodeStringLength = PcdMaximumUnicodeStringLength;
    ASSERT(String != NULL);
    ASSERT(((UINTN)String & BIT0) == 0);
    if (String == NULL) {
        return 0;
    }
    UINTN Length = 0;
    for (; String[Length] != 0; Length++) {
        // Reaching the limit with no terminator ends the count, and the limit itself is returned
        // as the length.
        if (Length >= _gPcd_FixedAtBuild_PcdMaximumUnicodeStringLength) {
            ASSERT(Length < _gPcd_FixedAtBuild_PcdMaximumUnicodeStringLength);
            break;
        }
    }
    return Length;
}

// The result is in bytes with the terminator included: "abc" gives (3 + 1) * 2 = 8.
UINTN EFIAPI StrSize(IN CONST CHAR16* String) {
    return (WideStrLength(String) + 1) * sizeof(CHAR16);
}

UINTN EFIAPI AsciiStrLength(IN CONST CHAR8* String) {
    constexpr UINTN _gPcd_FixedAtBuild_PcdMaximumAsciiStringLength = PcdMaximumAsciiStringLength;
    ASSERT(String != NULL);
    if (String == NULL) {
        return 0;
    }
    UINTN Length = 0;
    for (; String[Length] != 0; Length++) {
        if (Length >= _gPcd_FixedAtBuild_PcdMaximumAsciiStringLength) {
            ASSERT(Length < _gPcd_FixedAtBuild_PcdMaximumAsciiStringLength);
            break;
        }
    }
    return Length;
}

UINTN EFIAPI AsciiStrSize(IN CONST CHAR8* String) {
    return AsciiStrLength(String) + 1;
}

// clang-format off
// The assertion texts below are the system's own; keep their spelling.
INTN EFIAPI WideStrCompare(IN CONST CHAR16* FirstString, IN CONST CHAR16* SecondString) {
    ASSERT(StrSize (FirstString) != 0);
    ASSERT(StrSize (SecondString) != 0);
    // clang-format on
    if (FirstString == NULL || SecondString == NULL) {
        // Zero is also the result for equal strings, so a caller cannot tell a null argument from
        // a match.
        return 0;
    }
    UINTN Index = 0;
    while (Index < PcdMaximumUnicodeStringLength && FirstString[Index] != 0 &&
           FirstString[Index] == SecondString[Index]) {
        Index++;
    }
    // The sign gives the order and the size is the character difference: "AB" against "AD" stops
    // at index 1 and gives 0x42 - 0x44 = -2. Equal strings stop on their terminators and give 0.
    return static_cast<INTN>(static_cast<UINT16>(FirstString[Index])) -
           static_cast<INTN>(static_cast<UINT16>(SecondString[Index]));
}

// clang-format off
INTN EFIAPI WideStrCompareN(IN CONST CHAR16* FirstString, IN CONST CHAR16* SecondString, IN UINTN Length) {
    // This must come first, because the final subtraction reads one character from each string
    // even when the loop does not run.
    if (Length == 0) {
        return 0;
    }
    ASSERT(StrSize (FirstString) != 0);
    ASSERT(StrSize (SecondString) != 0);
    ASSERT(Length <= PcdMaximumUnicodeStringLength);
    // clang-format on
    if (FirstString == NULL || SecondString == NULL) {
        return 0;
    }
    UINTN Index = 0;
    // Index + 1 stops the loop on the last character allowed, leaving it to the subtraction. With
    // Length 3, "abcX" and "abcY" stop at index 2 and compare equal.
    while (Index + 1 < Length && FirstString[Index] != 0 && FirstString[Index] == SecondString[Index]) {
        Index++;
    }
    return static_cast<INTN>(static_cast<UINT16>(FirstString[Index])) -
           static_cast<INTN>(static_cast<UINT16>(SecondString[Index]));
}

// clang-format off
INTN EFIAPI AsciiStrCompareN(IN CONST CHAR8* FirstString, IN CONST CHAR8* SecondString, IN UINTN Length) {
    if (Length == 0) {
        return 0;
    }
    ASSERT(AsciiStrSize (FirstString));
    ASSERT(AsciiStrSize (SecondString));
    ASSERT(Length <= PcdMaximumAsciiStringLength);
    // clang-format on
    if (FirstString == NULL || SecondString == NULL) {
        return 0;
    }
    UINTN Index = 0;
    while (Index + 1 < Length && FirstString[Index] != 0 && FirstString[Index] == SecondString[Index]) {
        Index++;
    }
    // The unsigned casts order bytes from 0x80 up after ASCII: 0xE9 against 0x7A gives 233 - 122 =
    // 111.
    return static_cast<INTN>(static_cast<UINT8>(FirstString[Index])) -
           static_cast<INTN>(static_cast<UINT8>(SecondString[Index]));
}

// clang-format off
CHAR16* EFIAPI WideStrFind(IN CONST CHAR16* String, IN CONST CHAR16* SearchString) {
    ASSERT(StrSize (String) != 0);
    ASSERT(StrSize (SearchString) != 0);
    // clang-format on
    if (String == NULL || SearchString == NULL) {
        return NULL;
    }
    if (*SearchString == 0) {
        return const_cast<CHAR16*>(String);
    }
    for (; *String != 0; String++) {
        UINTN Index = 0;
        // A match needs equal nonzero characters, so this loop cannot run past the end of String.
        while (SearchString[Index] != 0 && String[Index] == SearchString[Index]) {
            Index++;
        }
        // The search string was used up, so the match starts at String. Otherwise the outer loop
        // moves on by just one character, which finds "aab" inside "aaab".
        if (SearchString[Index] == 0) {
            return const_cast<CHAR16*>(String);
        }
    }
    return NULL;
}
