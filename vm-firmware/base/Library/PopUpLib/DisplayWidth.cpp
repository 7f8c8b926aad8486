// The width of a string on the text console, in columns, with the narrow and wide switches.
#include "Library/PopUpLib.h"

UINTN EFIAPI DisplayWidthOfString(IN CONST CHAR16* String, IN BOOLEAN LimitFlag, IN UINTN MaxWidth,
                                  OUT UINTN* Index OPTIONAL) {
    if (String == NULL) {
        return 0;
    }
    UINTN Columns = 0;
    UINTN Increment = 1;
    UINTN At = 0;
    for (; String[At] != 0; At++) {
        if (String[At] == NARROW_CHAR) {
            Increment = 1;
            continue;
        }
        if (String[At] == WIDE_CHAR) {
            Increment = 2;
            continue;
        }
        if (LimitFlag && Columns + Increment > MaxWidth) {
            break;
        }
        Columns += Increment;
    }
    if (LimitFlag && Index != NULL) {
        *Index = At;
    }
    return Columns * sizeof(CHAR16);
}
