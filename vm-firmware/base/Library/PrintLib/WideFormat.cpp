// Entry points of the format engine for 16-bit text and for the engine's own nested 8-bit texts.
#include "../BaseLib/BaseDebug.h"
#include "Library/PrintLib.h"

// BufferSize is in bytes but the engine counts 16-bit characters, hence the division: 642 bytes
// give room for 321 characters, and an odd trailing byte is dropped.
UINTN EFIAPI WideFormatVa(OUT CHAR16* StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR16* FormatString,
                          IN VA_LIST Marker) {
    // clang-format off
    ASSERT((((UINTN) (StartOfBuffer)) & 0x01) == 0);
    // clang-format on
    return PrintFormatCore(reinterpret_cast<const CHAR8*>(FormatString), FORMAT_UNICODE | OUTPUT_UNICODE,
                           Marker, BufferSize / sizeof(CHAR16), reinterpret_cast<CHAR8*>(StartOfBuffer));
}

UINTN EFIAPI WideFormat(OUT CHAR16* StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR16* FormatString, ...) {
    VA_LIST Marker;
    VA_START(Marker, FormatString);
    UINTN Written = WideFormatVa(StartOfBuffer, BufferSize, FormatString, Marker);
    VA_END(Marker);
    return Written;
}

// Flags and BufferSize reach the engine unchanged, with no division as in WideFormatVa. The Marker
// is started and ended here, so PrintFormatCore must be done with it when it returns.
UINTN EFIAPI PrintFormatNested(OUT CHAR8* Buffer, IN UINTN BufferSize, IN UINTN Flags,
                               IN CONST CHAR8* FormatString, ...) {
    VA_LIST Marker;
    VA_START(Marker, FormatString);
    UINTN Written = PrintFormatCore(FormatString, Flags, Marker, BufferSize, Buffer);
    VA_END(Marker);
    return Written;
}
