// The image entry: the library constructors of the SMM driver (the buffer validation and the lock-box
// library among them), the handler, the lock at ready-to-lock, and the sign for the non-SMM side.
#include "Library/DebugLib.h"
#include "Library/DxeServicesTableLib.h"
#include "Library/SmmMemLib.h"
#include "Library/SmmMemoryAllocationLib.h"
#include "Library/SmmServicesTableLib.h"
#include "Library/UefiServiceTables.h"
#include "Protocol/SmmReadyToLock.h"
#include "SealedBoxService.h"

// Brings the driver up: it fills the global service pointers, runs the library constructors,
// registers the communication handler and a ready-to-lock notification, and then announces itself
// outside SMM. This flag starts FALSE and is set by that notification. If the last step of the
// set-up fails, the entry runs the matching destructors before it returns the error.
BOOLEAN mLocked = FALSE;

namespace {

// One-way: nothing here sets the flag back, so the lock holds once ready-to-lock has been
// signalled.
EFI_STATUS EFIAPI SmmReadyToLockEventNotify(IN CONST EFI_GUID*, IN VOID*, IN EFI_HANDLE) {
    mLocked = TRUE;
    return EFI_SUCCESS;
}

EFI_STATUS SealedBoxServiceDriverEntry() {
    EFI_HANDLE DispatchHandle = NULL;
    EFI_STATUS Status =
        gSmst->SmiHandlerRegister(SealedBoxServiceHandler, &gSealedBoxCommunicationGuid, &DispatchHandle);
    ASSERT_EFI_ERROR(Status);
    VOID* Registration = NULL;
    Status = gSmst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, SmmReadyToLockEventNotify,
                                              &Registration);
    ASSERT_EFI_ERROR(Status);
    EFI_HANDLE Handle = NULL;
    // The protocol carries no interface, so its presence alone is the signal. It is installed
    // last, when the handler is already registered.
    Status = gBS->InstallProtocolInterface(&Handle, const_cast<EFI_GUID*>(&gSealedBoxServiceReadyGuid),
                                           EFI_NATIVE_INTERFACE, NULL);
    ASSERT_EFI_ERROR(Status);
    return Status;
}

VOID RunConstructor(RETURN_STATUS Status) {
    ASSERT_RETURN_ERROR(Status);
}

} // namespace

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI
SealedBoxServiceEntry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable) {
    // The globals come first, because the constructors and the driver entry below work through
    // them.
    gImageHandle = ImageHandle;
    ASSERT(gImageHandle != NULL);
    gST = SystemTable;
    ASSERT(gST != NULL);
    gBS = SystemTable->BootServices;
    ASSERT(gBS != NULL);
    // This one must lead: it provides gSmst, which the lock-box constructor and the handler
    // registration use.
    RunConstructor(SmmServicesTableLibConstructor(ImageHandle, SystemTable));
    RunConstructor(SmmMemoryAllocationLibConstructor(ImageHandle, SystemTable));
    RunConstructor(DxeServicesTableLibConstructor(ImageHandle, SystemTable));
    RunConstructor(SmmMemLibConstructor(ImageHandle, SystemTable));
    RunConstructor(SealedBoxServiceMmConstructor(ImageHandle, SystemTable));
    const EFI_STATUS Status = SealedBoxServiceDriverEntry();
    if (EFI_ERROR(Status)) {
        // Torn down in the reverse order of construction, so the lock-box library can still use
        // the libraries it was built on.
        SealedBoxServiceMmDestructor(ImageHandle, SystemTable);
        SmmMemLibDestructor(ImageHandle, SystemTable);
        SmmMemoryAllocationLibDestructor(ImageHandle, SystemTable);
    }
    return Status;
}
