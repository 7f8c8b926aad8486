// The SMM S3 resume state: a record in SMRAM at the address of the ACPI variable HOB, filled at boot;
// on resume the S3 module completes its return half and calls SmmRestoreCpu, which gives every processor
// its first SMI again and returns to the S3 module on its own stack.
#include "Guid/AcpiS3Context.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/HobLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/SmmCpuBaseLib.h"
#include "Library/SmmServicesTableLib.h"
#include "Platform/CpuInstructions.h"
#include "SmmPaging.h"
#include "SmmRendezvous.h"

namespace {

// Null until InitSmmS3ResumeState has found the record; SmmRestoreCpu reads the way back to the S3
// module from it.
SMM_S3_RESUME_STATE* mSmmS3Record = NULL;
constexpr UINTN kResumeStackPages = 8;

} // namespace

// Entered on resume through the address stored in the record; both arguments are ignored. It
// leaves through SwitchStack instead of returning, so nothing may follow that call.
VOID EFIAPI SmmRestoreCpu(VOID*, VOID*) {
    DEBUG((DEBUG_INFO, "SmmRestoreCpu()\n"));
    // Set before the first SMIs are triggered, so code run in them can tell a resume from a boot;
    // mRestoreSmmConfigurationInS3 follows after that call.
    mSmmS3ResumeState = TRUE;
    if (mSmmS3Record == NULL) {
        DEBUG((DEBUG_ERROR, "No context to return to PEI Phase\n"));
        PauseLoopForever();
    }
    TriggerFirstSmi();
    mRestoreSmmConfigurationInS3 = TRUE;
    DEBUG((DEBUG_INFO, "SMM S3 Return CS                = %x\n", mSmmS3Record->ReturnCs));
    DEBUG((DEBUG_INFO, "SMM S3 Return Entry Point       = %x\n", mSmmS3Record->ReturnEntryPoint));
    DEBUG((DEBUG_INFO, "SMM S3 Return Context1          = %x\n", mSmmS3Record->ReturnContext1));
    DEBUG((DEBUG_INFO, "SMM S3 Return Context2          = %x\n", mSmmS3Record->ReturnContext2));
    DEBUG((DEBUG_INFO, "SMM S3 Return Stack Pointer     = %x\n", mSmmS3Record->ReturnStackPointer));
    DEBUG((DEBUG_INFO, "Call SwitchStack() to return to S3 Resume in PEI Phase\n"));
    SwitchStack(reinterpret_cast<SWITCH_STACK_ENTRY_POINT>(mSmmS3Record->ReturnEntryPoint),
                reinterpret_cast<VOID*>(mSmmS3Record->ReturnContext1),
                reinterpret_cast<VOID*>(mSmmS3Record->ReturnContext2),
                reinterpret_cast<VOID*>(mSmmS3Record->ReturnStackPointer));
}

VOID InitSmmS3ResumeState() {
    const auto* GuidHob =
        static_cast<const EFI_HOB_GUID_TYPE*>(NextGuidHobFind(&gEfiAcpiVariableGuid, HobListGet()));
    if (GuidHob == NULL) {
        DEBUG((DEBUG_ERROR, "ERROR:%a(): HOB(gEfiAcpiVariableGuid=%g) needed by S3 resume doesn't exist!\n",
               "InitSmmS3ResumeState", &gEfiAcpiVariableGuid));
        PauseLoopForever();
        return;
    }
    // The descriptor is the HOB's payload, directly after the GUID header; its CpuStart is the
    // record's address.
    const auto* SmramDescriptor = reinterpret_cast<const EFI_SMRAM_DESCRIPTOR*>(GuidHob + 1);
    DEBUG((DEBUG_INFO, "SMM S3 SMRAM Structure = %x\n", SmramDescriptor));
    DEBUG((DEBUG_INFO, "SMM S3 Structure = %x\n", SmramDescriptor->CpuStart));
    auto* State = reinterpret_cast<SMM_S3_RESUME_STATE*>(SmramDescriptor->CpuStart);
    // Clears the return half too, which stays 0 until the S3 module fills it.
    ZeroMem(State, sizeof(SMM_S3_RESUME_STATE));
    State->SmmS3StackSize = kResumeStackPages * EFI_PAGE_SIZE;
    mSmmS3Record = State;
    State->Smst = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(gSmst);
    State->SmmS3ResumeEntryPoint = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(&SmmRestoreCpu);
    State->SmmS3StackBase = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(PagesAllocate(kResumeStackPages));
    // A failed stack allocation doesn't stop the boot; base and size both 0 record that there is
    // no stack.
    if (State->SmmS3StackBase == 0) {
        State->SmmS3StackSize = 0;
    }
    State->SmmS3Cr0 = static_cast<UINT32>(CpuReadCr0());
    State->SmmS3Cr4 = static_cast<UINT32>(CpuReadCr4());
    State->Signature = SMM_S3_RESUME_SMM_64;
    // Separate tables for the resume entry, with four levels and 4 GiB whatever mode the SMI
    // tables use. SMRAM ranges must end below 4 GiB, or the build asserts.
    State->SmmS3Cr3 = BuildSmmPageTable(Paging4Level, 32);
}
