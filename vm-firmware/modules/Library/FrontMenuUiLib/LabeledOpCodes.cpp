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
