#include "Library/PrintLib.h"

CHAR8* EFIAPI PrintFillBuffer(OUT CHAR8* Buffer, IN CHAR8* EndBuffer, IN INTN Count, IN UINTN Character,
                              IN INTN Increment) {
    for (INTN Index = 0; Index < Count && Buffer < EndBuffer; Index++) {
        Buffer[0] = static_cast<CHAR8>(Character & 0xFF);
        if (Increment != 1) {
            Buffer[1] = static_cast<CHAR8>((Character >> 8) & 0xFF);
        }
        Buffer += Increment;
    }
    return Buffer;
}
