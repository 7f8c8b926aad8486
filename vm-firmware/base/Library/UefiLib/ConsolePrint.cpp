/*
 * Prints 16-bit formatted text on the console through a temporary pool buffer, which is released
 * whether or not the output succeeds. The result is the formatted character count, or 0 on
 * failure.
 */
#include "Library/DebugLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/PrintLib.h"
#include "Library/UefiLib.h"
#include "Library/UefiServiceTables.h"

namespace {
constexpr UINTN kConsolePrintCharacters = 320;
}

UINTN EFIAPI ConsolePrint(IN CONST CHAR16* Format, ...) {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Console = gST->ConOut;
    ASSERT(Console != ((void *) 0));
    // The extra character is for the terminator: 321 characters of two bytes make 642 bytes.
    const UINTN BufferSize = (kConsolePrintCharacters + 1) * sizeof(CHAR16);
    auto* Buffer = static_cast<CHAR16*>(PoolAllocate(BufferSize));
    if (Buffer == NULL) {
        ASSERT(Buffer != ((void *) 0));
        return 0;
    }
    VA_LIST Marker;
    VA_START(Marker, Format);
    UINTN Count = WideFormatVa(Buffer, BufferSize, Format, Marker);
    VA_END(Marker);
    if (Console != NULL && Count > 0) {
        if (EFI_ERROR(Console->OutputString(Console, Buffer))) {
            Count = 0;
        }
    }
    PoolFree(Buffer);
    return Count;
}
