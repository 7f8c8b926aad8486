// The AP side of the start-up: the common entry every AP reaches from the start-up code, its wait loop,
// and the small routines both sides use to find the record, a processor's number and to change its state.
#include "MpLib.h"

#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/LocalApicLib.h"
#include "Library/MicrocodeLib.h"
#include "Library/PeiAcpiTimerLib.h"
#include "Library/PeiHobLib.h"
#include "SevEsApPark.h"

namespace {
// Bit 8 of IA32_APIC_BASE is set by hardware on the bootstrap processor alone, so it tells the two
// sides apart before any record has been found.
constexpr UINT64 kApicBaseBsp = 1ull << 8;
constexpr UINT32 kMsrEfer = 0xC0000080;
constexpr UINT64 kEferNxe = 1ull << 11;

bool IsAmd() {
    CPUID_REGISTERS R{};
    CpuCpuid(0, 0, &R);
    // CPUID leaf 0 returns the vendor string in the order EBX, EDX, ECX, each register low byte
    // first: 0x68747541 is the bytes 41 75 74 68, "Auth".
    return R.Ebx == 0x68747541 && R.Edx == 0x69746E65 && R.Ecx == 0x444D4163; // "AuthenticAMD"
}

// Fills both records of one processor. The two APIC IDs serve different lookups: StartupCodeSteps
// matches InitialApicId on later wake-ups and takes ApTopOfStack from the same entry, while
// GetProcessorNumberByApicId matches ApicId. The pointer stored at StackTop - 8 is what
// GetCpuMpDataAddress reads on an AP.
VOID InitializeApData(CPU_MP_DATA* CpuMpData, UINTN Number, UINT32 Bist, UINT64 StackTop) {
    CPU_INFO_IN_HOB* Info = MpCpuInfo(CpuMpData, Number);
    Info->InitialApicId = GetInitialApicId();
    Info->ApicId = ReadApicId();
    Info->Health = Bist;
    Info->ApTopOfStack = StackTop;
    *reinterpret_cast<UINT64*>(StackTop - 8) = reinterpret_cast<UINTN>(CpuMpData);
    CPU_AP_DATA* ApData = MpApData(CpuMpData, Number);
    ApData->Waiting = FALSE;
    ApData->CpuHealthy = Bist == 0 ? TRUE : FALSE;
    const MICROCODE_CPU_ID Id = MicrocodeGetCpuId();
    ApData->ProcessorSignature = Id.ProcessorSignature;
    ApData->PlatformId = IsAmd() ? 0 : Id.PlatformId;
    // The lock has to be initialised before SetProcessorState, which acquires it.
    SpinLockInit(&ApData->ApLock);
    SetProcessorState(ApData, CpuStateIdle);
}

VOID ProgramApTimer(CONST CPU_MP_DATA* CpuMpData) {
    if (CpuMpData->CurrentTimerCount == 0) {
        return;
    }
    constexpr UINT32 kApicSoftwareEnable = 1u << 8;
    const UINT32 Svr = ReadLocalApicReg(XAPIC_SPURIOUS_VECTOR_OFFSET);
    // While the local APIC is software-disabled its LVT entries are held masked, so the enable bit
    // must be set before the timer is programmed.
    if ((Svr & kApicSoftwareEnable) == 0) {
        WriteLocalApicReg(XAPIC_SPURIOUS_VECTOR_OFFSET, Svr | kApicSoftwareEnable);
    }
    InitializeApicTimer(CpuMpData->DivideValue, CpuMpData->CurrentTimerCount, CpuMpData->PeriodicMode,
                        CpuMpData->Vector);
}

// HLT can still be left by an NMI or SMI with interrupts disabled, hence the loop around it.
[[noreturn]] VOID ParkInHltLoop() {
    CpuInterruptsDisable();
    for (;;) {
        CpuHalt();
    }
}
} // namespace

VOID EFIAPI SetProcessorState(IN CPU_AP_DATA* ApData, IN UINT32 State) {
    SpinLockAcquire(&ApData->ApLock);
    ApData->State = State;
    SpinLockRelease(&ApData->ApLock);
}

