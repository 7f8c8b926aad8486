/*
 * Records the boot and setup screen modes once, then switches the console between them. The
 * capture fills a table with the resolution and text size in force and with the configured setup
 * values; a switch takes one half of that table and looks for a graphics mode to match. If the
 * resolution is right already, just the text mode changes; otherwise the new sizes go into the
 * PCDs and the text consoles are reconnected. The capture must come before the first switch, which
 * reads the table without looking at Captured.
 */
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/FrontMenuUiLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/PcdLib.h"
#include "Library/UefiServiceTables.h"
#include "Protocol/GraphicsOutput.h"

#include "FrontMenuBuild.h"

// Copied into the table by the capture, so a later change does not reach a table already captured.
UINT32 gSetupTextModeColumns = 80;
UINT32 gSetupTextModeRows = 25;

namespace {

// Both look-ups run even if the first fails, and a failed one leaves NULL. The capture relies on
// this: it ignores the status and uses whichever interface was found.
EFI_STATUS ConsoleOutputs(EFI_GRAPHICS_OUTPUT_PROTOCOL** Graphics, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL** Text) {
    *Graphics = NULL;
    *Text = NULL;
    EFI_STATUS Status =
        gBS->HandleProtocol(gST->ConsoleOutHandle, const_cast<EFI_GUID*>(&gEfiGraphicsOutputProtocolGuid),
                            reinterpret_cast<VOID**>(Graphics));
    EFI_STATUS TextStatus =
        gBS->HandleProtocol(gST->ConsoleOutHandle, const_cast<EFI_GUID*>(&gEfiSimpleTextOutProtocolGuid),
                            reinterpret_cast<VOID**>(Text));
    if (EFI_ERROR(Status)) {
        *Graphics = NULL;
    }
    if (EFI_ERROR(TextStatus)) {
        *Text = NULL;
    }
    return EFI_ERROR(Status) || EFI_ERROR(TextStatus) ? EFI_UNSUPPORTED : EFI_SUCCESS;
}

VOID SettingSet(UINTN Token, UINT32 Value) {
    RETURN_STATUS Status = LibPcdSet32(Token, Value);
    ASSERT_RETURN_ERROR(Status);
}

} // namespace

VOID EFIAPI ScreenModeTableCapture(IN OUT SCREEN_MODE_TABLE* Table) {
    // The first capture stands. Another one after a switch to the setup mode would record the
    // setup size as the boot size.
    if (Table->Captured) {
        return;
    }
    EFI_GRAPHICS_OUTPUT_PROTOCOL* Graphics;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Text;
    ConsoleOutputs(&Graphics, &Text);
    if (Graphics != NULL) {
        Table->Boot.HorizontalResolution = Graphics->Mode->Info->HorizontalResolution;
        Table->Boot.VerticalResolution = Graphics->Mode->Info->VerticalResolution;
    }
    if (Text != NULL) {
        UINTN Columns = 0;
        UINTN Rows = 0;
        // If the query fails, the boot text size keeps the value the table came in with.
        if (!EFI_ERROR(Text->QueryMode(Text, static_cast<UINTN>(Text->Mode->Mode), &Columns, &Rows))) {
            Table->Boot.Columns = static_cast<UINT32>(Columns);
            Table->Boot.Rows = static_cast<UINT32>(Rows);
        }
    }
    Table->Setup.HorizontalResolution = LibPcdGet32(gFrontMenuBuild.SetupHorizontalResolutionToken);
    Table->Setup.VerticalResolution = LibPcdGet32(gFrontMenuBuild.SetupVerticalResolutionToken);
    Table->Setup.Columns = gSetupTextModeColumns;
    Table->Setup.Rows = gSetupTextModeRows;
    Table->Captured = TRUE;
}

