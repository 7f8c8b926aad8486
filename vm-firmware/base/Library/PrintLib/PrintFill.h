// The fill routine behind every write of the format engine, inline so that a one-character write costs a
// compare and a store: Count copies of Character (Increment 1: its low byte; Increment 2: both bytes, low
// first), stopping at EndBuffer. Returns the advanced Buffer.
#pragma once

#include "Base.h"

inline CHAR8* FillCharacters(CHAR8* Buffer, const CHAR8* EndBuffer, INTN Count, UINTN Character,
                             INTN Increment) {
    const CHAR8 Low = static_cast<CHAR8>(Character & 0xFF);
    if (Increment == 1) {
        for (INTN Index = 0; Index < Count && Buffer < EndBuffer; Index++) {
            *Buffer++ = Low;
        }
        return Buffer;
    }
    const CHAR8 High = static_cast<CHAR8>((Character >> 8) & 0xFF);
    for (INTN Index = 0; Index < Count && Buffer < EndBuffer; Index++) {
        Buffer[0] = Low;
        Buffer[1] = High;
        Buffer += Increment;
    }
    return Buffer;
}