VOID EFIAPI SaveProcessorRegisters(OUT CPU_VOLATILE_REGISTERS* Registers) {
    Registers->Cr0 = CpuReadCr0();
    Registers->Cr3 = CpuReadCr3();
    Registers->Cr4 = CpuReadCr4();
    CpuReadGdtr(&Registers->Gdtr);
    CpuReadIdtr(&Registers->Idtr);
    Registers->Tr = CpuReadTr();
}

VOID EFIAPI RestoreProcessorRegisters(IN CONST CPU_VOLATILE_REGISTERS* Registers) {
    // CR3 and CR4 go first, so that the paging and protection bits in CR0 take effect with their
    // tables and features already in place.
    CpuWriteCr3(Registers->Cr3);
    CpuWriteCr4(Registers->Cr4);
    CpuWriteCr0(Registers->Cr0);
    CpuWriteGdtr(&Registers->Gdtr);
    CpuWriteIdtr(&Registers->Idtr);
}

// Gives NULL only on the bootstrap processor, when no HOB exists. The AP path checks nothing: it
// relies on running on an AP stack whose top is 32 KiB aligned and whose top word has been
// written.
CPU_MP_DATA* EFIAPI GetCpuMpDataAddress() {
    if ((CpuReadMsr(MSR_IA32_APIC_BASE) & kApicBaseBsp) != 0) {
        VOID* Hob = FirstGuidHobFind(&gMpInitLibCpuMpDataHobGuid);
        if (Hob == NULL) {
            return NULL;
        }
        // Walks on to the last matching HOB, so when several instances have published a record the
        // latest one in the list is used.
        for (VOID* Next = Hob; Next != NULL;
             Next = NextGuidHobFind(&gMpInitLibCpuMpDataHobGuid,
                                    static_cast<UINT8*>(Next) +
                                        static_cast<EFI_HOB_GENERIC_HEADER*>(Next)->HobLength)) {
            Hob = Next;
        }
        UINT64 Address = 0;
        CopyMem(&Address, static_cast<UINT8*>(Hob) + sizeof(EFI_HOB_GUID_TYPE), sizeof(Address));
        return reinterpret_cast<CPU_MP_DATA*>(Address);
    }
    // An AP: the word below its stack top, the next 32 KiB boundary above the stack pointer.
    const auto Frame = reinterpret_cast<UINTN>(__builtin_frame_address(0));
    // The + 1 keeps a frame lying exactly on a boundary inside its own stack. For example, frames
    // 0x108000 and 0x10FFC0 both give the top 0x110000, and the pointer is read from 0x10FFF8.
    const UINTN Top = ALIGN_VALUE(Frame + 1, static_cast<UINTN>(MP_AP_STACK_SIZE));
    return *reinterpret_cast<CPU_MP_DATA**>(Top - 8);
}

// Compares against the current APIC ID, not the initial one. On EFI_NOT_FOUND the output is left
// unwritten.
EFI_STATUS EFIAPI GetProcessorNumberByApicId(IN CPU_MP_DATA* CpuMpData, OUT UINTN* ProcessorNumber) {
    const UINT32 ApicId = ReadApicId();
    for (UINTN Index = 0; Index < CpuMpData->CpuCount; ++Index) {
        if (MpCpuInfo(CpuMpData, Index)->ApicId == ApicId) {
            *ProcessorNumber = Index;
            return EFI_SUCCESS;
        }
    }
    return EFI_NOT_FOUND;
}

// Only watches the word and does not clear it; ApWorkLoop resets it to 0 once awake.
VOID EFIAPI ApWaitForSignal(IN CPU_MP_DATA* CpuMpData, IN volatile UINT32* Signal) {
    CpuInterruptsDisable();
    while (*Signal != MP_STARTUP_AP_SIGNAL && *Signal != MP_HAND_OFF_SIGNAL) {
        if (CpuMpData->ApLoopMode == ApInMwaitLoop) {
            CpuMonitor(reinterpret_cast<UINTN>(Signal));
            // The word is tested again after MONITOR is armed: a signal stored between the loop
            // test and MONITOR would not end MWAIT, and the AP would sleep through it.
            if (*Signal != MP_STARTUP_AP_SIGNAL && *Signal != MP_HAND_OFF_SIGNAL) {
                // MWAIT takes the target C-state in bits 7:4 of its hint, so a target of 2 becomes
                // 0x20.
                CpuMwait(static_cast<UINT32>(CpuMpData->ApTargetCState) << 4);
            }
        } else {
            CpuPause();
        }
    }
}

