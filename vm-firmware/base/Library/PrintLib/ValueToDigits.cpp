#include "Library/PrintLib.h"

CHAR8* EFIAPI ValueToDigits(OUT CHAR8* Buffer, IN UINT64 Value, IN UINTN Radix) {
    static constexpr CHAR8 kDigits[] = "0123456789ABCDEF";
    // The leading 0 ends the reversed digits for a reader that walks back from the last digit.
    *Buffer = 0;
    do {
        *(++Buffer) = kDigits[Value % Radix];
        Value /= Radix;
    } while (Value != 0);
    return Buffer;
}
