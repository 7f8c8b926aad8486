// The pop-up box: a frame of box-drawing characters around centred lines of text, drawn with the pop-up
// attribute in the middle of the console; the console's attribute, cursor and cursor visibility are given
// back before the key wait.
#include "Library/BaseLib.h"
#include "Library/DebugLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/PopUpLib.h"
#include "Library/UefiServiceTables.h"

namespace {

constexpr CHAR16 kEllipsis[] = u"...";

VOID PrintAt(UINTN Column, UINTN Row, CONST CHAR16* Text) {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Out = gST->ConOut;
    Out->SetCursorPosition(Out, Column, Row);
    Out->OutputString(Out, const_cast<CHAR16*>(Text));
}

// First, MaxLength x Fill, Last into Line (MaxLength + 3 characters).
VOID FrameLine(CHAR16* Line, UINTN MaxLength, CHAR16 First, CHAR16 Fill, CHAR16 Last) {
    // With MaxLength 5, First goes to index 0, the fill to 1 through 5, Last to 6 and the
    // terminator to 7, eight characters in all.
    Line[0] = First;
    for (UINTN Index = 0; Index < MaxLength; Index++) {
        Line[1 + Index] = Fill;
    }
    Line[MaxLength + 1] = Last;
    Line[MaxLength + 2] = 0;
}

// Saved has to be a copy taken before drawing, because the console updates its live mode structure
// as the cursor and attribute change.
VOID ConsoleStateRestore(CONST EFI_SIMPLE_TEXT_OUTPUT_MODE& Saved) {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Out = gST->ConOut;
    Out->EnableCursor(Out, Saved.CursorVisible);
    Out->SetCursorPosition(Out, static_cast<UINTN>(Saved.CursorColumn), static_cast<UINTN>(Saved.CursorRow));
    Out->SetAttribute(Out, static_cast<UINTN>(Saved.Attribute));
}

EFI_STATUS KeyRead(EFI_INPUT_KEY* Key) {
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* In = gST->ConIn;
    for (;;) {
        // Reading before waiting returns a key that is already pending at once. Only EFI_NOT_READY
        // leads to the wait; success and other errors go straight to the caller.
        const EFI_STATUS Status = In->ReadKeyStroke(In, Key);
        if (Status != EFI_NOT_READY) {
            return Status;
        }
        UINTN EventIndex = 0;
        const EFI_STATUS WaitStatus = gBS->WaitForEvent(1, &In->WaitForKey, &EventIndex);
        // A wait that cannot succeed would otherwise turn this into a spin for ever.
        if (EFI_ERROR(WaitStatus)) {
            return WaitStatus;
        }
    }
}

} // namespace

