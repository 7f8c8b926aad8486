// The image entry: the library constructors of the SMM driver frame, then the set-up of the device record
// and the search for the work space and the spare area.
#include "Library/DebugLib.h"
#include "Library/DxeServicesTableLib.h"
#include "Library/HobLib.h"
#include "Library/ModuleEntryFrame.h"
#include "Library/SmmMemLib.h"
#include "Library/SmmMemoryAllocationLib.h"
#include "Library/SmmServicesTableLib.h"
#include "Library/UefiServiceTables.h"
#include "SafeFlashWriter.h"

namespace {

// Runs the library constructors in a fixed order, then builds the device record through
// FtwDriverSetUp and, only if that succeeded, registers for the end of DXE. A constructor's status
// goes to the assertion check alone and does not affect the value returned. An error from the
// set-up or the registration leads to the two destructors and is then handed back to the caller.
VOID RunConstructor(RETURN_STATUS Status) {
    ASSERT_RETURN_ERROR(Status);
}

} // namespace

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI
SafeFlashWriterEntry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable) {
    gImageHandle = ImageHandle;
    ASSERT(gImageHandle != NULL);
    gST = SystemTable;
    ASSERT(gST != NULL);
    gBS = SystemTable->BootServices;
    ASSERT(gBS != NULL);
    RunConstructor(SmmServicesTableLibConstructor(ImageHandle, SystemTable));
    RunConstructor(SmmMemoryAllocationLibConstructor(ImageHandle, SystemTable));
    RunConstructor(UefiRuntimeServicesTableLibConstructor(ImageHandle, SystemTable));
    RunConstructor(DxeServicesTableLibConstructor(ImageHandle, SystemTable));
    RunConstructor(HobLibConstructor(ImageHandle, SystemTable));
    RunConstructor(SmmMemLibConstructor(ImageHandle, SystemTable));
    FtwDevice* Dev = NULL;
    EFI_STATUS Status = FtwDriverSetUp(&Dev);
    if (!EFI_ERROR(Status)) {
        Status = FtwEndOfDxeRegister();
        ASSERT_EFI_ERROR(Status);
    }
    // A separate test rather than an else, because Status may now hold the registration's error
    // too.
    if (EFI_ERROR(Status)) {
        // The reverse of the construction order.
        SmmMemLibDestructor(ImageHandle, SystemTable);
        SmmMemoryAllocationLibDestructor(ImageHandle, SystemTable);
    }
    return Status;
}
