// The first half of the S3 resume: the lock boxes of the normal boot restored, and on the SMM road the
// MTRRs of every processor and the return into this module that SMM's resume takes.
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/PeiHobLib.h"
#include "Library/PeiServicesLib.h"
#include "LockBoxRestore.h"
#include "Pi/PiMultiPhase.h"
#include "Platform/CpuInstructions.h"
#include "Ppi/MpServices.h"
#include "S3Resume.h"

namespace {

// Brings back the data saved during the normal boot and picks the road for the rest of the resume.
// S3ResumeRestoreConfig first recovers the pointers to the ACPI context and the executor record,
// then their contents, then the remaining in-place boxes. If an SMRAM descriptor exists, SmmResume
// loads the MTRRs and enters SMM, which is told to come back at S3ResumeExecuteBootScript;
// otherwise that function is called directly. Failures that leave nothing to continue with end in
// StopHere, which never returns.
[[noreturn]] VOID StopHere() {
    static volatile UINT64 Released = 0;
    CpuDeadLoopEnter(&Released);
    for (;;) {
        CpuPause();
    }
}

// The box holds the address of a structure, not the structure itself. Address starts at 0, so a
// box that is not found or is larger than 8 bytes yields 0, which the caller checks as a null
// pointer.
UINT64 RestoreAddressBox(CONST EFI_GUID* Guid) {
    UINT64 Address = 0;
    UINTN Length = sizeof(Address);
    const RETURN_STATUS Status = RestoreLockBox(Guid, &Address, &Length);
    ASSERT_EFI_ERROR(Status);
    return Address;
}

// Passing neither buffer nor length asks for the copy to go back to where it was saved from, which
// succeeds only for a box with the in-place attribute.
VOID RestoreInPlaceBox(CONST EFI_GUID* Guid) {
    const RETURN_STATUS Status = RestoreLockBox(Guid, NULL, NULL);
    ASSERT_EFI_ERROR(Status);
    (void)Status;
}

// The SMM road: MTRRs on every processor, SMRAM open, the return half of the SMM S3 resume state, and the
// call into SMM's resume on its own stack.
[[noreturn]] VOID SmmResume(CONST EFI_SMRAM_DESCRIPTOR* Smram, ACPI_S3_CONTEXT* AcpiS3Context,
                            BOOT_SCRIPT_EXECUTOR_VARIABLE* Executor) {
    // SMRAM must be open before State is touched below, because that block lies at the start of
    // the descriptor's region. S3ResumeExecuteBootScript closes it again.
    SmramRegionsApply(SmramOpen);
    PEI_MP_SERVICES2_PPI* MpServices = NULL;
    EFI_STATUS Status = PeiPpiLocate(&gPeiMpServices2PpiGuid, 0, NULL, reinterpret_cast<VOID**>(&MpServices));
    ASSERT_EFI_ERROR(Status);
    if (EFI_ERROR(Status)) {
        StopHere();
    }
    S3_MTRR_TABLE MtrrTable;
    UINTN Length = sizeof(MtrrTable);
    Status = RestoreLockBox(&gMtrrLockBoxGuid, &MtrrTable, &Length);
    ASSERT_EFI_ERROR(Status);
    // Runs MtrrRestore on every processor, this one included, and waits for them without a time
    // limit. The table can therefore live on this stack.
    Status = MpServices->StartupAllCPUs(MpServices, MtrrRestore, 0, &MtrrTable);
    ASSERT_EFI_ERROR(Status);

    auto* State = reinterpret_cast<SMM_S3_RESUME_STATE*>(static_cast<UINTN>(Smram->CpuStart));
    volatile UINT64 FrameMark = 0;
    // SMM returns into the code segment in use now, as this module's own GDT is loaded only later,
    // in S3ResumeExecuteBootScript.
    State->ReturnCs = CpuReadCs();
    State->ReturnEntryPoint = reinterpret_cast<UINTN>(S3ResumeExecuteBootScript);
    // The two contexts become the arguments of S3ResumeExecuteBootScript, so their order must
    // match its parameters.
    State->ReturnContext1 = reinterpret_cast<UINTN>(AcpiS3Context);
    State->ReturnContext2 = reinterpret_cast<UINTN>(Executor);
    // The return runs on this stack, just below this frame. The frame stays intact because
    // SmmResume never returns.
    State->ReturnStackPointer = reinterpret_cast<UINTN>(&FrameMark) & ~static_cast<UINTN>(0xF);
    DEBUG((DEBUG_INFO, "SMM S3 Signature                = %x\n", State->Signature));
    DEBUG((DEBUG_INFO, "SMM S3 Stack Base               = %x\n", State->SmmS3StackBase));
    DEBUG((DEBUG_INFO, "SMM S3 Stack Size               = %x\n", State->SmmS3StackSize));
    DEBUG((DEBUG_INFO, "SMM S3 Resume Entry Point       = %x\n", State->SmmS3ResumeEntryPoint));
    DEBUG((DEBUG_INFO, "SMM S3 CR0                      = %x\n", State->SmmS3Cr0));
    DEBUG((DEBUG_INFO, "SMM S3 CR3                      = %x\n", State->SmmS3Cr3));
    DEBUG((DEBUG_INFO, "SMM S3 CR4                      = %x\n", State->SmmS3Cr4));
    DEBUG((DEBUG_INFO, "SMM S3 Return CS                = %x\n", State->ReturnCs));
    DEBUG((DEBUG_INFO, "SMM S3 Return Entry Point       = %x\n", State->ReturnEntryPoint));
    DEBUG((DEBUG_INFO, "SMM S3 Return Context1          = %x\n", State->ReturnContext1));
    DEBUG((DEBUG_INFO, "SMM S3 Return Context2          = %x\n", State->ReturnContext2));
    DEBUG((DEBUG_INFO, "SMM S3 Return Stack Pointer     = %x\n", State->ReturnStackPointer));
    DEBUG((DEBUG_INFO, "SMM S3 Smst                     = %x\n", State->Smst));
    if (State->Signature == SMM_S3_RESUME_SMM_32) {
        // A 32-bit SMM cannot be entered from this 64-bit module.
        ReportAssert(__FILE__, __LINE__, "sizeof (UINTN) == sizeof (UINT32)");
        StopHere();
    }
    // The signature tells which kind of SMM filled in the block, so the entry point and stack are
    // used only after it matches. The stack pointer passed is the top, base plus size.
    if (State->Signature == SMM_S3_RESUME_SMM_64) {
        CpuStackSwitch(
            reinterpret_cast<CPU_STACK_SWITCH_ENTRY>(static_cast<UINTN>(State->SmmS3ResumeEntryPoint)),
            AcpiS3Context, NULL,
            reinterpret_cast<VOID*>(static_cast<UINTN>(State->SmmS3StackBase + State->SmmS3StackSize)));
    }
    // Neither signature: SMM prepared nothing this module can enter.
    ReportAssert(__FILE__, __LINE__, "FALSE");
    StopHere();
}

} // namespace