EFI_STATUS EFIAPI ScreenModeTableSwitch(IN CONST SCREEN_MODE_TABLE* Table, IN BOOLEAN Setup) {
    EFI_GRAPHICS_OUTPUT_PROTOCOL* Graphics;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Text;
    if (EFI_ERROR(ConsoleOutputs(&Graphics, &Text))) {
        return EFI_UNSUPPORTED;
    }
    const SCREEN_MODE_SET* Wanted = Setup ? &Table->Setup : &Table->Boot;
    for (UINT32 Mode = 0; Mode < Graphics->Mode->MaxMode; Mode++) {
        UINTN InfoSize = 0;
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Info = NULL;
        // On success QueryMode allocates Info, so each later way out of this loop body has to free
        // it.
        if (EFI_ERROR(Graphics->QueryMode(Graphics, Mode, &InfoSize, &Info))) {
            continue;
        }
        if (Info->HorizontalResolution != Wanted->HorizontalResolution ||
            Info->VerticalResolution != Wanted->VerticalResolution) {
            PoolFree(Info);
            continue;
        }
        if (Graphics->Mode->Info->HorizontalResolution == Wanted->HorizontalResolution &&
            Graphics->Mode->Info->VerticalResolution == Wanted->VerticalResolution) {
            // The resolution is right already: only the text mode may need changing.
            UINTN Columns = 0;
            UINTN Rows = 0;
            EFI_STATUS Status = Text->QueryMode(Text, static_cast<UINTN>(Text->Mode->Mode), &Columns, &Rows);
            ASSERT_EFI_ERROR(Status);
            if (Columns == Wanted->Columns && Rows == Wanted->Rows) {
                PoolFree(Info);
                return EFI_SUCCESS;
            }
            // Mode numbers can have gaps, for which QueryMode fails, so a failure skips that
            // number instead of ending the search.
            for (UINTN TextMode = 0; TextMode < static_cast<UINTN>(Text->Mode->MaxMode); TextMode++) {
                if (EFI_ERROR(Text->QueryMode(Text, TextMode, &Columns, &Rows)) ||
                    Columns != Wanted->Columns || Rows != Wanted->Rows) {
                    continue;
                }
                Status = Text->SetMode(Text, TextMode);
                ASSERT_EFI_ERROR(Status);
                // The setup size, whichever set was wanted.
                SettingSet(gFrontMenuBuild.TextColumnsToken, Table->Setup.Columns);
                SettingSet(gFrontMenuBuild.TextRowsToken, Table->Setup.Rows);
                PoolFree(Info);
                return EFI_SUCCESS;
            }
            PoolFree(Info);
            // The resolution matched but no text mode did; the remaining graphics modes are not
            // tried.
            return EFI_UNSUPPORTED;
        }
        // A later mode number may offer the same resolution, so a failed SetMode moves on to the
        // next one.
        if (EFI_ERROR(Graphics->SetMode(Graphics, Mode))) {
            PoolFree(Info);
            continue;
        }
        // Stored before the reconnect below, so that the values are in place when the console
        // drivers start.
        SettingSet(gFrontMenuBuild.HorizontalResolutionToken, Wanted->HorizontalResolution);
        SettingSet(gFrontMenuBuild.VerticalResolutionToken, Wanted->VerticalResolution);
        SettingSet(gFrontMenuBuild.TextColumnsToken, Wanted->Columns);
        SettingSet(gFrontMenuBuild.TextRowsToken, Wanted->Rows);
        // The consoles come back in the new mode once their drivers start again.
        UINTN HandleCount = 0;
        EFI_HANDLE* Handles = NULL;
        if (!EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol,
                                               const_cast<EFI_GUID*>(&gEfiSimpleTextOutProtocolGuid), NULL,
                                               &HandleCount, &Handles))) {
            // Every handle is disconnected before the first is connected again, so that the
            // consoles do not start while others still run in the old mode.
            for (UINTN Index = 0; Index < HandleCount; Index++) {
                gBS->DisconnectController(Handles[Index], NULL, NULL);
            }
            for (UINTN Index = 0; Index < HandleCount; Index++) {
                gBS->ConnectController(Handles[Index], NULL, NULL, TRUE);
            }
            PoolFree(Handles);
        }
        PoolFree(Info);
        return EFI_SUCCESS;
    }
    return EFI_UNSUPPORTED;
}
