/*
 * Replaces the part of a HII form that lies between two labels, with each label held in an op-code
 * buffer of its own.
 */
#include "Library/DebugLib.h"
#include "Library/FrontMenuUiLib.h"
#include "Library/HiiLib.h"

VOID* EFIAPI LabeledOpCodeBuffer(IN UINT16 Label) {
    VOID* Buffer = HiiOpCodeBufferAllocate();
    // clang-format off
    ASSERT(Buffer != ((void *) 0));
    // clang-format on
    auto* Opcode = reinterpret_cast<HII_IFR_GUID_LABEL*>(HiiLabelOpCodeAdd(Buffer));
    Opcode->Number = Label;
    return Buffer;
}

VOID EFIAPI LabeledFormUpdate(IN EFI_HII_HANDLE HiiHandle, IN CONST EFI_GUID* FormSetGuid,
                              IN EFI_FORM_ID FormId, IN VOID* Start, IN UINT16 EndLabel) {
    if (Start == NULL) {
        return;
    }
    VOID* End = LabeledOpCodeBuffer(EndLabel);
    if (End != NULL) {
        HiiFormUpdate(HiiHandle, FormSetGuid, FormId, Start, End);
        HiiOpCodeBufferFree(End);
    }
    // Start is freed whether or not the end buffer was built, so the caller must not use it again.
    HiiOpCodeBufferFree(Start);
}
