// The entry of SleepWakeResume: the ACPI timer, the lock boxes of the build, and the S3 resume PPI that the
// DXE IPL calls instead of loading DXE when the boot resumes from S3.
#include "Library/DebugLib.h"
#include "Library/PeiAcpiTimerLib.h"
#include "Library/PeiServicesLib.h"
#include "LockBoxRestore.h"
#include "S3Resume.h"

namespace {
EFI_PEI_S3_RESUME2_PPI mS3ResumePpi = {S3ResumeRestoreConfig};
EFI_PEI_PPI_DESCRIPTOR mS3ResumePpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID*>(&gEfiPeiS3Resume2PpiGuid), &mS3ResumePpi};
} // namespace

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI
SleepWakeResumeEntry(IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST EFI_PEI_SERVICES** PeiServices) {
    (void)FileHandle;
    (void)PeiServices;
    AcpiTimerLibConstructor();
    LockBoxRestoreInitialize();
    const EFI_STATUS Status = PeiPpiInstall(&mS3ResumePpiDescriptor);
    ASSERT_EFI_ERROR(Status);
    return EFI_SUCCESS;
}
