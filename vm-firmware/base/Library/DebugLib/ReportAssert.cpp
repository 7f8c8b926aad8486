// Failed assertions: one line on the debug console, then the module stops for good.
#include "Library/DebugLib.h"
#include "Library/PrintLib.h"

namespace {
// Packs the arguments into the list that the format engine reads.
UINTN EFIAPI FormatAssertLine(CHAR8* Buffer, UINTN BufferSize, CONST CHAR8* Format, ...) {
    VA_LIST Marker;
    VA_START(Marker, Format);
    const UINTN Length = PrintFormatCore(Format, 0, Marker, BufferSize, Buffer);
    VA_END(Marker);
    return Length;
}
} // namespace

UINTN EFIAPI AssertMessageFormat(OUT CHAR8* Buffer, IN UINTN BufferSize, IN CONST CHAR8* FileName,
                                 IN UINTN LineNumber, IN CONST CHAR8* Description) {
    return FormatAssertLine(Buffer, BufferSize, "ASSERT %a(%Lu): %a\n", FileName,
                            static_cast<UINT64>(LineNumber), Description);
}

VOID EFIAPI ReportAssert(IN CONST CHAR8* FileName, IN UINTN LineNumber, IN CONST CHAR8* Description) {
    CHAR8 Buffer[DEBUG_MESSAGE_BUFFER_SIZE];
    UINTN Length = AssertMessageFormat(Buffer, sizeof(Buffer), FileName, LineNumber, Description);
    if (Length > sizeof(Buffer) - 1) {
        Length = sizeof(Buffer) - 1;
    }
    // The line goes out whatever the print mask; without a console the module still stops.
    if (DebugPortPresent()) {
        DebugPortWrite(DEBUG_PORT, Length, reinterpret_cast<const UINT8*>(Buffer));
    }
    PauseLoopForever();
}
