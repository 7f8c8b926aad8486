/*
 * Asks the form browser whether a changed setting needs a reset and, if so, holds the user at a
 * pop-up until ENTER is pressed, then resets the machine cold.
 */
#include "Library/BaseLib.h"
#include "Library/DebugLib.h"
#include "Library/FrontMenuUiLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/PopUpLib.h"
#include "Library/UefiServiceTables.h"
#include "Protocol/FormBrowserExtension.h"

namespace {
// In bytes, twice kPromptCharacters because a CHAR16 takes two: change both together, since
// StrnCpyS takes the character count as the room in the buffer.
constexpr UINTN kPromptBufferSize = 400;
constexpr UINTN kPromptCharacters = 200;
} // namespace

VOID EFIAPI ResetPromptShow() {
    auto* StringBuffer1 = static_cast<CHAR16*>(PoolAllocateZeroed(kPromptBufferSize));
    // clang-format off
    ASSERT(StringBuffer1 != ((void *) 0));
    // clang-format on
    auto* StringBuffer2 = static_cast<CHAR16*>(PoolAllocateZeroed(kPromptBufferSize));
    // clang-format off
    ASSERT(StringBuffer2 != ((void *) 0));
    // clang-format on
    StrnCpyS(StringBuffer1, kPromptCharacters, u"Configuration changed. Reset to apply it Now.",
             kPromptCharacters - 1);
    StrnCpyS(StringBuffer2, kPromptCharacters, u"Press ENTER to reset", kPromptCharacters - 1);
    EFI_INPUT_KEY Key;
    // Any other key draws the box again, so the user cannot decline the reset here.
    do {
        ShowPopUpBox(&Key, StringBuffer1, StringBuffer2, NULL);
    } while (Key.UnicodeChar != CHAR_CARRIAGE_RETURN);
    PoolFree(StringBuffer1);
    PoolFree(StringBuffer2);
    gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, NULL);
}

VOID EFIAPI ResetPromptIfRequired() {
    FORM_BROWSER_EXTENSION_PROTOCOL* Extension = NULL;
    // A missing protocol counts as no reset required.
    if (!EFI_ERROR(gBS->LocateProtocol(const_cast<EFI_GUID*>(&gFormBrowserExtensionProtocolGuid), NULL,
                                       reinterpret_cast<VOID**>(&Extension))) &&
        Extension != NULL && Extension->IsResetRequired()) {
        ResetPromptShow();
    }
}