EFI_STATUS EFIAPI S3ResumeRestoreConfig(IN EFI_PEI_S3_RESUME2_PPI* This) {
    (void)This;
    DEBUG((DEBUG_INFO, "Enter S3 PEIM\r\n"));
    auto* AcpiS3Context =
        reinterpret_cast<ACPI_S3_CONTEXT*>(static_cast<UINTN>(RestoreAddressBox(&gEfiAcpiVariableGuid)));
    // The pointer recovered above leads to valid contents only after this restore, so no field of
    // AcpiS3Context may be read earlier. The executor record below follows the same two steps.
    RestoreInPlaceBox(&gEfiAcpiS3ContextGuid);
    ASSERT(AcpiS3Context != NULL);
    auto* Executor = reinterpret_cast<BOOT_SCRIPT_EXECUTOR_VARIABLE*>(
        static_cast<UINTN>(RestoreAddressBox(&gEfiBootScriptExecutorVariableGuid)));
    RestoreInPlaceBox(&gEfiBootScriptExecutorContextGuid);
    ASSERT(Executor != NULL);
    // Repeats the two assertions as a real check, for builds where they are compiled out.
    if (AcpiS3Context == NULL || Executor == NULL) {
        StopHere();
    }

    const auto* Facs =
        reinterpret_cast<CONST ACPI_FACS_WAKE_FIELDS*>(static_cast<UINTN>(AcpiS3Context->AcpiFacsTable));
    DEBUG((DEBUG_INFO, "AcpiS3Context = %x\n", AcpiS3Context));
    // A context without a FACS address is tolerated here and logged as vector 0.
    DEBUG((DEBUG_INFO, "Waking Vector = %x\n", Facs == NULL ? 0 : Facs->FirmwareWakingVector));
    DEBUG((DEBUG_INFO, "AcpiS3Context->AcpiFacsTable = %x\n", AcpiS3Context->AcpiFacsTable));
    DEBUG((DEBUG_INFO, "AcpiS3Context->IdtrProfile = %x\n", AcpiS3Context->IdtrProfile));
    DEBUG((DEBUG_INFO, "AcpiS3Context->S3NvsPageTableAddress = %x\n", AcpiS3Context->S3NvsPageTableAddress));
    DEBUG((DEBUG_INFO, "AcpiS3Context->S3DebugBufferAddress = %x\n", AcpiS3Context->S3DebugBufferAddress));
    DEBUG((DEBUG_INFO, "AcpiS3Context->BootScriptStackBase = %x\n", AcpiS3Context->BootScriptStackBase));
    DEBUG((DEBUG_INFO, "AcpiS3Context->BootScriptStackSize = %x\n", AcpiS3Context->BootScriptStackSize));
    DEBUG((DEBUG_INFO, "EfiBootScriptExecutorVariable->BootScriptExecutorEntrypoint = %x\n",
           Executor->BootScriptExecutorEntrypoint));

    // Covers every in-place box, so the two restored by GUID above may be copied a second time
    // from the same saved data.
    const RETURN_STATUS Status = RestoreAllLockBoxInPlace();
    ASSERT_EFI_ERROR(Status);
    if (RETURN_ERROR(Status)) {
        StopHere();
    }
    // The descriptor's presence alone selects the SMM road. SmmResume does not come back, so the
    // direct call below is made only when there is no descriptor.
    if (const auto* Smram = static_cast<CONST EFI_SMRAM_DESCRIPTOR*>(AcpiVariableSmramDescriptor())) {
        SmmResume(Smram, AcpiS3Context, Executor);
    }
    S3ResumeExecuteBootScript(AcpiS3Context, Executor);
    // Gives the function its result for the compiler's sake: S3ResumeExecuteBootScript ends in a
    // dead loop, so control does not get here.
    return EFI_SUCCESS;
}