// The arguments after Key are CHAR16 strings ended by a NULL. The list is walked twice: once to
// count and measure the lines, once to draw them.
EFI_STATUS EFIAPI ShowPopUpBox(OUT EFI_INPUT_KEY* Key, ...) {
    VA_LIST Args;
    UINTN NumberOfLines = 0;
    UINTN MaxLength = 0;
    VA_START(Args, Key);
    for (CONST CHAR16* Text = VA_ARG(Args, CONST CHAR16*); Text != NULL; Text = VA_ARG(Args, CONST CHAR16*)) {
        NumberOfLines++;
        // DisplayWidthOfString returns columns times sizeof(CHAR16), so the division recovers
        // columns: "abc" gives 6, then 3.
        const UINTN Width = DisplayWidthOfString(Text, FALSE, 0, NULL) / sizeof(CHAR16);
        if (Width > MaxLength) {
            MaxLength = Width;
        }
    }
    VA_END(Args);
    ASSERT(NumberOfLines != 0);
    ASSERT(MaxLength != 0);

    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Out = gST->ConOut;
    const EFI_SIMPLE_TEXT_OUTPUT_MODE Saved = *Out->Mode;
    UINTN Columns = 0;
    UINTN Rows = 0;
    Out->QueryMode(Out, static_cast<UINTN>(Saved.Mode), &Columns, &Rows);
    Out->EnableCursor(Out, FALSE);
    Out->SetAttribute(Out, POPUP_BOX_ATTRIBUTE);

    // A console too small for a frame shows nothing but still takes the key.
    if (Rows < 4 || Columns < 3) {
        ConsoleStateRestore(Saved);
        return KeyRead(Key);
    }
    // The size check above keeps Rows - 3 and Columns - 2 at 1 or more, so these unsigned
    // subtractions cannot wrap. On 25 rows at most 22 lines are kept.
    if (NumberOfLines > Rows - 3) {
        NumberOfLines = Rows - 3;
    }
    if (MaxLength > Columns - 2) {
        MaxLength = Columns - 2;
    }
    // On an 80 by 25 console with MaxLength 20 and three lines, Column is (80 - 2 - 20) / 2 = 29
    // and Row is (25 - 3 - 3) / 2 = 9. The box then covers columns 29 to 50 and rows 9 to 13.
    const UINTN Column = (Columns - 2 - MaxLength) / 2;
    const UINTN Row = (Rows - 3 - NumberOfLines) / 2;

    auto* Line = static_cast<CHAR16*>(PoolAllocate((MaxLength + 3) * sizeof(CHAR16)));
    ASSERT(Line != ((void *) 0));
    if (Line == NULL) {
        // This path has already hidden the cursor and changed the attribute, so it must restore
        // them; it returns without waiting for a key.
        ConsoleStateRestore(Saved);
        return EFI_OUT_OF_RESOURCES;
    }

    FrameLine(Line, MaxLength, BOXDRAW_DOWN_RIGHT, BOXDRAW_HORIZONTAL, BOXDRAW_DOWN_LEFT);
    PrintAt(Column, Row, Line);

    // The second walk stops at the clamped NumberOfLines, so surplus lines are never fetched.
    VA_START(Args, Key);
    for (UINTN Index = 0; Index < NumberOfLines; Index++) {
        CONST CHAR16* Text = VA_ARG(Args, CONST CHAR16*);
        // Line is rebuilt for every row; the blank interior is drawn first and the text is printed
        // over it.
        FrameLine(Line, MaxLength, BOXDRAW_VERTICAL, u' ', BOXDRAW_VERTICAL);
        PrintAt(Column, Row + 1 + Index, Line);
        const UINTN Width = DisplayWidthOfString(Text, FALSE, 0, NULL) / sizeof(CHAR16);
        if (Width <= MaxLength) {
            // The extra 1 steps past the left border. A width of 7 in 20 columns gets 6 blanks
            // before it and 7 after.
            PrintAt(Column + 1 + (MaxLength - Width) / 2, Row + 1 + Index, Text);
            continue;
        }
        UINTN Cut = 0;
        DisplayWidthOfString(Text, TRUE, MaxLength, &Cut);
        // The first Cut - 3 characters and the ellipsis fill the box's width.
        const UINTN Kept = Cut > 3 ? Cut - 3 : 0;
        // The sum covers the kept characters, three dots and the terminator: a Cut of 78 keeps 75
        // and needs 79.
        const UINTN TmpSize = Kept + 3 + 1;
        auto* TmpString = static_cast<CHAR16*>(PoolAllocate(TmpSize * sizeof(CHAR16)));
        ASSERT(TmpString != ((void *) 0));
        if (TmpString == NULL) {
            // Leaving the loop still draws the bottom border, frees Line and waits for the key.
            break;
        }
        TmpString[0] = 0;
        StrnCpyS(TmpString, TmpSize, Text, Kept);
        StrCatS(TmpString, TmpSize, kEllipsis);
        PrintAt(Column + 1, Row + 1 + Index, TmpString);
        PoolFree(TmpString);
    }
    VA_END(Args);

    FrameLine(Line, MaxLength, BOXDRAW_UP_RIGHT, BOXDRAW_HORIZONTAL, BOXDRAW_UP_LEFT);
    PrintAt(Column, Row + NumberOfLines + 1, Line);
    PoolFree(Line);
    ConsoleStateRestore(Saved);
    return KeyRead(Key);
}
