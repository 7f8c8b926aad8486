// The single-processor MP services: one processor, the caller, which is the boot processor.
#include "SingleProcessorMpServices.h"

#include "Library/BaseMemoryLib.h"

namespace {

// Both PPIs answer through this helper. Both outputs are checked before either is written, so a
// failed call leaves them untouched.
EFI_STATUS GetNumberOfProcessors(UINTN* NumberOfProcessors, UINTN* NumberOfEnabledProcessors) {
    if (NumberOfProcessors == NULL || NumberOfEnabledProcessors == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    *NumberOfProcessors = 1;
    *NumberOfEnabledProcessors = 1;
    return EFI_SUCCESS;
}

// The buffer is checked before the number, so a null buffer gives EFI_INVALID_PARAMETER even for a
// processor that does not exist.
EFI_STATUS GetProcessorInfo(UINTN ProcessorNumber, EFI_PROCESSOR_INFORMATION* ProcessorInfoBuffer) {
    if (ProcessorInfoBuffer == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    // The extended-topology flag may be combined with the number, so it is masked off first.
    // Number 0 with or without the flag names the boot processor, while number 1 leaves a bit set
    // and gives EFI_NOT_FOUND.
    if ((ProcessorNumber & ~CPU_V2_EXTENDED_TOPOLOGY) != 0) {
        return EFI_NOT_FOUND;
    }
    // Clearing comes before the flags are set, so the processor ID and location read as 0 instead
    // of stale caller memory. The extended location is not filled in either, even when the flag
    // asks for it.
    ZeroMem(ProcessorInfoBuffer, sizeof(*ProcessorInfoBuffer));
    ProcessorInfoBuffer->StatusFlag =
        PROCESSOR_AS_BSP_BIT | PROCESSOR_ENABLED_BIT | PROCESSOR_HEALTH_STATUS_BIT;
    return EFI_SUCCESS;
}

// The boot processor is number 0, the same number GetProcessorInfo accepts.
EFI_STATUS WhoAmI(UINTN* ProcessorNumber) {
    if (ProcessorNumber == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    *ProcessorNumber = 0;
    return EFI_SUCCESS;
}

// EFI_PEI_MP_SERVICES_PPI.
EFI_STATUS EFIAPI PeiGetNumberOfProcessors(CONST EFI_PEI_SERVICES**, EFI_PEI_MP_SERVICES_PPI*, UINTN* Count,
                                           UINTN* Enabled) {
    return GetNumberOfProcessors(Count, Enabled);
}
EFI_STATUS EFIAPI PeiGetProcessorInfo(CONST EFI_PEI_SERVICES**, EFI_PEI_MP_SERVICES_PPI*, UINTN Number,
                                      EFI_PROCESSOR_INFORMATION* Info) {
    return GetProcessorInfo(Number, Info);
}
// There are no APs to start, so the answer is the same whatever the arguments, a null procedure
// included.
EFI_STATUS EFIAPI PeiStartupAllAPs(CONST EFI_PEI_SERVICES**, EFI_PEI_MP_SERVICES_PPI*, EFI_AP_PROCEDURE,
                                   BOOLEAN, UINTN, VOID*) {
    return EFI_NOT_STARTED;
}
// The one processor is the caller itself, which cannot be the target of this service, so each
// processor number is refused as an invalid parameter.
EFI_STATUS EFIAPI PeiStartupThisAP(CONST EFI_PEI_SERVICES**, EFI_PEI_MP_SERVICES_PPI*, EFI_AP_PROCEDURE,
                                   UINTN, UINTN, VOID*) {
    return EFI_INVALID_PARAMETER;
}
// No second processor exists to take over the boot role.
EFI_STATUS EFIAPI PeiSwitchBSP(CONST EFI_PEI_SERVICES**, EFI_PEI_MP_SERVICES_PPI*, UINTN, BOOLEAN) {
    return EFI_UNSUPPORTED;
}
// The boot processor cannot be disabled through this service, and there is no AP to apply it to.
EFI_STATUS EFIAPI PeiEnableDisableAP(CONST EFI_PEI_SERVICES**, EFI_PEI_MP_SERVICES_PPI*, UINTN, BOOLEAN,
                                     UINT32*) {
    return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PeiWhoAmI(CONST EFI_PEI_SERVICES**, EFI_PEI_MP_SERVICES_PPI*, UINTN* Number) {
    return WhoAmI(Number);
}

// The second PPI.
EFI_STATUS EFIAPI Mp2GetNumberOfProcessors(PEI_MP_SERVICES2_PPI*, UINTN* Count, UINTN* Enabled) {
    return GetNumberOfProcessors(Count, Enabled);
}
EFI_STATUS EFIAPI Mp2GetProcessorInfo(PEI_MP_SERVICES2_PPI*, UINTN Number,
                                      EFI_PROCESSOR_INFORMATION* Info) {
    return GetProcessorInfo(Number, Info);
}
// Gives the same answer as PeiStartupAllAPs, so a caller sees no difference between the two PPIs.
EFI_STATUS EFIAPI Mp2StartupAllAPs(PEI_MP_SERVICES2_PPI*, EFI_AP_PROCEDURE, BOOLEAN, UINTN, VOID*) {
    return EFI_NOT_STARTED;
}
// Refuses each number, as PeiStartupThisAP does.
EFI_STATUS EFIAPI Mp2StartupThisAP(PEI_MP_SERVICES2_PPI*, EFI_AP_PROCEDURE, UINTN, UINTN, VOID*) {
    return EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI Mp2SwitchBSP(PEI_MP_SERVICES2_PPI*, UINTN, BOOLEAN) {
    return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Mp2EnableDisableAP(PEI_MP_SERVICES2_PPI*, UINTN, BOOLEAN, UINT32*) {
    return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Mp2WhoAmI(PEI_MP_SERVICES2_PPI*, UINTN* Number) {
    return WhoAmI(Number);
}
// Every processor is the caller: the procedure runs here.
EFI_STATUS EFIAPI Mp2StartupAllCPUs(PEI_MP_SERVICES2_PPI*, EFI_AP_PROCEDURE Procedure, UINTN,
                                    VOID* ProcedureArgument) {
    // The check comes first because the pointer is called directly below.
    if (Procedure == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    // The call is synchronous and the timeout parameter is ignored: a procedure that runs long
    // holds up the caller for as long as it takes.
    Procedure(ProcedureArgument);
    return EFI_SUCCESS;
}

} // namespace

// The entries are matched to the PPI's members by position, so their order must follow the
// structure's declaration.
EFI_PEI_MP_SERVICES_PPI mSingleProcessorMpServicesPpi = {PeiGetNumberOfProcessors,
                                                         PeiGetProcessorInfo,
                                                         PeiStartupAllAPs,
                                                         PeiStartupThisAP,
                                                         PeiSwitchBSP,
                                                         PeiEnableDisableAP,
                                                         PeiWhoAmI};

// Also filled by position. Its last entry, Mp2StartupAllCPUs, has no counterpart in the first PPI.
PEI_MP_SERVICES2_PPI mSingleProcessorMpServices2Ppi = {
    Mp2GetNumberOfProcessors, Mp2GetProcessorInfo, Mp2StartupAllAPs, Mp2StartupThisAP, Mp2SwitchBSP,
    Mp2EnableDisableAP,       Mp2WhoAmI,           Mp2StartupAllCPUs};

// Only the last descriptor carries the terminate flag, which is how the PEI core finds the end of
// the list. An entry added after it would be ignored unless the flag moved along. The casts are
// there because the descriptor's GUID pointer is not const.
EFI_PEI_PPI_DESCRIPTOR mSingleProcessorMpServicesPpiList[2] = {
    {EFI_PEI_PPI_DESCRIPTOR_PPI, const_cast<EFI_GUID*>(&gPeiMpServices2PpiGuid),
     &mSingleProcessorMpServices2Ppi},
    {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
     const_cast<EFI_GUID*>(&gEfiPeiMpServicesPpiGuid), &mSingleProcessorMpServicesPpi}};
