#include "Library/PrintLib.h"

namespace {

constexpr CHAR8 kDigits[] = "0123456789ABCDEF";

// One loop per radix, so that the division by a constant becomes a multiplication or a shift.
template <UINT64 Radix> CHAR8* WriteDigits(CHAR8* Buffer, UINT64 Value) {
    do {
        *(++Buffer) = kDigits[Value % Radix];
        Value /= Radix;
    } while (Value != 0);
    return Buffer;
}

} // namespace

CHAR8* EFIAPI ValueToDigits(OUT CHAR8* Buffer, IN UINT64 Value, IN UINTN Radix) {
    // The leading 0 ends the reversed digits for a reader that walks back from the last digit.
    *Buffer = 0;
    if (Radix == 10) {
        return WriteDigits<10>(Buffer, Value);
    }
    if (Radix == 16) {
        return WriteDigits<16>(Buffer, Value);
    }
    do {
        *(++Buffer) = kDigits[Value % Radix];
        Value /= Radix;
    } while (Value != 0);
    return Buffer;
}
