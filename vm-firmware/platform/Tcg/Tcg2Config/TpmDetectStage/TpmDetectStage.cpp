// TpmDetectStage: finds out whether a TPM 2.0 answers at 0xFED40000 and which register interface it speaks,
// records both in the build settings for the TPM modules that follow, and releases the modules waiting for
// the TPM decision.
#include "Library/DebugLib.h"
#include "Library/IoLib.h"
#include "Library/PeiAcpiTimerLib.h"
#include "Library/PeiServicesLib.h"
#include "Library/PeiTpmLib.h"
#include "PlatformBuildSettings.h"
#include "Ppi/TpmInitialized.h"

namespace {

// Decides whether a TPM 2.0 is usable and tells the rest of the firmware through one setting and
// two PPIs. The interface type comes first, from TpmInterfaceSettingsDetermine; TpmPresent then
// asks for the locality in the way that type requires and waits in Poll for the grant. A grant
// sets the TPM 2.0 instance GUID; otherwise the stage itself publishes the initialization-done
// PPI. The selected PPI follows in both cases.
constexpr UINTN kPolls = 25000;
constexpr UINTN kPollMicroseconds = 30;
constexpr UINT8 kAccessRequestUse = 0x02;
constexpr UINT8 kAccessGranted = 0xA0; // valid and active locality

EFI_PEI_PPI_DESCRIPTOR mSelectedPpi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                       const_cast<EFI_GUID*>(&gTpmDeviceSelectedPpiGuid), NULL};
EFI_PEI_PPI_DESCRIPTOR mInitDonePpi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                       const_cast<EFI_GUID*>(&gTpmInitializationDonePpiGuid), NULL};

// Checks first and delays after, so a device that grants at once costs no wait; one that never
// grants costs 25,000 x 30 us, at least 750 ms.
BOOLEAN Poll(BOOLEAN (*Granted)()) {
    for (UINTN Poll = 0; Poll < kPolls; ++Poll) {
        if (Granted()) {
            return TRUE;
        }
        TpmMicroSecondDelay(kPollMicroseconds);
    }
    return FALSE;
}

BOOLEAN TpmPresent(UINT8 Type) {
    if (Type == TPM_INTERFACE_TIS || Type == TPM_INTERFACE_FIFO) {
        // 0xFF is what an address with no device behind it reads as, so nothing is written and the
        // long poll is skipped.
        if (MmioLoad8(TPM_ACCESS) == 0xFF) {
            return FALSE;
        }
        MmioStore8(TPM_ACCESS, kAccessRequestUse);
        return Poll([]() -> BOOLEAN { return (MmioLoad8(TPM_ACCESS) & kAccessGranted) == kAccessGranted; });
    }
    if (Type == TPM_INTERFACE_CRB) {
        if (MmioLoad8(TPM_ACCESS) == 0xFF) {
            return FALSE;
        }
        MmioStore32(TPM_CRB_LOCALITY_CONTROL, 1);
        return Poll([]() -> BOOLEAN { return (MmioLoad32(TPM_CRB_LOCALITY_STATUS) & 1) != 0; });
    }
    return FALSE;
}

} // namespace

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI
TpmDetectStagemEntryPoint(IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST EFI_PEI_SERVICES** PeiServices) {
    (void)FileHandle;
    (void)PeiServices;
    AcpiTimerLibConstructor();
    FullPcdPpi* Pcd = NULL;
    EFI_STATUS Status = PeiPpiLocate(&gFullPcdPpiGuid, 0, NULL, reinterpret_cast<VOID**>(&Pcd));
    ASSERT_EFI_ERROR(Status);
    // Without the settings PPI the type is none and TpmPresent returns FALSE, so Pcd is not null
    // where SetPtr is called.
    const UINT8 Type = Pcd != NULL ? TpmInterfaceSettingsDetermine(Pcd, PCD_TOKEN_PcdTpmInterfaceType,
                                                                   PCD_TOKEN_PcdTpmCrbIdleBypass)
                                   : TPM_INTERFACE_NONE;
    DEBUG((DEBUG_INFO, "%a\n", "TpmDetectStagemEntryPoint"));
    if (TpmPresent(Type)) {
        DEBUG((DEBUG_INFO, "%a: TPM2 detected\n", "TpmDetectStagemEntryPoint"));
        UINTN Size = sizeof(EFI_GUID);
        EFI_GUID Instance = gTpmInstanceTpm20Guid;
        Status = Pcd->SetPtr(PCD_TOKEN_PcdTpmInstance, &Size, &Instance);
        ASSERT_EFI_ERROR(Status);
    } else {
        DEBUG((DEBUG_INFO, "%a: no TPM detected\n", "TpmDetectStagemEntryPoint"));
        // Published before the selected PPI, so modules released by that one already find
        // initialization marked as done.
        Status = PeiPpiInstall(&mInitDonePpi);
        ASSERT_EFI_ERROR(Status);
    }
    Status = PeiPpiInstall(&mSelectedPpi);
    ASSERT_EFI_ERROR(Status);
    return Status;
}
