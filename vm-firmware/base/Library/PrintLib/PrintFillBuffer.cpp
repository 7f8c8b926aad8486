/*
 * Gives the inline FillCharacters a linkable entry point with the same arguments and result.
 */
#include "Library/PrintLib.h"
#include "PrintFill.h"

CHAR8* EFIAPI PrintFillBuffer(OUT CHAR8* Buffer, IN CHAR8* EndBuffer, IN INTN Count, IN UINTN Character,
                              IN INTN Increment) {
    return FillCharacters(Buffer, EndBuffer, Count, Character, Increment);
}
