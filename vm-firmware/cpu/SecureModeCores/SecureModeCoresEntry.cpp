// The image entry: the library constructors of an SMM driver, then the driver's start inside a frame
// that a long jump ends, and RegisterSmmEntry.
#include "Library/AcpiTimerLib.h"
#include "Library/DebugLib.h"
#include "Library/DevicePathLib.h"
#include "Library/DxeServicesTableLib.h"
#include "Library/ModuleEntryFrame.h"
#include "Library/PcdLib.h"
#include "Library/SmmCpuBaseLib.h"
#include "Library/SmmMemoryAllocationLib.h"
#include "Library/SmmServicesTableLib.h"
#include "Library/UefiServiceTables.h"
#include "Protocol/SmmReadyToLock.h"
#include "SecureModeCores.h"

EFI_STATUS EFIAPI GetUefiMemoryMap(IN CONST EFI_GUID* Protocol, IN VOID* Interface, IN EFI_HANDLE Handle);

namespace {

BASE_LIBRARY_JUMP_BUFFER mJumpContext;
EFI_STATUS mDriverEntryPointStatus = EFI_SUCCESS;

[[noreturn]] VOID ExitDriver(EFI_STATUS Status) {
    mDriverEntryPointStatus = Status;
    LongJump(&mJumpContext, 1);
}

EFI_STATUS SecureModeCoresStart(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
    // 1. The page-table encryption mask, limited to the address bits it may use.
    mAddressEncMask = LibPcdGet64(PCD_ENCRYPTION_MASK) & 0x000FFFFFC0000000ull;
    DEBUG((DEBUG_INFO, "mAddressEncMask = 0x%lx\n", mAddressEncMask));
    // 2. Everything the driver sets up before the first SMI.
    EFI_STATUS Status = SmmCpuCommonInit();
    ASSERT_EFI_ERROR(Status);
    // 3. The SMM configuration protocol, for the SMM core to register its entry point.
    Status = gBS->InstallMultipleProtocolInterfaces(&gSmmCpuPrivate->SmmCpuHandle,
                                                    &gEfiSmmConfigurationProtocolGuid,
                                                    &gSmmCpuPrivate->SmmConfiguration, NULL);
    ASSERT_EFI_ERROR(Status);
    // 4. The hot-plug data for the hot-plug handler.
    Status = PcdServiceLocate()->Set64(PCD_HOT_PLUG_DATA_ADDRESS, reinterpret_cast<UINTN>(&mCpuHotPlugData));
    ASSERT_EFI_ERROR(Status);
    // 5. The UEFI memory map, captured at ready-to-lock.
    VOID* Registration = NULL;
    Status =
        gMmst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, GetUefiMemoryMap, &Registration);
    ASSERT_EFI_ERROR(Status);
    return EFI_SUCCESS;
}

VOID RunConstructor(RETURN_STATUS Status) {
    ASSERT_RETURN_ERROR(Status);
}

} // namespace

EFI_STATUS EFIAPI RegisterSmmEntry(IN CONST EFI_SMM_CONFIGURATION_PROTOCOL*,
                                   IN EFI_SMM_ENTRY_POINT SmmEntryPoint) {
    gSmmCpuPrivate->SmmCoreEntry = SmmEntryPoint;
    return EFI_SUCCESS;
}

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI
SecureModeCoresEntry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable) {
    gImageHandle = ImageHandle;
    ASSERT(gImageHandle != NULL);
    gST = SystemTable;
    ASSERT(gST != NULL);
    gBS = SystemTable->BootServices;
    ASSERT(gBS != NULL);
    RunConstructor(SmmServicesTableLibConstructor(ImageHandle, SystemTable));
    RunConstructor(SmmMemoryAllocationLibConstructor(ImageHandle, SystemTable));
    RunConstructor(DevicePathLibConstructor(ImageHandle, SystemTable));
    RunConstructor(UefiRuntimeServicesTableLibConstructor(ImageHandle, SystemTable));
    RunConstructor(AcpiTimerLibConstructor(ImageHandle, SystemTable));
    RunConstructor(MmServicesTableLibConstructor(ImageHandle, SystemTable));
    RunConstructor(DxeServicesTableLibConstructor(ImageHandle, SystemTable));
    if (SetJump(&mJumpContext) == 0) {
        ExitDriver(SecureModeCoresStart(ImageHandle, SystemTable));
    }
    if (EFI_ERROR(mDriverEntryPointStatus)) {
        SmmMemoryAllocationLibDestructor(ImageHandle, SystemTable);
    }
    return mDriverEntryPointStatus;
}