namespace {
// The life of an AP from its first job on: each round runs the job it was woken for (counting: its data),
// reports it finished and waits in its loop for the next, or parks (HLT loop, or the SEV-ES reset hold).
// An AP that a later instance took over enters at the wait (Waiting).
[[noreturn]] VOID ApWorkLoop(CPU_MP_DATA* CpuMpData, UINTN ProcessorNumber, BOOLEAN Waiting) {
    auto* ExchangeInfo = reinterpret_cast<MP_CPU_EXCHANGE_INFO*>(CpuMpData->MpCpuExchangeInfo);
    for (;;) {
        if (Waiting) {
            Waiting = FALSE;
        } else if (CpuMpData->InitFlag == ApInitConfig) {
            // The APIC mode is matched to the boot processor's before InitializeApData reads and
            // records the APIC ID.
            if (GetLocalApicMode() != CpuMpData->InitialBspApicMode) {
                SetApicMode(CpuMpData->InitialBspApicMode);
            }
            const UINT64 StackTop = MpStackTop(CpuMpData, ProcessorNumber);
            // StartupCodeSteps left the BIST value here. The AP's stack begins at this address and
            // grows down, so the top 16 bytes survive the calls made since.
            const UINT32 Bist = *reinterpret_cast<UINT32*>(StackTop - 16);
            RestoreProcessorRegisters(&MpApData(CpuMpData, ProcessorNumber)->VolatileRegisters);
            InitializeApData(CpuMpData, ProcessorNumber, Bist, StackTop);
        } else {
            // The number is looked up afresh for each job instead of relying on the index passed
            // in or kept from an earlier round.
            if (GetProcessorNumberByApicId(CpuMpData, &ProcessorNumber) != EFI_SUCCESS) {
                ASSERT(FALSE);
                ParkInHltLoop();
            }
            CPU_AP_DATA* ApData = MpApData(CpuMpData, ProcessorNumber);
            auto* Signal = reinterpret_cast<volatile UINT32*>(ApData->StartupApSignal);
            // The exchange returns the old value, so a hand-off signal is consumed and also makes
            // the AP ready, which the test before the procedure call requires. Either signal must
            // be back at 0 here, or the next ApWaitForSignal would return at once.
            if (InterlockedCompareExchange32(Signal, MP_HAND_OFF_SIGNAL, 0) == MP_HAND_OFF_SIGNAL) {
                SetProcessorState(ApData, CpuStateReady);
            }
            InterlockedCompareExchange32(Signal, MP_STARTUP_AP_SIGNAL, 0);
            RestoreProcessorRegisters(&ApData->VolatileRegisters);
            if (ApData->State == CpuStateReady && ApData->ApFunction != 0) {
                SetProcessorState(ApData, CpuStateBusy);
                reinterpret_cast<EFI_AP_PROCEDURE>(ApData->ApFunction)(
                    reinterpret_cast<VOID*>(ApData->ApFunctionArgument));
                CPU_INFO_IN_HOB* Info = MpCpuInfo(CpuMpData, ProcessorNumber);
                const UINT32 ApicId = ReadApicId();
                const UINT32 InitialApicId = GetInitialApicId();
                // The procedure may have changed this processor's APIC ID. The record must follow,
                // because the next round finds the processor by it; a changed ID together with a
                // changed APIC mode parks the AP instead.
                if (Info->ApicId != ApicId || Info->InitialApicId != InitialApicId) {
                    if (GetLocalApicMode() != CpuMpData->InitialBspApicMode) {
                        DEBUG((0x80000000, "AP %d APIC ID changed under a changed APIC mode\n",
                               static_cast<UINT32>(ProcessorNumber)));
                        ASSERT(FALSE);
                        ParkInHltLoop();
                    }
                    Info->ApicId = ApicId;
                    Info->InitialApicId = InitialApicId;
                }
            }
            SetProcessorState(ApData, CpuStateFinished);
        }
        // Saved before the AP is counted as finished, so that the record is complete by then. The
        // next job starts from these registers, including whatever the last procedure changed in
        // them.
        SaveProcessorRegisters(&MpApData(CpuMpData, ProcessorNumber)->VolatileRegisters);
        InterlockedIncrement32(&CpuMpData->FinishedCount);
        if (CpuMpData->InitFlag == ApInitConfig && !CpuMpData->UseSevEsAPMethod) {
            // Balances the increment StartupCodeSteps made when this AP entered.
            InterlockedDecrement64(&ExchangeInfo->NumApsExecuting);
        }
        if (CpuMpData->ApLoopMode == ApInHltLoop) {
            if (CpuMpData->UseSevEsAPMethod) {
                SevEsPlaceApHlt(CpuMpData, CpuMpData->InitFlag == ApInitConfig ? TRUE : FALSE);
            }
            // A parked AP does not watch its signal word; its next job has to come through the
            // start-up code and ApCommonEntry.
            ParkInHltLoop();
        }
        ApWaitForSignal(CpuMpData, reinterpret_cast<volatile UINT32*>(
                                       MpApData(CpuMpData, ProcessorNumber)->StartupApSignal));
    }
}

CPU_MP_DATA* mTakeOverCpuMpData = NULL;

// Runs on the stack top recorded for this processor. The word below that top is rewritten so that
// GetCpuMpDataAddress finds the new instance's data from here on.
VOID EFIAPI ApTakeOverOnNewStack(VOID* Context1, VOID* Context2) {
    auto* CpuMpData = static_cast<CPU_MP_DATA*>(Context1);
    const auto Number = reinterpret_cast<UINTN>(Context2);
    const UINT64 StackTop = MpCpuInfo(CpuMpData, Number)->ApTopOfStack;
    *reinterpret_cast<UINT64*>(StackTop - 8) = reinterpret_cast<UINTN>(CpuMpData);
    // Execute-disable must be on before CR3 is loaded: without it, bit 63 of a page-table entry is
    // reserved and using such an entry faults.
    if (CpuMpData->EnableExecuteDisableForSwitchContext != 0) {
        CpuWriteMsr(kMsrEfer, CpuReadMsr(kMsrEfer) | kEferNxe);
    }
    RestoreProcessorRegisters(&MpApData(CpuMpData, Number)->VolatileRegisters);
    InterlockedIncrement32(&CpuMpData->FinishedCount);
    ApWorkLoop(CpuMpData, Number, TRUE);
}
} // namespace

