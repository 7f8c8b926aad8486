// The list of resolutions: built once, from the first graphics output whose modes can all be queried, as a
// one-of question inserted at the form's label.
#include "DisplayModeForm.h"
#include "DisplayModeFormData.h"

#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/FrontMenuUiLib.h"
#include "Library/HiiLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/PrintLib.h"
#include "Library/UefiServiceTables.h"
#include "Protocol/GraphicsOutput.h"

namespace {

// Turns the modes of a graphics output into a question on the form. GopInstalledNotify fetches
// newly installed outputs through mGopTracker, GopModesList copies their resolutions into a pool
// array, and ResolutionListUpdate makes one option from each array entry. The first output to pass
// both steps has its array kept in mGopModes and mNumGopModes, and the event is closed so that
// later outputs are ignored. mInstalledPackages must be set beforehand, since the strings and the
// form update go into it.
constexpr UINTN kResolutionTextSize = 32; // bytes

// The resolutions of every mode of the output; NULL when it has none or a query fails.
GOP_MODE* GopModesList(EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop, UINTN* Count) {
    const UINT32 MaxMode = Gop->Mode != NULL ? Gop->Mode->MaxMode : 0;
    if (MaxMode == 0) {
        return NULL;
    }
    auto* Modes = static_cast<GOP_MODE*>(PoolAllocateZeroed(MaxMode * sizeof(GOP_MODE)));
    if (Modes == NULL) {
        return NULL;
    }
    for (UINT32 Mode = 0; Mode < MaxMode; Mode++) {
        UINTN InfoSize = 0;
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Info = NULL;
        // One failed query drops the whole output, so an array index is the same as the mode
        // number and the list has no gaps.
        if (EFI_ERROR(Gop->QueryMode(Gop, Mode, &InfoSize, &Info)) || Info == NULL) {
            PoolFree(Modes);
            return NULL;
        }
        Modes[Mode].X = Info->HorizontalResolution;
        Modes[Mode].Y = Info->VerticalResolution;
        // QueryMode hands its caller a pool buffer for each mode, so it is freed once both numbers
        // are copied.
        gBS->FreePool(Info);
    }
    *Count = MaxMode;
    return Modes;
}

// Inserts the one-of question listing the modes at the form's label.
EFI_STATUS ResolutionListUpdate(CONST GOP_MODE* Modes, UINTN Count) {
    VOID* Options = HiiOpCodeBufferAllocate();
    if (Options == NULL) {
        return EFI_OUT_OF_RESOURCES;
    }
    EFI_STATUS Status = EFI_SUCCESS;
    for (UINTN Index = 0; Index < Count && !EFI_ERROR(Status); Index++) {
        CHAR16 Text[kResolutionTextSize / sizeof(CHAR16)];
        // Widening the UINT32 values to INT64 keeps even those above 0x7FFFFFFF positive when
        // printed as signed numbers. 1024 by 768 gives "1024x768", 8 characters plus the
        // terminator in a buffer of 16.
        WideFormat(Text, sizeof(Text), u"%Ldx%Ld", static_cast<INT64>(Modes[Index].X),
                   static_cast<INT64>(Modes[Index].Y));
        const EFI_STRING_ID StringId = HiiStringStore(mInstalledPackages, 0, Text);
        // The option's value is the array index, not the resolution: choosing 800x600 from
        // {640x480, 800x600} stores 1 in NextPreferredResolution. A string number of 0 counts as a
        // failure and ends the loop.
        if (StringId == 0 ||
            HiiOneOfOptionOpCodeAdd(Options, StringId, 0, EFI_IFR_TYPE_NUM_SIZE_32, Index) == NULL) {
            Status = EFI_OUT_OF_RESOURCES;
        }
    }
    // After a failed option no form buffer is requested, so the NULL check below also catches the
    // earlier error and the form stays unchanged.
    VOID* Form = EFI_ERROR(Status) ? NULL : LabeledOpCodeBuffer(DISPLAY_LABEL_RESOLUTIONS);
    if (Form == NULL ||
        HiiOneOfOpCodeAdd(Form, DISPLAY_NEXT_QUESTION, DISPLAY_VARSTORE_ID,
                          static_cast<UINT16>(OFFSET_OF(MAIN_FORM_STATE, NextPreferredResolution)),
                          DISPLAY_STR_NEXT, DISPLAY_STR_NEXT_HELP, 0, EFI_IFR_NUMERIC_SIZE_4,
                          Options) == NULL) {
        Status = EFI_OUT_OF_RESOURCES;
    } else {
        Status = HiiFormUpdate(mInstalledPackages, &gPlatformConfigGuid, DISPLAY_FORM_ID, Form, NULL);
    }
    if (Form != NULL) {
        HiiOpCodeBufferFree(Form);
    }
    HiiOpCodeBufferFree(Options);
    return Status;
}

} // namespace

VOID EFIAPI GopInstalledNotify(IN EFI_EVENT Event, IN VOID*) {
    // clang-format off
    ASSERT(Event == mGopEvent);
    // clang-format on
    for (;;) {
        EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop = NULL;
        // With a registration key, LocateProtocol returns the next output not yet seen through
        // that key. Looping until it fails handles several outputs behind one signal.
        if (EFI_ERROR(gBS->LocateProtocol(const_cast<EFI_GUID*>(&gEfiGraphicsOutputProtocolGuid), mGopTracker,
                                          reinterpret_cast<VOID**>(&Gop)))) {
            return; // wait for the next output
        }
        UINTN Count = 0;
        GOP_MODE* Modes = GopModesList(Gop, &Count);
        if (Modes == NULL) {
            continue;
        }
        // The array has not been published yet, so it still belongs to this function and is freed
        // before the next output is tried.
        if (EFI_ERROR(ResolutionListUpdate(Modes, Count))) {
            PoolFree(Modes);
            continue;
        }
        // The globals take ownership of the array only after the form was updated, so the
        // published list and the options shown have the same indexes.
        mGopModes = Modes;
        mNumGopModes = Count;
        // Closing the event makes the list final. The registration key is useless without its
        // event, so both variables are cleared.
        const EFI_STATUS Status = gBS->CloseEvent(mGopEvent);
        ASSERT_EFI_ERROR(Status);
        mGopEvent = NULL;
        mGopTracker = NULL;
        return;
    }
}
