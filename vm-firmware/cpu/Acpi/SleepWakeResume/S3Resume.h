// The S3 resume of SleepWakeResume: the configuration restore the DXE IPL calls through the S3 resume PPI,
// the boot script and the jump to the operating system's waking vector.
#pragma once

#include "Guid/AcpiS3Context.h"
#include "Pi/PiPeiCis.h"
#include "WakingVector.h"

// The S3 resume PPI's function: restores the lock boxes, lets SMM restore its processors when the normal
// boot prepared that, and continues with the boot script. Never returns.
EFI_STATUS EFIAPI S3ResumeRestoreConfig(IN EFI_PEI_S3_RESUME2_PPI* This);

// Every processor through SMM once and SMRAM locked (when SMM prepared the resume), then the boot-script
// executor on its own stack. Never returns.
VOID EFIAPI S3ResumeExecuteBootScript(IN ACPI_S3_CONTEXT* AcpiS3Context,
                                      IN BOOT_SCRIPT_EXECUTOR_VARIABLE* EfiBootScriptExecutorVariable);
// Where the executor comes back: the end of PEI and of the S3 resume, then the waking vector. Never
// returns.
VOID EFIAPI S3ResumeBootOs(IN ACPI_S3_CONTEXT* AcpiS3Context, IN PEI_S3_RESUME_STATE* PeiS3ResumeState);

// The 24-byte communication header naming Guid, sent to SMM; failures are only printed.
VOID EFIAPI SendSmmSignal(IN CONST EFI_GUID* Guid);

// The MTRR table the normal boot saved in a lock box (608 bytes): the 11 fixed MTRRs, 32 variable
// base/mask pairs and the default type.
struct S3_MTRR_TABLE {
    UINT64 Fixed[11];
    struct {
        UINT64 Base;
        UINT64 Mask;
    } Variables[32];
    UINT64 MtrrDefType;
};
static_assert(sizeof(S3_MTRR_TABLE) == 608);

// Copies the MTRR table into the calling processor's MTRRs with caches disabled meanwhile; nothing on a TDX
// guest or a processor without MTRRs. The MP services run it on every processor.
VOID EFIAPI MtrrRestore(IN OUT VOID* MtrrTable);

// The SMRAM descriptor of the ACPI variable HOB, or NULL when SMM did not prepare an S3 resume.
CONST VOID* EFIAPI AcpiVariableSmramDescriptor();
// Opens, closes or locks every SMRAM region through the MM access PPI (index 0, 1, ... until one fails).
enum SMRAM_ACTION { SmramOpen, SmramClose, SmramLock };
VOID EFIAPI SmramRegionsApply(IN SMRAM_ACTION Action);

// The status codes of the S3 resume (PEI module class).
inline constexpr UINT32 S3_STATUS_RESUME_FAILED = 0x03031005;
inline constexpr UINT32 S3_STATUS_BOOT_SCRIPT = 0x03031005;
inline constexpr UINT32 S3_STATUS_BOOT_SCRIPT_ERROR = 0x03031003;
inline constexpr UINT32 S3_STATUS_OS_WAKE = 0x03031006;
inline constexpr UINT32 S3_STATUS_OS_WAKE_ERROR = 0x03031004;
