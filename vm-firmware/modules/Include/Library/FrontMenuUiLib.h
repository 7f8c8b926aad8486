// What FrontMenu's menus share: the display-mode tables that the front page, the boot manager menu and the
// boot maintenance manager each capture and switch between (boot-time and setup display modes), the setup
// text-mode size kept in the application's data, and the prompt that resets the machine once a saved setting
// asks for it.
#pragma once

#include "Protocol/DevicePath.h"
#include "Uefi/UefiInternalFormRepresentation.h"
#include "Uefi/UefiSpec.h"

// A display mode: graphics resolution and text-mode size.
struct SCREEN_MODE_SET {
    UINT32 HorizontalResolution;
    UINT32 VerticalResolution;
    UINT32 Columns;
    UINT32 Rows;
};

struct SCREEN_MODE_TABLE {
    SCREEN_MODE_SET Boot;  // the modes current when the table was captured
    SCREEN_MODE_SET Setup; // the setup resolution build settings and the setup text-mode size
    BOOLEAN Captured;
};

// The setup text-mode size (80 by 25 unless the boot maintenance manager changes it).
extern UINT32 gSetupTextModeColumns;
extern UINT32 gSetupTextModeRows;

// Fills the table once: later calls leave it as it is.
VOID EFIAPI ScreenModeTableCapture(IN OUT SCREEN_MODE_TABLE* Table);

// Sets the graphics and text mode of the system table's console output to the table's setup set (TRUE) or
// boot set (FALSE) and records the new mode in the display build settings. EFI_UNSUPPORTED when the console
// has no graphics or text output, or no mode fits.
EFI_STATUS EFIAPI ScreenModeTableSwitch(IN CONST SCREEN_MODE_TABLE* Table, IN BOOLEAN Setup);

// The device path a menu installs with its configuration access: one hardware vendor node and the end.
#pragma pack(push, 1)
struct HII_VENDOR_DEVICE_PATH {
    VENDOR_DEVICE_PATH Vendor;
    EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)

// An opcode buffer that starts with the label Label (asserted).
VOID* EFIAPI LabeledOpCodeBuffer(IN UINT16 Label);
// Puts the opcodes of Start (a LabeledOpCodeBuffer) between its label and the label EndLabel of the form,
// then frees Start. A NULL Start changes nothing.
VOID EFIAPI LabeledFormUpdate(IN EFI_HII_HANDLE HiiHandle, IN CONST EFI_GUID* FormSetGuid,
                              IN EFI_FORM_ID FormId, IN VOID* Start, IN UINT16 EndLabel);

// Shows "Configuration changed. Reset to apply it Now." until Enter is pressed, then resets the machine
// cold. Does not return.
VOID EFIAPI ResetPromptShow();
// The same prompt when the form browser reports that a saved setting asks for a reset; otherwise nothing.
VOID EFIAPI ResetPromptIfRequired();
