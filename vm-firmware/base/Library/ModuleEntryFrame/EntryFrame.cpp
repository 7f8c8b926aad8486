// The module entry frame: tables first, then the library constructors in the module's order, then the
// module's entry code.
#include "Library/CcProbeLib.h"
#include "Library/DebugLib.h"
#include "Library/ModuleEntryFrame.h"
#include "Library/UefiServiceTables.h"
#include "Protocol/LoadedImage.h"

namespace {

// The status reaches only the assertion that Check selects. Nothing is returned, so the caller's
// loop cannot branch on a failed constructor.
VOID RunLibraryConstructor(const ENTRY_FRAME_LIBRARY& Library, EFI_HANDLE ImageHandle,
                           EFI_SYSTEM_TABLE* SystemTable) {
    const RETURN_STATUS Status = Library.Constructor(ImageHandle, SystemTable);
    switch (Library.Check) {
    case ENTRY_FRAME_CHECK::EfiError:
        ASSERT_EFI_ERROR(Status);
        break;
    case ENTRY_FRAME_CHECK::ReturnError:
        ASSERT_RETURN_ERROR(Status);
        break;
    case ENTRY_FRAME_CHECK::None:
        break;
    }
}

} // namespace

RETURN_STATUS EFIAPI UefiRuntimeServicesTableLibConstructor(IN EFI_HANDLE, IN EFI_SYSTEM_TABLE* SystemTable) {
    // EntryFrameRun itself sets gImageHandle, gST and gBS but not gRT, so a constructor that
    // relies on this assignment has to come later in the Libraries order.
    gRT = SystemTable->RuntimeServices;
    ASSERT(gRT != ((void *) 0));
    return RETURN_SUCCESS;
}

EFI_STATUS EFIAPI EntryFrameRun(IN CONST ENTRY_FRAME* Frame, IN EFI_HANDLE ImageHandle,
                                IN EFI_SYSTEM_TABLE* SystemTable) {
#if VMFW_TDX_SUPPORT
    // This probe runs before gST and gBS are assigned below, so it cannot depend on this function
    // having set them.
    if (Frame->GuestTypeFirst) {
        (void)GuestTypeFromWorkArea();
    }
#endif
    gImageHandle = ImageHandle;
    ASSERT(gImageHandle != ((void *) 0));
    gST = SystemTable;
    ASSERT(gST != ((void *) 0));
    gBS = SystemTable->BootServices;
    ASSERT(gBS != ((void *) 0));

    // The array order is the call order, so a library must follow those its constructor depends
    // on.
    for (const ENTRY_FRAME_LIBRARY& Library : Frame->Libraries) {
        RunLibraryConstructor(Library, ImageHandle, SystemTable);
    }

    // Destructors run only in this branch, once the entry code has returned.
    if (Frame->Kind == ENTRY_FRAME_KIND::Application) {
        (void)Frame->ModuleEntry(ImageHandle, SystemTable);
        for (LIBRARY_DESTRUCTOR Destructor : Frame->Destructors) {
            (void)Destructor(ImageHandle, SystemTable);
        }
        return EFI_SUCCESS;
    }

    EFI_LOADED_IMAGE_PROTOCOL* LoadedImage = NULL;
    const EFI_STATUS Status =
        gBS->HandleProtocol(ImageHandle, const_cast<EFI_GUID*>(&gEfiLoadedImageProtocolGuid),
                            reinterpret_cast<VOID**>(&LoadedImage));
    ASSERT_EFI_ERROR(Status);
    // LoadedImage starts as NULL, so a failed lookup skips the store. The handler is installed
    // before the driver's entry code runs.
    if (Frame->Unload != NULL && LoadedImage != NULL) {
        LoadedImage->Unload = Frame->Unload;
    }
    return Frame->ModuleEntry(ImageHandle, SystemTable);
}
