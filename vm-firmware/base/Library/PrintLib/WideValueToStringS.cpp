#include "../BaseLib/BaseDebug.h"
#include "Library/BaseLib.h"
#include "Library/PrintLib.h"

namespace {
// Characters of the widest value text, terminator not counted.
constexpr UINTN kDefaultWidth = PRINT_NESTED_BUFFER_SIZE - 1;
} // namespace

RETURN_STATUS EFIAPI WideValueToStringS(IN OUT CHAR16* Buffer, IN UINTN BufferSize, IN UINTN Flags,
                                        IN INT64 Value, IN UINTN Width) {
    ASSERT((((UINTN)Buffer) & 0x01) == 0);
    ASSERT(Buffer != NULL);
    ASSERT(BufferSize <= (PcdMaximumUnicodeStringLength * sizeof(CHAR16) + 1));
    if (Buffer == NULL || BufferSize > PcdMaximumUnicodeStringLength * sizeof(CHAR16) + 1) {
        return RETURN_INVALID_PARAMETER;
    }

    bool ZeroPad = (Flags & PREFIX_ZERO) != 0;
    UINTN Radix = (Flags & RADIX_HEX) != 0 ? 16 : 10;
    if (Width == 0) {
        Width = kDefaultWidth;
        ZeroPad = false;
    }

    bool Negative = Radix == 10 && Value < 0;
    UINT64 Magnitude = static_cast<UINT64>(Value);
    if (Negative) {
        Magnitude = 0 - Magnitude;
    }
    CHAR8 Digits[65];
    CHAR8* Last = ValueToDigits(Digits, Magnitude, Radix);
    UINTN DigitCount = static_cast<UINTN>(Last - Digits);

    if (!ZeroPad) {
        UINTN Needed = DigitCount + (Negative ? 1 : 0);
        if (Width > Needed) {
            Width = Needed;
        }
    }
    // BufferSize >= (Width + 1) * 2, written so that a huge Width cannot wrap the product.
    // The assertion is reported here rather than evaluated, since the product it names could wrap.
    if (Width >= BufferSize / sizeof(CHAR16)) {
        ReportAssert(__FILE__, __LINE__, "(BufferSize >= (Width + 1) * Increment)");
        return RETURN_BUFFER_TOO_SMALL;
    }

    CHAR16* Out = Buffer;
    UINTN Room = Width;
    if (Negative && Room > 0) {
        *Out++ = u'-';
        Room--;
    }
    if (ZeroPad) {
        for (; Room > DigitCount; Room--) {
            *Out++ = u'0';
        }
    }
    // Most significant digit first; low digits beyond the width are dropped.
    for (UINTN Index = 0; Index < DigitCount && Room > 0; Index++, Room--) {
        *Out++ = static_cast<CHAR16>(*(Last - Index));
    }
    *Out = 0;
    return RETURN_SUCCESS;
}
