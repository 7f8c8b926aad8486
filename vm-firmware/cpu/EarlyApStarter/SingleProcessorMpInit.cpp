// The multiprocessor pieces the memory-discovered set-up calls, in the plain builds: one processor, the boot
// processor, and no AP start-up (on a TDX guest the APs wait where the earlier phase left them). Each
// answers through the single-processor MP services.
#include "MemoryDiscovered.h"
#include "MpServices.h"
#include "SingleProcessorMpServices.h"

// Succeeds without building any CPU_MP_DATA: the caller gets a null *Result together with
// EFI_SUCCESS, so the status alone does not make the pointer usable.
EFI_STATUS EFIAPI MpInitLibInitialize(IN UINT32 MaxLogicalProcessorNumber,
                                      OUT CPU_MP_DATA** Result OPTIONAL) {
    (void)MaxLogicalProcessorNumber;
    if (Result != NULL) {
        *Result = NULL;
    }
    return EFI_SUCCESS;
}

// Both pointers have to be non-null: the service this forwards to answers EFI_INVALID_PARAMETER if
// either is missing.
EFI_STATUS EFIAPI MpInitLibGetNumberOfProcessors(OUT UINTN* NumberOfProcessors OPTIONAL,
                                                 OUT UINTN* NumberOfEnabledProcessors OPTIONAL) {
    return mSingleProcessorMpServices2Ppi.GetNumberOfProcessors(
        &mSingleProcessorMpServices2Ppi, NumberOfProcessors, NumberOfEnabledProcessors);
}

EFI_STATUS EFIAPI MpInitLibGetProcessorInfo(IN UINTN ProcessorNumber,
                                            OUT EFI_PROCESSOR_INFORMATION* ProcessorInfoBuffer,
                                            OUT UINT32* HealthData OPTIONAL) {
    // The health word is cleared before the processor number is checked, so it reads 0 even when
    // the call below fails.
    if (HealthData != NULL) {
        *HealthData = 0;
    }
    return mSingleProcessorMpServices2Ppi.GetProcessorInfo(&mSingleProcessorMpServices2Ppi, ProcessorNumber,
                                                           ProcessorInfoBuffer);
}

EFI_STATUS EFIAPI MpInitLibWhoAmI(OUT UINTN* ProcessorNumber) {
    return mSingleProcessorMpServices2Ppi.WhoAmI(&mSingleProcessorMpServices2Ppi, ProcessorNumber);
}

EFI_STATUS EFIAPI StartupAllCPUsWorker(IN EFI_AP_PROCEDURE Procedure, IN BOOLEAN SingleThread,
                                       IN BOOLEAN ExcludeBsp, IN UINTN TimeoutInMicroseconds,
                                       IN VOID* ProcedureArgument OPTIONAL) {
    (void)SingleThread;
    // Leaving out the boot processor leaves nobody to run on, so Procedure is neither called nor
    // checked for null. Otherwise it runs on the caller and has finished before this returns.
    if (ExcludeBsp) {
        return EFI_NOT_STARTED;
    }
    return mSingleProcessorMpServices2Ppi.StartupAllCPUs(&mSingleProcessorMpServices2Ppi, Procedure,
                                                         TimeoutInMicroseconds, ProcedureArgument);
}

// The list has static storage, which matters because the PEI core keeps pointers to installed
// descriptors instead of copying them.
EFI_PEI_PPI_DESCRIPTOR* EFIAPI MpServicesPpiList() {
    return mSingleProcessorMpServicesPpiList;
}
