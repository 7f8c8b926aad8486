// Hexadecimal text to numbers and bytes.
#include "BaseDebug.h"
#include "Library/BaseLib.h"

// Returns 0 to 15, or -1 for other characters, so callers test the sign. For u'b' the result is 1
// + 10 = 11.
INTN EFIAPI HexDigitValue(IN CHAR16 Character) {
    if (Character >= u'0' && Character <= u'9') {
        return Character - u'0';
    }
    if (Character >= u'A' && Character <= u'F') {
        return Character - u'A' + 10;
    }
    if (Character >= u'a' && Character <= u'f') {
        return Character - u'a' + 10;
    }
    return -1;
}

UINT64 EFIAPI StrHexToUint64S(IN CONST CHAR16* String) {
    ASSERT((reinterpret_cast<UINTN>(String) & 1) == 0);
    // The result is a value, so a failed constraint is reported and gives 0.
    SAFE_STRING_CONSTRAINT_CHECK_RESULT((String != NULL), RETURN_INVALID_PARAMETER, 0);
    // Scanning one character past the limit tells a string of exactly the maximum length from a
    // longer one.
    SAFE_STRING_CONSTRAINT_CHECK_RESULT(
        (StrnLenS(String, PcdMaximumUnicodeStringLength + 1) <= PcdMaximumUnicodeStringLength),
        RETURN_INVALID_PARAMETER, 0);
    while (*String == u' ' || *String == u'\t') {
        String++;
    }
    // Recorded before the zeros are skipped, because an x counts as a prefix only after a zero:
    // "0x1F" gives 31, "x1F" gives 0.
    bool LeadingZero = *String == u'0';
    while (*String == u'0') {
        String++;
    }
    if (*String == u'x' || *String == u'X') {
        if (!LeadingZero) {
            return 0;
        }
        String++;
    }
    UINT64 Result = 0;
    for (; HexDigitValue(*String) >= 0; String++) {
        // Tested before the shift, which would push out a nonzero top digit. Sixteen F digits
        // still fit; a seventeenth returns MAX_UINT64.
        if (Result > (MAX_UINT64 >> 4)) {
            return MAX_UINT64;
        }
        Result = (Result << 4) | static_cast<UINT64>(HexDigitValue(*String));
    }
    return Result;
}

RETURN_STATUS EFIAPI StrHexToBytes(IN CONST CHAR16* String, IN UINTN Length, OUT UINT8* Buffer,
                                   IN UINTN MaxBufferSize) {
    ASSERT((reinterpret_cast<UINTN>(String) & 1) == 0);
    SAFE_STRING_CONSTRAINT_CHECK((String != NULL), RETURN_INVALID_PARAMETER);
    SAFE_STRING_CONSTRAINT_CHECK((Buffer != NULL), RETURN_INVALID_PARAMETER);
    // Length counts characters, two for each output byte, so it must be even and Buffer needs
    // Length / 2 bytes.
    SAFE_STRING_CONSTRAINT_CHECK((Length <= PcdMaximumUnicodeStringLength), RETURN_INVALID_PARAMETER);
    SAFE_STRING_CONSTRAINT_CHECK(((Length & 1) == 0), RETURN_INVALID_PARAMETER);
    SAFE_STRING_CONSTRAINT_CHECK((MaxBufferSize >= Length / 2), RETURN_BUFFER_TOO_SMALL);
    // Every character is tested before anything is written; the terminator of a string shorter than
    // Length is not a digit, so the test never reads past it.
    UINTN Index = 0;
    for (; Index < Length; Index++) {
        if (HexDigitValue(String[Index]) < 0) {
            break;
        }
    }
    SAFE_STRING_CONSTRAINT_CHECK((Index == Length), RETURN_UNSUPPORTED);
    for (Index = 0; Index < Length; Index += 2) {
        // The first digit of a pair is the high half: "1F" becomes (1 << 4) | 15 = 0x1F.
        Buffer[Index / 2] =
            static_cast<UINT8>((HexDigitValue(String[Index]) << 4) | HexDigitValue(String[Index + 1]));
    }
    return RETURN_SUCCESS;
}
