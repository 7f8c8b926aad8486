// The MP services workers of the SEV build. Every worker finds CPU_MP_DATA through its HOB (an AP through its
// stack), takes the caller's number by APIC ID and refuses callers other than the boot processor (WhoAmI
// excepted). The APs wait between jobs in the loop of the loop-mode setting: in HLT (this firmware's), where
// each job wakes them by INIT-SIPI-SIPI, or in the MWAIT or run loop, where their signal words wake them.
#include "MpServices.h"

#include "MemoryDiscovered.h"

#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/LocalApicLib.h"
#include "MpTimeout.h"

namespace {
constexpr UINT32 kDebugError = 0x80000000;
// Bit 24 of ProcessorNumber is a request flag and not part of the number; this value minus 1 is
// the mask 0xFFFFFF that strips it.
constexpr UINTN kExtendedTopology = 1u << 24;

// The record and the caller's number, or the status a worker returns: EFI_LOAD_ERROR without the record,
// WhoAmI's failure, or EFI_DEVICE_ERROR for a caller that is not the boot processor.
EFI_STATUS CallerCheck(CONST CHAR8* Worker, CPU_MP_DATA** CpuMpData, BOOLEAN BspOnly) {
    *CpuMpData = GetCpuMpDataAddress();
    // Checked before the APIC ID lookup, which searches this record.
    if (*CpuMpData == NULL) {
        DEBUG((kDebugError, "[%a] - Failed to get CpuMpData.\n", Worker));
        return EFI_LOAD_ERROR;
    }
    // The number is looked up afresh on each call from the APIC ID of the processor that is
    // running, so the caller cannot claim to be another one.
    UINTN Caller = 0;
    const EFI_STATUS Status = GetProcessorNumberByApicId(*CpuMpData, &Caller);
    if (EFI_ERROR(Status)) {
        DEBUG((kDebugError, "[%a] - Failed to get processor number.  Failed to get MpInit Processor info.\n",
               Worker));
        return Status;
    }
    // By now *CpuMpData is filled in even though the call is refused, so workers must go by the
    // status and not by the pointer.
    if (BspOnly && Caller != (*CpuMpData)->BspNumber) {
        return EFI_DEVICE_ERROR;
    }
    return EFI_SUCCESS;
}

// Reads the state under the AP's own lock and returns a copy. The AP may move on as soon as the
// lock is released, so a caller can rely on the value only for states that the AP does not leave
// by itself.
UINT32 ApState(CPU_AP_DATA* ApData) {
    SpinLockAcquire(&ApData->ApLock);
    const UINT32 State = ApData->State;
    SpinLockRelease(&ApData->ApLock);
    return State;
}

// The AP restarted through its reset vector whatever it was doing, and idle again.
VOID ResetProcessorToIdleState(CPU_MP_DATA* CpuMpData, UINTN ProcessorNumber) {
    // Forces the restart by INIT-SIPI-SIPI whatever the loop mode is: an AP stuck in its job is
    // not looking at its signal words, so a plain wake-up would not reach it.
    CpuMpData->WakeUpByInitSipiSipi = 1;
    // The NULL procedure gives the AP no job, so it comes back through the start-up code just to
    // wait again.
    WakeProcessors(CpuMpData, FALSE, ProcessorNumber, NULL, NULL, TRUE);
    // Blocks until FinishedCount is no longer 0, the sign that the restarted AP has come through.
    // The state may be set to idle only after that, because idle tells the workers that the AP can
    // take a job.
    while (CpuMpData->FinishedCount == 0) {
        CpuPause();
    }
    SetProcessorState(MpApData(CpuMpData, ProcessorNumber), CpuStateIdle);
}

// The lowest-numbered AP of the broadcast not started yet; CpuCount when there is none.
UINTN GetNextWaitingProcessorNumber(CPU_MP_DATA* CpuMpData) {
    // Needs no test for the boot processor, whose Waiting mark StartupAllCPUsWorker leaves FALSE.
    // An AP that was started must have left CpuStateIdle, or it would be picked a second time.
    for (UINTN Index = 0; Index < CpuMpData->CpuCount; ++Index) {
        CPU_AP_DATA* ApData = MpApData(CpuMpData, Index);
        if (ApData->Waiting && ApState(ApData) == CpuStateIdle) {
            return Index;
        }
    }
    return CpuMpData->CpuCount;
}

// Hands one AP the job stored in the record. The single-threaded broadcast needs the stored copy
// because CheckAllAPs starts the later APs and does not receive the procedure or its argument.
VOID WakeOne(CPU_MP_DATA* CpuMpData, UINTN ProcessorNumber) {
    WakeProcessors(CpuMpData, FALSE, ProcessorNumber,
                   reinterpret_cast<EFI_AP_PROCEDURE>(CpuMpData->Procedure),
                   reinterpret_cast<VOID*>(CpuMpData->ProcArguments), FALSE);
}

// Each call adds the ticks since the previous one to TotalTime, so it has to be polled more often
// than the 24-bit timer wraps, about every 4.7 seconds. An ExpectedTime of 0 never passes.
BOOLEAN TimeoutPassed(CPU_MP_DATA* CpuMpData) {
    return TimeoutElapsed(CpuMpData->ExpectedTime, &CpuMpData->TotalTime, &CpuMpData->CurrentTime);
}

// One poll of a broadcast: EFI_SUCCESS once every started AP has finished, EFI_TIMEOUT once the time-out has
// passed (the unfinished APs restarted), EFI_NOT_READY meanwhile.
EFI_STATUS CheckAllAPs(CPU_MP_DATA* CpuMpData) {
    // Collects the finished APs before the clock is looked at, so a job that is done by this poll
    // counts as done even if the time-out has passed as well.
    for (UINTN Index = 0; Index < CpuMpData->CpuCount; ++Index) {
        CPU_AP_DATA* ApData = MpApData(CpuMpData, Index);
        // Waiting marks the members of this broadcast; the boot processor and disabled APs do not
        // carry it and are passed over.
        if (!ApData->Waiting || ApState(ApData) != CpuStateFinished) {
            continue;
        }
        // An AP is taken off the books once: clearing Waiting keeps later polls from counting it
        // again, and also keeps GetNextWaitingProcessorNumber from choosing it once its state is
        // idle.
        --CpuMpData->RunningCount;
        ApData->Waiting = FALSE;
        SetProcessorState(ApData, CpuStateIdle);
        if (CpuMpData->SingleThread) {
            // In single-thread mode a finished AP passes the turn on. With APs 1, 2 and 3, the end
            // of AP 1 takes RunningCount from 3 to 2 and starts AP 2; after AP 3 the search
            // returns CpuCount and nothing is woken.
            const UINTN Next = GetNextWaitingProcessorNumber(CpuMpData);
            if (Next < CpuMpData->CpuCount) {
                WakeOne(CpuMpData, Next);
            }
        }
    }
    if (CpuMpData->RunningCount == 0) {
        return EFI_SUCCESS;
    }
    // Reached only while some AP of the broadcast is still outstanding.
    if (TimeoutPassed(CpuMpData)) {
        for (UINTN Index = 0; Index < CpuMpData->CpuCount; ++Index) {
            CPU_AP_DATA* ApData = MpApData(CpuMpData, Index);
            // In single-thread mode this also covers APs whose turn had not come, since they still
            // carry the Waiting mark.
            if (ApData->Waiting) {
                ResetProcessorToIdleState(CpuMpData, Index);
                ApData->Waiting = FALSE;
            }
        }
        // Leaves no outstanding count behind for the broadcast that was given up.
        CpuMpData->RunningCount = 0;
        return EFI_TIMEOUT;
    }
    return EFI_NOT_READY;
}

// One poll of a single-AP job, with the same answers as CheckAllAPs but without the Waiting and
// RunningCount bookkeeping. The finished state is tested before the time-out, so a job completed
// in time for this poll is a success, and the AP is set to idle to be ready for its next job.
EFI_STATUS CheckThisAP(CPU_MP_DATA* CpuMpData, UINTN ProcessorNumber) {
    CPU_AP_DATA* ApData = MpApData(CpuMpData, ProcessorNumber);
    if (ApState(ApData) == CpuStateFinished) {
        SetProcessorState(ApData, CpuStateIdle);
        return EFI_SUCCESS;
    }
    if (TimeoutPassed(CpuMpData)) {
        // Takes the AP away from its unfinished job, so that it is idle again when the caller sees
        // EFI_TIMEOUT.
        ResetProcessorToIdleState(CpuMpData, ProcessorNumber);
        return EFI_TIMEOUT;
    }
    return EFI_NOT_READY;
}

// Must run before the APs are woken, so that the wake-up itself counts towards the limit. The
// record has one set of time fields, which is enough because each worker blocks until its job has
// ended.
VOID TimeoutStart(CPU_MP_DATA* CpuMpData, UINTN TimeoutInMicroseconds) {
    CpuMpData->TotalTime = 0;
    UINT32 Start = 0;
    CpuMpData->ExpectedTime = StartTimeout(TimeoutInMicroseconds, &Start);
    CpuMpData->CurrentTime = Start;
}
} // namespace

