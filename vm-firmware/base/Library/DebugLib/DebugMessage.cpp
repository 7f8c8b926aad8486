// DEBUG prints: level filter, console probe, formatting into a stack buffer, one port write.
#include "Library/DebugLib.h"
#include "Library/PrintLib.h"

VOID EFIAPI DebugMessage(IN UINTN ErrorLevel, IN CONST CHAR8* Format, ...) {
    VA_LIST Marker;
    VA_START(Marker, Format);
    DebugMessageMarker(ErrorLevel, Format, Marker);
    VA_END(Marker);
}

VOID EFIAPI DebugMessageMarker(IN UINTN ErrorLevel, IN CONST CHAR8* Format, IN VA_LIST Marker) {
#ifdef VMFW_PRINT_MASK
    // Builds with a print mask drop the levels outside it; the others print every level.
    if ((ErrorLevel & static_cast<UINTN>(VMFW_PRINT_MASK)) == 0) {
        return;
    }
#else
    (void)ErrorLevel;
#endif
    if (!DebugPortPresent()) {
        return;
    }
    CHAR8 Buffer[DEBUG_MESSAGE_BUFFER_SIZE];
    UINTN Length = PrintFormatCore(Format, 0, Marker, sizeof(Buffer), Buffer);
    // The engine never writes past the buffer; the port write must not read past it either.
    if (Length > sizeof(Buffer) - 1) {
        Length = sizeof(Buffer) - 1;
    }
    DebugPortWrite(DEBUG_PORT, Length, reinterpret_cast<const UINT8*>(Buffer));
}

BOOLEAN EFIAPI DebugMessageEnabled() {
    return TRUE;
}