// ApIndex serves as the processor number only while InitFlag is ApInitConfig; otherwise ApWorkLoop
// replaces it by an APIC ID lookup.
VOID EFIAPI ApCommonEntry(IN CPU_MP_DATA* CpuMpData, IN UINTN ApIndex) {
    ProgramVirtualWireMode();
    DisableLvtInterrupts();
    ProgramApTimer(CpuMpData);
    ApWorkLoop(CpuMpData, ApIndex, FALSE);
}

// Must be called before any AP runs ApTakeOverEntry, which parks the AP if the pointer is still
// NULL.
VOID EFIAPI ApTakeOverPrepare(IN CPU_MP_DATA* CpuMpData) {
    mTakeOverCpuMpData = CpuMpData;
}

VOID EFIAPI ApTakeOverEntry(IN OUT VOID* Buffer) {
    (void)Buffer; // the procedure argument is the earlier phase's
    CPU_MP_DATA* CpuMpData = mTakeOverCpuMpData;
    UINTN Number = 0;
    if (CpuMpData == NULL || EFI_ERROR(GetProcessorNumberByApicId(CpuMpData, &Number))) {
        ASSERT(FALSE);
        ParkInHltLoop();
    }
    const UINT64 StackTop = MpCpuInfo(CpuMpData, Number)->ApTopOfStack;
    ASSERT(StackTop != 0 && (StackTop & 0xF) == 0);
    // The old stack is abandoned, so the data pointer and the number travel as the two context
    // arguments. Starting 16 bytes below the top keeps the pointer word at StackTop - 8 clear of
    // pushes: a top of 0x110000 starts the stack at 0x10FFF0.
    CpuStackSwitch(ApTakeOverOnNewStack, CpuMpData, reinterpret_cast<VOID*>(Number),
                   reinterpret_cast<VOID*>(StackTop - 16));
}