// Does without CallerCheck because an AP may ask for its own number too. The lookup status is
// passed on unchanged.
EFI_STATUS EFIAPI MpInitLibWhoAmI(OUT UINTN* ProcessorNumber) {
    if (ProcessorNumber == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    CPU_MP_DATA* CpuMpData = GetCpuMpDataAddress();
    if (CpuMpData == NULL) {
        DEBUG((kDebugError, "[%a] - Failed to get CpuMpData.\n", "MpInitLibWhoAmI"));
        return EFI_LOAD_ERROR;
    }
    return GetProcessorNumberByApicId(CpuMpData, ProcessorNumber);
}

// Either pointer may be NULL, but not both. Disabled processors stay in the total and drop out of
// the enabled count: with four processors and one disabled the results are 4 and 3. Nothing is
// written when the caller is refused.
EFI_STATUS EFIAPI MpInitLibGetNumberOfProcessors(OUT UINTN* NumberOfProcessors OPTIONAL,
                                                 OUT UINTN* NumberOfEnabledProcessors OPTIONAL) {
    if (NumberOfProcessors == NULL && NumberOfEnabledProcessors == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    CPU_MP_DATA* CpuMpData = NULL;
    const EFI_STATUS Status = CallerCheck("MpInitLibGetNumberOfProcessors", &CpuMpData, TRUE);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    UINTN Enabled = 0;
    for (UINTN Index = 0; Index < CpuMpData->CpuCount; ++Index) {
        Enabled += ApState(MpApData(CpuMpData, Index)) != CpuStateDisabled ? 1 : 0;
    }
    if (NumberOfProcessors != NULL) {
        *NumberOfProcessors = CpuMpData->CpuCount;
    }
    if (NumberOfEnabledProcessors != NULL) {
        *NumberOfEnabledProcessors = Enabled;
    }
    return EFI_SUCCESS;
}

// The caller is checked before the buffer, so an AP gets EFI_DEVICE_ERROR even when it passes
// NULL.
EFI_STATUS EFIAPI MpInitLibGetProcessorInfo(IN UINTN ProcessorNumber,
                                            OUT EFI_PROCESSOR_INFORMATION* ProcessorInfoBuffer,
                                            OUT UINT32* HealthData OPTIONAL) {
    CPU_MP_DATA* CpuMpData = NULL;
    const EFI_STATUS Status = CallerCheck("MpInitLibGetProcessorInfo", &CpuMpData, TRUE);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    if (ProcessorInfoBuffer == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    // 0x01000002 asks about processor 2 with the extended location: the mask leaves 2, and bit 24
    // is tested again further down. The masked number is the one to be used as an index.
    const UINTN Number = ProcessorNumber & (kExtendedTopology - 1);
    if (Number >= CpuMpData->CpuCount) {
        return EFI_NOT_FOUND;
    }
    CPU_AP_DATA* ApData = MpApData(CpuMpData, Number);
    const CPU_INFO_IN_HOB* Info = MpCpuInfo(CpuMpData, Number);
    ProcessorInfoBuffer->ProcessorId = Info->ApicId;
    // Cleared first because the flags below are ORed into a buffer that belongs to the caller and
    // may hold anything.
    ProcessorInfoBuffer->StatusFlag = 0;
    if (Number == CpuMpData->BspNumber) {
        ProcessorInfoBuffer->StatusFlag |= PROCESSOR_AS_BSP_BIT;
    }
    if (ApData->CpuHealthy) {
        ProcessorInfoBuffer->StatusFlag |= PROCESSOR_HEALTH_STATUS_BIT;
    }
    if (ApState(ApData) != CpuStateDisabled) {
        ProcessorInfoBuffer->StatusFlag |= PROCESSOR_ENABLED_BIT;
    }
    EFI_CPU_PHYSICAL_LOCATION& Location = ProcessorInfoBuffer->Location;
    GetProcessorLocationByApicId(Info->ApicId, &Location.Package, &Location.Core, &Location.Thread);
    // Without bit 24 ExtendedInformation is not written, and the caller's buffer keeps what it
    // held there.
    if ((ProcessorNumber & kExtendedTopology) != 0) {
        EFI_CPU_PHYSICAL_LOCATION2& Location2 = ProcessorInfoBuffer->ExtendedInformation;
        GetProcessorLocation2ByApicId(Info->ApicId, &Location2.Package, &Location2.Die, &Location2.Tile,
                                      &Location2.Module, &Location2.Core, &Location2.Thread);
    }
    if (HealthData != NULL) {
        *HealthData = Info->Health;
    }
    return EFI_SUCCESS;
}

// Runs a job on the enabled APs, and on the caller too if asked, in four steps: refuse unless each
// enabled AP is idle, mark the members, wake them, then poll CheckAllAPs until it gives a final
// status. Nothing in the record changes before the checks have passed.
EFI_STATUS EFIAPI StartupAllCPUsWorker(IN EFI_AP_PROCEDURE Procedure, IN BOOLEAN SingleThread,
                                       IN BOOLEAN ExcludeBsp, IN UINTN TimeoutInMicroseconds,
                                       IN VOID* ProcedureArgument OPTIONAL) {
    CPU_MP_DATA* CpuMpData = GetCpuMpDataAddress();
    // Comes before the other checks, so on a single-processor system the answer is EFI_NOT_STARTED
    // even for a NULL Procedure. A missing record falls through to CallerCheck, which reports it.
    if (CpuMpData != NULL && CpuMpData->CpuCount == 1 && ExcludeBsp) {
        return EFI_NOT_STARTED;
    }
    if (Procedure == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    EFI_STATUS Status = CallerCheck("StartupAllCPUsWorker", &CpuMpData, TRUE);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    BOOLEAN AnyEnabledAp = FALSE;
    for (UINTN Index = 0; Index < CpuMpData->CpuCount; ++Index) {
        if (Index == CpuMpData->BspNumber) {
            continue;
        }
        const UINT32 State = ApState(MpApData(CpuMpData, Index));
        // A disabled AP neither blocks the broadcast nor takes part in it.
        if (State == CpuStateDisabled) {
            continue;
        }
        AnyEnabledAp = TRUE;
        // One busy AP refuses the whole request: it could not take the job, and its old job would
        // be mixed up with the new count.
        if (State != CpuStateIdle) {
            return EFI_NOT_READY;
        }
    }
    // With the caller excluded and the APs disabled there is nobody to run the job. When the
    // caller takes part the call goes on, even with no AP at all.
    if (ExcludeBsp && !AnyEnabledAp) {
        return EFI_NOT_STARTED;
    }

    CpuMpData->RunningCount = 0;
    for (UINTN Index = 0; Index < CpuMpData->CpuCount; ++Index) {
        CPU_AP_DATA* ApData = MpApData(CpuMpData, Index);
        // With four processors, the boot processor being 0 and AP 2 disabled, the marks go to 1
        // and 3 and RunningCount becomes 2. CheckAllAPs counts down from there, so marks and count
        // must agree.
        ApData->Waiting = Index != CpuMpData->BspNumber && ApState(ApData) == CpuStateIdle ? TRUE : FALSE;
        CpuMpData->RunningCount += ApData->Waiting ? 1 : 0;
    }
    // Stored before the first wake-up, since WakeOne reads both values back from the record.
    CpuMpData->Procedure = reinterpret_cast<UINTN>(Procedure);
    CpuMpData->ProcArguments = reinterpret_cast<UINTN>(ProcedureArgument);
    CpuMpData->SingleThread = SingleThread;
    CpuMpData->FinishedCount = 0;
    CpuMpData->FailedCpuList = 0;
    TimeoutStart(CpuMpData, TimeoutInMicroseconds);

    // Skipped when no AP is marked: GetNextWaitingProcessorNumber would then return CpuCount,
    // which is not a valid processor.
    if (CpuMpData->RunningCount != 0) {
        if (SingleThread) {
            // Starts just the lowest-numbered AP; each later one is started by CheckAllAPs when
            // its predecessor has finished.
            WakeOne(CpuMpData, GetNextWaitingProcessorNumber(CpuMpData));
        } else {
            WakeProcessors(CpuMpData, TRUE, 0, Procedure, ProcedureArgument, FALSE);
        }
    }
    // The caller runs its share after the wake-up, so it works alongside the APs. Polling begins
    // when its own run returns, and until then no time-out is acted on and no further
    // single-thread AP is started.
    if (!ExcludeBsp) {
        Procedure(ProcedureArgument);
    }
    do {
        // With no AP marked RunningCount is 0, and the first poll returns EFI_SUCCESS.
        Status = CheckAllAPs(CpuMpData);
        if (Status == EFI_NOT_READY) {
            CpuPause();
        }
    } while (Status == EFI_NOT_READY);
    return Status;
}

// Runs a job on one AP and waits for it. Unlike the broadcast it passes the procedure straight to
// WakeProcessors and leaves the stored Procedure, the Waiting marks and RunningCount alone.
EFI_STATUS EFIAPI StartupThisAPWorker(IN EFI_AP_PROCEDURE Procedure, IN UINTN ProcessorNumber,
                                      IN UINTN TimeoutInMicroseconds, IN VOID* ProcedureArgument OPTIONAL) {
    CPU_MP_DATA* CpuMpData = NULL;
    EFI_STATUS Status = CallerCheck("StartupThisAPWorker", &CpuMpData, TRUE);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    // The range test has to precede MpApData, which is indexed with this number.
    if (ProcessorNumber >= CpuMpData->CpuCount) {
        return EFI_NOT_FOUND;
    }
    if (ProcessorNumber == CpuMpData->BspNumber || Procedure == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    CPU_AP_DATA* ApData = MpApData(CpuMpData, ProcessorNumber);
    if (ApState(ApData) == CpuStateDisabled) {
        return EFI_INVALID_PARAMETER;
    }
    // Cleared before the wake-up, so that a mark left by an earlier job is not taken for this one
    // and the AP's new mark is not wiped out.
    ApData->Finished = 0;
    TimeoutStart(CpuMpData, TimeoutInMicroseconds);
    WakeProcessors(CpuMpData, FALSE, ProcessorNumber, Procedure, ProcedureArgument, TRUE);
    do {
        Status = CheckThisAP(CpuMpData, ProcessorNumber);
        if (Status == EFI_NOT_READY) {
            CpuPause();
        }
    } while (Status == EFI_NOT_READY);
    return Status;
}

// The checks of a switch of the boot processor. The role exchange itself (each side parking its registers on
// its stack and continuing on the other's) is not part of this build: a valid request is EFI_UNSUPPORTED.
EFI_STATUS EFIAPI SwitchBSPWorker(IN UINTN ProcessorNumber, IN BOOLEAN EnableOldBsp) {
    (void)EnableOldBsp;
    CPU_MP_DATA* CpuMpData = NULL;
    const EFI_STATUS Status = CallerCheck("SwitchBSPWorker", &CpuMpData, TRUE);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    if (ProcessorNumber >= CpuMpData->CpuCount) {
        return EFI_NOT_FOUND;
    }
    // Read after the range test, because the number selects the AP's entry.
    const UINT32 State = ApState(MpApData(CpuMpData, ProcessorNumber));
    if (ProcessorNumber == CpuMpData->BspNumber || State == CpuStateDisabled) {
        return EFI_INVALID_PARAMETER;
    }
    // A busy AP is a temporary obstacle, hence EFI_NOT_READY, where the boot processor itself or a
    // disabled AP is a wrong argument.
    if (State != CpuStateIdle) {
        return EFI_NOT_READY;
    }
    return EFI_UNSUPPORTED;
}

// Disabling only changes the state, which makes broadcasts pass the AP over and
// StartupThisAPWorker refuse it. Enabling restarts the AP through its reset vector, so the call
// returns once it is back and idle.
EFI_STATUS EFIAPI EnableDisableApWorker(IN UINTN ProcessorNumber, IN BOOLEAN EnableAp,
                                        IN UINT32* HealthFlag OPTIONAL) {
    CPU_MP_DATA* CpuMpData = NULL;
    const EFI_STATUS Status = CallerCheck("EnableDisableApWorker", &CpuMpData, TRUE);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    if (ProcessorNumber == CpuMpData->BspNumber) {
        return EFI_INVALID_PARAMETER;
    }
    if (ProcessorNumber >= CpuMpData->CpuCount) {
        return EFI_NOT_FOUND;
    }
    if (!EnableAp) {
        SetProcessorState(MpApData(CpuMpData, ProcessorNumber), CpuStateDisabled);
    } else {
        ResetProcessorToIdleState(CpuMpData, ProcessorNumber);
    }
    // A NULL HealthFlag leaves the recorded health as it was. Otherwise just the health bit is
    // taken over, and MpInitLibGetProcessorInfo reports it from then on.
    if (HealthFlag != NULL) {
        MpApData(CpuMpData, ProcessorNumber)->CpuHealthy = (*HealthFlag & PROCESSOR_HEALTH_STATUS_BIT) != 0;
    }
    return EFI_SUCCESS;
}

namespace {
// EFI_PEI_MP_SERVICES_PPI.
// Both PPIs want both counts.
EFI_STATUS GetNumberOfProcessors(UINTN* Count, UINTN* Enabled) {
    // Stricter than the worker, which accepts one NULL pointer of the two.
    if (Count == NULL || Enabled == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    return MpInitLibGetNumberOfProcessors(Count, Enabled);
}
EFI_STATUS EFIAPI PeiGetNumberOfProcessors(CONST EFI_PEI_SERVICES**, EFI_PEI_MP_SERVICES_PPI*, UINTN* Count,
                                           UINTN* Enabled) {
    return GetNumberOfProcessors(Count, Enabled);
}
EFI_STATUS EFIAPI PeiGetProcessorInfo(CONST EFI_PEI_SERVICES**, EFI_PEI_MP_SERVICES_PPI*, UINTN Number,
                                      EFI_PROCESSOR_INFORMATION* Info) {
    // The PPI has no place for health data, so the optional output is left out.
    return MpInitLibGetProcessorInfo(Number, Info, NULL);
}
EFI_STATUS EFIAPI PeiStartupAllAPs(CONST EFI_PEI_SERVICES**, EFI_PEI_MP_SERVICES_PPI*,
                                   EFI_AP_PROCEDURE Procedure, BOOLEAN SingleThread, UINTN Timeout,
                                   VOID* Argument) {
    // The TRUE excludes the caller: this service is for the APs alone, and gives EFI_NOT_STARTED
    // when none is enabled.
    return StartupAllCPUsWorker(Procedure, SingleThread, TRUE, Timeout, Argument);
}
EFI_STATUS EFIAPI PeiStartupThisAP(CONST EFI_PEI_SERVICES**, EFI_PEI_MP_SERVICES_PPI*,
                                   EFI_AP_PROCEDURE Procedure, UINTN Number, UINTN Timeout, VOID* Argument) {
    return StartupThisAPWorker(Procedure, Number, Timeout, Argument);
}
EFI_STATUS EFIAPI PeiSwitchBSP(CONST EFI_PEI_SERVICES**, EFI_PEI_MP_SERVICES_PPI*, UINTN Number,
                               BOOLEAN EnableOldBsp) {
    return SwitchBSPWorker(Number, EnableOldBsp);
}
EFI_STATUS EFIAPI PeiEnableDisableAP(CONST EFI_PEI_SERVICES**, EFI_PEI_MP_SERVICES_PPI*, UINTN Number,
                                     BOOLEAN Enable, UINT32* Health) {
    return EnableDisableApWorker(Number, Enable, Health);
}
EFI_STATUS EFIAPI PeiWhoAmI(CONST EFI_PEI_SERVICES**, EFI_PEI_MP_SERVICES_PPI*, UINTN* Number) {
    return MpInitLibWhoAmI(Number);
}

// The second PPI.
EFI_STATUS EFIAPI Mp2GetNumberOfProcessors(PEI_MP_SERVICES2_PPI*, UINTN* Count, UINTN* Enabled) {
    return GetNumberOfProcessors(Count, Enabled);
}
EFI_STATUS EFIAPI Mp2GetProcessorInfo(PEI_MP_SERVICES2_PPI*, UINTN Number, EFI_PROCESSOR_INFORMATION* Info) {
    return MpInitLibGetProcessorInfo(Number, Info, NULL);
}
EFI_STATUS EFIAPI Mp2StartupAllAPs(PEI_MP_SERVICES2_PPI*, EFI_AP_PROCEDURE Procedure, BOOLEAN SingleThread,
                                   UINTN Timeout, VOID* Argument) {
    return StartupAllCPUsWorker(Procedure, SingleThread, TRUE, Timeout, Argument);
}
EFI_STATUS EFIAPI Mp2StartupThisAP(PEI_MP_SERVICES2_PPI*, EFI_AP_PROCEDURE Procedure, UINTN Number,
                                   UINTN Timeout, VOID* Argument) {
    return StartupThisAPWorker(Procedure, Number, Timeout, Argument);
}
EFI_STATUS EFIAPI Mp2SwitchBSP(PEI_MP_SERVICES2_PPI*, UINTN Number, BOOLEAN EnableOldBsp) {
    return SwitchBSPWorker(Number, EnableOldBsp);
}
EFI_STATUS EFIAPI Mp2EnableDisableAP(PEI_MP_SERVICES2_PPI*, UINTN Number, BOOLEAN Enable, UINT32* Health) {
    return EnableDisableApWorker(Number, Enable, Health);
}
EFI_STATUS EFIAPI Mp2WhoAmI(PEI_MP_SERVICES2_PPI*, UINTN* Number) {
    return MpInitLibWhoAmI(Number);
}
EFI_STATUS EFIAPI Mp2StartupAllCPUs(PEI_MP_SERVICES2_PPI*, EFI_AP_PROCEDURE Procedure, UINTN Timeout,
                                    VOID* Argument) {
    // The two FALSE values mean not single-threaded and caller included, so the boot processor
    // runs Procedure as well. This is the one service here that does so.
    return StartupAllCPUsWorker(Procedure, FALSE, FALSE, Timeout, Argument);
}
} // namespace

// Filled by position: the functions must stay in the order of the PPI's members, because users
// call through those members.
EFI_PEI_MP_SERVICES_PPI mMpServicesPpi = {PeiGetNumberOfProcessors,
                                          PeiGetProcessorInfo,
                                          PeiStartupAllAPs,
                                          PeiStartupThisAP,
                                          PeiSwitchBSP,
                                          PeiEnableDisableAP,
                                          PeiWhoAmI};

PEI_MP_SERVICES2_PPI mMpServices2Ppi = {
    Mp2GetNumberOfProcessors, Mp2GetProcessorInfo, Mp2StartupAllAPs, Mp2StartupThisAP, Mp2SwitchBSP,
    Mp2EnableDisableAP,       Mp2WhoAmI,           Mp2StartupAllCPUs};

// The terminating flag belongs on the last entry alone. The list is read up to that flag, so
// setting it on the first entry would hide the second PPI.
EFI_PEI_PPI_DESCRIPTOR mMpServicesPpiList[2] = {
    {EFI_PEI_PPI_DESCRIPTOR_PPI, const_cast<EFI_GUID*>(&gPeiMpServices2PpiGuid), &mMpServices2Ppi},
    {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
     const_cast<EFI_GUID*>(&gEfiPeiMpServicesPpiGuid), &mMpServicesPpi}};

// Hands out the static list itself, not a copy, so the caller must not free it.
EFI_PEI_PPI_DESCRIPTOR* EFIAPI MpServicesPpiList() {
    return mMpServicesPpiList;
}
